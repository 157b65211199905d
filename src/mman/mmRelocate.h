// Moving a loaded image from the addresses it was saved with to the ones it
// was read into, and turning an image of the other byte order around.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// One delta per saved region, in words (new address / 4 - saved address / 4).
struct RelocationDeltas {
  int32_t past, oldTable, permTable, oldData, permData, largeData, largeTable, fixedData, fixedTable;
};

// The segment map's bounds while it is used (start, end); 0 when the image
// had a single old segment.
struct OldSpaceMap {
  uint32_t start, end;
};

extern "C" {
extern RelocationDeltas relocationDeltas;
extern OldSpaceMap oldSpaceMap;
extern int permSpaceRelocated;
// Whether the perm table pass ran (every perm object is then relocated).
extern int permTableRelocated;
// Vacant old headers that relocation kept as empty objects (in the rt or
// marked); they get their ByteArray class once the registry is installed.
extern uint32_t vacantHeadersKept;

// Computes the deltas from the header and the spaces as they were placed.
void computeRelocationDeltas(void);
// Whether any region moved (or the image had several old segments).
int anythingMoved(void);
void relocateImage(void);
uint32_t updateOopFunc(uint32_t *word);
uint32_t updatePermDataPtrFunc(ObjectHeader *h);
// The oop rule on a value (nothing stored).
uint32_t relocatedOop(uint32_t saved);
// Byte-reverses every word of every loaded region (before relocation).
void swapLoadedImageWords(void);
// Restores the byte order inside byte objects (after the registry is set up).
void restoreByteObjectsOrder(void);
// Gives the kept vacant headers the ByteArray class (registry slot 24).
void finishVacantHeaders(void);
// The Fatal report of an address that lies in no saved region.
[[noreturn]] void badOopInImage(const char *sourcePath, int line);
}
