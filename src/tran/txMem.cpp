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
#include "ext/exOption.h"
#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

uint32_t CreateArray, MakeCopyingBlock1;
uint32_t threshold_refs[4];
uint32_t threshold_count;

namespace {

void bytes(std::initializer_list<uint8_t> list) {
  for (uint8_t x : list) b1(x);
}
uint32_t address(const void *p) { return (uint32_t)(uintptr_t)p; }

// The limit comparison of a run-time routine, repatched when eden's limit
// moves.
void recordThresholdRef(uint32_t cmpAddress) {
  if (cmpAddress < minNZoneRTPC || cmpAddress > maxNZonePC) return;  // the measuring pass
  if (threshold_count >= 4) TAbortFunc("threshold_refs table too small", "src/tran/txmem", 914);
  threshold_refs[threshold_count++] = cmpAddress;
}

// mov ecx, [eden.cur]; lea edi, [ecx + size] (or [sizeReg + ecx + 12]);
// cmp edi, limit; ja fail; mov [eden.cur], edi.
void edenBump(int sizeReg, uint32_t constantBytes, TxJumps &fail) {
  b1(0x8B);
  b1(0x0D);
  l4(address(&eden.cur));
  if (sizeReg < 0) {
    b1(0x8D);
    b1(0xB9);
    l4(constantBytes);
  } else {
    bytes({0x8D, 0x7C, (uint8_t)((sizeReg << 3) | 1), 0x0C});  // lea edi, [ecx + reg + 12]
  }
  b1(0x81);
  b1(0xFF);
  l4(eden.limit);
  fail.add32(jA & 0x0F);
  b1(0x89);
  b1(0x3D);
  l4(address(&eden.cur));
}

// The data pointer into the header (header register H gets the header) and
// ECX to the body.
void linkBody(int headerReg) {
  b1(0x89);
  b1(0xC8 | headerReg);  // mov H, ecx
  bytes({0x83, 0xC1, 0x0C});
  b1(0x89);
  b1(0x08 | headerReg);  // mov [H], ecx
}

void storeClassLiteral(Oop cls) {
  b1(0xB8);
  l4(cls);
  genMapLit(cls, here(), -4);
  bytes({0x89, 0x41, 0xF8});  // mov [ecx-8], eax
}

// Fills [ECX, EDI) with the fill word, one word per step.
void fillTo(uint32_t fill) {
  TxJumps done;
  bytes({0x39, 0xF9});  // cmp ecx, edi
  done.add8(jAE);
  uint8_t *loop = tp;
  b1(0xC7);
  b1(0x01);
  l4(fill);  // mov dword [ecx], fill
  bytes({0x83, 0xC1, 0x04, 0x39, 0xF9, jB});
  b1((uint8_t)(int8_t)(loop - (tp + 1)));
  done.land();
}

}  // namespace

void tAllocConstant(uint32_t flags, uint32_t bodyBytes, int headerReg, TxJumps &fail) {
  edenBump(-1, 12 + bodyBytes, fail);
  bytes({0xC7, 0x41, 0x08});
  l4(flags);
  linkBody(headerReg);
}

uint8_t *tAllocFloat(TxPrimDescriptor *, TxJumps &fail, bool isDouble, int headerReg, uint8_t *out) {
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
  tAllocConstant(0x80080000, 8, 2, fail);
  storeClassLiteral(sysOop(pointClassX));
  bytes({0x89, 0x19, 0x89, 0x71, 0x04, 0x89, 0xD3, 0xC3});  // mov [ecx], ebx; mov [ecx+4], esi; mov ebx, edx; ret
  txFailExit(fail, d, 0, false);
  return tp;
}

// A pointer object of the body size in sizeReg (bytes), class EBX, nil.
void allocPointers(int sizeReg, TxJumps &fail) {
  edenBump(sizeReg, 0, fail);
  b1(0xB8);
  l4(0x8000);
  bytes({0x09, (uint8_t)(0xC0 | (sizeReg << 3)), 0xC1, 0xE0, 0x10, 0x89, 0x41, 0x08});  // or eax, R; shl eax, 16
  bytes({0x89, 0x59, 0x04});  // mov [ecx+4], ebx
  linkBody(2);
  fillTo(tNil);
  bytes({0x89, 0xD3, 0xC3});  // mov ebx, edx; ret
}

