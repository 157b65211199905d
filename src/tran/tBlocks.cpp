// Blocks, arrays and small emission helpers.
//
// Block and Array creation are calls of run-time routines with their
// operands in registers; a copying block's code first pushes the values
// copied into it (the closure's third slot: the value itself when there is
// one, else an Array of them), which then serve as frame words. A full
// block (one that reaches its home's context: it returns with ^) of at most
// one copied value calls a generated routine (txMem.cpp) that makes the
// frame's hybrid context when it has none and the closure in eden without
// leaving translated code; it goes to the glue's routine only for a page's
// bottom frame or a full eden (enableBlockRoutines). A block's ^ returns
// from a live home on the same page in translated code too
// (tDirectReturn), before the call of rtMethodReturn that serves the rest.
//
// A send of value, value: or value:value: whose lookup in BlockClosure finds
// the block-value primitive gets a cache of the last block it evaluated
// (enableBlockValueCache), ahead of the ordinary send (R its return address):
//
//   test bl, 3 ; jne send
//   cmp dword [ebx+4], BlockClosure ; jne send     (a guard, as tSite's)
//   mov eax, [ebx] ; mov eax, [eax]                 (the compiled block)
//   cmp eax, B ; jne arm                            (B 0: empty)
//   push R ; jmp <B's n-method, block entry>        (pmBlockCache record)
//   arm: mov ecx, arm ; jmp BlockValueArm[n]
//   send: the ordinary send site
//   R:
//
// A hit enters the block's n-method as the primitive's jump does, with R
// as the return address: the block's frame, a context made in it and a
// debugger see what they see after the send. The arming routine
// (txPrims.cpp) does the primitive's probe, caches what it finds and enters
// it, or goes on at the send. The guard's class word is cleared when the
// method for the selector may have changed; the cache is emptied when its
// n-method is freed or its block dies or is flushed, and follows the
// n-method when compaction moves it (pcMap.cpp, pmBlockCache). Blocks in new
// space are never cached.
#include <cstring>

#include "ext/exError.h"
#include "mman/mmRegistry.h"
#include "plat/unx86CallC.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/stackFrame.h"
#include "tran/nmLayout.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/tInternal.h"
#include "tran/txPrims.h"

int enableBlockRoutines = 1;
int enableDirectReturn = 1;
int enableBlockValueCache = 1;
uint32_t directReturns, blockValueCaches;

void cNopGenTo(uint8_t *to) { nopTo(tCode, to); }

// A jump to the next instruction makes the processor drop what it has
// prefetched; the routine lives at the start of the code zone and serves
// as the flush while the zone exists (releaseNMethodAlloc puts the
// return-only routine back).
int initClearICache(uint32_t address, uint32_t room) {
  if (room < 3) return -1;
  uint8_t *p = (uint8_t *)(uintptr_t)address;
  p[0] = 0xEB;
  p[1] = 0x00;
  p[2] = 0xC3;
  if (pdMustFlushICache()) rtFlushICache = (GlueEntry)(uintptr_t)address;
  return 3;
}

namespace {

Emitter &e = tCode;  // the code emitter: tp is its pointer

void movImmLit(Reg reg, Oop o) {
  movRI(e, reg, o);
  genMapLit(o, here(), -4);
}

void callRoutine(GlueEntry routine) {
  emitCallOut(glueAddress(routine));
  edxState = ecxState = stUnknown;
}

}  // namespace

void tCopyValues(uint32_t n, int &top, const SlotHolder &values) {
  tStackFlush(top, flushAll);
  // The receiver (the closure, at EBP-12), its body, then its third slot:
  // the value itself, or the body of the Array of them. The image can put
  // anything in that slot (a hand-made closure): the Array is checked as a
  // temp-slot holder is.
  if (n == 1) {
    movRM(e, rEAX, rEBP, -12);
    movRM(e, rEAX, rEAX, 0);
    pushM(e, rEAX, 8);
  } else if (n > 1) {
    movRM(e, rEAX, rEBP, -12);
    movRM(e, rEAX, rEAX, 0);
    movRM(e, rEDX, rEAX, 8);
    tCheckSlotHolder(rEDX, values, top);
    movRM(e, rEDX, rEDX, 0);
    for (uint32_t i = 0; i < n; i++) pushM(e, rEDX, (int32_t)(4 * i));
    edxState = stUnknown;
  }
  for (uint32_t i = 0; i < n; i++) {
    top++;
    stackSim[top] = spillDesc(top);
  }
  stackEmpty = top;
}

