// Translated primitives: registration, the shared emission helpers, and the
// control primitives (block evaluation 501-503, perform 511 and 512).
//
// The control primitives jump straight into the n-method that a single
// probe finds (the first n-method of the block's vToN bucket, or the method
// cache entry of the selector and class) and otherwise call their C twins,
// which commit; so their call is always followed by the offset word that
// leads the glue back to the n-method.
#include <algorithm>

#include "ext/exError.h"
#include "ext/exStart.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "prim/prFpu.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/rtSupport.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

int enableXTP;
int txPrimMode;

namespace {

void *descriptorFallback(const PrimEntry *entry) { return ((TxPrimDescriptor *)entry->function)->cFallback; }

// add reg, n in its shortest form (nothing for 0, inc for 1).
void addSmall(int reg, uint32_t n) {
  if (n == 0) return;
  if (n == 1) {
    b1(0x40 + reg);
    return;
  }
  b1(0x83);
  b1(0xC0 | reg);
  b1(n);
}

// 501-503: the closure's compiled block, its bucket in the table of its
// argument count, and the first n-method there.
uint8_t *emitBlockValue(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  uint32_t n = txArgCount(d);
  VToNTable &table = allVToNTables[std::min(n, 3u)];
  TxJumps miss;
  txCheckReceiver(TxReceiver::closure, miss);
  // The compiled block: the image may have stored anything in that slot.
  for (uint8_t x : {0x8B, 0x03, 0x8B, 0x10, 0xF6, 0xC2, 0x01}) b1(x);  // mov eax, [ebx]; mov edx, [eax]; test dl, 1
  miss.add8(jNE);
  for (uint8_t x : {0x8B, 0x4A, 0x08}) b1(x);
  if (table.mask < 128) {
    b1(0x83);
    b1(0xE1);
    b1(table.mask);
  } else {
    b1(0x81);
    b1(0xE1);
    l4(table.mask);
  }
  b1(0xB8);
  l4((uint32_t)(uintptr_t)table.buckets);
  for (uint8_t x : {0x8B, 0x0C, 0x88, 0x85, 0xC9}) b1(x);
  miss.add8(jE);
  for (uint8_t x : {0x3B, 0x51, 0x0C}) b1(x);
  miss.add8(jNE);
  addSmall(1, nMethodBlockEntry);
  b1(0xFF);
  b1(0xE1);
  miss.land();
  tp = txUseCPrim(d, tp, 1);
  return tp;
}

// One probe of the method cache for selector ESI and class EDX (ECX the
// entry offset): a match jumps to hit with EAX the n-method.
void performProbe(TxJumps &hit, TxJumps &miss) {
  b1(0xB8);
  l4((uint32_t)(uintptr_t)mCache);
  for (uint8_t x : {0x03, 0xC1, 0x3B, 0x10}) b1(x);
  miss.add32(jNE & 0x0F);
  for (uint8_t x : {0x8B, 0x40, 0x04, 0x3B, 0x70, 0x10}) b1(x);
}

// 511, 512: perform of a selector with no or one argument.
uint8_t *emitPerform(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  uint32_t args = txArgCount(d) - 1;
  TxJumps fail, hit;
  for (uint8_t x : {0x0F, 0xBA, 0xE6, 0x00}) b1(x);  // bt esi, 0
  fail.add32(jB & 0x0F);
  tp = txGetClassTag(2, tp);
  for (uint8_t x : {0xF6, 0xC2, 0x01}) b1(x);
  fail.add32(jNE & 0x0F);
  for (uint8_t x : {0x8B, 0x4E, 0x08, 0x03, 0x4A, 0x08, 0x81, 0xE1, 0xFF, 0x07, 0x00, 0x00, 0xC1, 0xE1, 0x03}) b1(x);
  TxJumps second;
  performProbe(hit, second);
  hit.add8(jE);
  second.land();
  for (uint8_t x : {0x81, 0xC1, 0x98, 0x19, 0x00, 0x00, 0x81, 0xE1, 0xFF, 0x3F, 0x00, 0x00}) b1(x);
  performProbe(hit, fail);
  fail.add32(jNE & 0x0F);
  hit.land();
  for (uint8_t x : {0x89, 0xC2, 0x0F, 0xB6, 0x42, 0x09, 0x83, 0xE0, 0x03, 0x83, 0xF8}) b1(x);
  b1(args);
  fail.add32(jNE & 0x0F);
  if (args == 1) {
    b1(0x89);
    b1(0xFE);  // mov esi, edi
  }
  addSmall(2, nMethodEntryNoCheck);
  b1(0xFF);
  b1(0xE2);
  fail.land();
  tp = txUseCPrim(d, tp, 1);
  return tp;
}

}  // namespace

