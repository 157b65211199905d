// The bytecode fuzzer's drivers (tests/fuzz/codefuzz.st) take the special
// paths they were written for: the file itself is compiled on the kernel,
// each method that should take a path is translated alone and the path's
// counter must move, and each driver then runs (the PICs are written at run
// time). A driver or helper that misses its path leaves that path
// unfuzzed; each method named here must also be one that the fuzzer damages
// for its driver (CodeFuzz codes).
#include <fstream>
#include <map>
#include <sstream>

#include "mman/mmRegistry.h"
#include "tran/nPIC.h"
#include "tran/tInternal.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

// Asks the fuzzer's own list whether it damages a method for a driver, and
// runs a driver as the fuzzer does (an Error answers its class's name).
const char *const probes =
    "!CodeFuzz methodsFor: 'paths test'!\n"
    "damages: method for: driver\n"
    "\t^(CodeFuzz codes detect: [:each | (each at: 1) == driver and: [(each at: 3) == method]] ifNone: [nil]) notNil\n!\n"
    "run: driver\n"
    "\t^[CodeFuzz call: driver. #ran] on: Error do: [:e | e return: e class name]\n! !\n";

class FuzzPaths : public TranslatorTest {};

TEST_F(FuzzPaths, EveryDriverTakesItsPath) {
  struct Row {
    const char *path;
    uint32_t *counter;
    const char *driver;
    const char *method;  // translated alone; null: the driver's run writes the path
  } const rows[] = {
      {"frameless tests", &framelessTests, "tests:", "CodeTargets>>isEmpty"},
      {"frameless tests", &framelessTests, "tests:", "CodeTargets>>isSmall"},
      {"frameless tests", &framelessTests, "tests:", "CodeTargets>>isLarge"},
      {"Boolean returns", &booleanReturns, "tests:", "CodeTargets>>isEmpty"},
      {"frameless sums", &framelessSums, "sums:", "CodeTargets>>total"},
      {"frameless sums", &framelessSums, "sums:", "CodeTargets>>less:"},
      {"frameless sums", &framelessSums, "sums:", "CodeTargets>>add:to:"},
      {"frameless sums", &framelessSums, "sums:", "CodeTargets>>plus3:"},
      {"frameless sums", &framelessSums, "sums:", "CodeTargets>>from100:"},
      {"frameless sum stores", &framelessSumStores, "stores:", "CodeTargets>>advance:"},
      {"frameless sum stores", &framelessSumStores, "stores:", "CodeTargets>>tick"},
      {"frameless sum stores", &framelessSumStores, "stores:", "CodeTargets>>back:"},
      {"frameless choices", &framelessChoices, "choices:", "SmallInteger>>atMost:"},
      {"frameless choices", &framelessChoices, "choices:", "SmallInteger>>atLeast:"},
      {"new at the site", &siteNews, "trees:", "CodeTargets class>>tree:"},
      {"young setters", &youngSetters, "trees:", "CodeTargets>>left:right:"},
      {"young setters", &youngSetters, "setters:", "CodeTargets>>reset"},
      {"leaf returns", &leafReturns, "trees:", "CodeTargets>>check"},
      {"leaf returns", &leafReturns, "trees:", "CodeTargets>>depth"},
      {"hoisted subscripts", &hoistedSubscripts, "sieve:", "CodeTargets>>sieve:"},
      {"Double loops", &doubleLoops, "mandel:", "CodeTargets>>mandel:"},
      {"Double chains", &doubleChains, "mandel:", "CodeTargets>>mandel:"},
      {"block-value cache", &blockValueCaches, "values:", "CodeTargets>>values:"},
      {"Boolean returns", &booleanReturns, "orders:", "CodeTargets>>is:before:"},
      {"branch return exits", &branchReturnExits, "orders:", "CodeTargets>>is:before:"},
      {"return at jump", &returnsAtJumps, "orders:", "CodeTargets>>is:before:"},
      {"return exits", &returnExits, "orders:", "CodeTargets>>pick:"},
      {"through jumps", &throughJumpBranches, "heap:", "CodeTargets>>heap:"},
      {"not at the site", &notSites, "heap:", "CodeTargets>>heap:"},
      {"integer stores", &integerStores, "heap:", "CodeTargets>>heap:"},
      {"argument registers", &argumentRegisterCompares, "fib:", "CodeTargets>>fib:"},
      {"return exits", &returnExits, "fib:", "CodeTargets>>fib:"},
      {"hashed PICs", &hashedPICs, "pics:", nullptr},
      {"PIC answers", &picAnswers, "pics:", nullptr},
  };
  std::ifstream in(std::string(QUELMAR_SOURCE_DIR) + "/tests/fuzz/codefuzz.st", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  loadOnKernel(text.str() + probes);
  // Every counter's move while each method is translated (once: a method
  // may carry several paths).
  std::map<std::string, std::map<uint32_t *, uint32_t>> moved;
  for (const Row &r : rows) {
    if (!r.method || moved.count(r.method)) continue;
    std::map<uint32_t *, uint32_t> before;
    for (const Row &c : rows) before[c.counter] = *c.counter;
    std::string key = r.method;
    nmethodFor(method(key), symbol(key.substr(key.find(">>") + 2)));
    for (auto &[counter, value] : before) moved[key][counter] = *counter - value;
  }
  Oop fuzz = instance("CodeFuzz");
  std::map<std::string, std::map<uint32_t *, uint32_t>> ran;
  for (const Row &r : rows) {
    if (r.method) {
      EXPECT_EQ(run("CodeFuzz", "damages:for:", fuzz, {method(r.method), symbol(r.driver)}), trueOop())
          << r.method << " is not damaged for " << r.driver;
      EXPECT_GT(moved[r.method][r.counter], 0u) << r.driver << " " << r.method << " misses " << r.path;
    }
    if (!ran.count(r.driver)) {
      std::map<uint32_t *, uint32_t> before;
      for (const Row &c : rows) before[c.counter] = *c.counter;
      EXPECT_EQ(run("CodeFuzz", "run:", fuzz, {symbol(r.driver)}), symbol("ran")) << r.driver;
      for (auto &[counter, value] : before) ran[r.driver][counter] = *counter - value;
    }
    if (!r.method) {
      EXPECT_GT(ran[r.driver][r.counter], 0u) << r.driver << "'s run misses " << r.path;
    }
  }
}

}  // namespace
