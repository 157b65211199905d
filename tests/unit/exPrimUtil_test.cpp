// The platform string encoding, strings copied into C buffers and given to
// C in place, byte objects moved to fixed space, the class walks and 64-bit
// conversions, zlib streams in fixed-space objects, and the link-registry
// primitive that looks names up through the strings.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exCallKinds.h"
#include "ext/exConvert.h"
#include "ext/exExecMem.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "prim/prLinkRegistry.h"
#include "primHarness.h"

namespace {

// Copies by length and adds no terminator, so a text may hold NUL bytes: std::string("a\0b", 3)
// gives a 3-byte object with the zero in the middle.
Oop stringOf(int classX, const std::string &text) {
  ObjectHeader *h = allocZeroedBytes(sysOop(classX), (uint32_t)text.size(), flagsBytes);
  memcpy(bytesOf(h), text.data(), text.size());
  return oopOf(h);
}

// Each code takes two bytes in the host's order. The byte size decides the padding that the tests
// depend on: {'h'} takes 2 bytes and leaves room in its word, {'h', 'i'} takes 4 and leaves none.
Oop twoByteString(const std::vector<uint16_t> &codes) {
  ObjectHeader *h = allocZeroedBytes(sysOop(twoByteStringClassX), (uint32_t)codes.size() * 2, flagsBytes);
  memcpy(bytesOf(h), codes.data(), codes.size() * 2);
  return oopOf(h);
}

// Each memory starts without an encoding (the tables and the platform
// string class's slot belong to the memory they were installed in).
class PrimUtilTest : public HeapTest {
 protected:
  // Fixed space starts far smaller than the 200000-byte body promoted below, so that promotion has
  // to make it grow.
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.fixed = 20000;
    return s;
  }
  void SetUp() override {
    HeapTest::SetUp();
    // Installing an encoding changes this index as well as the tables. Without the reset, a test
    // that follows one using installEncoding would start with ByteArray as the platform string
    // class.
    platformStringClassX = byteStringClassX;
    memset(encodingCodes, 0, sizeof encodingCodes);
    memset(encodingBytes, 0, sizeof encodingBytes);
  }
};

using Strings = PrimUtilTest;

// Installs an encoding whose code for byte i is codes(i).
template <typename F>
void installEncoding(F codes) {
  // The index into the table is the platform byte and the entry is the character code it stands
  // for. setStringEncoding takes all 256 entries as one 512-byte TwoByteString.
  std::vector<uint16_t> table(256);
  for (int i = 0; i < 256; i++) table[i] = codes(i);
  // Also makes ByteArray the platform string class. A failed ASSERT leaves only this helper, not
  // the test that called it.
  ASSERT_EQ(setStringEncoding(sysOop(byteArrayClassX), twoByteString(table), nullptr), 1);
}

TEST_F(Strings, WithoutAnEncodingByteStringsAreCopiedAsTheyAre) {
  char buffer[16];
  Oop s = stringOf(byteStringClassX, "ten chars!");
  // The limit counts characters without the terminator. The string has 10, so 9 is refused
  // outright instead of giving a shortened copy, while 10 fits and needs 11 bytes of buffer.
  EXPECT_EQ(copyToCString(s, buffer, 9), nullptr);
  // The filler makes both ends of the write visible: byte 10 has to become the terminating zero,
  // and byte 11 has to stay 'x'.
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(copyToCString(s, buffer, 10), buffer);
  EXPECT_EQ(std::string(buffer, 11), std::string("ten chars!\0", 11));
  EXPECT_EQ(buffer[11], 'x');
  // Asking for more characters than the string has (11 of 10) is refused, not cut down to its
  // length.
  EXPECT_EQ(copySubStringToC(s, buffer, 11), nullptr);
  EXPECT_EQ(copyToCString(smallIntegerOop(1), buffer, 10), nullptr);
  EXPECT_EQ(copyToCString(nilOop(), buffer, 10), nullptr);
  // A ByteArray has bytes but is not a string class at this point. Once an encoding makes it the
  // platform string class, the same kind of object is accepted.
  EXPECT_EQ(copyToCString(stringOf(byteArrayClassX, "abc"), buffer, 10), nullptr);
}

