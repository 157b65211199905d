// Primitive 326: the memory statistics, one named slot per figure and three
// (or four) indexed slots per old and fixed segment, in an instance of the
// image's statistics class.
#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmCompact.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Checks the receiver class and the reset flag, allocates one answer sized for the current
// segments, and fills it through a Filler whose cursor advances one slot per put. The order of the
// puts is therefore the slot layout: adding or removing one shifts every later figure up to the
// next place where the cursor is set outright. The old and fixed segment lists are walked twice,
// first for totals in named slots, then for the per-segment figures in indexed slots.
static const char reportedPath[] = "src/mman/mmStatsPrim";

namespace {

// The unconditional puts fill slots 0 to 61; a class with fewer named slots would have them run
// into its indexed part.
constexpr uint32_t statsNamedMinimum = 62;

uint32_t blockTableBytes(const BlockTable &t) {
  // A table without a head or a highest entry counts as 0 bytes, which also keeps the next line
  // from following a null head.
  if (!t.head || !t.highest) return 0;
  return entryAddress(t.highest) + entryBytes - t.head->data;
}

uint32_t segmentBytes(const OldSegment *s) { return s->highestHeader + headerBytes - s->dataStart; }
uint32_t segmentHeaders(const OldSegment *s) { return (s->highestHeader - s->tableLowMark) / headerBytes; }
uint32_t segmentDataBytes(const OldSegment *s) { return s->dataTop - s->dataStart; }

// The largest free chunk on the free lists, in words.
uint32_t largestFreeChunkWords() {
  uint32_t words = 0;
  // The walk follows the ftLarger links to the end, so the last chunk's size is the one kept.
  // Sizes are in bytes: 4096 gives 1024 words.
  for (uint32_t n = oldSpaceSegs.lists[0]; n; n = ((uint32_t *)(uintptr_t)n)[ftLarger])
    words = ((uint32_t *)(uintptr_t)n)[ftSize] >> 2;
  if (words) return words;
  // List k stands for chunks of exactly k words, so the first non-empty list going down is the
  // largest. List 0 was handled above.
  for (uint32_t k = exactFreeLists; k >= 1; k--)
    if (oldSpaceSegs.lists[k]) return k;
  return 0;
}

// Fills the answer's slots in order; a value beyond the SmallInteger range
// is a LargePositiveInteger. Answers false when one cannot be made.
struct Filler {
  ObjectHeader *h;
  uint32_t next = 0;
  bool ok = true;
  // A failed conversion stores nil and clears ok for good, so the cursor stays in step and one
  // check at the end is enough.
  void put(uint64_t value) {
    Oop o = cUnsignedToOop((uint32_t)value, (uint32_t)(value >> 32));
    if (!o) {
      ok = false;
      o = nilOop();
    }
    putOop(o);
  }
  void putOop(Oop o) { storeSlot(h, next++, o, reportedPath, __LINE__); }
};

Oop primMemoryStatistics(Oop receiver, Oop reset) {
  // A class the answer can be sent to: a class-like Array or a class below
  // SmallInteger would make an object that no send could handle.
  if (!isInstantiableClass(receiver)) return fail(pfWrongClass);
  uint32_t format = classFormat(receiver);
  uint32_t named = namedSlotsOfFormat(format);
  if (!formatIsIndexable(format) || !formatIsPointers(format) || named < statsNamedMinimum) return fail(pfWrongClass);
  if (reset != trueOop() && reset != falseOop()) return fail(pfBadArgument);
  // Runs only once all arguments have passed, so a refused call resets nothing, and before any
  // figure is read.
  if (reset == trueOop()) resetFragmentationCounts();

  saveOldSpace();
  saveFixedSpace();
  uint32_t oldSegs = numOldSpaceSegs(), fixedSegs = numFixedSpaceSegs();
  bool wide = named > statsNamedMinimum;
  // With 2 old and 1 fixed segments the answer gets 9 indexed slots, or 10 when wide.
  uint32_t perFixed = wide ? 4 : 3;
  ObjectHeader *h = allocVSObj(receiver, 3 * oldSegs + perFixed * fixedSegs);
  if (!h) return fail(pfNoMemory);
  Oop nil = nilOop();
  // Slots that no put reaches, such as those between optional groups, stay nil.
  for (uint32_t i = 0, n = slotCount(h); i < n; i++) slotsOf(h)[i] = nil;

  Filler f{h};
  f.put(12), f.put(4), f.put(4);
  f.put((rt.limit - rt.base) / 4), f.put((rt.end - rt.base) / 4);
  f.put(eden.end - eden.begin), f.put(eden.cur - eden.begin), f.put(eden.limit - eden.begin);
  f.put(pastSpace.end - pastSpace.start), f.put(pastSpace.top - pastSpace.start);
  f.put(4ull * getTenureThreshold());
  f.put(blockTableBytes(largeSpace.table));
  // Five words per object and five more are added to the data: 3 objects with 100 data slots give
  // 4 * (100 + 15 + 5) = 480 bytes.
  f.put(4ull * (occupiedLsDataSlots() + 5ull * numLargeSpaceObjects() + 5));
  f.put(4ull * largeSpace.tenureThreshold), f.put(numLargeSpaceObjects());
  f.put(20);
  f.put(oldSpaceSegs.freeHeaderCount), f.put(oldSpaceSegs.freeChunks), f.put(4ull * oldSpaceSegs.freeWords);
  f.put(oldSpaceCounters.bumpAllocs), f.put(oldSpaceCounters.splits), f.put(oldSpaceCounters.exactFits),
      f.put(oldSpaceCounters.probes);
  f.putOop(characterOop((uint8_t)currentIncGCState));
  f.put(incGCStats.markCount), f.put(incGCStats.markBytes);
  f.put(incGCStats.weakCount), f.put(incGCStats.weakBytes);
  f.put(incSweepCounts.unmarked);
  f.put(incGCStats.weakNilCount), f.put(incGCStats.weakNilBytes);
  f.put(oldSpaceCounters.objectsAllocated), f.put(oldSpaceCounters.bytesAllocated);
  f.put(incSweepCounts.examined), f.put(incSweepCounts.objectsFreed), f.put(incSweepCounts.bytesFreed);
  f.put(4ull * slotsLeftInOldSpace()), f.put(4ull * osReserveSlots), f.put(4ull * slotsFreeInOldSpaceMinusReserve());
  f.put(lowSpaceLimit);
  uint64_t segBytes = 0, segHeaders = 0, segData = 0, largestGap = 0;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
    segBytes += segmentBytes(s), segHeaders += segmentHeaders(s), segData += segmentDataBytes(s);
    int32_t gap = segmentGapWords(s);
    // The sign is tested first because a negative gap cast to unsigned would win as a huge one.
    if (gap > 0 && 4ull * (uint32_t)gap > largestGap) largestGap = 4ull * (uint32_t)gap;
  }
  f.put(segBytes), f.put(segHeaders), f.put(segData);
  f.put(oldSegs);
  f.put(numScavenges), f.put(numIncGCs), f.put(numGCs), f.put(numOldSpaceCompactions);
  f.put(4ull * NumStacks * (stackPageBytes / 4)), f.put(nmZoneBytes);
  // Without a separate permanent space its three slots get 0 rather than being skipped, which
  // keeps later figures in place.
  bool perm = permSpaceExists && !permSpaceAbsorbed;
  f.put(perm ? segmentBytes(&permSpace) : 0), f.put(perm ? segmentHeaders(&permSpace) : 0),
      f.put(perm ? segmentDataBytes(&permSpace) : 0);
  f.put(oldRtOop ? totalEntriesInOopStack(oldRtOop) : 0), f.put(oldRtOop ? liveEntriesInOopStack(oldRtOop) : 0);
  f.put(numGlobalGCs);
  uint64_t fixedBytes = 0, fixedInUse = 0, fixedEntries = 0;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    BlockStats st = btStats(&s->table);
    fixedBytes += blockTableBytes(s->table) + sizeof(FixedSegment);
    // With 10 entries, 4 of them unowned, and 100 owned words this adds 20 * 6 + 20 + 400 = 540
    // bytes.
    fixedInUse += 20ull * (st.entries - st.unowned) + 20 + 4ull * st.ownedWords;
    fixedEntries += st.entries;
  }
  f.put(fixedSegs), f.put(fixedBytes), f.put(fixedInUse), f.put(fixedEntries);
  f.put(20);
  f.putOop(nil);
  if (wide) {
    uint64_t chunk = 4ull * largestFreeChunkWords();
    f.put(largestGap > chunk ? largestGap : chunk);
  }
  // Each group below is written only if the class names all its slots: 63 to 65, then 66, then 67
  // and 68. With 68 named slots, slot 67 stays nil.
  f.next = 63;
  if (named > 65) f.put(stackCompactCount), f.put(numMarkStackOverflows), f.put(numWeakObjectListOverflows);
  if (named > 66) f.put(numCompactNMethods);
  if (named > 68) f.put(incGCAbortedCount), f.put(incGCMarkStackOverflows);

  // Indexed slots follow the named ones: with 69 named and 2 old segments, the fixed segments
  // start at slot 75.
  f.next = named;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    f.put(segmentBytes(s)), f.put(segmentHeaders(s)), f.put(segmentDataBytes(s));
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    BlockStats st = btStats(&s->table);
    f.put(blockTableBytes(s->table) + sizeof(FixedSegment)), f.put(st.entries), f.put(4ull * st.ownedWords);
    if (wide) f.put(4ull * maximalFreeSlotsInFixedSpaceSeg(s));
  }
  if (!f.ok) return fail(pfNoMemory);
  return oopOf(h);
}

}  // namespace

// The argument count 1 is for reset; the receiver is not counted.
void initMemoryStatisticsPrim(void) { addCPrimitive(326, primMemoryStatistics, 1); }
