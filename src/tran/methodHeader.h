// The header at the start of a compiled method's (or block's) bytecodes, and
// the primitive marker that may follow it.
//
// The image builder encodes what the translator decodes, so both halves live
// here. Two forms; bit 7 of the first byte chooses:
//   short (1 byte):  bits 0-1 temporaries (arguments excluded), bits 2-3
//                    arguments, bit 4 frame of 12 words, bit 5 block
//   long (4 bytes):  byte 0 = 0x80 | bit 2 handler | bit 3 unwind | bit 4
//                    context access | bit 5 block; byte 1 arguments; byte 2
//                    temporaries; byte 3 frame size in words (0: decided by
//                    the translator; with context access, 12)
// Bit 6 (both forms) and bits 0-1 of the long form carry nothing.
//
// A method with a primitive continues with the primitive marker: 254, the
// number big-endian in two bytes, then optionally 67 (the return-point
// marker: the primitive may commit and answer through the method). The next
// instruction takes the failure code off the stack: a pop into a temporary
// (76-83 or 219 t) names the failure-code temporary, anything else drops it.
//
// Invariant: mhEncode only produces headers that mhDecode reads back to the
// same fields; it refuses (answers false) what the forms cannot hold.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tran/bytecodes.h"

constexpr uint8_t mhLongForm = 0x80;
constexpr uint8_t mhBlock = 0x20;
constexpr uint8_t mhShortFrame12 = 0x10;
constexpr uint8_t mhContextAccess = 0x10;
constexpr uint8_t mhUnwind = 0x08;
constexpr uint8_t mhHandler = 0x04;
constexpr uint8_t mhPrimitiveMarker = 254;
constexpr uint8_t mhReturnPointMarker = 67;
constexpr int mhStandardFrame = 12;  // words every frame may use without asking
constexpr int mhShortMaxCount = 3;   // arguments or temporaries in the short form
constexpr int mhMaxPrimitive = 0xffff;
constexpr int mhNoFailureTemp = 255;

struct MethodHeader {
  int numArgs = 0;
  int numTemps = 0;       // temporaries after the arguments
  int frameSize = 0;      // words; 0 lets the translator decide
  bool block = false;
  bool contextAccess = false;
  bool unwind = false;
  bool handler = false;
  bool longForm = false;  // decoded: which form was read; encode: force the long form
  int primitive = -1;     // -1: none
  bool primReturnPoint = false;
  int failureTemp = mhNoFailureTemp; // decoded only: operand of the failure-code store
  int headerSize = 0;     // decoded: bytes of header and primitive marker
};

// Whether the short form can hold the header.
constexpr bool mhFitsShortForm(const MethodHeader &h) {
  return !h.longForm && h.numArgs <= mhShortMaxCount && h.numTemps <= mhShortMaxCount && !h.contextAccess &&
         !h.unwind && !h.handler && (h.frameSize == 0 || h.frameSize == mhStandardFrame);
}

// Writes the header and the primitive marker into out (room for 8 bytes);
// answers the number of bytes written, or 0 when a field does not fit.
constexpr int mhEncode(const MethodHeader &h, uint8_t *out) {
  if (h.numArgs < 0 || h.numArgs > 255 || h.numTemps < 0 || h.numTemps > 255 || h.frameSize < 0 ||
      h.frameSize > 255 || h.primitive < -1 || h.primitive > mhMaxPrimitive)
    return 0;
  int n = 0;
  if (mhFitsShortForm(h)) {
    out[n++] = static_cast<uint8_t>(h.numTemps | (h.numArgs << 2) | (h.frameSize ? mhShortFrame12 : 0) |
                                    (h.block ? mhBlock : 0));
  } else {
    out[n++] = static_cast<uint8_t>(mhLongForm | (h.handler ? mhHandler : 0) | (h.unwind ? mhUnwind : 0) |
                                    (h.contextAccess ? mhContextAccess : 0) | (h.block ? mhBlock : 0));
    out[n++] = static_cast<uint8_t>(h.numArgs);
    out[n++] = static_cast<uint8_t>(h.numTemps);
    out[n++] = static_cast<uint8_t>(h.frameSize);
  }
  if (h.primitive >= 0) {
    out[n++] = mhPrimitiveMarker;
    out[n++] = static_cast<uint8_t>(h.primitive >> 8);
    out[n++] = static_cast<uint8_t>(h.primitive);
    if (h.primReturnPoint) out[n++] = mhReturnPointMarker;
  }
  return n;
}

