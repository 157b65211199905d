// The remembered tables and the store check.
//
// The rt lists every old or perm object that holds a reference to a new
// object (flags bit inRt set exactly while it is an entry); the oldRt (an oop
// stack) lists perm objects that hold references to old objects (isInOldRt).
// Every store of a reference into a heap object runs storeCheck first.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmIncGC.h"
#include "mman/mmObject.h"

struct RememberedTable {
  Oop table;         // registry slot 31
  uint32_t base;     // first body slot
  uint32_t end;      // first free slot
  uint32_t scan;     // null outside a scavenge ("FSS")
  uint32_t softLimit;  // "WT"
  uint32_t limit;    // just past the body
  uint32_t count;    // the scavenger's next entry
};

constexpr uint32_t rtGrowthSlots = 5000;
constexpr uint32_t rtSoftLimitSlack = 10;
constexpr uint32_t rtShrinkMinBytes = 1024;

extern "C" {
extern RememberedTable rt;
extern Oop oldRtOop;  // the oldRt's top segment, or 0
extern uint32_t oldRtMarkPosition;

int registerInRt(ObjectHeader *h);
int registerInOldRt(ObjectHeader *h);
void updateRtPtrs(int reload);
void setRtSoftLimit(void);
void shrinkRt(void);
void canonicalizeRt(void);
void noPermCompactRt(void);
void skipPermCompactRt(void);
void sweepRt(void);
int objReallyInRt(ObjectHeader *h);
int createOldRt(void);
void cacheOldRtOop(void);
// The incremental marker's resumable walk of the oldRt (from
// oldRtMarkPosition, which it advances); each answers the entries visited.
// The second form also honours a byte budget and serves requests.
void prepareOldRtForIncMark(void);
uint32_t incMarkOldRtEntriesNBL(uint32_t stepLimit, int *done, int *stop);
uint32_t incMarkOldRtEntries(int serve, uint32_t stepLimit, uint32_t byteBudget, int *done, int *stop);
void emptyOldRt(void);
void shrinkOldRt(void);
void noPermCompactOldRt(void);
void skipPermCompactOldRt(void);
// After an old-space compaction: forwards what the entries refer to and
// drops the entries that no longer refer to old space.
void sweepOldRt(void);
// Before an old-space compaction: threads the old-space bodies of perm
// entries to their headers.
void scanOldRtCreatingBackPtrs(void);
// With a non-zero flag (after a compaction that moved headers): the oldRt's
// segments and entries follow the forwarding addresses.
void updateOldRtPtrs(int forwarding);
// Whether the object refers to old space (its class, its body, a slot).
int objPointsToOldSpace(ObjectHeader *h);
int objReallyInOldRt(ObjectHeader *h);
void printRtUsageTo(FILE *stream);
void printOldRtUsageTo(FILE *stream);
// Binds the rt to registry slot 31 and finds its end as the first zero slot;
// adopts registry slot 35 as the oldRt (start-up, for an image in place).
void initRtInPlace(void);
// Start-up after relocation: adopt registry slots 35 and 31, byte-swapping
// (swap) and relocating their entries; with permFixup the perm objects that
// the tables name are relocated one by one (initPermObj), since the perm
// table pass did not run.
void initOldRt(int swap, int permFixup);
void initRt(int swap, int permFixup);
int initPermObj(ObjectHeader *h);
int initPermObjIfNotSystemObj(ObjectHeader *h);
// Enters every perm object that refers to old space in the oldRt (after a
// promote load made every loaded object perm); answers 0 when a segment
// could not be had.
int registerPermRefsToOldSpace(void);

// The store check for a store of value into holder; answers 0 when a
// registration failed (the oe and UP interfaces turn that into their own
// failures). storeCheckOrDie is the engine's form: a failure ends the engine
// with the Fatal "Remembered table overflow." report.
int storeCheckNoFail(ObjectHeader *holder, Oop value);
void storeCheckOrDie(ObjectHeader *holder, Oop value, const char *sourcePath, int line);
// The Fatal report of a failed registration (status 0x408, no message).
[[noreturn]] void rtOverflow(const char *sourcePath, int line);
}

// The common cases inline: a new holder, an immediate value, a new value into
// a holder already in the rt, an old value into an old holder outside marking.
inline void storeCheck(ObjectHeader *holder, Oop value, const char *sourcePath, int line) {
  if (isNewObj(holder) || isImmediate(value)) return;
  if (value < oldNewSpaceBoundary) {
    if (isInRt(holder)) return;
  } else if (isOldObj(holder) && currentIncGCState != incMarking) {
    return;  // only a perm holder (the oldRt) or marking has work to do
  }
  storeCheckOrDie(holder, value, sourcePath, line);
}
// Stores value into slot index of a pointer object, with the store check.
inline void storeSlot(ObjectHeader *holder, uint32_t index, Oop value, const char *sourcePath, int line) {
  storeCheck(holder, value, sourcePath, line);
  slotsOf(holder)[index] = value;
}
