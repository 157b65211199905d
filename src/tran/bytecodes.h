// The bytecode set of compiled methods and blocks, as one table.
//
// QM_BYTECODES lists every opcode range once; each view (the opcode enum,
// the per-opcode info table with sizes, operand forms and accepted
// extension prefixes, the disassembler's names, and the translator's
// dispatch later) is generated from it with an X-macro, so the compiler, the
// disassembler and the translator cannot disagree about an encoding.
//
// Columns: X(name, first, last, form, ext, bias, mnemonic)
//   first..last  the opcodes of the group (inclusive); the implicit operand
//                of a one-byte group is opcode - first + bias
//   form         the operand bytes that follow the opcode (BcForm)
//   ext          how many extension prefixes (201, 248) the instruction
//                accepts: 0, 1 (ext1) or 2 (ext1 and ext2)
//
// Extended operands: the first prefix gives ext1, a second one ext2. An
// operand is extended by adding the extension shifted left by 8 bits; jumps
// shift by 10 bits; 249 moves its 16-bit value away from 0 by ext1 * 32768.
// For the two-operand forms ext1 always extends the literal (or slot) index
// and ext2 the count (or temporary): 243/244/252/253 are n, b with n+ext2 and
// b+ext1; 245/246 are t, i with t+ext2 and i+ext1; 247/250 are b, n with
// b+ext1 and n+ext2.
//
// Invariants: the groups cover 0..255 exactly once, in increasing order
// (checked below); 67 and 254 are valid only as the primitive marker right
// after the method header (see methodHeader.h) and are invalid elsewhere.
#pragma once
#include <cstdint>

enum class BcForm : uint8_t {
  None,     // opcode only
  Byte,     // opcode, b
  HighLow,  // opcode, h, l: a 16-bit value, high byte first
  CountLit, // opcode, n, b: argument count, literal index
  LitCount, // opcode, b, n: literal index, copied-value count
  TempSlot, // opcode, t, i: temporary, slot
  Invalid,  // not an instruction
  Header,   // only valid as part of the primitive marker after the header
};