TEST_F(Strings, IdentityEncodingConvertsAllButNul) {
  // Every byte stands for its own code, so a byte that comes out different points to the search
  // and not to the table.
  installEncoding([](int i) { return (uint16_t)i; });
  for (uint32_t code = 1; code < 256; code++) {
    uint8_t b = 0;
    ASSERT_TRUE(charCodeToPlatformByte(code, &b)) << code;
    EXPECT_EQ(b, code);
  }
  uint8_t b;
  // Code 0 is the smallest entry of this table and so never converts; 256 has no entry at all.
  EXPECT_FALSE(charCodeToPlatformByte(0, &b));
  EXPECT_FALSE(charCodeToPlatformByte(256, &b));
  char buffer[8];
  // Three two-byte units become three single bytes and a terminator, and 0xE9 shows that codes
  // above ASCII go through the table too.
  EXPECT_EQ(copyToCString(twoByteString({'h', 'i', 0xE9}), buffer, 7), buffer);
  EXPECT_STREQ(buffer, "hi\xE9");
  // One character without a platform byte refuses the whole string; no partial copy is reported as
  // success.
  EXPECT_EQ(copyToCString(twoByteString({'h', 0x100}), buffer, 7), nullptr);
  // The embedded NUL counts as a character that does not convert, so C never gets a string that
  // seems to end early.
  EXPECT_EQ(copyToCString(stringOf(byteStringClassX, std::string("a\0b", 3)), buffer, 7), nullptr);
  // The platform string class is now ByteArray, whose bytes are copied as they are.
  EXPECT_EQ(copyToCString(stringOf(byteArrayClassX, "raw"), buffer, 7), buffer);
  EXPECT_STREQ(buffer, "raw");
}

TEST_F(Strings, UnsortedEncodingsAreSortedForTheSearch) {
  // Byte i stands for the character 0x400 + (255 - i): a descending table.
  installEncoding([](int i) { return (uint16_t)(0x400 + 255 - i); });
  uint8_t b = 0;
  // 0x4FF is the largest code but belongs to byte 0. Sorting the codes therefore has to carry
  // their bytes along; the position in the sorted table would give 255.
  EXPECT_TRUE(charCodeToPlatformByte(0x400 + 255, &b));
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(charCodeToPlatformByte(0x401, &b));
  EXPECT_EQ(b, 254);
  EXPECT_FALSE(charCodeToPlatformByte(0x400, &b));  // the smallest code never converts
  // Plain ASCII gets no special treatment: the codes here run from 0x400 to 0x4FF, so 'a' (0x61)
  // is not found.
  EXPECT_FALSE(charCodeToPlatformByte('a', &b));
}

// Like stringOf, but the body lies in fixed space, where it keeps its address. That is what lets
// some strings be handed to C in place.
Oop fixedString(int classX, const std::string &text) {
  ObjectHeader *h = allocBytesInFixedSpace(sysOop(classX), (uint32_t)text.size());
  memcpy(bytesOf(h), text.data(), text.size());
  return oopOf(h);
}

// A two-slot Array holds oops and not bytes, so it serves as the heap object of the wrong shape
// for the string, promotion and zlib functions.
Oop pointerObject() { return oopOf(allocVSObj(sysOop(arrayClassX), 2)); }

