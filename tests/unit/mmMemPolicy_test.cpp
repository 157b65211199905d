// The memory policy primitives (112, 115, 116, 305, 306) and the low-space
// request with its server.
#include <gtest/gtest.h>

#include <cmath>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmImage.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmProcess.h"
#include "prim/prFloat.h"
#include "primHarness.h"
#include "scavengeFixture.h"
#include "stack/vmRequests.h"

namespace {

// Each test starts with the seven size factors at 10000, which primitive 306 reads back as 1.0, so
// a factor that a test finds changed was changed by that test. The factors live in the global
// image header, hence the reset in SetUp.
class MemPolicy : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    anyAck = anyReq;
    ImageHeader &h = imageLayout.header;
    h.edenFactor = h.survivorFactor = h.largeFactor = h.stackFactor = h.codeFactor = h.oldHeadroomFactor =
        h.fixedFactor = 10000;
  }
  void TearDown() override {
    // A request left pending here would still be set for the next test, where a check that nothing
    // was requested could fail.
    for (int n = 0; n < requestCount; n++) clearRequest(n);
    HeapTest::TearDown();
  }
  Oop floatOop(float f) { return newFloatObject(sysOop(floatClassX), f); }
  Oop array(std::initializer_list<Oop> elements) {
    ObjectHeader *a = newArray((uint32_t)elements.size());
    uint32_t i = 0;
    for (Oop e : elements) slotsOf(a)[i++] = e;
    return oopOf(a);
  }
  // Twelve bytes make three pointer slots. The third holds the count of excess signals and must be
  // a SmallInteger, so it replaces the nil fill; the low-space test reads it to count signals.
  Oop semaphore() {
    ObjectHeader *s = allocInOldSpace(sysOop(semaphoreClassX), 0, 12, flagsPointers, nilOop(), 0);
    slotsOf(s)[2] = smallIntegerOop(0);
    return oopOf(s);
  }
  // The order is that of the elements primitives 305 and 306 exchange, so index i here matches
  // element i there. The header is read afresh on every call.
  static uint32_t factors(int i) {
    const ImageHeader &h = imageLayout.header;
    const uint32_t all[] = {h.edenFactor,  h.survivorFactor,    h.largeFactor, h.stackFactor,
                            h.codeFactor, h.oldHeadroomFactor, h.fixedFactor};
    return all[i];
  }
  static uint64_t answerOf(Oop o) {
    uint64_t v = 0;
    EXPECT_TRUE(oopToQ64(o, &v));
    return v;
  }
};

TEST_F(MemPolicy, FreeOldSpaceAndItsEstimate) {
  // The primitive answers bytes, four per slot; the 64-bit factor keeps the product from wrapping
  // at 32 bits.
  EXPECT_EQ(answerOf(callPrimitive(112, nilOop()).value), 4ull * slotsFreeInOldSpaceMinusReserve());
  // The estimate weights the gaps by a tenth: gaps 100 words above the
  // reserve and 50 free-list words answer 60.
  struct {
    // The expected values show the rounding and the floor: 105 words above the reserve count as
    // 10, 200 below it take 20 from the 50 free words, and 1000 below would give -50, which is
    // answered as 0.
    uint32_t gapsAboveReserve;
    int32_t belowReserve;
    uint32_t freeWords;
    uint32_t expected;
  } cases[] = {{100, 0, 50, 60}, {0, 0, 7, 7}, {0, 200, 50, 30}, {0, 1000, 50, 0}, {105, 0, 0, 10}};
  uint32_t gaps = slotsLeftInOldSpace();
  // Both globals are overwritten below and put back after the loop. The loop uses only EXPECT
  // checks, so a failing case still reaches the restore.
  uint32_t reserve = osReserveSlots, free = oldSpaceSegs.freeWords;
  for (const auto &c : cases) {
    // The gaps themselves stay as they are and the reserve moves around them: 100 above sets it to
    // gaps - 100, 200 below to gaps + 200.
    osReserveSlots = gaps - c.gapsAboveReserve + (uint32_t)c.belowReserve;
    oldSpaceSegs.freeWords = c.freeWords;
    EXPECT_EQ(freeOldSpaceEstimateWords(), c.expected);
    EXPECT_EQ(callPrimitive(115, nilOop()).value, smallIntegerOop((int32_t)c.expected));
  }
  osReserveSlots = reserve;
  oldSpaceSegs.freeWords = free;
}

