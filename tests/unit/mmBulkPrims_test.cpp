// The bulk primitives: range copies, replacing the first occurrence,
// character searches, comparisons and symbol lookup. Searches and
// comparisons are checked against plain reference implementations over
// random inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "primFixture.h"
#include "sendFixture.h"

namespace {

// Calls the copy, replace, search, compare and symbol lookup primitives by number and checks the
// answer or failure code, and for those that store, the receiver's contents afterwards. Many tests
// run a table of cases in order against shared receivers, so an expectation can rest on the stores
// of earlier cases. The random tests use fixed seeds and compare with plain loops written here.
// Two further fixtures cover what this one does not: a primitive run while a request is pending,
// and classes that take their access primitives from methods defined for the test.
class Bulk : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    // The slot barrier test allocates an Array with bootAllocPerm and asserts that it got one, so
    // perm needs some room.
    s.perm = 4096;
    return s;
  }
};

// ---- Byte copies.

TEST_F(Bulk, ByteCopiesCheckEverythingFirst) {
  Oop r = byteString("abcdef"), src = byteString("XYZ");
  Oop frozen = byteString("abc", byteStringClassX, fImmutable);
  Oop other = byteArray({'1', '2', '3'});
  // The cases run in order and r keeps what earlier ones stored. "abcdef" becomes "aXYZef" when 2
  // to 4 take XYZ, then "YZYZef" when 1 to 2 take the source from its second byte on. The failing
  // cases repeat that text to show that nothing was written, until 559 puts "123" into 4 to 6. An
  // empty range still needs repStart to name an existing element: 3 passes on a source of three
  // bytes, 4 fails.
  struct Case {
    const char *what;
    uint32_t prim;
    Oop receiver, start, stop, replacement, repStart;
    bool failed;
    std::string after;  // of the receiver when it is r
  } cases[] = {
      {"a copy", 105, r, si(2), si(4), src, si(1), false, "aXYZef"},
      {"from repStart on", 105, r, si(1), si(2), src, si(2), false, "YZYZef"},
      {"an empty range", 105, r, si(4), si(3), src, si(3), false, "YZYZef"},
      {"an empty range needs repStart elements", 105, r, si(4), si(3), src, si(4), true, "YZYZef"},
      {"an empty range on an immutable receiver", 105, frozen, si(2), si(1), src, si(1), false, ""},
      {"immutable", 105, frozen, si(1), si(1), src, si(1), true, ""},
      {"source too short", 105, r, si(1), si(3), src, si(2), true, "YZYZef"},
      {"stop beyond the receiver", 105, r, si(5), si(7), src, si(1), true, "YZYZef"},
      {"stop below start - 1", 105, r, si(4), si(2), src, si(1), true, "YZYZef"},
      {"start 0", 105, r, si(0), si(1), src, si(1), true, "YZYZef"},
      {"repStart 0", 105, r, si(1), si(1), src, si(0), true, "YZYZef"},
      {"start not a SmallInteger", 105, r, chr(1), si(1), src, si(1), true, "YZYZef"},
      // The range sums at the ends of the SmallIntegers stay in 32 bits.
      {"stop the largest SmallInteger", 105, r, si(1), si(smallIntegerMax), src, si(1), true, "YZYZef"},
      {"repStart the largest", 105, r, si(1), si(3), src, si(smallIntegerMax), true, "YZYZef"},
      {"an empty range at the largest", 105, r, si(smallIntegerMax), si(smallIntegerMax - 1), src, si(1), true,
       "YZYZef"},
      {"start the smallest", 105, r, si(smallIntegerMin), si(1), src, si(1), true, "YZYZef"},
      {"stop the smallest", 105, r, si(1), si(smallIntegerMin), src, si(1), true, "YZYZef"},
      {"repStart the smallest", 105, r, si(1), si(1), src, si(smallIntegerMin), true, "YZYZef"},
      {"105 needs the receiver's class", 105, r, si(1), si(3), other, si(1), true, "YZYZef"},
      {"559 takes any byte class", 559, r, si(4), si(6), other, si(1), false, "YZY123"},
      {"559 refuses pointers", 559, r, si(1), si(1), array({si(1)}), si(1), true, "YZY123"},
      {"an immediate replacement", 559, r, si(1), si(1), si(1), si(1), true, "YZY123"},
      {"a pointer receiver", 559, array({si(1), si(2)}), si(1), si(1), other, si(1), true, ""},
      {"an immediate receiver", 559, si(1), si(1), si(1), other, si(1), true, ""},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(c.prim, c.receiver, {c.start, c.stop, c.replacement, c.repStart});
    if (c.failed) {
      // Whatever the reason for the refusal, these two primitives are expected to give the generic
      // failure, where the slot copy 450 tells bounds, class and immutability apart.
      EXPECT_TRUE(failedWith(out, err(pfGeneric))) << c.what;
    } else {
      EXPECT_TRUE(answered(out, c.receiver)) << c.what;
    }
    // For other receivers the text in the table is only a filler and is not compared.
    if (c.receiver == r) {
      EXPECT_EQ(contents(r), Bytes(c.after.begin(), c.after.end())) << c.what;
    }
  }
  // The accepted empty copy and the refused one must both leave the immutable string as it was.
  EXPECT_EQ(contents(frozen), (Bytes{'a', 'b', 'c'}));
}

