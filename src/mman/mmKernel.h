// The memory block of the object memory and how it is carved into spaces.
#pragma once
#include <cstdint>

// Word counts of every space, in the order the image header's sizes use.
struct SpaceSlots {
  uint32_t stack, code, survivor, eden, large, fixed, newRegion, oldRegion, perm;
};

// What the carver is asked for, in words. Start-up derives these from the
// image header and the -m options; tests give them directly.
struct SpaceSizes {
  uint32_t stack = 3072;
  uint32_t code = 0;
  uint32_t survivor = 15360;
  uint32_t eden = 76800;
  uint32_t large = 51200;
  uint32_t fixed = 51200;
  uint32_t perm = 0;
  uint32_t oldRegion = 65536;
  uint32_t warningThreshold = 1024;  // words between eden's limit and its end
  uint32_t headroom = 65536;         // old-space words grown beyond the reserve
  // A promote load: the first old segment takes the perm area's place, right
  // after the perm segment record, and large and fixed space follow it.
  bool oldRegionFirst = false;
};

extern "C" {
extern SpaceSlots slots;
extern uint32_t totalInitialAllocBytes;
extern uint32_t permSpaceLowerBound;
extern uint32_t permSpaceUpperBound;
extern uint32_t newSpaceUpperBound;
}

// Takes one block from moreMemory and carves it, in address order, into the
// code zone, survivor A, survivor B, eden, the perm segment, large space,
// fixed space and the first old segment (all empty: large space one free
// block, fixed space its first segment with one free block; data and headers
// are the caller's to fill). With map set the block is mapped (and can be given back
// with releaseObjectMemory), else it comes from the heap as at start-up.
// hint is the lowest address a mapped block may take. Answers false when no
// memory is had. Sets the space bounds, eden and the
// survivor spaces, perm space (empty when sizes.perm is 0) and old space.
bool carveObjectMemory(const SpaceSizes &sizes, bool map, uint32_t hint = 0);
// The bytes of the block for those sizes, and the carving of a block that
// the caller already has (at least that many bytes, 4-byte aligned).
uint32_t objectMemoryBytes(const SpaceSizes &sizes);
void carveObjectMemoryIn(void *block, const SpaceSizes &sizes);
// The start of the code zone, of large space and of fixed space in the block,
// and the block itself.
uint32_t carvedCodeZone(void);
uint32_t carvedLargeArea(void);
uint32_t carvedFixedArea(void);
uint32_t carvedBlock(void);
// Gives back every old segment grown since carving, and the block when it
// was mapped by carveObjectMemory (tests, tools).
void releaseObjectMemory(void);
