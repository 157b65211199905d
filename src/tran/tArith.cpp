// Inlined SmallInteger addition, subtraction and comparisons, and identity
// comparisons, for sends of the first special selectors.
//
// Tagged SmallIntegers (value * 4 + 3) add as x + (y - 3) and subtract as
// x - (y - 3) + 3 - 3; signed comparisons of the tagged words order them as
// their values. Every fast path falls back to an ordinary send (the send
// site of kind + 1 arguments) when an operand is not a SmallInteger or the
// result overflows. A comparison followed by a conditional jump is fused
// with it: the fast path jumps straight to the fall-through or the target,
// and the jump's own code tests the slow path's answer. A fall-through that
// only answers a value is copied in line instead (the return needs no
// jump), and a method's first comparison of an argument with a constant
// compares the register the argument came in.
#include <cstring>

#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "tran/bytecodes.h"
#include "tran/methodHeader.h"
#include "tran/tInternal.h"

OptRecord optRecord;
int enableASOpt = 1, enableROpt = 1, enableLIOpt = 1;
uint32_t optCarriedReFixes;
int enableSwappedOperands = 1;
uint32_t swappedOperands;
int enableReturnExits = 1;
uint32_t returnExits;
int enableBranchReturnExits = 1;
uint32_t branchReturnExits;
int enableBooleanReturns = 1;
uint32_t booleanReturns;
int enableFramelessTests = 1;
uint32_t framelessTests;

void optReset(void) { optRecord = OptRecord{}; }

bool optAppliesIn(const Desc &d, Reg r) {
  return optRecord.valid && optRecord.pc == tp && d.type == optRecord.desc.type && d.value == optRecord.desc.value &&
         optRecord.reg == r;
}
bool optApplies(const Desc &d) { return optAppliesIn(d, rEBX); }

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

// The conditions of <, >, <=, >=, = and ~= (indices 2 to 7) on signed words.
struct Condition {
  Cond whenTrue, whenFalse;
};
const Condition conditions[8] = {{ccO, ccO}, {ccO, ccO}, {ccL, ccGE}, {ccG, ccLE}, {ccLE, ccG}, {ccGE, ccL}, {ccE, ccNE}, {ccNE, ccE}};

Emitter &e = tCode;  // the code emitter: tp is its pointer

bool isSmallIntConst(const Desc &d) { return d.type == dConst && isSmallInteger(d.value); }

// EBX := EBX + ESI (add) or EBX - ESI.
void addOrSubEsi(bool add) {
  if (add) addRR(e, rEBX, rESI);
  else subRR(e, rEBX, rESI);
}

// The tag test of EBX and ESI at once (EAX := EBX & ESI, then its tag bit):
// jz to the slow path, answered for patching.
uint8_t *tagTestBoth(void) {
  movRR(e, rEAX, rEBX);
  andRR(e, rEAX, rESI);
  testALI8(e, 2);
  return jccOpen(e, ccE, true);
}

// Loads a two-variable operation's operands for its fast path: the
// receiver into EBX and the argument into ESI, except when the receiver is
// on the stack and the argument in EBX (an operand that a send or an
// operation answered): then the receiver is popped into ESI and the
// argument stays, which saves a move. The operation must not care which
// is which (a sum, a compare of ESI with EBX); answers whether the
// registers are swapped, so that the slow path swaps them back before it
// sends or tries the Doubles.
bool loadOperands(const Desc &r, const Desc &a) {
  if (enableSwappedOperands && r.type == dStack && isRegDesc(a, rEBX)) {
    tStackLoad(r, rESI);
    swappedOperands++;
    return true;
  }
  tStackLoad(a, rESI);
  tStackLoad(r, rEBX);
  return false;
}

