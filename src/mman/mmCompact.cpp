// Old-space sweeping and compaction.
//
// The compaction needs no side tables. Before data moves, every live body is
// threaded to its header: the header's dataPtr takes the body's first word
// (the size word for code 2016) and that word takes the header's address.
// Free chunks carry a size tag (words * 4 + 3) in their first word instead,
// so a walk of a segment's data from its start reads, at each chunk, either
// a header address (a live body: the header tells its size) or a tag.
//
// The global form also packs the headers of each segment group into the
// lowest segments with two fingers: the destination finger walks down from
// the lowest segment's highest header, the source finger up from the
// highest segment's lowest header. A moved header leaves a stub in its old
// slot: still marked, its dataPtr the new address. Every live header is
// unmarked as it settles, so after packing "a marked old header" means "a
// stub", and a reference is forwarded by that test alone. Stubs lie in the
// table space that the packing gave up; data moved into a segment stays
// below its compaction low, so no stub is overwritten while the sweeps of
// the other spaces still forward through them.
//
// Invariants on entry: every live old object is marked (global form), every
// free chunk is on the free lists, and every perm object with an old-space
// body is in the oldRt (its back pointer comes from there).
#include "mman/mmCompact.h"

#include <cstring>

#include "ext/exError.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/mman/mmCompact";

uint64_t numOldSpaceCompactions = 0;
IncSweepCounts incSweepCounts = {};

