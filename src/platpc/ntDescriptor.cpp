// I/O descriptors and their handles (see ntDescriptor.h). The live set is a
// plain table: descriptors are few and every primitive that takes a handle
// looks it up once. Engine thread only.
#include "platpc/ntDescriptor.h"

#include <cstdlib>
#include <cstring>

#include "ext/exConvert.h"
#include "mman/mmRegistry.h"
#include "platpc/ntSemRegistry.h"

namespace {

// A null entry is a free slot: newIODescriptor fills one and freeIODescriptor empties it.
// Membership is tested by comparing addresses, without reading the record, so any word from the
// image can be looked up here.
IODescriptor *live[maxLiveDescriptors];

// Null answers -1 although it would equal every free slot.
int slotOf(const IODescriptor *descriptor) {
  if (!descriptor) return -1;
  for (int i = 0; i < maxLiveDescriptors; i++)
    if (live[i] == descriptor) return i;
  return -1;
}

}  // namespace

IODescriptor *newIODescriptor(int kind) {
  if (kind != ioFile && kind != ioSocket) return nullptr;
  // This only starts the search at -1, since slotOf refuses null; the loop then stops at the first
  // free slot.
  int slot = slotOf(nullptr);
  for (int i = 0; i < maxLiveDescriptors && slot < 0; i++)
    if (!live[i]) slot = i;
  if (slot < 0) return nullptr;
  IODescriptor *d = static_cast<IODescriptor *>(calloc(1, sizeof(IODescriptor)));
  if (!d) return nullptr;
  d->kind = (uint8_t)kind;
  // The zeros from calloc would count as valid registry indexes, and freeIODescriptor would give
  // back index 0, which this descriptor never took.
  d->readSemaphore = d->writeSemaphore = -1;
  if (kind == ioSocket) {
    d->readSemaphore = allocSemaphoreIndex();
    // The second index is asked for only when the first was obtained, so one test of
    // writeSemaphore below covers both failures.
    d->writeSemaphore = d->readSemaphore < 0 ? -1 : allocSemaphoreIndex();
    if (d->writeSemaphore < 0) {
      if (d->readSemaphore >= 0) freeSemaphoreIndex(d->readSemaphore);
      free(d);
      return nullptr;
    }
  }
  // Entered last, so that no failure above can leave a freed address in the live set.
  live[slot] = d;
  return d;
}

void freeIODescriptor(IODescriptor *descriptor) {
  int slot = slotOf(descriptor);
  if (slot < 0) return;  // not live: freed already or never made here
  // Leaves the set before the memory goes, so handles that still hold the address now name
  // nothing.
  live[slot] = nullptr;
  if (descriptor->readSemaphore >= 0) freeSemaphoreIndex(descriptor->readSemaphore);
  if (descriptor->writeSemaphore >= 0) freeSemaphoreIndex(descriptor->writeSemaphore);
  free(descriptor);
}

int isLiveDescriptor(const IODescriptor *descriptor) { return slotOf(descriptor) >= 0; }

Oop newDescriptorHandle(IODescriptor *descriptor) {
  ObjectHeader *h = allocZeroedBytes(sysOop(byteArrayClassX), descriptorHandleBytes, 0);
  if (!h) return 0;
  uint32_t word = (uint32_t)(uintptr_t)descriptor;
  // Copied as bytes, here and when reading back, so the object body needs no particular alignment
  // or type.
  memcpy(bytesOf(h), &word, sizeof word);
  return oopOf(h);
}

IODescriptor *descriptorOfHandle(Oop handle) {
  if (!isHeapOop(handle) || handle == nilOop()) return nullptr;
  ObjectHeader *h = hdr(handle);
  if (hasPointers(h) || byteSize(h) < descriptorHandleBytes) return nullptr;
  uint32_t word;
  memcpy(&word, bytesOf(h), sizeof word);
  // The address is untrusted until the live set confirms it; nothing may be read through d before
  // that.
  IODescriptor *d = (IODescriptor *)(uintptr_t)word;
  return word && isLiveDescriptor(d) ? d : nullptr;
}

