// Integer conversions from C values and the class-membership tests.
#include <gtest/gtest.h>

#include <vector>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"

namespace {

using Convert = HeapTest;

// Copying the body out lets one EXPECT_EQ check length and contents together, so a result with a
// stray leading zero byte fails as well.
std::vector<uint8_t> bytes(Oop o) { return {bytesOf(hdr(o)), bytesOf(hdr(o)) + byteSize(hdr(o))}; }

// Large results carry only their significant bytes, as the large-integer
// primitives require of their operands.
TEST_F(Convert, LargeIntegersFromCValuesAreNormalised) {
  struct Case {
    bool isSigned;
    uint32_t low, high;
    int classX;
    std::vector<uint8_t> bytes;
  };
  // Expected bytes are the magnitude, least significant first, with the sign carried by the class.
  // In the second case high:low is -0x20000001, so the magnitude 0x20000001 gives 1, 0, 0, 0x20.
  // The fifth is -2^63, whose magnitude needs all eight bytes.
  const Case cases[] = {
      {true, 0x20000000, 0, largePositiveIntegerClassX, {0, 0, 0, 0x20}},
      {true, 0xDFFFFFFF, 0xFFFFFFFF, largeNegativeIntegerClassX, {1, 0, 0, 0x20}},
      {false, 0, 1, largePositiveIntegerClassX, {0, 0, 0, 0, 1}},
      {false, 0xFFFFFFFF, 0x00FFFFFF, largePositiveIntegerClassX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {true, 0, 0x80000000, largeNegativeIntegerClassX, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {true, 0xFFFFFFFF, 0xFFFFFF00, largeNegativeIntegerClassX, {1, 0, 0, 0, 0xFF}},
  };
  for (const Case &c : cases) {
    Oop o = c.isSigned ? cSignedToOop(c.low, c.high) : cUnsignedToOop(c.low, c.high);
    ASSERT_TRUE(isHeapOop(o));
    EXPECT_EQ(classOf(o), sysOop(c.classX));
    EXPECT_EQ(bytes(o), c.bytes) << std::hex << c.high << " " << c.low;
  }
  // Both ends of the SmallInteger range must stay immediate: 0xE0000000 sign-extended is -2^29,
  // one above the second case's territory of large negatives.
  EXPECT_EQ(cSignedToOop(0xE0000000, 0xFFFFFFFF), smallIntegerOop(smallIntegerMin));
  EXPECT_EQ(cUnsignedToOop(smallIntegerMax, 0), smallIntegerOop(smallIntegerMax));
}

TEST_F(Convert, KindOf) {
  Oop array = sysOop(arrayClassX);
  Oop sub = bootMakeClass("SubArray", array, cfPointers | cfIndexable);
  Oop instance = oopOf(allocVSObj(sub, 1));
  EXPECT_TRUE(isKindOf(instance, sub));
  EXPECT_TRUE(isKindOf(instance, array));
  EXPECT_TRUE(isKindOf(instance, bootClasses.object));
  EXPECT_FALSE(isKindOf(instance, sysOop(byteArrayClassX)));
  // Nil as the class must end in false, not in a match at the top of the superclass chain.
  EXPECT_FALSE(isKindOf(instance, nilOop()));
  EXPECT_TRUE(isKindOf(smallIntegerOop(3), sysOop(smallIntegerClassX)));
  // Inheritance runs one way: the superclass does not inherit from its subclass.
  EXPECT_FALSE(inheritsFrom1(array, sub));
}

}  // namespace