uint8_t *emitBasicNew(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  TxJumps fail;
  txCheckReceiver(TxReceiver::aClass, fail);
  bytes({0x8B, 0x0B, 0x8B, 0x71, 0x08, 0x89, 0xF0, 0x25});  // mov ecx, [ebx]; mov esi, [ecx+8]; mov eax, esi; and eax,
  l4(0x74000);
  b1(0x3D);
  l4(0x10000);
  fail.add32(jNE & 0x0F);
  bytes({0x81, 0xE6});
  l4(0x3FFC);
  bytes({0x81, 0xFE});
  l4(0x400);
  fail.add32(jA & 0x0F);
  allocPointers(6, fail);
  txFailExit(fail, d, 0, false);
  return tp;
}

uint8_t *emitBasicNewIndexed(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  TxJumps fail, isBytes;
  txCheckReceiver(TxReceiver::aClass, fail);
  bytes({0x0F, 0xBA, 0xE6, 0x01});  // bt esi, 1
  fail.add32(jAE & 0x0F);
  bytes({0x85, 0xF6});
  fail.add32(jL & 0x0F);
  bytes({0x8B, 0x0B, 0x8B, 0x41, 0x08, 0x89, 0xC2, 0x81, 0xE2});  // mov ecx, [ebx]; mov eax, [ecx+8]; mov edx, eax; and edx,
  l4(0x64000);
  bytes({0x81, 0xFA});
  l4(0x4000);
  fail.add32(jNE & 0x0F);
  b1(0xA9);
  l4(0x10000);  // test eax, pointers
  isBytes.add32(jE & 0x0F);
  // named * 4 + 4n, with a carry check, at most 0x400 bytes
  b1(0x25);
  l4(0x3FFC);
  bytes({0x8D, 0x56, 0xFD, 0x01, 0xD0});  // lea edx, [esi-3]; add eax, edx
  fail.add32(jB & 0x0F);
  b1(0x3D);
  l4(0x400);
  fail.add32(jA & 0x0F);
  bytes({0x89, 0xC2});  // mov edx, eax
  {
    edenBump(2, 0, fail);
    b1(0xB8);
    l4(0x8000);
    bytes({0x09, 0xD0, 0xC1, 0xE0, 0x10, 0x89, 0x41, 0x08, 0x89, 0x59, 0x04});
    linkBody(2);
    fillTo(tNil);
    bytes({0x89, 0xD3, 0xC3});
  }
  isBytes.land();
  // Bytes: not the Float or Double class (each has one size, left to the C
  // twin); n at most 1021, the body rounded up to words, size field n.
  for (int x : {floatClassX, doubleClassX}) {
    bytes({0x81, 0xFB});  // cmp ebx, class
    l4(sysOop(x));
    genMapLit(sysOop(x), here(), -4);
    fail.add32(jE & 0x0F);
  }
  bytes({0x81, 0xFE});
  l4(0xFF7);
  fail.add32(jA & 0x0F);
  bytes({0x89, 0xF0, 0xC1, 0xE8, 0x02, 0x8D, 0x50, 0x03, 0x83, 0xE2, 0xFC});  // eax = n; edx = (n+3) & ~3
  edenBump(2, 0, fail);
  bytes({0xC1, 0xE0, 0x10, 0x89, 0x41, 0x08, 0x89, 0x59, 0x04});  // shl eax, 16; flags; class
  linkBody(2);
  fillTo(0);
  bytes({0x89, 0xD3, 0xC3});
  txFailExit(fail, d, 0, false);
  return tp;
}

uint8_t *emitIdentityHash(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  TxJumps fail;
  bytes({0xF6, 0xC3, 0x03});
  fail.add8(jNE);
  bytes({0x8B, 0x73, 0x08, 0x81, 0xE6});
  l4(0x3FFF);
  fail.add8(jE);
  bytes({0xC1, 0xE6, 0x02, 0x8D, 0x5E, 0x03, 0xC3});
  txFailExit(fail, d, 0, false);
  return tp;
}

uint8_t *emitIdentity(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  bytes({0x3B, 0xF3, (uint8_t)(d->number == 109 ? jNE : jE), 0x00});
  return txMakeBoolean(tp);
}

