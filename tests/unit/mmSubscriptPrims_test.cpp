// The subscript primitives: slots and bytes by index, characters and
// units, typed values at byte offsets, streams, two-level tables and the
// conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ext/exOption.h"
#include "prim/prFloat.h"
#include "primFixture.h"
#include "stack/stackFrame.h"

namespace {

using Subscript = HeapTest;

// One row of a test table. When failed is set, value holds the expected failure code instead of
// the expected answer, so the same field serves both outcomes.
struct Call {
  const char *what;
  uint32_t prim;
  Oop receiver;
  std::vector<Oop> args;
  bool failed;
  Oop value;
};

// Turns the argument vector into the argument list that callPrimitive takes. The default case
// reads three elements, so a row may carry zero to three arguments; a fourth would be dropped
// silently.
PrimOutcome call(const Call &c) {
  switch (c.args.size()) {
    case 0: return callPrimitive(c.prim, c.receiver);
    case 1: return callPrimitive(c.prim, c.receiver, {c.args[0]});
    case 2: return callPrimitive(c.prim, c.receiver, {c.args[0], c.args[1]});
    default: return callPrimitive(c.prim, c.receiver, {c.args[0], c.args[1], c.args[2]});
  }
}

// Runs the rows in order on live objects, so a store made by one row is seen by the rows after it.
// Moving a row can therefore change what later rows must expect. Failures are reported with the
// row's text, and the loop goes on to the next row.
void expectCalls(const std::vector<Call> &calls) {
  for (const Call &c : calls) {
    PrimOutcome out = call(c);
    EXPECT_EQ(out.failed, c.failed) << c.what;
    EXPECT_EQ(out.value, c.value) << c.what;
    // A failing primitive must also report how many arguments it was called with, so this count is
    // compared for failures alone.
    if (c.failed) {
      EXPECT_EQ(out.failNumArgs, c.args.size()) << c.what;
    }
  }
}

TEST_F(Subscript, SlotsOfPointerObjectsFollowTheNamedOnes) {
  // The 2 in the format gives the class two named slots. Of the five values in o, the first two
  // are named and three are indexed, so index 1 lands on body slot 3.
  Oop cls = bootMakeClass("Two", sysOop(arrayClassX), cfPointers | cfIndexable | 2);
  Oop o = objectOfClass(cls, {si(1), si(2), si(3), si(4), si(5)});
  // With three values and two named slots, frozen has a single indexed slot. Index 2 is thus out
  // of range, which lets a row break both the range rule and immutability and show which one is
  // reported.
  Oop frozen = objectOfClass(cls, {si(1), si(2), si(3)}, flagsPointers | fImmutable);
  Oop point = objectOfClass(sysOop(pointClassX), {si(1), si(2)});
  Oop empty = objectOfClass(sysOop(arrayClassX), {});
  Oop nil = nilOop();
  // The order of the rows matters. Reading index 2 through 160 must give 4 before 161 overwrites
  // that slot with 44, and 173 answers nil because an earlier row stored nil with 74.
  expectCalls({
      {"index 1 is the third body slot", 60, o, {si(1)}, false, si(3)},
      {"index 3 is the last", 60, o, {si(3)}, false, si(5)},
      {"index 4 is beyond", 60, o, {si(4)}, true, err(pfOutOfBounds)},
      {"index 0", 60, o, {si(0)}, true, err(pfOutOfBounds)},
      {"index -1", 60, o, {si(-1)}, true, err(pfOutOfBounds)},
      {"index not a SmallInteger", 60, o, {chr(1)}, true, err(pfBadArgument)},
      {"immediate receiver", 60, si(3), {si(1)}, true, err(pfWrongClass)},
      {"at:put: into the last slot", 61, o, {si(3), chr(9)}, false, chr(9)},
      {"at:put: beyond", 61, o, {si(4), si(0)}, true, err(pfOutOfBounds)},
      {"at:put: into an immutable object", 61, frozen, {si(1), si(0)}, true, err(pfImmutable)},
      {"at:put: range before immutability", 61, frozen, {si(2), si(0)}, true, err(pfOutOfBounds)},
      {"size counts indexed slots", 62, o, {}, false, si(3)},
      {"size of an indexable object without indexed slots", 62, empty, {}, false, si(0)},
      {"size of a non-indexable object", 62, point, {}, true, err(pfWrongClass)},
      {"size of an immediate", 62, chr(1), {}, true, err(pfWrongClass)},
      {"instVarAt: 2", 73, o, {si(2)}, false, si(2)},
      {"instVarAt: 3 is beyond the named slots", 73, o, {si(3)}, true, err(pfOutOfBounds)},
      {"instVarAt: 0", 73, o, {si(0)}, true, err(pfOutOfBounds)},
      {"instVarAt: of a byte object", 73, byteArray({1, 2, 3, 4}), {si(1)}, true, err(pfOutOfBounds)},
      {"instVarAt:put:", 74, o, {si(1), nil}, false, nil},
      {"instVarAt:put: immutable", 74, frozen, {si(1), nil}, true, err(pfImmutable)},
      {"instVarAt:put: index before immutability", 74, frozen, {si(3), nil}, true, err(pfOutOfBounds)},
      {"160 reads its first argument", 160, nil, {o, si(2)}, false, si(4)},
      {"160 beyond", 160, nil, {o, si(4)}, true, err(pfOutOfBounds)},
      {"161 stores into its first argument", 161, nil, {o, si(2), si(44)}, false, si(44)},
      {"161 immediate", 161, nil, {si(1), si(1), si(1)}, true, err(pfWrongClass)},
      {"162", 162, nil, {o}, false, si(3)},
      {"162 non-indexable", 162, nil, {point}, true, err(pfWrongClass)},
      {"173", 173, nil, {o, si(1)}, false, nil},
      {"173 beyond", 173, nil, {o, si(3)}, true, err(pfOutOfBounds)},
      {"174", 174, nil, {o, si(2), si(7)}, false, si(7)},
      {"174 immutable", 174, nil, {frozen, si(1), si(7)}, true, err(pfImmutable)},
  });
  // Slot by slot this is the sum of the successful stores: nil from 74, 7 from 174, 3 never
  // written, 44 from 161 at index 2, and the Character from 61 at index 3.
  EXPECT_EQ(slotValues(o), (std::vector<Oop>{nil, si(7), si(3), si(44), chr(9)}));
  // The refused stores must leave the object as it was built, not just report a failure.
  EXPECT_EQ(slotValues(frozen), (std::vector<Oop>{si(1), si(2), si(3)}));
}

TEST_F(Subscript, StoresIntoOldObjectsRunTheStoreCheck) {
  // The old array starts with SmallIntegers, which are immediates, so the young string stored by
  // the primitive is the first heap reference put into it. An old object that points to a young
  // one has to be in the remembered table, or a young collection could miss the reference.
  Oop old = oldObjectOfClass(sysOop(arrayClassX), {si(0), si(0)});
  Oop young = byteString("young");
  EXPECT_TRUE(answered(callPrimitive(61, old, {si(2), young}), young));
  EXPECT_TRUE(isInRt(hdr(old)));
  // The named-slot store needs an old object of its own: the first one is already in the
  // remembered table and would pass the check even if 174 did no store check.
  Oop cls = bootMakeClass("One", bootClasses.object, cfPointers | 1);
  Oop old2 = oldObjectOfClass(cls, {si(0)});
  EXPECT_TRUE(answered(callPrimitive(174, nilOop(), {old2, si(1), young}), young));
  EXPECT_TRUE(isInRt(hdr(old2)));
  EXPECT_EQ(heapProblems(), "");
}

// Tries the first and last valid index and the nearest invalid ones on bodies from different
// allocators. 2015 and 2016 bytes lie on either side of the change from an inline size to a
// separate size word, so a wrong size or body address shows up here.
TEST_F(Subscript, BytesAtTheEndsOfEveryKindOfBody) {
  struct Body {
    const char *what;
    ObjectHeader *h;
  } bodies[] = {
      {"empty", allocZeroedBytes(sysOop(byteArrayClassX), 0, flagsBytes)},
      {"2015 bytes inline", allocZeroedBytes(sysOop(byteArrayClassX), 2015, flagsBytes)},
      {"2016 bytes with a size word", allocInNewSpace(sysOop(byteArrayClassX), 0, 2016, flagsBytes, 0)},
      {"old 2016 bytes", allocInOldSpace(sysOop(byteArrayClassX), 0, 2016, flagsBytes, 0, 1)},
      {"large", allocInLargeSpace(sysOop(byteArrayClassX), 3001, flagsBytes, 0)},
      {"fixed", allocInFixedSpace(sysOop(byteArrayClassX), 77, flagsBytes, 0)},
  };
  for (const Body &b : bodies) {
    ASSERT_NE(b.h, nullptr) << b.what;
    Oop o = oopOf(b.h);
    // The size is read back from the header instead of being repeated in the table, so the indexes
    // below follow what the object itself reports.
    int32_t n = (int32_t)byteSize(b.h);
    // An empty body has no last byte, and n - 1 would address memory before it. For n = 0 the
    // checks after this block still run, with index 1 as the first one beyond the end.
    if (n) {
      // The byte is planted directly, without a primitive, so the read that follows tests the
      // primitive's address calculation independently of its store.
      bytesOf(b.h)[n - 1] = 0xAB;
      EXPECT_TRUE(answered(callPrimitive(60, o, {si(n)}), si(0xAB))) << b.what;
      EXPECT_TRUE(answered(callPrimitive(61, o, {si(n), si(255)}), si(255))) << b.what;
      EXPECT_TRUE(answered(callPrimitive(61, o, {si(1), si(0)}), si(0))) << b.what;
      // Looks at the last byte after index 1 was set to 0, which shows that the two stores went to
      // different places. The smallest body that reaches this line has 77 bytes, so first and last
      // never coincide.
      EXPECT_EQ(bytesOf(b.h)[n - 1], 255) << b.what;
    }
    EXPECT_TRUE(failedWith(callPrimitive(60, o, {si(n + 1)}), err(pfOutOfBounds))) << b.what;
    EXPECT_TRUE(failedWith(callPrimitive(60, o, {si(0)}), err(pfOutOfBounds))) << b.what;
    // The value 1 is a valid byte, so the range is the one thing left that can make this store
    // fail.
    EXPECT_TRUE(failedWith(callPrimitive(61, o, {si(n + 1), si(1)}), err(pfOutOfBounds))) << b.what;
    EXPECT_TRUE(answered(callPrimitive(62, o), si(n))) << b.what;
  }
  // The value rule for bytes: range first, then the value, then immutability.
  Oop three = byteArray({1, 2, 3}), frozen = byteArray({1, 2, 3}, fImmutable);
  // Several rows break two rules at once to fix the order of the checks. Index 4 with value 300
  // reports the range, while 256 into the immutable array reports the value.
  expectCalls({
      {"index 4, value 300", 61, three, {si(4), si(300)}, true, err(pfOutOfBounds)},
      {"index 1, value 300", 61, three, {si(1), si(300)}, true, err(pfBadArgument)},
      {"value -1", 61, three, {si(1), si(-1)}, true, err(pfBadArgument)},
      {"a Character", 61, three, {si(1), chr(1)}, true, err(pfBadArgument)},
      {"immutable, bad value", 61, frozen, {si(1), si(256)}, true, err(pfBadArgument)},
      {"immutable", 61, frozen, {si(1), si(0)}, true, err(pfImmutable)},
  });
  EXPECT_EQ(contents(three), (Bytes{1, 2, 3}));
}

TEST_F(Subscript, CharactersAndUnits) {
  // Three bytes, 65, 66 and 200. The last is above 127, so it separates the primitives that take a
  // full byte from those limited to codes below 128.
  Oop s = byteString("AB\xC8");
  Oop u = twoByteString({0x41, 0x3042, 0xFFFF});
  Oop odd = byteArray({1, 2, 3, 4, 5});  // two whole units
  Oop frozen = byteString("AB", byteStringClassX, fImmutable);
  Oop pointers = array({si(1)});
  // Reads come before stores because they expect the original contents: 342 must find 65 at index
  // 1 before 343 writes 127 there. In the five-byte array, index 2 covers bytes 3 and 4 and gives
  // 0x0403, low byte first; index 3 would need a sixth byte.
  expectCalls({
      {"63 a byte as a Character", 63, s, {si(3)}, false, chr(200)},
      {"63 beyond", 63, s, {si(4)}, true, err(pfOutOfBounds)},
      {"63 index 0", 63, s, {si(0)}, true, err(pfOutOfBounds)},
      {"63 on pointers", 63, pointers, {si(1)}, true, err(pfWrongClass)},
      {"63 on an immediate", 63, si(1), {si(1)}, true, err(pfWrongClass)},
      {"342 below 128", 342, s, {si(1)}, false, chr(65)},
      {"342 at 128 or more", 342, s, {si(3)}, true, err(pfGeneric)},
      {"412 a unit", 412, u, {si(2)}, false, chr(0x3042)},
      {"412 the last unit", 412, u, {si(3)}, false, chr(0xFFFF)},
      {"412 beyond", 412, u, {si(4)}, true, err(pfOutOfBounds)},
      {"423 of an odd size", 423, odd, {si(2)}, false, si(0x0403)},
      {"423 the half unit", 423, odd, {si(3)}, true, err(pfOutOfBounds)},
      {"420", 420, s, {si(3)}, false, si(200)},
      {"64 code 255", 64, s, {si(3), chr(255)}, false, chr(255)},
      {"64 code 256", 64, s, {si(3), chr(256)}, true, err(pfBadArgument)},
      {"64 a SmallInteger", 64, s, {si(3), si(65)}, true, err(pfBadArgument)},
      {"64 range before value", 64, s, {si(4), si(65)}, true, err(pfOutOfBounds)},
      {"343 code 127", 343, s, {si(1), chr(127)}, false, chr(127)},
      {"343 code 128", 343, s, {si(1), chr(128)}, true, err(pfBadArgument)},
      {"413 code 65535", 413, u, {si(1), chr(65535)}, false, chr(65535)},
      {"413 code 65536", 413, u, {si(1), chr(65536)}, true, err(pfBadArgument)},
      {"421 255", 421, s, {si(2), si(255)}, false, si(255)},
      {"421 256", 421, s, {si(2), si(256)}, true, err(pfBadArgument)},
      {"424 65535", 424, u, {si(3), si(65535)}, false, si(65535)},
      {"424 -1", 424, u, {si(3), si(-1)}, true, err(pfBadArgument)},
      {"64 immutable, bad value", 64, frozen, {si(1), si(1)}, true, err(pfBadArgument)},
      {"64 immutable", 64, frozen, {si(1), chr(1)}, true, err(pfImmutable)},
      {"64 index not a SmallInteger", 64, s, {nilOop(), chr(1)}, true, err(pfBadArgument)},
  });
  // The bytes come from 343 at index 1, 421 at index 2 and 64 at index 3. The refused stores of
  // 128 and 256 left no trace.
  EXPECT_EQ(contents(s), (Bytes{127, 255, 255}));
  EXPECT_EQ(unitsOf(u), (Units{65535, 0x3042, 65535}));
  EXPECT_EQ(contents(frozen), (Bytes{'A', 'B'}));
}

// Splits the value into low and high 32-bit halves for the conversion. The result can be a
// SmallInteger when the value is small enough, so comparisons have to allow for both forms.
Oop largePositive(uint64_t v) { return cUnsignedToOop((uint32_t)v, (uint32_t)(v >> 32)); }
// The high half is taken through uint64_t so that the shift is unsigned; the sign survives as the
// top bit of that half.
Oop signedValue(int64_t v) { return cSignedToOop((uint32_t)v, (uint32_t)((uint64_t)v >> 32)); }
// A large integer object of exactly these bytes (least significant first).
Oop largeOf(int classX, const Bytes &bytes) { return bytesOfClass(sysOop(classX), bytes); }

TEST_F(Subscript, TypedIntegersAtByteIndexes) {
  // Nine bytes leave room for an 8-byte value at index 1 and at index 2. The low byte comes first:
  // two bytes at index 1 are 0xFFFE, which is 65534 unsigned and -2 signed.
  Oop o = byteArray({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01});
  auto readsAs = [&](uint32_t prim, int32_t index) { return callPrimitive(prim, o, {si(index)}); };
  // Reads: value at index 1 and 2 (unaligned), and the boundaries.
  struct Read {
    uint32_t prim, width;
    Oop at1, at2;
  } reads[] = {
      {540, 2, si(0xFFFE), si(0xFFFF)},
      {542, 2, si(-2), si(-1)},
      {544, 4, largePositive(0xFFFFFFFE), largePositive(0xFFFFFFFF)},
      {546, 4, si(-2), si(-1)},
      {552, 8, largePositive(0x80FFFFFFFFFFFFFEull), largePositive(0x0180FFFFFFFFFFFFull)},
      {554, 8, signedValue((int64_t)0x80FFFFFFFFFFFFFEull), signedValue(0x0180FFFFFFFFFFFFll)},
  };
  for (const Read &r : reads) {
    for (int32_t i : {1, 2}) {
      PrimOutcome out = readsAs(r.prim, i);
      ASSERT_FALSE(out.failed) << r.prim << " at " << i;
      Oop want = i == 1 ? r.at1 : r.at2;
      // A SmallInteger is compared directly as an Oop. A large integer is a new object on each
      // read, so its class, which carries the sign, and its bytes are compared instead.
      if (isSmallInteger(want)) {
        EXPECT_EQ(out.value, want) << r.prim;
      } else {
        EXPECT_EQ(classOf(out.value), classOf(want)) << r.prim;
        EXPECT_EQ(contents(out.value), contents(want)) << r.prim;
      }
    }
    // The last index at which the whole value still fits: 8 for two bytes, 6 for four and 2 for
    // eight. One more must fail although the index itself may lie within the nine bytes.
    int32_t last = 9 - (int32_t)r.width + 1;
    EXPECT_FALSE(readsAs(r.prim, last).failed) << r.prim;
    EXPECT_TRUE(failedWith(readsAs(r.prim, last + 1), err(pfOutOfBounds))) << r.prim;
    EXPECT_TRUE(failedWith(readsAs(r.prim, 0), err(pfOutOfBounds))) << r.prim;
    EXPECT_TRUE(failedWith(callPrimitive(r.prim, o, {nilOop()}), err(pfBadArgument))) << r.prim;
    // Index 1 is also beyond the end of an empty array, so this shows that the receiver's kind is
    // judged before the range.
    EXPECT_TRUE(failedWith(callPrimitive(r.prim, array({}), {si(1)}), err(pfWrongClass))) << r.prim;
  }

  // Stores: a 4-byte object; index 3 writes bytes 2 and 3, index 4 is beyond.
  Oop four = byteArray({0, 0, 0, 0});
  EXPECT_TRUE(answered(callPrimitive(541, four, {si(3), si(0x1234)}), si(0x1234)));
  EXPECT_EQ(contents(four), (Bytes{0, 0, 0x34, 0x12}));
  EXPECT_TRUE(failedWith(callPrimitive(541, four, {si(4), si(1)}), err(pfOutOfBounds)));
  Oop eight = byteArray(Bytes(8, 0));
  Oop frozen = byteArray(Bytes(8, 0), fImmutable);
  // One store at index 1. For a refused value, low stays empty and the object is expected to
  // remain zero.
  struct Store {
    uint32_t prim;
    Oop value;
    bool accepted;
    Bytes low;  // the bytes written from index 1
  } stores[] = {
      {541, si(65535), true, {0xFF, 0xFF}},
      {541, si(65536), false, {}},
      {541, si(-1), false, {}},
      {543, si(-32768), true, {0x00, 0x80}},
      {543, si(32767), true, {0xFF, 0x7F}},
      {543, si(32768), false, {}},
      {545, largePositive(0xFFFFFFFF), true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {545, si(-1), false, {}},
      {545, largePositive(0x100000000ull), false, {}},
      {547, signedValue(INT32_MIN), true, {0, 0, 0, 0x80}},
      {547, largePositive(0x80000000), false, {}},
      {547, largeOf(largeNegativeIntegerClassX, {1, 0, 0, 0, 0}), false, {}},
      {553, largePositive(UINT64_MAX), true, Bytes(8, 0xFF)},
      {553, si(-5), false, {}},
      {553, largeOf(largePositiveIntegerClassX, {1, 0, 0, 0, 0, 0, 0, 0, 1}), false, {}},
      {555, signedValue(INT64_MIN), true, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {555, si(-2), true, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {555, largePositive(0x8000000000000000ull), false, {}},
      {555, chr(1), false, {}},
  };
  for (const Store &s : stores) {
    // Clears the bytes left by the previous row, which could otherwise make a missing store look
    // right or a refused one look wrong.
    memset(bytesOf(hdr(eight)), 0, 8);
    PrimOutcome out = callPrimitive(s.prim, eight, {si(1), s.value});
    if (s.accepted) {
      // A store answers the very object it was given, so an identity comparison works here even
      // for large integers.
      EXPECT_TRUE(answered(out, s.value)) << s.prim;
      EXPECT_EQ(Bytes(bytesOf(hdr(eight)), bytesOf(hdr(eight)) + s.low.size()), s.low) << s.prim;
      // Too close to the end; immutable.
      EXPECT_TRUE(failedWith(callPrimitive(s.prim, eight, {si(9 - (int32_t)s.low.size() + 1), s.value}),
                             err(pfOutOfBounds))) << s.prim;
      EXPECT_TRUE(failedWith(callPrimitive(s.prim, frozen, {si(1), s.value}), err(pfImmutable))) << s.prim;
    } else {
      // A bad value fails with entry 3 before the index is looked at.
      EXPECT_TRUE(failedWith(out, err(pfBadArgument))) << s.prim;
      // Index 100 is far out of range, yet the value is what gets reported. This is the reverse of
      // the byte store 61, which checks the range first.
      EXPECT_TRUE(failedWith(callPrimitive(s.prim, eight, {si(100), s.value}), err(pfBadArgument))) << s.prim;
      EXPECT_EQ(contents(eight), Bytes(8, 0)) << s.prim;
    }
  }
}

// Stores and reads agree, at every offset, for random values.
TEST_F(Subscript, TypedValuesRoundTrip) {
  // A fixed seed makes the same sequence of values and indexes come up in each run, so a failure
  // can be repeated.
  std::mt19937_64 random(4711);
  Oop o = byteArray(Bytes(13, 0));
  struct Pair {
    uint32_t get, put, width;
    bool isSigned;
  } pairs[] = {{540, 541, 2, false}, {542, 543, 2, true}, {544, 545, 4, false},
               {546, 547, 4, true},  {552, 553, 8, false}, {554, 555, 8, true}};
  for (int round = 0; round < 300; round++) {
    const Pair &p = pairs[round % 6];
    // Keeps as many random bits as the value is wide. For eight bytes the shift is 0 and the whole
    // word is used.
    uint64_t bits = random() >> (64 - 8 * p.width);
    int shift = 64 - 8 * (int)p.width;
    // Sign extension: the value is moved to the top of the word and shifted back arithmetically.
    // For two bytes, 0xFFFE goes up by 48 bits and comes back as -2.
    int64_t value = p.isSigned ? (int64_t)(bits << shift) >> shift : (int64_t)bits;
    Oop v = p.isSigned ? signedValue(value) : largePositive(bits);
    // Picks a start from which the value fits into the 13 bytes: 1 to 12 for two bytes, 1 to 6 for
    // eight. Odd and even starts both occur, so unaligned access is covered.
    int32_t index = 1 + (int32_t)(random() % (13 - p.width + 1));
    ASSERT_TRUE(answered(callPrimitive(p.put, o, {si(index), v}), v)) << p.put;
    PrimOutcome back = callPrimitive(p.get, o, {si(index)});
    ASSERT_FALSE(back.failed);
    if (isSmallInteger(v)) {
      EXPECT_EQ(back.value, v) << p.get;
    } else {
      EXPECT_EQ(classOf(back.value), classOf(v)) << p.get;
      EXPECT_EQ(contents(back.value), contents(v)) << p.get;
    }
  }
}

TEST_F(Subscript, FloatsAtByteIndexes) {
  double nanD = std::numeric_limits<double>::quiet_NaN();
  // The float fills bytes 0 to 3 and the double bytes 4 to 11, so they are read at indexes 1 and
  // 5. The last valid starts are 9 for a float and 5 for a double, hence the failures at 10 and 6
  // below.
  Bytes b(12, 0);
  float f = 1.5f;
  double d = -2.25;
  memcpy(&b[0], &f, 4);
  memcpy(&b[4], &d, 8);
  Oop o = byteArray(b);
  PrimOutcome single = callPrimitive(548, o, {si(1)});
  ASSERT_FALSE(single.failed);
  EXPECT_EQ(classOf(single.value), sysOop(floatClassX));
  // A float read from bytes is answered as an immutable object, and the same is required of the
  // double below.
  EXPECT_TRUE(isImmutableObj(hdr(single.value)));
  EXPECT_EQ(floatValueOf(single.value), 1.5f);
  PrimOutcome dbl = callPrimitive(550, o, {si(5)});
  ASSERT_FALSE(dbl.failed);
  EXPECT_EQ(classOf(dbl.value), sysOop(doubleClassX));
  EXPECT_TRUE(isImmutableObj(hdr(dbl.value)));
  EXPECT_EQ(doubleValueOf(dbl.value), -2.25);
  EXPECT_TRUE(failedWith(callPrimitive(548, o, {si(10)}), err(pfOutOfBounds)));
  EXPECT_TRUE(failedWith(callPrimitive(550, o, {si(6)}), err(pfOutOfBounds)));

  // A NaN fails unless IEEEInfNaN is set; its bits are kept exactly.
  Oop nans = byteArray(Bytes(12, 0));
  // The quiet bit is clear in this pattern. It is copied as an integer because passing it through
  // a floating-point conversion could set that bit and spoil the exact comparison below.
  uint32_t signalling = 0x7FA00001;
  memcpy(bytesOf(hdr(nans)), &signalling, 4);
  memcpy(bytesOf(hdr(nans)) + 4, &nanD, 8);
  // IEEEInfNaN is a global setting, so its value is kept here and put back after the NaN checks.
  int saved = IEEEInfNaN;
  IEEEInfNaN = 0;
  EXPECT_TRUE(failedWith(callPrimitive(548, nans, {si(1)}), err(pfGeneric)));
  EXPECT_TRUE(failedWith(callPrimitive(550, nans, {si(5)}), err(pfGeneric)));
  IEEEInfNaN = 1;
  PrimOutcome kept = callPrimitive(548, nans, {si(1)});
  ASSERT_FALSE(kept.failed);
  // The four bytes are 0x7FA00001 with the low byte first. Testing for NaN alone would not notice
  // a changed payload or quiet bit.
  EXPECT_EQ(contents(kept.value), (Bytes{0x01, 0x00, 0xA0, 0x7F}));
  EXPECT_TRUE(std::isnan(doubleValueOf(callPrimitive(550, nans, {si(5)}).value)));
  IEEEInfNaN = saved;

  // Stores: 549 takes a Float or a SmallInteger; 551 also a Double.
  Oop target = byteArray(Bytes(8, 0)), frozen = byteArray(Bytes(8, 0), fImmutable);
  Oop aFloat = newFloatObject(sysOop(floatClassX), 0.5f), aDouble = newDoubleObject(sysOop(doubleClassX), 0.25);
  // Reads the leading bytes of target at the time of the call, so it shows the latest store.
  auto stored = [&](uint32_t width) { return Bytes(bytesOf(hdr(target)), bytesOf(hdr(target)) + width); };
  // Gives the bytes of a float or double as they lie in memory, so the stores are compared bit for
  // bit and at the right width.
  auto bitsOf = [](auto v) {
    Bytes out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
  };
  EXPECT_TRUE(answered(callPrimitive(549, target, {si(1), si(3)}), si(3)));
  EXPECT_EQ(stored(4), bitsOf(3.0f));
  EXPECT_TRUE(answered(callPrimitive(549, target, {si(1), aFloat}), aFloat));
  EXPECT_EQ(stored(4), bitsOf(0.5f));
  // A Double is refused even though 0.25 would fit a single float exactly: the class decides, not
  // the value.
  EXPECT_TRUE(failedWith(callPrimitive(549, target, {si(1), aDouble}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(callPrimitive(549, target, {si(1), chr(3)}), err(pfBadArgument)));
  // Four bytes from index 6 would end at byte 9 of an 8-byte object; 5 is the last valid start.
  EXPECT_TRUE(failedWith(callPrimitive(549, target, {si(6), si(1)}), err(pfOutOfBounds)));
  EXPECT_TRUE(answered(callPrimitive(551, target, {si(1), aDouble}), aDouble));
  EXPECT_EQ(stored(8), bitsOf(0.25));
  EXPECT_TRUE(answered(callPrimitive(551, target, {si(1), aFloat}), aFloat));
  EXPECT_EQ(stored(8), bitsOf(0.5));
  EXPECT_TRUE(answered(callPrimitive(551, target, {si(1), si(-7)}), si(-7)));
  EXPECT_EQ(stored(8), bitsOf(-7.0));
  // Integers are converted only when they are SmallIntegers. 2 to the power 40 is a large integer
  // object here and is refused, although a double could hold it exactly.
  EXPECT_TRUE(failedWith(callPrimitive(551, target, {si(1), largePositive(1ull << 40)}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(callPrimitive(551, target, {si(2), aDouble}), err(pfOutOfBounds)));
  // The value of a float store is checked last: immutability comes first.
  EXPECT_TRUE(failedWith(callPrimitive(549, frozen, {si(1), nilOop()}), err(pfImmutable)));
  EXPECT_TRUE(failedWith(callPrimitive(551, frozen, {si(1), nilOop()}), err(pfImmutable)));
}

TEST_F(Subscript, StreamsOverByteStrings) {
  // The four named slots are the collection, the position, the read limit and the write limit, in
  // that order; the stream primitives find them by place.
  Oop streamClass = bootMakeClass("Stream", bootClasses.object, cfPointers | 4);
  Oop text = byteString("abc");
  auto stream = [&](Oop collection, Oop position, Oop readLimit, Oop writeLimit, uint32_t flags = flagsPointers) {
    return objectOfClass(streamClass, {collection, position, readLimit, writeLimit}, flags);
  };
  // The position counts the elements already passed, so position 1 makes the next read answer the
  // second character. After two reads it equals the read limit of 3, and the third read fails.
  Oop s = stream(text, si(1), si(3), si(3));
  EXPECT_TRUE(answered(callPrimitive(65, s), chr('b')));
  EXPECT_EQ(slotsOf(hdr(s))[1], si(2));
  EXPECT_TRUE(answered(callPrimitive(67, s), falseOop()));
  EXPECT_TRUE(answered(callPrimitive(65, s), chr('c')));
  EXPECT_TRUE(answered(callPrimitive(67, s), trueOop()));
  EXPECT_TRUE(failedWith(callPrimitive(65, s), err(pfOutOfBounds)));
  // Nothing is readable in this stream, as its read limit is 0, but three characters may be
  // written. The write goes into the same string that the first stream uses, and later rows see
  // the X.
  Oop w = stream(text, si(0), si(0), si(3));
  EXPECT_TRUE(answered(callPrimitive(66, w, {chr('X')}), chr('X')));
  EXPECT_EQ(contents(text), (Bytes{'X', 'b', 'c'}));
  EXPECT_EQ(slotsOf(hdr(w))[1], si(1));
  Oop frozenText = byteString("abc", byteStringClassX, fImmutable);
  // Position 3 with a read limit of 9 shows that the string's own size is checked besides the
  // limit. Reading from an immutable stream fails because a read has to advance the position slot.
  expectCalls({
      {"position not a SmallInteger", 65, stream(text, nilOop(), si(3), si(3)), {}, true, err(pfBadReceiver)},
      {"read limit not a SmallInteger", 67, stream(text, si(0), nilOop(), si(3)), {}, true, err(pfBadReceiver)},
      {"collection not a ByteString", 65, stream(byteArray({1, 2}), si(0), si(2), si(2)), {}, true, err(pfGeneric)},
      {"a ByteSymbol is not a ByteString", 65, stream(byteString("ab", byteSymbolClassX), si(0), si(2), si(2)), {},
       true, err(pfGeneric)},
      {"read limit beyond the string", 65, stream(text, si(3), si(9), si(9)), {}, true, err(pfOutOfBounds)},
      {"a negative position", 65, stream(text, si(-1), si(3), si(3)), {}, true, err(pfOutOfBounds)},
      {"a stream without slots", 65, objectOfClass(sysOop(arrayClassX), {text, si(0)}), {}, true, err(pfWrongClass)},
      {"an immutable stream", 65, stream(text, si(0), si(3), si(3), flagsPointers | fImmutable), {}, true,
       err(pfImmutable)},
      {"nextPut: at the write limit", 66, stream(text, si(3), si(3), si(3)), {chr('a')}, true, err(pfOutOfBounds)},
      {"nextPut: write limit not a SmallInteger", 66, stream(text, si(0), si(3), nilOop()), {chr('a')}, true,
       err(pfBadReceiver)},
      {"nextPut: a wide Character", 66, stream(text, si(0), si(3), si(3)), {chr(256)}, true, err(pfBadArgument)},
      {"nextPut: into an immutable string", 66, stream(frozenText, si(0), si(3), si(3)), {chr('a')}, true,
       err(pfImmutable)},
      {"nextPut: on an immediate", 66, si(3), {chr('a')}, true, err(pfWrongClass)},
  });
  EXPECT_EQ(contents(text), (Bytes{'X', 'b', 'c'}));
}

TEST_F(Subscript, TwoLevelTables) {
  // One named slot precedes the indexed page slots. Entry i is found in page (i - 1) / 256 at unit
  // (i - 1) % 256, with 256 two-byte units filling a page of 512 bytes.
  Oop tableClass = bootMakeClass("Table", bootClasses.object, cfPointers | cfIndexable | 1);
  Bytes pageBytes(512, 0);
  // Fills the last unit of the first page, low byte first, so entry 256 must read 0x1234. An index
  // that is off by one would fall into the next page, which is nil.
  pageBytes[2 * 255] = 0x34;
  pageBytes[2 * 255 + 1] = 0x12;
  Oop page = byteArray(pageBytes);
  // One unit short of a full page. The table must reject such a page even when the wanted unit
  // lies inside it, as entry 513 does at unit 0.
  Oop shortPage = byteArray(Bytes(510, 0));
  Oop frozenPage = byteArray(Bytes(512, 0), fImmutable);
  Oop t = objectOfClass(tableClass, {falseOop(), page, nilOop(), shortPage, frozenPage});
  Oop locked = objectOfClass(tableClass, {trueOop(), page});
  // A nil page reads as 0 but cannot be stored into; that store fails with nil as its code. The
  // locked table fails the same way with two nil arguments, so its first slot is checked before
  // the arguments. Entry 1025 would need a fifth page.
  expectCalls({
      {"entry 256 of page 0", 425, t, {si(256)}, false, si(0x1234)},
      {"entry 1", 425, t, {si(1)}, false, si(0)},
      {"a nil page reads 0", 425, t, {si(257)}, false, si(0)},
      {"a page of 510 bytes", 425, t, {si(513)}, true, err(pfBadReceiver)},
      {"beyond the pages", 425, t, {si(4 * 256 + 1)}, true, err(pfOutOfBounds)},
      {"index 0", 425, t, {si(0)}, true, err(pfOutOfBounds)},
      {"index not a SmallInteger", 425, t, {chr(1)}, true, err(pfBadArgument)},
      {"a byte receiver", 425, page, {si(1)}, true, err(pfWrongClass)},
      {"store", 426, t, {si(2), si(65535)}, false, si(65535)},
      {"store into a nil page", 426, t, {si(300), si(1)}, true, nilOop()},
      {"store of 65536", 426, t, {si(2), si(65536)}, true, err(pfBadArgument)},
      {"store into a short page", 426, t, {si(600), si(1)}, true, err(pfBadReceiver)},
      {"store into an immutable page", 426, t, {si(3 * 256 + 1), si(1)}, true, err(pfImmutable)},
      {"store beyond", 426, t, {si(5 * 256), si(1)}, true, err(pfOutOfBounds)},
      {"a table whose first slot is not false", 426, locked, {nilOop(), nilOop()}, true, nilOop()},
  });
  // Entry 2 occupies bytes 2 and 3 of the page, and the accepted store of 65535 sets both.
  EXPECT_EQ(contents(page)[2], 0xFF);
  EXPECT_EQ(contents(page)[3], 0xFF);
  // A table class without named slots has nothing to check first.
  Oop plain = objectOfClass(sysOop(arrayClassX), {page});
  EXPECT_TRUE(answered(callPrimitive(426, plain, {si(1), si(7)}), si(7)));
}

TEST_F(Subscript, Conversions) {
  Oop o = byteString("x");
  // For a heap object the answer is its Oop with the two lowest bits set, while immediates give
  // their own number or code. 70000 shows that Character codes are not limited to 16 bits.
  expectCalls({
      {"a heap object's address", 410, o, {}, false, o | 3},
      {"a SmallInteger answers itself", 410, si(-12), {}, false, si(-12)},
      {"a Character its code", 410, chr(65), {}, false, si(65)},
      {"Character value: 70000", 411, nilOop(), {si(70000)}, false, chr(70000)},
      {"Character value: 0", 411, nilOop(), {si(0)}, false, chr(0)},
      {"Character value: -1", 411, nilOop(), {si(-1)}, true, err(pfBadArgument)},
      {"Character value: a Character", 411, nilOop(), {chr(1)}, true, err(pfBadArgument)},
      {"534", 534, o, {}, false, falseOop()},
  });
}

// Frame-bound contexts: the argument and receiver forms find the class
// through the registry and read and write named slots as Smalltalk sees them.
class SubscriptOnContexts : public NativePrimTest {};

TEST_F(SubscriptOnContexts, FrameBoundContexts) {
  FrameSpec f;
  f.receiver = si(10);
  f.args = {si(11)};
  Oop context = liveContextOnOwnPage(f);
  // The checks below mean nothing unless the context is still bound to its frame, so the test
  // stops here if it is not.
  ASSERT_TRUE(isHybridContext(context));
  // Named slot 4 is the receiver, and its value comes from the frame spec. Slot 7 is already out
  // of range.
  EXPECT_TRUE(answered(callPrimitive(173, nilOop(), {context, si(4)}), si(10)));
  EXPECT_TRUE(answered(callPrimitive(73, context, {si(4)}), si(10)));
  EXPECT_TRUE(failedWith(callPrimitive(173, nilOop(), {context, si(7)}), err(pfOutOfBounds)));
  // Size 0 instead of a wrong-class failure: the context counts as indexable but has no indexed
  // elements, even though the frame was given an argument. Index 1 is therefore out of bounds.
  EXPECT_TRUE(answered(callPrimitive(162, nilOop(), {context}), si(0)));
  EXPECT_TRUE(failedWith(callPrimitive(160, nilOop(), {context, si(1)}), err(pfOutOfBounds)));
  // The receiver slot is written into the frame too.
  EXPECT_TRUE(answered(callPrimitive(174, nilOop(), {context, si(4), si(99)}), si(99)));
  // The store must not detach the context from its frame. This also has to hold before hybridFp is
  // used to look at the frame's receiver.
  EXPECT_TRUE(isHybridContext(context));
  EXPECT_EQ(frameReceiver(hybridFp(context)), si(99));
  EXPECT_TRUE(answered(callPrimitive(74, context, {si(4), si(98)}), si(98)));
  EXPECT_EQ(frameReceiver(hybridFp(context)), si(98));
}

}  // namespace
