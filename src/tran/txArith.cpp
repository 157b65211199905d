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
// and for a Float then once more to single) with no switch per operation.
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

constexpr uint32_t maxQuotient = 0x20000000;  // 2^29: the one quotient that does not fit

void checkArgument(TxJumps &fail) {
  txCheckReceiver(TxReceiver::smallInteger, fail);
  for (uint8_t x : {0x0F, 0xBA, 0xE6, 0x01}) b1(x);  // bt esi, 1
  fail.add8(jAE);
}
void checkDivisor(TxJumps &fail) {
  for (uint8_t x : {0x83, 0xFE, 0x03}) b1(x);  // cmp esi, 3
  fail.add8(jE);
}
void bytes(std::initializer_list<uint8_t> list) {
  for (uint8_t x : list) b1(x);
}

uint8_t *emitAddSub(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  checkArgument(fail);
  // mov edx, esi; sub edx, 3; mov edi, ebx; add/sub edi, edx; jo fail; mov ebx, edi; ret
  bytes({0x89, 0xF2, 0x83, 0xEA, 0x03, 0x89, 0xDF, (uint8_t)(d->number == 1 ? 0x03 : 0x2B), 0xFA});
  fail.add8(jO);
  bytes({0x89, 0xFB, 0xC3});
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitCompare(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  static const uint8_t conditions[] = {jL, jG, jLE, jGE, jE, jNE};
  tp = out;
  TxJumps fail;
  checkArgument(fail);
  bytes({0x3B, 0xDE, conditions[d->number - 3], 0x00});
  tp = txMakeBoolean(tp);
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitMultiply(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, overflow;
  checkArgument(fail);
  // mov edx, ebx; sar ebx, 2; sub esi, 3; imul ebx, esi; jo ovf; add ebx, 3; ret
  bytes({0x89, 0xDA, 0xC1, 0xFB, 0x02, 0x83, 0xEE, 0x03, 0x0F, 0xAF, 0xDE});
  overflow.add8(jO);
  bytes({0x83, 0xC3, 0x03, 0xC3});
  overflow.land();
  bytes({0x83, 0xC6, 0x03, 0x89, 0xD3});  // add esi, 3; mov ebx, edx
  txFailExit(fail, d, ignores, true);
  return tp;
}

// The divisions of 11-13: ESI and EBX lose their tags (the quotient of the
// two is the quotient of the values), EDX keeps the divisor; the quotient
// goes to EBX (12, 13) and the remainder (times 4) to ESI.
void divide(bool keepQuotient) {
  bytes({0x83, 0xEE, 0x03, 0x83, 0xEB, 0x03, 0x89, 0xF2});  // sub esi, 3; sub ebx, 3; mov edx, esi
  bytes({0x50, 0x52, 0x89, 0xD8, 0x99, 0xF7, 0xFE});       // push eax; push edx; mov eax, ebx; cdq; idiv esi
  if (keepQuotient) bytes({0x89, 0xC3});                   // mov ebx, eax
  bytes({0x89, 0xD6, 0x5A, 0x58});                          // mov esi, edx; pop edx; pop eax
}

uint8_t *emitDivision(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, overflow, tag, done;
  checkArgument(fail);
  checkDivisor(fail);
  switch (d->number) {
    case 10:
      // mov edx, ebx; sar edx, 2; mov edi, esi; sar edi, 2
      bytes({0x89, 0xDA, 0xC1, 0xFA, 0x02, 0x89, 0xF7, 0xC1, 0xFF, 0x02});
      // push eax; mov eax, edx; cdq; idiv edi; mov edi, edx; mov edx, eax; pop eax
      bytes({0x50, 0x89, 0xD0, 0x99, 0xF7, 0xFF, 0x89, 0xD7, 0x89, 0xC2, 0x58});
      bytes({0x85, 0xFF});
      fail.add8(jNE);
      bytes({0x81, 0xFA});
      l4(maxQuotient);
      fail.add8(jGE);
      bytes({0x8D, 0x1C, 0x95, 0x03, 0x00, 0x00, 0x00, 0xC3});  // lea ebx, [edx*4+3]; ret
      break;
    case 11:
      divide(false);
      bytes({0x85, 0xF6});
      done.add8(jE);
      bytes({0x31, 0xF2});  // xor edx, esi
      done.add8(jGE);
      bytes({0x31, 0xF2, 0x01, 0xD6});  // xor edx, esi; add esi, edx
      done.land();
      bytes({0x8D, 0x5E, 0x03, 0xC3});  // lea ebx, [esi+3]; ret
      break;
    case 12: {
      divide(true);
      TxJumps nonZero;
      bytes({0x85, 0xF6});
      nonZero.add8(jNE);
      bytes({0x81, 0xFB});
      l4(maxQuotient);
      tag.add8(jNE);
      overflow.add8(jShort);
      nonZero.land();
      bytes({0x31, 0xF2});
      tag.add8(jGE);
      bytes({0x4B});  // dec ebx
      tag.land();
      bytes({0x8D, 0x1C, 0x9D, 0x03, 0x00, 0x00, 0x00, 0xC3});  // lea ebx, [ebx*4+3]; ret
      break;
    }
    case 13:
      divide(true);
      bytes({0x81, 0xFB});
      l4(maxQuotient);
      overflow.add8(jE);
      bytes({0x8D, 0x1C, 0x9D, 0x03, 0x00, 0x00, 0x00, 0xC3});
      break;
  }
  if (overflow.n) {
    // -2^29 // -1: the operands come back as the constants they were.
    overflow.land();
    b1(0xBB);
    l4(0x80000003);
    b1(0xBE);
    l4(0xFFFFFFFF);
  }
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitBitOp(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  checkArgument(fail);
  switch (d->number) {
    case 14: bytes({0x21, 0xF3, 0xC3}); break;
    case 15: bytes({0x09, 0xF3, 0xC3}); break;
    default: bytes({0x31, 0xF3, 0x83, 0xC3, 0x03, 0xC3}); break;
  }
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitShift(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, left, clamped, big, zero, overflow;
  checkArgument(fail);
  bytes({0xC1, 0xFE, 0x02, 0x85, 0xF6});  // sar esi, 2; test esi, esi
  left.add8(jG);
  bytes({0xF7, 0xDE, 0x83, 0xFE, 0x1E});  // neg esi; cmp esi, 30
  clamped.add8(jLE);
  bytes({0xBE, 0x1E, 0x00, 0x00, 0x00});  // mov esi, 30
  clamped.land();
  bytes({0x87, 0xF1, 0xD3, 0xFB, 0x87, 0xF1, 0x83, 0xCB, 0x03, 0xC3});  // xchg; sar ebx, cl; xchg; or ebx, 3; ret
  left.land();
  bytes({0x83, 0xFE, 0x1E});  // cmp esi, 30
  big.add8(jGE);
  // sub ebx, 3; mov edx, ebx; xchg esi, ecx; shl ebx, cl; mov eax, ebx; sar eax, cl; xchg esi, ecx; cmp eax, edx
  bytes({0x83, 0xEB, 0x03, 0x89, 0xDA, 0x87, 0xF1, 0xD3, 0xE3, 0x89, 0xD8, 0xD3, 0xF8, 0x87, 0xF1, 0x39, 0xD0});
  overflow.add8(jNE);
  bytes({0x83, 0xC3, 0x03});
  uint8_t *answer = tp;
  b1(0xC3);
  overflow.land();
  bytes({0x8D, 0x5A, 0x03});  // lea ebx, [edx+3]
  TxJumps retag;
  retag.add8(jShort);
  big.land();
  bytes({0x83, 0xFB, 0x03, jE});  // cmp ebx, 3; je answer (0 shifted is 0)
  b1((uint8_t)(int8_t)(answer - (tp + 1)));
  retag.land();
  bytes({0x8D, 0x34, 0xB5, 0x03, 0x00, 0x00, 0x00});  // lea esi, [esi*4+3]
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitHashStep(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  bytes({0xC1, 0xFB, 0x02, 0xBE});  // sar ebx, 2; mov esi, 1664525
  l4(1664525);
  bytes({0x0F, 0xAF, 0xDE, 0x81, 0xE3, 0xFF, 0xFF, 0xFF, 0x0F});  // imul ebx, esi; and ebx, 0xfffffff
  bytes({0x8D, 0x1C, 0x9D, 0x03, 0x00, 0x00, 0x00, 0xC3});
  return tp;
}

// ---- Float and Double ----

bool isDoubleRow(uint32_t n) { return n >= 561; }

// The x87 stack is empty whenever translated code runs (the C ABI leaves it
// so at every call and return). A float primitive frees st(7) and pushes its
// operand into it, and leaves with a popping store or comparison, so the
// stack is empty again and no register is left tagged in use. A failure exit
// resets the unit (fninit) whatever it holds.

// The argument onto the FPU stack when it is a Float (Double) of the literal
// class; a SmallInteger goes to the returned jumps, whose code
// (loadIntegerArgument) joins at the address that follows.
void loadFloatArgument(bool isDouble, TxJumps &immediate, TxJumps &fail) {
  bytes({0x0F, 0xBA, 0xE6, 0x00});  // bt esi, 0
  immediate.add32(jB & 0x0F);
  Oop cls = sysOop(isDouble ? doubleClassX : floatClassX);
  bytes({0x81, 0x7E, 0x04});  // cmp dword [esi+4], class
  l4(cls);
  genMapLit(cls, here(), -4);
  fail.add32(jNE & 0x0F);
  bytes({0x8B, 0x06, 0xDD, 0xC7});  // mov eax, [esi]; ffree st(7)
  bytes({(uint8_t)(isDouble ? 0xDD : 0xD9), 0x00});  // fld qword/dword [eax]
}

// Out of line: a SmallInteger argument converted exactly (as the C twins take
// it: the operation then rounds once), then back to join.
void loadIntegerArgument(TxJumps &immediate, TxJumps &fail, uint8_t *join) {
  immediate.land();
  bytes({0x0F, 0xBA, 0xE6, 0x01});  // bt esi, 1
  fail.add32(jAE & 0x0F);
  // mov eax, esi; sar eax, 2; push eax; ffree st(7); fild dword [esp]; add esp, 4
  bytes({0x89, 0xF0, 0xC1, 0xF8, 0x02, 0x50, 0xDD, 0xC7, 0xDB, 0x04, 0x24, 0x83, 0xC4, 0x04});
  b1(0xE9);  // jmp join
  l4((uint32_t)(join - (tp + 4)));
}

// The result on the FPU stack into a new Float (Double) in EDI, popped; unless
// IEEEInfNaN is set (or testInfNaN is clear), an infinity or NaN fails. Then
// answers it. EBX and ESI stay as they came until the answer, so every
// failure finds the receiver and argument. The header is whole before the
// body is stored, so an object abandoned by the test is ordinary garbage.
//   mov edi, [eden.cur]; lea ecx, [edi+size]; cmp ecx, limit; ja fail
//   mov [eden.cur], ecx; lea ecx, [edi+12]; mov [edi], ecx
//   mov dword [edi+4], class; mov dword [edi+8], flags; fstp [ecx]
void boxResult(bool isDouble, TxJumps &fail, bool testInfNaN) {
  uint32_t cur = (uint32_t)(uintptr_t)&eden.cur;
  bytes({0x8B, 0x3D});
  l4(cur);
  bytes({0x8D, 0x4F, (uint8_t)(isDouble ? 20 : 16)});
  bytes({0x81, 0xF9});
  l4(eden.limit);
  fail.add32(jA & 0x0F);
  bytes({0x89, 0x0D});
  l4(cur);
  bytes({0x8D, 0x4F, 0x0C, 0x89, 0x0F});
  Oop cls = sysOop(isDouble ? doubleClassX : floatClassX);
  bytes({0xC7, 0x47, 0x04});
  l4(cls);
  genMapLit(cls, here(), -4);
  bytes({0xC7, 0x47, 0x08});
  l4(isDouble ? 0x08080000 : 0x08040000);
  bytes({(uint8_t)(isDouble ? 0xDD : 0xD9), 0x19});  // fstp qword/dword [ecx]
  if (testInfNaN && !IEEEInfNaN) {
    bytes({0x8B, 0x41, (uint8_t)(isDouble ? 4 : 0)});  // mov eax, [ecx (+4)]
    b1(0x25);
    l4(isDouble ? 0x7FF00000 : 0x7F800000);  // and eax, mask
    b1(0x3D);
    l4(isDouble ? 0x7FF00000 : 0x7F800000);  // cmp eax, mask
    fail.add32(jE & 0x0F);
  }
  bytes({0x89, 0xFB, 0xC3});  // mov ebx, edi; ret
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
  bytes({0x8B, 0x03});  // mov eax, [ebx]
  uint8_t memOp = isDouble ? 0xDC : 0xD8;
  if (op == 41 || op == 42 || op == 49 || op == 50) {
    static const uint8_t modrm[] = {0x00, 0x28, 0, 0, 0, 0, 0, 0, 0x08, 0x38};  // fadd, fsubr, fmul, fdivr [eax]
    bytes({memOp, modrm[op - 41]});
    boxResult(isDouble, fail, true);
  } else {
    // fcomp [eax]; fnstsw ax; sahf: the argument (st(0)) against the receiver, popped
    bytes({memOp, 0x18, 0xDF, 0xE0, 0x9E});
    b1(jP);
    b1(0);
    uint8_t *parity = tp;
    static const uint8_t conditions[] = {jA, jB, jAE, jBE, jE, jNE};
    b1(conditions[op - 43]);
    b1(0);
    uint8_t *taken = tp;
    tp = txMakeBoolean(tp);
    // Unordered: false, except for not-equal.
    parity[-1] = (uint8_t)((op == 48 ? taken + 6 : taken) - parity);
  }
  loadIntegerArgument(immediate, fail, join);
  txFailExit(fail, d, 0, false, true);
  return tp;
}

uint8_t *emitConvert(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  if (!enableTFP) return txUseCPrim(d, tp, 0);
  bool isDouble = d->number == 589;
  TxJumps fail;
  txCheckReceiver(TxReceiver::smallInteger, fail);
  // mov eax, ebx; sar eax, 2; push eax; ffree st(7); fild dword [esp]; add esp, 4
  bytes({0x89, 0xD8, 0xC1, 0xF8, 0x02, 0x50, 0xDD, 0xC7, 0xDB, 0x04, 0x24, 0x83, 0xC4, 0x04});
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
