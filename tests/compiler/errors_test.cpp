// Compile errors: each one names its file and line with a clear message,
// and one bad method or definition does not hide the errors of the others.
#include <gtest/gtest.h>

#include "diag.h"
#include "library.h"
#include "testSupport.h"

namespace stc {
namespace {

const char *prelude =
    "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"  // 1
    "Object subclass: #Foo instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n" // 2
    "!Foo methodsFor: 'errors'!\n";                                                           // 3

// The appended "! !" closes the last method's chunk and then the methodsFor: section, so callers
// may leave the final method open.
std::vector<std::string> errorsOf(const std::string &methods) {
  LibraryBuild b = buildLibrary({{"lib.st", std::string(prelude) + methods + "! !\n"}});
  std::vector<std::string> out;
  for (const Diagnostic &d : b.errors) out.push_back(formatDiagnostic(d));
  return out;
}

// A macro and not a constant, because it is joined to the string literal before it at compile
// time.
#define HINT " (a chunk ends at a single !; inside a chunk, a ! is written !!, as in 'Hello!!' or $!!)"

struct ErrorCase {
  const char *methods; // starting on line 4
  const char *error;
};

TEST(CompileErrors, NameTheLineAndWhatIsWrong) {
  const ErrorCase cases[] = {
      {"m\n\t^3 +\n", "lib.st:5: expected an expression but found end of method"},
      {"m\n\t^zork\n", "lib.st:5: undeclared variable 'zork'"},
      {"m: x\n\tx := 3\n", "lib.st:5: cannot assign to argument 'x'"},
      {"m\n\n\tself := 3\n", "lib.st:6: cannot assign to 'self'"},
      {"m\n\n\ttrue := 3\n", "lib.st:6: cannot assign to 'true'"},
      {"m\n\n\t^nil := 3\n", "lib.st:6: cannot assign to 'nil'"},
      {"m\n\tObject := 3\n", "lib.st:5: cannot assign to class 'Object'"},
      {"m\n\t<frobnicate>\n\t^1\n", "lib.st:5: unknown pragma <frobnicate>"},
      {"m\n\t<primitive: 70000>\n", "lib.st:5: primitive number out of range (0-65535)"},
      {"m\n\t<primitive: 1>\n\t<primitive: 2>\n", "lib.st:6: a method has at most one primitive"},
      {"m\n\t^'abc\n\n", "lib.st:5: unterminated string" HINT},
      {"m\n\t\"never closed\n", "lib.st:5: unterminated comment" HINT},
      {"m\n\t^1.\n\t2\n", "lib.st:6: statement after a return is never run"},
      {"m\n\t| t t |\n\t^t\n", "lib.st:4: 't' is already defined"},
      {"m: x\n\t^[:x | x]\n", "lib.st:5: 'x' is already defined"},
      {"m\n\t| a |\n\t^a\n", "lib.st:4: 'a' is already an instance variable"},
      {"m\n\t^super\n", "lib.st:5: 'super' must be the receiver of a message"},
      {"m\n\t^1.5s2\n", "lib.st:5: scaled decimals are not supported"},
      {"m\n\t^16r\n", "lib.st:5: digits expected after the radix"},
      {"m\n\t^#(1 2\n", "lib.st:5: expected ')' to end the literal array"},
      {"m\n\t^#[1 256]\n", "lib.st:5: byte array elements must be integers from 0 to 255"},
      {"m\n\t^(3 + 4\n", "lib.st:5: expected ')' but found end of method"},
      {"m\n\t^[:x x]\n", "lib.st:5: expected '|' after the block arguments but found 'x'"},
      {"m\n\t^3 foo: 4; + 5 ; ]\n", "lib.st:5: expected a message after ';' but found ']'"},
      {"m\n\t^ 3 ` 4\n", "lib.st:5: unexpected character '`'"},
      {"3 + 4\n", "lib.st:4: expected a message pattern"},
  };
  for (const ErrorCase &c : cases) {
    std::vector<std::string> errs = errorsOf(c.methods);
    // Exactly one error per method: a fault must not set off follow-up errors. The assertion also
    // guards errs[0], and ends the whole test at the first row that breaks it.
    ASSERT_EQ(errs.size(), 1u) << c.methods;
    EXPECT_EQ(errs[0], c.error) << c.methods;
  }
}

TEST(CompileErrors, ASingleBangInAStringOrAfterADollarGetsTheHint) {
  EXPECT_EQ(errorsOf("m\n\t^'Hello!'\n!\nn\n\t^$!\n!\n"),
            (std::vector<std::string>{"lib.st:5: unterminated string" HINT, "lib.st:5: unterminated string" HINT,
                                      "lib.st:8: character expected after $" HINT}));
  // The same two methods with the ! doubled compile without errors.
  EXPECT_TRUE(errorsOf("m\n\t^'Hello!!'\n!\nn\n\t^$!!\n!\n").empty());
  // A file that ends inside a string met no !: no hint.
  LibraryBuild b = buildLibrary({{"lib.st", std::string(prelude) + "m\n\t^'abc\n"}});
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_EQ(formatDiagnostic(b.errors[0]), "lib.st:5: unterminated string");
}

TEST(CompileErrors, EveryBadMethodAndDefinitionIsReported) {
  std::string text = std::string(prelude) +
                     "good\n\t^1\n!\n"                 // 4-6
                     "bad1\n\t^nope\n!\n"              // 7-9
                     "good\n\t^2\n!\n"                 // 10-12
                     "bad2\n\t^(\n! !\n"               // 13-15 (the error is on 14)
                     "Zork subclass: #Bar instanceVariableNames: '' classVariableNames: '' package: 'T'!\n" // 16
                     "Object subclass: #Foo instanceVariableNames: '' classVariableNames: '' package: 'T'!\n" // 17
                     "Object subclass: #Baz instanceVariableNames: 'a a' classVariableNames: '' package: 'T'!\n" // 18
                     "Object subclass: #Qux instanceVariableNames: '' classVariableNames: '' flavour: 'T'!\n" // 19
                     "!Missing methodsFor: 'x'!\nfoo\n\t^1\n! !\n"; // 20-23
  LibraryBuild b = buildLibrary({{"lib.st", text}});
  std::vector<std::string> errs;
  for (const Diagnostic &d : b.errors) errs.push_back(formatDiagnostic(d));
  // Errors come out by stage and not by line: first the definition that cannot be read (19), then
  // the checks on classes (17, 16, 18), then the methods in source order (8, 10, 14) and last the
  // section for a class that does not exist (20).
  std::vector<std::string> expected = {
      "lib.st:19: unknown class definition keyword 'flavour:'",
      "lib.st:17: class 'Foo' is defined twice",
      "lib.st:16: superclass 'Zork' of 'Bar' is not defined",
      "lib.st:18: instance variable 'a' of 'Baz' is defined twice",
      "lib.st:8: undeclared variable 'nope'",
      "lib.st:10: method Foo>>good is defined twice",
      "lib.st:14: expected an expression but found end of method",
      "lib.st:20: methods for undefined class 'Missing'",
  };
  EXPECT_EQ(errs, expected);
  // what did compile is still there
  ASSERT_NE(b.lib.find("Foo"), nullptr);
  // Of the four methods given for Foo a single one remains: bad1 and bad2 do not compile, and the
  // repeated good is an error and not a replacement that adds an entry.
  EXPECT_EQ(b.lib.find("Foo")->methods.size(), 1u);
}

TEST(CompileErrors, AClassOfBytesOrWordsHasNoInstanceVariables) {
  // Bytes names no variables itself but inherits a from Foo, and Words declares its own w; both
  // ways are refused. Plain has neither and must give no error.
  std::string text = "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
                     "Object subclass: #Foo instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n"
                     "Foo variableByteSubclass: #Bytes instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
                     "Object variableWordSubclass: #Words instanceVariableNames: 'w' classVariableNames: '' package: 'T'!\n"
                     "Object variableByteSubclass: #Plain instanceVariableNames: '' classVariableNames: '' package: 'T'!\n";
  LibraryBuild b = buildLibrary({{"lib.st", text}});
  std::vector<std::string> errs;
  for (const Diagnostic &d : b.errors) errs.push_back(formatDiagnostic(d));
  EXPECT_EQ(errs, (std::vector<std::string>{"lib.st:3: class 'Bytes' holds bytes and cannot have instance variables",
                                            "lib.st:4: class 'Words' holds words and cannot have instance variables"}));
}

} // namespace
} // namespace stc
