// What the materializer refuses, and that a refusal found by the check
// leaves the object memory untouched.
#include "matFixture.h"

namespace mattest {
namespace {

// A plain class that the cases add their methods to. The prelude must come before it, since it
// defines Object.
constexpr const char *fooClass = "Object subclass: #Foo instanceVariableNames: '' classVariableNames: '' package: 'T'!\n";

// The refusals here are found before anything is allocated, so one test can try many libraries in
// the same memory without booting again.
class Refusals : public MaterializeTest {
 protected:
  // Materialises and expects a problem containing the text, with nothing allocated.
  void expectRefused(const stc::LibraryModel &lib, const std::string &problem, const mat::Options &options = {}) {
    // Taken before the attempt and compared afterwards, to show that a refused library used no old
    // space. The registry's special selectors must still be nil as well, so nothing was installed
    // either.
    uint32_t used = slotsUsedInOldSpace();
    mat::Materialized m = mat::materializeLibrary(lib, options);
    ASSERT_FALSE(m.ok());
    // Looks for a part of the text, so a case may give only the beginning of a message and other
    // problems may stand beside it.
    EXPECT_NE(joined(m.problems).find(problem), std::string::npos) << joined(m.problems);
    EXPECT_EQ(slotsUsedInOldSpace(), used);
    EXPECT_EQ(sysOop(specialSelectorsX), nilOop());
  }
};

// All these sources compile without errors; it is the object memory that cannot hold the result.
// The four bytes in the first two cases are the UTF-8 form of 0x1f600, which is above 0xffff and
// so does not fit a two-byte character.
TEST_F(Refusals, WhatTheModelAsksAndTheMemoryCannotHold) {
  const struct {
    const char *text;
    const char *problem;
  } cases[] = {
      {"!Foo methodsFor: 'x'!\ns\n\t^'\xf0\x9f\x98\x80'\n! !\n",
       "Foo>>s: a string or symbol with character code 0x1f600 cannot be represented"},
      {"!Foo methodsFor: 'x'!\ns\n\t^#(#'a\xf0\x9f\x98\x80')\n! !\n", "character code 0x1f600 cannot be represented"},
      {"Object subclass: #Array instanceVariableNames: '' classVariableNames: '' package: 'T'!\n",
       "class Array must have indexed pointer slots only, but its format is 0x4000"},
      {"Object subclass: #MethodContext instanceVariableNames: 'a b c d e f g' classVariableNames: '' package: 'T'!\n",
       "class MethodContext must have six named pointer slots"},
      {"Object subclass: #BlockClosure instanceVariableNames: 'a b' classVariableNames: '' package: 'T'!\n",
       "class BlockClosure must have three named pointer slots"},
      {"Object variableSubclass: #Float instanceVariableNames: '' classVariableNames: '' package: 'T'!\n",
       "class Float must have indexed bytes only"},
      {"Object subclass: #UndefinedObject instanceVariableNames: 'x' classVariableNames: '' package: 'T'!\n",
       "class UndefinedObject must have no slots"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    expectRefused(smallLibrary(std::string(fooClass) + c.text), c.problem);
  }
}

TEST_F(Refusals, ClassesTheBuildNeeds) {
  const char *root = "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n";
  expectRefused(compileLibrary({{"t.st", root}}), "the library has no class Metaclass");
  std::string noBlocks = smallPrelude;
  // Cuts the prelude from this class to its end, so VariableBinding goes too. The block [1] in the
  // source is what makes CompiledBlock necessary.
  noBlocks.erase(noBlocks.find("CompiledCode variableSubclass: #CompiledBlock"));
  expectRefused(compileLibrary({{"t.st", noBlocks + fooClass + "!Foo methodsFor: 'x'!\nb\n\t^[1]\n! !\n"}}),
                "the library has no class CompiledBlock");
  std::string noBindings = smallPrelude;
  // VariableBinding is the last class of the prelude, so nothing else is lost. The global G then
  // has no class for its binding.
  noBindings.erase(noBindings.find("Object subclass: #VariableBinding"));
  expectRefused(compileLibrary({{"t.st", noBindings + "Smalltalk at: #G put: nil!\n"}}),
                "the library has no class VariableBinding");
  // The global named Smalltalk has to be a SystemDictionary, which the prelude does not define.
  expectRefused(smallLibrary("Smalltalk at: #Smalltalk put: nil!\n"), "the library has no class SystemDictionary");
}

TEST_F(Refusals, ReferencesTheLibraryDoesNotDefine) {
  stc::LibraryModel lib = smallLibrary(std::string(fooClass) + "Smalltalk at: #G put: nil!\n"
                                       "!Foo methodsFor: 'x'!\ng\n\t^G\n!\nf\n\t^Foo\n! !\n");
  // The source is compiled with a valid reference, and the model is changed afterwards, so that
  // the materializer meets a name the library lacks. methods[0] is g, and its first literal is G.
  lib.find("Foo")->methods[0].literals[0].name = "Gone";
  expectRefused(lib, "Foo>>g: refers to the undefined global Gone");
  // With an owner set, the same literal is taken as a class variable of that class instead of a
  // global, and so gets another message.
  lib.find("Foo")->methods[0].literals[0].owner = "Foo";
  expectRefused(lib, "Foo>>g: refers to class variable Gone of Foo, which does not define it");
}

TEST_F(Refusals, MoreInstanceVariablesThanAFormatHolds) {
  stc::LibraryModel lib = smallLibrary(fooClass);
  // A metaclass also inherits the slots of Class: three from Behavior, two from ClassDescription
  // and four of its own, nine in all. With the 4096 added here that makes 4105.
  for (int i = 0; i < 4096; i++) lib.find("Foo")->classInstVars.push_back("v" + std::to_string(i));
  expectRefused(lib, "class Foo class has 4105 instance variables; a class format holds at most 4095");
}

TEST_F(Refusals, OptionsAndASecondLibrary) {
  mat::Options none;
  none.priorities = 0;
  expectRefused(smallLibrary(fooClass), "the scheduler needs 1 to 4096 priorities, not 0", none);
  // The refusal above left the memory unused, so this library is accepted. The second call goes
  // past the fixture's materialize, which would report a failure for any problem.
  mat::Materialized first = materialize(smallLibrary(fooClass));
  mat::Materialized second = mat::materializeLibrary(smallLibrary(fooClass));
  EXPECT_EQ(joined(second.problems), "the object memory already holds a materialised library\n");
}

TEST_F(Refusals, TheCompilersVerifierRunsFirst) {
  stc::LibraryModel lib = smallLibrary(std::string(fooClass) + "!Foo methodsFor: 'x'!\nf\n\t^Foo\n! !\n");
  // The code of f still refers to its first literal, which is now gone; the verifier notices that
  // before anything is built.
  lib.find("Foo")->methods[0].literals.clear();
  expectRefused(lib, "Foo>>f: ");
  mat::Options trusting;
  trusting.verifyMethods = false;
  // Without the verifier the literal frame is taken as it is.
  mat::Materialized m = mat::materializeLibrary(lib, trusting);
  EXPECT_TRUE(m.ok()) << joined(m.problems);
  // The method is built with an empty literal frame, exactly as the model gives it. It is only
  // inspected here and never run.
  EXPECT_EQ(literalsOf(m.methods.at("Foo>>f")).size(), 0u);
}

}  // namespace
}  // namespace mattest