// Reads a header from the first size bytes; answers false when the bytes are
// too few to hold it. The frame size is what the header says (the long form
// with context access and byte 3 zero says 12).
constexpr bool mhDecode(const uint8_t *bytes, size_t size, MethodHeader &h) {
  h = MethodHeader{};
  if (size < 1) return false;
  uint8_t b0 = bytes[0];
  size_t n;
  h.block = (b0 & mhBlock) != 0;
  if (b0 & mhLongForm) {
    if (size < 4) return false;
    h.longForm = true;
    h.handler = (b0 & mhHandler) != 0;
    h.unwind = (b0 & mhUnwind) != 0;
    h.contextAccess = (b0 & mhContextAccess) != 0;
    h.numArgs = bytes[1];
    h.numTemps = bytes[2];
    h.frameSize = bytes[3];
    if (h.frameSize == 0 && h.contextAccess) h.frameSize = mhStandardFrame;
    n = 4;
  } else {
    h.numTemps = b0 & 3;
    h.numArgs = (b0 >> 2) & 3;
    h.frameSize = (b0 & mhShortFrame12) ? mhStandardFrame : 0;
    n = 1;
  }
  if (n < size && bytes[n] == mhPrimitiveMarker) {
    if (n + 3 > size) return false;
    h.primitive = (bytes[n + 1] << 8) | bytes[n + 2];
    n += 3;
    if (n < size && bytes[n] == mhReturnPointMarker) {
      h.primReturnPoint = true;
      n++;
    }
    if (n < size && bytes[n] >= 76 && bytes[n] <= 83) h.failureTemp = bytes[n] - 76;
    else if (n + 1 < size && bytes[n] == 219) h.failureTemp = bytes[n + 1];
  }
  h.headerSize = static_cast<int>(n);
  return true;
}

// The translator's frame decision for a method whose header gives frame size
// 0, no temporaries and no context access: it runs without a frame when
// every instruction before its first return only pushes an instance
// variable, a literal, self, a constant, or (with at most two arguments) a
// register argument. code holds the instructions after the header.
constexpr bool mhFramelessCandidate(const uint8_t *code, size_t size, int numArgs) {
  size_t i = 0;
  while (i < size) {
    uint8_t b = code[i];
    if (b == bcReturnSelf || (b >= bcReturnNil && b <= bcReturnTop)) return true;
    if (b <= bcPushInstVarLast || (b >= bcPushLiteral && b <= bcPushLiteralLast) || b == bcPushSelf ||
        (b >= bcPushNil && b <= bcPushSmallConstantLast) ||
        (b >= bcPushTemp && b < bcPushTemp + numArgs && numArgs <= 2))
      i += 1;
    else if (b == bcPushInstVarExt || b == bcPushLiteralExt || b == bcPushCharacter || b == bcPushSmallInt)
      i += 2;
    else if (b == bcPushSmallIntExt)
      i += 3;
    else
      return false;
  }
  return false;
}

// A method that only answers an instance variable, self or a constant
// (code: the instructions after the header of a method without arguments,
// temporaries or primitive). Send sites answer such a method in line
// (tSite.cpp); anything else is None.
enum class MethodGetter : uint8_t { None, InstVar, Self, Constant };
struct GetterShape {
  MethodGetter kind = MethodGetter::None;
  uint32_t index = 0;   // InstVar: the slot
  int constant = 0;     // Constant: bcPushNil..bcPushFalse, or bcPushSmallInt with value
  int32_t value = 0;    // the SmallInteger of bcPushSmallInt
};
constexpr GetterShape mhGetterShape(const uint8_t *code, size_t size) {
  GetterShape g;
  if (size == 0) return g;
  uint8_t b = code[0];
  if (b == bcReturnSelf) return {MethodGetter::Self};
  if (b >= bcReturnNil && b <= bcReturnFalse) return {MethodGetter::Constant, 0, bcPushNil + (b - bcReturnNil)};
  size_t n = (b == bcPushInstVarExt || b == bcPushSmallInt) ? 2 : 1;
  if (size <= n || code[n] != bcReturnTop) return g;
  if (b <= bcPushInstVarLast) return {MethodGetter::InstVar, b};
  if (b == bcPushInstVarExt) return {MethodGetter::InstVar, code[1]};
  if (b == bcPushSelf) return {MethodGetter::Self};
  if (b >= bcPushNil && b <= bcPushFalse) return {MethodGetter::Constant, 0, b};
  if (b >= bcPushSmallConstant && b <= bcPushSmallConstantLast)
    return {MethodGetter::Constant, 0, bcPushSmallInt, b - bcPushSmallConstant};
  if (b == bcPushSmallInt) return {MethodGetter::Constant, 0, bcPushSmallInt, code[1]};
  return g;
}