TxPrimDescriptor txControlPrims[] = {
    {501, 0, 0, emitBlockValue, nullptr, nullptr}, {502, 1, 0, emitBlockValue, nullptr, nullptr},
    {503, 2, 0, emitBlockValue, nullptr, nullptr}, {511, 1, 0, emitPerform, nullptr, nullptr},
    {512, 2, 0, emitPerform, nullptr, nullptr},    {0, 0, 0, nullptr, nullptr, nullptr},
};

void TxJumps::land() {
  for (int i = n; i-- > 0;) {
    int32_t rel = (int32_t)(tp - after[i]);
    if (wide[i]) {
      memcpy(after[i] - 4, &rel, 4);
    } else {
      if (rel > 127) tFault("a short jump of a translated primitive is out of range", "src/tran/txprims", __LINE__);
      after[i][-1] = (uint8_t)rel;
    }
  }
  n = 0;
}

void txFailExit(TxJumps &fails, TxPrimDescriptor *d, int ignoresFailureCode, bool honoursIgnore, bool resetFPU) {
  fails.land();
  if (ignoresFailureCode && honoursIgnore) {
    b1(0x33);
    b1(0xD2);  // xor edx, edx
    return;
  }
  if (resetFPU) {
    b1(0xDB);
    b1(0xE3);  // fninit
    b1(0xD9);
    b1(0x2D);
    l4((uint32_t)(uintptr_t)&txFPUDoublePrecision);  // fldcw: the engine's word again
  }
  tp = txUseCPrim(d, tp, 0);
}

bool txReceiverPromised(TxReceiver kind) {
  Oop owner = tVInfo.owner;
  if (!owner) return false;
  uint32_t format = classFormat(owner);
  switch (kind) {
    case TxReceiver::smallInteger: return owner == sysOop(smallIntegerClassX);
    case TxReceiver::floatObject: return owner == sysOop(floatClassX);
    case TxReceiver::doubleObject: return owner == sysOop(doubleClassX);
    case TxReceiver::byteObject: return formatIsByteIndexable(format);
    case TxReceiver::streamOf3: return formatIsPointers(format) && namedSlotsOfFormat(format) >= 3;
    case TxReceiver::streamOf4: return formatIsPointers(format) && namedSlotsOfFormat(format) >= 4;
    case TxReceiver::aClass: return isMetaclass(owner);
    case TxReceiver::closure: return owner == sysOop(blockClassX);
  }
  return false;
}

namespace {

void emitBytes(std::initializer_list<uint8_t> list) {
  for (uint8_t x : list) b1(x);
}

// cmp dword [ebx+4], class (a literal): the receiver's class word.
void compareClassWord(Oop cls, TxJumps &fail) {
  emitBytes({0x81, 0x7B, 0x04});
  l4(cls);
  genMapLit(cls, here(), -4);
  fail.add32(jNE & 0x0F);
}

// A pointer object of at least `bytes` body bytes (size codes from 2016 on
// all mean more).
void checkPointerBody(uint32_t bytes, TxJumps &fail) {
  emitBytes({0xF6, 0x43, 0x0B, 0x80});  // test byte [ebx+11], 0x80
  fail.add32(jE & 0x0F);
  emitBytes({0x0F, 0xB7, 0x43, 0x0A, 0x25, 0xFF, 0x07, 0x00, 0x00});  // movzx eax, word [ebx+10]; and eax, 0x7ff
  emitBytes({0x83, 0xF8, (uint8_t)bytes});  // cmp eax, bytes
  fail.add32(jB & 0x0F);
}

}  // namespace

