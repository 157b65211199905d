// The input event queue: events queued by the window-system side, the input
// Semaphore signalled once per event, records read back with primitive 914,
// expose merging and growth by whole pages.
#include <gtest/gtest.h>

#include "ext/exConvert.h"
#include "ext/exInput.h"
#include "ext/exPrimUtil.h"
#include "servicesFixture.h"

namespace {

int ringSize() {
  int n = 0;
  InputQueuePage *p = inputReadPage;
  do {
    n++;
    p = p->next;
  } while (p != inputReadPage);
  return n;
}

class InputQueue : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    initInput();
    ObjectHeader *handle = allocVSObj(sysOop(byteArrayClassX), 4);
    receiver = newArray(1);
    slotsOf(hdr(receiver))[0] = oopOf(handle);
    semaphore = newSemaphore();
    PrimOutcome out = callPrimitive(913, receiver, {semaphore});
    ASSERT_FALSE(out.failed);
    ASSERT_EQ(out.value, semaphore);
    handleRequests();
    events = newArray(11);
    raw = oopOf(allocVSObj(sysOop(byteArrayClassX), 96));
    slotsOf(hdr(events))[9] = raw;
  }
  void queue(uint32_t window, int32_t x, int32_t y = 0, int32_t w = 0, int32_t h = 0, Oop kind = smi(3)) {
    const int32_t payload[5] = {x, y, w, h, 0};
    extendedQueueTypedEvent(nullptr, kind, window, 1000, payload, nullptr, nullptr);
  }
  // The next record, or false when the queue is empty.
  bool next() {
    PrimOutcome out = callPrimitive(914, receiver, {events});
    EXPECT_FALSE(out.failed);
    return out.value == trueOop();
  }
  Oop slot(int i) { return slotsOf(hdr(events))[i]; }
  std::vector<int32_t> rectangle() {
    return {smallIntegerValue(slot(2)), smallIntegerValue(slot(3)), smallIntegerValue(slot(4)),
            smallIntegerValue(slot(5))};
  }

  Oop receiver = 0, semaphore = 0, events = 0, raw = 0;
};

TEST_F(InputQueue, EachEventSignalsOnceAndReadsBackAsElevenValues) {
  uint8_t platformEvent[96];
  for (int i = 0; i < 96; i++) platformEvent[i] = (uint8_t)(i + 1);
  const int32_t payload[5] = {-1, 0x7fffffff, 1 << 29, 7, -(1 << 29)};
  const Oop extras[2] = {trueOop(), smi(9)};
  extendedQueueTypedEvent(nullptr, smi(4), 0x80000000u, 0xffffffffu, payload, extras, platformEvent);
  EXPECT_EQ(excessSignals(semaphore), 1);
  queueTypedEvent(nullptr, smi(5), 12, 34, nullptr, falseOop(), nullptr);
  EXPECT_EQ(excessSignals(semaphore), 2);
  extendedQueueNewAscii(nullptr, 1, 2, 10, 11, 12, 13, 1, 14, nilOop(), nilOop(), nullptr);
  extendedQueueNewAscii(nullptr, 1, 2, 10, 11, 12, 13, 0, 14, nilOop(), nilOop(), nullptr);
  EXPECT_EQ(excessSignals(semaphore), 4);

  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(4));
  uint64_t window = 0, detail = 0;
  EXPECT_TRUE(oopToQ64(slot(1), &window));
  EXPECT_EQ(window, 0x80000000u);
  EXPECT_TRUE(isHeapOop(slot(1)));  // a LargePositiveInteger
  EXPECT_TRUE(oopToQ64(slot(8), &detail));
  EXPECT_EQ(detail, 0xffffffffu);
  EXPECT_EQ(slot(2), smi(-1));
  EXPECT_EQ(slot(3), smi(-1));  // only the low 30 bits of a word outside the range
  EXPECT_EQ(slot(4), smi(-(1 << 29)));
  EXPECT_EQ(slot(5), smi(7));
  EXPECT_EQ(slot(6), smi(-(1 << 29)));
  EXPECT_EQ(slot(7), trueOop());
  EXPECT_EQ(slot(9), raw);
  EXPECT_EQ(memcmp(bytesOf(hdr(raw)), platformEvent, 96), 0);
  EXPECT_EQ(slot(10), smi(9));

  // Defaults: zero payload, SmallInteger 0 extras, zero raw bytes; a raw
  // buffer smaller than the event takes what fits.
  Oop small = oopOf(allocVSObj(sysOop(byteArrayClassX), 10));
  memset(bytesOf(hdr(small)), 0xff, 10);
  slotsOf(hdr(events))[9] = small;
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(5));
  EXPECT_EQ(slot(1), smi(12));
  EXPECT_EQ(slot(8), smi(34));
  for (int i = 2; i <= 6; i++) EXPECT_EQ(slot(i), smi(0));
  EXPECT_EQ(slot(7), falseOop());
  EXPECT_EQ(slot(10), smi(0));
  for (int i = 0; i < 10; i++) EXPECT_EQ(bytesOf(hdr(small))[i], 0);
  // Not a byte object: left alone.
  slotsOf(hdr(events))[9] = smi(1);
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(1));  // key press
  EXPECT_EQ(slot(9), smi(1));
  EXPECT_EQ(slot(6), smi(14));
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(2));  // key release
  EXPECT_FALSE(next());
  EXPECT_EQ(callPrimitive(915, receiver).value, smi(96));
}