// A method that only compares an instance variable with a SmallInteger
// constant and answers the Boolean (`isEmpty ^size = 0`; code: the
// instructions after the header of a method without arguments, temporaries
// or primitive). The translator answers a SmallInteger instance variable
// before the frame build (tArith.cpp); anything else has special -1.
struct TestShape {
  int special = -1;    // the special selector: 2-7, < > <= >= = ~=
  uint32_t slot = 0;   // the instance variable
  int32_t value = 0;   // the constant
};
constexpr TestShape mhTestShape(const uint8_t *code, size_t size) {
  TestShape t;
  size_t i = 0;
  if (size == 0) return t;
  if (code[0] <= bcPushInstVarLast) {
    t.slot = code[0];
    i = 1;
  } else if (code[0] == bcPushInstVarExt && size > 1) {
    t.slot = code[1];
    i = 2;
  } else {
    return t;
  }
  if (i >= size) return t;
  if (code[i] >= bcPushSmallConstant && code[i] <= bcPushSmallConstantLast) {
    t.value = code[i] - bcPushSmallConstant;
    i += 1;
  } else if (code[i] == bcPushSmallInt && i + 1 < size) {
    t.value = code[i + 1];
    i += 2;
  } else {
    return t;
  }
  if (i + 1 >= size || code[i] < bcSendSpecial + 2 || code[i] > bcSendSpecial + 7 || code[i + 1] != bcReturnTop)
    return t;
  t.special = code[i] - bcSendSpecial;
  return t;
}

// A method that only stores its arguments, self or constants into instance
// variables and answers self (code: the instructions after the header of a
// method with at most two arguments, no temporaries and no primitive), as
// `left: l right: r`. The translator gives such a method a frameless path
// for young receivers (tFresh.cpp); anything else has count 0.
enum class SetterValue : uint8_t { Argument, Self, Constant, Literal };
struct SetterStore {
  SetterValue kind = SetterValue::Self;
  uint32_t slot = 0;
  uint32_t value = 0;  // Argument: 0 or 1; Constant: bcPushNil..bcPushFalse or bcPushSmallInt; Literal: the index
  int32_t smallInt = 0;  // the SmallInteger of a Constant bcPushSmallInt
};
constexpr int mhSetterMaxStores = 8;
struct SetterShape {
  int count = 0;
  SetterStore stores[mhSetterMaxStores];
};
constexpr SetterShape mhSetterShape(const uint8_t *code, size_t size, int numArgs) {
  SetterShape s;
  size_t i = 0;
  int count = 0;
  while (i < size) {
    uint8_t b = code[i];
    if (b == bcReturnSelf) {
      if (count) s.count = count;
      return s;
    }
    if (count == mhSetterMaxStores) return s;
    SetterStore st;
    if (b >= bcPushTemp && b < bcPushTemp + numArgs && numArgs <= 2) {
      st = {SetterValue::Argument, 0, (uint32_t)(b - bcPushTemp)};
    } else if (b == bcPushSelf) {
      st = {SetterValue::Self};
    } else if (b >= bcPushNil && b <= bcPushFalse) {
      st = {SetterValue::Constant, 0, b};
    } else if (b >= bcPushSmallConstant && b <= bcPushSmallConstantLast) {
      st = {SetterValue::Constant, 0, bcPushSmallInt, b - bcPushSmallConstant};
    } else if (b >= bcPushLiteral && b <= bcPushLiteralLast) {
      st = {SetterValue::Literal, 0, (uint32_t)(b - bcPushLiteral)};
    } else {
      return s;
    }
    i++;
    if (i >= size) return s;
    b = code[i];
    if (b >= bcPopIntoInstVar && b <= bcPopIntoInstVarLast) {
      st.slot = b - bcPopIntoInstVar;
      i++;
    } else if (b == bcPopIntoInstVarExt && i + 1 < size) {
      st.slot = code[i + 1];
      i += 2;
    } else {
      return s;
    }
    s.stores[count++] = st;
  }
  return s;
}