void txCheckReceiver(TxReceiver kind, TxJumps &fail) {
  if (txReceiverPromised(kind)) return;
  if (kind == TxReceiver::smallInteger) {
    emitBytes({0x0F, 0xBA, 0xE3, 0x01});  // bt ebx, 1
    fail.add32(jAE & 0x0F);
    return;
  }
  emitBytes({0xF6, 0xC3, 0x01});  // test bl, 1: an immediate
  fail.add32(jNE & 0x0F);
  switch (kind) {
    case TxReceiver::floatObject: compareClassWord(sysOop(floatClassX), fail); break;
    case TxReceiver::doubleObject: compareClassWord(sysOop(doubleClassX), fail); break;
    case TxReceiver::closure: compareClassWord(sysOop(blockClassX), fail); break;
    case TxReceiver::byteObject:
      emitBytes({0xF6, 0x43, 0x0B, 0x80});  // test byte [ebx+11], 0x80
      fail.add32(jNE & 0x0F);
      break;
    case TxReceiver::streamOf3: checkPointerBody(12, fail); break;
    case TxReceiver::streamOf4: checkPointerBody(16, fail); break;
    case TxReceiver::aClass:
      // Class-shaped: three slots, the format a SmallInteger ...
      checkPointerBody(12, fail);
      emitBytes({0x8B, 0x03, 0x8B, 0x40, 0x08, 0xA8, 0x02});  // mov eax, [ebx]; mov eax, [eax+8]; test al, 2
      fail.add32(jE & 0x0F);
      // ... and its class M a metaclass: M's class C (Metaclass) is the
      // class of the class of C. An odd class word (a context) is none.
      emitBytes({0x8B, 0x43, 0x04, 0xA8, 0x03});  // mov eax, [ebx+4]; test al, 3
      fail.add32(jNE & 0x0F);
      emitBytes({0x8B, 0x50, 0x04, 0xF6, 0xC2, 0x03});  // mov edx, [eax+4]; test dl, 3
      fail.add32(jNE & 0x0F);
      emitBytes({0x8B, 0x4A, 0x04, 0xF6, 0xC1, 0x03});  // mov ecx, [edx+4]; test cl, 3
      fail.add32(jNE & 0x0F);
      emitBytes({0x8B, 0x49, 0x04, 0x39, 0xD1});  // mov ecx, [ecx+4]; cmp ecx, edx
      fail.add32(jNE & 0x0F);
      break;
    case TxReceiver::smallInteger: break;
  }
}

