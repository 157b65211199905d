// Oop stacks.
//
// The segments form a ring through next and prev. The stack variable names
// the top segment (the one that receives the next push); the segments after
// it are empty spares until the ring comes round to the bottom segment, so a
// stack that rises and falls reuses its segments instead of allocating.
// Positions name entries during a walk: segment index (from the bottom)
// times 1000 plus the index within the segment.
#include "mman/mmOopStack.h"

#include "mman/mmIncGC.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRecycle.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "stack/vmRequests.h"

static Oop newSegment() {
  ObjectHeader *h = allocInOldSpace(sysOop(byteArrayClassX), 0, oopStackSegBytes, flagsBytes, noFill, 1);
  if (!h) return 0;
  if (currentIncGCState == incMarking) h->flags |= fMarked;
  oopStackSeg(oopOf(h))->count = 0;
  return oopOf(h);
}

Oop createOopStack(void) {
  Oop segment = newSegment();
  if (!segment) return 0;
  oopStackSeg(segment)->next = oopStackSeg(segment)->prev = segment;
  return segment;
}

int pushOopStackCallout(Oop *stack) {
  Oop top = *stack;
  Oop next = oopStackSeg(top)->next;
  if (oopStackSeg(next)->count == 0) {
    *stack = next;
    return 1;
  }
  Oop segment = newSegment();
  if (!segment) return 0;
  oopStackSeg(segment)->prev = top;
  oopStackSeg(segment)->next = next;
  oopStackSeg(top)->next = segment;
  oopStackSeg(next)->prev = segment;
  *stack = segment;
  return 1;
}

// The previous segment is empty only when the top is the bottom: the top then
// stays where it is, so an emptied stack's top is its bottom segment.
void popOopStackCallout(Oop *stack) {
  Oop prev = oopStackSeg(*stack)->prev;
  if (oopStackSeg(prev)->count) *stack = prev;
}

namespace {

// How a walk is paced: the plain walk stops only at its step limit; the
// incremental collector's also stops at a byte budget and serves requests.
struct StepPacer {
  uint32_t stepLimit;
  bool before(Oop) { return false; }
  bool after(uint32_t visits) { return stepLimit != noStepLimit && visits >= stepLimit; }
};

struct BudgetPacer {
  int serve;
  uint32_t stepLimit, byteBudget;
  uint64_t bytes = 0;
  uint32_t size = 0;
  bool before(Oop entry) {
    ObjectHeader *h = hdr(entry);
    uint32_t code = sizeCode(h);
    size = code < sizeCodeExtended ? code : (h->dataPtr ? bodyOf(h)[-1] + 4 : 0);
    return false;
  }
  bool after(uint32_t visits) {
    if (serve && anyAsyncRequests()) {
      handleAsyncRequests();
      if (isRequested(reqProcessSwitch)) return true;
    }
    if (stepLimit != noStepLimit && visits >= stepLimit) return true;
    bytes += size;
    return byteBudget != noStepLimit && bytes >= byteBudget;
  }
};

Oop bottomSegment(Oop top) {
  Oop s = oopStackSeg(top)->next;
  while (s != top && oopStackSeg(s)->count == 0) s = oopStackSeg(s)->next;
  return s;
}

template <typename Pacer>
uint32_t walk(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop, uint32_t start, Pacer &pacer, int *done,
              int *stop, uint32_t *count) {
  *done = 0;
  *stop = 0;
  Oop bottom = bottomSegment(*stack);
  Oop seg = bottom;
  uint32_t segIndex = start / oopStackSegEntries;
  for (uint32_t i = 0; i < segIndex; i++) {
    seg = oopStackSeg(seg)->next;
    if (seg == bottom) {
      *done = 1;
      return start;
    }
  }
  uint32_t index = start % oopStackSegEntries;
  uint32_t visits = 0;
  for (;;) {
    while (index < oopStackSeg(seg)->count) {
      Oop entry = oopStackSeg(seg)->entries[index];
      pacer.before(entry);
      int kept = keep(entry, stop);
      if (*stop) {
        *count += visits;
        return segIndex * oopStackSegEntries + index;
      }
      visits++;
      if (kept) {
        index++;
      } else {
        drop(entry);
        OopStackSeg *top = oopStackSeg(*stack);
        bool onlyEntryOfTop = seg == *stack && top->count == 1;
        Oop last = top->entries[--top->count];
        if (!top->count) popOopStackCallout(stack);
        if (onlyEntryOfTop) {
          // The walk goes on at the end of the new top.
          if (seg != bottom) {
            seg = *stack;
            segIndex--;
          }
          index = oopStackSeg(seg)->count;
        } else {
          oopStackSeg(seg)->entries[index] = last;
        }
      }
      if (pacer.after(visits)) {
        *count += visits;
        return segIndex * oopStackSegEntries + index;
      }
    }
    uint32_t reached = segIndex * oopStackSegEntries + index;
    seg = oopStackSeg(seg)->next;
    segIndex++;
    index = 0;
    if (seg == bottom) {
      *done = 1;
      *count += visits;
      return reached;
    }
  }
}

}  // namespace

uint32_t incEnumOopStackNBL(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop, uint32_t start,
                            uint32_t stepLimit, int *done, int *stop, uint32_t *count) {
  StepPacer pacer{stepLimit};
  return walk(stack, keep, drop, start, pacer, done, stop, count);
}