// A method whose whole body answers the sum or the difference of two
// operands, each an instance variable, an argument (of at most two) or a
// SmallInteger constant, not both constants (`^left + right`, `^left + 1`
// through the increment instruction): code holds
// the instructions after the header. The translator answers such a method
// before building its frame when the operation needs no send (tFrameless.cpp);
// anything else has valid false.
enum class SumOperand : uint8_t { InstVar, Argument, Constant };
struct SumTerm {
  SumOperand kind = SumOperand::Constant;
  uint32_t index = 0;  // InstVar: the slot; Argument: 0 or 1
  int32_t value = 0;   // Constant: the SmallInteger
};
struct SumShape {
  bool valid = false;
  bool add = true;  // + (special 0), or - (special 1)
  SumTerm left, right;
};
// One operand push at code[i]; answers its size, 0 when it is none.
constexpr size_t mhSumTerm(const uint8_t *code, size_t i, size_t size, int numArgs, SumTerm &t) {
  uint8_t b = code[i];
  if (b <= bcPushInstVarLast) {
    t = {SumOperand::InstVar, b};
    return 1;
  }
  if (b == bcPushInstVarExt && i + 1 < size) {
    t = {SumOperand::InstVar, code[i + 1]};
    return 2;
  }
  if (b >= bcPushTemp && b < bcPushTemp + numArgs && numArgs <= 2) {
    t = {SumOperand::Argument, (uint32_t)(b - bcPushTemp)};
    return 1;
  }
  if (b >= bcPushSmallConstant && b <= bcPushSmallConstantLast) {
    t = {SumOperand::Constant, 0, b - bcPushSmallConstant};
    return 1;
  }
  if (b == bcPushSmallInt && i + 1 < size) {
    t = {SumOperand::Constant, 0, code[i + 1]};
    return 2;
  }
  if (b == bcPushSmallIntExt && i + 2 < size) {
    t = {SumOperand::Constant, 0, bcSmallIntValue(code[i + 1], code[i + 2], 0)};
    return 3;
  }
  return 0;
}
// The second operand and the operation at code[i]: an operand push then +
// or - (special 0 or 1), or the increment instruction, which is push 1 and
// + in one byte (`x + 1` compiles to it). Answers the bytes, 0 for none.
constexpr size_t mhSumStep(const uint8_t *code, size_t i, size_t size, int numArgs, SumTerm &right, bool &add) {
  if (i < size && code[i] == bcIncrement) {
    right = {SumOperand::Constant, 0, 1};
    add = true;
    return 1;
  }
  size_t n = i < size ? mhSumTerm(code, i, size, numArgs, right) : 0;
  if (!n || i + n >= size || (code[i + n] != bcSendSpecial && code[i + n] != bcSendSpecial + 1)) return 0;
  add = code[i + n] == bcSendSpecial;
  return n + 1;
}
constexpr SumShape mhSumShape(const uint8_t *code, size_t size, int numArgs) {
  SumShape s;
  size_t i = 0, n = 0;
  if (size == 0 || !(n = mhSumTerm(code, i, size, numArgs, s.left))) return SumShape{};
  i += n;
  if (!(n = mhSumStep(code, i, size, numArgs, s.right, s.add))) return SumShape{};
  i += n;
  if (i >= size || code[i] != bcReturnTop) return SumShape{};
  if (s.left.kind == SumOperand::Constant && s.right.kind == SumOperand::Constant) return SumShape{};
  s.valid = true;
  return s;
}

