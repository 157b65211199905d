// The incremental collector: old space marked, weak objects processed and
// old space swept in steps bounded by an object count and a byte budget
// (primitive 449), with the hooks that keep the marking invariant.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

// States of currentIncGCState.
constexpr char incResting = 'r';
constexpr char incMarking = 'm';
constexpr char incMarked = 'n';
constexpr char incSweeping = 's';
constexpr char incAborting = 'a';

// The statistics of the current cycle (primitive 326's slots 24-27, 29, 30).
struct IncGCStats {
  uint64_t markCount, markBytes;      // objects and bytes marked
  uint64_t weakCount, weakBytes;      // weak objects listed
  uint64_t weakNilCount, weakNilBytes;  // weak objects processed, their indexed bytes
};

extern "C" {
extern char currentIncGCState;
extern uint64_t numIncGCs;                // completed cycles
extern uint64_t incGCAbortedCount;
extern uint64_t incGCMarkStackOverflows;  // cycles that primitive 449 saw end in an abort
extern IncGCStats incGCStats;

// One step of the cycle; count bounds the objects (or headers) and budget
// the bytes, 0xffffffff meaning no limit; with serve set, asynchronous
// requests are served between objects and a pending process switch ends
// the step. Answers 1 when the step completed a cycle.
int incMarkSweep(int serve, uint32_t count, uint32_t budget);
// Marks an old, unmarked object and queues its scan (every object while a
// scavenge runs: its slots are still being filled).
void incMarkObj(ObjectHeader *h);
// The oldRt walk's visitor: marks what a perm entry refers to in old space;
// answers whether it still refers to old space.
int incMarkPermObjRefs(Oop entry, int *stop);
// Lists a weak object for the weak phase (only while marking).
void addToIncWeakListFunc(ObjectHeader *weak);
// Abandons marking and unmarks old space, count headers at a time; answers
// 1 once old space carries no mark and the state is 'r' again.
int undoIncMark(int serve, uint32_t count);
// Ends any cycle in progress (the global collector and the snapshot):
// marking is undone, a sweep is finished.
void blowAwayIncGC(void);
// Two headers exchanged their identities (become): while marking, each
// that is marked old or perm is scanned again.
void incGCOtEntriesSwapped(ObjectHeader *a, ObjectHeader *b);
// An object changed its class, or its weak or ephemeron bit (flag: the
// bit's new value): while marking, a marked old or perm one is scanned again
// and listed by its new kind.
void incGCObjClassChanged(ObjectHeader *h, int wasWeak, int wasEphemeron);
void incGCObjWeaknessChanged(ObjectHeader *h, int flag);
void incGCObjEphemeronnessChanged(ObjectHeader *h, int flag);
// The old-value half of the store check for C code that stored value into
// holder itself.
void chStOldObjInNonNew(ObjectHeader *holder, Oop ignored, Oop value);
void printIGCUsageTo(FILE *stream);
// Primitives 327 and 449; installs the scavenger's weak-list hook.
void initIncGCPrims(void);
// A fresh memory: no cycle, state 'r', counters kept.
void resetIncGC(void);
// For the heap verifier: every object waiting on the mark stack, the large
// stack (and the one in hand) or the ephemeron list; and whether the oldRt
// walk of this cycle is done.
void incGCPendingEntries(void (*visit)(Oop entry));
int incGCOldRtWalkDone(void);
// Whether o is a segment of one of the cycle's work lists (mark stack,
// large stack, weak and ephemeron lists).
int isIncGCStackSeg(Oop o);
}
