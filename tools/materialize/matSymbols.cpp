// Symbols and literal strings. A symbol is made once per text: the
// materializer's table (Materialized::symbols) is the only way a symbol is
// made, and symbols that exist before (the boot's selectors and class names)
// are adopted into it first. Texts with a code above 255 become two-byte
// objects (16-bit units in the machine's order); above 65535 they cannot be
// represented, which the check refuses before anything is built.
#include <algorithm>
#include <vector>

#include "matBuild.h"
#include "mman/mmRegistry.h"

namespace mat {

static bool isWide(const std::u32string &text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return c > 255; });
}

static Oop newText(const std::u32string &text, int narrowClassX, int wideClassX, uint32_t extraFlags) {
  if (!isWide(text)) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    return newBytes(sysOop(narrowClassX), bytes.data(), (uint32_t)bytes.size(), extraFlags);
  }
  std::vector<uint16_t> units;
  for (char32_t c : text) {
    if (c > 0xffff) throw BuildFailure{"a character code above 65535 cannot be represented"};
    units.push_back((uint16_t)c);
  }
  return newBytes(sysOop(wideClassX), units.data(), (uint32_t)(units.size() * 2), extraFlags);
}

Oop newString(const std::u32string &text) { return newText(text, byteStringClassX, twoByteStringClassX, 0); }
Oop newString(const std::string &text) { return newString(symbolKey(text)); }

Oop intern(Materialized &m, const std::u32string &text) {
  auto it = m.symbols.find(text);
  if (it != m.symbols.end()) return it->second;
  Oop sym = newText(text, byteSymbolClassX, twoByteSymbolClassX, fImmutable);
  m.symbols.emplace(text, sym);
  return sym;
}

Oop intern(Materialized &m, const std::string &text) { return intern(m, symbolKey(text)); }

void adoptSymbol(Materialized &m, Oop symbol) {
  if (!isHeapOop(symbol) || symbol == nilOop()) return;
  ObjectHeader *h = hdr(symbol);
  std::u32string text;
  uint32_t size = byteSize(h);
  if (h->classWord == sysOop(byteSymbolClassX)) {
    for (uint32_t i = 0; i < size; i++) text += (char32_t)bytesOf(h)[i];
  } else if (h->classWord == sysOop(twoByteSymbolClassX)) {
    const uint16_t *units = (const uint16_t *)bytesOf(h);
    for (uint32_t i = 0; i < size / 2; i++) text += (char32_t)units[i];
  } else {
    return;
  }
  h->flags |= fImmutable;
  m.symbols.emplace(text, symbol);
}

void buildSymbolTable(Build &b) {
  const stc::LibraryModel &lib = b.lib;
  auto binding = b.out.classVariables.find(std::string(kn::symbol) + "." + kn::symbolTableVar);
  auto oc = b.out.classes.find(kn::orderedCollection);
  if (binding == b.out.classVariables.end() || oc == b.out.classes.end()) return;
  int arrayX = ivarIndex(lib, kn::orderedCollection, false, "array");
  int firstX = ivarIndex(lib, kn::orderedCollection, false, "firstIndex");
  int lastX = ivarIndex(lib, kn::orderedCollection, false, "lastIndex");
  int valueX = ivarIndex(lib, kn::variableBinding, false, "value");
  if (arrayX < 0 || firstX < 0 || lastX < 0 || valueX < 0) return;
  // Interning at run time appends; leave room so that it need not grow at once.
  uint32_t n = (uint32_t)b.out.symbols.size();
  Oop array = newArray(n + n / 4 + 8);
  uint32_t i = 0;
  for (const auto &entry : b.out.symbols) put(array, i++, entry.second);
  Oop table = oopOf(newInstance(oc->second, 0));
  put(table, (uint32_t)arrayX, array);
  put(table, (uint32_t)firstX, smallIntegerOop(1));
  put(table, (uint32_t)lastX, smallIntegerOop((int32_t)n));
  put(binding->second, (uint32_t)valueX, table);
  b.out.symbolTable = table;
}

}  // namespace mat