// EBX := true or false after a compare: jcc over the false load, each load
// followed by a jump (rel8, or rel32 when shortJumps is false) past the slow
// path, answered in done[0] and done[1] for patching.
void booleanExits(Cond whenTrue, bool shortJumps, uint8_t *done[2]) {
  Label isTrue;
  jccLabel(e, whenTrue, isTrue, true);
  movRI(e, rEBX, tFalse);
  done[0] = jmpOpen(e, shortJumps);
  bindLabel(e, isTrue);
  movRI(e, rEBX, tTrue);
  done[1] = jmpOpen(e, shortJumps);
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
  bool add = index == 0;
  if (tSiteDeferredPush(add, selector, kind, nextPc, top)) return true;
  bool doubles = false;
  tStackFlush(top - 2, flushAll);
  uint8_t *jno = nullptr;
  uint8_t *toSlow = nullptr;
  if (isSmallIntConst(a)) {
    int32_t c = (int32_t)a.value;
    bool applies = optApplies(r);
    tStackLoad(r, rEBX);
    if (fits8(c - 3)) {
      testRI8(e, rEBX, 2);
      toSlow = jccOpen(e, ccE, true);
      // The previous operation's fast path proved EBX a SmallInteger.
      if (applies) optReFix("tAddSub(q)");
      if (add) addRI(e, rEBX, c - 3);
      else subRI(e, rEBX, c - 3);
      jno = jccOpen(e, ccNO, true);
      // Overflow: EBX back, and the argument into ESI for the send.
      if (add) subRI(e, rEBX, c - 3);
      else addRI(e, rEBX, c - 3);
      patch8(toSlow);
      if (fits8(c)) {
        pushI8(e, (int8_t)c);
        popR(e, rESI);
      } else {
        movRI(e, rESI, (uint32_t)c);
      }
    } else {
      if (applies) optReFix("tAddSub(c)");
      movRI(e, rESI, (uint32_t)(c - 3));
      testRI8(e, rEBX, 2);
      Label toArgument;  // the slow path: ESI back to the argument
      jccLabel(e, ccE, toArgument, true);
      addOrSubEsi(add);
      jno = jccOpen(e, ccNO, true);
      addOrSubEsi(!add);
      bindLabel(e, toArgument);
      addRI(e, rESI, 3);
    }
  } else {
    // Two variables may be Doubles: their path lies between the overflow
    // jump and its target.
    doubles = r.type != dConst && tSiteDoubleApplies(index, selector);
    // A sum is the same with the operands swapped; a difference is not.
    bool swapped = add && loadOperands(r, a);
    if (!add) {
      tStackLoad(a, rESI);
      tStackLoad(r, rEBX);
    }
    toSlow = tagTestBoth();
    subRI(e, rESI, 3);
    addOrSubEsi(add);
    jno = jccOpen(e, ccNO, !doubles);
    addOrSubEsi(!add);
    addRI(e, rESI, 3);
    patch8(toSlow);
    if (swapped) xchgRR(e, rEBX, rESI);
  }
  if (doubles) {
    tSendWithDoubles(index, selector, kind, nextPc);
    patch32(jno);
  } else {
    slowSend(selector, kind, nextPc);
    patch8(jno);
  }
  r = dreg(rEBX);
  optRecord = OptRecord{tp, edxState, ecxState, dreg(rEBX), jno, doubles, true};
  edxState = ecxState = stUnknown;
  return true;
}

// The tag test of a register: jz/jnc to the slow path, answered for patching.
uint8_t *tagTest(Reg r) {
  if (r == rEAX) {
    testALI8(e, 2);
  } else if (r <= rEBX) {
    testRI8(e, r, 2);
  } else {
    btRI(e, r, 1);
    return jccOpen(e, ccAE, true);
  }
  return jccOpen(e, ccE, true);
}

// Whether the code at pc only answers a value that needs no code before it
// (a constant, self or a temporary, then a return): *value gets it. Its
// copy in line at a comparison's exit has no call and no safe point, so
// every path sees what the code at pc would do.
bool answersAt(const uint8_t *pc, Desc *value) {
  if (pc >= tVInfo.end || tVInfo.block) return false;
  uint8_t op = *pc;
  switch (bcGroupOf(op)) {
    case BcGroup::ReturnSelf: *value = seSelf; return true;
    case BcGroup::ReturnNil: *value = dconst(tNil); return true;
    case BcGroup::ReturnTrue: *value = dconst(tTrue); return true;
    case BcGroup::ReturnFalse: *value = dconst(tFalse); return true;
    default: break;
  }
  int size = bcFormSize(bcInfo(op).form);
  const uint8_t *ret = pc + size;
  // The return may lie past forward jumps (no safe points either).
  if (enableBranchReturnExits && ret < tVInfo.end) ret = tPastJumps(ret);
  if (ret >= tVInfo.end || bcGroupOf(*ret) != BcGroup::ReturnTop) return false;
  int n = bcImplicit(op);
  switch (bcGroupOf(op)) {
    case BcGroup::PushSelf: *value = seSelf; return true;
    case BcGroup::PushNil: *value = dconst(tNil); return true;
    case BcGroup::PushTrue: *value = dconst(tTrue); return true;
    case BcGroup::PushFalse: *value = dconst(tFalse); return true;
    case BcGroup::PushSmallConstant: *value = dconst(smallIntegerOop(n)); return true;
    case BcGroup::PushSmallInt: *value = dconst(smallIntegerOop(pc[1])); return true;
    case BcGroup::PushSmallIntExt: *value = dconst(smallIntegerOop(bcSmallIntValue(pc[1], pc[2], 0))); return true;
    case BcGroup::PushLiteral:
      if ((uint32_t)n >= tVInfo.numLiterals) return false;
      *value = dconst(tVInfo.firstLiteral[n]);
      return true;
    case BcGroup::PushTemp:
      if (n >= tVInfo.numArgs + tVInfo.numTemps) return false;
      *value = tempDesc(n);
      return true;
    default: return false;
  }
}

