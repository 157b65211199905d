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
// bottom frame or a full eden (enableBlockRoutines).
#include "mman/mmRegistry.h"
#include "plat/unx86CallC.h"
#include "stack/glue.h"
#include "tran/tInternal.h"

int enableBlockRoutines = 1;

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