void tCreateArray(uint32_t n, int &top) {
  tStackFlush(top, flushRegisters);
  movRI(e, rESI, 4 * n);
  movImmLit(rEBX, sysOop(arrayClassX));
  movImmLit(rEDX, tNil);
  // The generated routine writes the body size into the header's size
  // code; a body that needs the size word before it is made in C.
  emitCallOut(4 * n < sizeCodeExtended ? CreateArray : glueAddress(rtCreateArray));
  edxState = ecxState = stUnknown;
  stackSim[++top] = dreg(rEBX);
}

void tConsArray(uint32_t n, int &top) {
  tStackFlush(top, flushAll);
  emitLoadCount(rEBX, n);
  callRoutine(rtConsArray);
  top = top - (int)n + 1;
  stackSim[top] = dreg(rEBX);
}

// The generated routine for a full block of that many copied values made
// in the method being translated, or 0 (the glue's routine then).
uint32_t fullBlockRoutine(uint32_t n) {
  if (!enableBlockRoutines || n > 1) return 0;
  return MakeFullBlock[n][tVInfo.block ? 1 : 0];
}

void tFullBlock(Oop block, int &top) {
  tStackFlush(top, flushAll);
  movImmLit(rEBX, block);
  if (uint32_t routine = fullBlockRoutine(0)) {
    emitCallOut(routine);
    edxState = ecxState = stUnknown;
  } else {
    callRoutine(rtMakeFullBlock);
  }
  stackSim[++top] = dreg(rEBX);
}

void tFullCopyingBlock(Oop block, uint32_t n, int &top) {
  tStackFlush(top, flushAll);
  if (uint32_t routine = fullBlockRoutine(n)) {
    // The routine sets ESI for the glue itself when it must go there.
    movImmLit(rEBX, block);
    emitCallOut(routine);
    edxState = ecxState = stUnknown;
    top = top - (int)n + 1;
    stackSim[top] = dreg(rEBX);
    return;
  }
  movRI(e, rESI, n);
  movImmLit(rEBX, block);
  callRoutine(rtMakeFullCopyingBlock);
  top = top - (int)n + 1;
  stackSim[top] = dreg(rEBX);
}

void tCopyingBlock(Oop block, uint32_t n, int &top) {
  if (n == 1) {
    tStackFlush(top - 1, flushRegisters);
    tStackLoad(stackSim[top], rESI);
    movImmLit(rEBX, block);
    emitCallOut(MakeCopyingBlock1);
    edxState = ecxState = stUnknown;
    stackSim[top] = dreg(rEBX);
    return;
  }
  tStackFlush(top, flushAll);
  movRI(e, rESI, n);
  movImmLit(rEBX, block);
  callRoutine(rtMakeCopyingBlock);
  top = top - (int)n + 1;
  stackSim[top] = dreg(rEBX);
}