TEST_F(Strings, OwnBytesGoToCOnlyWhenTheyEndInZeroAndConvertAsThemselves) {
  installEncoding([](int i) { return (uint16_t)i; });  // the platform string class is now ByteArray
  struct Case {
    const char *name;
    Oop string;
    int valid;
  };
  // Words have four bytes: "abc" leaves one zero byte of padding that ends the C string, "abcd"
  // leaves none. Each refused string case is meant to fail for one reason. The string with NUL has
  // its padding zero, and {'h', 0x100, 'i'} takes 6 bytes and so has a zero unit after it; only
  // their contents rule them out.
  const Case cases[] = {
      {"platform string in fixed space", fixedString(byteArrayClassX, "abcd"), 1},
      {"platform string elsewhere", stringOf(byteArrayClassX, "abc"), 0},
      {"ByteString with a zero in its padding", stringOf(byteStringClassX, "abc"), 1},
      {"ByteString filling its words", stringOf(byteStringClassX, "abcd"), 0},
      {"ByteString in fixed space needs no zero", fixedString(byteStringClassX, "abcd"), 1},
      {"ByteString holding NUL", stringOf(byteStringClassX, std::string("a\0b", 3)), 0},
      {"TwoByteString with a zero unit in its padding", twoByteString({'h'}), 1},
      {"TwoByteString filling its words", twoByteString({'h', 'i'}), 0},
      {"TwoByteString with a character beyond the encoding", twoByteString({'h', 0x100, 'i'}), 0},
      {"pointer object", pointerObject(), 0},
      {"SmallInteger", smallIntegerOop(3), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(isValidPlatformString(c.string), c.valid) << c.name;

  // ByteString as the platform string class itself: its instances outside
  // fixed space are still checked as ByteStrings.
  std::vector<uint16_t> identity(256);
  for (int i = 0; i < 256; i++) identity[i] = (uint16_t)i;
  // This replaces the encoding installed above, so from here on ByteString and not ByteArray is
  // the platform string class.
  ASSERT_EQ(setStringEncoding(sysOop(byteStringClassX), twoByteString(identity), nullptr), 1);
  EXPECT_EQ(isValidPlatformString(stringOf(byteStringClassX, "abc")), 1);
  EXPECT_EQ(isValidPlatformString(stringOf(byteStringClassX, "abcd")), 0);
  EXPECT_EQ(isValidPlatformString(fixedString(byteStringClassX, "abcd")), 1);
}

TEST_F(Strings, TemporaryCStringsAreConvertedIntoANewByteArray) {
  installEncoding([](int i) { return (uint16_t)i; });
  const char *c = tempCString(twoByteString({'h', 'i', 0xE9}));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "hi\xE9");
  c = tempCString(stringOf(byteStringClassX, "abc"));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "abc");
  // As with copyToCString, a character without a platform byte gives no string at all. Objects
  // that are not strings answer null in the same way.
  EXPECT_EQ(tempCString(twoByteString({'h', 0x100})), nullptr);
  EXPECT_EQ(tempCString(smallIntegerOop(1)), nullptr);
  EXPECT_EQ(tempCString(pointerObject()), nullptr);
}

using FixedBodies = PrimUtilTest;

TEST_F(FixedBodies, PromotedBytesKeepIdentityAndNeverMoveAgain) {
  Oop b = stringOf(byteArrayClassX, "fixed bytes");
  // Registering the object makes it reachable for the scavenge below. Afterwards it is read again
  // through sysOop(x), not through the local b.
  int x = registerNewSysOop(b);
  // The object has to start outside fixed space, or the promotion below would have nothing to
  // move.
  ASSERT_NE(sizeCode(hdr(b)), sizeCodeFixed);
  ASSERT_EQ(promoteToFixedSpace(b), 1);
  EXPECT_EQ(sysOop(x), b) << "the same object";
  EXPECT_EQ(sizeCode(hdr(b)), sizeCodeFixed);
  EXPECT_EQ(classOf(b), sysOop(byteArrayClassX));
  EXPECT_EQ(std::string((const char *)bytesOf(hdr(b)), byteSize(hdr(b))), "fixed bytes");
  // Taken after the promotion, since the promotion itself gives the object a new body. From here
  // on the address must hold through a scavenge and a second promotion.
  const uint8_t *body = bytesOf(hdr(b));
  ASSERT_EQ(scavengeNewSpace(), 1);
  EXPECT_EQ(bytesOf(hdr(sysOop(x))), body);
  EXPECT_EQ(promoteToFixedSpace(sysOop(x)), 1);  // already there
  EXPECT_EQ(bytesOf(hdr(sysOop(x))), body);
  EXPECT_EQ(heapProblems(), "");

  // More than fixed space holds: it grows.
  ObjectHeader *big = allocVSObj(sysOop(byteArrayClassX), 200000);
  ASSERT_NE(big, nullptr);
  // A mark in the last byte shows that the whole body was copied, not just its beginning.
  bytesOf(big)[199999] = 9;
  ASSERT_EQ(promoteToFixedSpace(oopOf(big)), 1);
  EXPECT_EQ(sizeCode(big), sizeCodeFixed);
  EXPECT_EQ(bytesOf(big)[199999], 9);

  // Only byte objects can be promoted. An Array and a SmallInteger are refused with 0.
  EXPECT_EQ(promoteToFixedSpace(pointerObject()), 0);
  EXPECT_EQ(promoteToFixedSpace(smallIntegerOop(7)), 0);
}

