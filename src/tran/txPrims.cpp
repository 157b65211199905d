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
#include "tran/pcMap.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"

int enableXTP;
int txPrimMode;

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

void *descriptorFallback(const PrimEntry *entry) { return ((TxPrimDescriptor *)entry->function)->cFallback; }

// add reg, n in its shortest form (nothing for 0, inc for 1).
void addSmall(Reg reg, uint32_t n) {
  if (n == 0) return;
  if (n == 1) incR(e, reg);
  else addRI(e, reg, (int32_t)n);
}

// The first n-method of the compiled block's bucket in table, when it is
// that block's, into nm; miss otherwise. Its hash selects the bucket (a mask
// of the low byte is one load).
void blockProbe(const VToNTable &table, Reg block, Reg nm, Label &miss) {
  if (table.mask == 0xFF) {
    movzxRMem8(e, nm, mem(block, 8));
  } else {
    movRM(e, nm, block, 8);
    andRI(e, nm, (int32_t)table.mask);
  }
  movRMem(e, nm, memScaled(nm, 4, (int32_t)(uintptr_t)table.buckets));
  testRR(e, nm, nm);
  jccLabel(e, ccE, miss, true);
  cmpRMem(e, block, mem(nm, 12));  // the n-method's compiled block
  jccLabel(e, ccNE, miss, true);
}

// 501-503: the closure's compiled block, its bucket in the table of its
// argument count, and the first n-method there.
uint8_t *emitBlockValue(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  uint32_t n = txArgCount(d);
  TxJumps miss;
  Label probeMiss;
  txCheckReceiver(TxReceiver::closure, miss);
  // The compiled block: the image may have stored anything in that slot.
  movRM(e, rEAX, rEBX, 0);
  movRM(e, rEDX, rEAX, 0);
  testRI8(e, rEDX, 1);
  miss.add8(jNE);
  blockProbe(allVToNTables[std::min(n, 3u)], rEDX, rECX, probeMiss);
  addSmall(rECX, nMethodBlockEntry);
  jmpR(e, rECX);
  miss.land();
  bindLabel(e, probeMiss);
  tp = txUseCPrim(d, tp, 1);
  return tp;
}

// One probe of the method cache for selector ESI and class EDX (ECX the
// entry offset): a match jumps to hit with EAX the n-method.
void performProbe(TxJumps &hit, TxJumps &miss) {
  movRI(e, rEAX, (uint32_t)(uintptr_t)mCache);
  addRR(e, rEAX, rECX);
  cmpRMem(e, rEDX, mem(rEAX));  // the entry's class
  miss.add32(jNE & 0x0F);
  movRM(e, rEAX, rEAX, 4);  // its n-method
  cmpRMem(e, rESI, mem(rEAX, 16));  // the n-method's selector
}

// 511, 512: perform of a selector with no or one argument.
uint8_t *emitPerform(uint8_t *out, TxPrimDescriptor *d, int) {
  tp = out;
  uint32_t args = txArgCount(d) - 1;
  TxJumps fail, hit;
  btRI(e, rESI, 0);  // the selector not an immediate
  fail.add32(jB & 0x0F);
  tp = txGetClassTag(rEDX, tp);
  testRI8(e, rEDX, 1);
  fail.add32(jNE & 0x0F);
  // The first probe: the selector's and the class's hashes.
  movRM(e, rECX, rESI, 8);
  addRMem(e, rECX, mem(rEDX, 8));
  andRI(e, rECX, 0x7FF);
  shlRI(e, rECX, 3);
  TxJumps second;
  performProbe(hit, second);
  hit.add8(jE);
  second.land();
  addRI(e, rECX, 0x1998);  // the second probe
  andRI(e, rECX, 0x3FFF);
  performProbe(hit, fail);
  fail.add32(jNE & 0x0F);
  hit.land();
  movRR(e, rEDX, rEAX);
  movzxRMem8(e, rEAX, mem(rEDX, 9));  // the n-method's argument count
  andRI(e, rEAX, 3);
  cmpRI(e, rEAX, (int32_t)args);
  fail.add32(jNE & 0x0F);
  if (args == 1) movRR(e, rESI, rEDI);
  addSmall(rEDX, nMethodEntryNoCheck);
  jmpR(e, rEDX);
  fail.land();
  tp = txUseCPrim(d, tp, 1);
  return tp;
}

}  // namespace

uint32_t BlockValueArm[3];
uint32_t blockCacheWrites = blockCacheWritesPerScavenge;

