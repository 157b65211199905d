// Perm space: the descriptor, and the freeing of perm data and headers that
// old space and recycling need.
//
// Allocation in perm space is not built yet: allocInPermSpace answers null,
// as it does for an image without perm space, so that the perm primitives
// fail cleanly until it is.
#include "mman/mmPermSpace.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

static const char thisFile[] = "src/mman/mmPermSpace";

OldSegment permSpace = {};
int permSpaceExists = 0;
int permSpaceAbsorbed = 0;
PermSpaceSegs permSpaceSegs = {};

ObjectHeader *allocInPermSpace(Oop, uint32_t, uint32_t, uint32_t, Oop) { return nullptr; }

void recyclePermData(ObjectHeader *, uint32_t *block, uint32_t words) {
  if (!words) return;
  if (words == 1) {
    block[0] = permSpaceSegs.freeList | 1;
  } else {
    block[0] = permSpaceSegs.freeList;
    block[1] = words;
  }
  permSpaceSegs.freeList = (uint32_t)(uintptr_t)block;
}

void recyclePermObj(ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  if (code == sizeCodeLarge) {
    reRegisterLargeObj(h, nullptr);
  } else if (code == sizeCodeFixed) {
    reRegisterFixedObj(h, nullptr);
  } else if (h->dataPtr && !isNewAddress(h->dataPtr)) {
    uint32_t *block = bodyOf(h) - (code == sizeCodeExtended ? 1 : 0);
    uint32_t words = bodyBlockWords(byteSize(h));
    if (isOldAddress(h->dataPtr))
      freeOldData(block, words);
    else
      recyclePermData(h, block, words);
  }
  recyclePermOtEntry(h);
}

// Perm headers are never freed: the header becomes an empty ByteArray.
void recyclePermOtEntry(ObjectHeader *h) {
  Oop byteArray = sysOop(byteArrayClassX);
  storeCheck(h, byteArray, thisFile, __LINE__);
  h->classWord = byteArray;
  h->flags = withSizeCode(h->flags, 0);
  h->dataPtr = permSpace.dataStart;
}

void nilPermSpacePtrs(uint32_t address) {
  permSpace.dataStart = permSpace.dataTop = address;
  permSpace.tableLowMark = permSpace.highestHeader = address - headerBytes;
}