using ClassWalks = PrimUtilTest;

TEST_F(ClassWalks, StopAtTheFirstCandidateOrAtNil) {
  // c inherits from b, b from a; slot 0 of a class is its superclass, slot
  // 2 its format.
  auto cls = [](Oop super) {
    // An Array of four slots stands in for a class; the walks read its slots and need no real
    // class object.
    ObjectHeader *h = allocVSObj(sysOop(arrayClassX), 4);
    slotsOf(h)[classSuperclassSlot] = super;
    slotsOf(h)[classFormatSlot] = smallIntegerOop(0);
    return oopOf(h);
  };
  // The declarators are initialized from left to right, so each class can name the one before it.
  // The chain is c, b, a, nil, and other is a root of its own.
  Oop a = cls(nilOop()), b = cls(a), c = cls(b), other = cls(nilOop()), nil = nilOop();
  EXPECT_EQ(inheritsFrom2(c, other, a), 1);
  EXPECT_EQ(inheritsFrom2(a, b, c), 0);  // the walk goes up only
  EXPECT_EQ(inheritsFrom3(c, other, other, b), 1);
  // a is an ancestor of c, yet the answer is 0 because one candidate is nil. Unused candidate
  // places can therefore not be filled with nil.
  EXPECT_EQ(inheritsFrom3(c, other, nil, a), 0);  // nil among the candidates
  // The walk starts at the class itself, so a class counts as inheriting from itself.
  EXPECT_EQ(inheritsFrom4(c, other, other, other, c), 1);
  EXPECT_EQ(inheritsFrom4(b, other, other, other, c), 0);
  // A chain the image made circular, or that holds a SmallInteger, ends.
  slotsOf(hdr(a))[classSuperclassSlot] = c;
  // The chain is now c, b, a, c and so on, meeting neither other nor nil. The walk has to end by
  // some other means than finding one of them.
  EXPECT_EQ(inheritsFrom1(c, other), 0);
  slotsOf(hdr(a))[classSuperclassSlot] = smallIntegerOop(5);
  EXPECT_EQ(inheritsFrom1(c, other), 0);
  EXPECT_EQ(isKindOf(smallIntegerOop(3), other), 0);
}

using Integers = PrimUtilTest;