const uint8_t *nextInstruction(const uint8_t *pc) { return pc + bcFormSize(bcInfo(*pc).form); }

// Whether the instruction at pc pushes the temporary that d names.
bool pushesTemp(const uint8_t *pc, const Desc &d) {
  if (pc >= tVInfo.end) return false;
  int i = bcGroupOf(*pc) == BcGroup::PushTemp                             ? bcImplicit(*pc)
          : bcGroupOf(*pc) == BcGroup::PushTempExt && pc + 1 < tVInfo.end ? pc[1]
                                                                          : -1;
  if (i < 0 || i >= tVInfo.numArgs + tVInfo.numTemps) return false;
  Desc t = tempDesc(i);
  return t.type == d.type && t.value == d.value;
}

// Whether the code at pc starts with an operation that would skip its load
// and tag test of d on a record held in EBX (its first or second push is
// d's), other than the sum or difference that is a send's argument, which
// takes the record in any register.
bool wantsRecordInEbx(const uint8_t *pc, const Desc &d) {
  if (!pc || pc >= tVInfo.end) return false;
  if (pushesTemp(pc, d)) return true;
  const uint8_t *operand = nextInstruction(pc);
  if (!pushesTemp(operand, d)) return false;
  const uint8_t *constant = nextInstruction(operand);
  if (constant >= tVInfo.end) return true;
  uint8_t k = *constant;
  if (bcGroupOf(k) != BcGroup::PushSmallConstant && bcGroupOf(k) != BcGroup::PushSmallInt) return true;
  const uint8_t *op = nextInstruction(constant);
  if (op >= tVInfo.end || bcGroupOf(*op) != BcGroup::SendSpecial || bcImplicit(*op) > 1) return true;
  return tPlainSendArgs(nextInstruction(op)) != 1;
}

