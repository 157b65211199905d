// The exported oe functions on a real object memory: every refusal answers
// 0 (or null) and records its error code, the answers of the successful
// calls, the class types, and the bulk copies' counts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ext/exObjApi.h"
#include "ext/exOeApi.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"

namespace {

// Its low two bits are binary 10.
constexpr Oop tag10 = 0x12345672;  // never a valid reference

class OeApiTest : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    // Gives fixed space room for the 100-byte ByteArray that AnswersOfSuccessfulCalls puts there.
    s.fixed = 4000;
    return s;
  }
  Oop array, bytes, point, emptyBytes, aFloat, aDouble;
  // Builds the objects the tests share. The array holds 10, the Character a and the Float 1.5 at
  // indices 1 to 3, one element of each kind, so a typed read can be aimed at a wrong one.
  void SetUp() override {
    HeapTest::SetUp();
    aFloat = oeCtoOEfloat(1.5f);
    aDouble = oeCtoOEdouble(2.5);
    array = oeAllocArray(nilOop(), 3);
    oeIntegerAtPut(array, 1, 10);
    oeBasicAtPut(array, 2, characterOop('a'));
    oeBasicAtPut(array, 3, aFloat);
    bytes = oeAllocByteArray('x', 10);
    // Each byte differs from the others, so a copy shows which index it started from.
    memcpy(bytesOf(hdr(bytes)), "0123456789", 10);
    emptyBytes = oeAllocByteArray(0, 0);
    point = oeAllocFsObject(sysOop(pointClassX));
  }
};