// A method that only adds to or subtracts from an instance variable and
// stores the result into it, answering self (`clock := clock + units`,
// `count := count + 1`):
// code holds the instructions after the header (an operand push of the
// variable, an argument, an instance variable or a SmallInteger constant,
// + or -, a pop into the same variable, returnSelf); anything else has
// valid false.
struct SumStoreShape {
  bool valid = false;
  bool add = true;
  uint32_t slot = 0;  // the variable read and written
  SumTerm operand;
};
constexpr SumStoreShape mhSumStoreShape(const uint8_t *code, size_t size, int numArgs) {
  SumStoreShape s;
  SumTerm left;
  size_t i = 0, n = 0;
  if (size == 0 || !(n = mhSumTerm(code, i, size, numArgs, left)) || left.kind != SumOperand::InstVar)
    return SumStoreShape{};
  i += n;
  if (!(n = mhSumStep(code, i, size, numArgs, s.operand, s.add))) return SumStoreShape{};
  i += n;
  uint32_t slot = 0;
  if (i < size && code[i] >= bcPopIntoInstVar && code[i] <= bcPopIntoInstVarLast) {
    slot = (uint32_t)bcImplicit(code[i]);
    i += 1;
  } else if (i + 1 < size && code[i] == bcPopIntoInstVarExt) {
    slot = code[i + 1];
    i += 2;
  } else {
    return SumStoreShape{};
  }
  if (slot != left.index || i >= size || code[i] != bcReturnSelf) return SumStoreShape{};
  s.slot = slot;
  s.valid = true;
  return s;
}

// A method of one argument that compares self with it (either way round)
// by < > <= >= and answers self or the argument on each way
// (`^self < x ifTrue: [self] ifFalse: [x]`, min: and max:): code holds the
// instructions after the header; anything else has valid false.
enum class ChoiceOperand : uint8_t { Self, Argument };
struct ChoiceShape {
  bool valid = false;
  int special = 0;  // 2 <, 3 >, 4 <=, 5 >=
  ChoiceOperand left = ChoiceOperand::Self, right = ChoiceOperand::Self;
  ChoiceOperand ifTrue = ChoiceOperand::Self, ifFalse = ChoiceOperand::Self;
};
constexpr bool mhChoiceOperand(uint8_t b, ChoiceOperand &o) {
  if (b == bcPushSelf) o = ChoiceOperand::Self;
  else if (b == bcPushTemp) o = ChoiceOperand::Argument;
  else return false;
  return true;
}
constexpr ChoiceShape mhChoiceShape(const uint8_t *code, size_t size, int numArgs) {
  ChoiceShape s;
  if (numArgs != 1 || size < 8) return ChoiceShape{};
  if (!mhChoiceOperand(code[0], s.left) || !mhChoiceOperand(code[1], s.right) || s.left == s.right)
    return ChoiceShape{};
  if (code[2] < bcSendSpecial + 2 || code[2] > bcSendSpecial + 5) return ChoiceShape{};
  s.special = code[2] - bcSendSpecial;
  // jumpFalse over the true value and its jump (or return) to the false
  // value, which the return follows.
  if (code[3] < bcJumpFalseShort || code[3] > bcJumpFalseShortLast || bcImplicit(code[3]) != 2) return ChoiceShape{};
  if (!mhChoiceOperand(code[4], s.ifTrue) || !mhChoiceOperand(code[6], s.ifFalse)) return ChoiceShape{};
  bool jumpToReturn = code[5] >= bcJumpShort && code[5] <= bcJumpShortLast && bcImplicit(code[5]) == 1;
  if ((!jumpToReturn && code[5] != bcReturnTop) || code[7] != bcReturnTop) return ChoiceShape{};
  s.valid = true;
  return s;
}

