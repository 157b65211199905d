// The finalization primitives: 300 (the Semaphore), 301 (reading the queue,
// overflow), 465-468 (weakness and ephemeronness) and 469 (growing the queue).
#include <gtest/gtest.h>

#include "ext/exPrimUtil.h"
#include "mman/mmFinal.h"
#include "mman/mmGlobalGC.h"
#include "primHarness.h"
#include "scavengeFixture.h"
#include "stack/vmRequests.h"

namespace {

// An ephemeron carries both special bits; clearing fWeakMask, as the tests below do, leaves an
// ordinary pointer object.
constexpr uint32_t ephemeronFlags = fHasPtrs | fGCSpecial | fEphemeronNotWeak;

class FinalPrims : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.code = 4096;  // the collector's lists
    return s;
  }
  // The base SetUp must run first, since it builds the boot heap and bootClasses that
  // bootMakeClass draws on. The 1 in the format is one named slot, which comes before the
  // indexable ones.
  void SetUp() override {
    HeapTest::SetUp();
    anyAck = anyReq;
    weakClass = bootMakeClass("WeakThing", bootClasses.object, cfPointers | cfIndexable | cfWeak | 1);
  }
  void TearDown() override {
    // Requests are global state, so whatever a test raised is cleared here before the next test
    // starts.
    for (int n = 0; n < requestCount; n++) clearRequest(n);
    HeapTest::TearDown();
  }
  // Twelve bytes make three slots. The third counts excess signals and must be a SmallInteger, so
  // the nil fill is replaced by 0 there.
  Oop semaphore() {
    ObjectHeader *s = allocInOldSpace(sysOop(semaphoreClassX), 0, 12, flagsPointers, nilOop(), 0);
    slotsOf(s)[2] = smallIntegerOop(0);
    return oopOf(s);
  }
  Oop excessSignals(Oop s) { return slotsOf(hdr(s))[2]; }
  // The count includes the named slot: weak(1) has no indexable slot, weak(3) has two.
  ObjectHeader *weak(uint32_t slots) { return allocInOldSpace(weakClass, 0, slots * 4, flagsWeakPointers, nilOop(), 0); }
  ObjectHeader *ephemeron() {
    return allocInOldSpace(bootClasses.ephemeron, 0, 8, ephemeronFlags, nilOop(), 0);
  }
  // For calls that must succeed. A failure is reported with the primitive's number but does not
  // stop the test; expected failures go through callPrimitive directly.
  Oop call(uint32_t n, Oop receiver, std::initializer_list<Oop> args = {}) {
    PrimOutcome out = callPrimitive(n, receiver, args);
    EXPECT_FALSE(out.failed) << n;
    return out.value;
  }
  Oop weakClass = 0;
};

TEST_F(FinalPrims, WithoutASemaphoreTheQueueReadsNilAndDoesNotGrow) {
  // The queue's bounds are byte addresses, and a slot takes 4 bytes.
  uint32_t capacity = (finalQueue.end - finalQueue.begin) / 4;
  // Three entries more than fit: with nobody listening the queue keeps its size, so exactly these
  // three are counted as lost.
  for (uint32_t i = 0; i < capacity + 3; i++) addToFinalQueue(weak(1));
  EXPECT_EQ((finalQueue.end - finalQueue.begin) / 4, capacity);
  EXPECT_EQ(finalQueue.lost, 3u);
  EXPECT_EQ(call(301, nilOop()), nilOop());
  EXPECT_EQ(finalQueue.lost, 3u) << "the image learns of the loss once it listens";
}

