// Inlined SmallInteger addition, subtraction and comparisons, and identity
// comparisons, for sends of the first special selectors.
//
// Tagged SmallIntegers (value * 4 + 3) add as x + (y - 3) and subtract as
// x - (y - 3) + 3 - 3; signed comparisons of the tagged words order them as
// their values. Every fast path falls back to an ordinary send (the send
// site of kind + 1 arguments) when an operand is not a SmallInteger or the
// result overflows. A comparison followed by a conditional jump is fused
// with it: the fast path jumps straight to the fall-through or the target,
// and the jump's own code tests the slow path's answer.
#include <cstring>

#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "tran/tInternal.h"

OptRecord optRecord;
int enableASOpt = 1, enableROpt = 1, enableLIOpt = 1;
uint32_t optCarriedReFixes;

void optReset(void) { optRecord = OptRecord{}; }

bool optApplies(const Desc &d) {
  return optRecord.valid && optRecord.pc == tp && d.type == optRecord.desc.type && d.value == optRecord.desc.value;
}

bool optReFix(const char *caller) {
  int enabled = caller[1] == 'A' ? enableASOpt : caller[1] == 'R' ? enableROpt : enableLIOpt;
  if (!enabled || !optRecord.fixup) return false;
  int32_t d = (int32_t)(tp - optRecord.fixup);
  bool moved = true;
  if (optRecord.wide) memcpy(optRecord.fixup - 4, &d, 4);
  else if (d < 128) optRecord.fixup[-1] = (uint8_t)d;
  else moved = false;  // out of reach: the path runs the code it would skip
  optRecord.pc = tp;
  if (moved && optRecord.carried) optCarriedReFixes++;
  return moved;
}

OptRecord optAtJump(const uint8_t *jumpStart) {
  OptRecord carried = optRecord.valid && optRecord.pc == jumpStart ? optRecord : OptRecord{};
  // Past an unconditional jump the code is not on the record's path.
  optReset();
  return carried;
}

