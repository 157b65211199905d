// Translated arithmetic primitives: SmallInteger 1-17 and 1747, Float 40-50
// and Double 561-570, 589.
//
// The SmallInteger primitives belong to SmallInteger, so only the argument
// is tested (tag bit 1); in a method of another class the receiver is tested
// first (txCheckReceiver), as the float primitives test theirs. The hash
// step 1747 reads any receiver word safely and has no test. Every failure
// exit restores the receiver and the
// argument first; where a register was overwritten with a known value the
// emitter reloads it. The float primitives run on the x87 stack, box their
// results in eden and reset the FPU before they call their C twins. They
// rely on the engine thread's x87 control word (prim/prFpu.h): rounding to
// 53 bits, so that each result is rounded as the C twins round it (in double,
// and for a Float then once more to single) with no switch per operation;
// the two cases where that is not the exactly rounded result go to the C
// twins (boxResult, loadIntegerArgument).
#include "mman/mmImage.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "prim/prFloat.h"
#include "prim/prFpu.h"
#include "ext/exOption.h"
#include "ext/exStart.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

const uint16_t txFPUDoublePrecision = fpuEnginePrecision;

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

constexpr uint32_t maxQuotient = 0x20000000;  // 2^29: the one quotient that does not fit

void checkArgument(TxJumps &fail) {
  txCheckReceiver(TxReceiver::smallInteger, fail);
  btRI(e, rESI, 1);
  fail.add8(jAE);
}
void checkDivisor(TxJumps &fail) {
  cmpRI(e, rESI, 3);
  fail.add8(jE);
}

// reg := SmallInteger value*4 + 3, and answer it (lea reg, [value*4+3]; ret).
void answerTagged(Reg reg, Reg value) {
  leaRMem(e, reg, memScaled(value, 4, 3));
  ret(e);
}