// Copies within one object, both ways and at every size, equal a copy
// through a separate buffer; bodies of 2016 bytes, large and fixed bodies
// included.
TEST_F(Bulk, OverlappingCopiesActAsThroughABuffer) {
  // A fixed seed repeats the same sizes and positions on each run, so a failure can be reproduced
  // from the values it prints.
  std::mt19937 random(99);
  ObjectHeader *bodies[] = {
      allocZeroedBytes(sysOop(byteArrayClassX), 40, flagsBytes),
      allocInNewSpace(sysOop(byteArrayClassX), 0, 2016, flagsBytes, 0),
      allocInLargeSpace(sysOop(byteArrayClassX), 3000, flagsBytes, 0),
      allocInFixedSpace(sysOop(byteArrayClassX), 500, flagsBytes, 0),
  };
  for (ObjectHeader *h : bodies) {
    ASSERT_NE(h, nullptr);
    Oop o = oopOf(h);
    uint32_t n = byteSize(h);
    for (int round = 0; round < 200; round++) {
      for (uint32_t i = 0; i < n; i++) bytesOf(h)[i] = (uint8_t)random();
      // The count may be 0 or the whole body. The start is limited so that start + count - 1 stays
      // within n; repStart is limited as if at least one byte were copied, because an empty range
      // must still name an existing source element. With n = 40 and count 0, start lies in 1 to 41
      // but repStart in 1 to 40.
      uint32_t count = random() % (n + 1);
      uint32_t start = 1 + random() % (n - count + 1), repStart = 1 + random() % (n - std::max(count, 1u) + 1);
      Bytes expected = contents(o);
      // The source range is taken out before the expected result is overwritten. Copying straight
      // inside the vector could read bytes already replaced when the ranges overlap.
      Bytes copy(expected.begin() + repStart - 1, expected.begin() + repStart - 1 + count);
      std::copy(copy.begin(), copy.end(), expected.begin() + start - 1);
      bool translated = round % 2;
      PrimOutcome out;
      if (translated) {
        // Each byte maps to itself, so the translating copy 558 has to give the same result as 105
        // and one expectation serves both. The 256 two-byte units make up the 512 bytes that 558
        // demands of a table.
        Units identity(256);
        for (int b = 0; b < 256; b++) identity[b] = (uint16_t)b;
        out = callPrimitive(558, o, {si((int32_t)start), si((int32_t)(start + count - 1)), o, si((int32_t)repStart),
                                     twoByteString(identity)});
      } else {
        out = callPrimitive(105, o, {si((int32_t)start), si((int32_t)(start + count - 1)), o, si((int32_t)repStart)});
      }
      ASSERT_TRUE(answered(out, o)) << n << " " << start << " " << count << " " << repStart;
      ASSERT_EQ(contents(o), expected) << n << " " << start << " " << count << " " << repStart << " " << translated;
    }
  }
}

