// Encodings beyond the short forms: long jumps with extension prefixes,
// large literal frames, and the limits the compiler refuses with an error.
#include <gtest/gtest.h>

#include "diag.h"
#include "disasm.h"
#include "encode.h"
#include "testSupport.h"
#include "tran/bytecodes.h"
#include "verify.h"

namespace stc {
namespace {

// Every instruction of a method, decoded; fails the test on an invalid one.
// The translator's walk (bcStep) must read each the same way: the same
// extensions, the same jump target.
std::vector<Instruction> decodeAll(const MethodModel &m) {
  MethodHeader h;
  EXPECT_TRUE(mhDecode(m.bytes.data(), m.bytes.size(), h));
  std::vector<Instruction> out;
  const uint8_t *bytes = m.bytes.data(), *end = bytes + m.bytes.size();
  // Declared outside the loop because the walk carries state from one step to the next. Extensions
  // left over from one instruction would show up as a mismatch in the following one.
  BcWalk walk;
  size_t pos = static_cast<size_t>(h.headerSize);
  while (pos < m.bytes.size()) {
    Instruction in = decodeInstruction(m.bytes.data(), m.bytes.size(), pos);
    EXPECT_TRUE(in.error.empty()) << in.error << " at " << pos;
    // A zero length would leave pos where it is and the loop would never end.
    if (in.length == 0) break;
    BcUnit u;
    bool walked = true;
    // The decoder returns prefixes and instruction as one piece, while the walk takes each prefix
    // as a step of its own. For c9 01 e8 b0 the decoder reports length 4 and the walk needs two
    // steps, the prefix c9 01 and then the jump e8 b0.
    for (const uint8_t *p = bytes + pos; walked && p < bytes + pos + in.length; p = u.next)
      walked = bcStep(walk, p, end, u);
    // The last step must be a real instruction, not a prefix, and must stop exactly where the
    // decoder stopped.
    EXPECT_TRUE(walked && !u.prefix && u.next == bytes + pos + in.length) << "the walk at " << pos;
    if (walked) {
      EXPECT_EQ(u.op, in.opcode) << pos;
      EXPECT_EQ(u.ext1, in.ext1) << pos;
      EXPECT_EQ(u.ext2, in.ext2) << pos;
      // The result is null for anything but a jump. The decoder's distance counts from the end of
      // the instruction, prefixes included.
      if (const uint8_t *target = bcJumpTarget(u)) {
        EXPECT_EQ(target - bytes, static_cast<ptrdiff_t>(pos + in.length) + in.a) << pos;
      }
    }
    out.push_back(in);
    pos += in.length;
  }
  return out;
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// The offset every jump of the method lands on must be an instruction start
// (or the end), and a backward jump must land on a loop head.
void expectJumpsLandOnInstructions(const MethodModel &m) {
  for (const std::string &p : verifyMethod(m)) ADD_FAILURE() << p;
  std::vector<Instruction> ins = decodeAll(m);
  std::vector<size_t> starts;
  for (const Instruction &in : ins) starts.push_back(in.offset);
  // The end of the code is added because a forward jump may land just past the last instruction.
  starts.push_back(m.bytes.size());
  for (const Instruction &in : ins) {
    BcGroup g = bcGroupOf(in.opcode);
    bool jump = g == BcGroup::JumpShort || g == BcGroup::JumpFalseShort || g == BcGroup::Jump ||
                g == BcGroup::JumpBack || g == BcGroup::JumpFalse || g == BcGroup::JumpTrue;
    if (!jump) continue;
    // For a backward jump in.a is negative and wraps when cast, but unsigned addition wraps back
    // to the right offset: 10 + 2 + (-5) still gives 7.
    size_t target = in.offset + in.length + static_cast<size_t>(in.a);
    EXPECT_NE(std::find(starts.begin(), starts.end(), target), starts.end()) << "jump at " << in.offset;
    if (g == BcGroup::JumpBack) {
      // Guards the read of bytes[target] on the next line. A failure here leaves only this helper,
      // and the calling test goes on.
      ASSERT_LT(target, m.bytes.size());
      EXPECT_EQ(m.bytes[target], bcLoopHead);
    }
  }
}

TEST(LongJumps, ForwardJumpsPastOneKilobyteTakeAPrefix) {
  // 400 sends of 3 bytes: the conditional jump skips 1200 bytes
  MethodModel m = compileIn("Foo", "m: x x ifTrue: [" + repeat("a foo. ", 400) + "]");
  // 201 1 (ext1 = 1 kilobyte), 232 + (176 >> 8), 176: 1024 + 176 = 1200
  EXPECT_EQ(hex(std::vector<uint8_t>(m.bytes.begin() + 1, m.bytes.begin() + 6)), "10 c9 01 e8 b0");
  expectJumpsLandOnInstructions(m);
}

TEST(LongJumps, BackwardJumpsPastOneKilobyteTakeAPrefix) {
  MethodModel m = compileIn("Foo", "m [a] whileTrue: [" + repeat("a foo. ", 400) + "]");
  std::vector<Instruction> ins = decodeAll(m);
  // The backward jump is the last instruction but one, as only the method's closing return follows
  // it.
  const Instruction &back = ins[ins.size() - 2];
  EXPECT_EQ(bcGroupOf(back.opcode), BcGroup::JumpBack);
  EXPECT_EQ(back.prefixes, 1);
  EXPECT_EQ(back.ext1, 1u);
  EXPECT_EQ(back.a, -static_cast<int>(back.offset + back.length - 1)); // to the loop head at offset 1
  expectJumpsLandOnInstructions(m);
}

TEST(LongJumps, JumpsPastQuarterOfAMegabyteTakeTheTwoBytePrefix) {
  // 88000 sends of 3 bytes: ext1 = 257 needs 248 h l
  MethodModel m = compileIn("Foo", "m: x x ifTrue: [" + repeat("a foo. ", 88000) + "]. [a] whileTrue: [" +
                                       repeat("a foo. ", 88000) + "]");
  // Instruction 0 pushes x and instruction 1 is the conditional jump. It skips 88000 * 3 = 264000
  // bytes, which is 257 * 1024 + 832, and 257 no longer fits a one-byte extension. The longer
  // prefix still counts as one.
  std::vector<Instruction> ins = decodeAll(m);
  EXPECT_EQ(ins[1].prefixes, 1);
  EXPECT_EQ(m.bytes[ins[1].offset], bcExtend2);
  EXPECT_EQ(ins[1].a, 264000);
  const Instruction &back = ins[ins.size() - 2];
  EXPECT_EQ(m.bytes[back.offset], bcExtend2);
  expectJumpsLandOnInstructions(m);
}

TEST(LongJumps, EncodersAgreeWithTheDecoderAtEveryBoundary) {
  // The values sit on both sides of each change of form. For example 262143 is 255 * 1024 + 1023,
  // the farthest a one-byte extension reaches, and 262144 is the first to need two bytes.
  const int distances[] = {0, 1, 5, 6, 8, 9, 255, 256, 1023, 1024, 1025, 262143, 262144, 1 << 20};
  for (int d : distances) {
    for (int kind = 0; kind < 4; kind++) {
      Code c;
      // A backward distance must be negative, so 0 becomes -1 and every d still gives a usable
      // case.
      int expected = kind == 3 ? -(d + 1) : d;
      if (kind == 0) encJump(c, d);
      if (kind == 1) encJumpFalse(c, d);
      if (kind == 2) encJumpTrue(c, d);
      if (kind == 3) encJumpBack(c, expected);
      int size = kind == 0 ? jumpSize(d) : kind == 1 ? jumpFalseSize(d) : kind == 2 ? jumpTrueSize(d) : jumpBackSize(expected);
      EXPECT_EQ(static_cast<int>(c.size()), size) << kind << " " << d;
      // An encoder may emit nothing for a jump that goes nowhere. The size check above has then
      // already asked for 0, and there is nothing to decode.
      if (c.empty()) continue;
      Instruction in = decodeInstruction(c.data(), c.size(), 0);
      EXPECT_TRUE(in.error.empty());
      EXPECT_EQ(in.length, c.size());
      EXPECT_EQ(in.a, expected) << kind << " " << d;
    }
  }
}

TEST(LargeLiteralFrames, IndicesBeyondTheShortFormsTakeExtendedInstructions) {
  std::string body = "m | x | ";
  // The symbols all differ because equal literals would share a slot. Each statement compiles to a
  // push and a pop, so instruction 2 * i pushes literal i.
  for (int i = 0; i < 300; i++) body += "x := #s" + std::to_string(i) + ". ";
  MethodModel m = compileIn("Foo", body);
  ASSERT_EQ(m.literals.size(), 300u);
  std::vector<Instruction> ins = decodeAll(m); // push literal i, pop into x
  EXPECT_EQ(ins[2 * 15].opcode, bcPushLiteral + 15); // literal 15: one byte
  EXPECT_EQ(ins[2 * 16].opcode, bcPushLiteralExt);   // literal 16: 210 16
  EXPECT_EQ(ins[2 * 16].prefixes, 0);
  EXPECT_EQ(ins[2 * 256].prefixes, 1);               // literal 256: 201 1 210 0
  EXPECT_EQ(ins[2 * 256].a, 256);
  size_t at = ins[2 * 256].offset;
  // The header takes 1 byte, the first 16 statements 2 bytes each and the next 240 take 3 with
  // their pop, so literal 256 is pushed at 1 + 32 + 720 = 753.
  EXPECT_EQ(at, 1u + 2 * 16 + 3 * 240); // one-byte pushes, then two-byte ones
  EXPECT_EQ(hex(std::vector<uint8_t>(m.bytes.begin() + static_cast<long>(at), m.bytes.begin() + static_cast<long>(at) + 4)),
            "c9 01 d2 00");
}

TEST(LargeLiteralFrames, BraceArraysBeyondTheStackAreFilledElementByElement) {
  MethodModel small = compileIn("Foo", "m ^{1. a. 3}");
  // A small array is built from the stack: the three elements are pushed, then d5 02 collects
  // them. The operand is the count less one, as it is for the large form below, where 256 + 43 =
  // 299 stands for 300.
  EXPECT_EQ(hex(small.bytes), "10 4a 00 d8 03 d5 02 65");
  std::string body = "m ^{";
  for (int i = 0; i < 300; i++) body += "#s" + std::to_string(i) + ". ";
  body += "}";
  MethodModel m = compileIn("Foo", body);
  std::vector<Instruction> ins = decodeAll(m);
  EXPECT_EQ(ins[0].opcode, bcNewArray); // 201 1 212 43: 300 elements
  EXPECT_EQ(ins[0].a + 1, 300);
  // dup, index, element, at:put:, pop
  EXPECT_EQ(hex(std::vector<uint8_t>(m.bytes.begin() + 5, m.bytes.begin() + 11)), "68 4a 1c ce 11 66");
  // Filling in place keeps just the array, its copy, an index and an element on the stack, so the
  // frame does not grow with the number of elements.
  EXPECT_LE(m.header.frameSize, 12);
}

TEST(LargeLiteralFrames, SendsPickTheirFormByLiteralIndexAndArgumentCount) {
  std::string body = "m ";
  for (int i = 0; i < 300; i++) body += "a s" + std::to_string(i) + ". ";
  body += "a k: 1 k: 2 k: 3 k: 4 k: 5 k: 6 k: 7 k: 8";
  MethodModel m = compileIn("Foo", body);
  std::vector<Instruction> ins = decodeAll(m);
  // each statement: push a, send, pop
  auto sendOf = [&](int statement) { return ins[static_cast<size_t>(statement) * 3 + 1]; };
  // The literal index picks the form: up to 15 it is part of the opcode, 16 to 31 take the short
  // send, from 32 on the general send is used, and 299 needs a prefix as it exceeds one byte.
  EXPECT_EQ(sendOf(15).opcode, bcSend0 + 15);
  EXPECT_EQ(sendOf(16).opcode, bcSendShort);
  EXPECT_EQ(sendOf(31).opcode, bcSendShort);
  EXPECT_EQ(sendOf(32).opcode, bcSend);
  EXPECT_EQ(sendOf(32).b, 32);
  EXPECT_EQ(sendOf(299).prefixes, 1);
  EXPECT_EQ(sendOf(299).b, 299);
  // The final pop and the return come after this send, which puts it third from the end. Its
  // selector follows the 300 unary ones and so has literal index 300.
  const Instruction &eight = ins[ins.size() - 3];
  EXPECT_EQ(eight.opcode, bcSend);
  EXPECT_EQ(eight.a, 8);
  EXPECT_EQ(eight.b, 300);
}

TEST(LargeLiteralFrames, TheLiteralLimitIsAnError) {
  std::string body = "m ^{";
  // One distinct symbol more than the limit allows.
  for (int i = 0; i < 65537; i++) body += "#s" + std::to_string(i) + ". ";
  body += "}";
  try {
    compileIn("Foo", body);
    FAIL() << "no error";
  } catch (const CompileError &e) {
    EXPECT_EQ(e.diag.message, "too many literals (limit 65536)");
    EXPECT_EQ(e.diag.line, 1);
  }
}

TEST(Limits, TooManyTemporariesAndTooDeepExpressions) {
  std::string temps = "m | ";
  for (int i = 0; i < 257; i++) temps += "t" + std::to_string(i) + " ";
  temps += "| ^t0";
  try {
    compileIn("Foo", temps);
    FAIL() << "no error";
  } catch (const CompileError &e) {
    EXPECT_EQ(e.diag.message, "too many temporaries (limit 255)");
  }
  // Each level leaves its receiver on the stack while the argument is evaluated, so 260 levels
  // need a frame that is too large. The message contains the computed size, hence the search for a
  // part of it only.
  std::string deep = "m ^" + repeat("(a foo: ", 260) + "1" + repeat(")", 260);
  try {
    compileIn("Foo", deep);
    FAIL() << "no error";
  } catch (const CompileError &e) {
    EXPECT_NE(e.diag.message.find("needs a frame of"), std::string::npos) << e.diag.message;
  }
  // Parentheses alone push nothing, so this reaches the nesting limit and not the frame limit.
  std::string absurd = "m ^" + repeat("(", 5000) + "1" + repeat(")", 5000);
  try {
    compileIn("Foo", absurd);
    FAIL() << "no error";
  } catch (const CompileError &e) {
    EXPECT_EQ(e.diag.message, "expressions nested too deeply");
  }
  // 200 temporaries fit: the last ones take the two-byte forms
  std::string many = "m | ";
  for (int i = 0; i < 200; i++) many += "t" + std::to_string(i) + " ";
  many += "| t199 := 1. ^t199";
  MethodModel m = compileIn("Foo", many);
  EXPECT_EQ(hex(std::vector<uint8_t>(m.bytes.begin(), m.bytes.begin() + 4)), "80 00 c8 cf");
  // Temporary 199 is c7 in hex: push 1, db c7 pops it into the temporary, d1 c7 pushes it again
  // and 65 returns it.
  EXPECT_EQ(hex(std::vector<uint8_t>(m.bytes.begin() + 4, m.bytes.end())), "4a db c7 d1 c7 65");
}

TEST(Limits, SlotsOfObjectsInTemporariesTakeTheExtendedFormsBeyondFifteen) {
  Code c;
  // The three encodings are appended to one buffer. With both indices at 15 they share the single
  // byte ff; 16 forces a byte for each; slot 300 is 256 + 44, so it takes the prefix c9 01 and
  // leaves 2c as its low byte.
  encPushTempSlot(c, 15, 15);
  encPushTempSlot(c, 16, 3);
  encPopIntoTempSlot(c, 2, 300);
  EXPECT_EQ(hex(c), "d9 ff f5 10 03 c9 01 f6 02 2c");
}

} // namespace
} // namespace stc