// The routines that fill a block-value cache (tBlockValueSite), one per
// argument count: EAX the closure's compiled block, ECX the address after
// the cache's jump (its arming path), EBX and ESI, EDI as for the send.
// A block in old or perm space whose n-method the primitive's probe finds
// is entered as the primitive enters it, with the send's return address
// pushed, and cached (the jump first, then the block) while the writes
// allowed until the next scavenge last; anything else goes on at the
// site's send, which follows the 10-byte arming path.
void emitBlockValueArms(void) {
  for (uint32_t n = 0; n < 3; n++) {
    BlockValueArm[n] = here();
    Label send, enter;
    testALI8(e, 3);
    jccLabel(e, ccNE, send, true);
    // A block in new space moves: its address is never cached.
    cmpRI32(e, rEAX, oldNewSpaceBoundary);
    jccLabel(e, ccB, send, true);
    blockProbe(allVToNTables[n], rEAX, rEDX, send);
    addSmall(rEDX, nMethodBlockEntry);
    uint32_t writes = (uint32_t)(uintptr_t)&blockCacheWrites;
    cmpMemI(e, memAbs(writes), 0);
    jccLabel(e, ccE, enter, true);
    addMemI(e, memAbs(writes), -1);
    subRR(e, rEDX, rECX);
    movMR(e, rECX, -4, rEDX);
    addRR(e, rEDX, rECX);
    movMR(e, rECX, -(int32_t)(4 + blockCacheBlockBefore), rEAX);
    bindLabel(e, enter);
    pushM(e, rECX, -(int32_t)(4 + blockCacheReturnBefore));
    jmpR(e, rEDX);
    bindLabel(e, send);
    addRI(e, rECX, (int32_t)blockCacheArmBytes);
    jmpR(e, rECX);
  }
}

TxPrimDescriptor txControlPrims[] = {
    {501, 0, 0, emitBlockValue, nullptr, nullptr}, {502, 1, 0, emitBlockValue, nullptr, nullptr},
    {503, 2, 0, emitBlockValue, nullptr, nullptr}, {511, 1, 0, emitPerform, nullptr, nullptr},
    {512, 2, 0, emitPerform, nullptr, nullptr},    {0, 0, 0, nullptr, nullptr, nullptr},
};

void TxJumps::land() { landAt(tp); }

void TxJumps::landAt(const uint8_t *target) {
  for (int i = n; i-- > 0;) {
    int32_t rel = (int32_t)(target - after[i]);
    if (wide[i]) {
      memcpy(after[i] - 4, &rel, 4);
    } else {
      if (rel > 127 || rel < -128)
        tFault("a short jump of a translated primitive is out of range", "src/tran/txprims", __LINE__);
      after[i][-1] = (uint8_t)rel;
    }
  }
  n = 0;
}

void txFailExit(TxJumps &fails, TxPrimDescriptor *d, int ignoresFailureCode, bool honoursIgnore, bool resetFPU) {
  fails.land();
  if (ignoresFailureCode && honoursIgnore) {
    xorRR(e, rEDX, rEDX);  // failure code 0
    return;
  }
  if (resetFPU) {
    fninit(e);
    fldcwA(e, (uint32_t)(uintptr_t)&txFPUDoublePrecision);  // the engine's word again
  }
  tp = txUseCPrim(d, tp, 0);
}

bool txReceiverPromised(TxReceiver kind) {
  Oop owner = tVInfo.owner;
  if (!owner) return false;
  uint32_t format = classFormat(owner);
  switch (kind) {
    case TxReceiver::smallInteger: return owner == sysOop(smallIntegerClassX);
    // A subclass inherits the method but its instances may have any body
    // (`basicNew` makes none): the class word is compared every time.
    case TxReceiver::floatObject:
    case TxReceiver::doubleObject: return false;
    case TxReceiver::byteObject: return formatIsByteIndexable(format);
    case TxReceiver::streamOf3: return formatIsPointers(format) && namedSlotsOfFormat(format) >= 3;
    case TxReceiver::streamOf4: return formatIsPointers(format) && namedSlotsOfFormat(format) >= 4;
    case TxReceiver::aClass: return isMetaclass(owner);
    case TxReceiver::closure: return owner == sysOop(blockClassX);
  }
  return false;
}

namespace {

// The receiver's class word against a class (a literal).
void compareClassWord(Oop cls, TxJumps &fail) {
  cmpMemI32(e, mem(rEBX, 4), cls);
  genMapLit(cls, here(), -4);
  fail.add32(jNE & 0x0F);
}

// A pointer object of at least `bytes` body bytes (size codes from 2016 on
// all mean more).
void checkPointerBody(uint32_t bytes, TxJumps &fail) {
  testMemI8(e, mem(rEBX, 11), 0x80);  // the flags word's pointers bit
  fail.add32(jE & 0x0F);
  movzxRM16(e, rEAX, rEBX, 10);  // the size code
  andEAXI(e, 0x7FF);
  cmpRI(e, rEAX, (int32_t)bytes);
  fail.add32(jB & 0x0F);
}

}  // namespace

