// The input event queue.
//
// Pages of 512 records form a ring. The writer fills the write page and moves
// on to the next page; when that page still holds unread events, a fresh page
// is linked in between instead, so the queue never drops an event. The reader
// follows the same ring. Window damage is merged: a new expose event absorbs
// the first unread expose of the same window into one rectangle.
//
// Invariants:
// - within a page, readIndex <= writeIndex <= 512; a page the reader has
//   finished has both indices 0; the write page's writeIndex is below 512
//   between appends;
// - the queue is empty exactly when the read page is the write page and its
//   indices are equal;
// - only the engine thread appends and reads; pages are never freed.
#include "ext/exInput.h"

#include <cstdlib>
#include <cstring>

#include "ext/exConvert.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSignal.h"
#include "plat/platform.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/ext/exInput";

InputQueuePage *inputWritePage = nullptr;
InputQueuePage *inputReadPage = nullptr;
uint32_t rawEventBytes = 0;
int inputActive = 0;
uint32_t deferredSignals = 0;

namespace {

constexpr uint32_t eventArraySlots = 11;
constexpr ErrorStatus queueAllocFailure = esFatal | ecNoHeap;

uint8_t *rawCopyOf(InputQueuePage *page, uint32_t index) {
  return (uint8_t *)page + sizeof(InputQueuePage) + index * rawEventBytes;
}

InputQueuePage *newPage() {
  auto *page = (InputQueuePage *)malloc(sizeof(InputQueuePage) + inputEventsPerPage * rawEventBytes);
  if (page) page->writeIndex = page->readIndex = 0;
  return page;
}

bool queueIsEmpty() {
  return inputReadPage == inputWritePage && inputReadPage->readIndex == inputReadPage->writeIndex;
}

// Merges a new expose record with the first unread expose of its window.
void mergeExpose(InputEvent *fresh) {
  InputQueuePage *page = inputReadPage;
  do {
    for (uint32_t i = page->readIndex; i < page->writeIndex; i++) {
      InputEvent *old = &page->events[i];
      if (old->kind != inputKindExpose || old->window != fresh->window) continue;
      old->kind = inputKindOther;
      int32_t x1 = old->payload[0], y1 = old->payload[1], w1 = old->payload[2], h1 = old->payload[3];
      int32_t x2 = fresh->payload[0], y2 = fresh->payload[1], w2 = fresh->payload[2], h2 = fresh->payload[3];
      int32_t x = x1 < x2 ? x1 : x2, y = y1 < y2 ? y1 : y2;
      int32_t right = x1 + w1 > x2 + w2 ? x1 + w1 : x2 + w2;
      int32_t bottom = y1 + h1 > y2 + h2 ? y1 + h1 : y2 + h2;
      fresh->payload[0] = x;
      fresh->payload[1] = y;
      fresh->payload[2] = right - x;
      fresh->payload[3] = bottom - y;
      return;
    }
    page = page->next;
  } while (page != inputReadPage);
}

void advanceWritePage() {
  InputQueuePage *full = inputWritePage, *next = full->next;
  if (next->writeIndex == 0) {
    inputWritePage = next;
    return;
  }
  InputQueuePage *fresh = newPage();
  if (!fresh) reportFatal("Can't pdAlloc event queue page", queueAllocFailure, reportedPath, __LINE__);
  fresh->previous = full;
  fresh->next = next;
  full->next = fresh;
  next->previous = fresh;
  inputWritePage = fresh;
}

void signalInput() {
  if (!inputActive) {
    deferredSignals++;
    return;
  }
  Oop semaphore = sysOop(inputSemaphoreX);
  for (uint32_t n = deferredSignals + 1; n > 0; n--) asynchSignal(semaphore);
  deferredSignals = 0;
}

void resetAllPages() {
  InputQueuePage *page = inputReadPage;
  do {
    page->writeIndex = page->readIndex = 0;
    page = page->next;
  } while (page != inputReadPage);
  inputWritePage = inputReadPage;
}

// ---- Primitives.

// The receiver's first slot holds a non-immediate object without pointers.
bool isQueueReceiver(Oop receiver) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 1) return false;
  Oop first = slotsOf(hdr(receiver))[0];
  return isHeapOop(first) && !hasPointers(hdr(first));
}

Oop primSetInputSemaphore(Oop receiver, Oop semaphore) {
  if (!isQueueReceiver(receiver)) return fail(pfBadReceiver);
  if (semaphore == nilOop()) {
    registerSysOop(nilOop(), inputSemaphoreX);
    inputActive = 0;
    return nilOop();
  }
  if (!isHeapOop(semaphore) || classOf(semaphore) != sysOop(semaphoreClassX)) return fail(pfBadArgument);
  registerSysOop(semaphore, inputSemaphoreX);
  resetAllPages();
  deferredSignals = 0;
  if (!inputActive) {
    inputActive = 1;
    setRequest(reqInput);  // the platform reads what is pending
  }
  return semaphore;
}

