// The verifier finds the faults the translator would trip over.
#include <gtest/gtest.h>

#include <sstream>

#include "testSupport.h"
#include "verify.h"

namespace stc {
namespace {

// Feeds hand-assembled bytecode to the verifier and compares the message it reports with exact
// text. The helper turns a string of hex bytes into a method of class Foo holding two literals,
// the class first and the symbol foo second, so a code string can refer to them by index. The test
// walks a table of faulty strings, then tries one correct method and one whose frame is too small.
MethodModel raw(const std::string &code, int numArgs = 0) {
  MethodModel m;
  m.className = "Foo";
  m.selector = "raw";
  std::istringstream in(code);
  std::string b;
  while (in >> b) m.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  Literal cls;
  cls.kind = LitKind::ClassObject;
  cls.name = "Foo";
  Literal sym;
  sym.kind = LitKind::Symbol;
  sym.text = U"foo";
  m.literals = {cls, sym};
  (void)numArgs;
  return m;
}

struct Bad {
  // The leading byte counts as pc 0: in "10 44 65 44" the unreachable instruction at pc 3 is the
  // last 44.
  const char *code;
  const char *problem;
};

TEST(Verifier, FindsWhatTheTranslatorWouldRefuse) {
  const Bad cases[] = {
      {"10 44 65 44", "Foo>>raw pc 3: unreachable instruction"},
      {"10 44 66", "Foo>>raw: the last instruction falls off the end"},
      {"10 66 60", "Foo>>raw pc 1: stack underflow"},
      {"10 47 c1 44 44 60", "Foo>>raw pc 5: paths meet with depths 2 and 0"},
      {"10 67 44 67 66 e3 fb 60", "Foo>>raw pc 5: a jump back must close the innermost open loop head"},
      {"10 67 44 e3 fc 60", "Foo>>raw pc 3: the jump back leaves another depth than its loop head"},
      {"10 67 60", "Foo>>raw: a loop head is never closed"},
      {"10 47 c7 60", "Foo>>raw pc 2: jump target outside the method"},
      {"10 47 c0 d8 03 65", "Foo>>raw: a jump lands at 4, not on an instruction"},
      {"10 47 c0 44 44 65", "Foo>>raw pc 4: paths meet with depths 1 and 0"},
      {"10 44 f2 01 65", "Foo>>raw pc 2: a super send must follow the push of its class"},
      {"10 12 65", "Foo>>raw pc 1: no temporary 2"},
      {"10 22 65", "Foo>>raw pc 1: no literal 6"},
      {"10 cb 01 62", "Foo>>raw pc 1: copied values must open a block"},
      {"10 fa 01 00 65", "Foo>>raw pc 1: block instruction names a literal that is not a block"},
      {"10 2c", "Foo>>raw pc 1: invalid bytecode"},
      {"00 44 44 44 44 44 44 44 44 44 44 44 44 44 65", "Foo>>raw: frameless, but needs a frame"},
      {"10 0a 65", "Foo>>raw pc 1: no instance variable 10"},
  };
  for (const Bad &c : cases) {
    std::vector<std::string> problems = verifyMethod(raw(c.code), &testLibrary());
    // Must stop the test here, since the next line reads element 0.
    ASSERT_FALSE(problems.empty()) << c.code;
    EXPECT_EQ(problems[0], c.problem) << c.code;
  }
  // The counterpart of the refused "10 44 f2 01 65": the added 1c pushes the class that the super
  // send requires.
  EXPECT_TRUE(verifyMethod(raw("10 44 1c f2 01 65"), &testLibrary()).empty());
  // a frame too small for the stack the method uses
  std::string deep = "10";
  for (int i = 0; i < 10; i++) deep += " 44";
  deep += " 65";
  // Ten pushes outgrow the frame; at(0) throws if no problem is reported, which fails the test.
  EXPECT_EQ(verifyMethod(raw(deep)).at(0), "Foo>>raw: frame of 12 words, needs 16");
}

} // namespace
} // namespace stc
