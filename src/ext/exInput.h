// The input event queue: the window-system layers append InputEvent records,
// the image's input process takes them out with primitive 914.
#pragma once
#include <cstdint>

#include "ext/exKeyCodes.h"
#include "mman/mmObject.h"

// The kinds the queue itself looks at, as the SmallIntegers it stores.
constexpr Oop inputKindExpose = smallIntegerOop(iekExpose);
constexpr Oop inputKindOther = smallIntegerOop(iekOther);
constexpr Oop inputKindKeyPress = smallIntegerOop(iekKeyPress);
constexpr Oop inputKindKeyRelease = smallIntegerOop(iekKeyRelease);

constexpr int inputPayloadWords = 5;
constexpr uint32_t inputEventsPerPage = 512;

struct InputEvent {
  Oop kind;       // a SmallInteger, as the writer passes it
  uint32_t window;
  uint32_t detail;  // time or other detail
  int32_t payload[inputPayloadWords];  // expose: x, y, width, height, one more
  Oop extra1, extra2;
};
static_assert(sizeof(InputEvent) == 40);

// One block: the header, the records, then one raw copy of L bytes per record.
struct InputQueuePage {
  InputQueuePage *previous, *next;
  uint32_t writeIndex, readIndex;
  InputEvent events[inputEventsPerPage];
};
static_assert(sizeof(InputQueuePage) == 20496);

extern "C" {
extern InputQueuePage *inputWritePage;
extern InputQueuePage *inputReadPage;
extern uint32_t rawEventBytes;  // L: pdSizeOfEvent rounded up to a multiple of 4
extern int inputActive;         // an input Semaphore is registered
extern uint32_t deferredSignals;

// Makes the queue (once) and registers primitives 913, 914 and 915.
void initInput(void);
// Appends one event; the context is not used. Null payload: zeros; null
// extras: SmallInteger 0s; null raw: zero bytes.
void extendedQueueTypedEvent(void *context, Oop kind, uint32_t window, uint32_t detail, const int32_t *payload,
                             const Oop *extras, const void *raw);
void queueTypedEvent(void *context, Oop kind, uint32_t window, uint32_t detail, const int32_t *payload, Oop extra1,
                     const void *raw);
// A key event: kind 1 (press) when isPress is not 0, else 2 (release).
void extendedQueueNewAscii(void *context, uint32_t window, uint32_t detail, int32_t p0, int32_t p1, int32_t p2,
                           int32_t p3, int isPress, int32_t p4, Oop extra1, Oop extra2, const void *raw);
// Empties the queue and forgets the input Semaphore (a new object memory
// starts without one).
void forgetInputQueue(void);
}
