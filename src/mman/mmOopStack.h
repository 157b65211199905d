// Oop stacks: growable stacks of references whose storage is a ring of
// old-space segments (ByteArray objects with a 4012-byte body), so that
// collectors keep large work lists without the C heap.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

constexpr uint32_t oopStackSegEntries = 1000;
constexpr uint32_t oopStackSegBytes = 4012;

// The body of a segment. The collectors treat next, prev and the entries as
// references although the segment's class is a byte class.
struct OopStackSeg {
  uint32_t count;
  Oop next;
  Oop prev;
  Oop entries[oopStackSegEntries];
};
static_assert(sizeof(OopStackSeg) == oopStackSegBytes);

// keep(entry, &stop) answers non-zero to keep the entry; drop(entry) is told
// of every entry removed.
using OopStackKeepFn = int (*)(Oop entry, int *stop);
using OopStackDropFn = void (*)(Oop entry);

constexpr uint32_t noStepLimit = 0xffffffff;

extern "C" {
Oop createOopStack(void);
int pushOopStackCallout(Oop *stack);
void popOopStackCallout(Oop *stack);
void enumOopStack(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop);
uint32_t incEnumOopStackNBL(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop, uint32_t start,
                            uint32_t stepLimit, int *done, int *stop, uint32_t *count);
// The same walk that also stops once the entries' bodies (size code, or the
// size word plus 4) reach byteBudget, and with serve set handles pending
// asynchronous requests between entries, stopping when a process switch is
// then requested. noStepLimit for either limit is none.
uint32_t incEnumOopStack(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop, uint32_t start, int serve,
                         uint32_t stepLimit, uint32_t byteBudget, int *done, int *stop, uint32_t *count);
void sweepOopStack(Oop top);
void noPermMarkOopStack(Oop top);
void skipPermMarkOopStack(Oop top);
int objIsOopStackSeg(Oop top, Oop object);
uint32_t totalEntriesInOopStack(Oop top);
uint32_t liveEntriesInOopStack(Oop top);
int oopOnOopStack(Oop object, Oop top);
void recycleOopStack(Oop top);
void emptyOopStack(Oop *stack, OopStackKeepFn keep, OopStackDropFn drop);
void shrinkOopStack(Oop *stack);
void releaseOopStack(Oop *stack);
// At load: swaps (when asked) and relocates the links and live entries of
// every segment; with permFixup a perm segment's class and body pointer are
// relocated first.
void initOopStack(int swap, int permFixup, Oop top);
}

inline OopStackSeg *oopStackSeg(Oop segment) { return (OopStackSeg *)bodyOf(hdr(segment)); }

// Push and pop inline; only every thousandth one calls out.
inline int pushOopStack(Oop *stack, Oop entry) {
  OopStackSeg *top = oopStackSeg(*stack);
  if (top->count < oopStackSegEntries) {
    top->entries[top->count++] = entry;
    return 1;
  }
  if (!pushOopStackCallout(stack)) return 0;
  top = oopStackSeg(*stack);
  top->entries[0] = entry;
  top->count = 1;
  return 1;
}
// Answers the top entry, or 0 when the stack is empty.
inline Oop popOopStack(Oop *stack) {
  OopStackSeg *top = oopStackSeg(*stack);
  if (!top->count) return 0;
  Oop entry = top->entries[--top->count];
  if (!top->count) popOopStackCallout(stack);
  return entry;
}
