// The string primitives: the two-byte range copy, and the normalisation
// check, decomposition and primary collation over character data built here
// the way the image lays it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "mman/mmStringPrims.h"
#include "primFixture.h"

namespace {

using StringPrims = HeapTest;

TEST_F(StringPrims, TwoByteRangeCopy) {
  Oop r = twoByteString({1, 2, 3, 4, 5});
  Oop src = twoByteString({10, 20, 30});
  Oop frozen = twoByteString({1, 2, 3}, twoByteStringClassX, fImmutable);
  struct Case {
    const char *what;
    Oop receiver, start, stop, replacement, repStart;
    Oop failure;  // 0: answers the receiver
    Units after;  // of r
  } cases[] = {
      {"a copy", r, si(2), si(3), src, si(2), 0, {1, 20, 30, 4, 5}},
      {"to the end", r, si(3), si(5), src, si(1), 0, {1, 20, 10, 20, 30}},
      {"start 1, stop 0: stop must be at least 1", r, si(1), si(0), src, si(1), err(pfBadArgument), {1, 20, 10, 20, 30}},
      {"an empty range on an immutable receiver", frozen, si(2), si(1), src, si(1), 0, {}},
      {"immutable", frozen, si(1), si(1), src, si(1), err(pfImmutable), {}},
      {"stop beyond the units", r, si(5), si(6), src, si(1), err(pfBadArgument), {1, 20, 10, 20, 30}},
      {"stop below start - 1", r, si(4), si(2), src, si(1), err(pfBadArgument), {1, 20, 10, 20, 30}},
      {"replacement too short", r, si(1), si(2), src, si(3), err(pfBadArgument), {1, 20, 10, 20, 30}},
      {"repStart 0", r, si(1), si(1), src, si(0), err(pfBadArgument), {1, 20, 10, 20, 30}},
      {"another class", r, si(1), si(1), byteString("ab"), si(1), err(pfBadArgument), {1, 20, 10, 20, 30}},
      {"pointer objects of one class", array({si(1), si(2)}), si(1), si(1), array({si(3)}), si(1),
       err(pfBadArgument), {1, 20, 10, 20, 30}},
  };
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(414, c.receiver, {c.start, c.stop, c.replacement, c.repStart});
    if (c.failure) {
      EXPECT_TRUE(failedWith(out, c.failure)) << c.what;
    } else {
      EXPECT_TRUE(answered(out, c.receiver)) << c.what;
    }
    if (c.receiver == r) {
      EXPECT_EQ(unitsOf(r), c.after) << c.what;
    }
  }
  EXPECT_EQ(unitsOf(frozen), (Units{1, 2, 3}));
  // Overlapping within one object.
  Oop o = twoByteString({1, 2, 3, 4, 5});
  EXPECT_TRUE(answered(callPrimitive(414, o, {si(2), si(5), o, si(1)}), o));
  EXPECT_EQ(unitsOf(o), (Units{1, 1, 2, 3, 4}));
  EXPECT_TRUE(answered(callPrimitive(414, o, {si(1), si(4), o, si(2)}), o));
  EXPECT_EQ(unitsOf(o), (Units{1, 2, 3, 4, 4}));
}

// ---- Character data.

constexpr uint16_t hangulKind = 0x8000;   // decomposition kind 10
constexpr uint16_t tableKind = 0x4000;    // decomposition kind 01
constexpr uint16_t levelOne = 0x0100;

