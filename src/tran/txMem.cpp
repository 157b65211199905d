// Translated allocation, object and subscript primitives, and the inline
// eden allocation that they and the float primitives share.
//
// Inline allocation bumps eden's cur and compares the new end with eden's
// limit, which the code holds as an immediate: when the limit moves, all
// translated code is discarded (tranNoteEdenWarningThresholdChanged). The
// body is filled one word at a time, so that nothing is written past the new
// object even when it ends at the limit and the limit is eden's end.
//
// Subscript primitives read the body size from the header (or the word
// before the body for the extended, large and fixed size codes); the store
// primitives mask the immutable bit in with the size so that an immutable
// receiver fails the size test. Indices are untagged into EAX and never
// change ESI, so every failure exit finds the arguments as they came.
// Pointer stores run the store check inline; only its slow cases go to the
// C twin, which stores again and runs the whole check.
#include <optional>

#include "ext/exOption.h"
#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

uint32_t CreateArray, MakeCopyingBlock1;
uint32_t MakeFullBlock[2][2];
uint32_t threshold_refs[thresholdRefsMax];
uint32_t threshold_count;
int enableTranslatedByteCopy = 1;
uint32_t translatedByteCopies;

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer
uint32_t address(const void *p) { return (uint32_t)(uintptr_t)p; }

// The limit comparison of a run-time routine, repatched when eden's limit
// moves.
void recordThresholdRef(uint32_t cmpAddress) {
  if (cmpAddress < minNZoneRTPC || cmpAddress > maxNZonePC) return;  // the measuring pass
  if (threshold_count >= thresholdRefsMax) TAbortFunc("threshold_refs table too small", "src/tran/txmem", 914);
  threshold_refs[threshold_count++] = cmpAddress;
}

// The new object's end into EDI: ECX plus a constant size (sizeReg none) or
// plus the body bytes in sizeReg and the header.
constexpr std::optional<Reg> noSizeReg = std::nullopt;
void newEndToEdi(std::optional<Reg> sizeReg, uint32_t constantBytes) {
  if (!sizeReg) leaRMem(e, rEDI, memDisp32(rECX, (int32_t)constantBytes));
  else leaRMem(e, rEDI, memIndex(rECX, *sizeReg, 12));
}

// ECX := eden.cur; EDI := the new end; fail beyond eden's limit (a jump
// on jA that failIfAbove emits); eden.cur := EDI. A run-time routine records
// its compare with the limit (recordLimit).
template <class FailIfAbove>
void edenBumpThen(std::optional<Reg> sizeReg, uint32_t constantBytes, FailIfAbove failIfAbove, bool recordLimit) {
  movRA(e, rECX, address(&eden.cur));
  newEndToEdi(sizeReg, constantBytes);
  if (recordLimit) recordThresholdRef(here());
  cmpRI32(e, rEDI, eden.limit);
  failIfAbove();
  movAR(e, address(&eden.cur), rEDI);
}
void edenBump(std::optional<Reg> sizeReg, uint32_t constantBytes, TxJumps &fail, bool recordLimit = false) {
  edenBumpThen(sizeReg, constantBytes, [&] { fail.add32(jA & 0x0F); }, recordLimit);
}

// The data pointer into the header (header register H gets the header) and
// ECX to the body.
void linkBody(Reg header) {
  movRR(e, header, rECX);
  addRI(e, rECX, 12);
  movMR(e, header, 0, rECX);
}

void storeClassLiteral(Oop cls) {
  movRI(e, rEAX, cls);
  genMapLit(cls, here(), -4);
  movMR(e, rECX, -8, rEAX);
}

// The fill word at [ECX]: a constant, or the value of a register.
void storeFill(uint32_t word) { movMI(e, rECX, 0, word); }
void storeFill(Reg reg) { movMR(e, rECX, 0, reg); }

// Fills [ECX, EDI) with the fill, one word per step.
template <class Fill>
void fillTo(Fill fill) {
  TxJumps done;
  cmpRR39(e, rECX, rEDI);
  done.add8(jAE);
  Label loop;
  bindLabel(e, loop);
  storeFill(fill);
  addRI(e, rECX, 4);
  cmpRR39(e, rECX, rEDI);
  jccLabel(e, ccB, loop, true);
  done.land();
}

}  // namespace

void tAllocConstant(uint32_t flags, uint32_t bodyBytes, Reg headerReg, TxJumps &fail) {
  edenBump(noSizeReg, 12 + bodyBytes, fail);
  movMI(e, rECX, 8, flags);
  linkBody(headerReg);
}

void tAllocSlots(uint32_t slots, Label &fail) {
  edenBumpThen(noSizeReg, 12 + 4 * slots, [&] { jccLabel(e, ccA, fail); }, false);
  movMI(e, rECX, 8, (0x8000 + 4 * slots) << 16);
  leaRM(e, rEAX, rECX, 12);
  movMR(e, rECX, 0, rEAX);
  for (uint32_t i = 0; i < slots; i++) movMI(e, rECX, (int32_t)(12 + 4 * i), tNil);
}