TEST_F(OeApiTest, RefusalsAnswerZeroAndRecordTheirCode) {
  int i;
  char c;
  float f;
  double d;
  int copied;
  char buffer[16];
  struct Case {
    const char *name;
    std::function<Oop()> call;
    int code;
  };
  // An index below 1 is oeBadIndex, while one past the end is oeOutOfBounds; a bulk copy that
  // starts past the end is oeBadIndex instead. SmallIntegers end at 2^29 - 1, so 536870912 is the
  // first value refused, with oeBadIndex too. An Array has no named slots, which puts even
  // instance variable 1 out of bounds.
  const Case cases[] = {
      {"int of a bad reference", [&] { return oeOEToCint(tag10, &i); }, oeInvalidReference},
      {"int of nil", [&] { return oeOEToCint(nilOop(), &i); }, oeWrongClass},
      {"bool of 1", [&] { return oeOEToCbool(smallIntegerOop(1), &i); }, oeWrongClass},
      {"char of 65", [&] { return oeOEToCchar(smallIntegerOop(65), &c); }, oeWrongClass},
      {"float of a Double", [&] { return oeOEToCfloat(aDouble, &f); }, oeWrongClass},
      {"double of a Float", [&] { return oeOEToCdouble(aFloat, &d); }, oeWrongClass},
      {"2^29 as SmallInteger", [&] { return oeCtoOEint(536870912); }, oeBadIndex},
      {"basicAt: 0", [&] { return oeBasicAt(array, 0); }, oeBadIndex},
      {"basicAt: size + 1", [&] { return oeBasicAt(array, 4); }, oeOutOfBounds},
      {"basicAt: of bytes", [&] { return oeBasicAt(bytes, 1); }, oeWrongClass},
      {"basicAt: of an immediate", [&] { return oeBasicAt(smallIntegerOop(3), 1); }, oeWrongClass},
      {"basicAt: of a bad reference", [&] { return oeBasicAt(tag10, 1); }, oeInvalidReference},
      {"basicAt:put: a bad reference", [&] { return oeBasicAtPut(array, 1, tag10); }, oeInvalidReference},
      {"instVarAt: beyond the named slots", [&] { return oeInstVarAt(point, 3); }, oeOutOfBounds},
      {"instVarAt: 0", [&] { return oeInstVarAt(point, 0); }, oeBadIndex},
      {"instVarAt: of an Array", [&] { return oeInstVarAt(array, 1); }, oeOutOfBounds},
      {"byteAt: size + 1", [&] { return oeByteAt(bytes, 11, &c); }, oeOutOfBounds},
      {"byteAt: of pointers", [&] { return oeByteAt(array, 1, &c); }, oeWrongClass},
      {"byteAt:put: 0", [&] { return oeByteAtPut(bytes, 0, 'y'); }, oeBadIndex},
      {"integerAt: a Character", [&] { return oeIntegerAt(array, 2, &i); }, oeWrongClass},
      {"floatAt: a SmallInteger", [&] { return oeFloatAt(array, 1, &f); }, oeWrongClass},
      {"doubleAt: a Float", [&] { return oeDoubleAt(array, 3, &d); }, oeWrongClass},
      {"floatAt: of bytes", [&] { return oeFloatAt(bytes, 1, &f); }, oeWrongClass},
      {"integerAt:put: 2^29", [&] { return oeIntegerAtPut(array, 1, 536870912); }, oeBadIndex},
      {"fixed object of an indexable class", [&] { return oeAllocFsObject(sysOop(arrayClassX)); }, oeWrongClass},
      {"fixed object of no class", [&] { return oeAllocFsObject(point); }, oeWrongClass},
      {"indexable object of a fixed class", [&] { return oeAllocVsObject(sysOop(pointClassX), 1); }, oeWrongClass},
      {"indexable object of size -1", [&] { return oeAllocVsObject(sysOop(arrayClassX), -1); }, oeBadIndex},
      {"pointers in fixed space", [&] { return oeAllocVsObjectInFixedSpace(sysOop(arrayClassX), 2); }, oeWrongClass},
      {"ByteArray of size -1", [&] { return oeAllocByteArray(0, -1); }, oeBadIndex},
      {"Array filled with a bad reference", [&] { return oeAllocArray(tag10, 2); }, oeInvalidReference},
      {"bytes from beyond the end", [&] { return oeCopyOEtoCbytes(bytes, buffer, 5, 11, &copied); }, oeBadIndex},
      {"string copy of a ByteArray", [&] { return oeCopyOEtoCstring(bytes, buffer, 5, 1, &copied); }, oeWrongClass},
      {"class of a bad reference", [&] { return oeClass(tag10); }, oeInvalidReference},
      {"registry index -1", [&] { return oeRegisteredHandleAt(-1); }, oeBadIndex},
      {"registry index beyond", [&] { return oeRegisteredHandleAt(maxValidSysOopX() + 1); }, oeBadIndex},
  };
  // The priming call depends on the case: oeClass(tag10) records oeInvalidReference, and
  // oeCtoOEint(536870912) records oeBadIndex. Neither leaves the code the case expects.
  for (const Case &k : cases) {
    // A different code first, so that the case's own is seen to be written.
    if (k.code == oeBadIndex) oeClass(tag10);
    else oeCtoOEint(536870912);
    EXPECT_EQ(k.call(), 0u) << k.name;
    // Read straight after the call, because another refusal would overwrite the code.
    EXPECT_EQ(oeGetErrorCode(), k.code) << k.name;
  }
  // A copy cut short by a wrong element tells how far it got.
  int ints[3] = {0, 0, 0};
  // Element 1 is the integer 10 and element 2 a Character, so the copy stops there with one
  // element done.
  EXPECT_EQ(oeCopyOEtoCintArray(array, ints, 3, 1, &copied), 0u);
  EXPECT_EQ(oeGetErrorCode(), oeWrongClass);
  EXPECT_EQ(copied, 1);
  EXPECT_EQ(ints[0], 10);
}

