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
// Sets (flag bit 0 = 1) or clears isMarked in every perm header.
void markPermSpace(int flag);
// Frees the body block of an old or perm header: old data to the old free
// lists, anything else to the perm free-data list.
void recycleNonNewData(ObjectHeader *h, uint32_t *block, uint32_t words);
int writePermSpace(int fd, uint32_t *written);
}