uint8_t *tAllocFloat(TxPrimDescriptor *, TxJumps &fail, bool isDouble, Reg headerReg, uint8_t *out) {
  tp = out;
  tAllocConstant(isDouble ? 0x08080000 : 0x08040000, isDouble ? 8 : 4, headerReg, fail);
  storeClassLiteral(sysOop(isDouble ? doubleClassX : floatClassX));
  return tp;
}

namespace {

// ---- allocation and object primitives ----

uint8_t *emitPoint(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  TxJumps fail;
  tAllocConstant(0x80080000, 8, rEDX, fail);
  storeClassLiteral(sysOop(pointClassX));
  movMR(e, rECX, 0, rEBX);
  movMR(e, rECX, 4, rESI);
  movRR(e, rEBX, rEDX);
  ret(e);
  txFailExit(fail, d, 0, false);
  return tp;
}

// The flags word of a pointer object of the body bytes in sizeReg (the size
// code in the upper half) and class EBX into the header at ECX.
void pointerFlagsAndClass(Reg sizeReg) {
  movRI(e, rEAX, 0x8000);
  orRR09(e, rEAX, sizeReg);
  shlRI(e, rEAX, 16);
  movMR(e, rECX, 8, rEAX);
  movMR(e, rECX, 4, rEBX);
}

// A pointer object of the body size in sizeReg (bytes), class EBX, nil;
// answered in EBX.
void allocPointers(Reg sizeReg, TxJumps &fail) {
  edenBump(sizeReg, 0, fail);
  pointerFlagsAndClass(sizeReg);
  linkBody(rEDX);
  fillTo(tNil);
  movRR(e, rEBX, rEDX);
  ret(e);
}

uint8_t *emitBasicNew(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  TxJumps fail;
  txCheckReceiver(TxReceiver::aClass, fail);
  movRM(e, rECX, rEBX, 0);
  movRM(e, rESI, rECX, 8);
  movRR(e, rEAX, rESI);
  // The tag bits too: a class that has no instances may hold any format
  // (the C twin refuses one that is no SmallInteger), and the promised
  // receiver's is not tested before.
  andEAXI(e, 0x74003);
  cmpEAXI(e, 0x10003);
  fail.add32(jNE & 0x0F);
  // A class without named slots goes to the C twin, which refuses
  // SmallInteger, Character and the classes below them (their instances
  // would be heap objects that their methods take for immediates).
  andRI(e, rESI, 0x3FFC);
  fail.add32(jE & 0x0F);
  cmpRI(e, rESI, 0x400);
  fail.add32(jA & 0x0F);
  allocPointers(rESI, fail);
  txFailExit(fail, d, 0, false);
  return tp;
}

uint8_t *emitBasicNewIndexed(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  TxJumps fail, isBytes;
  txCheckReceiver(TxReceiver::aClass, fail);
  btRI(e, rESI, 1);
  fail.add32(jAE & 0x0F);
  testRR(e, rESI, rESI);
  fail.add32(jL & 0x0F);
  movRM(e, rECX, rEBX, 0);
  movRM(e, rEAX, rECX, 8);
  movRR(e, rEDX, rEAX);
  andRI(e, rEDX, 0x64003);  // with the tag bits, as for 70
  cmpRI(e, rEDX, 0x4003);
  fail.add32(jNE & 0x0F);
  testRI(e, rEAX, 0x10000);  // pointers
  isBytes.add32(jE & 0x0F);
  // named * 4 + 4n, with a carry check, at most 0x400 bytes
  andEAXI(e, 0x3FFC);
  leaRM(e, rEDX, rESI, -3);
  addRR01(e, rEAX, rEDX);
  fail.add32(jB & 0x0F);
  cmpEAXI(e, 0x400);
  fail.add32(jA & 0x0F);
  movRR(e, rEDX, rEAX);
  allocPointers(rEDX, fail);
  isBytes.land();
  // Bytes: no named slots (the C twin refuses a format that names some),
  // not the Float or Double class (each has one size, left to the C twin);
  // n at most 1021, the body rounded up to words, size field n.
  testRI(e, rEAX, 0x3FFC);
  fail.add32(jNE & 0x0F);
  for (int x : {floatClassX, doubleClassX}) {
    cmpRI32(e, rEBX, sysOop(x));
    genMapLit(sysOop(x), here(), -4);
    fail.add32(jE & 0x0F);
  }
  cmpRI(e, rESI, 0xFF7);
  fail.add32(jA & 0x0F);
  movRR(e, rEAX, rESI);  // n
  shrRI(e, rEAX, 2);
  leaRM(e, rEDX, rEAX, 3);  // (n + 3) & ~3
  andRI(e, rEDX, -4);
  edenBump(rEDX, 0, fail);
  shlRI(e, rEAX, 16);
  movMR(e, rECX, 8, rEAX);
  movMR(e, rECX, 4, rEBX);
  linkBody(rEDX);
  fillTo(0u);
  movRR(e, rEBX, rEDX);
  ret(e);
  txFailExit(fail, d, 0, false);
  return tp;
}

uint8_t *emitIdentityHash(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  TxJumps fail;
  testRI8(e, rEBX, 3);
  fail.add8(jNE);
  movRM(e, rESI, rEBX, 8);
  andRI(e, rESI, 0x3FFF);
  fail.add8(jE);
  shlRI(e, rESI, 2);
  leaRM(e, rEBX, rESI, 3);
  ret(e);
  txFailExit(fail, d, 0, false);
  return tp;
}

uint8_t *emitIdentity(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  cmpRR(e, rESI, rEBX);
  txAnswerBoolean(d->number == 109 ? ccNE : ccE);
  return tp;
}

uint8_t *emitClass(uint8_t *out, TxPrimDescriptor *, int) {
  tp = txGetClassTag(rEBX, out);
  ret(e);
  return tp;
}

// 410: the receiver's word with both tag bits set, as the C twin answers: a
// Character's code (tag 01 becomes 11), a SmallInteger itself, and a heap
// object its address divided by 4. Not an add of 2, even in Character's
// methods: a heap object can be an instance of Character too (basicNew,
// a class change), and its word plus 2 would be no object at all.
uint8_t *emitCharValue(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  orRI(e, rEBX, 3);
  ret(e);
  return tp;
}

uint8_t *emitCharacterFor(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  btRI(e, rESI, 1);
  fail.add8(jAE);
  testRR(e, rESI, rESI);
  fail.add8(jL);
  movRR(e, rEBX, rESI);
  subRI(e, rEBX, 2);
  ret(e);
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitTagBits(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  orRI(e, rEBX, 3);
  xorRI(e, rEBX, 0);
  ret(e);
  return tp;
}

uint8_t *emitMaxHash(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  movRI(e, rEBX, 0xFFFF);
  ret(e);
  return tp;
}

// ---- subscript primitives ----

// The receiver's body size in bytes into reg; for stores, an immutable
// receiver fails. With bytesOnly a pointer object fails too (the pointers
// bit kept by the mask fails the same test): a class below a byte class may
// have pointer instances, and a byte primitive inherited from it would read
// or write their references as bytes.
void tMoveSizeR(Reg reg, bool store, bool bytesOnly, TxJumps &fail, Reg object = rEBX) {
  TxJumps have;
  // The flags word's upper half: one instruction shorter than loading the
  // word and shifting it.
  movzxRM16(e, reg, object, 10);
  andRI(e, reg, (store ? 0xFFF : 0x7FF) | (bytesOnly ? 0x8000 : 0));
  cmpRI(e, reg, 0x7DF);
  have.add8(jBE);
  if (store || bytesOnly) {
    cmpRI(e, reg, 0x7FF);
    fail.add32(jA & 0x0F);
  }
  movRM(e, reg, object, 0);  // the size word before the body
  movRM(e, reg, reg, -4);
  have.land();
}

// EAX := index - 1 (the argument a SmallInteger, else fail).
void indexToEax(TxJumps &fail) {
  btRI(e, rESI, 1);
  fail.add32(jAE & 0x0F);
  movRR(e, rEAX, rESI);
  sarRI(e, rEAX, 2);
  decR(e, rEAX);
}

// The named slots times 4 of the receiver's class into ECX; a frame-bound
// context (odd class word) fails.
void namedBytesToEcx(TxJumps &fail) {
  movRM(e, rECX, rEBX, 4);
  testRI8(e, rECX, 1);
  fail.add32(jNE & 0x0F);
  movRM(e, rECX, rECX, 0);
  movRM(e, rECX, rECX, 8);
  andRI(e, rECX, 0x3FFC);
}

void testPointers(TxJumps &isBytes) {
  testMemI8(e, mem(rEBX, 11), 0x80);  // the flags word's pointers bit
  isBytes.add32(jE & 0x0F);
}

// EBX := the byte or 16-bit unit at ECX + EAX as a SmallInteger (tag 3) or
// a Character (tag 1); return.
void answerUnit(uint8_t width, uint8_t tag) {
  if (width == 1) movzxRMem8(e, rEBX, memIndex(rECX, rEAX));
  else movzxRMem16(e, rEBX, memIndex(rECX, rEAX));
  leaRMem(e, rEBX, memScaled(rEBX, 4, tag));
  ret(e);
}

// Stores the value in EDI, whose tag bits and range the mask tests, as a
// byte or 16-bit unit at the body plus EAX; answers the value.
void storeUnit(uint8_t width, uint32_t valueMask, uint8_t tag, TxJumps &fail, bool shortFail) {
  movRR(e, rECX, rEDI);
  andRI(e, rECX, (int32_t)valueMask);
  cmpRI(e, rECX, tag);
  if (shortFail) fail.add8(jNE);
  else fail.add32(jNE & 0x0F);
  movRM(e, rECX, rEBX, 0);
  movRR(e, rEDX, rEDI);
  shrRI(e, rEDX, 2);
  if (width == 1) movMemR8(e, memIndex(rECX, rEAX), rEDX);
  else movMemR16(e, memIndex(rECX, rEAX), rEDX);
  movRR(e, rEBX, rEDI);
  ret(e);
}

// 60, 61: slots of pointer objects (after the named ones), bytes of others.
uint8_t *emitAt(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  bool store = d->number == 61;
  TxJumps fail, isBytes;
  testRI8(e, rEBX, 1);
  fail.add32(jNE & 0x0F);
  btRI(e, rESI, 1);
  fail.add32(jAE & 0x0F);
  leaRM(e, rEAX, rESI, -7);  // 4(i-1) from the tagged index
  tMoveSizeR(rEDX, store, false, fail);
  testPointers(isBytes);
  namedBytesToEcx(fail);
  // 4(i-1) unsigned below size - named: one compare for both bounds (an
  // index below 1 wraps to a huge word), then the named slots are skipped.
  subRR29(e, rEDX, rECX);
  cmpRR39(e, rEAX, rEDX);
  fail.add32(jAE & 0x0F);
  // The slot lies at body + named + 4(i-1): the body pointer is added
  // straight from the header.
  addRMem(e, rECX, mem(rEBX));
  if (store) {
    movMemR(e, memIndex(rECX, rEAX), rEDI);
    // The barrier's slow cases go to the C twin, which stores again (the
    // same value) and runs the whole store check.
    tStoreCheck(rEBX, rEDI, rEDX, false, rECX, &fail, nullptr, false, nullptr);
    movRR(e, rEBX, rEDI);
  } else {
    movRMem(e, rEBX, memIndex(rECX, rEAX));
  }
  ret(e);
  isBytes.land();
  sarRI(e, rEAX, 2);  // i-1
  cmpRR39(e, rEAX, rEDX);
  fail.add32(jAE & 0x0F);
  if (store) {
    storeUnit(1, 0xFFFFFC03, 3, fail, false);
  } else {
    movRM(e, rECX, rEBX, 0);
    answerUnit(1, 3);
  }
  txFailExit(fail, d, ignores, !store);
  return tp;
}

uint8_t *emitSize(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, isBytes, answer;
  testRI8(e, rEBX, 1);
  fail.add32(jNE & 0x0F);
  tMoveSizeR(rEAX, false, false, fail);
  testPointers(isBytes);
  namedBytesToEcx(fail);
  subRR29(e, rEAX, rECX);
  shrRI(e, rEAX, 2);
  answer.add8(jNE);
  movRM(e, rECX, rEBX, 4);  // no indexed slots: the class must be indexable
  movRM(e, rECX, rECX, 0);
  testMemI(e, mem(rECX, 8), 0x4000);
  fail.add32(jE & 0x0F);
  isBytes.land();
  answer.land();
  leaRMem(e, rEBX, memScaled(rEAX, 4, 3));
  ret(e);
  txFailExit(fail, d, ignores, true);
  return tp;
}

// Units of 1 or 2 bytes as Characters or SmallIntegers: 63, 64, 412, 413,
// 420, 421, 423, 424.
struct UnitPrim {
  uint16_t number;
  uint8_t width;
  bool store, character;
  uint32_t valueMask;  // value & mask must equal the tag (stores)
};
const UnitPrim unitPrims[] = {
    {63, 1, false, true, 0},       {64, 1, true, true, 0xFFFFFC03},  {412, 2, false, true, 0},
    {413, 2, true, true, 0xFFFC0003}, {420, 1, false, false, 0},   {421, 1, true, false, 0xFFFFFC03},
    {423, 2, false, false, 0},     {424, 2, true, false, 0xFFFC0003},
};

uint8_t *emitUnit(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  const UnitPrim *u = nullptr;
  for (const UnitPrim &p : unitPrims)
    if (p.number == d->number) u = &p;
  TxJumps fail;
  txCheckReceiver(TxReceiver::byteObject, fail);
  indexToEax(fail);
  if (u->width == 2) addRR01(e, rEAX, rEAX);
  tMoveSizeR(rEDX, u->store, true, fail);
  // Whole units only: the odd last byte of a body is no unit (the C twin
  // counts size / 2 units).
  if (u->width == 2) andRI(e, rEDX, -2);
  cmpRR39(e, rEAX, rEDX);
  fail.add8(jAE);
  uint8_t tag = u->character ? 1 : 3;
  if (u->store) {
    storeUnit(u->width, u->valueMask, tag, fail, true);
  } else {
    movRM(e, rECX, rEBX, 0);
    answerUnit(u->width, tag);
  }
  txFailExit(fail, d, ignores, true);
  return tp;
}

// 65: no inline code; always the C twin, also when the method drops the
// failure code (the Smalltalk code alone would not answer as the twin does).
uint8_t *emitStreamNext(uint8_t *out, TxPrimDescriptor *d, int) { return txUseCPrim(d, out, 0); }

// EAX := the stream's position (slot 1), ECX := slot `limitSlot`, both
// SmallIntegers; EDX the stream's body.
void streamPositionAndLimit(uint8_t limitSlot, TxJumps &fail) {
  movRM(e, rEDX, rEBX, 0);
  movRM(e, rEAX, rEDX, 4);
  movRM(e, rECX, rEDX, 4 * limitSlot);
  btRI(e, rEAX, 1);
  fail.add32(jAE & 0x0F);
  btRI(e, rECX, 1);
  fail.add32(jAE & 0x0F);
}

uint8_t *emitStreamNextPut(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  txCheckReceiver(TxReceiver::streamOf4, fail);
  testRI(e, rESI, 0xFFFFFC02);  // not a Character below 256
  fail.add32(jNE & 0x0F);
  testMemI(e, mem(rEBX, 8), 0x08000000);  // the stream immutable
  fail.add32(jNE & 0x0F);
  streamPositionAndLimit(3, fail);
  cmpRR39(e, rEAX, rECX);
  fail.add32(jGE & 0x0F);
  // The collection: a ByteString (the literal class), position below its
  // size, not immutable.
  movRM(e, rECX, rEDX, 0);
  testRI8(e, rECX, 3);
  fail.add32(jNE & 0x0F);
  Oop byteString = sysOop(byteStringClassX);
  cmpMemI32(e, mem(rECX, 4), byteString);
  genMapLit(byteString, here(), -4);
  fail.add32(jNE & 0x0F);
  // ecx: the collection; its size (store form) into edi after saving it.
  pushR(e, rEDI);
  pushR(e, rEBX);
  movRR(e, rEBX, rECX);
  TxJumps restoreFail;
  tMoveSizeR(rEDI, true, true, restoreFail);
  movRR(e, rECX, rEAX);
  sarRI(e, rECX, 2);
  cmpRR39(e, rECX, rEDI);
  restoreFail.add32(jAE & 0x0F);
  movRM(e, rEDI, rEBX, 0);
  movRR(e, rEAX, rESI);
  shrRI(e, rEAX, 2);
  movMemR8(e, memIndex(rEDI, rECX), rEAX);
  popR(e, rEBX);
  popR(e, rEDI);
  addMemI(e, mem(rEDX, 4), 4);  // the position
  movRR(e, rEBX, rESI);
  ret(e);
  restoreFail.land();
  popR(e, rEBX);
  popR(e, rEDI);
  txFailExit(fail, d, ignores, true);
  return tp;
}

// 105: bytes start..stop of a byte object replaced by those of another of
// its class from repStart on. A send of four arguments leaves start and
// stop above the return address (with the receiver's word beneath them),
// the replacement in ESI and repStart in EDI; success returns past the
// three words. The inline code moves a range of at least one byte between
// two objects, or downwards within one, with rep movsd and rep movsb; an
// empty range, a move upwards within one body (which must run backwards)
// and every failure go to the C twin, which answers as it always did. An
// immutable receiver fails the size test (the store form), as the twin
// fails it for a range that is not empty.
uint8_t *emitByteCopy(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  if (!enableTranslatedByteCopy) return txUseCPrim(d, tp, 1);
  translatedByteCopies++;
  TxJumps fail, restore, copy;
  txCheckReceiver(TxReceiver::byteObject, fail);
  // The replacement: a heap object of the receiver's class without pointers.
  btRI(e, rESI, 0);
  fail.add32(jB & 0x0F);
  movRM(e, rEAX, rEBX, 4);
  cmpRMem(e, rEAX, mem(rESI, 4));
  fail.add32(jNE & 0x0F);
  testMemI8(e, mem(rESI, 11), 0x80);
  fail.add32(jNE & 0x0F);
  // start, stop and repStart SmallIntegers: tag bit 1 in all three.
  movRM(e, rEAX, rESP, 8);
  movRM(e, rECX, rESP, 4);
  movRR(e, rEDX, rEAX);
  andRR(e, rEDX, rECX);
  andRR(e, rEDX, rEDI);
  testRI8(e, rEDX, 2);
  fail.add32(jE & 0x0F);
  // EAX := start - 1 and EDX := repStart - 1, neither negative; ECX := the
  // count, stop - start + 1, at least 1.
  subRI(e, rEAX, 7);
  fail.add32(jL & 0x0F);
  sarRI(e, rEAX, 2);
  sarRI(e, rECX, 2);
  subRR(e, rECX, rEAX);
  fail.add32(jLE & 0x0F);
  movRR(e, rEDX, rEDI);
  subRI(e, rEDX, 7);
  fail.add32(jL & 0x0F);
  sarRI(e, rEDX, 2);
  // EDI is the scratch register from here; its value comes back before the
  // C twin runs. Both ends lie within their bodies (unsigned: a count
  // beyond a size borrows).
  pushR(e, rEDI);
  tMoveSizeR(rEDI, false, false, restore, rESI);
  subRR(e, rEDI, rECX);
  restore.add32(jB & 0x0F);
  cmpRR(e, rEDI, rEDX);
  restore.add32(jB & 0x0F);
  tMoveSizeR(rEDI, true, true, restore);
  subRR(e, rEDI, rECX);
  restore.add32(jB & 0x0F);
  cmpRR(e, rEDI, rEAX);
  restore.add32(jB & 0x0F);
  cmpRR(e, rEBX, rESI);
  copy.add8(jNE);
  cmpRR(e, rEAX, rEDX);
  restore.add32(jA & 0x0F);
  copy.land();
  movRM(e, rEDI, rEBX, 0);
  addRR(e, rEDI, rEAX);
  movRM(e, rESI, rESI, 0);
  addRR(e, rESI, rEDX);
  // Words, then the last 0-3 bytes; forwards this is sound for any move
  // downwards within one body too (each word is read before it is written).
  movRR(e, rEAX, rECX);
  shrRI(e, rECX, 2);
  repMovsd(e);
  movRR(e, rECX, rEAX);
  andRI(e, rECX, 3);
  repMovsb(e);
  popR(e, rEDI);
  retN(e, 12);
  restore.land();
  popR(e, rEDI);
  txFailExit(fail, d, ignores, false);
  return tp;
}

uint8_t *emitStreamAtEnd(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  txCheckReceiver(TxReceiver::streamOf3, fail);
  streamPositionAndLimit(2, fail);
  cmpRR39(e, rEAX, rECX);
  txAnswerBoolean(ccGE);
  txFailExit(fail, d, ignores, true);
  return tp;
}

// Copies a Float's or Double's body from [EDX] to [ECX] through EAX.
void copyFloatBody(bool isDouble) {
  movRM(e, rEAX, rEDX, 0);
  movMR(e, rECX, 0, rEAX);
  if (isDouble) {
    movRM(e, rEAX, rEDX, 4);
    movMR(e, rECX, 4, rEAX);
  }
}

// Typed values at a byte index: 540 (u16), 544 (u32 as a SmallInteger),
// 548-551 (Float and Double, read and written).
uint8_t *emitTyped(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  uint32_t n = d->number;
  bool store = n == 549 || n == 551;
  bool isDouble = n == 550 || n == 551;
  uint32_t width = n == 540 ? 2 : isDouble ? 8 : 4;
  TxJumps fail;
  txCheckReceiver(TxReceiver::byteObject, fail);
  indexToEax(fail);
  tMoveSizeR(rEDX, store, true, fail);
  cmpRR39(e, rEAX, rEDX);
  fail.add32(jAE & 0x0F);
  leaRM(e, rECX, rEDX, -(int32_t)width);
  cmpRR39(e, rEAX, rECX);
  fail.add32(jG & 0x0F);
  if (n == 540) {
    movRM(e, rECX, rEBX, 0);
    answerUnit(2, 3);
  } else if (n == 544) {
    movRM(e, rECX, rEBX, 0);
    movRMem(e, rECX, memIndex(rECX, rEAX));
    cmpRI(e, rECX, 0x20000000);
    fail.add32(jAE & 0x0F);
    leaRMem(e, rEBX, memScaled(rECX, 4, 3));
    ret(e);
  } else if (!store) {
    // Copy through EDX (the source address) into a new Float or Double.
    movRM(e, rEDX, rEBX, 0);
    addRR01(e, rEDX, rEAX);
    tp = tAllocFloat(d, fail, isDouble, rEAX, tp);
    copyFloatBody(isDouble);
    if (!IEEEInfNaN) {
      // The exponent all ones: an infinity or a NaN, which the C twin refuses.
      uint32_t exponent = isDouble ? 0x7FF00000 : 0x7F800000;
      movRMem(e, rEAX, memDisp8(rECX, isDouble ? 4 : 0));
      andEAXI(e, exponent);
      cmpEAXI(e, exponent);
      fail.add32(jE & 0x0F);
    }
    leaRM(e, rEBX, rECX, -12);
    ret(e);
  } else {
    Oop cls = sysOop(isDouble ? doubleClassX : floatClassX);
    testRI(e, rEDI, 3);
    fail.add32(jNE & 0x0F);
    cmpMemI32(e, mem(rEDI, 4), cls);
    genMapLit(cls, here(), -4);
    fail.add32(jNE & 0x0F);
    movRM(e, rECX, rEBX, 0);  // the destination
    addRR01(e, rECX, rEAX);
    movRM(e, rEDX, rEDI, 0);  // the value's body
    copyFloatBody(isDouble);
    movRR(e, rEBX, rEDI);
    ret(e);
  }
  txFailExit(fail, d, ignores, n == 540);
  return tp;
}

}  // namespace

TxPrimDescriptor txAllocPrims[] = {
    {18, 1, 0, emitPoint, nullptr, nullptr},           {70, 0, 0, emitBasicNew, nullptr, nullptr},
    {71, 1, 0, emitBasicNewIndexed, nullptr, nullptr}, {75, 0, 0, emitIdentityHash, nullptr, nullptr},
    {109, 1, 192, emitIdentity, nullptr, nullptr},     {110, 1, 192, emitIdentity, nullptr, nullptr},
    {111, 0, 192, emitClass, nullptr, nullptr},        {410, 0, 192, emitCharValue, nullptr, nullptr},
    {411, 1, 0, emitCharacterFor, nullptr, nullptr},   {820, 0, 192, emitTagBits, nullptr, nullptr},
    {1065, 0, 192, emitMaxHash, nullptr, nullptr},     {0, 0, 0, nullptr, nullptr, nullptr},
};

TxPrimDescriptor txSubscriptPrims[] = {
    {60, 1, 0, emitAt, nullptr, nullptr},        {61, 2, 0, emitAt, nullptr, nullptr},
    {62, 0, 0, emitSize, nullptr, nullptr},      {63, 1, 0, emitUnit, nullptr, nullptr},
    {64, 2, 0, emitUnit, nullptr, nullptr},      {65, 0, 0, emitStreamNext, nullptr, nullptr},
    {66, 1, 0, emitStreamNextPut, nullptr, nullptr}, {67, 0, 0, emitStreamAtEnd, nullptr, nullptr},
    {412, 1, 0, emitUnit, nullptr, nullptr},     {413, 2, 0, emitUnit, nullptr, nullptr},
    {420, 1, 0, emitUnit, nullptr, nullptr},     {421, 2, 0, emitUnit, nullptr, nullptr},
    {423, 1, 0, emitUnit, nullptr, nullptr},     {424, 2, 0, emitUnit, nullptr, nullptr},
    {540, 1, 0, emitTyped, nullptr, nullptr},    {544, 1, 0, emitTyped, nullptr, nullptr},
    {548, 1, 0, emitTyped, nullptr, nullptr},    {549, 2, 0, emitTyped, nullptr, nullptr},
    {550, 1, 0, emitTyped, nullptr, nullptr},    {551, 2, 0, emitTyped, nullptr, nullptr},
    {105, 4, 0, emitByteCopy, nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

namespace {

// The routines' allocation: EDI is saved around it; with no room the
// routine leaves for its C glue with every register as it came.
void routineAllocation(std::optional<Reg> sizeReg, uint32_t constantBytes, GlueEntry glue) {
  pushR(e, rEDI);
  movRA(e, rECX, address(&eden.cur));
  newEndToEdi(sizeReg, constantBytes);
  recordThresholdRef(here());
  cmpRI32(e, rEDI, eden.limit);
  TxJumps room;
  room.add8(jBE);
  popR(e, rEDI);
  pushI(e, glueAddress(glue));  // return into the glue
  ret(e);
  room.land();
  movAR(e, address(&eden.cur), rEDI);
}

// "create array": EBX the class, ESI the body bytes, EDX the fill.
void emitCreateArray(void) {
  routineAllocation(rESI, 0, rtCreateArray);
  pointerFlagsAndClass(rESI);
  linkBody(rEAX);
  fillTo(rEDX);
  movRR(e, rEBX, rEAX);
  popR(e, rEDI);
  ret(e);
}

// "make copying block 1 value": EBX the compiled block, ESI the copied value.
void emitMakeCopyingBlock1(void) {
  routineAllocation(noSizeReg, 24, rtMakeCopyingBlock1);
  movMI(e, rECX, 8, 0x800C0000);
  linkBody(rEAX);
  movRA(e, rEDX, address(&sysOopRegistry));
  movRM(e, rEDI, rEDX, 4 * blockClassX);  // the block class
  movMR(e, rECX, -8, rEDI);
  movRM(e, rEDI, rEDX, 4 * nilOopX);  // nil
  movMR(e, rECX, 0, rEBX);  // slots: block, nil, value
  movMR(e, rECX, 4, rEDI);
  movMR(e, rECX, 8, rESI);
  movRR(e, rEBX, rEAX);
  popR(e, rEDI);
  ret(e);
}

// "make full block", k = copies + 2 * (the frame is a block's): EBX the
// compiled block, EBP the creating frame, with one copied value (copies 1)
// pushed beneath the return address. The closure's outer context is the
// frame's context; a frame without one gets a hybrid context here, filled as
// frameMakeHybrid fills it, in the same eden bump as the closure. A page's
// bottom frame (its caller fp is the page's root marker, which holds 0) and
// an eden without room leave for the C glue with the stack and EBX as they
// came (ESI the value count), which then does the whole job.
void emitMakeFullBlock(int k) {
  bool copies = k & 1, blockFrame = k & 2;
  constexpr uint32_t contextBytes = 12 + contextBodyBytes, closureBytes = 12 + 12;
  TxJumps slow, haveContext, fill;
  pushR(e, rEDI);
  movRM(e, rEAX, rEBP, frameNMethodOffset);
  testRI8(e, rEAX, 1);
  haveContext.add8(jNE);
  movRM(e, rEDX, rEBP, 0);  // the caller's fp
  cmpMemI(e, mem(rEDX), 0);
  slow.add32(jE & 0x0F);
  edenBump(noSizeReg, contextBytes + closureBytes, slow, true);
  // The context: method, pc (caller fp + 1), sender (fp + 1), receiver,
  // sp 0, stack nil; then the frame refers to it.
  movMI(e, rECX, 8, fHasPtrs | (contextBodyBytes << fSizeShift));
  movMI(e, rECX, 4, blockFrame ? hybridBlockContextClassWord : hybridMethodContextClassWord);
  leaRM(e, rEDI, rECX, 12);
  movMR(e, rECX, 0, rEDI);
  movRM(e, rEDI, rEAX, nmMethodOffset);
  movMR(e, rECX, 12 + 4 * ctxMethod, rEDI);
  incR(e, rEDX);
  movMR(e, rECX, 12 + 4 * ctxPc, rEDX);
  leaRM(e, rEDX, rEBP, 1);
  movMR(e, rECX, 12 + 4 * ctxSender, rEDX);
  movRM(e, rEDX, rEBP, frameReceiverOffset);
  movMR(e, rECX, 12 + 4 * ctxReceiver, rEDX);
  movMI(e, rECX, 12 + 4 * ctxSp, smallIntegerOop(0));
  movRA(e, rEDX, address(&sysOopRegistry));
  movRM(e, rEDX, rEDX, 4 * nilOopX);
  movMR(e, rECX, 12 + 4 * ctxStack, rEDX);
  movMR(e, rEBP, frameContextOffset, rECX);
  incR(e, rEAX);
  movMR(e, rEBP, frameNMethodOffset, rEAX);
  movRR(e, rEDX, rECX);
  addRI(e, rECX, (int32_t)contextBytes);
  fill.add8(jShort);
  haveContext.land();
  movRM(e, rEDX, rEBP, frameContextOffset);
  edenBump(noSizeReg, closureBytes, slow, true);
  fill.land();
  // The closure at ECX: compiled block, the context in EDX, the copied value.
  movMI(e, rECX, 8, fHasPtrs | (12u << fSizeShift));
  leaRM(e, rEDI, rECX, 12);
  movMR(e, rECX, 0, rEDI);
  movRA(e, rEDI, address(&sysOopRegistry));
  movRM(e, rEAX, rEDI, 4 * blockClassX);
  movMR(e, rECX, 4, rEAX);
  movMR(e, rECX, 12, rEBX);
  movMR(e, rECX, 16, rEDX);
  if (copies) movRM(e, rEAX, rESP, 8);  // beneath EDI and the return address
  else movRM(e, rEAX, rEDI, 4 * nilOopX);
  movMR(e, rECX, 20, rEAX);
  movRR(e, rEBX, rECX);
  popR(e, rEDI);
  if (copies) retN(e, 4);  // the copied value goes too
  else ret(e);
  slow.land();
  popR(e, rEDI);
  if (copies) movRI(e, rESI, 1);
  pushI(e, glueAddress(copies ? rtMakeFullCopyingBlock : rtMakeFullBlock));
  ret(e);
}

// The block routines share one routine block (the run-time routines' symbol
// table is full): the copying block of one value first, then the four forms
// of the full block and the routines that fill block-value caches, each
// entry recorded as it is emitted (the last pass's stand).
void emitBlockRoutines(void) {
  emitMakeCopyingBlock1();
  for (int k = 0; k < 4; k++) {
    MakeFullBlock[k & 1][k >> 1] = here();
    emitMakeFullBlock(k);
  }
  emitBlockValueArms();
}

}  // namespace

extern "C" {

void initTxMemPrims(int mode, TxRegisterFn reg) {
  CreateArray = glueAddress(rtCreateArray);
  MakeCopyingBlock1 = glueAddress(rtMakeCopyingBlock1);
  for (auto &byFrame : MakeFullBlock) byFrame[0] = byFrame[1] = 0;
  for (uint32_t &arm : BlockValueArm) arm = 0;
  blockCacheWrites = blockCacheWritesPerScavenge;
  if (!mode) return;
  threshold_count = 0;
  CreateArray = tGenerate(emitCreateArray, "create array");
  reg(txAllocPrims, mode, pkTranslated);
  MakeCopyingBlock1 = tGenerate(emitBlockRoutines, "make copying block 1 value");
}

void initTxSubscriptPrims(int mode, TxRegisterFn reg) { reg(txSubscriptPrims, mode, pkTranslated); }

void tranNoteEdenWarningThresholdChanged(void) {
  reInitNMethods();
  for (uint32_t i = 0; i < threshold_count; i++) {
    memcpy((void *)(uintptr_t)(threshold_refs[i] + 2), &eden.limit, 4);  // cmp r, imm32: opcode, ModRM, imm
    rtFlushICache();
  }
}

}  // extern "C"