namespace {

constexpr uint32_t fillStopBytes = 1024;

inline uint32_t *wordsAt(uint32_t address) { return (uint32_t *)(uintptr_t)address; }
constexpr uint32_t freeTag(uint32_t words) { return words * 4 + 3; }
constexpr bool isFreeTag(uint32_t word) { return (word & 3) == 3; }

inline bool hasOldBody(const ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  return code >= 1 && code <= sizeCodeExtended && h->dataPtr >= oldPermSpaceBoundary;
}

inline uint32_t *anchorOf(const ObjectHeader *h) {
  return bodyOf(h) - (sizeCode(h) == sizeCodeExtended ? 1 : 0);
}

// The chunk of a body that is not threaded: its words with the size word.
inline uint32_t bodyChunkWords(const ObjectHeader *h) {
  return sizeCode(h) == sizeCodeExtended ? 1 + wordsForBytes(bodyOf(h)[-1]) : wordsForBytes(sizeCode(h));
}

// The chunk of a threaded header, whose dataPtr holds the chunk's first word.
inline uint32_t threadedChunkWords(const ObjectHeader *h) {
  return sizeCode(h) == sizeCodeExtended ? 1 + wordsForBytes(h->dataPtr) : wordsForBytes(sizeCode(h));
}

void thread(ObjectHeader *h) {
  uint32_t *anchor = anchorOf(h);
  h->dataPtr = *anchor;
  *anchor = oopOf(h);
}

// A dead header's old-space body becomes a free chunk.
void freeDeadBody(ObjectHeader *h) {
  if (!hasOldBody(h)) return;
  uint32_t words = bodyChunkWords(h);
  *anchorOf(h) = freeTag(words);
}

inline void forwardWord(uint32_t *word) {
  uint32_t w = *word;
  if ((w & 3) == 0 && w >= oldPermSpaceBoundary && isMarked(hdr(w))) *word = hdr(w)->dataPtr;
}

// The chunk now at `at` gets its first word back and its header points at
// it; a pointer body's words are forwarded on the way.
void unthreadAt(ObjectHeader *h, uint32_t at, bool forwarding) {
  uint32_t *chunk = wordsAt(at);
  uint32_t first = h->dataPtr;
  bool extended = sizeCode(h) == sizeCodeExtended;
  chunk[0] = first;
  h->dataPtr = at + (extended ? 4 : 0);
  if (!forwarding || !hasPointers(h)) return;
  uint32_t *body = bodyOf(h);
  for (uint32_t i = 0, n = wordsForBytes(byteSize(h)); i < n; i++) forwardWord(&body[i]);
}

[[noreturn]] void badChunk(uint32_t at, int line) {
  char message[128];
  snprintf(message, sizeof message,
           "old-space compaction: the chunk at 0x%x has no owner, no size tag or a size beyond its segment", at);
  reportFatal(message, esFatal | esCauseVMBug, reportedPath, line);
}

// The owner of a threaded chunk, or null for a free one (its words in *words).
// A chunk that would reach past its segment's data (a damaged size) stops
// the engine with a report rather than moving words that are not its own.
ObjectHeader *chunkAt(uint32_t at, uint32_t end, uint32_t *words) {
  uint32_t w = *wordsAt(at);
  if (isFreeTag(w)) {
    *words = w >> 2;
    if (!*words || (uint64_t)at + *words * 4ull > end) badChunk(at, __LINE__);
    return nullptr;
  }
  if ((w & 3) || w < oldNewSpaceBoundary) badChunk(at, __LINE__);
  *words = threadedChunkWords(hdr(w));
  if (!*words || (uint64_t)at + *words * 4ull > end) badChunk(at, __LINE__);
  return hdr(w);
}

// ---- Segment groups.

inline uint32_t groupOf(const OldSegment *s) { return s->flags & segPermGroup; }

OldSegment *firstInGroup(uint32_t group) {
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (groupOf(s) == group) return s;
  return nullptr;
}
OldSegment *lastInGroup(uint32_t group) {
  for (OldSegment *s = oldSpaceSegs.last; s; s = s->prev)
    if (groupOf(s) == group) return s;
  return nullptr;
}
OldSegment *nextInGroup(OldSegment *s) {
  uint32_t group = groupOf(s);
  for (s = s->next; s; s = s->next)
    if (groupOf(s) == group) return s;
  return nullptr;
}
OldSegment *prevInGroup(OldSegment *s) {
  uint32_t group = groupOf(s);
  for (s = s->prev; s; s = s->prev)
    if (groupOf(s) == group) return s;
  return nullptr;
}

// ---- Packing the headers of one group.

// A live header takes its final place: unmarked, its body threaded.
void settle(ObjectHeader *h) {
  h->flags &= ~fMarked;
  if (hasOldBody(h)) thread(h);
}

void packGroup(uint32_t group) {
  OldSegment *dest = firstInGroup(group), *src = lastInGroup(group);
  if (!dest) return;
  for (OldSegment *s = dest; s; s = nextInGroup(s)) s->compactCursor = s->tableLowMark;
  uint32_t d = dest->highestHeader;
  uint32_t sp = src->tableLowMark + headerBytes;
  for (;;) {
    if (dest == src && d < sp) break;
    ObjectHeader *dh = hdr(d);
    if (d > dest->tableLowMark) {
      if (isMarked(dh)) {
        settle(dh);
        d -= headerBytes;
        continue;
      }
      if (dh->classWord) freeDeadBody(dh);
    } else if (d < dest->dataTop) {
      // The gap is used up: the next segment of the group receives.
      dest->compactCursor = d;
      dest = nextInGroup(dest);
      if (!dest) reportFatal("old-space compaction: the fingers crossed", esFatal | esCauseVMBug, reportedPath, __LINE__);
      d = dest->highestHeader;
      continue;
    }
    // Slot d is free: the next live header from the source side fills it.
    ObjectHeader *found = nullptr;
    for (;;) {
      uint32_t limit = src == dest ? d : src->highestHeader + headerBytes;
      for (; sp < limit; sp += headerBytes) {
        ObjectHeader *sh = hdr(sp);
        if (isMarked(sh)) {
          found = sh;
          break;
        }
        if (sh->classWord) freeDeadBody(sh);
        // A dead or free source slot ends below the new table: it is gap.
        sh->classWord = 0;
      }
      if (found || src == dest) break;
      src->compactCursor = src->highestHeader;
      src = prevInGroup(src);
      sp = src->tableLowMark + headerBytes;
    }
    if (!found) break;
    *dh = *found;
    found->dataPtr = d;  // the stub keeps its marked flags
    settle(dh);
    sp += headerBytes;
    d -= headerBytes;
  }
  dest->compactCursor = d;
}

// ---- Data.

// Walks the segment's data from its start, moving each live chunk down over
// the free ones; answers nothing, leaves the data top at the slide position.
void slideSegment(OldSegment *s, bool forwarding) {
  uint32_t to = s->dataStart;
  for (uint32_t at = s->dataStart, words; at < s->dataTop; at += words * 4) {
    ObjectHeader *owner = chunkAt(at, s->dataTop, &words);
    if (!owner) continue;
    if (to != at) memmove(wordsAt(to), wordsAt(at), words * 4);
    unthreadAt(owner, to, forwarding);
    to += words * 4;
  }
  s->dataTop = to;
}

// Moves live chunks of the group's later segments (the last first) into the
// room left below this segment's compaction low; a chunk that does not fit
// stays threaded in place.
void fillFromLaterSegments(OldSegment *s) {
  auto room = [s]() { return s->compactLow > s->dataTop ? s->compactLow - s->dataTop : 0; };
  for (OldSegment *t = lastInGroup(groupOf(s)); t && t != s; t = prevInGroup(t)) {
    uint32_t run = 0;  // the first word of the free run just passed
    for (uint32_t at = t->dataStart, words; at < t->dataTop; at += words * 4) {
      if (room() < fillStopBytes) return;
      ObjectHeader *owner = chunkAt(at, t->dataTop, &words);
      if (owner && s->dataTop + words * 4 <= s->compactLow) {
        memcpy(wordsAt(s->dataTop), wordsAt(at), words * 4);
        unthreadAt(owner, s->dataTop, true);
        s->dataTop += words * 4;
        owner = nullptr;
        *wordsAt(at) = freeTag(words);
      }
      if (owner) {
        run = 0;
      } else if (run) {
        *wordsAt(run) += words * 4;  // joins the run's tag
      } else {
        run = at;
      }
    }
  }
}

void slideAndFillGroup(uint32_t group) {
  for (OldSegment *s = firstInGroup(group); s; s = nextInGroup(s)) {
    slideSegment(s, true);
    fillFromLaterSegments(s);
  }
}

bool groupHasSegments(uint32_t group) { return firstInGroup(group) != nullptr; }

}  // namespace