void txCheckReceiver(TxReceiver kind, TxJumps &fail) {
  if (txReceiverPromised(kind)) return;
  if (kind == TxReceiver::smallInteger) {
    btRI(e, rEBX, 1);
    fail.add32(jAE & 0x0F);
    return;
  }
  testRI8(e, rEBX, 1);  // an immediate
  fail.add32(jNE & 0x0F);
  switch (kind) {
    case TxReceiver::floatObject: compareClassWord(sysOop(floatClassX), fail); break;
    case TxReceiver::doubleObject: compareClassWord(sysOop(doubleClassX), fail); break;
    case TxReceiver::closure: compareClassWord(sysOop(blockClassX), fail); break;
    case TxReceiver::byteObject:
      testMemI8(e, mem(rEBX, 11), 0x80);  // the flags word's pointers bit
      fail.add32(jNE & 0x0F);
      break;
    case TxReceiver::streamOf3: checkPointerBody(12, fail); break;
    case TxReceiver::streamOf4: checkPointerBody(16, fail); break;
    case TxReceiver::aClass:
      // Class-shaped: three slots, the format a SmallInteger ...
      checkPointerBody(12, fail);
      movRM(e, rEAX, rEBX, 0);
      movRM(e, rEAX, rEAX, 8);
      testALI8(e, 2);
      fail.add32(jE & 0x0F);
      // ... and its class M a metaclass: M's class C (Metaclass) is the
      // class of the class of C. An odd class word (a context) is none.
      movRM(e, rEAX, rEBX, 4);
      testALI8(e, 3);
      fail.add32(jNE & 0x0F);
      movRM(e, rEDX, rEAX, 4);
      testRI8(e, rEDX, 3);
      fail.add32(jNE & 0x0F);
      movRM(e, rECX, rEDX, 4);
      testRI8(e, rECX, 3);
      fail.add32(jNE & 0x0F);
      movRM(e, rECX, rECX, 4);
      cmpRR39(e, rECX, rEDX);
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
    movRI(e, rEDX, tNil);
    return tp;
  }
  movRI(e, rEDX, (uint32_t)(uintptr_t)d->cFallback);
  uint32_t n = txArgCount(d);
  if (n > 3) {
    // The argument count for the glue of many arguments.
    xorRR(e, rECX, rECX);
    movRI8(e, rECX, (uint8_t)n);
  }
  emitCallOut((uint32_t)(uintptr_t)d->glue);
  if (marker) tPrimMarker();
  return tp;
}

uint8_t *txGetClassTag(Reg reg, uint8_t *out) {
  tp = out;
  TxJumps done, heap, integer;
  testRI8(e, rEBX, 1);
  heap.add8(jE);
  if (generatingRuntimeRoutines) {
    // The immediates' classes from the table, by the tag bits.
    movRI(e, rEAX, (uint32_t)(uintptr_t)immediateTable);
    if (reg != rEBX) movRR(e, reg, rEBX);
    andRI(e, reg, 3);
    movRMem(e, reg, memIndex(rEAX, reg, 0, 4));
    done.add8(jShort);
  } else {
    testRI8(e, rEBX, 2);
    integer.add8(jNE);
    movRI(e, reg, sysOop(characterClassX));
    genMapLit(sysOop(characterClassX), here(), -4);
    done.add8(jShort);
    integer.land();
    movRI(e, reg, sysOop(smallIntegerClassX));
    genMapLit(sysOop(smallIntegerClassX), here(), -4);
    done.add8(jShort);
  }
  // An odd class word (3 + 4 * slot): the class in that registry slot.
  Label slot;
  bindLabel(e, slot);
  movEAXA(e, (uint32_t)(uintptr_t)&sysOopRegistry);
  movRMem(e, reg, memIndex(rEAX, reg, -3));
  done.add8(jShort);
  cNopGenTo((uint8_t *)(((uintptr_t)tp + 3) & ~(uintptr_t)3));
  heap.land();
  movRM(e, reg, rEBX, 4);
  if (reg <= rEBX) {
    testRI8(e, reg, 1);
    jccLabel(e, ccNE, slot, true);
  } else {
    btRI(e, reg, 0);
    jccLabel(e, ccB, slot, true);
  }
  done.land();
  return tp;
}

}  // extern "C"

void txAnswerBoolean(Cond whenTrue, TxAnswers &answers) {
  jccLabel(e, whenTrue, answers.trueAnswer, true);
  bindLabel(e, answers.falseAnswer);
  movRI(e, rEBX, tFalse);
  ret(e);
  bindLabel(e, answers.trueAnswer);
  movRI(e, rEBX, tTrue);
  ret(e);
}