TEST_F(Integers, Unsigned63BitValues) {
  // The bytes are the magnitude, least significant first, and the class gives the sign: {0, 0, 0,
  // 0, 1} is 2^32 as a LargePositiveInteger.
  auto large = [](int classX, std::vector<uint8_t> bytes) {
    ObjectHeader *h = allocZeroedBytes(sysOop(classX), (uint32_t)bytes.size(), flagsBytes);
    memcpy(bytesOf(h), bytes.data(), bytes.size());
    return oopOf(h);
  };
  struct Case {
    const char *name;
    Oop o;
    int ok;
    uint64_t value;
  };
  // Eight bytes are accepted only while bit 63 is clear: a top byte of 0x7f passes and 0x80 does
  // not. The ByteArray row holds the bytes of a valid 1, so its class alone refuses it.
  const Case cases[] = {
      {"SmallInteger", smallIntegerOop(5), 1, 5},
      {"negative SmallInteger", smallIntegerOop(-1), 0, 0},
      {"4 bytes", large(largePositiveIntegerClassX, {0xff, 0xff, 0xff, 0xff}), 1, 0xffffffffu},
      {"5 bytes", large(largePositiveIntegerClassX, {0, 0, 0, 0, 1}), 1, 1ull << 32},
      {"2^63 - 1", large(largePositiveIntegerClassX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), 1,
       0x7fffffffffffffffull},
      {"2^63", large(largePositiveIntegerClassX, {0, 0, 0, 0, 0, 0, 0, 0x80}), 0, 0},
      {"9 bytes", large(largePositiveIntegerClassX, {1, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 0},
      {"negative", large(largeNegativeIntegerClassX, {1, 0, 0, 0}), 0, 0},
      {"ByteArray", large(byteArrayClassX, {1, 0, 0, 0}), 0, 0},
  };
  for (const Case &c : cases) {
    // 77 is the value of no row, so finding it afterwards proves that a refusal left the
    // destination alone.
    uint64_t v = 77;
    EXPECT_EQ(oopToQ63(c.o, &v), c.ok) << c.name;
    EXPECT_EQ(v, c.ok ? c.value : 77u) << c.name;
  }
}

// The 32- and 64-bit conversions at the edges of their ranges: each answers
// 1 and the value, or 0 and leaves the destination alone.
TEST_F(Integers, ConversionsAtTheEdgesOfTheirRanges) {
  auto large = [](int classX, std::vector<uint8_t> bytes) {
    ObjectHeader *h = allocZeroedBytes(sysOop(classX), (uint32_t)bytes.size(), flagsBytes);
    memcpy(bytesOf(h), bytes.data(), bytes.size());
    return oopOf(h);
  };
  const int pos = largePositiveIntegerClassX, neg = largeNegativeIntegerClassX;
  // The magnitudes sit on either side of the limits. The bytes {0, 0, 0, 0x80} are 2^31, too big
  // for a signed 32-bit value, but as a LargeNegativeInteger they are -2^31, which just fits; one
  // more in magnitude does not.
  Oop two31 = large(pos, {0, 0, 0, 0x80}), minus2to31 = large(neg, {0, 0, 0, 0x80}),
      minus2to31plus = large(neg, {1, 0, 0, 0x80}), all32 = large(pos, {0xff, 0xff, 0xff, 0xff}),
      five = large(pos, {0, 0, 0, 0, 1}), nine = large(pos, {0, 0, 0, 0, 0, 0, 0, 0, 1}),
      two63 = large(pos, {0, 0, 0, 0, 0, 0, 0, 0x80}), minus2to63 = large(neg, {0, 0, 0, 0, 0, 0, 0, 0x80}),
      minus2to63less = large(neg, {1, 0, 0, 0, 0, 0, 0, 0x80}), bytes4 = large(byteArrayClassX, {1, 0, 0, 0}),
      pointers = oopOf(allocVSObj(sysOop(arrayClassX), 1)), nil = nilOop(), chr = characterOop(65);
  struct Case {
    const char *name;
    Oop o;
    int q32, sq32, q31, q64, sq64;  // 1: accepted
    int64_t value;                  // as the signed 64-bit reading of each accepting conversion
  };
  // The columns follow the ranges: 2^31 is taken by q32 but not by sq32 or q31, and -1 only by the
  // two signed conversions. 2^63 fits q64 alone, and its value column holds 0 because an int64_t
  // cannot hold 2^63.
  const Case cases[] = {
      {"0", smallIntegerOop(0), 1, 1, 1, 1, 1, 0},
      {"-1", smallIntegerOop(-1), 0, 1, 0, 0, 1, -1},
      {"SmallInteger min", smallIntegerOop(smallIntegerMin), 0, 1, 0, 0, 1, smallIntegerMin},
      {"2^31", two31, 1, 0, 0, 1, 1, 1ll << 31},
      {"-2^31", minus2to31, 0, 1, 0, 0, 1, -(1ll << 31)},
      {"-2^31 - 1", minus2to31plus, 0, 0, 0, 0, 1, -(1ll << 31) - 1},
      {"2^32 - 1", all32, 1, 0, 0, 1, 1, 0xffffffffll},
      {"2^32 (5 bytes)", five, 0, 0, 0, 1, 1, 1ll << 32},
      {"9 bytes", nine, 0, 0, 0, 0, 0, 0},
      {"2^63", two63, 0, 0, 0, 1, 0, 0},
      {"-2^63", minus2to63, 0, 0, 0, 0, 1, INT64_MIN},
      {"-2^63 - 1", minus2to63less, 0, 0, 0, 0, 0, 0},
      {"a ByteArray of 4 bytes", bytes4, 0, 0, 0, 0, 0, 0},
      {"a pointer object", pointers, 0, 0, 0, 0, 0, 0},
      {"nil", nil, 0, 0, 0, 0, 0, 0},
      {"a Character", chr, 0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t u = 77, u31 = 77;
    int32_t i = 77;
    uint64_t u64 = 77;
    int64_t i64 = 77;
    EXPECT_EQ(oopToQ32(c.o, &u), c.q32) << c.name;
    EXPECT_EQ(u, c.q32 ? (uint32_t)c.value : 77u) << c.name;
    EXPECT_EQ(oopToSq32(c.o, &i), c.sq32) << c.name;
    EXPECT_EQ(i, c.sq32 ? (int32_t)c.value : 77) << c.name;
    EXPECT_EQ(oopToQ31(c.o, &u31), c.q31) << c.name;
    EXPECT_EQ(u31, c.q31 ? (uint32_t)c.value : 77u) << c.name;
    EXPECT_EQ(oopToQ64(c.o, &u64), c.q64) << c.name;
    // The row for 2^63 cannot carry its value in the signed column, so the expected result is
    // written out here. Comparing the oop keeps the row for 0 out of this branch.
    if (c.q64 && c.value == 0 && c.o == two63) EXPECT_EQ(u64, 1ull << 63) << c.name;
    else EXPECT_EQ(u64, c.q64 ? (uint64_t)c.value : 77u) << c.name;
    EXPECT_EQ(oopToSq64(c.o, &i64), c.sq64) << c.name;
    EXPECT_EQ(i64, c.sq64 ? c.value : 77) << c.name;
  }
}

using FailureValues = PrimUtilTest;

// Failure values with a detail: a copy of the image's error object with the
// detail in its first slot; SmallInteger entries (the default table) and
// objects that cannot hold a detail are answered as they are.
TEST_F(FailureValues, DetailsGoIntoCopiesOfTheImagesErrorObjects) {
  installDefaultErrorCodes();
  // The default table holds SmallIntegers, which have no slot for a detail. The 5 of the bad
  // argument and the address of the fault are therefore dropped, and the plain codes come back.
  CallCError badArgument = {ceBadArgument, 5, 0}, osError = {ceOsError, 0, 0}, fault = {ceFault, 11, 0xfffffff0u};
  EXPECT_EQ(cloneCallCError(&badArgument), smallIntegerOop(-4));
  EXPECT_EQ(cloneCallCError(&osError), smallIntegerOop(-10));
  EXPECT_EQ(cloneCallCError(&fault), smallIntegerOop(-18));
  EXPECT_EQ(cloneErrorWithOop(smallIntegerOop(-4), smallIntegerOop(9)), smallIntegerOop(-4));

  // The image's own table: entry k an Array {-(k+1)}.
  ObjectHeader *table = allocVSObj(sysOop(arrayClassX), defaultPrimErrorCodes);
  for (int k = 0; k < defaultPrimErrorCodes; k++) {
    ObjectHeader *entry = allocVSObj(sysOop(arrayClassX), 1);
    slotsOf(entry)[0] = smallIntegerOop(-(k + 1));
    slotsOf(table)[k] = oopOf(entry);
  }
  // Replaces the default table, so the same three errors now find entries with a slot to fill.
  registerSysOop(oopOf(table), primErrorCodesX);
  // Checks that the failure is a one-slot copy and not the table's own entry, then answers the
  // detail. These are EXPECTs because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  auto detailOf = [](Oop failure, int kind) {
    EXPECT_TRUE(isHeapOop(failure) && hasPointers(hdr(failure)) && slotCount(hdr(failure)) == 1) << kind;
    EXPECT_NE(failure, PrimitiveErrorCodes(kind)) << "a copy, not the entry " << kind;
    return slotsOf(hdr(failure))[0];
  };
  EXPECT_EQ(detailOf(cloneCallCError(&badArgument), pfBadArgument), smallIntegerOop(5));
  EXPECT_EQ(detailOf(cloneCallCError(&osError), pfOsError), smallIntegerOop(0));  // SmallInteger 0 is a detail
  // A fault has two values, so its detail is an Array of both. The second, 0xfffffff0, is too
  // large for a SmallInteger and is read with oopToQ32 instead of being compared with an oop.
  Oop pair = detailOf(cloneCallCError(&fault), pfCallFault);
  ASSERT_TRUE(isHeapOop(pair) && hasPointers(hdr(pair)) && slotCount(hdr(pair)) == 2);
  EXPECT_EQ(slotsOf(hdr(pair))[0], smallIntegerOop(11));
  uint32_t high;
  EXPECT_TRUE(oopToQ32(slotsOf(hdr(pair))[1], &high) && high == 0xfffffff0u);
  // Other kinds without a detail answer the entry itself; the entries stay untouched.
  CallCError noMemory = {ceNoMemory, 0, 0};
  EXPECT_EQ(cloneCallCError(&noMemory), PrimitiveErrorCodes(pfNoMemory));  // the oop of SmallInteger -2
  // Entry 3 was built with -(3 + 1) = -4 in its slot and still has it after the copy took 5.
  // Writing into the entry itself would leak one call's detail into later failures.
  EXPECT_EQ(slotsOf(hdr(PrimitiveErrorCodes(pfBadArgument)))[0], smallIntegerOop(-4));
  // No detail (the word 0), an immediate, a byte object or an empty Array: as they are.
  Oop bytes = oopOf(allocVSObj(sysOop(byteArrayClassX), 4)), empty = oopOf(allocVSObj(sysOop(arrayClassX), 0));
  // The word 0 differs from the oop of SmallInteger 0, which is how a missing detail is told from
  // a detail of zero.
  EXPECT_EQ(cloneErrorWithOop(PrimitiveErrorCodes(3), 0), PrimitiveErrorCodes(3));
  EXPECT_EQ(cloneErrorWithOop(characterOop(3), smallIntegerOop(1)), characterOop(3));
  EXPECT_EQ(cloneErrorWithOop(bytes, smallIntegerOop(1)), bytes);
  EXPECT_EQ(cloneErrorWithOop(empty, smallIntegerOop(1)), empty);
  // cloneErrorWith takes a plain number and makes the oop itself, unlike cloneErrorWithOop.
  EXPECT_EQ(detailOf(cloneErrorWith(PrimitiveErrorCodes(9), 2), 9), smallIntegerOop(2));
  // A detail beyond the SmallIntegers keeps its value.
  uint32_t size = 0;
  EXPECT_TRUE(oopToQ32(detailOf(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), 0x80000000u), pfNoMemory), &size));
  EXPECT_EQ(size, 0x80000000u);
  EXPECT_EQ(detailOf(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), smallIntegerMax), pfNoMemory),
            smallIntegerOop(smallIntegerMax));
}

