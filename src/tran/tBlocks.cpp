// Blocks, arrays and small emission helpers.
//
// Block and Array creation are calls of run-time routines with their
// operands in registers; a copying block's code first pushes the values
// copied into it (the closure's third slot: the value itself when there is
// one, else an Array of them), which then serve as frame words.
#include "mman/mmRegistry.h"
#include "plat/unx86CallC.h"
#include "stack/glue.h"
#include "tran/tInternal.h"

void cNopGenTo(uint8_t *to) {
  while (to - tp >= 6)
    for (uint8_t b : {0x8D, 0x80, 0, 0, 0, 0}) b1(b);
  switch (to - tp) {
    case 1: b1(0x90); break;
    case 2: b1(0x89), b1(0xDB); break;
    case 3: b1(0x8D), b1(0x6D), b1(0x00); break;
    case 4:
      for (uint8_t b : {0x8D, 0x44, 0x20, 0x00}) b1(b);
      break;
    case 5:
      for (uint8_t b : {0x66, 0x8D, 0x44, 0x20, 0x00}) b1(b);
      break;
    default: break;
  }
}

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

void movImmLit(int reg, Oop o) {
  b1(0xB8 + reg);
  l4(o);
  genMapLit(o, here(), -4);
}

void callRoutine(GlueEntry routine) {
  emitCallOut(glueAddress(routine));
  edxState = ecxState = stUnknown;
}

}  // namespace

void tCopyValues(uint32_t n, int &top) {
  tStackFlush(top, flushAll);
  for (uint8_t b : {0x8B, 0x45, 0xF4, 0x8B, 0x00}) b1(b);
  if (n == 1) {
    for (uint8_t b : {0xFF, 0x70, 0x08}) b1(b);
  } else {
    for (uint8_t b : {0x8B, 0x40, 0x08, 0x8B, 0x10}) b1(b);
    for (uint32_t i = 0; i < n; i++) {
      b1(0xFF);
      modrmMem(6, 2, (int32_t)(4 * i));
    }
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
  b1(0xBE);
  l4(4 * n);
  movImmLit(3, sysOop(arrayClassX));
  movImmLit(2, tNil);
  emitCallOut(CreateArray);
  edxState = ecxState = stUnknown;
  stackSim[++top] = dreg(3);
}

void tConsArray(uint32_t n, int &top) {
  tStackFlush(top, flushAll);
  emitLoadCount(3, n);
  callRoutine(rtConsArray);
  top = top - (int)n + 1;
  stackSim[top] = dreg(3);
}

void tFullBlock(Oop block, int &top) {
  tStackFlush(top, flushAll);
  movImmLit(3, block);
  callRoutine(rtMakeFullBlock);
  stackSim[++top] = dreg(3);
}

void tFullCopyingBlock(Oop block, uint32_t n, int &top) {
  tStackFlush(top, flushAll);
  b1(0xBE);
  l4(n);
  movImmLit(3, block);
  callRoutine(rtMakeFullCopyingBlock);
  top = top - (int)n + 1;
  stackSim[top] = dreg(3);
}

void tCopyingBlock(Oop block, uint32_t n, int &top) {
  if (n == 1) {
    tStackFlush(top - 1, flushRegisters);
    tStackLoad(stackSim[top], 6);
    movImmLit(3, block);
    emitCallOut(MakeCopyingBlock1);
    edxState = ecxState = stUnknown;
    stackSim[top] = dreg(3);
    return;
  }
  tStackFlush(top, flushAll);
  b1(0xBE);
  l4(n);
  movImmLit(3, block);
  callRoutine(rtMakeCopyingBlock);
  top = top - (int)n + 1;
  stackSim[top] = dreg(3);
}
