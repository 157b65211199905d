// The code zone: allocation rules, and compaction while frames are live.
#include "tranFixture.h"

#include <cstring>
#include <tuple>
#include <vector>

#include "mman/mmRegistry.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/primTable.h"
#include "tran/translator.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #T instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n"
    "!T methodsFor: 'x'!\n"
    "junk1\n\t^self junk2 + 1\n!\n"
    "junk2\n\t^self junk3 + 2\n!\n"
    "junk3\n\t^3\n!\n"
    "compactHere\n\t<primitive: 9000>\n\t^#failed\n!\n"
    "deep: n\n\tn = 0 ifTrue: [^self compactHere].\n\t^(self deep: n - 1) + 1\n!\n"
    "loopWith: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + (self deep: 3)].\n\t^s\n! !\n";

uint32_t compactions;
Oop compactHere(Oop) {
  // Everything without a frame may go; the frames on the stack keep theirs.
  for (uint32_t a = nmZone.begin; a < nmZone.top; a += nmAt(a)->usedSize ? nmAt(a)->usedSize : zoneWord(a + 12))
    if (nmAt(a)->usedSize) nmAt(a)->age = 0;
  compactAllNMethods();
  compactions++;
  return smallIntegerOop(100);
}

class Compaction : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    load(library);
    addCPrimitive(9000, compactHere, 0);
    compactions = 0;
    t = instance("T");
  }
  Oop t = 0;
};

TEST_F(Compaction, RunningCodeStaysCorrectWhenItsNMethodsMove) {
  // Junk below the running methods makes them move.
  EXPECT_EQ(run("T", "junk1", t), smi(6));
  uint32_t junk = vToNMethod(method("T>>junk1"), 0);
  ASSERT_NE(junk, 0u);
  uint32_t before = nmethodFor(method("T>>deep:"), symbol("deep:"));
  EXPECT_EQ(run("T", "deep:", t, {smi(5)}), smi(105));
  EXPECT_EQ(compactions, 1u);
  uint32_t after = vToNMethod(method("T>>deep:"), 0);
  EXPECT_LT(after, before) << "deep: should have moved down";
  EXPECT_EQ(vToNMethod(method("T>>junk1"), 0), 0u) << "junk without frames is freed";
  // Its self-linked sites and relocated calls still work, as do fresh ones.
  EXPECT_EQ(run("T", "deep:", t, {smi(7)}), smi(107));
  EXPECT_EQ(run("T", "loopWith:", t, {smi(4)}), smi(412));
  EXPECT_EQ(run("T", "junk1", t), smi(6));
}

TEST_F(Compaction, AllocationTakesExactHolesAndSplitsLargeOnes) {
  uint32_t a = nMethodAlloc(100), b = nMethodAlloc(60), c = nMethodAlloc(200), d = nMethodAlloc(40);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(nMethodDealloc(d), 40u);
  EXPECT_EQ(nmZone.top, d) << "freeing the last block lowers top";
  nMethodDealloc(b);
  EXPECT_EQ(nmZone.holes, 60u);
  // Bump allocation comes first while there is room.
  EXPECT_EQ(nMethodAlloc(60), d);
  nMethodDealloc(d);
  // Forced into first fit: an exact hole is taken.
  uint32_t listLow = nmZone.listLow;
  nmZone.listLow = nmZone.top + 24;
  EXPECT_EQ(nMethodAlloc(60), b);
  EXPECT_EQ(nmZone.holes, 0u);
  // A hole at most 20 bytes larger than the request is not used.
  nMethodDealloc(b);
  EXPECT_EQ(nMethodAlloc(44), 0u);
  // A larger one is split.
  nMethodDealloc(a);
  EXPECT_EQ(nMethodAlloc(40), a);
  EXPECT_EQ(nmZone.holes, 60u + 60u);
  nmZone.listLow = listLow;
}

TEST_F(Compaction, PermanentAllocationMovesTheListDown) {
  uint32_t block = nMethodAlloc(64);
  ASSERT_TRUE(nMethodAddToList(block));
  uint32_t end = nmZone.listEnd;
  uint32_t perm = (uint32_t)(uintptr_t)nMethodPermAlloc(10);
  EXPECT_EQ(perm, end - 12);
  EXPECT_EQ(nmZone.listEnd, perm);
  EXPECT_EQ(zoneWord(nmZone.listLow), block);
  EXPECT_EQ(minNZoneRTPC, perm);
}

// The map of a translation is built at its block's end and copied behind
// the code when the block shrinks to fit. A block taken from a hole frees
// its rest with a free header, written where the map was built: the map
// must be copied first. Else the sites the map names read garbage, and the
// next compaction relocated code through them (a crash once the zone was
// full and translations went into holes).
class MapsInHoles : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel("");
  }
};

std::vector<std::tuple<uint8_t, uint32_t, int>> recordsOf(uint32_t nm) {
  std::vector<std::tuple<uint8_t, uint32_t, int>> records;
  forEachMapRecord(nm, [&](const PCMapRecord &r) { records.emplace_back(r.byte, r.position - nm, r.sendType); });
  return records;
}

TEST_F(MapsInHoles, ATranslationIntoAHoleKeepsItsMap) {
  for (const char *key : {"WriteStream>>nextPutAll:", "WriteStream>>growTo:", "OrderedCollection>>add:",
                          "Object>>printString", "Object>>printOn:"}) {
    SCOPED_TRACE(key);
    Oop m = method(key);
    Oop selector = symbol(strchr(key, '>') + 2);
    uint32_t atTop = nmTranslate(m, selector, nullptr);
    ASSERT_GT(atTop, maxLookupCode);
    auto expected = recordsOf(atTop);
    nMethodDealloc(atTop);
    // A hole below a live block, and no room above: first fit takes the hole.
    uint32_t hole = nMethodAlloc(16384), above = nMethodAlloc(64);
    ASSERT_TRUE(hole && above);
    nMethodDealloc(hole);
    uint32_t listLow = nmZone.listLow;
    nmZone.listLow = nmZone.top + 24;
    uint32_t inHole = nmTranslate(m, selector, nullptr);
    nmZone.listLow = listLow;
    ASSERT_GT(inHole, maxLookupCode);
    ASSERT_LT(inHole, above) << "translated into a hole";
    EXPECT_EQ(recordsOf(inHole), expected);
    nMethodDealloc(inHole);
    nMethodDealloc(above);
  }
}

}  // namespace