TEST_F(Bulk, TranslatedCopyStopsAtTheFirstUntranslatableByte) {
  Units map(256);
  // Lower-case letters map to upper case, 32 below them, and other bytes to themselves. The next
  // line then gives 'A' a value too large for a byte, which makes it the one untranslatable input.
  for (int b = 0; b < 256; b++) map[b] = (uint16_t)(b >= 'a' && b <= 'z' ? b - 32 : b);
  map['A'] = 300;
  Oop table = twoByteString(map);
  Oop r = byteString("........");
  EXPECT_TRUE(answered(callPrimitive(558, r, {si(1), si(3), byteString("abc"), si(1), table}), r));
  EXPECT_EQ(contents(r), (Bytes{'A', 'B', 'C', '.', '.', '.', '.', '.'}));
  // 'A' maps to 300: the bytes before it are copied, then the primitive fails.
  EXPECT_TRUE(failedWith(callPrimitive(558, r, {si(3), si(8), byteString("xyzAbc"), si(1), table}), err(pfGeneric)));
  // The range 3 to 8 takes x, y and z into 3 to 5, replacing the C of the first call, and stops at
  // 'A'. Positions 6 to 8 keep their dots: this failure leaves a partial copy behind, unlike the
  // argument failures, which are found before any byte is stored.
  EXPECT_EQ(contents(r), (Bytes{'A', 'B', 'X', 'Y', 'Z', '.', '.', '.'}));
  // Maps that are not 512-byte byte objects are refused before anything.
  EXPECT_TRUE(failedWith(callPrimitive(558, r, {si(1), si(1), byteString("q"), si(1), byteArray(Bytes(510))}),
                         err(pfGeneric)));
  EXPECT_TRUE(failedWith(callPrimitive(558, r, {si(1), si(1), byteString("q"), si(1), array({})}), err(pfGeneric)));
  // Both refused calls aimed at index 1, so a byte stored too early would show here.
  EXPECT_EQ(contents(r)[0], 'A');
}

// A translated copy that completes with a request pending answers through a
// commit that serves it.
class TranslatedCopyFromAMethod : public NativePrimTest {};

TEST_F(TranslatedCopyFromAMethod, ServesAPendingRequest) {
  // Static, so that the server below can count without capturing anything. It outlives the test
  // body, hence the separate reset to 0 in case the test is run again in the same process.
  static int served;
  served = 0;
  // The server table is shared by the whole process, so the old entry is put back at the end. The
  // checks in between are EXPECTs, which do not leave the test early, so the restore is reached
  // even when one fails.
  RequestServer saved = requestServers[reqUserPoll];
  requestServers[reqUserPoll] = [] { served++; };
  Units map(256);
  // Shifts each byte up by one and wraps 255 to 0. No value exceeds a byte, so the copy completes
  // and takes the successful way out, on which the request is served.
  for (int b = 0; b < 256; b++) map[b] = (uint16_t)(b + 1 < 256 ? b + 1 : 0);
  Oop r = byteString("....");
  setRequest(reqUserPoll);
  // Run through runPrim and not callPrimitive, since the request is served on the way back to a
  // calling method. "ab" lands in 2 to 3 as "bc".
  EXPECT_TRUE(answered(runPrim(558, r, {si(2), si(3), byteString("ab"), si(1), twoByteString(map)}), r));
  EXPECT_EQ(contents(r), (Bytes{'.', 'b', 'c', '.'}));
  EXPECT_EQ(served, 1);
  requestServers[reqUserPoll] = saved;
}

// ---- Slot copy.