// The image's character-data object: tables of pages made on demand.
class CharData {
 public:
  CharData() {
    data = oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 40, flagsPointers, nilOop(), 1));
    set(0, baseTable());
    set(2, baseTable());
    set(3, baseTable());
    set(5, baseTable());
    set(4, array({}));
  }
  Oop data;
  void set(uint32_t slot, Oop value) { storeSlot(hdr(data), slot, value, "test", 0); }
  Oop slot(uint32_t s) const { return slotsOf(hdr(data))[s]; }

  static Oop baseTable() { return oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 4352 * 4, flagsPointers, nilOop(), 1)); }

  void property(uint32_t code, uint16_t entry) { put16(slot(2), code, entry); }
  void kind(uint32_t code, uint16_t k, uint32_t tableSlot = 3) { put16(slot(tableSlot), code, k); }
  void weight(uint32_t code, uint32_t w, uint32_t tableSlot = 5) {
    uint8_t *p = page(slot(tableSlot), code, 1024);
    memcpy(p + 4 * (code & 0xff), &w, 4);
  }
  void decomposition(uint32_t code, Oop string) {
    Oop table = slot(0);
    Oop &pageSlot = slotsOf(hdr(table))[code >> 8];
    if (pageSlot == nilOop()) {
      Oop p = oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 1024, flagsPointers, nilOop(), 1));
      storeSlot(hdr(table), code >> 8, p, "test", 0);
    }
    storeSlot(hdr(pageSlot), code & 0xff, string, "test", 0);
  }
  // A simple character of a weight.
  void simple(uint32_t code, uint32_t w) {
    kind(code, 1);
    weight(code, w);
  }
  // A contraction list: pairs {first Character, pairs {string, anything}}.
  Oop contractions(const std::vector<std::pair<uint32_t, std::vector<std::string>>> &entries) {
    std::vector<Oop> pairs;
    for (auto &e : entries) {
      std::vector<Oop> strings;
      for (auto &s : e.second) {
        strings.push_back(oopOf(hdr(byteStringOld(s))));
        strings.push_back(nilOop());
      }
      pairs.push_back(chr(e.first));
      pairs.push_back(oldObjectOfClass(sysOop(arrayClassX), strings));
    }
    return oldObjectOfClass(sysOop(arrayClassX), pairs);
  }
  static Oop byteStringOld(const std::string &s) {
    ObjectHeader *h = allocInOldSpace(sysOop(byteStringClassX), 0, (uint32_t)s.size(), flagsBytes, 0, 1);
    memcpy(bytesOf(h), s.data(), s.size());
    return oopOf(h);
  }

 private:
  static uint8_t *page(Oop table, uint32_t code, uint32_t bytes) {
    Oop &pageSlot = slotsOf(hdr(table))[code >> 8];
    if (pageSlot == nilOop()) {
      ObjectHeader *p = allocInOldSpace(sysOop(byteArrayClassX), 0, bytes, flagsBytes, 0, 1);
      pageSlot = oopOf(p);
    }
    return bytesOf(hdr(pageSlot));
  }
  static void put16(Oop table, uint32_t code, uint16_t v) {
    uint8_t *p = page(table, code, 512);
    memcpy(p + 2 * (code & 0xff), &v, 2);
  }
};

class Unicode : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.oldRegion = 262144;
    return s;
  }
  void SetUp() override {
    HeapTest::SetUp();
    cd = std::make_unique<CharData>();
  }
  void TearDown() override {
    cd.reset();
    HeapTest::TearDown();
  }
  PrimOutcome decompose(Oop s, Oop level = si(15)) { return callPrimitive(1711, cd->data, {s, level}); }
  Units decomposed(Oop s, Oop level = si(15)) {
    PrimOutcome out = decompose(s, level);
    EXPECT_FALSE(out.failed);
    if (out.failed) return {};
    EXPECT_EQ(classOf(out.value), sysOop(twoByteStringClassX));
    return unitsOf(out.value);
  }
  std::unique_ptr<CharData> cd;
};

