// The stack zone: carving, the page lists, page allocation with stealing of
// the least recently used page, and making a page current.
//
// The lists are plain pointer rings so that every move is constant time;
// stealing looks at no more than a quarter of the pages, preferring one that
// holds little (a page whose frames cost least to turn into contexts).
#include "stack/stackZone.h"


#include "ext/exError.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "stack/stackDepth.h"
#include "stack/stackFrame.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/stack/stackzone";

uint32_t NumStacks;
uint32_t stackZone;
uint32_t startOfStackZone;
uint32_t endOfStackZone;
StackPage allocatedStacks = {&allocatedStacks, &allocatedStacks, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
StackPage *freeStacks;
StackPage *currentStack;
uint64_t stackCompactCount;
uint32_t CStack;
uint32_t CFrame;
uint32_t CStackMain;

namespace {

void unlink(StackPage *page) {
  page->prev->next = page->next;
  page->next->prev = page->prev;
}

void insertAfter(StackPage *where, StackPage *page) {
  page->next = where->next;
  page->prev = where;
  where->next->prev = page;
  where->next = page;
}

void loadStackLimit(const StackPage *page) {
  // The limit first: a request raised meanwhile finds -1 stored after it.
  // The fence keeps the processor from reading the request words before
  // the limit's store is seen by the raising thread (x86 lets a load pass
  // an earlier store): without it a request could be lost until the next.
  stackLimit = page->limit;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (anyRequests()) stackLimit = 0xFFFFFFFFu;
}

void setZone(uint32_t zone, uint32_t pageCount) {
  NumStacks = pageCount;
  stackZone = startOfStackZone = zone;
  endOfStackZone = zone + pageCount * stackPageBytes;
}

// The page to steal: the least recently used, unless one of the NumStacks/4
// oldest (never the most recently used) holds little.
StackPage *pageToSteal() {
  StackPage *page = allocatedStacks.prev;
  int toExamine = (int)NumStacks >> 2;
  for (int i = 0; i < toExamine && page->prev != &allocatedStacks; i++, page = page->prev)
    if (pageBytesInUse(page) <= smallPageUseBytes) return page;
  return allocatedStacks.prev;
}

}  // namespace

extern "C" {

int initStacksOnStack(uint32_t pageCount, uint32_t *zoneOut, void (*continuation)(void)) {
  uint32_t zoneBytes = pageCount * stackPageBytes;
  if (!stackZoneFitsCStack(zoneBytes)) {
    // Too large for the C stack's limit: the zone is mapped on its own, the
    // continuation still runs on this C stack.
    initStacks(nullptr, pageCount);
    *zoneOut = stackZone;
    continuation();
    return 1;
  }
  // The zone lives in this frame, below everything the engine has run so far;
  // the continuation runs the rest of the engine on top of it.
  uint8_t *block = (uint8_t *)__builtin_alloca(zoneBytes + 16);
  uint32_t zone = ((uint32_t)(uintptr_t)block + 15) & ~15u;
  initStacks((void *)(uintptr_t)zone, pageCount);
  *zoneOut = zone;
  continuation();
  return 1;
}

int stackZoneFitsCStack(uint32_t zoneBytes) {
  // Half the C stack's limit at most, leaving the rest (and at least 1 MB)
  // to the engine's C code that runs on top of the zone.
  uint64_t cap = pdCStackLimit();
  if (cap == 0) return 0;
  return (uint64_t)zoneBytes <= cap / 2 && (uint64_t)zoneBytes + (1u << 20) <= cap;
}

int initStacks(void *zone, uint32_t pageCount) {
  if (!zone) zone = pdMoreMemory(pageCount * stackPageBytes);
  if (!zone) reportFatal("Can't allocate stacks", esFatal | esCauseLimit, reportedPath, __LINE__);
  setZone((uint32_t)(uintptr_t)zone, pageCount);
  initStackPages();
  return 1;
}

void initStackPages(void) {
  currentStack = nullptr;
  allocatedStacks.next = allocatedStacks.prev = &allocatedStacks;
  for (uint32_t i = 0; i < NumStacks; i++) {
    StackPage *page = pageAt(stackZone + i * stackPageBytes);
    page->next = i + 1 < NumStacks ? pageAt(pageAddress(page) + stackPageBytes) : nullptr;
    page->prev = nullptr;
    page->limit = pageAddress(page) + stackLimitOffset;
    page->savedFp = rootMarkerOf(page);
    page->savedSp = pageAddress(page) + stackPageBytes;
    page->receiver = 0;
  }
  freeStacks = NumStacks ? pageAt(stackZone) : nullptr;
}

StackPage *stackAlloc(int failSoftly) {
  if (!freeStacks) {
    stackCompactCount++;
    if (allocatedStacks.prev != &allocatedStacks) stackStabilize(pageToSteal());
  }
  if (!freeStacks) {
    if (failSoftly) return nullptr;
    reportFatal("Can't free stack", esFatal | esCauseLimit, reportedPath, __LINE__);
  }
  StackPage *page = freeStacks;
  freeStacks = page->next;
  insertAfter(&allocatedStacks, page);
  currentStack = page;
  loadStackLimit(page);
  uint32_t a = pageAddress(page);
  stackWord(a + rootMarkerOffset) = 0;
  stackWord(a + bottomContextSlotOffset) = 0;
  // Read as the root marker's n-method word by the frame printers: a word
  // left from the page's last use would name the root Hybrid.
  stackWord(a + bottomNMethodCopyOffset) = 0;
  // Not in the original root layout: the enumerators visit this word before
  // any frame is built, so it must never hold a stale reference.
  stackWord(a + rootSenderSlotOffset) = nilOop();
  stackWord(a + rootReturnOffset) = (uint32_t)(uintptr_t)&rootReturn;
  page->savedSp = a + rootReturnOffset;
  page->depthBelow = unknownDepth;
  return page;
}

void stackDeAlloc(StackPage *page) {
  unlink(page);
  page->prev = nullptr;
  page->next = freeStacks;
  freeStacks = page;
  page->savedFp = rootMarkerOf(page);
  page->savedSp = pageAddress(page) + stackPageBytes;
  page->receiver = 0;
  if (page == currentStack) currentStack = nullptr;
}

void stackAtHead(StackPage *page) {
  if (allocatedStacks.next != page) {
    unlink(page);
    insertAfter(&allocatedStacks, page);
  }
  currentStack = page;
  loadStackLimit(page);
}

void promoteStack(StackPage *page) {
  StackPage *head = allocatedStacks.next;
  if (page == head || page == head->next) return;
  unlink(page);
  insertAfter(head, page);
}

int reifyAllStacks(void) {
  for (StackPage *p = allocatedStacks.next; p != &allocatedStacks; p = p->next)
    if (!stackReify(p)) return 0;
  return 1;
}

int stabilizeMostStacks(void) {
  for (StackPage *p = allocatedStacks.next, *next; p != &allocatedStacks; p = next) {
    next = p->next;
    if (p != currentStack && !stackStabilize(p)) return 0;
  }
  return 1;
}

int stabilizeAllStacks(void) {
  currentStack = nullptr;
  for (StackPage *p = allocatedStacks.next, *next; p != &allocatedStacks; p = next) {
    next = p->next;
    if (!stackStabilize(p)) return 0;
  }
  return 1;
}

Oop topOfStack(Oop context) {
  if (!context) return stackWord(currentStack->savedSp + 4);
  Oop *slots = contextSlots(context);
  if (!isHybridClassWord(hdr(context)->classWord)) {
    // An image-made context may hold anything in its stack pointer.
    Oop stack = slots[ctxStack], sp = slots[ctxSp];
    if (!isSmallInteger(sp) || !isHeapOop(stack) || !hasPointers(hdr(stack))) return nilOop();
    int32_t i = smallIntegerValue(sp);
    if (i < 1 || (uint32_t)i > slotCount(hdr(stack))) return nilOop();
    return slotsOf(hdr(stack))[i - 1];
  }
  uint32_t fp = hybridFp(context);
  StackPage *page = pageOf(fp);
  if (fp == page->savedFp) return stackWord(page->savedSp + 4);
  uint32_t callee = frameCallee(fp);
  uint32_t n = frameNumArgs(callee);
  return stackWord(n <= 2 ? callee + 8 : callee + 4 * (n + 1));
}

}  // extern "C"