uint8_t *emitClass(uint8_t *out, TxPrimDescriptor *, int) {
  tp = txGetClassTag(3, out);
  b1(0xC3);
  return tp;
}

// 410: a Character's code is its word plus 2 (tag 01 becomes 11); in a
// method of another class any receiver gets its tag bits set, as the C twin
// answers.
uint8_t *emitCharValue(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  if (tVInfo.owner == sysOop(characterClassX))
    bytes({0x83, 0xC3, 0x02, 0xC3});  // add ebx, 2; ret
  else
    bytes({0x83, 0xCB, 0x03, 0xC3});  // or ebx, 3; ret
  return tp;
}

uint8_t *emitCharacterFor(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  bytes({0x0F, 0xBA, 0xE6, 0x01});
  fail.add8(jAE);
  bytes({0x85, 0xF6});
  fail.add8(jL);
  bytes({0x89, 0xF3, 0x83, 0xEB, 0x02, 0xC3});
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitTagBits(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  bytes({0x83, 0xCB, 0x03, 0x83, 0xF3, 0x00, 0xC3});
  return tp;
}

uint8_t *emitMaxHash(uint8_t *out, TxPrimDescriptor *, int) {
  tp = out;
  b1(0xBB);
  l4(0xFFFF);
  b1(0xC3);
  return tp;
}

// ---- subscript primitives ----

// The receiver's body size in bytes into reg; for stores, an immutable
// receiver fails.
void tMoveSizeR(int reg, bool store, TxJumps &fail) {
  TxJumps have;
  // movzx R, word [ebx+10]: the flags word's upper half, one instruction
  // shorter than loading the word and shifting it.
  bytes({0x0F, 0xB7, (uint8_t)(0x43 | (reg << 3)), 0x0A, 0x81, (uint8_t)(0xE0 | reg)});
  l4(store ? 0xFFF : 0x7FF);
  bytes({0x81, (uint8_t)(0xF8 | reg)});
  l4(0x7DF);
  have.add8(jBE);
  if (store) {
    bytes({0x81, (uint8_t)(0xF8 | reg)});
    l4(0x7FF);
    fail.add32(jA & 0x0F);
  }
  b1(0x8B);
  b1(0x03 | (reg << 3));  // mov R, [ebx]
  b1(0x8B);
  b1(0x40 | (reg << 3) | reg);
  b1(0xFC);  // mov R, [R-4]
  have.land();
}

// EAX := index - 1 (the argument a SmallInteger, else fail).
void indexToEax(TxJumps &fail) {
  bytes({0x0F, 0xBA, 0xE6, 0x01});
  fail.add32(jAE & 0x0F);
  bytes({0x89, 0xF0, 0xC1, 0xF8, 0x02, 0x48});  // mov eax, esi; sar eax, 2; dec eax
}

// The named slots times 4 of the receiver's class into ECX; a frame-bound
// context (odd class word) fails.
void namedBytesToEcx(TxJumps &fail) {
  bytes({0x8B, 0x4B, 0x04, 0xF6, 0xC1, 0x01});  // mov ecx, [ebx+4]; test cl, 1
  fail.add32(jNE & 0x0F);
  bytes({0x8B, 0x09, 0x8B, 0x49, 0x08, 0x81, 0xE1});  // mov ecx, [ecx]; mov ecx, [ecx+8]; and ecx,
  l4(0x3FFC);
}

void testPointers(TxJumps &isBytes) {
  bytes({0xF6, 0x43, 0x0B, 0x80});  // test byte [ebx+11], 0x80
  isBytes.add32(jE & 0x0F);
}

// 60, 61: slots of pointer objects (after the named ones), bytes of others.
uint8_t *emitAt(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  bool store = d->number == 61;
  TxJumps fail, isBytes;
  bytes({0xF6, 0xC3, 0x01});
  fail.add32(jNE & 0x0F);
  bytes({0x0F, 0xBA, 0xE6, 0x01});
  fail.add32(jAE & 0x0F);
  bytes({0x8D, 0x46, 0xF9});  // lea eax, [esi-7]: 4(i-1) from the tagged index
  tMoveSizeR(2, store, fail);
  testPointers(isBytes);
  namedBytesToEcx(fail);
  // 4(i-1) unsigned below size - named: one compare for both bounds (an
  // index below 1 wraps to a huge word), then the named slots are skipped.
  bytes({0x29, 0xCA, 0x39, 0xD0});  // sub edx, ecx; cmp eax, edx
  fail.add32(jAE & 0x0F);
  // The slot lies at body + named + 4(i-1): the body pointer is added
  // straight from the header.
  bytes({0x03, 0x0B});  // add ecx, [ebx]
  if (store) {
    bytes({0x89, 0x3C, 0x01});  // mov [ecx+eax], edi
    // The barrier's slow cases go to the C twin, which stores again (the
    // same value) and runs the whole store check.
    tStoreCheck(3, 7, 2, false, 1, &fail, nullptr, false, nullptr);
    bytes({0x89, 0xFB, 0xC3});  // mov ebx, edi; ret
  } else {
    bytes({0x8B, 0x1C, 0x01, 0xC3});  // mov ebx, [ecx+eax]; ret
  }
  isBytes.land();
  bytes({0xC1, 0xF8, 0x02, 0x39, 0xD0});  // sar eax, 2 (i-1); cmp eax, edx
  fail.add32(jAE & 0x0F);
  if (store) {
    bytes({0x89, 0xF9, 0x81, 0xE1});
    l4(0xFFFFFC03);
    bytes({0x83, 0xF9, 0x03});
    fail.add32(jNE & 0x0F);
    bytes({0x8B, 0x0B, 0x89, 0xFA, 0xC1, 0xEA, 0x02, 0x88, 0x14, 0x01, 0x89, 0xFB, 0xC3});
  } else {
    bytes({0x8B, 0x0B, 0x0F, 0xB6, 0x1C, 0x01, 0x8D, 0x1C, 0x9D, 0x03, 0x00, 0x00, 0x00, 0xC3});
  }
  txFailExit(fail, d, ignores, !store);
  return tp;
}

uint8_t *emitSize(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail, isBytes, answer;
  bytes({0xF6, 0xC3, 0x01});
  fail.add32(jNE & 0x0F);
  tMoveSizeR(0, false, fail);
  testPointers(isBytes);
  namedBytesToEcx(fail);
  bytes({0x29, 0xC8, 0xC1, 0xE8, 0x02});  // sub eax, ecx; shr eax, 2
  answer.add8(jNE);
  bytes({0x8B, 0x4B, 0x04, 0x8B, 0x09, 0xF7, 0x41, 0x08});  // mov ecx, [ebx+4]; mov ecx, [ecx]; test [ecx+8],
  l4(0x4000);
  fail.add32(jE & 0x0F);
  isBytes.land();
  answer.land();
  bytes({0x8D, 0x1C, 0x85, 0x03, 0x00, 0x00, 0x00, 0xC3});  // lea ebx, [eax*4+3]; ret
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
  if (u->width == 2) bytes({0x01, 0xC0});  // add eax, eax
  tMoveSizeR(2, u->store, fail);
  bytes({0x39, 0xD0});
  fail.add8(jAE);
  uint8_t tag = u->character ? 1 : 3;
  if (u->store) {
    bytes({0x89, 0xF9, 0x81, 0xE1});
    l4(u->valueMask);
    bytes({0x83, 0xF9, tag});
    fail.add8(jNE);
    bytes({0x8B, 0x0B, 0x89, 0xFA, 0xC1, 0xEA, 0x02});  // mov ecx, [ebx]; mov edx, edi; shr edx, 2
    if (u->width == 1) bytes({0x88, 0x14, 0x01});
    else bytes({0x66, 0x89, 0x14, 0x01});
    bytes({0x89, 0xFB, 0xC3});
  } else {
    bytes({0x8B, 0x0B, 0x0F, (uint8_t)(u->width == 1 ? 0xB6 : 0xB7), 0x1C, 0x01});
    bytes({0x8D, 0x1C, 0x9D, tag, 0x00, 0x00, 0x00, 0xC3});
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
  bytes({0x8B, 0x13, 0x8B, 0x42, 0x04, 0x8B, 0x4A, (uint8_t)(4 * limitSlot)});
  bytes({0x0F, 0xBA, 0xE0, 0x01});
  fail.add32(jAE & 0x0F);
  bytes({0x0F, 0xBA, 0xE1, 0x01});
  fail.add32(jAE & 0x0F);
}

uint8_t *emitStreamNextPut(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  txCheckReceiver(TxReceiver::streamOf4, fail);
  bytes({0xF7, 0xC6});
  l4(0xFFFFFC02);  // test esi, ~Character below 256
  fail.add32(jNE & 0x0F);
  bytes({0xF7, 0x43, 0x08});
  l4(0x08000000);  // the stream immutable
  fail.add32(jNE & 0x0F);
  streamPositionAndLimit(3, fail);
  bytes({0x39, 0xC8});  // cmp eax, ecx
  fail.add32(jGE & 0x0F);
  // The collection: a ByteString (the literal class), position below its
  // size, not immutable.
  bytes({0x8B, 0x0A, 0xF6, 0xC1, 0x03});
  fail.add32(jNE & 0x0F);
  Oop byteString = sysOop(byteStringClassX);
  bytes({0x81, 0x79, 0x04});
  l4(byteString);
  genMapLit(byteString, here(), -4);
  fail.add32(jNE & 0x0F);
  // ecx: the collection; its size (store form) into edi after saving it.
  bytes({0x57, 0x53, 0x89, 0xCB});  // push edi; push ebx; mov ebx, ecx
  TxJumps restoreFail;
  tMoveSizeR(7, true, restoreFail);
  bytes({0x89, 0xC1, 0xC1, 0xF9, 0x02, 0x39, 0xF9});  // mov ecx, eax; sar ecx, 2; cmp ecx, edi
  restoreFail.add32(jAE & 0x0F);
  bytes({0x8B, 0x3B, 0x89, 0xF0, 0xC1, 0xE8, 0x02, 0x88, 0x04, 0x0F});  // mov edi, [ebx]; mov eax, esi; shr eax, 2; mov [edi+ecx], al
  bytes({0x5B, 0x5F, 0x83, 0x42, 0x04, 0x04, 0x89, 0xF3, 0xC3});  // pop ebx; pop edi; add dword [edx+4], 4; mov ebx, esi; ret
  restoreFail.land();
  bytes({0x5B, 0x5F});
  txFailExit(fail, d, ignores, true);
  return tp;
}

uint8_t *emitStreamAtEnd(uint8_t *out, TxPrimDescriptor *d, int ignores) {
  tp = out;
  TxJumps fail;
  txCheckReceiver(TxReceiver::streamOf3, fail);
  streamPositionAndLimit(2, fail);
  bytes({0x39, 0xC8, jGE, 0x00});
  tp = txMakeBoolean(tp);
  txFailExit(fail, d, ignores, true);
  return tp;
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
  tMoveSizeR(2, store, fail);
  bytes({0x39, 0xD0});
  fail.add32(jAE & 0x0F);
  bytes({0x8D, 0x4A, (uint8_t)(int8_t)-(int32_t)width, 0x39, 0xC8});  // lea ecx, [edx-width]; cmp eax, ecx
  fail.add32(jG & 0x0F);
  if (n == 540) {
    bytes({0x8B, 0x0B, 0x0F, 0xB7, 0x1C, 0x01, 0x8D, 0x1C, 0x9D, 0x03, 0x00, 0x00, 0x00, 0xC3});
  } else if (n == 544) {
    bytes({0x8B, 0x0B, 0x8B, 0x0C, 0x01, 0x81, 0xF9});
    l4(0x20000000);
    fail.add32(jAE & 0x0F);
    bytes({0x8D, 0x1C, 0x8D, 0x03, 0x00, 0x00, 0x00, 0xC3});
  } else if (!store) {
    // Copy through EDX (the source address) into a new Float or Double.
    bytes({0x8B, 0x13, 0x01, 0xC2});  // mov edx, [ebx]; add edx, eax
    tp = tAllocFloat(d, fail, isDouble, 0, tp);
    bytes({0x8B, 0x02, 0x89, 0x01});  // mov eax, [edx]; mov [ecx], eax
    if (isDouble) bytes({0x8B, 0x42, 0x04, 0x89, 0x41, 0x04});
    if (!IEEEInfNaN) {
      bytes({0x8B, 0x41, (uint8_t)(isDouble ? 4 : 0), 0x25});
      l4(isDouble ? 0x7FF00000 : 0x7F800000);
      b1(0x3D);
      l4(isDouble ? 0x7FF00000 : 0x7F800000);
      fail.add32(jE & 0x0F);
    }
    bytes({0x8D, 0x59, 0xF4, 0xC3});  // lea ebx, [ecx-12]; ret
  } else {
    Oop cls = sysOop(isDouble ? doubleClassX : floatClassX);
    bytes({0xF7, 0xC7, 0x03, 0x00, 0x00, 0x00});  // test edi, 3
    fail.add32(jNE & 0x0F);
    bytes({0x81, 0x7F, 0x04});
    l4(cls);
    genMapLit(cls, here(), -4);
    fail.add32(jNE & 0x0F);
    bytes({0x8B, 0x0B, 0x01, 0xC1, 0x8B, 0x17, 0x8B, 0x02, 0x89, 0x01});  // ecx := dest; edx := value body; copy
    if (isDouble) bytes({0x8B, 0x42, 0x04, 0x89, 0x41, 0x04});
    bytes({0x89, 0xFB, 0xC3});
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
    {0, 0, 0, nullptr, nullptr, nullptr},
};

namespace {

// The routines' allocation: EDI is saved around it; with no room the
// routine leaves for its C glue with every register as it came.
void routineAllocation(int sizeReg, uint32_t constantBytes, GlueEntry glue) {
  b1(0x57);  // push edi
  b1(0x8B);
  b1(0x0D);
  l4(address(&eden.cur));
  if (sizeReg < 0) {
    b1(0x8D);
    b1(0xB9);
    l4(constantBytes);
  } else {
    bytes({0x8D, 0x7C, (uint8_t)((sizeReg << 3) | 1), 0x0C});
  }
  recordThresholdRef(here());
  b1(0x81);
  b1(0xFF);
  l4(eden.limit);
  TxJumps room;
  room.add8(jBE);
  b1(0x5F);  // pop edi
  b1(0x68);
  l4(glueAddress(glue));
  b1(0xC3);
  room.land();
  b1(0x89);
  b1(0x3D);
  l4(address(&eden.cur));
}

// "create array": EBX the class, ESI the body bytes, EDX the fill.
void emitCreateArray(void) {
  routineAllocation(6, 0, rtCreateArray);
  b1(0xB8);
  l4(0x8000);
  bytes({0x09, 0xF0, 0xC1, 0xE0, 0x10, 0x89, 0x41, 0x08, 0x89, 0x59, 0x04});  // flags; class EBX
  linkBody(0);
  TxJumps done;
  bytes({0x39, 0xF9});
  done.add8(jAE);
  uint8_t *loop = tp;
  bytes({0x89, 0x11, 0x83, 0xC1, 0x04, 0x39, 0xF9, jB});  // mov [ecx], edx; add ecx, 4; cmp ecx, edi; jb
  b1((uint8_t)(int8_t)(loop - (tp + 1)));
  done.land();
  bytes({0x89, 0xC3, 0x5F, 0xC3});  // mov ebx, eax; pop edi; ret
}

// "make copying block 1 value": EBX the compiled block, ESI the copied value.
void emitMakeCopyingBlock1(void) {
  routineAllocation(-1, 24, rtMakeCopyingBlock1);
  bytes({0xC7, 0x41, 0x08});
  l4(0x800C0000);
  linkBody(0);
  b1(0x8B);
  b1(0x15);
  l4(address(&sysOopRegistry));                         // mov edx, [sysOopRegistry]
  bytes({0x8B, 0x7A, (uint8_t)(4 * blockClassX)});      // mov edi, [edx + block class slot]
  bytes({0x89, 0x79, 0xF8, 0x8B, 0x3A});                // mov [ecx-8], edi; mov edi, [edx] (nil)
  bytes({0x89, 0x19, 0x89, 0x79, 0x04, 0x89, 0x71, 0x08});  // slots: block, nil, value
  bytes({0x89, 0xC3, 0x5F, 0xC3});
}

}  // namespace

extern "C" {

void initTxMemPrims(int mode, TxRegisterFn reg) {
  CreateArray = glueAddress(rtCreateArray);
  MakeCopyingBlock1 = glueAddress(rtMakeCopyingBlock1);
  if (!mode) return;
  threshold_count = 0;
  CreateArray = tGenerate(emitCreateArray, "create array");
  reg(txAllocPrims, mode, pkTranslated);
  MakeCopyingBlock1 = tGenerate(emitMakeCopyingBlock1, "make copying block 1 value");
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
