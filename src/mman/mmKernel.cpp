// Carving the object memory's block into its spaces. All spaces come from
// one block so that the address order that every range test relies on holds:
// code zone, survivors and eden (new space) below the perm segment, large and
// fixed space, then the first old segment; later old segments are mapped at
// or above oldPermSpaceBoundary.
#include "mman/mmKernel.h"


#include "ext/exStart.h"
#include "plat/platform.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"

SpaceSlots slots = {};
uint32_t totalInitialAllocBytes = 0;
uint32_t permSpaceLowerBound = 0;
uint32_t permSpaceUpperBound = 0;
uint32_t newSpaceUpperBound = 0;

static uint32_t blockStart, blockMapped, codeZoneStart, largeAreaStart, fixedAreaStart;
static constexpr uint32_t blockAlignment = 32768;
static constexpr uint32_t segmentRecordWords = sizeof(OldSegment) / 4;
static constexpr uint32_t oldRegionSpareWords = 2;

uint32_t carvedCodeZone(void) { return codeZoneStart; }
uint32_t carvedLargeArea(void) { return largeAreaStart; }
uint32_t carvedFixedArea(void) { return fixedAreaStart; }
uint32_t carvedBlock(void) { return blockStart; }

static void carvePerm(uint32_t record, uint32_t words) {
  OldSegment *r = (OldSegment *)(uintptr_t)record;
  *r = {};
  r->flags = segPermGroup;
  uint32_t start = record + segmentRecordWords * 4;
  permSpace = {};
  permSpace.flags = segPermGroup;
  permSpace.dataStart = permSpace.dataTop = start;
  // The headers end 8 bytes before the segment does. A sizes.perm of 100 arrives here as 102
  // words, so permSpaceUpperBound becomes start + 400 and oldPermSpaceBoundary start + 408. With
  // words 0 the upper bound equals start, which leaves the perm range empty.
  permSpace.highestHeader = start + (words ? words * 4 - 8 : 0) - headerBytes;
  permSpace.tableLowMark = permSpace.highestHeader;
  permSpace.compactCursor = permSpace.tableLowMark;
  permSpaceSegs = {};
  permSpaceExists = words != 0;
  permSpaceAbsorbed = 0;
  permSpaceLowerBound = start;
  permSpaceUpperBound = permSpace.highestHeader + headerBytes;
  oldPermSpaceBoundary = start + words * 4;
}

static void setSlots(const SpaceSizes &sizes) {
  slots = {};
  slots.stack = sizes.stack;
  slots.code = sizes.code;
  slots.survivor = sizes.survivor;
  slots.eden = sizes.eden;
  slots.large = sizes.large;
  slots.fixed = sizes.fixed;
  // Carving also uses one word after each survivor and after eden, and a segment record before
  // perm space and before fixed space. These must fit in the 12 words here plus the 36 bytes that
  // objectMemoryBytes adds, or the old region would run past the block.
  slots.newRegion = sizes.code + 2 * sizes.survivor + sizes.eden + sizes.large + sizes.fixed + 12;
  slots.oldRegion = sizes.oldRegion + segmentRecordWords + oldRegionSpareWords;
  slots.perm = sizes.perm ? sizes.perm + 2 : 0;
}

// Overwrites the global slots even when only the size is wanted, so asking about other sizes after
// carving leaves slots no longer describing the block.
uint32_t objectMemoryBytes(const SpaceSizes &sizes) {
  setSlots(sizes);
  uint64_t bytes = ((uint64_t)slots.perm + slots.newRegion + slots.oldRegion) * 4 + 36;
  // 0 means failure: the total must stay at least one alignment unit, 32768 bytes, below the
  // 32-bit limit.
  return bytes > 0xffffffffu - blockAlignment ? 0 : (uint32_t)bytes;
}

bool carveObjectMemory(const SpaceSizes &sizes, bool map, uint32_t hint) {
  uint32_t bytes = objectMemoryBytes(sizes);
  if (!bytes) return false;
  // Known before the request: a platform that reserves its address space
  // once (Windows) sizes that reservation from it.
  totalInitialAllocBytes = bytes;
  int mapped = 0;
  uint32_t got = 0;
  void *block = moreMemory(bytes, map, (void *)(uintptr_t)hint, blockAlignment, pdProtRead | pdProtWrite | pdProtExec, &mapped, &got);
  if (!block) return false;
  carveObjectMemoryIn(block, sizes);
  // Set only after carving, because carveObjectMemoryIn clears blockMapped to mark a block that
  // stays the caller's to free.
  blockMapped = (uint32_t)mapped;
  return true;
}

void carveObjectMemoryIn(void *block, const SpaceSizes &sizes) {
  totalInitialAllocBytes = objectMemoryBytes(sizes);
  blockStart = (uint32_t)(uintptr_t)block;
  blockMapped = 0;

  uint32_t a = blockStart;
  codeZoneStart = a;
  a += slots.code * 4;
  uint32_t survivorA = a;
  a += (slots.survivor + 1) * 4;
  uint32_t survivorB = a;
  a += (slots.survivor + 1) * 4;
  pastSpace = {survivorA, survivorA, survivorA + slots.survivor * 4};
  futureSpace = {survivorB, survivorB, survivorB + slots.survivor * 4};
  newSpaceLowerBound = survivorA;
  eden.begin = eden.cur = a;
  eden.end = a + slots.eden * 4;
  // Capped at eden's size so that eden.limit cannot fall below eden.begin. The default 1024 words
  // put the limit 4096 bytes before the end.
  scavengeWarningThreshold = sizes.warningThreshold < slots.eden ? sizes.warningThreshold : slots.eden;
  eden.limit = eden.end - scavengeWarningThreshold * 4;
  oldNewSpaceBoundary = newSpaceUpperBound = eden.end;
  a = eden.end + 4;

  carvePerm(a, slots.perm);
  a = oldPermSpaceBoundary;
  uint32_t oldRegion = a;
  // Large and fixed space shift up by the whole old region here; otherwise that region follows
  // fixed space. The block's size is the same either way.
  if (sizes.oldRegionFirst) a += slots.oldRegion * 4;
  largeAreaStart = a;
  initEmptyLargeSpace(a, slots.large);
  a += slots.large * 4;
  uint32_t fixedRecord = a;  // the first fixed segment's descriptor
  a += segmentRecordWords * 4;
  fixedAreaStart = a;
  initFirstFixedSegment(fixedRecord, fixedAreaStart, slots.fixed);
  a += slots.fixed * 4;
  if (!sizes.oldRegionFirst) oldRegion = a;
  // The first old segment: record, gap, headers, two spare words.
  initOldSpaceBounds(oldRegion, 0, 0, slots.oldRegion, 0, 0, 0, 0, 0);
}

void releaseObjectMemory(void) {
  saveOldSpace();
  // The first segment is part of the carved block, so the walk starts with the second.
  OldSegment *s = oldSpaceSegs.first ? oldSpaceSegs.first->next : nullptr;
  while (s) {
    // Read before lessMemory, since the record sits at the start of the memory being given back.
    OldSegment *next = s->next;
    if (s->flags & segMapped) lessMemory(s, s->highestHeader + 20 - (uint32_t)(uintptr_t)s, 1);
    s = next;
  }
  if (blockMapped && blockStart) lessMemory((void *)(uintptr_t)blockStart, totalInitialAllocBytes, 1);
  // Cleared so that a repeated call cannot give the block back twice.
  blockStart = 0;
  oldSpaceSegs = {};
  oldSpace = {};
}