TEST_F(FinalPrims, TheSemaphoreIsSignalledAtOnceWhenTheQueueHoldsNews) {
  Oop s = semaphore();
  EXPECT_TRUE(callPrimitive(300, nilOop(), {smallIntegerOop(1)}).failed);
  // A refused argument must leave no Semaphore registered, hence the -1 checked next.
  EXPECT_EQ(callPrimitive(300, nilOop(), {trueOop()}).value, PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(finalizationSemaphoreX, -1);
  // The queue is still empty, so registering sends no signal.
  EXPECT_EQ(call(300, trueOop(), {s}), trueOop());
  EXPECT_EQ(excessSignals(s), smallIntegerOop(0));
  EXPECT_EQ(sysOop(finalizationSemaphoreX), s);
  addToFinalQueue(weak(1));
  // Registering the same Semaphore again with an entry waiting signals it at once, taking the
  // count from 0 to 1.
  EXPECT_EQ(call(300, trueOop(), {s}), trueOop());
  EXPECT_EQ(excessSignals(s), smallIntegerOop(1));
  // Nil is a valid argument and ends the listening.
  EXPECT_EQ(call(300, trueOop(), {nilOop()}), trueOop());
  EXPECT_EQ(sysOop(finalizationSemaphoreX), nilOop());
}

TEST_F(FinalPrims, ReadingSkipsTombstonesAndTheQueueAndEmptiesIt) {
  // A Semaphore has to be set first, because without one 301 answers nil even when entries are
  // waiting.
  ASSERT_FALSE(callPrimitive(300, nilOop(), {semaphore()}).failed);
  ObjectHeader *a = weak(1), *b = weak(1);
  addToFinalQueue(a);
  // Both entries to be skipped lie between a and b, so the second read has to pass over two slots
  // in one call.
  addToFinalQueue(hdr(sysOop(weakTombstoneOopX)));
  addToFinalQueue(finalQueueObject());
  addToFinalQueue(b);
  EXPECT_EQ(call(301, nilOop()), oopOf(a));
  EXPECT_EQ(call(301, nilOop()), oopOf(b));
  EXPECT_EQ(call(301, nilOop()), nilOop());
  // The read that finds nothing more also rewinds both pointers and leaves nil in every slot, so
  // no stale reference stays behind.
  EXPECT_EQ(finalQueue.read, finalQueue.begin);
  EXPECT_EQ(finalQueue.write, finalQueue.begin);
  for (uint32_t a = finalQueue.begin; a < finalQueue.end; a += 4) EXPECT_EQ(*(Oop *)(uintptr_t)a, nilOop());
}

TEST_F(FinalPrims, AnOverflowFailsOnceKeepingEphemeronsThenReadsNormally) {
  ASSERT_FALSE(callPrimitive(300, nilOop(), {semaphore()}).failed);
  ObjectHeader *e = ephemeron();
  e->flags &= ~fWeakMask;  // queued ephemerons are ordinary objects
  ObjectHeader *w = weak(1);
  addToFinalQueue(w);
  addToFinalQueue(e);
  // Set by hand, which simulates an overflow without filling the queue.
  finalQueue.lost = 5;
  PrimOutcome out = callPrimitive(301, nilOop());
  ASSERT_TRUE(out.failed);
  EXPECT_EQ(out.value, PrimitiveErrorCodes(26));
  EXPECT_EQ(finalQueue.lost, 0u);
  // The weak object w was queued ahead of e but is dropped by the overflow. The ephemeron survives
  // although its flags no longer mark it as one.
  EXPECT_EQ(call(301, nilOop()), oopOf(e));
  EXPECT_EQ(call(301, nilOop()), nilOop());
}

TEST_F(FinalPrims, OverflowDetailIsLostPlusTheBodySize) {
  // The failure values of a boot memory are SmallIntegers: a pointer object
  // stands in for kind 26 so that the detail shows.
  ObjectHeader *codes = hdr(sysOop(primErrorCodesX));
  ObjectHeader *failure = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 0);
  put(codes, 26, oopOf(failure));
  ASSERT_FALSE(callPrimitive(300, nilOop(), {semaphore()}).failed);
  finalQueue.lost = 5;
  PrimOutcome out = callPrimitive(301, nilOop());
  ASSERT_TRUE(out.failed);
  // With 5 lost and a body of 25 slots, for example, the detail would be 30.
  EXPECT_EQ(slotsOf(hdr(out.value))[0], smallIntegerOop(5 + (int32_t)slotCount(finalQueueObject())));
}