using ZlibStreams = PrimUtilTest;

TEST_F(ZlibStreams, OnlyAFixedSpaceByteObjectHoldsAStream) {
  ObjectHeader *fixed = allocBytesInFixedSpace(sysOop(byteArrayClassX), 40000);
  ASSERT_NE(fixed, nullptr);
  z_stream *z = (z_stream *)oeConflateInitHeapObj(oopOf(fixed));
  ASSERT_NE(z, nullptr);
  // The stream structure starts 16 bytes into the body, so the object has to be larger than the
  // stream and its working memory alone.
  EXPECT_EQ((uint8_t *)z, bytesOf(fixed) + 16);
  // The stream works inside the object: what it deflates inflates back.
  std::string text;
  for (int i = 0; i < 200; i++) text += "the body stays where it is " + std::to_string(i) + "\n";
  // The spare 64 bytes let a single deflate call with Z_FINISH complete. With too little output
  // space it would not answer Z_STREAM_END.
  std::vector<uint8_t> packed(text.size() + 64);
  ASSERT_EQ(deflateInit2(z, 6, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY), Z_OK);
  z->next_in = (Bytef *)text.data();
  z->avail_in = (uInt)text.size();
  z->next_out = packed.data();
  z->avail_out = (uInt)packed.size();
  ASSERT_EQ(deflate(z, Z_FINISH), Z_STREAM_END);
  // uncompress reads this as the room available and overwrites it with the size it produced, which
  // is why the comparison below uses it as the length.
  uLongf unpackedSize = (uLongf)text.size() + 16;
  std::vector<uint8_t> unpacked(unpackedSize);
  // The check inflates with zlib's own memory, independent of the object. total_out is read here,
  // before deflateEnd closes the stream.
  ASSERT_EQ(uncompress(unpacked.data(), &unpackedSize, packed.data(), z->total_out), Z_OK);
  EXPECT_EQ(std::string((const char *)unpacked.data(), unpackedSize), text);
  EXPECT_EQ(deflateEnd(z), Z_OK);

  // The limit is exact: 32840 bytes are too few and 32841 are enough.
  EXPECT_EQ(oeConflateInitHeapObj(oopOf(allocBytesInFixedSpace(sysOop(byteArrayClassX), 32840))), nullptr);
  EXPECT_NE(oeConflateInitHeapObj(oopOf(allocBytesInFixedSpace(sysOop(byteArrayClassX), 32841))), nullptr);
  // This has the same size as the object accepted at the start, so only its place outside fixed
  // space refuses it.
  EXPECT_EQ(oeConflateInitHeapObj(oopOf(allocVSObj(sysOop(byteArrayClassX), 40000))), nullptr);  // may move
  EXPECT_EQ(oeConflateInitHeapObj(pointerObject()), nullptr);
  EXPECT_EQ(oeConflateInitHeapObj(smallIntegerOop(1)), nullptr);
}

