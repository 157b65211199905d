// Perm space: one segment of objects that are never moved or collected,
// shaped like an old-space segment.
#pragma once
#include <cstdint>

#include "mman/mmOldSpace.h"

struct PermSpaceSegs {
  uint32_t freeList;  // freed perm data: {next, words}, or a one-word block whose link has bit 0 set
};

extern "C" {
extern OldSegment permSpace;
extern int permSpaceExists;
extern int permSpaceAbsorbed;
extern PermSpaceSegs permSpaceSegs;

ObjectHeader *allocInPermSpace(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill);
void recyclePermData(ObjectHeader *h, uint32_t *block, uint32_t words);
void recyclePermObj(ObjectHeader *h);
void recyclePermOtEntry(ObjectHeader *h);
void nilPermSpacePtrs(uint32_t address);
}
