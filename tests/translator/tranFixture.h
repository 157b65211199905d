// Test support for the translator: a boot object memory with a code zone,
// a small compiled library materialised in it, stack pages, and stand-ins
// for what method lookup and the evaluation primitives will provide (a send
// looks the selector up through the class chain and translates with
// nmTranslate; value, value:, value:value: enter the block's n-method).
// The stand-ins live here, not in the engine.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bootMemory.h"
#include "library.h"
#include "materialize.h"
#include "mman/mmObject.h"

namespace trantest {

extern int cantReturnCount;
extern Oop cantReturnValue;
extern int mustBeBooleanSends;

// The stand-in side of sends and block evaluation.
void installStandIns(void);
void removeStandIns(void);
// The n-method of a method for a selector, translated when needed.
uint32_t nmethodFor(Oop method, Oop selector);

class TranslatorTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Compiles and materialises the library (after the standard prelude).
  void load(const std::string &source);
  Oop cls(const std::string &name);
  Oop symbol(const std::string &text);
  Oop method(const std::string &key);
  // A new instance of a class in old space, its slots nil.
  Oop instance(const std::string &className);
  // Runs Class>>selector on the receiver through a send site's entry.
  Oop run(const std::string &className, const std::string &selector, Oop receiver, const std::vector<Oop> &args = {});
  static Oop smi(int v) { return smallIntegerOop(v); }

  std::unique_ptr<uint8_t[]> stackMemory;
  mat::Materialized lib;
};

extern const char *const testPrelude;

}  // namespace trantest