TEST_F(MemPolicy, TheLowSpaceSemaphoreIsArmedOnceAndFiresOnce) {
  Oop s = semaphore();
  // This limit does not fit an int32_t, so it cannot be passed through smallIntegerOop like the
  // others.
  Oop big = cUnsignedToOop(0xfffffff0u, 0);
  struct {
    const char *name;
    Oop sem, index, limit;
  } refused[] = {{"a SmallInteger semaphore", smallIntegerOop(1), smallIntegerOop(0), smallIntegerOop(0)},
                 {"an Array", array({}), smallIntegerOop(0), smallIntegerOop(0)},
                 {"a negative limit", s, smallIntegerOop(0), smallIntegerOop(-1)},
                 {"a nil index", s, nilOop(), smallIntegerOop(0)},
                 {"a Float limit", s, smallIntegerOop(0), floatOop(1.0f)}};
  for (const auto &c : refused) {
    PrimOutcome out = callPrimitive(116, trueOop(), {c.sem, c.index, c.limit});
    EXPECT_TRUE(out.failed) << c.name;
    EXPECT_EQ(out.value, PrimitiveErrorCodes(pfBadArgument)) << c.name;
    // A limit of 0 means disarmed, so a refused call must leave it at 0.
    EXPECT_EQ(lowSpaceLimit, 0u) << c.name;
  }
  PrimOutcome out = callPrimitive(116, trueOop(), {s, smallIntegerOop(3), big});
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(out.value, trueOop());
  EXPECT_EQ(lowSpaceLimit, 0xfffffff0u);
  ASSERT_GE(lowSpaceSemaphoreX, 64);
  EXPECT_EQ(sysOop(lowSpaceSemaphoreX), s);
  // Any allocation now finds less than the limit free.
  ASSERT_NE(allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 0), nullptr);
  EXPECT_TRUE(isRequested(reqLowSpace));
  handleRequests();
  // Serving the request disarms the check. Nobody waits on the semaphore, so the signal shows up
  // as its count going from 0 to 1.
  EXPECT_EQ(lowSpaceLimit, 0u);
  EXPECT_EQ(slotsOf(hdr(s))[2], smallIntegerOop(1)) << "one excess signal";
  ASSERT_NE(allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 0), nullptr);
  EXPECT_FALSE(isRequested(reqLowSpace)) << "disarmed until registered again";

  // nil turns the check off whatever the limit says; the slot is kept.
  int slot = lowSpaceSemaphoreX;
  ASSERT_FALSE(callPrimitive(116, trueOop(), {s, smallIntegerOop(0), big}).failed);
  ASSERT_FALSE(callPrimitive(116, trueOop(), {nilOop(), smallIntegerOop(0), big}).failed);
  EXPECT_EQ(lowSpaceLimit, 0u);
  // The slot found under index 3 also serves the calls with index 0.
  EXPECT_EQ(lowSpaceSemaphoreX, slot);
  EXPECT_EQ(sysOop(slot), nilOop());
  // The server is called directly, since no request is raised while the limit is 0. The old
  // semaphore's count must stay at 1.
  lowSpaceResponse();  // with nil registered: nothing to signal
  EXPECT_EQ(slotsOf(hdr(s))[2], smallIntegerOop(1));
}

TEST_F(MemPolicy, SizeFactorsAreSetAndRead) {
  // #(1.0 nil nil nil nil 2.0): eden 10000, old headroom 20000, the rest kept.
  imageLayout.header.survivorFactor = 1234;
  Oop nil = nilOop();
  PrimOutcome out = callPrimitive(305, trueOop(), {array({floatOop(1.0f), nil, nil, nil, nil, floatOop(2.0f)})});
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(out.value, trueOop());
  const uint32_t expected[] = {10000, 1234, 10000, 10000, 10000, 20000, 10000};
  for (int i = 0; i < 7; i++) EXPECT_EQ(factors(i), expected[i]) << i;
  // Seven elements set the fixed factor too; eight use the first seven.
  ASSERT_FALSE(callPrimitive(305, trueOop(), {array({nil, nil, nil, nil, nil, nil, floatOop(0.25f)})}).failed);
  EXPECT_EQ(factors(6), 2500u);
  // The eighth element is a SmallInteger, which is refused among the first seven, so success shows
  // that it is not checked.
  ASSERT_FALSE(
      callPrimitive(305, trueOop(), {array({nil, nil, nil, nil, nil, nil, floatOop(0.5f), smallIntegerOop(1)})}).failed);
  EXPECT_EQ(factors(6), 5000u);

  struct {
    const char *name;
    Oop argument;
  } refused[] = {
      {"five elements", array({nil, nil, nil, nil, nil})},
      {"a SmallInteger element", array({smallIntegerOop(1), nil, nil, nil, nil, nil})},
      {"a negative Float", array({nil, floatOop(-0.5f), nil, nil, nil, nil})},
      {"a NaN", array({nil, nil, floatOop(NAN), nil, nil, nil})},
      {"an infinity", array({nil, nil, floatOop(INFINITY), nil, nil, nil})},
      {"a good then a bad element", array({floatOop(3.0f), nil, nil, trueOop(), nil, nil})},
      {"not an Array", smallIntegerOop(6)},
  };
  for (const auto &c : refused) {
    PrimOutcome r = callPrimitive(305, trueOop(), {c.argument});
    EXPECT_TRUE(r.failed) << c.name;
    EXPECT_EQ(r.value, PrimitiveErrorCodes(pfBadArgument)) << c.name;
    // The case that starts with 3.0 matters most: storing while checking would leave eden at 30000
    // before the bad fourth element is met, so the whole array must be checked first.
    EXPECT_EQ(factors(0), 10000u) << c.name << ": nothing set";
  }

  PrimOutcome read = callPrimitive(306, nilOop());
  ASSERT_FALSE(read.failed);
  ObjectHeader *a = hdr(read.value);
  ASSERT_EQ(slotCount(a), 7u);
  // These are the factors left by the calls above, divided by 10000: 1234 gives 0.1234, and the
  // fixed factor is 0.5 from the eight-element call, not the earlier 0.25.
  const float values[] = {1.0f, 0.1234f, 1.0f, 1.0f, 1.0f, 2.0f, 0.5f};
  for (uint32_t i = 0; i < 7; i++) {
    Oop f = slotsOf(a)[i];
    EXPECT_EQ(classOf(f), sysOop(floatClassX));
    EXPECT_TRUE(isImmutableObj(hdr(f)));
    EXPECT_EQ(hdr(f)->flags & fHashMask, 0u);
    EXPECT_FLOAT_EQ(floatValueOf(f), values[i]) << i;
  }
}

}  // namespace