Oop primNextEvent(Oop receiver, Oop array) {
  if (!isQueueReceiver(receiver)) return fail(pfBadReceiver);
  if (!isHeapOop(array) || classOf(array) != sysOop(arrayClassX) || !hasPointers(hdr(array)) ||
      slotCount(hdr(array)) < eventArraySlots)
    return fail(pfBadArgument);
  if (queueIsEmpty()) return falseOop();
  InputQueuePage *page = inputReadPage;
  uint32_t index = page->readIndex;
  const InputEvent &event = page->events[index];
  Oop window = cUnsignedToOop(event.window, 0);
  Oop detail = window ? cUnsignedToOop(event.detail, 0) : 0;
  if (!window || !detail) return fail(pfNoMemory);
  ObjectHeader *a = hdr(array);
  storeSlot(a, 0, event.kind, reportedPath, __LINE__);
  storeSlot(a, 1, window, reportedPath, __LINE__);
  // A payload word outside the SmallInteger range keeps its low 30 bits.
  for (int i = 0; i < inputPayloadWords; i++)
    storeSlot(a, 2 + (uint32_t)i, (Oop)((uint32_t)event.payload[i] << 2 | 3), reportedPath, __LINE__);
  storeSlot(a, 7, event.extra1, reportedPath, __LINE__);
  storeSlot(a, 8, detail, reportedPath, __LINE__);
  Oop raw = slotsOf(a)[9];
  if (isHeapOop(raw) && !hasPointers(hdr(raw))) {
    uint32_t size = byteSize(hdr(raw));
    memcpy(bytesOf(hdr(raw)), rawCopyOf(page, index), size < rawEventBytes ? size : rawEventBytes);
  }
  storeSlot(a, 10, event.extra2, reportedPath, __LINE__);
  if (++page->readIndex == inputEventsPerPage) {
    page->readIndex = page->writeIndex = 0;
    inputReadPage = page->next;
  }
  return trueOop();
}

Oop primRawEventSize(Oop) { return smallIntegerOop((int32_t)rawEventBytes); }

}  // namespace

extern "C" {

void initInput(void) {
  if (!inputReadPage) {
    rawEventBytes = ((uint32_t)pdSizeOfEvent() + 3) & ~3u;
    InputQueuePage *a = newPage(), *b = newPage();
    if (!a || !b) reportFatal("Can't pdAlloc event queue", queueAllocFailure, reportedPath, __LINE__);
    a->next = a->previous = b;
    b->next = b->previous = a;
    inputReadPage = inputWritePage = a;
  }
  addCPrimitive(913, primSetInputSemaphore, 1);
  addCPrimitive(914, primNextEvent, 1);
  addCPrimitive(915, primRawEventSize, 0);
}

void extendedQueueTypedEvent(void *, Oop kind, uint32_t window, uint32_t detail, const int32_t *payload,
                             const Oop *extras, const void *raw) {
  InputQueuePage *page = inputWritePage;
  uint32_t index = page->writeIndex;
  InputEvent *event = &page->events[index];
  event->kind = kind;
  event->window = window;
  event->detail = detail;
  for (int i = 0; i < inputPayloadWords; i++) event->payload[i] = payload ? payload[i] : 0;
  event->extra1 = extras ? extras[0] : smallIntegerOop(0);
  event->extra2 = extras ? extras[1] : smallIntegerOop(0);
  if (kind == inputKindExpose && !queueIsEmpty()) mergeExpose(event);
  uint8_t *copy = rawCopyOf(page, index);
  memset(copy, 0, rawEventBytes);
  if (raw) memcpy(copy, raw, (size_t)pdSizeOfEvent());
  if (++page->writeIndex == inputEventsPerPage) advanceWritePage();
  signalInput();
}

void queueTypedEvent(void *context, Oop kind, uint32_t window, uint32_t detail, const int32_t *payload, Oop extra1,
                     const void *raw) {
  const Oop extras[2] = {extra1, smallIntegerOop(0)};
  extendedQueueTypedEvent(context, kind, window, detail, payload, extras, raw);
}

void extendedQueueNewAscii(void *context, uint32_t window, uint32_t detail, int32_t p0, int32_t p1, int32_t p2,
                           int32_t p3, int isPress, int32_t p4, Oop extra1, Oop extra2, const void *raw) {
  const int32_t payload[inputPayloadWords] = {p0, p1, p2, p3, p4};
  const Oop extras[2] = {extra1, extra2};
  extendedQueueTypedEvent(context, isPress ? inputKindKeyPress : inputKindKeyRelease, window, detail, payload,
                          extras, raw);
}

void forgetInputQueue(void) {
  inputActive = 0;
  deferredSignals = 0;
  if (inputReadPage) resetAllPages();
}

}  // extern "C"