// ^value in a block, the value in EBX: the common case returns here. The
// home (the closure's outer context) is a live hybrid method context whose
// frame lies on this page above the block's; walking from the block's frame
// to it, no frame carries an unwind mark or is the page's bottom frame, and
// the home has at most two arguments (nothing pushed beneath its return
// address). Then the stack is cut below the home's frame and its caller
// continues with the value, as when the home returns by itself (frames
// above go with it; their contexts are found dead later, as after
// CrtMethodReturn). Everything else jumps to the slow path that follows,
// the call of rtMethodReturn. No call and no safe point: pc maps stay as
// they were.
void tDirectReturn(uint32_t levels, TxJumps &slow) {
  if (!enableDirectReturn || levels != 1 || framelessMethod) return;
  // About 85 bytes, and the return's call after them, with no instruction
  // end between them to find the map area near: a small block's estimate
  // may leave less room than that (the pass then retries with more).
  tNeedRoom(128);
  movRM(e, rEAX, rEBP, frameReceiverOffset);  // the closure
  movRM(e, rEAX, rEAX, 0);
  movRM(e, rEAX, rEAX, 4);  // its outer context: the home
  testRI8(e, rEAX, 3);
  slow.add8(jNE);
  cmpMemI(e, mem(rEAX, 4), (int32_t)hybridMethodContextClassWord);
  slow.add8(jNE);
  movRM(e, rECX, rEAX, 0);
  movRM(e, rECX, rECX, 4 * ctxSender);
  decR(e, rECX);  // the home's frame, if it is live
  movRR(e, rEDX, rEBP);
  Label loop, found;
  bindLabel(e, loop);
  movRM(e, rESI, rEDX, frameNMethodOffset);
  andRI(e, rESI, -2);  // the n-method, without the context bit
  testMemI8(e, mem(rESI, 8), nmfUnwind);
  slow.add8(jNE);
  movRM(e, rEDI, rEDX, 0);  // the caller's fp: the root marker (0) below a page's bottom frame
  cmpMemI(e, mem(rEDI), 0);
  slow.add8(jE);
  cmpRR(e, rEDX, rECX);
  jccLabel(e, ccE, found, true);
  movRR(e, rEDX, rEDI);
  jmpLabel(e, loop, true);
  bindLabel(e, found);
  // The frame's context is the home, and the home took its arguments in
  // registers (the count's two bits are 3 from three arguments up).
  cmpRMem(e, rEAX, mem(rEDX, frameContextOffset));
  slow.add8(jNE);
  testMemI8(e, mem(rEDX, frameNMethodOffset), 1);
  slow.add8(jE);
  movzxRMem8(e, rESI, mem(rESI, 9));
  andRI(e, rESI, 3);
  cmpRI(e, rESI, 3);
  slow.add8(jE);
  leaRM(e, rESP, rEDX, 4);
  movRR(e, rEBP, rEDI);
  ret(e);
  directReturns++;
}

namespace {

// Whether the selector is value, value: or value:value: for n arguments
// (its text: most sends are not, and need no lookup).
bool isBlockValueSelector(Oop selector, int n) {
  static const char *const names[] = {"value", "value:", "value:value:"};
  if (!isHeapOop(selector) || hasPointers(hdr(selector))) return false;
  size_t length = strlen(names[n]);
  return byteSize(hdr(selector)) == length && memcmp(bytesOf(hdr(selector)), names[n], length) == 0;
}

}  // namespace

bool tBlockValueSite(Oop selector, int n, int kind, const uint8_t *nextPc, const Desc &receiver) {
  if (!enableBlockValueCache || n < 0 || n > 2 || !BlockValueArm[n] || (kind != 0 && kind != 10)) return false;
  if (!isBlockValueSelector(selector, n)) return false;
  Oop closureClass = sysOop(blockClassX);
  if (!isHeapOop(closureClass) || isNewOop(closureClass)) return false;
  if (receiver.type == dConst && (!isHeapOop(receiver.value) || classOf(receiver.value) != closureClass)) return false;
  Oop method = lookupMethodQuietly(closureClass, selector);
  if (!method || getPrimitiveNumber(method) != 501u + (uint32_t)n) return false;
  tNeedRoom(80);
  Label send, arm;
  testRI8(e, rEBX, 3);
  jccLabel(e, ccNE, send, true);
  cmpMemI32(e, mem(rEBX, 4), closureClass);
  genMapGuard(here() - 4);
  jccLabel(e, ccNE, send, true);
  movRM(e, rEAX, rEBX, 0);
  movRM(e, rEAX, rEAX, 0);
  cmpEAXI(e, 0);
  uint32_t block = here() - 4;
  jccLabel(e, ccNE, arm, true);
  pushI(e, 0);  // R, once the send is written
  uint32_t returnWord = here() - 4;
  genMapLocProg(here(), -4);
  jmpOpen(e, false);
  uint32_t d = here() - 4;
  genMapBlockCache(d);
  bindLabel(e, arm);
  movRI(e, rECX, here());
  genMapLocProg(here(), -4);
  jmpAbs(e, BlockValueArm[n]);
  genMapRelCall(here());
  bindLabel(e, send);
  if (d - block != blockCacheBlockBefore || d - returnWord != blockCacheReturnBefore ||
      here() - (d + 4) != blockCacheArmBytes)
    reportFatal("block-value cache of another shape", esFatal | esCauseVMBug, "src/tran/tblocks", __LINE__);
  emitSendSite(selector, kind + n, nextPc);
  zoneWord(returnWord) = here();
  blockValueCaches++;
  return true;
}