using LinkRegistryPrimitive = HeapTest;

TEST_F(LinkRegistryPrimitive, AnswersTheHandleOfARegisteredName) {
  PrimOutcome out = callPrimitive(333, nilOop(), {stringOf(byteStringClassX, "crc32")});
  ASSERT_FALSE(out.failed);
  uint32_t handle = 0;
  // The address may come back as a SmallInteger or as a large integer, depending on its size;
  // oopToQ32 reads both.
  ASSERT_TRUE(oopToQ32(out.value, &handle));
  EXPECT_EQ(handle, (uint32_t)(uintptr_t)crc32);
  // An address too big for a SmallInteger arrives as a heap object, and that object has to be
  // immutable.
  if (isHeapOop(out.value)) {
    EXPECT_TRUE(isImmutableObj(hdr(out.value)));
  }

  static const std::string longName(1023, 'n');
  UPRegisterSymbolAndHandle(longName.c_str(), 77);
  UPRegisterSymbolAndHandle("zero", 0);
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, longName)}).value, smallIntegerOop(77));
  const Oop badArgument = PrimitiveErrorCodes(pfBadArgument);
  // This name is one character longer than the registered one. If it were cut to 1023 characters
  // it would match and answer 77.
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, longName + "n")}).value, badArgument);
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, "missing")}).value, badArgument);
  // A name registered with handle 0 answers the same failure as a missing name, so 0 cannot be
  // used as a handle that the image looks up.
  EXPECT_EQ(callPrimitive(333, nilOop(), {stringOf(byteStringClassX, "zero")}).value, badArgument);
  EXPECT_EQ(callPrimitive(333, nilOop(), {nilOop()}).value, badArgument);
}

}  // namespace
