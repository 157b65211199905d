// Broken source never crashes the compiler: every prefix of the kernel's
// methods either compiles (and verifies) or is refused with a CompileError.
#include <gtest/gtest.h>

#include "diag.h"
#include "library.h"
#include "testSupport.h"
#include "verify.h"

namespace stc {
namespace {

TEST(Robustness, EveryPrefixOfTheKernelsMethodsCompilesOrIsRefused) {
  LibraryBuild k = buildLibraryFromFiles({std::string(QUELMAR_SOURCE_DIR) + "/image/kernel"});
  ASSERT_TRUE(k.errors.empty());
  size_t tried = 0;
  for (const ClassModel &c : k.lib.classes)
    for (const auto *list : {&c.methods, &c.classMethods})
      for (const MethodModel &m : *list) {
        const std::string &text = m.source;
        for (size_t cut = 1; cut < text.size(); cut++) {
          MethodSource src;
          src.className = c.name;
          src.classSide = m.classSide;
          src.text = text.substr(0, cut);
          src.file = "cut.st";
          tried++;
          try {
            MethodModel out = compileMethod(k.lib, src);
            for (const std::string &p : verifyMethod(out, &k.lib)) ADD_FAILURE() << src.text << "\n" << p;
          } catch (const CompileError &e) {
            EXPECT_FALSE(e.diag.message.empty());
            EXPECT_GE(e.diag.line, 1);
          }
        }
      }
  EXPECT_GT(tried, 1000u);
}

} // namespace
} // namespace stc