#define QM_BYTECODES(X)                                                         \
  X(PushInstVar, 0, 15, None, 0, 0, "pushInstVar")                              \
  X(PushTemp, 16, 27, None, 0, 0, "pushTemp")                                   \
  X(PushLiteral, 28, 43, None, 0, 0, "pushLit")                                 \
  X(Invalid44, 44, 51, Invalid, 0, 0, "invalid")                                \
  X(PushLiteralValue, 52, 63, None, 0, 0, "pushLitValue")                       \
  X(Nop, 64, 64, None, 0, 0, "nop")                                             \
  X(Invalid65, 65, 66, Invalid, 0, 0, "invalid")                                \
  X(ReturnPointMarker, 67, 67, Header, 0, 0, "returnPointMarker")               \
  X(PushSelf, 68, 68, None, 0, 0, "pushSelf")                                   \
  X(ReplaceWithSelf, 69, 69, None, 0, 0, "replaceWithSelf")                     \
  X(PushNil, 70, 70, None, 0, 0, "pushNil")                                     \
  X(PushTrue, 71, 71, None, 0, 0, "pushTrue")                                   \
  X(PushFalse, 72, 72, None, 0, 0, "pushFalse")                                 \
  X(PushSmallConstant, 73, 75, None, 0, 0, "pushInt")                           \
  X(PopIntoTemp, 76, 83, None, 0, 0, "popIntoTemp")                             \
  X(PushThisContext, 84, 84, None, 0, 0, "pushThisContext")                     \
  X(Invalid85, 85, 85, Invalid, 0, 0, "invalid")                                \
  X(ReplaceWithTemp, 86, 87, None, 0, 0, "replaceWithTemp")                     \
  X(PopIntoInstVar, 88, 95, None, 0, 0, "popIntoInstVar")                       \
  X(ReturnSelf, 96, 96, None, 0, 0, "returnSelf")                               \
  X(Invalid97, 97, 97, Invalid, 0, 0, "invalid")                                \
  X(ReturnNil, 98, 98, None, 0, 0, "returnNil")                                 \
  X(ReturnTrue, 99, 99, None, 0, 0, "returnTrue")                               \
  X(ReturnFalse, 100, 100, None, 0, 0, "returnFalse")                           \
  X(ReturnTop, 101, 101, None, 0, 0, "returnTop")                               \
  X(Pop, 102, 102, None, 0, 0, "pop")                                           \
  X(LoopHead, 103, 103, None, 0, 0, "loopHead")                                 \
  X(Dup, 104, 104, None, 0, 0, "dup")                                           \
  X(PopDup, 105, 105, None, 0, 0, "popDup")                                     \
  X(PopAlt, 106, 106, None, 0, 0, "pop")                                        \
  X(JumpShort, 107, 111, None, 0, 1, "jump")                                    \
  X(Send0, 112, 127, None, 0, 0, "send0")                                       \
  X(Send1, 128, 143, None, 0, 0, "send1")                                       \
  X(Send2, 144, 151, None, 0, 0, "send2")                                       \
  X(SelfSend0, 152, 159, None, 0, 0, "selfSend0")                               \
  X(SendSpecial, 160, 191, None, 0, 0, "sendSpecial")                           \
  X(JumpFalseShort, 192, 199, None, 0, 1, "jumpFalse")                          \
  X(Increment, 200, 200, None, 0, 0, "increment")                               \
  X(Extend, 201, 201, Byte, 0, 0, "ext")                                        \
  X(Invalid202, 202, 202, Invalid, 0, 0, "invalid")                             \
  X(CopyValues, 203, 203, Byte, 0, 0, "pushCopiedValues")                       \
  X(SendNoCheckShort, 204, 204, Byte, 0, 0, "sendNoCheck")                      \
  X(SendNonImmShort, 205, 205, Byte, 0, 0, "sendNonImm")                        \
  X(SendSpecialNonImm, 206, 206, Byte, 0, 0, "sendSpecialNonImm")               \
  X(PushFullBlock, 207, 207, Byte, 1, 0, "pushFullBlock")                       \
  X(PushInstVarExt, 208, 208, Byte, 1, 0, "pushInstVar")                        \
  X(PushTempExt, 209, 209, Byte, 0, 0, "pushTemp")                              \
  X(PushLiteralExt, 210, 210, Byte, 1, 0, "pushLit")                            \
  X(PushLiteralValueExt, 211, 211, Byte, 1, 0, "pushLitValue")                  \
  X(NewArray, 212, 212, Byte, 1, 0, "pushNewArray")                             \
  X(ConsArray, 213, 213, Byte, 1, 0, "popIntoNewArray")                         \
  X(Invalid214, 214, 214, Invalid, 0, 0, "invalid")                             \
  X(PushCharacter, 215, 215, Byte, 1, 0, "pushChar")                            \
  X(PushSmallInt, 216, 216, Byte, 0, 0, "pushInt")                              \
  X(PushTempSlot, 217, 217, Byte, 0, 0, "pushTempSlot")                         \
  X(PopIntoInstVarExt, 218, 218, Byte, 1, 0, "popIntoInstVar")                  \
  X(PopIntoTempExt, 219, 219, Byte, 0, 0, "popIntoTemp")                        \
  X(PopIntoTempSlot, 220, 220, Byte, 0, 0, "popIntoTempSlot")                   \
  X(Invalid221, 221, 221, Invalid, 0, 0, "invalid")                             \
  X(NonLocalReturn, 222, 222, Byte, 1, 0, "nonLocalReturn")                     \
  X(SendSpecialNoCheck, 223, 223, Byte, 0, 0, "sendSpecialNoCheck")             \
  X(JumpBack, 224, 227, Byte, 1, 0, "jumpBack")                                 \
  X(Jump, 228, 231, Byte, 1, 0, "jump")                                         \
  X(JumpFalse, 232, 235, Byte, 1, 0, "jumpFalse")                               \
  X(JumpTrue, 236, 239, Byte, 1, 0, "jumpTrue")                                 \
  X(SendSpecialExt, 240, 240, Byte, 0, 0, "sendSpecial")                        \
  X(SendShort, 241, 241, Byte, 0, 0, "send")                                    \
  X(SuperSendShort, 242, 242, Byte, 0, 0, "superSend")                          \
  X(SendNonImm, 243, 243, CountLit, 2, 0, "sendNonImm")                         \
  X(SendNoCheck, 244, 244, CountLit, 2, 0, "sendNoCheck")                       \
  X(PushTempSlotExt, 245, 245, TempSlot, 2, 0, "pushTempSlot")                  \
  X(PopIntoTempSlotExt, 246, 246, TempSlot, 2, 0, "popIntoTempSlot")            \
  X(PushFullCopyingBlock, 247, 247, LitCount, 2, 0, "pushFullCopyingBlock")     \
  X(Extend2, 248, 248, HighLow, 0, 0, "ext")                                    \
  X(PushSmallIntExt, 249, 249, HighLow, 1, 0, "pushInt")                        \
  X(PushCopyingBlock, 250, 250, LitCount, 2, 0, "pushCopyingBlock")             \
  X(Invalid251, 251, 251, Invalid, 0, 0, "invalid")                             \
  X(Send, 252, 252, CountLit, 2, 0, "send")                                     \
  X(SuperSend, 253, 253, CountLit, 2, 0, "superSend")                           \
  X(PrimitiveMarker, 254, 254, Header, 0, 0, "primitive")                       \
  X(Invalid255, 255, 255, Invalid, 0, 0, "invalid")

