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
#include "mman/mmRegistry.h"
#include "plat/unx86CallC.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "tran/nmLayout.h"
#include "tran/tInternal.h"

int enableBlockRoutines = 1;
int enableDirectReturn = 1;
uint32_t directReturns;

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

void tCopyValues(uint32_t n, int &top) {
  tStackFlush(top, flushAll);
  // The receiver (the closure, at EBP-12), its body, then its third slot:
  // the value itself, or the body of the Array of them.
  movRM(e, rEAX, rEBP, -12);
  movRM(e, rEAX, rEAX, 0);
  if (n == 1) {
    pushM(e, rEAX, 8);
  } else {
    movRM(e, rEAX, rEAX, 8);
    movRM(e, rEDX, rEAX, 0);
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
  emitCallOut(CreateArray);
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
