// Literal syntax: integers of every size and radix, floats of both widths,
// characters and strings beyond Latin-1, symbols and nested literal arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "disasm.h"
#include "testSupport.h"

namespace stc {
namespace {

Literal literalOf(const std::string &source) {
  MethodModel m = compileIn("Foo", "m ^" + source);
  EXPECT_EQ(m.literals.size(), 1u) << source;
  return m.literals.empty() ? Literal{} : m.literals[0];
}

TEST(Literals, NumbersInEveryForm) {
  struct Case {
    const char *source;
    const char *printed;
  } cases[] = {
      {"16r7FFFFFFF", "2147483647"},
      {"-16r7FFFFFFF", "-2147483647"},
      {"2r100000000000000000000000000000", "536870912"},
      {"36rZZZZZZZZ", "2821109907455"},
      {"1e10", "10000000000"},
      {"1.5", "1.5"},
      {"1.5e2", "150.0"},
      {"2.5e-3", "0.00249999994"},
      {"1.5d", "1.5d"},
      {"1.25d3", "1250.0d"},
      {"1e-2", "0.00999999978"},
      {"16r1.8", "1.5"},
      {"-0.5d", "-0.5d"},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
  };
  for (const Case &c : cases) EXPECT_EQ(printLiteral(literalOf(c.source)), c.printed) << c.source;
  EXPECT_EQ(literalOf("1.5").kind, LitKind::Float);
  // Just above the middle between the Floats 1 and 1 + 2^-23: the nearest
  // Float is the upper one, though the nearest double is the middle itself
  // (which would round to the even, lower Float).
  EXPECT_EQ(literalOf("1.0000000596046447753906250000001").number, 1.0 + std::ldexp(1.0, -23));
  EXPECT_EQ(literalOf("1.5d").kind, LitKind::Double);
  EXPECT_EQ(literalOf("1.5q").kind, LitKind::Double);
  Literal big = literalOf("340282366920938463463374607431768211456"); // 2^128
  EXPECT_EQ(big.kind, LitKind::LargeInteger);
  ASSERT_EQ(big.bytes.size(), 17u);
  EXPECT_EQ(big.bytes[16], 1);
  // SmallIntegers never enter the literal frame
  EXPECT_TRUE(compileIn("Foo", "m ^536870911").literals.empty());
  EXPECT_TRUE(compileIn("Foo", "m ^-16r20000000").literals.empty());
}

TEST(Literals, CharactersAndStringsBeyondOneByte) {
  Literal s = literalOf("'caf\xc3\xa9'"); // é fits a byte string
  EXPECT_EQ(s.kind, LitKind::String);
  EXPECT_FALSE(s.isWide());
  EXPECT_EQ(s.text, U"caf\u00e9");
  Literal w = literalOf("'\xe2\x82\xac 5'"); // the euro sign needs two bytes
  EXPECT_TRUE(w.isWide());
  EXPECT_EQ(w.text[0], 0x20ac);
  Literal sym = literalOf("#'hello world'");
  EXPECT_EQ(sym.kind, LitKind::Symbol);
  EXPECT_EQ(sym.text, U"hello world");
  EXPECT_EQ(hex(compileIn("Foo", "m ^$\xe2\x82\xac").bytes), "10 c9 20 d7 ac 65");
  EXPECT_EQ(hex(compileIn("Foo", "m ^$ ").bytes), "00 d7 20 65");
  EXPECT_EQ(hex(compileIn("Foo", "m ^$'").bytes), "00 d7 27 65");
}

TEST(Literals, EqualLiteralsShareASlot) {
  MethodModel m = compileIn("Foo", "m ^{#(1 2). #(1 2). 'a'. #a. 'a'. 1.5. 1.5d. 1.5. #(1 2.0)}");
  // #(1 2), 'a', #a, 1.5, 1.5d, #(1 2.0)
  EXPECT_EQ(m.literals.size(), 6u);
}

} // namespace
} // namespace stc
