// Instruction encoders: the shortest form of each instruction, with the
// extension prefixes its operands need. Pure functions over a byte vector,
// shared by the code generator and the tests.
#pragma once
#include <cstdint>
#include <vector>

namespace stc {

using Code = std::vector<uint8_t>;

// Largest operand an extended instruction can carry (16-bit extension).
constexpr uint32_t encMaxOperand = (65535u << 8) | 255u;

// Appends the prefixes for ext1 (and ext2 when needExt2): none when ext1 is
// 0 and no ext2 is needed, 201 b up to 255, else 248 h l.
void encPrefixes(Code &c, uint32_t ext1, uint32_t ext2, bool needExt2);
int prefixesSize(uint32_t ext1, uint32_t ext2, bool needExt2);

// One-operand instructions extended by ext1 (207, 208, 210-213, 215, 218, 222).
void encOperand(Code &c, uint8_t opcode, uint32_t operand);
// Two-operand instructions: 243, 244, 252, 253 (n, lit); 247, 250 (lit, n);
// 245, 246 (t, i).
void encCountLit(Code &c, uint8_t opcode, uint32_t n, uint32_t lit);
void encLitCount(Code &c, uint8_t opcode, uint32_t lit, uint32_t n);
void encTempSlot(Code &c, uint8_t opcode, uint32_t t, uint32_t i);

void encPushTemp(Code &c, int index);
void encPopIntoTemp(Code &c, int index);
void encPushInstVar(Code &c, int index);
void encPopIntoInstVar(Code &c, int index);
void encPushTempSlot(Code &c, int temp, int slot);
void encPopIntoTempSlot(Code &c, int temp, int slot);
void encPushLiteral(Code &c, int index);
void encPushLiteralValue(Code &c, int index);
void encPushInteger(Code &c, int32_t value); // any SmallInteger
void encPushCharacter(Code &c, uint32_t code);

enum class SendKind : uint8_t { Normal, NonImmediate, NoCheck, Super };
void encSend(Code &c, SendKind kind, int literal, int numArgs);
void encSendSpecial(Code &c, SendKind kind, int index);

// Forward jumps over d bytes (d >= 0, counted from the next instruction);
// a backward jump to d < 0.
int jumpSize(int d);      // unconditional; 0 for d == 0 (nothing is emitted)
int jumpFalseSize(int d);
int jumpTrueSize(int d);
int jumpBackSize(int d);
void encJump(Code &c, int d);
void encJumpFalse(Code &c, int d);
void encJumpTrue(Code &c, int d);
void encJumpBack(Code &c, int d);

} // namespace stc
