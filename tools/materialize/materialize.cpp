// The entry point: check the model, then build classes, methods and the
// system objects, and last the symbol table, which must see every symbol.
#include "materialize.h"

#include "matBuild.h"

namespace mat {

std::string methodKey(const std::string &className, bool classSide, const std::string &selector) {
  return className + (classSide ? " class>>" : ">>") + selector;
}

std::u32string symbolKey(const std::string &text) {
  std::u32string key;
  for (unsigned char c : text) key += (char32_t)c;
  return key;
}

Materialized materializeLibrary(const stc::LibraryModel &lib, const Options &options) {
  Materialized out;
  Build b{lib, options, out};
  checkLibrary(b);
  if (!out.ok()) return out;
  try {
    buildClasses(b);
    buildMethods(b);
    buildSystem(b);
    buildSymbolTable(b);
  } catch (const BuildFailure &f) {
    out.problems.push_back(f.what);
  }
  out.counts.symbols = out.symbols.size();
  return out;
}

}  // namespace mat