TEST_F(FinalPrims, WeaknessAndEphemeronnessAreTestedAndSet) {
  ObjectHeader *w = weak(3);
  ObjectHeader *e = ephemeron();
  ObjectHeader *plain = newArray(2);
  EXPECT_EQ(call(465, oopOf(w)), trueOop());
  // Immediates have no header to test, yet 465 and 466 answer false for them instead of failing.
  EXPECT_EQ(call(465, smallIntegerOop(1)), falseOop());
  EXPECT_EQ(call(465, oopOf(e)), falseOop());
  EXPECT_EQ(call(466, oopOf(e)), trueOop());
  EXPECT_EQ(call(466, characterOop(3)), falseOop());

  // 467 answers the previous state.
  EXPECT_EQ(call(467, oopOf(w), {falseOop()}), trueOop());
  EXPECT_FALSE(isWeak(w));
  EXPECT_EQ(call(467, oopOf(w), {trueOop()}), falseOop());
  EXPECT_TRUE(isWeak(w));
  // 468 twice with true: false, then true; false clears both bits.
  EXPECT_EQ(call(468, oopOf(e), {falseOop()}), trueOop());
  EXPECT_EQ(e->flags & fWeakMask, 0u);
  EXPECT_EQ(call(468, oopOf(e), {trueOop()}), falseOop());
  EXPECT_EQ(call(468, oopOf(e), {trueOop()}), trueOop());
  EXPECT_TRUE(isEphemeron(e));

  // Immutable: the state may be asked for, not changed.
  w->flags |= fImmutable;
  // The object is already weak, so asking for true changes nothing and succeeds; only the real
  // change on the next line is refused.
  EXPECT_EQ(call(467, oopOf(w), {trueOop()}), trueOop());
  EXPECT_EQ(callPrimitive(467, oopOf(w), {falseOop()}).value, PrimitiveErrorCodes(pfImmutable));
  EXPECT_TRUE(isWeak(w));

  // At this point w is immutable, yet its rows expect pfBadArgument and pfBadReceiver: those
  // checks take precedence over the one for immutability.
  struct {
    const char *name;
    uint32_t n;
    Oop receiver, argument;
    int kind;
  } refused[] = {
      {"467 on an Array", 467, oopOf(plain), trueOop(), pfBadReceiver},
      {"467 on an immediate", 467, smallIntegerOop(3), trueOop(), pfBadReceiver},
      {"467 on bytes", 467, oopOf(newBytes(4, 0)), trueOop(), pfBadReceiver},
      {"467 with a SmallInteger", 467, oopOf(w), smallIntegerOop(1), pfBadArgument},
      {"468 on a weak array", 468, oopOf(w), trueOop(), pfBadReceiver},
      {"468 on an Array", 468, oopOf(plain), trueOop(), pfBadReceiver},
      {"468 with nil", 468, oopOf(e), nilOop(), pfBadArgument},
  };
  for (const auto &c : refused) {
    PrimOutcome out = callPrimitive(c.n, c.receiver, {c.argument});
    EXPECT_TRUE(out.failed) << c.name;
    EXPECT_EQ(out.value, PrimitiveErrorCodes(c.kind)) << c.name;
  }
}

TEST_F(FinalPrims, AnEphemeronReadFromTheQueueIsNoLongerOne) {
  ASSERT_FALSE(callPrimitive(300, nilOop(), {semaphore()}).failed);
  ObjectHeader *key = allocInOldSpace(sysOop(arrayClassX), 0, 4, flagsPointers, nilOop(), 0);
  ObjectHeader *e = ephemeron();
  // Slot 0 is the key. Nothing else refers to it, so the collection must queue the ephemeron.
  put(e, 0, oopOf(key));
  ObjectHeader *holder = oldArray(1);
  put(holder, 0, oopOf(e));
  // The registered holder keeps the ephemeron reachable and lets the test find it again
  // afterwards.
  int rootX = registerNewSysOop(oopOf(holder));
  ASSERT_EQ(globalGarbageCollect(0), 1);
  // The collection may move headers, so the earlier pointers are stale and the ephemeron is read
  // again through the registry.
  Oop queuedEphemeron = slotsOf(hdr(sysOop(rootX)))[0];
  bool found = false;
  // Other objects may have been queued too, so the queue is read until nil rather than expecting
  // the ephemeron first.
  for (Oop read = call(301, nilOop()); read != nilOop(); read = call(301, nilOop()))
    if (read == queuedEphemeron) found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(call(466, queuedEphemeron), falseOop());
}

TEST_F(FinalPrims, GrowingTheQueue) {
  uint32_t words = slotCount(finalQueueObject());
  EXPECT_EQ(callPrimitive(469, nilOop(), {nilOop()}).value, PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(call(469, trueOop(), {smallIntegerOop((int32_t)words)}), trueOop());
  EXPECT_EQ(slotCount(finalQueueObject()), words) << "not larger: nothing to do";
  addToFinalQueue(weak(1));
  // Growing may give the queue a new body at another address, so the write position is compared as
  // an offset from its start.
  uint32_t offset = finalQueue.write - finalQueue.begin;
  EXPECT_EQ(call(469, trueOop(), {smallIntegerOop(300)}), trueOop());
  EXPECT_EQ(slotCount(finalQueueObject()), 300u);
  // 300 slots of 4 bytes are 1200 bytes; the end pointer must follow the new body.
  EXPECT_EQ(finalQueue.end, finalQueueObject()->dataPtr + 1200);
  EXPECT_EQ(finalQueue.write - finalQueue.begin, offset);
  // A SmallInteger of any size passes the argument check, so this one fails for lack of memory.
  PrimOutcome out = callPrimitive(469, trueOop(), {smallIntegerOop(smallIntegerMax)});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.value, PrimitiveErrorCodes(pfNoMemory));
}

}  // namespace