bool tReln(int index, Oop selector, int kind, const uint8_t *nextPc, int top) {
  Desc &r = stackSim[top - 1];
  const Desc a = stackSim[top];
  const uint8_t *branch = nullptr;
  // The conditional jump that takes the Boolean: the next instruction, or
  // the one an unconditional jump there lands on (the end of an and:).
  const uint8_t *condJump = lookBranch(nextPc, &branch) ? nextPc : tBranchThroughJump(nextPc);
  bool fused = condJump != nullptr, through = fused && condJump != nextPc;
  const uint8_t *fallThrough = nullptr;
  Cond cc = conditions[index].whenTrue;
  if (fused) {
    if (tCondJumpIsTrue(condJump)) cc = conditions[index].whenFalse;
    branch = tCondJumpTarget(condJump);
    fallThrough = tCondJumpNext(condJump);
  }
  // A fall-through or a branch that only answers a value returns at the
  // fast path's exit (the fall-through first); a Boolean that is returned
  // returns at both exits.
  Desc answer;
  bool returnExit = fused && enableReturnExits && top - 2 == stackEmpty && answersAt(fallThrough, &answer);
  bool branchReturn = !returnExit && fused && enableBranchReturnExits && enableReturnExits && top - 2 == stackEmpty &&
                      answersAt(branch, &answer);
  bool booleanReturn = !fused && enableBooleanReturns && top - 2 == stackEmpty && tReturnsTopAt(nextPc);
  uint8_t *toSlow, *toSlowFirst = nullptr;
  Reg reg = rEBX;
  bool loadEsiOnSlow = false, doubles = false, swapped = false;
  if (a.type == dConst) {
    if (!isSmallInteger(a.value)) return false;
    tStackFlush(top - 2, flushAll);
    bool applies = optApplies(r);
    const uint8_t *loadStart = tp;
    int32_t c = (int32_t)a.value;
    // The lean form compares with the immediate and loads ESI on the slow
    // path only.
    bool lean = fits8(c) || applies || enableLeanForms;
    // An argument compared in its register leaves the exits' records in
    // that register: not where the code there would take it from EBX.
    Desc unused;
    bool exitsTakeAny = !fused || ((branchReturn || !wantsRecordInEbx(branch, r)) &&
                                   (answersAt(fallThrough, &unused) || !wantsRecordInEbx(fallThrough, r)));
    if (r.type == dReg) reg = descReg(r);
    else if (lean && !applies && exitsTakeAny && tArgumentInRegister(r, &reg)) argumentRegisterCompares++;
    else tStackLoad(r, rEBX);
    if (!lean) {
      movRI(e, rESI, (uint32_t)c);
      toSlow = tagTest(reg);
      cmpRR(e, reg, rESI);
    } else {
      toSlow = tagTest(reg);
      if (reg == rEBX && r.type != dReg) tLoopHeadTested(r, loadStart);
      if (applies) optReFix("tReln");
      cmpRI(e, reg, c);
      loadEsiOnSlow = true;
    }
  } else {
    // = and ~= of two variables: inline too when the SmallInteger operations
    // at the send site are on (the send stays the slow path).
    if (index >= 6 && !isSmallIntConst(r) && !enableSiteIntegers) return false;
    // Two variables may be Doubles: their path comes before the send, and
    // the fast path's exits reach past both.
    doubles = index < 6 && r.type != dConst && tSiteDoubleApplies(index, selector);
    tStackFlush(top - 2, flushAll);
    const uint8_t *loadStart = tp;
    if (isFrameWord(r) && isFrameWord(a) && tAtLoopHead(loadStart)) {
      // At a loop's head the receiver is tested first, so that the
      // back-edge may enter past its test; the argument is loaded again on
      // that test's slow path.
      tStackLoad(r, rEBX);
      toSlowFirst = tagTest(rEBX);
      tLoopHeadTested(r, loadStart);
      tStackLoad(a, rESI);
      toSlow = tagTest(rESI);
    } else {
      swapped = loadOperands(r, a);
      toSlow = tagTestBoth();
    }
    // The receiver against the argument, wherever loadOperands put them.
    if (swapped) cmpRR(e, rESI, rEBX);
    else cmpRR(e, rEBX, rESI);
  }
  // The fast path's exits: fused, to the fall-through (jcc) or the target;
  // else with the Boolean in EBX past the slow path (near past the Doubles').
  uint8_t *done[2] = {nullptr, nullptr}, *jccExit = nullptr, *jmpExit = nullptr;
  // A fall-through that only answers a value returns right here: the
  // branch is the one jump (to the target) and the slow path lies after.
  // A branch that does returns here too, past the jump to the fall-through.
  if (returnExit) {
    jmpExit = jccOpen(e, (Cond)(cc ^ 1), false);
    tStackLoad(answer, rEBX);
    tReturn();
    returnExits++;
  } else if (branchReturn) {
    jccExit = jccOpen(e, cc, !doubles && !through);
    tStackLoad(answer, rEBX);
    tReturn();
    branchReturnExits++;
  } else if (booleanReturn) {
    // Each Boolean returns at its exit; the slow path's answer runs on into
    // the code of the return (the Doubles' too).
    Label isTrue;
    jccLabel(e, cc, isTrue, true);
    movRI(e, rEBX, tFalse);
    tReturn();
    bindLabel(e, isTrue);
    movRI(e, rEBX, tTrue);
    tReturn();
    booleanReturns++;
  } else if (fused) {
    jccExit = jccOpen(e, cc, !doubles && !through);
    jmpExit = jmpOpen(e, false);
  } else {
    booleanExits(cc, !doubles, done);
  }
  if (toSlowFirst) {
    patch8(toSlowFirst);
    tStackLoad(a, rESI);
  }
  patch8(toSlow);
  if (swapped) xchgRR(e, rEBX, rESI);
  if (reg != rEBX) movRR(e, rEBX, reg);
  if (loadEsiOnSlow) movRI(e, rESI, a.value);
  if (doubles) {
    tSendWithDoubles(index, selector, kind, nextPc);
    for (uint8_t *d : done)
      if (d) patch32(d);
  } else {
    slowSend(selector, kind, nextPc);
    for (uint8_t *d : done)
      if (d) patch8(d);
  }
  if (fused) {
    // Both exits of the fast path proved r a SmallInteger and hold it in
    // reg (a register desc other than EBX's names no value EBX holds there;
    // an argument compared in its register is named, held in that one).
    bool named = r.type == dMem || r.type == dMemFixed || isRegDesc(r, rEBX);
    OptRecord rec{tp, edxState, ecxState, named ? r : Desc{-1, 0}, jmpExit, true, true};
    if (r.type != dReg) rec.reg = reg;
    if (!branchReturn) addAction(returnExit ? akCondJump : akJump, branch, top - 2, jmpExit, &rec);
    if (!returnExit) {
      rec.fixup = jccExit;
      rec.wide = doubles || through;
      // Through a jump, the fall-through lies past other code: an ordinary
      // conditional jump (the stack below was flushed before the operands).
      if (through) addAction(akCondJump, fallThrough, top - 2, jccExit, &rec);
      else addAction(doubles ? akInlineExit : akInlineExitShort, fallThrough, top - 2, jccExit, &rec);
      if (through) throughJumpBranches++;
    }
  }
  r = dreg(rEBX);
  optReset();
  edxState = ecxState = stUnknown;
  return true;
}

