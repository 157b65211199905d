// Test support for the translator: a boot object memory with a code zone,
// a small compiled library materialised in it, and stack pages. Sends go
// through the engine's method lookup and send sites are linked by it; block
// evaluation is the engine's primitives 501-503.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootMemory.h"
#include "library.h"
#include "materialize.h"
#include "mman/mmKernel.h"
#include "mman/mmObject.h"

namespace trantest {

extern int cantReturnCount;
extern Oop cantReturnValue;
extern int mustBeBooleanSends;

// The prelude's mustBeBoolean and cannotReturn: record what they get
// through these primitives.
constexpr uint32_t testMustBeBooleanPrimitive = 9100;
constexpr uint32_t testCannotReturnPrimitive = 9101;
// The object and subscript primitives belong to the object memory and do
// not exist yet; the kernel's exceptions read block headers, contexts and
// Arrays through at: and ask objects their class, so tests on the kernel
// register plain forms of 60, 61, 62 (indexed slots or bytes after the named
// slots; no immutability, no large indices), 109, 110 (identity) and 111
// (class).
// The n-method of a method for a selector, through the lookup from the
// method's class (translated when needed).
uint32_t nmethodFor(Oop method, Oop selector);

class TranslatorTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Compiles and materialises the library (after the standard prelude).
  void load(const std::string &source);
  // The same on top of the kernel class library (image/kernel).
  void loadOnKernel(const std::string &source);
  // The code zone's size in words.
  virtual uint32_t codeWords() { return 256 * 1024; }
  // Old space's initial region in words.
  virtual uint32_t oldRegionWords() { return SpaceSizes().oldRegion; }
  // Perm space's size in words (none by default).
  virtual uint32_t permWords() { return 0; }
  Oop cls(const std::string &name);
  Oop symbol(const std::string &text);
  Oop method(const std::string &key);
  // A new instance of a class in old space, its slots nil.
  Oop instance(const std::string &className);
  // Runs Class>>selector on the receiver through a send site's entry.
  Oop run(const std::string &className, const std::string &selector, Oop receiver, const std::vector<Oop> &args = {});
  static Oop smi(int v) { return smallIntegerOop(v); }

  void materialize(const stc::LibraryBuild &b);

  std::unique_ptr<uint8_t[]> stackMemory;
  mat::Materialized lib;
};

extern const char *const testPrelude;

// A SmallInteger, nil, true, false, large integer (in hex) or Array (two
// levels deep) as text, for comparing answers between runs; any other object
// is what `other` makes of it.
std::string describeValue(Oop o, const std::function<std::string(Oop)> &other, int depth = 0);

}  // namespace trantest
