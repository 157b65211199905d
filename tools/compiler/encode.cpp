// Instruction encoders. Each picks the shortest form: the one-byte groups
// for small operands, the two-byte forms for one-byte operands, and the
// extended forms (with 201 or 248 prefixes) beyond.
#include "encode.h"

#include "tran/bytecodes.h"

namespace stc {

// Appends single instructions to the end of a caller's code buffer, choosing the form by operand
// size. Operand bits that do not fit the instruction go into prefixes, which encPrefixes writes
// ahead of the opcode, high byte first when a value needs two bytes. The jump size functions
// predict what the jump encoders will append, so displacements can be worked out before any byte
// is written; each pair must be changed together. Operands are not range-checked here, so callers
// must keep them within what the chosen form can hold.
static void prefix(Code &c, uint32_t v) {
  if (v <= 255) {
    c.push_back(bcExtend);
    c.push_back(static_cast<uint8_t>(v));
  } else {
    c.push_back(bcExtend2);
    c.push_back(static_cast<uint8_t>(v >> 8));
    c.push_back(static_cast<uint8_t>(v));
  }
}

static int prefixSize(uint32_t v) { return v <= 255 ? 2 : 3; }

// The decoder assigns prefixes by order, so ext1 is written even when it is 0 if an ext2 follows:
// ext1 0 with ext2 1 gives two prefixes. Leaving out the zero would turn ext2 into ext1.
void encPrefixes(Code &c, uint32_t ext1, uint32_t ext2, bool needExt2) {
  if (needExt2 || ext2) {
    prefix(c, ext1);
    prefix(c, ext2);
  } else if (ext1) {
    prefix(c, ext1);
  }
}

// Has to follow the same branches as encPrefixes, since jump sizes rest on it.
int prefixesSize(uint32_t ext1, uint32_t ext2, bool needExt2) {
  if (needExt2 || ext2) return prefixSize(ext1) + prefixSize(ext2);
  return ext1 ? prefixSize(ext1) : 0;
}

// The low byte stays with the opcode and the rest goes into ext1: operand 300 becomes prefix 1,
// the opcode, then 44. Up to 255 there is no prefix.
void encOperand(Code &c, uint8_t opcode, uint32_t operand) {
  encPrefixes(c, operand >> 8, 0, false);
  c.push_back(opcode);
  c.push_back(static_cast<uint8_t>(operand));
}

// The count comes first in the bytes, yet ext1 belongs to the literal. Literal 300 with 2
// arguments therefore needs just one prefix: 1, opcode, 2, 44.
void encCountLit(Code &c, uint8_t opcode, uint32_t n, uint32_t lit) {
  encPrefixes(c, lit >> 8, n >> 8, false);
  c.push_back(opcode);
  c.push_back(static_cast<uint8_t>(n));
  c.push_back(static_cast<uint8_t>(lit));
}

// The operand bytes are swapped compared with encCountLit, but the prefixes keep their roles: ext1
// for the literal, ext2 for the count.
void encLitCount(Code &c, uint8_t opcode, uint32_t lit, uint32_t n) {
  encPrefixes(c, lit >> 8, n >> 8, false);
  c.push_back(opcode);
  c.push_back(static_cast<uint8_t>(lit));
  c.push_back(static_cast<uint8_t>(n));
}

// Here ext1 extends the slot and ext2 the temporary, although the temporary's byte comes first.
void encTempSlot(Code &c, uint8_t opcode, uint32_t t, uint32_t i) {
  encPrefixes(c, i >> 8, t >> 8, false);
  c.push_back(opcode);
  c.push_back(static_cast<uint8_t>(t));
  c.push_back(static_cast<uint8_t>(i));
}

// The longer form has one index byte and no prefix, so index must lie in 0..255; encPopIntoTemp
// has the same limit.
void encPushTemp(Code &c, int index) {
  if (index <= bcPushTempLast - bcPushTemp) {
    c.push_back(static_cast<uint8_t>(bcPushTemp + index));
  } else {
    c.push_back(bcPushTempExt);
    c.push_back(static_cast<uint8_t>(index));
  }
}

void encPopIntoTemp(Code &c, int index) {
  if (index <= bcPopIntoTempLast - bcPopIntoTemp) {
    c.push_back(static_cast<uint8_t>(bcPopIntoTemp + index));
  } else {
    c.push_back(bcPopIntoTempExt);
    c.push_back(static_cast<uint8_t>(index));
  }
}

void encPushInstVar(Code &c, int index) {
  if (index <= bcPushInstVarLast - bcPushInstVar) c.push_back(static_cast<uint8_t>(bcPushInstVar + index));
  else encOperand(c, bcPushInstVarExt, static_cast<uint32_t>(index));
}

void encPopIntoInstVar(Code &c, int index) {
  if (index <= bcPopIntoInstVarLast - bcPopIntoInstVar) c.push_back(static_cast<uint8_t>(bcPopIntoInstVar + index));
  else encOperand(c, bcPopIntoInstVarExt, static_cast<uint32_t>(index));
}

// Packing needs both numbers below 16: temp 2, slot 3 becomes 0x23, while temp 16, slot 0 takes
// the extended form.
void encPushTempSlot(Code &c, int temp, int slot) {
  if (temp < 16 && slot < 16) {
    c.push_back(bcPushTempSlot);
    c.push_back(static_cast<uint8_t>((temp << 4) | slot));
  } else {
    encTempSlot(c, bcPushTempSlotExt, static_cast<uint32_t>(temp), static_cast<uint32_t>(slot));
  }
}

void encPopIntoTempSlot(Code &c, int temp, int slot) {
  if (temp < 16 && slot < 16) {
    c.push_back(bcPopIntoTempSlot);
    c.push_back(static_cast<uint8_t>((temp << 4) | slot));
  } else {
    encTempSlot(c, bcPopIntoTempSlotExt, static_cast<uint32_t>(temp), static_cast<uint32_t>(slot));
  }
}

void encPushLiteral(Code &c, int index) {
  if (index <= bcPushLiteralLast - bcPushLiteral) c.push_back(static_cast<uint8_t>(bcPushLiteral + index));
  else encOperand(c, bcPushLiteralExt, static_cast<uint32_t>(index));
}

void encPushLiteralValue(Code &c, int index) {
  if (index <= bcPushLiteralValueLast - bcPushLiteralValue)
    c.push_back(static_cast<uint8_t>(bcPushLiteralValue + index));
  else encOperand(c, bcPushLiteralValueExt, static_cast<uint32_t>(index));
}

void encPushInteger(Code &c, int32_t value) {
  if (value >= 0 && value <= 2) {
    c.push_back(static_cast<uint8_t>(bcPushSmallConstant + value));
  } else if (value >= 0 && value <= 255) {
    c.push_back(bcPushSmallInt);
    c.push_back(static_cast<uint8_t>(value));
  } else {
    // 249 h l: a 16-bit value moved away from 0 by ext1 * 32768
    uint32_t ext;
    // low keeps the sign of value: 0..32767 for values from 0 up, -32768..-1 for negative ones.
    // For 40000, ext is 1 and low 7232; for -40000, ext is 1 and low -7232.
    int32_t low;
    if (value >= 0) {
      ext = static_cast<uint32_t>(value) >> 15;
      low = value & 0x7fff;
    } else {
      // Adding 1 before negating keeps the smallest int32_t from overflowing, and lets -32768 fit
      // with ext 0.
      ext = static_cast<uint32_t>(-(value + 1)) >> 15;
      low = value + static_cast<int32_t>(ext) * bcSmallIntExtUnit;
    }
    encPrefixes(c, ext, 0, false);
    c.push_back(bcPushSmallIntExt);
    c.push_back(static_cast<uint8_t>((low >> 8) & 0xff));
    c.push_back(static_cast<uint8_t>(low & 0xff));
  }
}

// Code points above 255 need a prefix: U+20AC becomes prefix 0x20, the opcode, then 0xAC.
void encPushCharacter(Code &c, uint32_t code) { encOperand(c, bcPushCharacter, code); }

void encSend(Code &c, SendKind kind, int literal, int numArgs) {
  auto lit = static_cast<uint32_t>(literal);
  auto n = static_cast<uint32_t>(numArgs);
  bool small = literal < 32 && numArgs < 8;
  // Meaningful only when small holds, as larger operands would run into each other's bits. Literal
  // 5 with 2 arguments gives 0x45.
  uint8_t shortForm = static_cast<uint8_t>((numArgs << 5) | literal);
  switch (kind) {
  case SendKind::Normal:
    // Only normal sends have one-byte forms, where the opcode itself carries the literal index;
    // the limit is 16 for no or one argument but 8 for two.
    if (numArgs == 0 && literal < 16) c.push_back(static_cast<uint8_t>(bcSend0 + literal));
    else if (numArgs == 1 && literal < 16) c.push_back(static_cast<uint8_t>(bcSend1 + literal));
    else if (numArgs == 2 && literal < 8) c.push_back(static_cast<uint8_t>(bcSend2 + literal));
    else if (small) {
      c.push_back(bcSendShort);
      c.push_back(shortForm);
    } else encCountLit(c, bcSend, n, lit);
    return;
  case SendKind::NonImmediate:
    if (small) {
      c.push_back(bcSendNonImmShort);
      c.push_back(shortForm);
    } else encCountLit(c, bcSendNonImm, n, lit);
    return;
  case SendKind::NoCheck:
    if (small) {
      c.push_back(bcSendNoCheckShort);
      c.push_back(shortForm);
    } else encCountLit(c, bcSendNoCheck, n, lit);
    return;
  case SendKind::Super:
    if (small) {
      c.push_back(bcSuperSendShort);
      c.push_back(shortForm);
    } else encCountLit(c, bcSuperSend, n, lit);
    return;
  }
}

// These forms have no prefix, so index must fit one byte. A super send must not come here, because
// the default branch does not record that kind.
void encSendSpecial(Code &c, SendKind kind, int index) {
  switch (kind) {
  case SendKind::NonImmediate:
    c.push_back(bcSendSpecialNonImm);
    c.push_back(static_cast<uint8_t>(index));
    return;
  case SendKind::NoCheck:
    c.push_back(bcSendSpecialNoCheck);
    c.push_back(static_cast<uint8_t>(index));
    return;
  default:
    if (index <= bcSendSpecialLast - bcSendSpecial) {
      c.push_back(static_cast<uint8_t>(bcSendSpecial + index));
    } else {
      c.push_back(bcSendSpecialExt);
      c.push_back(static_cast<uint8_t>(index));
    }
  }
}

// The 10-bit forms: opcode base + (v >> 8), b = v & 255, ext1 in 1024 units.
static void longJump(Code &c, uint8_t base, uint32_t v, uint32_t ext) {
  // The top two bits of v are added to the opcode, so v must stay below 1024. A forward jump of
  // 1500 has ext 1 and v 476: prefix 1, base + 1, then 220.
  encPrefixes(c, ext, 0, false);
  c.push_back(static_cast<uint8_t>(base + (v >> 8)));
  c.push_back(static_cast<uint8_t>(v & 255));
}

static int longJumpSize(int d) { return 2 + prefixesSize(static_cast<uint32_t>(d) >> bcJumpExtShift, 0, false); }

// Zero counts as no bytes because encJump writes nothing for it.
int jumpSize(int d) { return d == 0 ? 0 : d <= bcShortJumpMax ? 1 : longJumpSize(d); }
// Unlike jumpSize, a displacement of 0 still takes the long form here, since the conditional jump
// is written even then.
int jumpFalseSize(int d) { return d >= 1 && d <= bcShortJumpFalseMax ? 1 : longJumpSize(d); }
int jumpTrueSize(int d) { return longJumpSize(d); }
// d is negative and counts from the end of the jump, so it includes the jump's own bytes, prefix
// too. From -1 to -1024 no prefix is needed; -1025 is the first that needs one.
int jumpBackSize(int d) { return 2 + prefixesSize(static_cast<uint32_t>(-d - 1) >> bcJumpExtShift, 0, false); }

// Forward only: d must not be negative, as the short form would accept it and compute a wrong
// opcode.
void encJump(Code &c, int d) {
  if (d == 0) return;
  if (d <= bcShortJumpMax) c.push_back(static_cast<uint8_t>(bcJumpShort + d - 1));
  else longJump(c, bcJump, static_cast<uint32_t>(d) & 1023, static_cast<uint32_t>(d) >> bcJumpExtShift);
}

void encJumpFalse(Code &c, int d) {
  if (d >= 1 && d <= bcShortJumpFalseMax) c.push_back(static_cast<uint8_t>(bcJumpFalseShort + d - 1));
  else longJump(c, bcJumpFalse, static_cast<uint32_t>(d) & 1023, static_cast<uint32_t>(d) >> bcJumpExtShift);
}

void encJumpTrue(Code &c, int d) {
  longJump(c, bcJumpTrue, static_cast<uint32_t>(d) & 1023, static_cast<uint32_t>(d) >> bcJumpExtShift);
}

void encJumpBack(Code &c, int d) {
  // displacement = v - 1024 - ext1 * 1024 with v in 0..1023
  auto ext = static_cast<uint32_t>(-d - 1) >> bcJumpExtShift;
  // For -1500, ext is 1 and v is -1500 + 1024 + 1024 = 548, which longJump writes as base + 2 and
  // 36.
  auto v = static_cast<uint32_t>(d + bcJumpRange + static_cast<int>(ext << bcJumpExtShift));
  longJump(c, bcJumpBack, v, ext);
}

} // namespace stc