bool tEqNeq(int index, const uint8_t *nextPc, int top) {
  Desc &r = stackSim[top - 1];
  const Desc a = stackSim[top];
  tStackFlush(top - 2, flushAll);
  if (a.type == dReg) {
    tStackCompare(r, descReg(a));
  } else if (r.type == dReg) {
    tStackCompare(a, descReg(r));
  } else {
    tStackLoad(a, rEBX);
    tStackCompare(r, rEBX);
  }
  Cond cc = index == 19 ? ccNE : ccE;
  const uint8_t *branch;
  if (lookBranch(nextPc, &branch) || tBranchThroughJump(nextPc)) {
    r = Desc{dFlags, 0x70u | cc};  // the short jcc's opcode
    return true;
  }
  Label isTrue, done;
  jccLabel(e, cc, isTrue, true);
  movRI(e, rEBX, tFalse);
  jmpLabel(e, done, true);
  bindLabel(e, isTrue);
  movRI(e, rEBX, tTrue);
  bindLabel(e, done);
  r = dreg(rEBX);
  return true;
}

}  // namespace

// `^size = 0`, before the frame build (at the no-check entry: the receiver
// is a heap object of the method's class, so the slot is in its body):
//
//   mov eax, [ebx] ; mov eax, [eax+4i] ; test al, 2 ; je build
//   cmp eax, c ; jcc t ; mov ebx, false ; ret
//   t: mov ebx, true ; ret
//   build: the frame and the ordinary code
//
// A variable that is no SmallInteger takes the ordinary code, which sends.
// Nothing from the entry to the ret is a safe point, as in a frameless
// accessor.
void tFramelessTest(bool heapReceivers) {
  if (!enableFramelessTests || !heapReceivers || tVInfo.block || tVInfo.primitive >= 0 || tVInfo.numTemps ||
      tVInfo.numArgs || tVInfo.contextAccess || tVInfo.handler || tVInfo.unwind || tsMaxIndex < 7)
    return;
  TestShape t = mhTestShape(tVInfo.firstByte, (size_t)(tVInfo.end - tVInfo.firstByte));
  if (t.special < 0 || t.slot >= tVInfo.instVarLimit) return;
  tNeedRoom(48);
  Label build, isTrue;
  movRM(e, rEAX, rEBX, 0);
  movRM(e, rEAX, rEAX, (int32_t)(4 * t.slot));
  testALI8(e, 2);
  jccLabel(e, ccE, build, true);
  cmpRI(e, rEAX, (int32_t)smallIntegerOop(t.value));
  jccLabel(e, conditions[t.special].whenTrue, isTrue, true);
  movRI(e, rEBX, tFalse);
  ret(e);
  bindLabel(e, isTrue);
  movRI(e, rEBX, tTrue);
  ret(e);
  bindLabel(e, build);
  framelessTests++;
}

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