extern "C" {

void forwardIfMarkedOld(Oop *word) { forwardWord(word); }

void reversePointersInOldSpace(void) {
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes) {
      ObjectHeader *h = hdr(a);
      if (h->classWord && hasOldBody(h)) thread(h);
    }
}

void prepareThreadedDataForCompaction(int includePerm) {
  // Tree chunks carry their tag already; the exact lists link through the
  // word that takes it.
  for (uint32_t n = 1; n <= exactFreeLists; n++)
    for (uint32_t c = oldSpaceSegs.lists[n]; c;) {
      uint32_t next = wordsAt(c)[0];
      wordsAt(c)[0] = freeTag(n);
      c = next;
    }
  if (includePerm) {
    for (uint32_t c = permSpaceSegs.freeList & ~1u; c;) {
      uint32_t link = wordsAt(c)[0];
      uint32_t words = (link & 1) ? 1 : wordsAt(c)[1];
      wordsAt(c)[0] = freeTag(words);
      c = link & ~1u;
    }
    permSpaceSegs.freeList = 0;
  }
  resetThreadedData();
}

void compactOldSpace(void) {
  numOldSpaceCompactions++;
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) slideSegment(s, false);
  loadOldSpace();
  updateSysOopRegistryPtrs(0);
  updateRtPtrs(0);
  updateOldRtPtrs(0);
  updateFinalQueuePtrs(0);
  resetFragmentationCounts();
}

void compact(void) {
  scanOldRtCreatingBackPtrs();
  reversePointersInOldSpace();
  prepareThreadedDataForCompaction(0);
  compactOldSpace();
}

void sweepAndCompactOldSpace(int includePerm) {
  saveOldSpace();
  prepareThreadedDataForCompaction(includePerm);
  oldSpaceSegs.freeHeaderList = 0;
  oldSpaceSegs.freeHeaderCount = 0;
  scanOldRtCreatingBackPtrs();

  // Both groups are packed whenever they have segments: a perm group left
  // out would keep its marks and its dead.
  const uint32_t groups[] = {0, segPermGroup};
  for (uint32_t g : groups)
    if (groupHasSegments(g)) packGroup(g);
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
    uint32_t low = s->tableLowMark < s->compactCursor ? s->tableLowMark : s->compactCursor;
    s->compactLow = low + headerBytes;
  }
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->compactCursor + headerBytes; a <= s->highestHeader; a += headerBytes)
      forwardWord(&hdr(a)->classWord);
  for (uint32_t g : groups)
    if (groupHasSegments(g)) slideAndFillGroup(g);
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) s->tableLowMark = s->compactCursor;
  loadOldSpace();

  updateSysOopRegistryPtrs(1);
  updateRtPtrs(1);
  updateOldRtPtrs(1);
  updateFinalQueuePtrs(1);
}

}  // extern "C"

// ---- The incremental steps.