TEST_F(Bulk, SlotCopies) {
  // The 1 in the flags gives instances one named slot ahead of the indexed ones. Indexes passed to
  // the primitive count from the first indexed slot, so index 1 is the second slot of the body.
  Oop cls = bootMakeClass("Named", sysOop(arrayClassX), cfPointers | cfIndexable | 1);
  Oop r = objectOfClass(cls, {nilOop(), si(1), si(2), si(3), si(4)});
  Oop s = objectOfClass(cls, {si(0), si(10), si(20)});
  Oop frozen = objectOfClass(cls, {nilOop(), si(1)}, flagsPointers | fImmutable);
  // A failure of 0 means that the call must answer the receiver. Immutability matters only when
  // something would be stored: the empty copy into frozen succeeds, the copy of one slot fails.
  // Bounds are checked even for an empty copy, so repStart 3 is refused on a source with two
  // indexed slots.
  struct Case {
    const char *what;
    Oop receiver, start, stop, replacement, repStart, failure;
  } cases[] = {
      {"copy after the named slot", r, si(2), si(3), s, si(1), 0},
      {"an empty copy on an immutable receiver", frozen, si(1), si(0), s, si(1), 0},
      {"immutable", frozen, si(1), si(1), s, si(1), err(pfImmutable)},
      {"an empty copy still needs repStart", r, si(1), si(0), s, si(3), err(pfOutOfBounds)},
      {"source too short", r, si(1), si(2), s, si(2), err(pfOutOfBounds)},
      {"stop beyond the indexed slots", r, si(4), si(5), s, si(1), err(pfOutOfBounds)},
      {"start 0", r, si(0), si(1), s, si(1), err(pfOutOfBounds)},
      {"stop below start - 1", r, si(3), si(1), s, si(1), err(pfOutOfBounds)},
      {"repStart 0", r, si(1), si(1), s, si(0), err(pfOutOfBounds)},
      {"another class", r, si(1), si(1), array({si(1)}), si(1), err(pfBadArgument)},
      {"an immediate replacement", r, si(1), si(1), si(1), si(1), err(pfBadArgument)},
      {"stop not a SmallInteger", r, si(1), nilOop(), s, si(1), err(pfBadArgument)},
      {"a byte receiver", byteArray({1, 2, 3, 4}), si(1), si(1), byteArray({1, 2, 3, 4}), si(1), err(pfWrongClass)},
      {"an immediate receiver", si(3), si(1), si(1), s, si(1), err(pfWrongClass)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(450, c.receiver, {c.start, c.stop, c.replacement, c.repStart});
    if (c.failure) {
      EXPECT_TRUE(failedWith(out, c.failure)) << c.what;
    } else {
      EXPECT_TRUE(answered(out, c.receiver)) << c.what;
    }
  }
  // Only the first case stored into r: indexes 2 and 3 took 10 and 20, and the named slot stayed
  // nil. A refused case that stored before failing would show here.
  EXPECT_EQ(slotValues(r), (std::vector<Oop>{nilOop(), si(1), si(10), si(20), si(4)}));
  // Within one object, overlapping upwards.
  EXPECT_TRUE(answered(callPrimitive(450, r, {si(2), si(4), r, si(1)}), r));
  // The indexed slots were 1, 10, 20, 4 and become 1, 1, 10, 20. Copying from the low end upwards
  // would have spread the first value and given 1, 1, 1, 1.
  EXPECT_EQ(slotValues(r), (std::vector<Oop>{nilOop(), si(1), si(1), si(10), si(20)}));
}

TEST_F(Bulk, SlotCopyIntoOldAndPermObjectsRunsOneBarrier) {
  // Into an old Array from a new one: registered even though every slot
  // copied is immediate.
  Oop old = oldObjectOfClass(sysOop(arrayClassX), {si(0), si(0)});
  EXPECT_TRUE(answered(callPrimitive(450, old, {si(1), si(2), array({si(5), si(6)}), si(1)}), old));
  EXPECT_TRUE(isInRt(hdr(old)));
  Oop young = byteString("young");
  Oop old2 = oldObjectOfClass(sysOop(arrayClassX), {si(0), si(0)});
  EXPECT_TRUE(answered(callPrimitive(450, old2, {si(2), si(2), array({young}), si(1)}), old2));
  EXPECT_TRUE(isInRt(hdr(old2)));
  ObjectHeader *perm = bootAllocPerm(sysOop(arrayClassX), 8, flagsPointers, si(0));
  ASSERT_NE(perm, nullptr);
  // Index 1 of old2 still holds the SmallInteger 0, as only its index 2 was stored into. The perm
  // receiver is registered all the same, and both marks are expected, since the source is an old
  // object.
  EXPECT_TRUE(answered(callPrimitive(450, oopOf(perm), {si(1), si(1), old2, si(1)}), oopOf(perm)));
  EXPECT_TRUE(isInRt(perm));
  EXPECT_TRUE(isInOldRt(perm));
  // Within itself an object needs no barrier.
  Oop old3 = oldObjectOfClass(sysOop(arrayClassX), {si(0), si(1)});
  EXPECT_TRUE(answered(callPrimitive(450, old3, {si(1), si(1), old3, si(2)}), old3));
  // A copy within one object adds no reference that it did not already hold, so it must stay
  // unregistered.
  EXPECT_FALSE(isInRt(hdr(old3)));
  EXPECT_EQ(heapProblems(), "");
}

// ---- Replacing the first occurrence.

TEST_F(Bulk, ReplaceFirstOccurrence) {
  Oop x = byteString("x");
  Oop r = array({si(1), x, si(3), x, si(5)});
  Oop frozen = array({si(1), x}, flagsPointers | fImmutable);
  // The value is the answer or the failure code, as the flag before it says. In r, the forward
  // search changes the x at 2 and the backward one the x at 4, so the third case finds none and
  // answers 0. A start above stop means a search downwards, not an empty range: 1 to 0 is
  // therefore out of bounds on an Array with slots and accepted only on one without.
  struct Case {
    const char *what;
    Oop receiver, old, replacement, start, stop;
    bool failed;
    Oop value;
  } cases[] = {
      {"forwards", r, x, si(20), si(1), si(5), false, si(2)},
      {"backwards from 5 to 2", r, x, si(40), si(5), si(2), false, si(4)},
      {"no match", r, x, si(0), si(1), si(5), false, si(0)},
      {"a single slot", r, si(3), si(30), si(3), si(3), false, si(3)},
      {"old identical to new on an immutable receiver", frozen, x, x, si(1), si(2), false, si(2)},
      {"a store into an immutable receiver", frozen, x, si(0), si(1), si(2), true, err(pfImmutable)},
      {"no match on an immutable receiver", frozen, nilOop(), si(0), si(1), si(2), false, si(0)},
      {"start 0", r, x, si(0), si(0), si(5), true, err(pfOutOfBounds)},
      {"stop beyond", r, x, si(0), si(1), si(6), true, err(pfOutOfBounds)},
      {"start 1, stop 0 on slots", r, x, si(0), si(1), si(0), true, err(pfOutOfBounds)},
      {"start 1, stop 0 without slots", array({}), x, si(0), si(1), si(0), false, si(0)},
      {"start not a SmallInteger", r, x, si(0), nilOop(), si(1), true, err(pfBadArgument)},
      {"a byte receiver", byteArray({1, 2, 3, 4}), si(1), si(0), si(1), si(1), true, err(pfWrongClass)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(422, c.receiver, {c.old, c.replacement, c.start, c.stop});
    EXPECT_EQ(out.failed, c.failed) << c.what;
    EXPECT_EQ(out.value, c.value) << c.what;
  }
  EXPECT_EQ(slotValues(r), (std::vector<Oop>{si(1), si(20), si(30), si(40), si(5)}));
  // The immutable Array was accepted when the old and new value were the same object and when
  // nothing matched. Neither may change it, nor may the refused store.
  EXPECT_EQ(slotValues(frozen), (std::vector<Oop>{si(1), x}));
  // The store into an old receiver runs the store check.
  Oop old = oldObjectOfClass(sysOop(arrayClassX), {si(1), si(2)});
  EXPECT_TRUE(answered(callPrimitive(422, old, {si(2), x, si(1), si(2)}), si(2)));
  EXPECT_TRUE(isInRt(hdr(old)));
  EXPECT_EQ(heapProblems(), "");
}

// ---- Character searches.

// The first index from `from` towards `to` holding the code, or 0.
template <typename Unit>
int32_t referenceIndexOf(const std::vector<Unit> &s, uint32_t code, int32_t from, int32_t to) {
  // The order of the bounds chooses the direction, so this function has no notion of an empty
  // range; the caller has to sort those out first. Both bounds must lie in 1 to the size, because
  // indexes are 1-based and not checked here.
  if (from <= to) {
    for (int32_t i = from; i <= to; i++)
      if (s[i - 1] == code) return i;
  } else {
    for (int32_t i = from; i >= to; i--)
      if (s[i - 1] == code) return i;
  }
  return 0;
}

TEST_F(Bulk, CharacterSearchesAgreeWithAReference) {
  std::mt19937 random(1234);
  for (int round = 0; round < 2000; round++) {
    bool wide = round % 2;
    uint32_t n = random() % 12;
    Units units(n);
    // Only six different codes over at most eleven elements, and the code searched for comes from
    // the same six, so hits, misses and repeated matches all come up often.
    for (auto &u : units) u = (uint16_t)(wide ? 0x3040 + random() % 6 : 'a' + random() % 6);
    Bytes bytes(units.begin(), units.end());
    Oop s = wide ? twoByteString(units) : bytesOfClass(sysOop(byteStringClassX), bytes);
    uint32_t code = wide ? 0x3040 + random() % 6 : 'a' + random() % 6;
    // The bounds run from 0 to n + 1, one past each end, so that out-of-range and empty searches
    // are drawn as well as ordinary ones.
    int32_t a = (int32_t)(random() % (n + 2)), b = (int32_t)(random() % (n + 2));
    bool upwards = random() % 2;
    // 418 and 419 search byte strings upwards and downwards; 344 and 345 do the same for two-byte
    // strings.
    uint32_t prim = wide ? (upwards ? 344 : 345) : (upwards ? 418 : 419);
    PrimOutcome out = callPrimitive(prim, s, {chr(code), si(a), si(b)});
    // Upwards a..b needs a >= 1 and b <= n; downwards a <= n and b >= 1.
    bool inRange = upwards ? a >= 1 && b <= (int32_t)n : a <= (int32_t)n && b >= 1;
    // Only the outer end on each side is limited. With n = 5, searching upwards from 6 to 2 is in
    // range and simply empty, so it answers nil instead of failing.
    if (!inRange) {
      ASSERT_TRUE(failedWith(out, err(pfOutOfBounds))) << prim << " " << a << " " << b << " " << n;
      continue;
    }
    // The direction belongs to the primitive, not to the bounds. For 418 the range 3 to 2 is
    // empty, while the reference function would read it as a search downwards and might find
    // something.
    bool empty = upwards ? b < a : b > a;
    int32_t found = empty ? 0 : wide ? referenceIndexOf(units, code, a, b) : referenceIndexOf(bytes, code, a, b);
    ASSERT_TRUE(answered(out, found ? si(found) : nilOop())) << prim << " " << a << " " << b << " " << n;
  }
  Oop s = byteString("abc");
  Oop u = twoByteString({1, 2, 3});
  // On a byte string, codes from 128 on are refused as a bad argument. 127 is still a valid code
  // and answers nil when it is absent.
  EXPECT_TRUE(failedWith(callPrimitive(418, s, {chr(200), si(1), si(3)}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(callPrimitive(419, s, {chr(128), si(3), si(1)}), err(pfBadArgument)));
  EXPECT_TRUE(answered(callPrimitive(418, s, {chr(127), si(1), si(3)}), nilOop()));
  // The SmallInteger 97 is not taken for the Character 'a'.
  EXPECT_TRUE(failedWith(callPrimitive(418, s, {si(97), si(1), si(3)}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(callPrimitive(344, u, {chr(1), nilOop(), si(3)}), err(pfBadArgument)));
  // A code above 65535 answers nil before the range is looked at.
  EXPECT_TRUE(answered(callPrimitive(344, u, {chr(70000), si(0), si(99)}), nilOop()));
  EXPECT_TRUE(answered(callPrimitive(345, u, {chr(70000), si(99), si(0)}), nilOop()));
  EXPECT_TRUE(failedWith(callPrimitive(344, array({}), {chr(1), si(1), si(0)}), err(pfWrongClass)));
}

// ---- Comparisons.

TEST_F(Bulk, ByteEquality) {
  Oop a = byteString("abc");
  // Differing sizes answer false, but differing classes fail, even when the bytes agree, as with
  // the ByteSymbol. The two Arrays are separate objects whose slots hold the same values.
  struct Case {
    const char *what;
    Oop receiver, arg;
    bool failed;
    Oop value;
  } cases[] = {
      {"equal", a, byteString("abc"), false, trueOop()},
      {"one byte differs", a, byteString("abd"), false, falseOop()},
      {"a prefix", a, byteString("ab"), false, falseOop()},
      {"two empty bodies", byteString(""), byteString(""), false, trueOop()},
      {"equal pointer bodies", array({si(1), a}), array({si(1), a}), false, trueOop()},
      {"another class", a, byteString("abc", byteSymbolClassX), true, err(pfBadArgument)},
      {"an immediate argument", a, si(3), true, err(pfBadArgument)},
      {"an immediate receiver", si(3), a, true, err(pfWrongClass)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(223, c.receiver, {c.arg});
    EXPECT_EQ(out.failed, c.failed) << c.what;
    EXPECT_EQ(out.value, c.value) << c.what;
  }
}

// The first differing element decides; if there is none, the longer sequence is greater. "abc"
// against "ab" gives 1, and two empty sequences give 0.
template <typename T>
int referenceCompare(const std::vector<T> &a, const std::vector<T> &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return a.size() == b.size() ? 0 : a.size() > b.size() ? 1 : -1;
}

TEST_F(Bulk, OrderingAgreesWithAReference) {
  std::mt19937 random(777);
  for (int round = 0; round < 3000; round++) {
    int kind = round % 3;  // ByteString, TwoByteString, Array of Characters
    // Fills the code list and answers an object with the same elements, so that the reference and
    // the primitive compare the same sequence. Lengths of 0 to 5 over three codes make equal
    // sequences and prefixes frequent.
    auto make = [&](std::vector<uint32_t> &codes) {
      codes.resize(random() % 6);
      for (auto &c : codes) c = kind == 1 ? 0xFF00 + random() % 3 : 'a' + random() % 3;
      if (kind == 0) return byteString(std::string(codes.begin(), codes.end()));
      if (kind == 1) return twoByteString(Units(codes.begin(), codes.end()));
      std::vector<Oop> chars;
      for (uint32_t c : codes) chars.push_back(chr(c));
      return array(chars);
    };
    std::vector<uint32_t> ca, cb;
    Oop a = make(ca), b = make(cb);
    ASSERT_TRUE(answered(callPrimitive(417, a, {b}), si(referenceCompare(ca, cb)))) << kind;
  }
  // The failure code tells which side was at fault. In the Array with 'a' and 1, the first
  // elements are equal and the comparison gets to the 1, which is no Character, in the receiver.
  // The byte 0xFF must count as 255 and so exceed 'a', which is 97; read as a signed byte it would
  // be -1 and come first.
  struct Case {
    const char *what;
    Oop receiver, arg;
    bool failed;
    Oop value;
  } cases[] = {
      {"abc abd", byteString("abc"), byteString("abd"), false, si(-1)},
      {"abc ab", byteString("abc"), byteString("ab"), false, si(1)},
      {"equal", byteString("abc"), byteString("abc"), false, si(0)},
      {"bytes compare unsigned", byteString("\xFF"), byteString("a"), false, si(1)},
      {"a ByteArray receiver", byteArray({1}), byteArray({1}), true, err(pfBadReceiver)},
      {"an immediate receiver", si(1), byteString("a"), true, err(pfBadReceiver)},
      {"a ByteString against a TwoByteString", byteString("a"), twoByteString({'a'}), true, err(pfBadArgument)},
      {"an immediate argument", byteString("a"), chr('a'), true, err(pfBadArgument)},
      {"a receiver element that is no Character", array({chr('a'), si(1)}), array({chr('a'), chr('b')}), true,
       err(pfBadReceiver)},
      {"an argument element that is no Character", array({chr('a')}), array({si(1)}), true, err(pfBadArgument)},
      {"identical elements need not be Characters", array({chr('a'), nilOop()}), array({chr('b'), nilOop()}), false,
       si(-1)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(417, c.receiver, {c.arg});
    EXPECT_EQ(out.failed, c.failed) << c.what;
    EXPECT_EQ(out.value, c.value) << c.what;
  }
}

// Classes whose basic access primitives are those of a standard class
// compare as that class: with each other and with the standard class.
class OrderingOfSharedAccess : public SendTest {
 protected:
  // Defines the element read, element store and size methods of a class, with 1, 2 and 0
  // arguments, each carrying the given primitive number. These numbers are what makes a class
  // count as sharing the access of a standard one.
  void defineAccess(Oop cls, int at, int atPut, int size) {
    TestMethods &t = *methods;
    t.define(cls, sysOop(basicAccessSelector1X), t.method({1, 0, false, at, nullptr, {}}));
    t.define(cls, sysOop(basicAccessSelector2X), t.method({2, 0, false, atPut, nullptr, {}}));
    t.define(cls, sysOop(basicAccessSelector3X), t.method({0, 0, false, size, nullptr, {}}));
  }
};

TEST_F(OrderingOfSharedAccess, ClassesSharingAccessCompareAsTheStandardClass) {
  defineAccess(sysOop(byteStringClassX), 63, 64, 62);
  // ByteArray and Array have the same three numbers, so the numbers alone do not tell MyBytes from
  // MyArray below; the two classes differ in the pointers flag.
  defineAccess(sysOop(byteArrayClassX), 60, 61, 62);
  defineAccess(sysOop(twoByteStringClassX), 412, 413, 62);
  defineAccess(sysOop(arrayClassX), 60, 61, 62);
  Oop myString = methods->makeClass("MyString", 0, cfIndexable);
  Oop myArray = methods->makeClass("MyArray", 0, cfPointers | cfIndexable);
  Oop myBytes = methods->makeClass("MyBytes", 0, cfIndexable);
  defineAccess(myString, 63, 64, 62);
  defineAccess(myArray, 60, 61, 62);
  defineAccess(myBytes, 60, 61, 62);
  auto string = [&](Oop cls, const std::string &text) { return bytesOfClass(cls, Bytes(text.begin(), text.end())); };
  EXPECT_TRUE(answered(callPrimitive(417, string(myString, "abd"), {byteString("abc")}), si(1)));
  EXPECT_TRUE(answered(callPrimitive(417, byteString("abc"), {string(myString, "abc")}), si(0)));
  EXPECT_TRUE(answered(callPrimitive(417, objectOfClass(myArray, {chr('a')}), {array({chr('b')})}), si(-1)));
  // A subclass with a named slot compares its indexed elements only.
  Oop myNamedArray = methods->makeClass("MyNamedArray", 0, cfPointers | cfIndexable | 1);
  defineAccess(myNamedArray, 60, 61, 62);
  // The named slot is nil, which is no Character. If it took part, the comparison with a plain
  // Array of 'a' and 'b' could not answer 0.
  Oop named = objectOfClass(myNamedArray, {nilOop(), chr('a'), chr('b')});
  EXPECT_TRUE(answered(callPrimitive(417, named, {array({chr('a'), chr('b')})}), si(0)));
  EXPECT_TRUE(answered(callPrimitive(417, array({chr('a')}), {named}), si(-1)));
  // The named slots differ, nil against 'z', and are passed over; 'b' against 'c' decides, giving
  // -1.
  EXPECT_TRUE(answered(callPrimitive(417, named, {objectOfClass(myNamedArray, {chr('z'), chr('a'), chr('c')})}), si(-1)));
  // MyBytes shares ByteArray's access, and 417 does not order ByteArrays. It is refused on either
  // side, with the code naming the side.
  EXPECT_TRUE(failedWith(callPrimitive(417, string(myBytes, "a"), {byteString("a")}), err(pfBadReceiver)));
  EXPECT_TRUE(failedWith(callPrimitive(417, byteString("a"), {string(myBytes, "a")}), err(pfBadArgument)));
  // ByteSymbol has no basic access methods here: it shares nothing.
  EXPECT_TRUE(failedWith(callPrimitive(417, byteString("a", byteSymbolClassX), {byteString("a")}),
                         err(pfBadReceiver)));
}

// ---- Symbol lookup.

TEST_F(Bulk, SymbolLookupInABucket) {
  Oop hello = byteString("hello", byteSymbolClassX);
  Oop wide = twoByteString({'h', 0x3042}, twoByteSymbolClassX);
  // The entries before the symbols are ones the search has to pass over: nil, a SmallInteger, and
  // a ByteString with the same text as the symbol wanted. Answering that string instead of the
  // symbol would be wrong.
  Oop bucket = array({nilOop(), si(3), byteString("hello"), hello, wide});
  Units longNarrow(129, 'a');
  Units longWide(129, 'a');
  // 0x100 is the smallest unit that does not fit in a byte, and it is the only difference from the
  // narrow key. The wide key answers nil and the narrow one fails, so the outcome depends on the
  // very last of the 129 units.
  longWide[128] = 0x100;
  // A narrow two-byte key is matched against ByteSymbols by its characters, so five units find
  // hello. "hell" is a prefix of an entry and must not match. Failing to find a key is an answer
  // of nil, not a failure.
  struct Case {
    const char *what;
    Oop bucket, key;
    bool failed;
    Oop value;
  } cases[] = {
      {"a ByteString finds the ByteSymbol", bucket, byteString("hello"), false, hello},
      {"a ByteSymbol too", bucket, byteString("hello", byteSymbolClassX), false, hello},
      {"a narrow TwoByteString of 5", bucket, twoByteString({'h', 'e', 'l', 'l', 'o'}), false, hello},
      {"a wide TwoByteString", bucket, twoByteString({'h', 0x3042}), false, wide},
      {"not there", bucket, byteString("hell"), false, nilOop()},
      {"a long wide TwoByteString", bucket, twoByteString(longWide), false, nilOop()},
      {"a long narrow TwoByteString", bucket, twoByteString(longNarrow), true, err(pfBadArgument)},
      {"a ByteArray", bucket, byteArray({'h'}), true, err(pfBadArgument)},
      {"an immediate", bucket, chr('h'), true, err(pfBadArgument)},
      {"a byte bucket", byteArray({1, 2, 3, 4}), byteString("hello"), true, err(pfWrongClass)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(432, c.bucket, {c.key});
    EXPECT_EQ(out.failed, c.failed) << c.what;
    EXPECT_EQ(out.value, c.value) << c.what;
  }
}

}  // namespace