TEST_F(Unicode, QuickCheck) {
  for (char c = 'a'; c <= 'z'; c++) cd->property((uint8_t)c, 0);
  cd->property(0x301, 230);
  cd->property(0xE9, tableKind | 0);
  EXPECT_TRUE(answered(callPrimitive(1710, cd->data, {byteString("plain")}), trueOop()));
  EXPECT_TRUE(answered(callPrimitive(1710, cd->data, {twoByteString({'e', 0x301})}), falseOop()));
  EXPECT_TRUE(answered(callPrimitive(1710, cd->data, {byteString("caf\xE9")}), falseOop()));
  // A character without a page has nothing to normalise.
  EXPECT_TRUE(answered(callPrimitive(1710, cd->data, {twoByteString({0x4E00})}), trueOop()));
  EXPECT_TRUE(answered(callPrimitive(1710, cd->data, {byteString("", byteSymbolClassX)}), trueOop()));
  EXPECT_TRUE(failedWith(callPrimitive(1710, cd->data, {byteArray({1})}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(callPrimitive(1710, cd->data, {si(1)}), err(pfBadArgument)));
  // A page that cannot hold 256 entries makes the table unsuitable.
  storeSlot(hdr(cd->slot(2)), 0x4E, byteArray(Bytes(100)), "test", 0);
  EXPECT_TRUE(failedWith(callPrimitive(1710, cd->data, {twoByteString({0x4E00})}), err(pfBadArgument)));
  // The base table must hold its size in a size word and cover the range.
  cd->set(2, oldObjectOfClass(sysOop(arrayClassX), std::vector<Oop>(300, nilOop())));
  EXPECT_TRUE(failedWith(callPrimitive(1710, cd->data, {byteString("a")}), err(pfBadArgument)));
  cd->set(2, nilOop());
  EXPECT_TRUE(failedWith(callPrimitive(1710, cd->data, {byteString("a")}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(callPrimitive(1710, array({}), {byteString("a")}), err(pfBadArgument)));
}

TEST_F(Unicode, DecompositionOfHangulAndCombiningMarks) {
  for (uint32_t c : {0xAC00u, 0xAC01u, 0xD7A3u}) cd->property(c, hangulKind);
  for (char c = 'a'; c <= 'z'; c++) cd->property((uint8_t)c, 0);
  cd->property(0x301, 230);  // acute, above
  cd->property(0x316, 220);  // grave below
  cd->property(0x302, 230);  // circumflex, above
  EXPECT_EQ(decomposed(twoByteString({0xAC01})), (Units{0x1100, 0x1161, 0x11A8}));
  EXPECT_EQ(decomposed(twoByteString({0xAC00})), (Units{0x1100, 0x1161}));
  EXPECT_EQ(decomposed(twoByteString({0xD7A3})), (Units{0x1112, 0x1175, 0x11C2}));
  // Marks in canonical order behind their starter; equal classes keep order.
  EXPECT_EQ(decomposed(twoByteString({'a', 0x301, 0x316, 'b'})), (Units{'a', 0x316, 0x301, 'b'}));
  EXPECT_EQ(decomposed(twoByteString({'a', 0x302, 0x301, 0x316})), (Units{'a', 0x316, 0x302, 0x301}));
  // A mark after a Hangul syllable starts its own run.
  EXPECT_EQ(decomposed(twoByteString({0xAC00, 0x301})), (Units{0x1100, 0x1161, 0x301}));
  // Characters without a page, and an empty string.
  EXPECT_EQ(decomposed(twoByteString({0x4E00, 'z'})), (Units{0x4E00, 'z'}));
  EXPECT_EQ(decomposed(byteString("")), (Units{}));
  // 30 marks in a run are fine; 31 are more than the primitive handles.
  Units thirty(1, 'a'), thirtyOne;
  thirty.insert(thirty.end(), 29, 0x301);
  thirtyOne = thirty;
  thirtyOne.push_back(0x301);
  EXPECT_EQ(decomposed(twoByteString(thirty)), thirty);
  EXPECT_TRUE(failedWith(decompose(twoByteString(thirtyOne)), err(pfGeneric)));
  // A long string grows the output buffer.
  Units many(300, 0xAC00), expected;
  for (int i = 0; i < 300; i++) expected.insert(expected.end(), {0x1100, 0x1161});
  EXPECT_EQ(decomposed(twoByteString(many)), expected);
  EXPECT_GE(decompositionBufferCapacity, 600u);
}

TEST_F(Unicode, DecompositionThroughTheTable) {
  for (char c = 'a'; c <= 'z'; c++) cd->property((uint8_t)c, 0);
  cd->property(0x301, 230);
  cd->property(0x323, 220);
  cd->property(0x307, 230);
  cd->property(0xE9, tableKind);  // é -> e + acute
  cd->decomposition(0xE9, twoByteString({'e', 0x301}));
  cd->property(0x1E61, tableKind);  // ṡ -> s + dot above
  cd->decomposition(0x1E61, twoByteString({'s', 0x307}));
  cd->property(0x1E69, tableKind);  // ṩ -> ṡ + dot below, which decomposes again
  cd->decomposition(0x1E69, twoByteString({0x1E61, 0x323}));
  cd->property(0xFB01, tableKind | levelOne);  // a compatibility ligature
  cd->decomposition(0xFB01, byteString("fi"));
  EXPECT_EQ(decomposed(byteString("caf\xE9")), (Units{'c', 'a', 'f', 'e', 0x301}));
  EXPECT_EQ(decomposed(twoByteString({0x1E69})), (Units{'s', 0x323, 0x307}));
  EXPECT_EQ(decomposed(twoByteString({0xFB01}), si(1)), (Units{'f', 'i'}));
  // Level 0 leaves decompositions of level 1 alone; a Character counts by its code.
  EXPECT_EQ(decomposed(twoByteString({0xFB01}), si(0)), (Units{0xFB01}));
  EXPECT_EQ(decomposed(twoByteString({0xFB01}), chr(1)), (Units{'f', 'i'}));
  // A marked character without a decomposition string.
  cd->property(0xE8, tableKind);
  EXPECT_TRUE(failedWith(decompose(byteString("\xE8")), err(12)));
  cd->decomposition(0xE8, byteArray({'e'}));
  EXPECT_TRUE(failedWith(decompose(byteString("\xE8")), err(12)));
  cd->property(0x2000, tableKind);  // no decomposition page at all
  EXPECT_TRUE(failedWith(decompose(twoByteString({0x2000})), err(12)));
  // A decomposition that never settles fails instead of running forever.
  cd->property(0xE7, tableKind);
  cd->decomposition(0xE7, byteString("\xE7"));
  EXPECT_TRUE(failedWith(decompose(byteString("\xE7")), err(pfGeneric)));
  // Arguments.
  EXPECT_TRUE(failedWith(decompose(byteString("a"), nilOop()), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(decompose(byteArray({'a'})), err(pfBadArgument)));
  cd->set(0, nilOop());
  EXPECT_TRUE(failedWith(decompose(byteString("a")), err(pfBadArgument)));
}

// ---- Collation.

class Collation : public Unicode {
 protected:
  Oop option() { return byteString("nonIgnorable", byteSymbolClassX); }
  PrimOutcome collate(Oop a, Oop b) { return callPrimitive(1712, cd->data, {a, b, option()}); }
};

TEST_F(Collation, PrimaryWeights) {
  for (char c = 'a'; c <= 'z'; c++) cd->simple((uint8_t)c, 100 + c - 'a');
  for (char c = 'A'; c <= 'Z'; c++) cd->simple((uint8_t)c, 100 + c - 'A');  // ties with lower case
  cd->simple('-', 0);                                                        // ignorable
  Oop abc = byteString("abc");
  EXPECT_TRUE(answered(collate(abc, abc), si(0)));
  EXPECT_TRUE(answered(collate(abc, byteString("abc")), si(0)));
  EXPECT_TRUE(answered(collate(abc, byteString("abd")), si(-1)));
  EXPECT_TRUE(answered(collate(byteString("b"), byteString("abc")), si(1)));
  // A proper prefix against a longer string with weight left.
  EXPECT_TRUE(answered(collate(byteString("ab"), byteString("abc")), si(-1)));
  EXPECT_TRUE(answered(collate(byteString("abc"), byteString("ab")), si(1)));
  // Ignorable characters are skipped; a tie at the primary level fails.
  EXPECT_TRUE(answered(collate(byteString("a-b"), byteString("ab-c")), si(-1)));
  EXPECT_TRUE(failedWith(collate(byteString("abc"), byteString("ABC")), err(pfGeneric)));
  EXPECT_TRUE(failedWith(collate(byteString("a-bc"), byteString("abc-")), err(pfGeneric)));
  // Strings of both widths compare by characters.
  EXPECT_TRUE(answered(collate(twoByteString({'a', 'b'}), byteString("ac")), si(-1)));
  EXPECT_TRUE(failedWith(collate(twoByteString({'a', 'b'}), byteString("ab")), err(pfGeneric)));
  // Characters this primitive does not handle.
  cd->kind('x', 8);
  EXPECT_TRUE(failedWith(collate(byteString("ax"), byteString("ab")), err(pfGeneric)));
  EXPECT_TRUE(failedWith(collate(byteString("a"), twoByteString({0x4E00})), err(pfGeneric)));
  // Override tables are asked first.
  cd->set(9, CharData::baseTable());
  cd->set(7, oldObjectOfClass(sysOop(arrayClassX), std::vector<Oop>(1, nilOop())));
  cd->weight('z', 1, 9);
  cd->weight('a', 2, 9);
  EXPECT_TRUE(answered(collate(byteString("z"), byteString("a")), si(-1)));
  // A page of the override hides the base's page: 'b' weighs 0 there.
  EXPECT_TRUE(failedWith(collate(byteString("ab"), byteString("a")), err(pfGeneric)));
}

TEST_F(Collation, ContractionStarters) {
  for (char c = 'a'; c <= 'z'; c++) cd->simple((uint8_t)c, 100 + c - 'a');
  cd->kind('c', 5);  // may start a contraction
  cd->property(0x301, 230);
  cd->simple(0x301, 0);
  cd->set(4, cd->contractions({{'c', {"ch", "cz"}}}));
  EXPECT_TRUE(answered(collate(byteString("ca"), byteString("cb")), si(-1)));
  EXPECT_TRUE(answered(collate(byteString("c"), byteString("d")), si(-1)));  // at the end: no next
  EXPECT_TRUE(failedWith(collate(byteString("cha"), byteString("d")), err(pfGeneric)));
  EXPECT_TRUE(failedWith(collate(byteString("cz"), byteString("d")), err(pfGeneric)));
  // A combining mark after a starter is not handled either.
  EXPECT_TRUE(failedWith(collate(twoByteString({'c', 0x301}), byteString("d")), err(pfGeneric)));
  // Letters with property entries of class 0, as real data has them for
  // every letter: the contractions are still looked at.
  for (char c = 'a'; c <= 'z'; c++) cd->property((uint8_t)c, 0);
  EXPECT_TRUE(failedWith(collate(byteString("cha"), byteString("d")), err(pfGeneric)));
  EXPECT_TRUE(answered(collate(byteString("ca"), byteString("cb")), si(-1)));
  // The override list is searched first: its pair for 'c' hides the base's.
  cd->set(8, cd->contractions({{'c', {"cq"}}}));
  EXPECT_TRUE(answered(collate(byteString("ch"), byteString("d")), si(-1)));
  EXPECT_TRUE(failedWith(collate(byteString("cq"), byteString("d")), err(pfGeneric)));
}

TEST_F(Collation, ArgumentsAndTables) {
  cd->simple('a', 1);
  cd->simple('b', 2);
  useDetailedFailures(pfBadArgument);
  Oop a = byteString("a"), b = byteString("b");
  PrimOutcome first = callPrimitive(1712, cd->data, {si(1), b, option()});
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(detailOf(first.value), si(1));
  PrimOutcome second = callPrimitive(1712, cd->data, {a, byteArray({1}), option()});
  EXPECT_EQ(detailOf(second.value), si(2));
  for (Oop bad : {nilOop(), byteString("nonIgnorable"), byteString("shifted", byteSymbolClassX)}) {
    PrimOutcome third = callPrimitive(1712, cd->data, {a, b, bad});
    EXPECT_TRUE(third.failed);
    EXPECT_EQ(detailOf(third.value), si(3));
  }
  // Equal strings answer 0 before the option is looked at.
  EXPECT_TRUE(answered(callPrimitive(1712, cd->data, {a, byteString("a"), nilOop()}), si(0)));
  // Both contraction lists missing; a table missing.
  cd->set(4, nilOop());
  EXPECT_TRUE(failedWith(collate(a, b), err(pfBadArgument)));
  cd->set(4, array({}));
  EXPECT_TRUE(answered(collate(a, b), si(-1)));
  cd->set(5, nilOop());
  EXPECT_TRUE(failedWith(collate(a, b), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(callPrimitive(1712, array({}), {a, b, option()}), err(pfBadArgument)));
}

// The primary comparison against a reference over random strings: the
// sequences of non-zero weights compared, failing on ties and on
// characters without a kind.
TEST_F(Collation, AgreesWithAReference) {
  std::mt19937 random(31337);
  std::map<uint32_t, uint32_t> weights;
  std::vector<uint32_t> alphabet;
  for (uint32_t c = 0x3040; c < 0x3050; c++) alphabet.push_back(c);
  for (uint32_t c = 'a'; c < 'h'; c++) alphabet.push_back(c);
  for (uint32_t c : alphabet) {
    uint32_t w = random() % 4 == 0 ? 0 : 1 + random() % 6;
    weights[c] = w;
    if (c != 'g') cd->simple(c, w | (random() % 2 ? 0x10000u : 0));  // high bits are not the primary weight
  }
  auto reference = [&](const Units &s, std::vector<uint32_t> &out) {
    for (uint16_t c : s) {
      if (c == 'g') return false;
      if (weights[c]) out.push_back(weights[c]);
    }
    return true;
  };
  int answeredCount = 0;
  for (int round = 0; round < 1500; round++) {
    Units a(random() % 5), b(random() % 5);
    for (auto &c : a) c = (uint16_t)alphabet[random() % alphabet.size()];
    for (auto &c : b) c = (uint16_t)alphabet[random() % alphabet.size()];
    PrimOutcome out = collate(twoByteString(a), twoByteString(b));
    if (a == b) {
      ASSERT_TRUE(answered(out, si(0)));
      continue;
    }
    std::vector<uint32_t> wa, wb;
    bool ha = reference(a, wa), hb = reference(b, wb);
    // Unhandled characters fail when the comparison reaches them.
    size_t common = 0;
    while (common < wa.size() && common < wb.size() && wa[common] == wb[common]) common++;
    bool decided = common < wa.size() || common < wb.size();
    if (!ha || !hb) {
      // The outcome depends on where the 'g' lies; it never answers 0.
      if (!out.failed) {
        EXPECT_NE(out.value, si(0));
      }
      continue;
    }
    if (!decided) {
      ASSERT_TRUE(failedWith(out, err(pfGeneric))) << round;
      continue;
    }
    int expected = common == wa.size() ? -1 : common == wb.size() ? 1 : wa[common] < wb[common] ? -1 : 1;
    ASSERT_TRUE(answered(out, si(expected))) << round;
    answeredCount++;
  }
  EXPECT_GT(answeredCount, 500);
}

}  // namespace