void clearDescriptorHandle(Oop handle) {
  // Only the handle object changes: its first 4 bytes become 0 and the descriptor itself stays
  // live until freeIODescriptor.
  if (!isHeapOop(handle) || hasPointers(hdr(handle)) || byteSize(hdr(handle)) < descriptorHandleBytes) return;
  memset(bytesOf(hdr(handle)), 0, descriptorHandleBytes);
}

namespace {
// Indexed by kind (ioFile 0, ioSocket 1); both accessors check the kind first, which keeps the
// index in range.
const DescriptorKindOps *kindOps[2];
}

void setDescriptorKindOps(int kind, const DescriptorKindOps *ops) {
  if (kind == ioFile || kind == ioSocket) kindOps[kind] = ops;
}

const DescriptorKindOps *descriptorKindOps(int kind) { return kind == ioFile || kind == ioSocket ? kindOps[kind] : nullptr; }

// ---- Listing names.

namespace {
constexpr uint16_t backslash = '\\', colon = ':', dot = '.', star = '*';
}

// "C:\Temp" needs the lookup, to learn whether it is a directory; "C:" and "C:\" do not. The empty
// name must be settled before the last unit is read.
bool listingNeedsLookup(const uint16_t *name, int length) {
  if (length == 0) return true;  // names nothing: the lookup fails, as it would for any missing name
  if (listingIsUnc(name, length)) return false;  // a share gets its backslash first
  if (length == 1 && name[0] == backslash) return false;
  uint16_t last = name[length - 1];
  return last != dot && last != colon && last != backslash;
}

bool listingIsUnc(const uint16_t *name, int length) {
  return length >= 2 && name[0] == backslash && name[1] == backslash;
}

// Answers the letter in upper case: "c:\x" gives 'C', while "1:" gives 0.
uint16_t listingDriveLetter(const uint16_t *name, int length) {
  if (length < 2 || name[1] != colon) return 0;
  uint16_t c = name[0];
  if (c >= 'a' && c <= 'z') c = (uint16_t)(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? c : 0;
}

// "C:\Temp" found to be a directory has 7 units and becomes "C:\Temp\*" with 9, so capacity must
// be at least 10 to hold the closing zero. Nothing is written when it does not fit.
int listingPattern(const uint16_t *name, int length, bool foundDirectory, uint16_t *pattern, int capacity) {
  bool unc = listingIsUnc(name, length) && name[length - 1] != backslash;
  bool slash = unc || foundDirectory || (length > 0 && name[length - 1] == dot);
  int total = length + (slash ? 1 : 0) + 1;
  if (total + 1 > capacity) return -1;
  memcpy(pattern, name, (size_t)length * sizeof(uint16_t));
  int at = length;
  if (slash) pattern[at++] = backslash;
  pattern[at++] = star;
  pattern[at] = 0;
  return at;
}

// "C:\a\b" keeps 2 units and gains a backslash, giving "C:\" and 3. "\\srv\share\dir" keeps its
// first 12 units; "\\srv\share" keeps all 11 and gains the backslash, so both give the same root
// of 12.
int volumeRootOf(const uint16_t *path, int length, uint16_t *root, int capacity) {
  int keep;
  bool addSlash = false;
  if (length >= 2 && path[1] == colon) {
    keep = 2;
    addSlash = true;
  } else if (listingIsUnc(path, length)) {
    int server = 2;
    while (server < length && path[server] != backslash) server++;
    // Stops "\\srv" and "\\srv\", where the share would start at or past the end.
    if (server == 2 || server + 1 >= length) return -1;  // no server or no share
    int share = server + 1;
    while (share < length && path[share] != backslash) share++;
    // An empty share, as in "\\srv\\x", names no volume.
    if (share == server + 1) return -1;
    keep = share < length ? share + 1 : share;
    addSlash = share == length;
  } else {
    return -1;
  }
  int total = keep + (addSlash ? 1 : 0);
  if (total + 1 > capacity) return -1;
  memcpy(root, path, (size_t)keep * sizeof(uint16_t));
  if (addSlash) root[keep] = backslash;
  root[total] = 0;
  return total;
}
