// Perm space: one segment shaped like an old segment whose objects are never
// moved or collected (their mark bit stays set), bump-allocated into the gap
// between the data top and the object table. Freed perm data goes onto a
// threaded list of its own and is only reused once perm space has been
// absorbed into old space (the list then joins the old free lists).
//
// A perm object that refers to a new object is in the rt, one that refers to
// an old object in the oldRt, from the moment it is made.
#include "mman/mmPermSpace.h"
#include "mman/mmAllocStress.h"

#include <initializer_list>

#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSpaceWrite.h"

static const char reportedPath[] = "src/mman/mmPermSpace";

OldSegment permSpace = {};
int permSpaceExists = 0;
int permSpaceAbsorbed = 0;
PermSpaceSegs permSpaceSegs = {};

static bool isOldHeapOop(Oop o) { return isHeapOop(o) && isOldAddress(o); }

ObjectHeader *allocInPermSpace(Oop cls, uint32_t, uint32_t bytes, uint32_t flags, Oop fill) {
  noteAllocation();
  if (!permSpaceExists || permSpaceAbsorbed) return nullptr;
  uint64_t words = ((uint64_t)bytes + 3) / 4 + (bytes > maxInlineSize ? 1 : 0);
  int64_t gap = ((int64_t)permSpace.tableLowMark + headerBytes - (int64_t)permSpace.dataTop) / 4;
  if ((int64_t)words + 3 > gap) return nullptr;
  ObjectHeader *h = hdr(permSpace.tableLowMark);
  permSpace.tableLowMark -= headerBytes;
  h->classWord = cls;
  h->dataPtr = 0;
  uint32_t code = 0;
  if (bytes) {
    uint32_t *block = (uint32_t *)(uintptr_t)permSpace.dataTop;
    permSpace.dataTop += (uint32_t)words * 4;
    if (bytes > maxInlineSize) *block++ = bytes;
    h->dataPtr = (uint32_t)(uintptr_t)block;
    fillWords(block, wordsForBytes(bytes), fill);
    code = sizeCodeForBytes(bytes);
  }
  h->flags = withSizeCode((flags & fCallerBits) | fMarked, code);
  bool registered = true;
  if (isNewOop(cls) || isNewOop(fill)) registered = registerInRt(h);
  if (registered && (isOldHeapOop(cls) || isOldHeapOop(fill))) registered = registerInOldRt(h);
  if (!registered) {
    recyclePermObj(h);
    return nullptr;
  }
  // A perm object counts as marked, and the incremental marker's walk of the
  // oldRt may be past: like a store into a marked holder, the allocation
  // marks the unmarked old objects it puts into the new object.
  if (currentIncGCState == incMarking)
    for (Oop o : {cls, fill})
      if (isOldHeapOop(o) && !isMarked(hdr(o))) incMarkObj(hdr(o));
  return h;
}

void markPermSpace(int flag) {
  for (uint32_t a = permSpace.tableLowMark + headerBytes; a <= permSpace.highestHeader; a += headerBytes) {
    if (flag & 1)
      hdr(a)->flags |= fMarked;
    else
      hdr(a)->flags &= ~fMarked;
  }
}

void recycleNonNewData(ObjectHeader *h, uint32_t *block, uint32_t words) {
  if (sizeCode(h) <= sizeCodeExtended && h->dataPtr >= oldPermSpaceBoundary)
    freeOldData(block, words);
  else
    recyclePermData(h, block, words);
}

int writePermSpace(int fd, uint32_t *written) {
  *written = 0;
  if (int r = writeSpacePiece(fd, permSpace.dataStart, permSpace.dataTop - permSpace.dataStart, written)) return r;
  return writeSpacePiece(fd, permSpace.tableLowMark + headerBytes, permSpace.highestHeader - permSpace.tableLowMark,
                         written);
}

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
  storeCheck(h, byteArray, reportedPath, __LINE__);
  h->classWord = byteArray;
  h->flags = withSizeCode(h->flags, 0);
  h->dataPtr = permSpace.dataStart;
}

void nilPermSpacePtrs(uint32_t address) {
  permSpace.dataStart = permSpace.dataTop = address;
  permSpace.tableLowMark = permSpace.highestHeader = address - headerBytes;
}