TEST_F(OeApiTest, AnswersOfSuccessfulCalls) {
  int n = -1;
  char buffer[8] = {};
  // Asks for five bytes from index 8 of ten, which leaves 10 - 8 + 1 = 3.
  EXPECT_EQ(oeCopyOEtoCbytes(bytes, buffer, 5, 8, &n), bytes);
  EXPECT_EQ(n, 3);  // cut to the bytes left
  // The buffer starts as zeros, so the string ends after the three copied bytes.
  EXPECT_EQ(std::string(buffer), "789");
  n = -1;
  // Starting at index 1 of an empty object is accepted and copies nothing, whereas index 11 of ten
  // bytes is refused above.
  EXPECT_EQ(oeCopyCtoOEbytes(emptyBytes, "abc", 3, 1, &n), emptyBytes);
  EXPECT_EQ(n, 0);
  // Only index 10 is left, so the first of the two bytes is stored and the count is 1.
  EXPECT_EQ(oeCopyCtoOEbytes(bytes, "ab", 2, 10, &n), bytes);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(bytesOf(hdr(bytes))[9], 'a');

  // Storing an instance variable answers the object, unlike the typed stores below, which answer
  // the value stored.
  EXPECT_EQ(oeInstVarAtPut(point, 2, smallIntegerOop(7)), point);
  EXPECT_EQ(oeInstVarAt(point, 2), smallIntegerOop(7));
  // -2^29, the smallest SmallInteger, still fits.
  EXPECT_EQ(oeIntegerAtPut(array, 1, -536870912), smallIntegerOop(-536870912));
  Oop stored = oeFloatAtPut(array, 1, 4.0f);
  ASSERT_NE(stored, 0u);
  // The answer is the very Float object now in the slot, not an equal one.
  EXPECT_EQ(oeBasicAt(array, 1), stored);
  EXPECT_TRUE(oeIsFloat(stored));
  // Floats and Doubles made from C values can't be changed afterwards.
  EXPECT_TRUE(isImmutableObj(hdr(stored)));
  EXPECT_TRUE(isImmutableObj(hdr(aDouble)));

  int size = -1;
  // An object without indexable slots has size 0, which is an answer and not a refusal; starting
  // from -1 shows that the 0 was written.
  EXPECT_EQ(oeIndexVarSize(point, &size), point);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(oeIndexVarSize(bytes, &size), bytes);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(oeInstVarSize(point, &size), point);
  // The two named slots of a Point, which is why instVarAt: 3 is refused above.
  EXPECT_EQ(size, 2);
  EXPECT_EQ(oeOopDataPtr(bytes), (void *)bytesOf(hdr(bytes)));
  // An immediate has no body in memory to point to.
  EXPECT_EQ(oeOopDataPtr(smallIntegerOop(1)), nullptr);
  // Where char is signed, (char)200 is -56; the byte has to be taken as unsigned to give Character
  // 200.
  EXPECT_EQ(oeCtoOEchar((char)200), characterOop(200));

  Oop fixed = oeAllocVsObjectInFixedSpace(sysOop(byteArrayClassX), 100);
  ASSERT_NE(fixed, 0u);
  // The size code in the header marks the object as living in fixed space.
  EXPECT_EQ(sizeCode(hdr(fixed)), sizeCodeFixed);
  EXPECT_EQ(byteSize(hdr(fixed)), 100u);
}

TEST_F(OeApiTest, ClassTypesAndTests) {
  Oop pointClass = sysOop(pointClassX);
  // The type is 2 for this indexable class, 1 for fixed classes and 0 for what is no class,
  // immediates and bad references included.
  EXPECT_EQ(oeClassType(sysOop(arrayClassX)), 2);
  EXPECT_EQ(oeClassType(pointClass), 1);
  EXPECT_EQ(oeClassType(classOf(pointClass)), 1);  // a metaclass is a class too
  EXPECT_EQ(oeClassType(point), 0);
  EXPECT_EQ(oeClassType(smallIntegerOop(1)), 0);
  EXPECT_EQ(oeClassType(tag10), 0);
  EXPECT_EQ(oeClass(smallIntegerOop(1)), sysOop(smallIntegerClassX));
  EXPECT_EQ(oeIsKindOf(point, pointClass), 1);
  EXPECT_EQ(oeIsKindOf(point, sysOop(arrayClassX)), 0);
  // A bad reference makes the test answer 0, just as a plain no does.
  EXPECT_EQ(oeIsKindOf(tag10, pointClass), 0);
  // An empty array counts as an array of integers, since no element speaks against it.
  EXPECT_EQ(oeIsArrayOfInteger(oeAllocArray(nilOop(), 0)), 1);
  // One integer isn't enough: the Character and the Float rule it out.
  EXPECT_EQ(oeIsArrayOfInteger(array), 0);
  EXPECT_EQ(oeIsByteArray(bytes), 1);
  // Being made of bytes doesn't make a ByteArray a String.
  EXPECT_EQ(oeIsString(bytes), 0);
  EXPECT_EQ(oeIsString(oeAllocString('a', 2)), 1);
  EXPECT_EQ(oeCouldBeOop(tag10), 0);
  // A Point is no Semaphore, so nothing is signalled and the answer is 0.
  EXPECT_EQ(oeSignalSemaphore(point), 0);
}

}  // namespace
