// Compiled methods, compiled blocks, their literals and the method
// dictionaries.
//
// A compiled method is an instance of CompiledMethod: slot 0 its bytecodes
// (a ByteArray: header, primitive marker, instructions), slot 1 its class
// (or metaclass), its literals in the indexed slots after the named ones. A
// compiled block has the same shape with its home method, the method it
// was compiled in (also for blocks nested in blocks), in slot 1.
//
// A method dictionary holds pairs {selector, method} in its indexed slots,
// exactly as many as it has methods (no empty pairs); its 'tally' counts
// them. The engine searches an indexed part of fewer than 128 slots
// linearly and a larger one by binary search over the selectors' identity
// hashes, so from 128 slots up the pairs are sorted by ascending hash, each
// selector having been given its hash first.
//
// Literals: numbers outside the SmallInteger range and floats are the
// engine's number objects (LargePositiveInteger or LargeNegativeInteger with
// the magnitude's bytes, low byte first; Float of 4 and Double of 8 bytes in
// the machine's order), immutable like those the primitives make; symbols
// are interned; a variable reference is the one shared binding of its global
// or class variable; a class reference is the class or its metaclass.
#include <algorithm>

#include "matBuild.h"
#include "mman/mmRegistry.h"

namespace mat {

// The engine's linearSearchLimit: indexed slots from which a method
// dictionary is searched by hash.
constexpr uint32_t sortedDictionarySlots = 128;

Oop newBinding(Build &b, Oop key, Oop value) {
  Oop binding = oopOf(newInstance(b.out.classes.at(kn::variableBinding), 0));
  putNamed(b.lib, binding, kn::variableBinding, false, "key", key);
  putNamed(b.lib, binding, kn::variableBinding, false, "value", value);
  return binding;
}

static Oop newMethodDictionary(Build &b, std::vector<std::pair<Oop, Oop>> pairs) {
  auto it = b.out.classes.find(kn::methodDictionary);
  if (it == b.out.classes.end()) return nilOop();
  uint32_t slots = (uint32_t)pairs.size() * 2;
  if (slots >= sortedDictionarySlots) {
    for (auto &p : pairs) getObjHash(hdr(p.first));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto &x, const auto &y) {
      return (hdr(x.first)->flags & fHashMask) < (hdr(y.first)->flags & fHashMask);
    });
  }
  Oop dict = oopOf(newInstance(it->second, slots));
  uint32_t named = namedSlotsOfFormat(classFormat(it->second));
  putNamed(b.lib, dict, kn::methodDictionary, false, "tally", smallIntegerOop((int32_t)pairs.size()));
  for (size_t i = 0; i < pairs.size(); i++) {
    put(dict, named + (uint32_t)(2 * i), pairs[i].first);
    put(dict, named + (uint32_t)(2 * i + 1), pairs[i].second);
  }
  return dict;
}

Oop emptyMethodDictionary(Build &b) { return newMethodDictionary(b, {}); }

namespace {

struct MethodBuilder {
  Build &b;

  Oop classNamed(const std::string &name) { return b.out.classes.at(name); }

  Oop literal(const stc::Literal &l, Oop home) {
    switch (l.kind) {
    case stc::LitKind::Nil: return nilOop();
    case stc::LitKind::True: return trueOop();
    case stc::LitKind::False: return falseOop();
    case stc::LitKind::SmallInteger: return smallIntegerOop(l.smallInt);
    case stc::LitKind::LargeInteger:
      return newBytes(sysOop(l.negative ? largeNegativeIntegerClassX : largePositiveIntegerClassX), l.bytes.data(),
                      (uint32_t)l.bytes.size(), fImmutable);
    case stc::LitKind::Float: {
      float f = (float)l.number;
      return newBytes(sysOop(floatClassX), &f, sizeof f, fImmutable);
    }
    case stc::LitKind::Double: return newBytes(sysOop(doubleClassX), &l.number, sizeof l.number, fImmutable);
    case stc::LitKind::Character: return characterOop(l.code);
    case stc::LitKind::String: return newString(l.text);
    case stc::LitKind::Symbol: return intern(b.out, l.text);
    case stc::LitKind::Array: {
      Oop a = newArray((uint32_t)l.elements.size());
      for (size_t i = 0; i < l.elements.size(); i++) put(a, (uint32_t)i, literal(l.elements[i], home));
      return a;
    }
    case stc::LitKind::ByteArray: return newBytes(sysOop(byteArrayClassX), l.bytes.data(), (uint32_t)l.bytes.size());
    case stc::LitKind::Binding:
      return l.owner.empty() ? b.out.globals.at(l.name) : b.out.classVariables.at(l.owner + "." + l.name);
    case stc::LitKind::ClassObject: return l.meta ? classOf(classNamed(l.name)) : classNamed(l.name);
    case stc::LitKind::Block: {
      Oop block = code(*l.block, home, home);
      if (!l.clean) return block;
      // The closure that the method pushes: no outer context, nothing copied.
      Oop closure = oopOf(newInstance(sysOop(blockClassX), 0));
      put(closure, 0, block);
      return closure;
    }
    }
    throw BuildFailure{"a literal of unknown kind"};
  }

  // owner: the class (a method) or the home method (a block, home non-zero).
  Oop code(const stc::MethodModel &m, Oop owner, Oop home) {
    Oop cls = classNamed(home ? kn::compiledBlock : kn::compiledMethod);
    Oop method = oopOf(newInstance(cls, (uint32_t)m.literals.size()));
    uint32_t named = namedSlotsOfFormat(classFormat(cls));
    put(method, compiledCodeBytesSlot, newBytes(sysOop(byteArrayClassX), m.bytes.data(), (uint32_t)m.bytes.size()));
    put(method, compiledCodeOwnerSlot, owner);
    for (size_t i = 0; i < m.literals.size(); i++)
      put(method, named + (uint32_t)i, literal(m.literals[i], home ? home : method));
    (home ? b.out.counts.blocks : b.out.counts.methods)++;
    return method;
  }

  void run() {
    for (const stc::ClassModel &c : b.lib.classes)
      for (bool side : {false, true}) {
        Oop cls = classNamed(c.name);
        if (side) cls = classOf(cls);
        std::vector<std::pair<Oop, Oop>> pairs;
        for (const stc::MethodModel &m : side ? c.classMethods : c.methods) {
          Oop method = code(m, cls, 0);
          b.out.methods[methodKey(c.name, side, m.selector)] = method;
          pairs.push_back({intern(b.out, m.selector), method});
        }
        put(cls, classMethodDictSlot, newMethodDictionary(b, std::move(pairs)));
      }
  }
};

}  // namespace

void buildMethods(Build &b) { MethodBuilder{b}.run(); }

}  // namespace mat