uint8_t *emitAddSub(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  checkArgument(fail);
  movRR(e, rEDX, rESI);
  subRI(e, rEDX, 3);
  movRR(e, rEDI, rEBX);
  if (d->number == 1) addRR(e, rEDI, rEDX);
  else subRR(e, rEDI, rEDX);
  fail.add8(jO);
  movRR(e, rEBX, rEDI);
  ret(e);
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitCompare(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  static const Cond conditions[] = {ccL, ccG, ccLE, ccGE, ccE, ccNE};
  tp = out;
  TxJumps fail;
  checkArgument(fail);
  cmpRR(e, rEBX, rESI);
  txAnswerBoolean(conditions[d->number - 3]);
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitMultiply(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, overflow;
  checkArgument(fail);
  movRR(e, rEDX, rEBX);
  sarRI(e, rEBX, 2);
  subRI(e, rESI, 3);
  imulRR(e, rEBX, rESI);
  overflow.add8(jO);
  addRI(e, rEBX, 3);
  ret(e);
  overflow.land();
  addRI(e, rESI, 3);
  movRR(e, rEBX, rEDX);
  txFailExit(fail, d, ignores, true);
  return tp;
}

// The divisions of 11-13: ESI and EBX lose their tags (the quotient of the
// two is the quotient of the values), EDX keeps the divisor; the quotient
// goes to EBX (12, 13) and the remainder (times 4) to ESI.
void divide(bool keepQuotient) {
  subRI(e, rESI, 3);
  subRI(e, rEBX, 3);
  movRR(e, rEDX, rESI);
  pushR(e, rEAX);
  pushR(e, rEDX);
  movRR(e, rEAX, rEBX);
  cdq(e);
  idivR(e, rESI);
  if (keepQuotient) movRR(e, rEBX, rEAX);
  movRR(e, rESI, rEDX);
  popR(e, rEDX);
  popR(e, rEAX);
}

uint8_t *emitDivision(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, overflow, tag, done;
  checkArgument(fail);
  checkDivisor(fail);
  switch (d->number) {
    case 10:
      // The untagged values into EDX and EDI; the quotient to EDX, the remainder to EDI.
      movRR(e, rEDX, rEBX);
      sarRI(e, rEDX, 2);
      movRR(e, rEDI, rESI);
      sarRI(e, rEDI, 2);
      pushR(e, rEAX);
      movRR(e, rEAX, rEDX);
      cdq(e);
      idivR(e, rEDI);
      movRR(e, rEDI, rEDX);
      movRR(e, rEDX, rEAX);
      popR(e, rEAX);
      testRR(e, rEDI, rEDI);
      fail.add8(jNE);
      cmpRI32(e, rEDX, maxQuotient);
      fail.add8(jGE);
      answerTagged(rEBX, rEDX);
      break;
    case 11:
      divide(false);
      testRR(e, rESI, rESI);
      done.add8(jE);
      xorRR31(e, rEDX, rESI);
      done.add8(jGE);
      xorRR31(e, rEDX, rESI);
      addRR01(e, rESI, rEDX);
      done.land();
      leaRM(e, rEBX, rESI, 3);
      ret(e);
      break;
    case 12: {
      divide(true);
      TxJumps nonZero;
      testRR(e, rESI, rESI);
      nonZero.add8(jNE);
      cmpRI32(e, rEBX, maxQuotient);
      tag.add8(jNE);
      overflow.add8(jShort);
      nonZero.land();
      xorRR31(e, rEDX, rESI);
      tag.add8(jGE);
      decR(e, rEBX);
      tag.land();
      answerTagged(rEBX, rEBX);
      break;
    }
    case 13:
      divide(true);
      cmpRI32(e, rEBX, maxQuotient);
      overflow.add8(jE);
      answerTagged(rEBX, rEBX);
      break;
  }
  if (overflow.n) {
    // -2^29 // -1: the operands come back as the constants they were.
    overflow.land();
    movRI(e, rEBX, 0x80000003);
    movRI(e, rESI, 0xFFFFFFFF);
  }
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitBitOp(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  checkArgument(fail);
  switch (d->number) {
    case 14: andRR21(e, rEBX, rESI); break;
    case 15: orRR09(e, rEBX, rESI); break;
    default:
      xorRR31(e, rEBX, rESI);
      addRI(e, rEBX, 3);
      break;
  }
  ret(e);
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitShift(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, left, clamped, big, zero, overflow;
  checkArgument(fail);
  sarRI(e, rESI, 2);
  testRR(e, rESI, rESI);
  left.add8(jG);
  // Right: by at most 30, through CL (ECX is swapped with ESI around the shift).
  negR(e, rESI);
  cmpRI(e, rESI, 30);
  clamped.add8(jLE);
  movRI(e, rESI, 30);
  clamped.land();
  xchgRR(e, rECX, rESI);
  sarRCL(e, rEBX);
  xchgRR(e, rECX, rESI);
  orRI(e, rEBX, 3);
  ret(e);
  left.land();
  cmpRI(e, rESI, 30);
  big.add8(jGE);
  // Left: shifted back, the value must come out as it went in.
  subRI(e, rEBX, 3);
  movRR(e, rEDX, rEBX);
  xchgRR(e, rECX, rESI);
  shlRCL(e, rEBX);
  movRR(e, rEAX, rEBX);
  sarRCL(e, rEAX);
  xchgRR(e, rECX, rESI);
  cmpRR39(e, rEAX, rEDX);
  overflow.add8(jNE);
  addRI(e, rEBX, 3);
  Label answer;
  bindLabel(e, answer);
  ret(e);
  overflow.land();
  leaRM(e, rEBX, rEDX, 3);
  TxJumps retag;
  retag.add8(jShort);
  big.land();
  cmpRI(e, rEBX, 3);
  jccLabel(e, ccE, answer, true);  // 0 shifted is 0
  retag.land();
  leaRMem(e, rESI, memScaled(rESI, 4, 3));
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitHashStep(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  sarRI(e, rEBX, 2);
  movRI(e, rESI, 1664525);
  imulRR(e, rEBX, rESI);
  andRI(e, rEBX, 0x0FFFFFFF);
  answerTagged(rEBX, rEBX);
  return tp;
}

// ---- Float and Double ----

bool isDoubleRow(uint32_t n) { return n >= 561; }

// The x87 stack is empty whenever translated code runs (the C ABI leaves it
// so at every call and return). A float primitive frees st(7) and pushes its
// operand into it, and leaves with a popping store or comparison, so the
// stack is empty again and no register is left tagged in use. A failure exit
// resets the unit (fninit) whatever it holds.

// The x87 memory operations on a Double's qword or a Float's dword.
void fpuLoad(bool isDouble, const Mem &m) {
  if (isDouble) fldM64(e, m);
  else fldM32(e, m);
}
void fpuOp(bool isDouble, FpuOp op, const Mem &m) {
  if (isDouble) fpuOpM64(e, op, m);
  else fpuOpM32(e, op, m);
}
void fpuStorePop(bool isDouble, const Mem &m) {
  if (isDouble) fstpM64(e, m);
  else fstpM32(e, m);
}

// The SmallInteger in reg, converted exactly, into st(7) (EAX is lost).
void loadSmallInteger(Reg reg) {
  movRR(e, rEAX, reg);
  sarRI(e, rEAX, 2);
  pushR(e, rEAX);
  ffreeST(e, 7);
  fildM32(e, mem(rESP));
  addRI(e, rESP, 4);
}

// The argument onto the FPU stack when it is a Float (Double) of the literal
// class; a SmallInteger goes to the returned jumps, whose code
// (loadIntegerArgument) joins at the address that follows.
void loadFloatArgument(bool isDouble, TxJumps &immediate, TxJumps &fail) {
  btRI(e, rESI, 0);
  immediate.add32(ccB);
  Oop cls = sysOop(isDouble ? doubleClassX : floatClassX);
  cmpMemI32(e, mem(rESI, 4), cls);
  genMapLit(cls, here(), -4);
  fail.add32(ccNE);
  movRM(e, rEAX, rESI, 0);
  ffreeST(e, 7);
  fpuLoad(isDouble, mem(rEAX));
}

// Out of line: a SmallInteger argument converted exactly (as the C twins take
// it: the operation then rounds once), then back to join. With wide set (a
// Float sum or difference) an integer beyond 2^24 in magnitude, which single
// precision cannot hold, goes to the C twin instead: the sum rounded to 53
// bits and then to 24 can differ from the sum rounded once.
void loadIntegerArgument(TxJumps &immediate, TxJumps &fail, uint8_t *join, bool wide) {
  immediate.land();
  btRI(e, rESI, 1);
  fail.add32(ccAE);
  if (wide) {
    // The tagged word 4v + 3 with -2^24 <= v <= 2^24: 4v + 2^26 unsigned at most 2^27.
    leaRMem(e, rEAX, memDisp32(rESI, (1 << 26) - 3));
    cmpRI32(e, rEAX, 1 << 27);
    fail.add32(ccA);
  }
  loadSmallInteger(rESI);
  jmpAbs(e, (uint32_t)(uintptr_t)join);
}

// The result on the FPU stack into a new Float (Double) in EDI, popped, and
// answered. A computed result (computed) that is an infinity or a NaN goes
// to the C twin (which fails it unless IEEEInfNaN is set); so does a
// computed Double below the smallest normal one whose store rounded: the x87
// unit rounds to 53 bits with its own wide exponent range, and the store
// would round such a result a second time where SSE2 rounds once. EBX and
// ESI stay as they came until the answer, so every failure finds the
// receiver and argument. The header is whole before the body is stored, so
// an object abandoned by a test is ordinary garbage.
void boxResult(bool isDouble, TxJumps &fail, bool computed) {
  uint32_t cur = (uint32_t)(uintptr_t)&eden.cur;
  movRA(e, rEDI, cur);
  leaRM(e, rECX, rEDI, isDouble ? 20 : 16);
  cmpRI32(e, rECX, eden.limit);
  fail.add32(ccA);
  movAR(e, cur, rECX);
  leaRM(e, rECX, rEDI, 12);
  movMR(e, rEDI, 0, rECX);
  Oop cls = sysOop(isDouble ? doubleClassX : floatClassX);
  movMI(e, rEDI, 4, cls);
  genMapLit(cls, here(), -4);
  movMI(e, rEDI, 8, isDouble ? 0x08080000 : 0x08040000);
  fpuStorePop(isDouble, mem(rECX));
  // An infinity or a NaN (the exponent all ones) goes to the C twin, which
  // fails it unless IEEEInfNaN is set and answers it otherwise: which NaN an
  // operation on two NaNs answers is the unit's choice (the x87 unit takes
  // the larger payload, SSE2 an operand by its position), so the C twin's
  // is the one answered.
  Label failed;
  if (computed && isDouble) {
    tSiteStoredDoubleTest(e, memDisp8(rECX, 4), failed);
    if (IEEEInfNaN) {
      movRMem(e, rEAX, memDisp8(rECX, 4));
      andEAXI(e, 0x7FF00000);
      cmpEAXI(e, 0x7FF00000);
      fail.add32(ccE);
    }
  } else if (computed) {
    movRMem(e, rEAX, memDisp8(rECX, 0));
    andEAXI(e, 0x7F800000);
    cmpEAXI(e, 0x7F800000);
    fail.add32(ccE);
  }
  movRR(e, rEBX, rEDI);
  ret(e);
  if (computed && isDouble) {
    bindLabel(e, failed);
    fail.addJmp32();
  }
}

uint8_t *emitFloatOp(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  if (!enableTFP) return txUseCPrim(d, tp, 0);
  bool isDouble = isDoubleRow(d->number);
  uint32_t op = isDouble ? d->number - 520 : d->number;  // 41-50
  TxJumps fail, immediate;
  txCheckReceiver(isDouble ? TxReceiver::doubleObject : TxReceiver::floatObject, fail);
  loadFloatArgument(isDouble, immediate, fail);
  uint8_t *join = tp;
  movRM(e, rEAX, rEBX, 0);
  if (op == 41 || op == 42 || op == 49 || op == 50) {
    // The argument (st(0)) with the receiver: + - * /
    static const FpuOp ops[] = {fpuAdd, fpuSubr, fpuAdd, fpuAdd, fpuAdd, fpuAdd, fpuAdd, fpuAdd, fpuMul, fpuDivr};
    fpuOp(isDouble, ops[op - 41], mem(rEAX));
    boxResult(isDouble, fail, true);
  } else {
    // The argument (st(0)) against the receiver, popped.
    fpuOp(isDouble, fpuComp, mem(rEAX));
    fnstswAX(e);
    sahf(e);
    static const Cond conditions[] = {ccA, ccB, ccAE, ccBE, ccE, ccNE};
    TxAnswers answers;
    // Unordered: false, except for not-equal.
    jccLabel(e, ccP, op == 48 ? answers.trueAnswer : answers.falseAnswer, true);
    txAnswerBoolean(conditions[op - 43], answers);
  }
  loadIntegerArgument(immediate, fail, join, !isDouble && (op == 41 || op == 42));
  txFailExit(fail, d, 0, false, true);
  return tp;
}

uint8_t *emitConvert(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  if (!enableTFP) return txUseCPrim(d, tp, 0);
  bool isDouble = d->number == 589;
  TxJumps fail;
  txCheckReceiver(TxReceiver::smallInteger, fail);
  loadSmallInteger(rEBX);
  boxResult(isDouble, fail, false);
  txFailExit(fail, d, 0, false, true);
  return tp;
}

constexpr uint8_t floatMask = 2 << 5;

}  // namespace

TxPrimDescriptor txArithPrims[] = {
    {1, 1, 1, emitAddSub, nullptr, nullptr},      {2, 1, 1, emitAddSub, nullptr, nullptr},
    {3, 1, 1, emitCompare, nullptr, nullptr},     {4, 1, 1, emitCompare, nullptr, nullptr},
    {5, 1, 1, emitCompare, nullptr, nullptr},     {6, 1, 1, emitCompare, nullptr, nullptr},
    {7, 1, 1, emitCompare, nullptr, nullptr},     {8, 1, 1, emitCompare, nullptr, nullptr},
    {9, 1, 1, emitMultiply, nullptr, nullptr},    {1747, 0, 1, emitHashStep, nullptr, nullptr},
    {10, 1, 1, emitDivision, nullptr, nullptr},   {11, 1, 1, emitDivision, nullptr, nullptr},
    {12, 1, 1, emitDivision, nullptr, nullptr},   {13, 1, 1, emitDivision, nullptr, nullptr},
    {14, 1, 1, emitBitOp, nullptr, nullptr},      {15, 1, 1, emitBitOp, nullptr, nullptr},
    {16, 1, 1, emitBitOp, nullptr, nullptr},      {17, 1, 1, emitShift, nullptr, nullptr},
    {40, floatMask, 1, emitConvert, nullptr, nullptr}, {589, floatMask, 1, emitConvert, nullptr, nullptr},
    {41, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {42, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {43, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {44, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {45, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {46, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {47, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {48, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {49, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {50, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {561, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {562, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {563, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {564, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {565, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {566, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {567, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {568, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {569, floatMask | 1, 0, emitFloatOp, nullptr, nullptr}, {570, floatMask | 1, 0, emitFloatOp, nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

extern "C" void initTxArithPrims(int mode, TxRegisterFn reg) {
  if (mode) reg(txArithPrims, mode, pkTranslated);
}