// The first and last opcode of each group: bcPushTemp + 3 is "push temp
// 3", bcPushTempLast its last code.
#define QM_BC_CODES(name, first, last, form, ext, bias, mnemonic) \
  constexpr int bc##name = first;                                  \
  constexpr int bc##name##Last = last;
QM_BYTECODES(QM_BC_CODES)
#undef QM_BC_CODES

// The group of every opcode, for dispatch over all 256 codes.
enum class BcGroup : uint8_t {
#define QM_BC_GROUP(name, first, last, form, ext, bias, mnemonic) name,
  QM_BYTECODES(QM_BC_GROUP)
#undef QM_BC_GROUP
};

struct BcGroupInfo {
  uint8_t first, last;
  BcForm form;
  uint8_t ext;  // extension prefixes accepted: 0, 1 or 2
  uint8_t bias; // implicit operand = opcode - first + bias
  const char *mnemonic;
};

constexpr BcGroupInfo bcGroups[] = {
#define QM_BC_INFO(name, first, last, form, ext, bias, mnemonic) {first, last, BcForm::form, ext, bias, mnemonic},
    QM_BYTECODES(QM_BC_INFO)
#undef QM_BC_INFO
};
constexpr int bcGroupCount = sizeof(bcGroups) / sizeof(bcGroups[0]);

constexpr bool bcGroupsCoverAllCodes() {
  int next = 0;
  for (const BcGroupInfo &g : bcGroups) {
    if (g.first != next || g.last < g.first) return false;
    next = g.last + 1;
  }
  return next == 256;
}
static_assert(bcGroupsCoverAllCodes(), "the bytecode table must list 0..255 once, in order");

// Bytes of an instruction with the given form, opcode included.
constexpr int bcFormSize(BcForm form) {
  switch (form) {
  case BcForm::Byte: return 2;
  case BcForm::HighLow:
  case BcForm::CountLit:
  case BcForm::LitCount:
  case BcForm::TempSlot: return 3;
  default: return 1;
  }
}

constexpr BcGroup bcGroupOf(uint8_t opcode) {
  int i = 0;
  while (bcGroups[i].last < opcode) i++;
  return static_cast<BcGroup>(i);
}

constexpr const BcGroupInfo &bcInfo(uint8_t opcode) { return bcGroups[static_cast<int>(bcGroupOf(opcode))]; }

// The implicit operand of a one-byte group (a temp, literal or ivar index,
// a jump distance, a special-selector index, a constant).
constexpr int bcImplicit(uint8_t opcode) {
  const BcGroupInfo &g = bcInfo(opcode);
  return opcode - g.first + g.bias;
}

// A valid instruction opcode in a method body (not a prefix-only byte, not
// the primitive marker's bytes, not an unassigned code).
constexpr bool bcIsInstruction(uint8_t opcode) {
  BcForm f = bcInfo(opcode).form;
  return f != BcForm::Invalid && f != BcForm::Header;
}

// Encodings that the compiler and the translator share.
constexpr int bcShortJumpMax = 5;        // 107-111: forward 1..5
constexpr int bcShortJumpFalseMax = 8;   // 192-199: forward 1..8
constexpr int bcJumpRange = 1024;        // 224-239 hold 10 bits
constexpr int bcJumpExtShift = 10;       // ext1 of a jump counts 1024-byte units
constexpr int bcOperandExtShift = 8;     // ext of any other operand counts 256 units
constexpr int bcSmallIntExtUnit = 32768; // 249: ext1 moves the value by 32768
constexpr int bcMaxExtension = 65535;    // 248 supplies at most 16 bits

// Jump displacement of 224-239 (counted from the next instruction).
constexpr int bcJumpDisplacement(uint8_t opcode, uint8_t b, uint32_t ext1) {
  int v = ((opcode & 3) << 8) | b;
  if (opcode <= bcJumpBackLast) return v - bcJumpRange - static_cast<int>(ext1 << bcJumpExtShift);
  return v + static_cast<int>(ext1 << bcJumpExtShift);
}

