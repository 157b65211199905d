// The stack zone: NumStacks pages of 4096 bytes on which translated methods
// run, the page lists, and the enumerators through which the collectors see
// the frames as roots.
//
// Page layout (addresses relative to the page):
//   0 .. 47        the StackPage header (the glue reads it by displacement)
//   limit = 2228   the stack check traps below it
//   ... frames grow down from the root area ...
//   4076           rootReturn: the bottom frame's return address on a fresh page
//   4080           rootSenderSlot: sender context of the bottom frame (nil: none)
//   4084           a copy of the bottom frame's n-method (not read)
//   4088           bottomContextSlot: the bottom frame's context, or 0
//   4092           rootMarker: 0; the bottom frame's caller fp points here
//
// Invariants:
// - a page is free (on freeStacks, savedFp = page+4092, savedSp = page+4096,
//   receiver 0) or allocated (on allocatedStacks, its root area in place);
// - allocatedStacks.next is the most recently made current page, .prev the
//   least recently used; currentStack, when set, is normally the head;
// - making a page current always reloads stackLimit (the page's limit, or -1
//   while a request is pending).
#pragma once
#include <cstddef>
#include <cstdint>

#include "mman/mmObject.h"

struct StackPage {
  StackPage *next;    // allocated or free list
  StackPage *prev;    // allocated list
  uint32_t savedSp;   // Smalltalk ESP saved by the glue: the resume address on top
  uint32_t savedFp;   // Smalltalk EBP saved by the glue: the newest frame
  uint32_t limit;     // page + 2228
  // The primitive call in progress on this page.
  uint32_t numArgs;
  Oop receiver;       // non-zero while the call is uncommitted
  Oop savedEsi;
  Oop savedEdi;
  uint32_t failAddr;  // the failure continuation
  Oop primErr;
  // Activations below the bottom frame, or unknownDepth (stackDepth.h).
  uint32_t depthBelow;
};

constexpr uint32_t spNext = 0;
constexpr uint32_t spPrev = 4;
constexpr uint32_t spSavedSp = 8;
constexpr uint32_t spSavedFp = 12;
constexpr uint32_t spLimit = 16;
constexpr uint32_t spNumArgs = 20;
constexpr uint32_t spReceiver = 24;
constexpr uint32_t spSavedEsi = 28;
constexpr uint32_t spSavedEdi = 32;
constexpr uint32_t spFailAddr = 36;
constexpr uint32_t spPrimErr = 40;
static_assert(offsetof(StackPage, next) == spNext);
static_assert(offsetof(StackPage, prev) == spPrev);
static_assert(offsetof(StackPage, savedSp) == spSavedSp);
static_assert(offsetof(StackPage, savedFp) == spSavedFp);
static_assert(offsetof(StackPage, limit) == spLimit);
static_assert(offsetof(StackPage, numArgs) == spNumArgs);
static_assert(offsetof(StackPage, receiver) == spReceiver);
static_assert(offsetof(StackPage, savedEsi) == spSavedEsi);
static_assert(offsetof(StackPage, savedEdi) == spSavedEdi);
static_assert(offsetof(StackPage, failAddr) == spFailAddr);
static_assert(offsetof(StackPage, primErr) == spPrimErr);
static_assert(sizeof(StackPage) == 48);

constexpr uint32_t stackPageBytes = 4096;
constexpr uint32_t stackPageShift = 12;
constexpr uint32_t stackLimitOffset = 2228;
constexpr uint32_t rootMarkerOffset = 4092;
constexpr uint32_t bottomContextSlotOffset = 4088;
constexpr uint32_t bottomNMethodCopyOffset = 4084;
constexpr uint32_t rootSenderSlotOffset = 4080;
constexpr uint32_t rootReturnOffset = 4076;
// Pages using at most this many bytes are preferred when one must be stolen.
constexpr uint32_t smallPageUseBytes = 96;
constexpr uint32_t minStackPages = 3;

extern "C" {
extern uint32_t NumStacks;
extern uint32_t stackZone;
extern uint32_t startOfStackZone;
extern uint32_t endOfStackZone;
extern StackPage allocatedStacks;  // the list head; only next and prev are used
extern StackPage *freeStacks;
extern StackPage *currentStack;
extern uint64_t stackCompactCount;
// The C stack on which the glue runs C routines (markStack records them).
extern uint32_t CStack;
extern uint32_t CFrame;
extern uint32_t CStackMain;

// Glue routines whose addresses the zone plants as return addresses.
void rootReturn(void);
void cantReturn(void);

int initStacksOnStack(uint32_t pageCount, uint32_t *zoneOut, void (*continuation)(void));
int initStacks(void *zone, uint32_t pageCount);
// Whether a zone of this many bytes may be carved from the C stack under its
// resource limit (else initStacksOnStack maps it on its own).
int stackZoneFitsCStack(uint32_t zoneBytes);
void initStackPages(void);
StackPage *stackAlloc(int failSoftly);
void stackDeAlloc(StackPage *page);
void stackAtHead(StackPage *page);
void promoteStack(StackPage *page);
int reifyAllStacks(void);
int stabilizeMostStacks(void);
int stabilizeAllStacks(void);

void stackEnumerateOopsForGC(void (*function)(Oop));
void stackEnumerateRefsForGC(void (*function)(Oop *));
void scavengeStacks(void);
void enumerateFramesAndReturns(void (*function)(uint32_t fp, uint32_t *returnSlot));
Oop topOfStack(Oop context);
}

// Words of the zone.
inline uint32_t &stackWord(uint32_t address) { return *(uint32_t *)(uintptr_t)address; }
inline uint32_t pageAddress(const StackPage *page) { return (uint32_t)(uintptr_t)page; }
inline StackPage *pageAt(uint32_t address) { return (StackPage *)(uintptr_t)address; }
// The page that holds an address of the zone.
inline StackPage *pageOf(uint32_t address) {
  return pageAt(stackZone + ((address - stackZone) & ~(stackPageBytes - 1)));
}
inline bool inStackZone(uint32_t address) { return address - stackZone < NumStacks * stackPageBytes; }
inline uint32_t rootMarkerOf(const StackPage *page) { return pageAddress(page) + rootMarkerOffset; }
inline uint32_t &bottomContextSlot(StackPage *page) { return stackWord(pageAddress(page) + bottomContextSlotOffset); }
inline uint32_t &rootSenderSlot(StackPage *page) { return stackWord(pageAddress(page) + rootSenderSlotOffset); }
inline bool pageHasFrames(const StackPage *page) { return page->savedFp != rootMarkerOf(page); }
inline uint32_t pageBytesInUse(const StackPage *page) { return pageAddress(page) + stackPageBytes - page->savedSp; }