namespace {

constexpr uint32_t stepHeaders = 8193;

struct TableCursor {
  OldSegment *segment;
  uint32_t next;  // the next header to visit
};

TableCursor sweepCursor, unmarkCursor;

OldSegment *segmentWithHeadersFrom(OldSegment *s) {
  while (s && s->tableLowMark == s->highestHeader) s = s->next;
  return s;
}

void startAt(TableCursor &c, OldSegment *s) {
  c.segment = segmentWithHeadersFrom(s);
  c.next = c.segment ? c.segment->tableLowMark + headerBytes : 0xffffffff;
}

// One step of at most stepHeaders headers from the cursor; answers the
// headers visited.
template <typename Visit>
uint32_t step(TableCursor &c, Visit visit) {
  saveOldSpace();
  uint32_t last = c.segment->highestHeader;
  uint32_t stepEnd = c.next + (stepHeaders - 1) * headerBytes;
  if (stepEnd < c.next || stepEnd > last) stepEnd = last;
  uint32_t visited = 0;
  for (uint32_t a = c.next; a <= stepEnd; a += headerBytes, visited++) visit(hdr(a));
  c.next = stepEnd + headerBytes;
  if (c.next > last) startAt(c, c.segment->next);
  return visited;
}

// After a step: serves asynchronous requests when asked; true when a
// process switch is then pending.
bool interrupted(int interruptible) {
  if (!interruptible || !anyAsyncRequests()) return false;
  handleAsyncRequests();
  return isRequested(reqProcessSwitch) != 0;
}

uint32_t bytesOfObject(const ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  return code < sizeCodeExtended ? code : (h->dataPtr ? bodyOf(h)[-1] + 4 : 0);
}

void freeDeadObject(ObjectHeader *h, uint64_t *bytes) {
  uint32_t code = sizeCode(h);
  *bytes += bytesOfObject(h);
  if (code == sizeCodeLarge)
    reRegisterLargeObj(h, nullptr);
  else if (code == sizeCodeFixed)
    reRegisterFixedObj(h, nullptr);
  else if (hasOldBody(h))
    freeOldData(anchorOf(h), bodyChunkWords(h));
  h->dataPtr = 0;
  h->flags = withSizeCode(h->flags, 0);
  freeOldHeader(h);
}

}  // namespace

extern "C" {

void saveOtBaseAfterIncMark(void) {
  saveOldSpace();
  startAt(sweepCursor, oldSpaceSegs.first);
  incSweepCursor = sweepCursor.next;
  resetIncSweepCounts();
}

int incSweepOldSpace(int interruptible, uint32_t headerBudget, uint32_t byteBudget) {
  uint64_t examined = 0, freed = 0, bytes = 0;
  int answer = 1;
  while (sweepCursor.segment) {
    examined += step(sweepCursor, [&](ObjectHeader *h) {
      if (!h->classWord) return;
      if (isMarked(h)) {
        h->flags &= ~fMarked;
        return;
      }
      freed++;
      freeDeadObject(h, &bytes);
    });
    incSweepCursor = sweepCursor.segment ? sweepCursor.next : 0xffffffff;
    if (!sweepCursor.segment) break;
    if (interrupted(interruptible) || examined >= headerBudget || bytes >= byteBudget) {
      answer = 0;
      break;
    }
  }
  if (answer) incSweepCursor = 0xffffffff;
  incSweepCounts.examined += examined;
  incSweepCounts.objectsFreed += freed;
  incSweepCounts.bytesFreed += bytes;
  return answer;
}

void prepareToUnmarkOldSpace(void) {
  saveOldSpace();
  startAt(unmarkCursor, oldSpaceSegs.first);
  incSweepCounts.unmarked = 0;
}

int incUnmarkOldSpace(int interruptible, uint32_t headerBudget) {
  uint64_t visited = 0;
  while (unmarkCursor.segment) {
    visited += step(unmarkCursor, [](ObjectHeader *h) {
      if (isMarked(h)) incSweepCounts.unmarked++;
      h->flags &= ~fMarked;
    });
    if (!unmarkCursor.segment) break;
    if (interrupted(interruptible) || visited >= headerBudget) return 0;
  }
  return 1;
}

void resetIncUnmarkCounts(void) { incSweepCounts.unmarked = 0; }

void resetIncSweepCounts(void) {
  oldSpaceCounters.objectsAllocated = oldSpaceCounters.bytesAllocated = 0;
  incSweepCounts.examined = incSweepCounts.objectsFreed = incSweepCounts.bytesFreed = 0;
}

void resetFragmentationCounts(void) {
  oldSpaceCounters.bumpAllocs = oldSpaceCounters.splits = oldSpaceCounters.exactFits = oldSpaceCounters.probes = 0;
}

void printOldSpaceSegmentsTo(FILE *stream) {
  saveOldSpace();
  fprintf(stream, "current 0x%lx first 0x%lx last 0x%lx\n", (unsigned long)(uintptr_t)oldSpaceSegs.current,
          (unsigned long)(uintptr_t)oldSpaceSegs.first, (unsigned long)(uintptr_t)oldSpaceSegs.last);
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    fprintf(stream, "seg 0x%lx prev 0x%lx next 0x%lx\n\tbyte size: %ld, used: %ld, slots free: %ld, used ot: %ld\n",
            (unsigned long)(uintptr_t)s, (unsigned long)(uintptr_t)s->prev, (unsigned long)(uintptr_t)s->next,
            (long)(s->highestHeader + headerBytes - s->dataStart), (long)(s->dataTop - s->dataStart),
            (long)segmentGapWords(s), (long)((s->highestHeader - s->tableLowMark) / headerBytes));
}

void printOldSpaceSegs(void) { printOldSpaceSegmentsTo(pdDebugLog(1)); }

}  // extern "C"
