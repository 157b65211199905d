// The disassembler over every group of the bytecode table, including the
// forms the compiler never emits, prefixes and invalid codes.
#include <gtest/gtest.h>

#include <sstream>

#include "disasm.h"
#include "testSupport.h"

namespace stc {
namespace {

// Checks the listing text that disassemble produces, in two ways. Hand-written bytes are wrapped
// by sample into a method with a fixed set of literals, and firstLine cuts the text of the first
// instruction out of the listing, so that a table row needs just bytes and expected text. The
// later tests compile real source with compileIn and compare a complete listing or the printed
// form of literals.
std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> out;
  std::istringstream in(s);
  // Bytes are separated by blanks and read in base 16, so "c9 01" gives 0xc9 and 0x01; a token
  // that is not hex makes stoul throw.
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// The literal order is part of the test data, since rows refer to literals by index: 0 is #foo, 1
// the string it's, 2 #bar:, 3 the class Foo, 4 the binding Global and 5 a block. Adding one in
// front would shift the expected texts.
MethodModel sample(const std::string &code) {
  MethodModel m;
  m.className = "Foo";
  m.selector = "sample";
  // The byte 10 is a one-byte header, so the code under test starts at pc 1. Jump targets in the
  // table count from there.
  m.bytes = unhex("10 " + code);
  Literal foo, str, bar, cls, glob, blk;
  foo.kind = LitKind::Symbol;
  foo.text = U"foo";
  str.kind = LitKind::String;
  str.text = U"it's";
  bar.kind = LitKind::Symbol;
  bar.text = U"bar:";
  cls.kind = LitKind::ClassObject;
  cls.name = "Foo";
  glob.kind = LitKind::Binding;
  glob.name = "Global";
  blk.kind = LitKind::Block;
  m.literals = {foo, str, bar, cls, glob, blk};
  return m;
}

// The text of the first instruction line of the listing (after pc and bytes).
std::string firstLine(const std::string &code) {
  std::string listing = disassemble(sample(code));
  std::istringstream in(listing);
  std::string line;
  // Header and literal lines have a letter at index 2. An instruction line has its pc
  // right-aligned in columns 2 to 5, so a blank at 2 and a digit at 5 pick it out as long as the
  // pc is below 1000.
  while (std::getline(in, line))
    if (line.size() > 8 && line[2] == ' ' && std::isdigit(static_cast<unsigned char>(line[5]))) {
      // "  %4d  ", the bytes padded to 14 columns, then at least one space; bytes
      // are single-spaced, so the text starts after the first double space
      size_t i = line.find("  ", 8);
      while (i < line.size() && line[i] == ' ') i++;
      return line.substr(i);
    }
  // Without an instruction line the empty text fails the comparison with the row's expected text.
  return "";
}

struct Case {
  const char *code;
  const char *text;
};

TEST(Disassembler, ShowsEveryGroup) {
  // Jumps are relative to the next instruction: 6b at pc 1 is one byte long, so +1 leads to 3, and
  // e3 ff ends at 3, so -1 leads to 2. A c9 prefix supplies higher bits: c9 01 d0 00 is 256. For
  // f9 it counts units of 32768, as the operand keeps its sign bit: c9 01 f9 7f ff is 32768 +
  // 32767 = 65535, and c9 01 f9 ff ff is -1 - 32768 = -32769. Packed operands split the byte: f1
  // 61 is literal 1 in the low five bits and 3 arguments in the top three.
  const Case cases[] = {
      {"00", "pushInstVar 0"},
      {"0f", "pushInstVar 15"},
      {"1b", "pushTemp 11"},
      {"1c", "pushLit 0  ; #foo"},
      {"1d", "pushLit 1  ; 'it''s'"},
      {"2c", "invalid bytecode"},
      {"38", "pushLitValue 4  ; {Global}"},
      {"40", "nop"},
      {"41", "invalid bytecode"},
      {"43", "invalid bytecode"},
      {"44", "pushSelf"},
      {"45", "replaceWithSelf"},
      {"46", "pushNil"},
      {"47", "pushTrue"},
      {"48", "pushFalse"},
      {"4b", "pushInt 2"},
      {"53", "popIntoTemp 7"},
      {"54", "pushThisContext"},
      {"55", "invalid bytecode"},
      {"57", "replaceWithTemp 1"},
      {"5f", "popIntoInstVar 7"},
      {"60", "returnSelf"},
      {"61", "invalid bytecode"},
      {"62", "returnNil"},
      {"63", "returnTrue"},
      {"64", "returnFalse"},
      {"65", "returnTop"},
      {"66", "pop"},
      {"67", "loopHead"},
      {"68", "dup"},
      {"69", "popDup"},
      {"6a", "pop"},
      {"6b", "jump +1 (to 3)"},
      {"6f", "jump +5 (to 7)"},
      {"70", "send #foo (lit 0, 0 args)"},
      {"81", "send 'it''s' (lit 1, 1 arg)"},
      {"92", "send #bar: (lit 2, 2 args)"},
      {"98", "selfSend #foo (lit 0, 0 args)"},
      {"a0", "sendSpecial 0 #+"},
      {"bf", "sendSpecial 31 #next"},
      {"c0", "jumpFalse +1 (to 3)"},
      {"c7", "jumpFalse +8 (to 10)"},
      {"c8", "increment (push 1; sendSpecial 0 #+)"},
      {"c9 00 10", "pushTemp 0"},
      {"c9 05 10", "too many extension prefixes"},
      {"ca", "invalid bytecode"},
      {"cb 02", "pushCopiedValues 2"},
      {"cc 20", "sendNoCheck #foo (lit 0, 1 arg)"},
      {"cd 02", "sendNonImm #bar: (lit 2, 0 args)"},
      {"ce 11", "nonImm sendSpecial 17 #at:put:"},
      {"cf 05", "pushFullBlock lit 5"},
      {"cf 00", "pushFullBlock lit 0  ; not a block"},
      {"d0 10", "pushInstVar 16"},
      {"c9 01 d0 00", "pushInstVar 256"},
      {"d1 20", "pushTemp 32"},
      {"d2 03", "pushLit 3  ; Foo"},
      {"d3 04", "pushLitValue 4  ; {Global}"},
      {"d4 02", "pushNewArray 3"},
      {"d5 00", "popIntoNewArray 1"},
      {"d6", "invalid bytecode"},
      {"d7 41", "pushChar $A"},
      {"c9 01 d7 2c", "pushChar (Character value: 300)"},
      {"d8 c8", "pushInt 200"},
      {"d9 23", "pushTempSlot 3 of temp 2"},
      {"da 09", "popIntoInstVar 9"},
      {"db 09", "popIntoTemp 9"},
      {"dc 45", "popIntoTempSlot 5 of temp 4"},
      {"dd", "invalid bytecode"},
      {"de 02", "nonLocalReturn 2 levels"},
      {"df 16", "noCheck sendSpecial 22 #=="},
      {"e3 ff", "jumpBack -1 (to 2)"},
      {"e4 00", "jump +0 (to 3)"},
      {"e8 05", "jumpFalse +5 (to 8)"},
      {"ec 05", "jumpTrue +5 (to 8)"},
      {"c9 01 e4 00", "jump +1024 (to 1029)"},
      {"f0 28", "sendSpecial 40"},
      {"f1 61", "send 'it''s' (lit 1, 3 args)"},
      {"f2 20", "superSend #foo (lit 0, 1 arg)"},
      {"f3 02 00", "sendNonImm #foo (lit 0, 2 args)"},
      {"f4 00 02", "sendNoCheck #bar: (lit 2, 0 args)"},
      {"f5 02 07", "pushTempSlot 7 of temp 2"},
      {"f6 02 07", "popIntoTempSlot 7 of temp 2"},
      {"f7 05 02", "pushFullCopyingBlock lit 5, 2 copied"},
      {"f8 01 00 d2 05", "pushLit 65541  ; <literal 65541 missing>"},
      {"f9 ff ff", "pushInt -1"},
      {"c9 01 f9 7f ff", "pushInt 65535"},
      {"c9 01 f9 ff ff", "pushInt -32769"},
      {"fa 05 00", "pushCopyingBlock lit 5, 0 copied"},
      {"fb", "invalid bytecode"},
      {"fc 01 00", "send #foo (lit 0, 1 arg)"},
      {"fd 00 02", "superSend #bar: (lit 2, 0 args)"},
      {"ff", "invalid bytecode"},
      {"c9 00 c9 00 c9 00 fc 00 00", "too many extension prefixes"},
      {"c9 01 c9 01 d2 00", "too many extension prefixes"},
      {"c9 00 c9 01 fc 00 00", "send #foo (lit 0, 256 args)"},
      {"fc 00", "truncated instruction"},
      {"c9", "truncated prefix"},
  };
  // The row's bytes are printed on failure, since the loop gives every row the same source line.
  for (const Case &c : cases) EXPECT_EQ(firstLine(c.code), c.text) << c.code;
  // 254 right after the header is the primitive marker; anywhere else it is invalid
  EXPECT_NE(disassemble(sample("40 fe")).find("     2  fe             invalid bytecode"), std::string::npos);
}

TEST(Disassembler, ListsHeaderPrimitiveLiteralsAndBlocks) {
  // The method covers a primitive with an error variable and a block that both returns from its
  // method and copies x. The header and primitive take five bytes, so the listing starts at pc 5,
  // where the failure code is stored into ec, temp 1.
  MethodModel m = compileIn("Foo", "m: x <primitive: 60 error: ec> ^[:y | ^x + y]");
  std::string text = disassemble(m);
  // The header is shown in hex: 15 is 10 for a frame, 4 for one argument and 1 for one temporary,
  // and the block's 34 adds 20 for being a block. In the block y is temp 0 and the copied x
  // becomes temp 1.
  EXPECT_EQ(text,
            "Foo>>m:\n"
            "  header 15: short, 1 args, 1 temps, frame 12\n"
            "  primitive 60 with return point\n"
            "  lit 0: [] block\n"
            "     5  4d             popIntoTemp 1\n"
            "     6  10             pushTemp 0\n"
            "     7  f7 00 01       pushFullCopyingBlock lit 0, 1 copied\n"
            "    10  65             returnTop\n"
            "[] in Foo>>m:\n"
            "  header 34: short, 1 args, 0 temps, frame 12, block\n"
            "     1  cb 01          pushCopiedValues 1\n"
            "     3  11             pushTemp 1\n"
            "     4  10             pushTemp 0\n"
            "     5  a0             sendSpecial 0 #+\n"
            "     6  de 01          nonLocalReturn 1 level\n");
}

TEST(Disassembler, PrintsLiteralsInSourceForm) {
  MethodModel m = compileIn("Foo", "m ^#(1 -2 $a #b #c:d: 'e''f' #(g) #[1 2] nil true 3.5 2.5d 12345678901234567890 -16r20000000 K)");
  // The print is normalized and not a copy of the source: the nested (g) becomes #(#g), the bare K
  // becomes #K and the radix number is shown in decimal.
  EXPECT_EQ(printLiteral(m.literals[0]),
            "#(1 -2 $a #b #c:d: 'e''f' #(#g) #[1 2] nil true 3.5 2.5d 12345678901234567890 -536870912 #K)");
  // 16r20000000 is 536870912, one more than the largest integer that is pushed directly, so it
  // needs a LargeInteger literal.
  MethodModel big = compileIn("Foo", "m ^16r20000000");
  EXPECT_EQ(big.literals[0].kind, LitKind::LargeInteger);
  // The bytes hold the magnitude, lowest byte first.
  EXPECT_EQ(hex(big.literals[0].bytes), "00 00 00 20");
  EXPECT_EQ(printLiteral(big.literals[0]), "536870912");
  MethodModel neg = compileIn("Foo", "m ^-536870913");
  // One below the smallest direct integer, -536870912. The sign is kept apart from the bytes,
  // which hold 16r20000001.
  EXPECT_EQ(neg.literals[0].kind, LitKind::LargeInteger);
  EXPECT_TRUE(neg.literals[0].negative);
  EXPECT_EQ(hex(neg.literals[0].bytes), "01 00 00 20");
}

} // namespace
} // namespace stc