// A method that begins by comparing an instance variable with a constant
// (nil, true, false or a SmallInteger) by == or ~~ and, when the test goes
// one way, answers self, a constant or an instance variable
// (`left == nil ifTrue: [^1]`): code holds the instructions after the
// header. The translator answers that case before building the frame, and
// takes the other way to the jump's target once the frame is built
// (tFrameless.cpp); anything else has valid false.
enum class LeafAnswer : uint8_t { Self, Constant, InstVar };
constexpr int mhSpecialIdentical = 22, mhSpecialNotIdentical = 19;  // == and ~~
struct LeafShape {
  bool valid = false;
  uint32_t slot = 0;        // the instance variable compared
  int constant = 0;         // bcPushNil..bcPushFalse, or bcPushSmallInt with smallInt
  int32_t smallInt = 0;
  bool whenIdentical = true;  // the answer is taken when the slot is the constant
  LeafAnswer answer = LeafAnswer::Self;
  int answerConstant = 0;   // as constant
  int32_t answerSmallInt = 0;
  uint32_t answerSlot = 0;  // InstVar
  size_t branch = 0;        // where the conditional jump goes (the other way), from code
};
// A push of nil, true, false or a SmallInteger at code[i]: its size (0:
// none), the bytecode as the shapes record it and the SmallInteger.
constexpr size_t mhConstantPush(const uint8_t *code, size_t i, size_t size, int &constant, int32_t &smallInt) {
  uint8_t b = code[i];
  if (b >= bcPushNil && b <= bcPushFalse) {
    constant = b;
    return 1;
  }
  if (b >= bcPushSmallConstant && b <= bcPushSmallConstantLast) {
    constant = bcPushSmallInt;
    smallInt = b - bcPushSmallConstant;
    return 1;
  }
  if (b == bcPushSmallInt && i + 1 < size) {
    constant = bcPushSmallInt;
    smallInt = code[i + 1];
    return 2;
  }
  return 0;
}
constexpr LeafShape mhLeafShape(const uint8_t *code, size_t size) {
  LeafShape s;
  size_t i = 0, n = 0;
  if (size < 5) return LeafShape{};
  if (code[0] <= bcPushInstVarLast) {
    s.slot = code[0];
    i = 1;
  } else if (code[0] == bcPushInstVarExt) {
    s.slot = code[1];
    i = 2;
  } else {
    return LeafShape{};
  }
  if (i >= size || !(n = mhConstantPush(code, i, size, s.constant, s.smallInt))) return LeafShape{};
  i += n;
  if (i + 1 >= size) return LeafShape{};
  if (code[i] == bcSendSpecial + mhSpecialIdentical) s.whenIdentical = true;
  else if (code[i] == bcSendSpecial + mhSpecialNotIdentical) s.whenIdentical = false;
  else return LeafShape{};
  i++;
  // The fall-through of a jump on false is the true case; of one on true,
  // the false case.
  uint8_t j = code[i];
  if (j >= bcJumpFalseShort && j <= bcJumpFalseShortLast) {
    i += 1;
    s.branch = i + (size_t)bcImplicit(j);
  } else if (j >= bcJumpFalse && j <= bcJumpFalseLast && i + 1 < size) {
    i += 2;
    s.branch = i + (size_t)bcJumpDisplacement(j, code[i - 1], 0);
  } else if (j >= bcJumpTrue && j <= bcJumpTrueLast && i + 1 < size) {
    s.whenIdentical = !s.whenIdentical;
    i += 2;
    s.branch = i + (size_t)bcJumpDisplacement(j, code[i - 1], 0);
  } else {
    return LeafShape{};
  }
  if (i >= size) return LeafShape{};
  uint8_t r = code[i];
  if (r == bcReturnSelf) {
    s.answer = LeafAnswer::Self;
  } else if (r >= bcReturnNil && r <= bcReturnFalse) {
    s.answer = LeafAnswer::Constant;
    s.answerConstant = bcPushNil + (r - bcReturnNil);
  } else {
    if (r == bcPushSelf) {
      s.answer = LeafAnswer::Self;
      n = 1;
    } else if (r <= bcPushInstVarLast) {
      s.answer = LeafAnswer::InstVar;
      s.answerSlot = r;
      n = 1;
    } else if (r == bcPushInstVarExt && i + 1 < size) {
      s.answer = LeafAnswer::InstVar;
      s.answerSlot = code[i + 1];
      n = 2;
    } else if ((n = mhConstantPush(code, i, size, s.answerConstant, s.answerSmallInt))) {
      s.answer = LeafAnswer::Constant;
    } else {
      return LeafShape{};
    }
    if (i + n >= size || code[i + n] != bcReturnTop) return LeafShape{};
    i += n;
  }
  // The other way lies past the return (i: the return's last byte).
  if (s.branch <= i || s.branch >= size) return LeafShape{};
  s.valid = true;
  return s;
}
