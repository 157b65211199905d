// Building the running object memory from an image file: sizing the spaces,
// reading the body into them, relocation, the load policy, the tables and the
// primitives. startKernel (mmImage.h) runs it and hands over to the stack
// zone; tests and tools run it without the hand-over and release it again.
#pragma once
#include <cstdint>

#include "mman/mmKernel.h"

// Where the saved regions were read to (new addresses).
struct LoadedRegions {
  uint32_t pastStart, pastTop;
  uint32_t oldDataStart, oldDataTop, oldLowest, oldHighest;  // oldLowest: lowest header
  uint32_t permDataStart, permDataTop, permLowest, permHighest;
  uint32_t largeArea, largeWords, largeLowMark, largeHighest;
  uint32_t fixedArea, fixedWords, fixedLowMark, fixedHighest;
};

extern "C" {
extern LoadedRegions loadedRegions;
// The scavenger's tenuring threshold in bytes, for initScavenger.
extern uint32_t scavengeTenureThresholdBytes;
// The stack zone's address, filled by the hand-over.
extern uint32_t stackZoneAddress;

uint32_t realSlotsInStackSpace(void);
// The space sizes (words) for the decoded header and the -m options;
// answers 0 after the Fatal report when the header's lengths cannot be.
int imageSpaceSizes(SpaceSizes *sizes);
// Every step of startKernel up to the hand-over, on the open image whose
// header readImageHeader accepted. With mapBlock the block is mapped, so
// that releaseLoadedKernel can give it back. Failures are Fatal reports.
void loadKernel(int mapBlock);
// With mapBlock, the lowest address the block is mapped at (0: anywhere).
extern uint32_t loadBlockHint;
// A block that the caller owns, used instead of a new one when it is large
// enough (tests that place the spaces at chosen addresses).
extern void *loadBlockGiven;
extern uint32_t loadBlockGivenBytes;
// Gives back the memory of a kernel loaded with mapBlock.
void releaseLoadedKernel(void);
// Opens the image, reads its header and loads it with a mapped block;
// answers 0 when the header was refused (reported).
int loadImageFile(const char *path);
// The primitives of the object memory, the numeric ones and initSuper, in
// start-up's order.
void registerKernelPrimitives(void);
}