uint32_t incEnumOopStack(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop, uint32_t start, int serve,
                         uint32_t stepLimit, uint32_t byteBudget, int *done, int *stop, uint32_t *count) {
  BudgetPacer pacer{serve, stepLimit, byteBudget};
  return walk(stack, keep, drop, start, pacer, done, stop, count);
}

void enumOopStack(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop) {
  int done, stop;
  uint32_t count = 0;
  incEnumOopStackNBL(stack, keep, drop, 0, noStepLimit, &done, &stop, &count);
}

// Calls fn on every segment of the ring, starting at the top.
template <typename Fn>
static void forEachSegment(Oop top, Fn fn) {
  Oop s = top;
  do {
    Oop next = oopStackSeg(s)->next;
    fn(s);
    s = next;
  } while (s != top);
}

static void forward(Oop *word) {
  Oop o = *word;
  if (isHeapOop(o) && o && isOldAddress(o) && isMarked(hdr(o))) *word = hdr(o)->dataPtr;
}

// The top is already forwarded; each link is forwarded before it is
// followed, since the old address names a stub whose body is elsewhere.
void sweepOopStack(Oop top) {
  Oop s = top;
  do {
    OopStackSeg *seg = oopStackSeg(s);
    forward(&seg->next);
    forward(&seg->prev);
    for (uint32_t i = 0; i < seg->count; i++) forward(&seg->entries[i]);
    s = seg->next;
  } while (s != top);
}

void noPermMarkOopStack(Oop top) {
  forEachSegment(top, [](Oop s) { hdr(s)->flags |= fMarked; });
}

void skipPermMarkOopStack(Oop top) {
  forEachSegment(top, [](Oop s) {
    if (!isPermAddress(s)) hdr(s)->flags |= fMarked;
  });
}

int objIsOopStackSeg(Oop top, Oop object) {
  int found = 0;
  forEachSegment(top, [&](Oop s) { found |= s == object; });
  return found;
}

uint32_t totalEntriesInOopStack(Oop top) {
  uint32_t n = 0;
  forEachSegment(top, [&](Oop) { n += oopStackSegEntries; });
  return n;
}

uint32_t liveEntriesInOopStack(Oop top) {
  uint32_t n = 0;
  forEachSegment(top, [&](Oop s) { n += oopStackSeg(s)->count; });
  return n;
}

int oopOnOopStack(Oop object, Oop top) {
  int found = 0;
  forEachSegment(top, [&](Oop s) {
    OopStackSeg *seg = oopStackSeg(s);
    // From the next link up to the last live entry: the link words match too.
    const Oop *words = &seg->next;
    for (uint32_t i = 0; i < seg->count + 2; i++) found |= words[i] == object;
  });
  return found;
}

// Frees a segment's body, leaving an empty header for the next collection.
static void freeSegmentBody(Oop s) { shrinkOldObject(hdr(s), wordSize(hdr(s)), 0); }

void recycleOopStack(Oop top) {
  if (!top) return;
  forEachSegment(top, [](Oop s) { recycleObj(hdr(s)); });
}

void emptyOopStack(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop) {
  enumOopStack(stack, keep, drop);
  Oop top = *stack;
  Oop s = oopStackSeg(top)->next;
  while (s != top) {
    Oop next = oopStackSeg(s)->next;
    freeSegmentBody(s);
    s = next;
  }
  oopStackSeg(top)->next = oopStackSeg(top)->prev = top;
  oopStackSeg(top)->count = 0;
}

void shrinkOopStack(Oop *stack) {
  Oop top = *stack;
  Oop s = oopStackSeg(top)->next;
  while (s != top) {
    Oop next = oopStackSeg(s)->next;
    if (oopStackSeg(s)->count == 0) {
      Oop prev = oopStackSeg(s)->prev;
      oopStackSeg(prev)->next = next;
      oopStackSeg(next)->prev = prev;
      freeSegmentBody(s);
    }
    s = next;
  }
}

void releaseOopStack(Oop *stack) {
  if (!*stack) return;
  Oop top = *stack;
  *stack = 0;
  forEachSegment(top, freeSegmentBody);
}

// ---- Start-up.

void initOopStack(int swap, int permFixup, Oop top) {
  // A ring longer than the loaded old tables can hold is corrupt.
  uint32_t limit = 1u << 22;
  Oop s = top;
  do {
    ObjectHeader *h = hdr(s);
    if (permFixup && isPermObj(h)) {
      if (!(h->classWord & 1)) updateOopFunc(&h->classWord);
      updatePermDataPtrFunc(h);
    }
    if (!h->dataPtr || byteSize(h) != oopStackSegBytes) badOopInImage("src/mman/mmOopStack", __LINE__);
    OopStackSeg *seg = oopStackSeg(s);
    if (swap) {
      seg->count = __builtin_bswap32(seg->count);
      seg->next = __builtin_bswap32(seg->next);
      seg->prev = __builtin_bswap32(seg->prev);
    }
    if (seg->count > oopStackSegEntries) badOopInImage("src/mman/mmOopStack", __LINE__);
    updateOopFunc(&seg->next);
    updateOopFunc(&seg->prev);
    for (uint32_t i = 0; i < seg->count; i++) {
      if (swap) seg->entries[i] = __builtin_bswap32(seg->entries[i]);
      updateOopFunc(&seg->entries[i]);
    }
    if (!addressInAnyOt(seg->next) || !--limit) badOopInImage("src/mman/mmOopStack", __LINE__);
    s = seg->next;
  } while (s != top);
}
