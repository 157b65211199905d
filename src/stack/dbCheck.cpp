// Plausibility tests of the debugging printers. They read a word only after
// deciding it lies where such a word can lie, so they can be given garbage.
#include "stack/dbCheck.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "stack/lookup.h"
#include "tran/nmZone.h"

namespace {

// The range is half-open: start belongs to the area and end does not, so an area whose start
// equals its end holds no address.
bool inArea(uint32_t a, uint32_t start, uint32_t end) { return a >= start && a < end; }

bool inUsedNew(uint32_t a) {
  return inArea(a, eden.begin, eden.cur) || inArea(a, pastSpace.start, pastSpace.top) ||
         inArea(a, futureSpace.start, futureSpace.top);
}

// The body's first byte lies in a space where bodies live.
bool bodyInSpace(const ObjectHeader *h) {
  uint32_t d = h->dataPtr;
  if (!d || (d & 3)) return false;
  uint32_t code = sizeCode(h);
  // The size code decides which space must hold the body. The large table's head is tested for
  // null before its data field is read as the lower bound.
  if (code == sizeCodeLarge)
    return largeSpace.table.head && inArea(d, largeSpace.table.head->data, entryAddress(largeSpace.table.lowest));
  if (code == sizeCodeFixed) return existsFixedSpaceSegmentFor(d);
  return inArea(d, eden.begin, eden.cur) || inArea(d, pastSpace.start, pastSpace.top) ||
         inArea(d, futureSpace.start, futureSpace.top) ||
         (permSpaceExists && inArea(d, permSpace.dataStart, permSpace.dataTop)) || addressInOldSegmentData(d);
}

}  // namespace

bool dbProbablyObj(uint32_t a) {
  if (!a || (a & 3)) return false;
  if (inUsedNew(a)) return true;
  OldSegment *s = addressInAnyOt(a);
  // Old-space headers lie at multiples of headerBytes below highestHeader: a distance of 2 *
  // headerBytes passes, 2 * headerBytes + 4 leaves 4 and fails.
  return s && (s->highestHeader - a) % headerBytes == 0;
}

bool dbPointersWithSlots(Oop oop, uint32_t slots) {
  if (!dbProbablyObj(oop)) return false;
  const ObjectHeader *h = hdr(oop);
  return h->classWord && hasPointers(h) && bodyInSpace(h) && slotCount(h) >= slots;
}

// On false, bytes and length keep what the caller had in them.
bool dbByteObject(Oop oop, const char **bytes, int *length) {
  if (!dbProbablyObj(oop)) return false;
  const ObjectHeader *h = hdr(oop);
  if (!h->classWord || hasPointers(h) || !bodyInSpace(h)) return false;
  *bytes = (const char *)bytesOf(h);
  *length = (int)byteSize(h);
  return true;
}

Oop dbClassOf(Oop oop) {
  if (isImmediate(oop)) return immediateTable[oop & 3];
  if (!dbProbablyObj(oop)) return 0;
  Oop word = hdr(oop)->classWord;
  // Hybrid class words are mapped to a class through the registry first, because the tests below
  // accept only a word that itself passes as an object's address.
  if (word == hybridMethodContextClassWord || word == hybridBlockContextClassWord) return registryClassOfWord(word);
  if (word & 1) return 0;
  return dbProbablyObj(word) ? word : 0;
}

bool dbPlausibleNMethod(uint32_t a) {
  if ((a & 3) || a < nmZone.begin || a >= nmZone.top) return false;
  uint32_t used = nmAt(a)->usedSize;
  // As a lies below top, the subtraction cannot wrap; with 64 bytes left, a usedSize of 68 is
  // refused.
  return used >= nmHeaderBytes && (used & 3) == 0 && used <= nmZone.top - a;
}
