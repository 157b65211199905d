// The block allocator behind executable memory and the image reader's zlib
// work space.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// A segment of the block allocator. Blocks start right after the tail
// header (a next-segment word for executable segments, a zlib stream record
// for zlib arenas) and follow each other without gaps.
struct ExecArena {
  uint32_t bump;       // start of the never-used rest
  uint32_t end;        // end of the segment
  uint32_t firstFree;  // no free block lies below it
  uint32_t tailSize;   // 4 (executable segment) or 56 (zlib arena)
};

constexpr uint32_t execArenaMaxBlock = 0x20000;
constexpr uint32_t execSegmentMinSize = 0x20000;
constexpr uint32_t execMaxRequest = 131036;  // what one fresh 0x20000 segment holds
constexpr uint32_t zlibArenaMinSize = 32841;

extern "C" {
void *oeExecAlloc(uint32_t size);
void oeExecFree(void *address);
// Makes an arena in the memory and answers its zlib stream record, or null.
void *oeConflateInitAlloc(void *memory, uint32_t size);
// The same in the body of a byte object in fixed space; null for anything else.
void *oeConflateInitHeapObj(Oop object);
void oeInitZlibLinkRegistry(void);

// The arena operations themselves, for the image reader and tests.
void execArenaInit(ExecArena *arena, uint32_t size, uint32_t tailSize);
void *execArenaAlloc(ExecArena *arena, uint32_t count, uint32_t elementSize);
void execArenaFree(ExecArena *arena, void *data);
// Sets up a zlib arena in memory: its stream record's allocator is the arena.
void *zlibArenaInit(void *memory, uint32_t size);
// Set while the image reader inflates: running out of arena space is fatal.
extern ExecArena *imageInflateArena;
}