extern "C" {

void txRegisterPrimTable(TxPrimDescriptor *table, int mode, int kind) {
  if (!(mode & 1)) return;
  for (TxPrimDescriptor *d = table; d->number; d++) {
    uint32_t mask = d->argsAndMask >> 5;
    bool passes = true;
    for (int k = 0; k < 3; k++)
      if ((mask & (1u << k)) && !(mode & (1 << (k + 1)))) passes = false;
    if (!passes) continue;
    uint32_t n = txArgCount(d);
    if (!d->cFallback) {
      // A kind-1 entry already there (registered twice) has its twin.
      const PrimEntry *e = getPrimEntry(d->number);
      d->cFallback = e->kind == pkCFixed ? e->function : e->kind == pkTranslated ? descriptorFallback(e) : nullptr;
      d->glue = (void *)PrimGlueTable[std::min(n, 4u)];
    }
    addPrimitiveWithParams(d->number, kind == pkTranslated ? (void *)d : (void *)d->emitter, (int)n, kind, d->param);
  }
}

void initTxControlPrims(int mode, TxRegisterFn reg) { reg(txControlPrims, mode, pkTranslated); }

void makeTranslatedPrimitives(void) {
  // Translated float arithmetic relies on it from now on.
  fpuSetControlWord(fpuEnginePrecision);
  txPrimMode = enableTP ? (enableXTP ? 7 : 5) : 0;
  translatedPrimFallback = descriptorFallback;
  initTxArithPrims(txPrimMode, txRegisterPrimTable);
  initTxControlPrims(txPrimMode, txRegisterPrimTable);
  initTxMemPrims(txPrimMode, txRegisterPrimTable);
  initTxSubscriptPrims(txPrimMode, txRegisterPrimTable);
}

void resetTranslatedPrimitives(void) {
  for (TxPrimDescriptor *table : {txArithPrims, txControlPrims, txAllocPrims, txSubscriptPrims})
    for (TxPrimDescriptor *d = table; d->number; d++) d->cFallback = d->glue = nullptr;
  txPrimMode = 0;
}

uint8_t *txUseCPrim(TxPrimDescriptor *d, uint8_t *out, int marker) {
  tp = out;
  if (!d->cFallback) {
    // No C twin: the method's own code runs, with nil as the failure code.
    b1(0xBA);
    l4(tNil);
    return tp;
  }
  b1(0xBA);
  l4((uint32_t)(uintptr_t)d->cFallback);
  uint32_t n = txArgCount(d);
  if (n > 3) {
    b1(0x33);
    b1(0xC9);
    b1(0xB1);
    b1(n);
  }
  emitCallOut((uint32_t)(uintptr_t)d->glue);
  if (marker) tPrimMarker();
  return tp;
}

uint8_t *txMakeBoolean(uint8_t *out) {
  tp = out;
  out[-1] = 6;
  b1(0xBB);
  l4(tFalse);
  b1(0xC3);
  b1(0xBB);
  l4(tTrue);
  b1(0xC3);
  return tp;
}

uint8_t *txGetClassTag(int reg, uint8_t *out) {
  tp = out;
  TxJumps done, heap, integer;
  for (uint8_t x : {0xF6, 0xC3, 0x01}) b1(x);
  heap.add8(jE);
  if (generatingRuntimeRoutines) {
    b1(0xB8);
    l4((uint32_t)(uintptr_t)immediateTable);
    if (reg != 3) {
      b1(0x89);
      b1(0xD8 | reg);  // mov reg, ebx
    }
    b1(0x83);
    b1(0xE0 | reg);
    b1(0x03);
    b1(0x8B);
    b1(0x04 | (reg << 3));
    b1(0x80 | (reg << 3));  // mov reg, [eax + reg*4]
    done.add8(jShort);
  } else {
    for (uint8_t x : {0xF6, 0xC3, 0x02}) b1(x);
    integer.add8(jNE);
    b1(0xB8 + reg);
    l4(sysOop(characterClassX));
    genMapLit(sysOop(characterClassX), here(), -4);
    done.add8(jShort);
    integer.land();
    b1(0xB8 + reg);
    l4(sysOop(smallIntegerClassX));
    genMapLit(sysOop(smallIntegerClassX), here(), -4);
    done.add8(jShort);
  }
  uint8_t *slot = tp;
  b1(0xA1);
  l4((uint32_t)(uintptr_t)&sysOopRegistry);  // mov eax, [sysOopRegistry]
  b1(0x8B);
  b1(0x44 | (reg << 3));
  b1((reg << 3) | 0);
  b1(0xFD);  // mov reg, [eax + reg - 3]
  done.add8(jShort);
  cNopGenTo((uint8_t *)(((uintptr_t)tp + 3) & ~(uintptr_t)3));
  heap.land();
  b1(0x8B);
  b1(0x43 | (reg << 3));
  b1(0x04);  // mov reg, [ebx+4]
  if (reg <= 3) {
    b1(0xF6);
    b1(0xC0 | reg);
    b1(0x01);
    b1(jNE);
  } else {
    b1(0x0F);
    b1(0xBA);
    b1(0xE0 | reg);
    b1(0x00);
    b1(jB);
  }
  b1((uint8_t)(int8_t)(slot - (tp + 1)));
  done.land();
  return tp;
}

}  // extern "C"