TEST_F(InputQueue, ExposesOfOneWindowMergeIntoOneRectangle) {
  queue(7, 0, 0, 10, 10, smi(8));
  queue(9, 100, 100, 1, 1, smi(8));  // another window
  queue(7, 5, 5, 10, 10, smi(8));
  queue(7, -3, 20, 2, 2, smi(8));    // merges with the merged one: the first unread expose
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(0));  // absorbed: reads as another event
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(8));
  EXPECT_EQ(rectangle(), (std::vector<int32_t>{100, 100, 1, 1}));
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(0));
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(0), smi(8));
  EXPECT_EQ(rectangle(), (std::vector<int32_t>{-3, 0, 18, 22}));
  EXPECT_FALSE(next());
  // Read exposes are not merged.
  queue(7, 0, 0, 1, 1, smi(8));
  ASSERT_TRUE(next());
  EXPECT_EQ(rectangle(), (std::vector<int32_t>{0, 0, 1, 1}));
}

TEST_F(InputQueue, TheQueueGrowsByPagesAndReusesThemOnceRead) {
  // With the reader idle, events fill every page of the ring; the last one
  // finds the first page still unread, so a fresh page is linked in after
  // the full one and the next event goes there.
  int pages = ringSize();
  int full = 512 * pages;
  InputQueuePage *first = inputReadPage, *last = first->previous;
  for (int i = 1; i <= full; i++) queue(1, i);
  EXPECT_EQ(ringSize(), pages + 1);
  EXPECT_EQ(last->next, inputWritePage);
  EXPECT_EQ(inputWritePage->next, first);
  EXPECT_EQ(inputWritePage->writeIndex, 0u);
  queue(1, full + 1);
  EXPECT_EQ(inputWritePage->writeIndex, 1u);
  EXPECT_EQ(excessSignals(semaphore), full + 1);
  for (int i = 1; i <= full + 1; i++) {
    ASSERT_TRUE(next());
    ASSERT_EQ(slot(2), smi(i));
  }
  EXPECT_FALSE(next());
  // Emptied pages are used again.
  for (int i = 1; i <= full; i++) queue(1, i);
  EXPECT_EQ(ringSize(), pages + 1);
  for (int i = 1; i <= full; i++) {
    ASSERT_TRUE(next());
    ASSERT_EQ(slot(2), smi(i));
  }
  EXPECT_FALSE(next());
}

TEST_F(InputQueue, RegisteringTheSemaphore) {
  // nil stops the signalling; events keep coming and stay readable.
  EXPECT_EQ(callPrimitive(913, receiver, {nilOop()}).value, nilOop());
  EXPECT_EQ(sysOop(inputSemaphoreX), nilOop());
  queue(1, 1);
  queue(1, 2);
  EXPECT_EQ(excessSignals(semaphore), 0);
  EXPECT_EQ(deferredSignals, 2u);
  ASSERT_TRUE(next());
  EXPECT_EQ(slot(2), smi(1));
  // A Semaphore empties the queue and asks the platform for pending input.
  Oop fresh = newSemaphore();
  EXPECT_EQ(callPrimitive(913, receiver, {fresh}).value, fresh);
  EXPECT_TRUE(isRequested(reqInput));
  EXPECT_EQ(deferredSignals, 0u);
  EXPECT_FALSE(next());
  queue(1, 3);
  EXPECT_EQ(excessSignals(fresh), 1);

  Oop subclass = bootMakeClass("InputSemaphore", sysOop(semaphoreClassX), cfPointers | 3);
  for (Oop refused : {newSemaphore(subclass), smi(1), newArray(3)}) {
    PrimOutcome out = callPrimitive(913, receiver, {refused});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.value, failure(pfBadArgument));
  }
}

TEST_F(InputQueue, RefusedReceiversAndArrays) {
  PrimOutcome out = callPrimitive(914, receiver, {newArray(10)});  // even when empty
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.value, failure(pfBadArgument));
  EXPECT_EQ(callPrimitive(914, receiver, {oopOf(allocVSObj(sysOop(byteArrayClassX), 44))}).value,
            failure(pfBadArgument));
  Oop pointerHandle = newArray(1);
  slotsOf(hdr(pointerHandle))[0] = newArray(1);
  for (Oop bad : {smi(1), newArray(0), pointerHandle}) {
    EXPECT_EQ(callPrimitive(914, bad, {events}).value, failure(pfBadReceiver));
    EXPECT_EQ(callPrimitive(913, bad, {nilOop()}).value, failure(pfBadReceiver));
  }
  EXPECT_FALSE(next());
}

}  // namespace
