// Method lookup: class chains, the method cache, the dictionary forms, the
// binding of n-methods to selectors, translation failures, the flushes and
// basicAccessClass.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "sendFixture.h"
#include "stack/basicAccess.h"
#include "mman/mmNewSpace.h"
#include "stack/vToNTables.h"

namespace {

class Lookup : public SendTest {
 protected:
  Oop methodOf(uint32_t nm) { return nmAt(nm)->method; }
  // A copy of a class in new space.
  Oop newSpaceClass(Oop cls) {
    ObjectHeader *h = allocInNewSpace(hdr(cls)->classWord, 0, 4 * slotCount(hdr(cls)), flagsPointers, noFill);
    for (uint32_t i = 0; i < slotCount(hdr(cls)); i++) slotsOf(h)[i] = slotsOf(hdr(cls))[i];
    return oopOf(h);
  }
};

TEST_F(Lookup, ClassChainsOverridesAndNotUnderstood) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A"), b = t.makeClass("B", a), c = t.makeClass("C", b);
  Oop aFoo = t.define(a, "foo", {}), aBar = t.define(a, "bar", {});
  Oop bBar = t.define(b, "bar", {}), cBaz = t.define(c, "baz", {});
  struct Case {
    Oop cls;
    const char *selector;
    Oop expected;  // 0: not understood
  } cases[] = {
      {a, "foo", aFoo}, {a, "bar", aBar}, {a, "baz", 0},    {b, "foo", aFoo}, {b, "bar", bBar},
      {b, "baz", 0},    {c, "foo", aFoo}, {c, "bar", bBar}, {c, "baz", cBaz}, {c, "qux", 0},
  };
  for (int round = 0; round < 2; round++)  // the second round from the cache
    for (const Case &k : cases) {
      uint32_t nm = findMethod(t.sym(k.selector), k.cls);
      if (!k.expected) {
        EXPECT_EQ(nm, lookupNotUnderstood) << k.selector;
        continue;
      }
      ASSERT_GT(nm, maxLookupCode) << k.selector;
      EXPECT_EQ(methodOf(nm), k.expected) << k.selector;
      EXPECT_EQ(nmAt(nm)->selector, t.sym(k.selector));
    }
  // One translation per method found: classes share the n-method of an inherited method.
  EXPECT_EQ(t.translations, 4);
  // A super lookup is a lookup from the superclass.
  EXPECT_EQ(methodOf(findMethod(t.sym("bar"), slotsOf(hdr(b))[classSuperclassSlot])), aBar);
  // An odd class word names the registry's class.
  Oop word = (Oop)(methodContextClassX << 2 | 3);
  t.define(sysOop(methodContextClassX), "ctx", {});
  EXPECT_GT(findMethod(t.sym("ctx"), word), maxLookupCode);
}

TEST_F(Lookup, TheCacheAnswersAPairAndTheVictimAlternates) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  Oop foo = t.sym("foo");
  t.define(a, foo, t.method({}));
  getObjHash(hdr(a));
  getObjHash(hdr(foo));
  uint32_t first = (selectorHash(foo) + (hdr(a)->flags & fHashMask)) & mCacheMask;
  uint32_t second = (first + 819) & mCacheMask;

  // The first entry taken by another pair, the second free: the fill goes there.
  Oop other = t.makeClass("Other");
  uint32_t dummy = findMethod(foo, a);
  ASSERT_GT(dummy, maxLookupCode);
  clearMCache();
  mCache[first] = {other, dummy};
  uint32_t nm = findMethod(foo, a);
  EXPECT_EQ(mCache[second].cls, a);
  EXPECT_EQ(mCache[second].nm, nm);
  EXPECT_EQ(mCache[first].cls, other);
  // A hit changes nothing, not even the toggle.
  uint32_t toggle = mCacheVictimToggle;
  EXPECT_EQ(findMethod(foo, a), nm);
  EXPECT_EQ(mCacheVictimToggle, toggle);
  EXPECT_EQ(t.translations, 1);

  // Both taken: the toggle picks, and every fill inverts it.
  for (uint32_t toggleValue : {0u, ~0u}) {
    mCache[first] = {other, dummy};
    mCache[second] = {other, dummy};
    mCacheVictimToggle = toggleValue;
    EXPECT_EQ(findMethod(foo, a), nm);
    uint32_t victim = toggleValue == 0 ? first : second, kept = toggleValue == 0 ? second : first;
    EXPECT_EQ(mCache[victim].cls, a);
    EXPECT_EQ(mCache[kept].cls, other);
    EXPECT_EQ(mCacheVictimToggle, ~toggleValue);
  }
  // A class in new space marks its entry in the bitmap; an old one does not.
  uint32_t newBitsBefore = 0;
  for (uint8_t bits : mCacheNewBits) newBitsBefore += bits;
  EXPECT_EQ(newBitsBefore, 0u);
  Oop young = newSpaceClass(a);
  uint32_t youngFirst = ((selectorHash(foo) + getObjHash(hdr(young))) & mCacheMask);
  uint32_t youngSecond = (youngFirst + 819) & mCacheMask;
  ASSERT_GT(findMethod(foo, young), maxLookupCode);
  uint32_t at = mCache[youngFirst].cls == young ? youngFirst : youngSecond;
  EXPECT_EQ(mCache[at].cls, young);
  EXPECT_TRUE(mCacheNewBits[at / 8] & (1u << (at % 8)));
  clearMCache();
  for (uint8_t bits : mCacheNewBits) EXPECT_EQ(bits, 0);
}