// Value pushed by 249 h l with ext1.
constexpr int32_t bcSmallIntValue(uint8_t h, uint8_t l, uint32_t ext1) {
  int32_t v = static_cast<int16_t>(static_cast<uint16_t>((h << 8) | l));
  int32_t move = static_cast<int32_t>(ext1) * bcSmallIntExtUnit;
  return h < 128 ? v + move : v - move;
}

// ---- Walking a method's instructions ----
//
// Every pass over a method's bytecodes (the translator's prescans and its
// emitter) steps with bcStep, so that all of them read the same operands
// from the same bytes, damaged code included. The prefixes 201 b and
// 248 h l belong to the next instruction that accepts an extension: the
// first gives ext1, a second ext2, a third is invalid, and so is an
// instruction that accepts fewer than it was given. An instruction that
// accepts none leaves the prefixes pending when their values are 0 (they
// still count against the next extended instruction) and is invalid after
// a non-zero one, as is any instruction but the one right after the last
// prefix while a non-zero value is pending.

// The prefixes pending between the steps of one walk.
struct BcWalk {
  uint32_t ext1 = 0, ext2 = 0;
  int prefixes = 0;
  const uint8_t *afterPrefix = nullptr;  // the pc right after the last prefix
};

// One step: a prefix or an instruction.
struct BcUnit {
  const uint8_t *pc = nullptr, *next = nullptr;
  uint8_t op = 0;
  BcGroup group = BcGroup::Nop;
  uint32_t b = 0, c = 0;        // the operand bytes (0 beyond the form's)
  uint32_t ext1 = 0, ext2 = 0;  // the extensions the instruction takes
  bool prefix = false;
};

constexpr uint32_t bcPrefixValue(uint8_t op, uint32_t b, uint32_t c) { return op == bcExtend ? b : b * 256 + c; }

// Decodes the unit at pc and advances the walk; false where the bytes hold
// no valid unit there (an unassigned code, the primitive marker's codes, a
// form cut by end, or prefixes that the rules above refuse).
constexpr bool bcStep(BcWalk &w, const uint8_t *pc, const uint8_t *end, BcUnit &u) {
  if (pc >= end) return false;
  if ((w.ext1 || w.ext2) && pc != w.afterPrefix) return false;
  u = BcUnit{};
  u.pc = pc;
  u.op = *pc;
  u.group = bcGroupOf(u.op);
  const BcGroupInfo &g = bcGroups[static_cast<int>(u.group)];
  int size = bcFormSize(g.form);
  if (g.form == BcForm::Invalid || g.form == BcForm::Header || end - pc < size) return false;
  u.next = pc + size;
  u.b = size > 1 ? pc[1] : 0;
  u.c = size > 2 ? pc[2] : 0;
  if (u.op == bcExtend || u.op == bcExtend2) {
    if (w.prefixes == 2) return false;
    (w.prefixes++ == 0 ? w.ext1 : w.ext2) = bcPrefixValue(u.op, u.b, u.c);
    w.afterPrefix = u.next;
    u.prefix = true;
    return true;
  }
  if (g.ext == 0) return !w.ext1 && !w.ext2;
  if (w.prefixes > g.ext) return false;
  u.ext1 = w.ext1;
  u.ext2 = w.ext2;
  w = BcWalk{};
  return true;
}

// The destination of a jump (next + its distance), or null for any other
// instruction.
constexpr const uint8_t *bcJumpTarget(const BcUnit &u) {
  switch (u.group) {
    case BcGroup::JumpShort:
    case BcGroup::JumpFalseShort: return u.next + bcImplicit(u.op);
    case BcGroup::JumpBack:
    case BcGroup::Jump:
    case BcGroup::JumpFalse:
    case BcGroup::JumpTrue: return u.next + bcJumpDisplacement(u.op, static_cast<uint8_t>(u.b), u.ext1);
    default: return nullptr;
  }
}

// The temporary and slot of a temp-slot instruction (217, 220: t, i in one
// byte's nibbles; 245, 246: t + ext2, i + ext1); false for any other.
constexpr bool bcTempSlot(const BcUnit &u, uint32_t &temp, uint32_t &slot) {
  switch (u.group) {
    case BcGroup::PushTempSlot:
    case BcGroup::PopIntoTempSlot:
      temp = u.b >> 4;
      slot = u.b & 15;
      return true;
    case BcGroup::PushTempSlotExt:
    case BcGroup::PopIntoTempSlotExt:
      temp = u.b + (u.ext2 << bcOperandExtShift);
      slot = u.c + (u.ext1 << bcOperandExtShift);
      return true;
    default: return false;
  }
}