namespace {

struct Condition {
  uint8_t whenTrue, whenFalse;
};
const Condition conditions[8] = {{0, 0}, {0, 0}, {0x7C, 0x7D}, {0x7F, 0x7E}, {0x7E, 0x7F}, {0x7D, 0x7C}, {0x74, 0x75}, {0x75, 0x74}};

bool isSmallIntConst(const Desc &d) { return d.type == dConst && isSmallInteger(d.value); }
// A word of the frame (a temporary or an argument): loading it twice is
// loading the same value.
bool isFrameWord(const Desc &d) { return isMemDesc(d) && descBase(d) == 5; }

// A jz/jnc (rel8) whose displacement is patched later.
uint8_t *jccForward(uint8_t op) {
  b1(op);
  b1(0);
  return tp;
}
void patch8(uint8_t *after) { after[-1] = (uint8_t)(tp - after); }
void patch32(uint8_t *after) {
  int32_t d = (int32_t)(tp - after);
  memcpy(after - 4, &d, 4);
}

void slowSend(Oop selector, int kind, const uint8_t *nextPc) {
  emitSendSite(selector, kind + 1, nextPc);
}

bool tAddSub(int index, Oop selector, int kind, const uint8_t *nextPc, int top) {
  Desc &r = stackSim[top - 1];
  const Desc a = stackSim[top];
  if (a.type == dConst && !isSmallInteger(a.value)) return false;
  if (r.type == dConst) {
    if (!isSmallIntConst(r)) return false;
    if (a.type == dConst) {
      int64_t x = smallIntegerValue(r.value), y = smallIntegerValue(a.value);
      int64_t v = index == 0 ? x + y : x - y;
      if (!fitsSmallInteger(v)) return false;
      r = dconst(smallIntegerOop((int32_t)v));
      return true;
    }
    // A SmallInteger receiver with a variable argument: the general form.
  }
  uint8_t op = index == 0 ? 0x03 : 0x2B, inverse = index == 0 ? 0x2B : 0x03;
  bool doubles = false;
  tStackFlush(top - 2, 3);
  uint8_t *jno = nullptr;
  uint8_t *toSlow = nullptr;
  if (isSmallIntConst(a)) {
    int32_t c = (int32_t)a.value;
    bool applies = optApplies(r);
    tStackLoad(r, 3);
    if (fits8(c - 3)) {
      b1(0xF6);
      b1(0xC3);
      b1(0x02);
      toSlow = jccForward(0x74);
      // The previous operation's fast path proved EBX a SmallInteger.
      if (applies) optReFix("tAddSub(q)");
      b1(0x83);
      b1(index == 0 ? 0xC3 : 0xEB);
      b1((uint8_t)(c - 3));
      jno = jccForward(0x71);
      b1(0x83);
      b1(index == 0 ? 0xEB : 0xC3);
      b1((uint8_t)(c - 3));
      patch8(toSlow);
      if (fits8(c)) {
        b1(0x6A);
        b1((uint8_t)c);
        b1(0x5E);
      } else {
        b1(0xBE);
        l4((uint32_t)c);
      }
    } else {
      if (applies) optReFix("tAddSub(c)");
      b1(0xBE);
      l4((uint32_t)(c - 3));
      for (uint8_t b : {0xF6, 0xC3, 0x02, 0x74, 0x06}) b1(b);
      b1(op);
      b1(0xDE);
      jno = jccForward(0x71);
      b1(inverse);
      b1(0xDE);
      for (uint8_t b : {0x83, 0xC6, 0x03}) b1(b);
    }
  } else {
    // Two variables may be Doubles: their path lies between the overflow
    // jump and its target.
    doubles = r.type != dConst && tSiteDoubleApplies(index, selector);
    tStackLoad(a, 6);
    tStackLoad(r, 3);
    for (uint8_t b : {0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02}) b1(b);
    toSlow = jccForward(0x74);
    for (uint8_t b : {0x83, 0xEE, 0x03}) b1(b);
    b1(op);
    b1(0xDE);
    if (doubles) {
      b1(0x0F);
      b1(0x81);
      l4(0);
      jno = tp;
    } else {
      jno = jccForward(0x71);
    }
    b1(inverse);
    b1(0xDE);
    for (uint8_t b : {0x83, 0xC6, 0x03}) b1(b);
    patch8(toSlow);
  }
  if (doubles) {
    tSendWithDoubles(index, selector, kind, nextPc);
    patch32(jno);
  } else {
    slowSend(selector, kind, nextPc);
    patch8(jno);
  }
  r = dreg(3);
  optRecord = OptRecord{tp, edxState, ecxState, dreg(3), jno, doubles, true};
  edxState = ecxState = stUnknown;
  return true;
}

// The tag test of a register: jz/jnc to the slow path, answered for patching.
uint8_t *tagTest(int reg) {
  if (reg == 0) {
    b1(0xA8);
    b1(0x02);
  } else if (reg <= 3) {
    b1(0xF6);
    b1(0xC0 | reg);
    b1(0x02);
  } else {
    b1(0x0F);
    b1(0xBA);
    b1(0xE0 | reg);
    b1(0x01);
    return jccForward(0x73);
  }
  return jccForward(0x74);
}

bool tReln(int index, Oop selector, int kind, const uint8_t *nextPc, int top) {
  Desc &r = stackSim[top - 1];
  const Desc a = stackSim[top];
  const uint8_t *branch = nullptr;
  bool fused = lookBranch(nextPc, &branch) != 0;
  const uint8_t *fallThrough = nullptr;
  uint8_t opcode = conditions[index].whenTrue;
  if (fused) {
    if (*nextPc >= 236) opcode = conditions[index].whenFalse;
    fallThrough = nextPc + (*nextPc >= 232 ? 2 : 1);
  }
  uint8_t *toSlow, *toSlowFirst = nullptr;
  int reg = 3;
  bool loadEsiOnSlow = false, doubles = false;
  if (a.type == dConst) {
    if (!isSmallInteger(a.value)) return false;
    tStackFlush(top - 2, 3);
    bool applies = optApplies(r);
    const uint8_t *loadStart = tp;
    if (r.type == dReg) reg = (int)r.value;
    else tStackLoad(r, 3);
    int32_t c = (int32_t)a.value;
    // The lean form compares with the immediate and loads ESI on the slow
    // path only.
    if (!fits8(c) && !applies && !enableLeanForms) {
      b1(0xBE);
      l4((uint32_t)c);
      toSlow = tagTest(reg);
      b1(0x3B);
      modrmReg(reg, 6);
    } else {
      toSlow = tagTest(reg);
      if (reg == 3 && r.type != dReg) tLoopHeadTested(r, loadStart);
      if (applies) optReFix("tReln");
      b1(fits8(c) ? 0x83 : 0x81);
      modrmReg(7, reg);
      if (fits8(c)) b1((uint8_t)c);
      else l4((uint32_t)c);
      loadEsiOnSlow = true;
    }
  } else {
    // = and ~= of two variables: inline too when the SmallInteger operations
    // at the send site are on (the send stays the slow path).
    if (index >= 6 && !isSmallIntConst(r) && !enableSiteIntegers) return false;
    // Two variables may be Doubles: their path comes before the send, and
    // the fast path's exits reach past both.
    doubles = index < 6 && r.type != dConst && tSiteDoubleApplies(index, selector);
    tStackFlush(top - 2, 3);
    const uint8_t *loadStart = tp;
    if (isFrameWord(r) && isFrameWord(a) && tAtLoopHead(loadStart)) {
      // At a loop's head the receiver is tested first, so that the
      // back-edge may enter past its test; the argument is loaded again on
      // that test's slow path.
      tStackLoad(r, 3);
      toSlowFirst = tagTest(3);
      tLoopHeadTested(r, loadStart);
      tStackLoad(a, 6);
      toSlow = tagTest(6);
    } else {
      tStackLoad(a, 6);
      tStackLoad(r, 3);
      for (uint8_t b : {0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02}) b1(b);
      toSlow = jccForward(0x74);
    }
    b1(0x3B);
    b1(0xDE);
  }
  uint8_t *done1 = nullptr, *done2 = nullptr, *jccExit = nullptr, *jmpExit = nullptr;
  if (fused && doubles) {
    b1(0x0F);
    b1(opcode + 0x10);
    l4(0);
    jccExit = tp;
    b1(0xE9);
    l4(0);
    jmpExit = tp;
  } else if (fused) {
    b1(opcode);
    b1(0);
    jccExit = tp;
    b1(0xE9);
    l4(0);
    jmpExit = tp;
  } else if (doubles) {
    b1(opcode);
    b1(0x0A);
    b1(0xBB);
    l4(tFalse);
    b1(0xE9);
    l4(0);
    done1 = tp;
    b1(0xBB);
    l4(tTrue);
    b1(0xE9);
    l4(0);
    done2 = tp;
  } else {
    b1(opcode);
    b1(0x07);
    b1(0xBB);
    l4(tFalse);
    done1 = jccForward(0xEB);
    b1(0xBB);
    l4(tTrue);
    done2 = jccForward(0xEB);
  }
  if (toSlowFirst) {
    patch8(toSlowFirst);
    tStackLoad(a, 6);
  }
  patch8(toSlow);
  if (reg != 3) {
    b1(0x89);
    modrmReg(reg, 3);
  }
  if (loadEsiOnSlow) {
    b1(0xBE);
    l4(a.value);
  }
  if (doubles) {
    tSendWithDoubles(index, selector, kind, nextPc);
    if (done1) patch32(done1);
    if (done2) patch32(done2);
  } else {
    slowSend(selector, kind, nextPc);
    if (done1) patch8(done1);
    if (done2) patch8(done2);
  }
  if (fused) {
    // Both exits of the fast path proved r a SmallInteger and hold it in
    // EBX (a register other than EBX names no value EBX holds there).
    bool named = r.type == dMem || r.type == dMemFixed || (r.type == dReg && r.value == 3);
    OptRecord rec{tp, edxState, ecxState, named ? r : Desc{-1, 0}, jmpExit, true, true};
    addAction(akJump, branch, top - 2, jmpExit, &rec);
    rec.fixup = jccExit;
    rec.wide = doubles;
    addAction(doubles ? akInlineExit : akInlineExitShort, fallThrough, top - 2, jccExit, &rec);
  }
  r = dreg(3);
  optReset();
  edxState = ecxState = stUnknown;
  return true;
}

bool tEqNeq(int index, const uint8_t *nextPc, int top) {
  Desc &r = stackSim[top - 1];
  const Desc a = stackSim[top];
  tStackFlush(top - 2, 3);
  if (a.type == dReg) {
    tStackCompare(r, (int)a.value);
  } else if (r.type == dReg) {
    tStackCompare(a, (int)r.value);
  } else {
    tStackLoad(a, 3);
    tStackCompare(r, 3);
  }
  uint8_t opcode = index == 19 ? 0x75 : 0x74;
  const uint8_t *branch;
  if (lookBranch(nextPc, &branch)) {
    r = Desc{dFlags, opcode};
    return true;
  }
  b1(opcode);
  b1(0x07);
  b1(0xBB);
  l4(tFalse);
  b1(0xEB);
  b1(0x05);
  b1(0xBB);
  l4(tTrue);
  r = dreg(3);
  return true;
}

}  // namespace

bool tInlineSpecial(int index, Oop selector, int kind, const uint8_t *nextPc, int top) {
  if (index > tsMaxIndex || top - 1 <= stackEmpty) return false;
  switch (index) {
    case 0:
    case 1: return tAddSub(index, selector, kind, nextPc, top);
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: return tReln(index, selector, kind, nextPc, top);
    case 19:
    case 22: return tEqNeq(index, nextPc, top);
    default: return false;
  }
}