TEST_F(Lookup, ASelectorOrClassWithoutHashIsHashedByAFailingLookupAndNothingIsCached) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  Oop fresh = bootMakeString(sysOop(byteSymbolClassX), "fresh");
  ASSERT_EQ(hdr(fresh)->flags & fHashMask, 0u);
  ASSERT_EQ(hdr(a)->flags & fHashMask, 0u);
  EXPECT_EQ(findMethod(fresh, a), lookupNotUnderstood);
  EXPECT_NE(hdr(fresh)->flags & fHashMask, 0u);
  EXPECT_NE(hdr(a)->flags & fHashMask, 0u);
  for (uint32_t i = 0; i < mCacheEntries; i++) EXPECT_EQ(mCache[i].cls, 0u) << i;
  // Found without a hash: the method is found all the same.
  Oop b = t.makeClass("B");
  Oop bar = bootMakeString(sysOop(byteSymbolClassX), "bar");
  t.define(b, bar, t.method({}));
  EXPECT_GT(findMethod(bar, b), maxLookupCode);
}

TEST_F(Lookup, DictionaryFormsLinearBelow128SlotsSortedFrom128) {
  TestMethods &t = *methods;
  struct Case {
    uint32_t pairs, minSlots;
    bool unsorted;
    uint64_t options;
    bool allFound;
  } cases[] = {
      {63, 127, true, 0, true},                       // 127 indexed slots: linear, order does not matter
      {64, 128, false, 0, true},                      // 128: binary search over sorted pairs
      {64, 128, true, 0, false},                      // 128 unsorted: the binary search misses some
      {64, 128, true, qoLinearMethodSearch, true},    // always linear with the option
      {200, 400, false, 0, true},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(k);
    qvtOptions = c.options;
    resetLookupState();
    Oop cls = t.makeClass(("D" + std::to_string(k++)).c_str());
    std::vector<std::pair<Oop, Oop>> defined;
    // Defined in descending hash order, so that an unsorted dictionary is out of order.
    std::vector<Oop> selectors;
    for (uint32_t i = 0; i < c.pairs; i++) {
      Oop s = t.sym("s" + std::to_string(k) + "_" + std::to_string(i));
      getObjHash(hdr(s));
      selectors.push_back(s);
    }
    std::reverse(selectors.begin(), selectors.end());
    for (Oop s : selectors) {
      Oop m = t.method({});
      t.define(cls, s, m, c.minSlots, c.unsorted);
      defined.push_back({s, m});
    }
    bool allFound = true;
    for (auto &[s, m] : defined) {
      Oop found = lookupCompiledMethod(cls, s);
      if (found != m) allFound = false;
      if (found) {
        EXPECT_EQ(found, m);
      }
    }
    EXPECT_EQ(allFound, c.allFound);
  }
  qvtOptions = 0;
  resetLookupState();
}

TEST_F(Lookup, SortedDictionariesFindKeysOfEqualHash) {
  TestMethods &t = *methods;
  Oop cls = t.makeClass("Same");
  std::vector<std::pair<Oop, Oop>> defined;
  for (int i = 0; i < 80; i++) {
    Oop s = t.sym("h" + std::to_string(i));
    // Every fourth selector shares hash 500; the others ascend around it.
    uint32_t hash = i % 4 == 0 ? 500 : (uint32_t)(100 + 10 * i);
    hdr(s)->flags = (hdr(s)->flags & ~fHashMask) | hash;
    Oop m = t.method({});
    t.define(cls, s, m);
    defined.push_back({s, m});
  }
  for (auto &[s, m] : defined) EXPECT_EQ(lookupCompiledMethod(cls, s), m);
  EXPECT_EQ(lookupCompiledMethod(cls, t.sym("absent")), 0u);
}

