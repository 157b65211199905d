// The chunk format: class definitions in both the message and the classic
// category form, class-side sections and class-instance variables, comments,
// globals and '!!' inside chunks.
#include <gtest/gtest.h>

#include "disasm.h"
#include "library.h"
#include "testSupport.h"

namespace stc {
namespace {

// Builds small libraries from chunk text and checks the class models that come out, down to the
// bytecode of their methods. The first test puts the forms of the format into one file and reads
// them back from the models; the second splits a hierarchy over two files, with the subclass in
// the file given first. Names must therefore resolve across files and not only backwards in the
// text.
TEST(ChunkFormat, DefinitionsSectionsAndEscapes) {
  const char *text =
      "\"A library in chunk format.\"!\n"
      "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #Behavior instanceVariableNames: 'superclass methodDict format' classVariableNames: '' package: 'T'!\n"
      "Behavior subclass: #Class instanceVariableNames: 'name' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #Account\n"
      "\tinstanceVariableNames: 'balance'\n"
      "\tclassVariableNames: 'Rate'\n"
      "\tpoolDictionaries: ''\n"
      "\tcategory: 'Bank'!\n"
      "Account class instanceVariableNames: 'count'!\n"
      "Account comment: 'Holds money!! Really.'!\n"
      "Object variableByteSubclass: #Bytes instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "Smalltalk at: #Bank put: nil!\n"
      "\n"
      "!Account methodsFor: 'accessing'!\n"
      "balance\n"
      "\t^balance\n"
      "!\n"
      "shout\n"
      "\t^'Hi!!'\n"
      "! !\n"
      "\n"
      "!Account class methodsFor: 'instance creation'!\n"
      "new\n"
      "\tcount := count + 1.\n"
      "\tRate := Bank.\n"
      "\t^super new\n"
      "! !\n";
  LibraryBuild b = buildLibrary({{"bank.st", text}});
  // Errors are reported without stopping, so a broken build shows its diagnostics next to the
  // failed checks below.
  for (const Diagnostic &d : b.errors) ADD_FAILURE() << formatDiagnostic(d);
  const ClassModel *acc = b.lib.find("Account");
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->superclass, "Object");
  // The classic form's category: ends up in the same field as package: does in the message form.
  EXPECT_EQ(acc->package, "Bank");
  EXPECT_EQ(acc->instVars, std::vector<std::string>{"balance"});
  EXPECT_EQ(acc->classVars, std::vector<std::string>{"Rate"});
  EXPECT_EQ(acc->classInstVars, std::vector<std::string>{"count"});
  EXPECT_EQ(acc->comment, "Holds money! Really.");
  EXPECT_EQ(acc->line, 5);
  EXPECT_EQ(b.lib.find("Bytes")->kind, ClassKind::Bytes);
  EXPECT_TRUE(b.lib.isGlobal("Bank"));
  ASSERT_EQ(acc->methods.size(), 2u);
  EXPECT_EQ(acc->methods[0].selector, "balance");
  EXPECT_EQ(acc->methods[0].category, "accessing");
  EXPECT_EQ(acc->methods[0].line, 16);
  EXPECT_EQ(acc->methods[1].literals[0].text, U"Hi!");
  ASSERT_EQ(acc->classMethods.size(), 1u);
  // The two assignments in this method compile differently: count is a slot of the receiver and is
  // stored directly, while Rate is a binding, pushed as literal 0 and sent value: with the value
  // of Bank.
  const MethodModel &m = acc->classMethods[0];
  EXPECT_TRUE(m.classSide);
  // count is the class's fifth slot: superclass methodDict format name count
  EXPECT_EQ(disassemble(m),
            "Account class>>new\n"
            "  header 10: short, 0 args, 0 temps, frame 12\n"
            "  lit 0: {Account.Rate}\n"
            "  lit 1: {Bank}\n"
            "  lit 2: Account class\n"
            "  lit 3: #new\n"
            "     1  04             pushInstVar 4\n"
            "     2  c8             increment (push 1; sendSpecial 0 #+)\n"
            "     3  5c             popIntoInstVar 4\n"
            "     4  1c             pushLit 0  ; {Account.Rate}\n"
            "     5  35             pushLitValue 1  ; {Bank}\n"
            "     6  ce 18          nonImm sendSpecial 24 #value:\n"
            "     8  66             pop\n"
            "     9  44             pushSelf\n"
            "    10  1e             pushLit 2  ; Account class\n"
            "    11  f2 03          superSend #new (lit 3, 0 args)\n"
            "    13  65             returnTop\n");
}

TEST(ChunkFormat, FilesMayDefineClassesInAnyOrder) {
  LibraryBuild b = buildLibrary({
      {"b.st", "Base subclass: #Derived instanceVariableNames: 'd' classVariableNames: '' package: 'T'!\n"
               "!Derived methodsFor: 'x'!\nboth\n\t^{b. d}\n! !\n"},
      {"a.st", "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
               "Object subclass: #Base instanceVariableNames: 'b' classVariableNames: '' package: 'T'!\n"},
  });
  EXPECT_TRUE(b.errors.empty());
  // A superclass precedes its subclasses in the list whatever the file order, which leaves Base at
  // index 1.
  EXPECT_EQ(b.lib.classes[0].name, "Object");
  EXPECT_EQ(b.lib.classes[2].name, "Derived");
  // After the header 10, 00 pushes the inherited b and 01 pushes d, because inherited variables
  // take the lower slots; d5 01 collects two values into an array and 65 returns it.
  EXPECT_EQ(hex(b.lib.find("Derived")->methods[0].bytes), "10 00 01 d5 01 65");
}

} // namespace
} // namespace stc