TEST_F(Lookup, OneMethodUnderTwoSelectorsGetsTwoNMethodsAndAnUnboundOneIsBound) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  Oop m = t.method({});
  t.define(a, t.sym("one"), m);
  t.define(a, t.sym("two"), m);
  uint32_t one = findMethod(t.sym("one"), a), two = findMethod(t.sym("two"), a);
  EXPECT_NE(one, two);
  EXPECT_EQ(nmAt(one)->selector, t.sym("one"));
  EXPECT_EQ(nmAt(two)->selector, t.sym("two"));
  EXPECT_EQ(t.translations, 2);
  EXPECT_EQ(vToNMethod(m, t.sym("one")), one);

  // Evaluated first without a selector: the first selector that finds it binds it.
  Oop b = t.makeClass("B");
  Oop n = t.method({});
  t.define(b, t.sym("three"), n);
  uint32_t unbound = addNMethod(n, 0);
  ASSERT_GT(unbound, maxLookupCode);
  EXPECT_EQ(nmAt(unbound)->selector, 0u);
  EXPECT_EQ(vToNMethod(n, 0), unbound);
  EXPECT_EQ(findMethod(t.sym("three"), b), unbound);
  EXPECT_EQ(nmAt(unbound)->selector, t.sym("three"));
  EXPECT_EQ(t.translations, 3);
}

TEST_F(Lookup, ATranslationFailureLeavesTheCacheAndRecordsTheMethod) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  Oop m = t.define(a, "broken", {});
  t.failNextWith = lookupInvalidMethod;
  EXPECT_EQ(findMethod(t.sym("broken"), a), lookupInvalidMethod);
  EXPECT_EQ(lastUntranslatableMethod, m);
  for (uint32_t i = 0; i < mCacheEntries; i++) EXPECT_EQ(mCache[i].cls, 0u);
  // No room: handleTranFailure compacts and looks again.
  t.failNextWith = lookupNoRoom;
  uint32_t code = findMethod(t.sym("broken"), a);
  EXPECT_EQ(code, lookupNoRoom);
  uint32_t nm = handleTranFailure(a, t.sym("broken"), code);
  EXPECT_GT(nm, maxLookupCode);
  EXPECT_EQ(compactions, 1);
  EXPECT_EQ(handleTranFailure(a, t.sym("nothing"), findMethod(t.sym("nothing"), a)), lookupNotUnderstood);
}

TEST_F(Lookup, AnUnexpectedTranslationFailureIsFatal) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A");
  t.define(a, "broken", {});
  EXPECT_EXIT(
      {
        t.failNextWith = lookupInvalidMethod;
        handleTranFailure(a, t.sym("broken"), findMethod(t.sym("broken"), a));
      },
      testing::ExitedWithCode(6), "");
}

TEST_F(Lookup, FlushingAMethodUnlinksItsNMethodsAndEmptiesTheirEntries) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A"), b = t.makeClass("B", a);
  Oop m = t.define(a, "foo", {});
  Oop other = t.define(a, "bar", {});
  uint32_t fooA = findMethod(t.sym("foo"), a);
  EXPECT_EQ(findMethod(t.sym("foo"), b), fooA);
  uint32_t bar = findMethod(t.sym("bar"), a);
  nmFlushCachedCodeForMethod(m);
  EXPECT_TRUE(nmAt(fooA)->flags & nmfUnlinked);
  EXPECT_FALSE(nmAt(bar)->flags & nmfUnlinked);
  for (uint32_t i = 0; i < mCacheEntries; i++)
    if (mCache[i].cls) {
      EXPECT_NE(nmAt(mCache[i].nm)->method, m);
    }
  EXPECT_EQ(findMethod(t.sym("bar"), a), bar);
  uint32_t again = findMethod(t.sym("foo"), a);
  EXPECT_NE(again, fooA);
  EXPECT_EQ(nmAt(again)->method, m);
  // By selector: every n-method bound to it, also for a selector that
  // found its method before it had an identity hash.
  ASSERT_EQ(hdr(t.sym("bar"))->flags & fHashMask, 0u);
  nmFlushLookupEntriesForSelector(t.sym("bar"));
  EXPECT_TRUE(nmAt(bar)->flags & nmfUnlinked);
  EXPECT_NE(findMethod(t.sym("bar"), a), bar);
  EXPECT_EQ(nmAt(findMethod(t.sym("bar"), a))->method, other);
  // A block's n-methods are freed.
  Oop block = t.method({1, 0, true, -1, nullptr, {}});
  uint32_t bnm = addNMethod(block, 0);
  EXPECT_EQ(blockVToNMethod(block, 1), bnm);
  nmFlushCachedCodeForMethod(block);
  EXPECT_EQ(blockVToNMethod(block, 1), 0u);
  EXPECT_EQ(nmAt(bnm)->usedSize, 0u);
}

// The image can make a superclass chain circular or put a non-class in it;
// lookup ends the engine with a report instead of looping or reading a
// non-class as a class, and a dictionary value that is no object is an
// invalid method, not a crash.
TEST_F(Lookup, DamagedChainsAndDictionariesAreReported) {
  TestMethods &t = *methods;
  Oop a = t.makeClass("A"), b = t.makeClass("B", a);
  t.define(a, "foo", {});
  Oop cycle = b;
  Oop notAClass = smallIntegerOop(5);
  for (Oop superclass : {cycle, notAClass})
    EXPECT_EXIT(
        {
          dup2(2, 1);
          slotsOf(hdr(a))[classSuperclassSlot] = superclass;
          findMethod(t.sym("missing"), b);
        },
        testing::ExitedWithCode(9), "superclass chain of class 0x[0-9a-f]+ is circular or holds an object that is no class");
  // A method dictionary whose value is a SmallInteger.
  Oop dictionary = slotsOf(hdr(a))[1];
  ObjectHeader *d = hdr(dictionary);
  for (uint32_t i = 0; i + 1 < slotCount(d); i++)
    if (slotsOf(d)[i] == t.sym("foo")) slotsOf(d)[i + 1] = smallIntegerOop(-1);
  EXPECT_EQ(findMethod(t.sym("foo"), a), lookupInvalidMethod);
}

TEST_F(Lookup, PrimitiveNumbersInBothForms) {
  TestMethods &t = *methods;
  EXPECT_EQ(getPrimitiveNumber(t.method({0, 0, false, 515, nullptr, {}})), 515u);
  EXPECT_EQ(getPrimitiveNumber(t.method({})), 0u);
  Oop m = t.method({});
  slotsOf(hdr(m))[0] = 0xFE00BB03;  // a SmallInteger: top byte 254, number in bits 8-23
  EXPECT_EQ(getPrimitiveNumber(m), 0xBBu);
  slotsOf(hdr(m))[0] = smallIntegerOop(5);
  EXPECT_EQ(getPrimitiveNumber(m), 0u);
}

class BasicAccess : public SendTest {
 protected:
  void defineAccess(Oop cls, int at, int atPut, int size) {
    TestMethods &t = *methods;
    t.define(cls, sysOop(basicAccessSelector1X), t.method({1, 0, false, at, nullptr, {}}));
    t.define(cls, sysOop(basicAccessSelector2X), t.method({2, 0, false, atPut, nullptr, {}}));
    t.define(cls, sysOop(basicAccessSelector3X), t.method({0, 0, false, size, nullptr, {}}));
  }
  void SetUp() override {
    SendTest::SetUp();
    defineAccess(sysOop(byteStringClassX), 63, 64, 62);
    defineAccess(sysOop(byteArrayClassX), 60, 61, 62);
    defineAccess(sysOop(twoByteStringClassX), 163, 164, 62);
    defineAccess(sysOop(arrayClassX), 60, 61, 62);
  }
};

TEST_F(BasicAccess, ClassesSharingTheStandardPrimitives) {
  TestMethods &t = *methods;
  Oop myString = t.makeClass("MyString", 0, cfIndexable);
  Oop myBytes = t.makeClass("MyBytes", 0, cfIndexable);
  Oop myArray = t.makeClass("MyArray", 0, cfPointers | cfIndexable);
  Oop odd = t.makeClass("Odd", 0, cfIndexable);
  Oop none = t.makeClass("None", 0, cfIndexable);
  defineAccess(myString, 63, 64, 62);
  defineAccess(myBytes, 60, 61, 62);
  defineAccess(myArray, 60, 61, 62);
  defineAccess(odd, 63, 99, 62);
  struct Case {
    Oop cls;
    int withStore;
    Oop expected;
  } cases[] = {
      {sysOop(byteStringClassX), 1, sysOop(byteStringClassX)},
      {myString, 1, sysOop(byteStringClassX)},
      {myBytes, 0, sysOop(byteArrayClassX)},
      {myArray, 1, sysOop(arrayClassX)},
      {odd, 1, 0},
      {odd, 0, sysOop(byteStringClassX)},
      {odd, 1, 0},
      {none, 0, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(basicAccessClass(c.cls, c.withStore), c.expected);
  // Re-examined after a flush: the store primitive now matches.
  t.define(odd, sysOop(basicAccessSelector2X), t.method({2, 0, false, 64, nullptr, {}}));
  nmFlushLookupEntriesForSelector(sysOop(basicAccessSelector2X));
  EXPECT_EQ(basicAccessClass(odd, 1), sysOop(byteStringClassX));
  // The string conversions accept an instance of a class that shares ByteString's access.
  ObjectHeader *s = allocInOldSpace(myString, 0, 3, flagsBytes, 0, 1);
  memcpy(bytesOf(s), "abc", 3);
  char out[8];
  ASSERT_NE(copyToCString(oopOf(s), out, 7), nullptr);
  EXPECT_STREQ(out, "abc");
}

}  // namespace
