// Primitives 308 and 309: the scavenge policy read as fractions and set.
#include <gtest/gtest.h>

#include <cmath>

#include <memory>

#include "ext/exPrimUtil.h"
#include "handMethods.h"
#include "nativeRunner.h"
#include "stack/frameHooks.h"
#include "stack/stackZone.h"
#include "tran/primTable.h"
#include "mman/mmImage.h"
#include "prim/prFloat.h"
#include "primHarness.h"
#include "scavengeFixture.h"
#include "stack/vmRequests.h"

namespace {

// Fixture for both primitives. A test reads through answer309, refuses through callPrimitive, and
// reaches 308's commit through set308, which needs the stack zone and hand-built method made in
// SetUp.
class Policy : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // Three different numbers that no test case stores, so an untouched header field can be told
    // from a written one, and two swapped fields show up.
    imageLayout.header.scavengeFactor = 1111;
    imageLayout.header.tenureFactor = 2222;
    imageLayout.header.largeTenureFactor = 3333;
    // The counter is static and outlives the fixture object, so each test has to start it from
    // zero.
    patches = 0;
    tranNoteEdenWarningThresholdChangedHook = [] { patches++; };
    // 308 commits, so it runs from a method through the real glue.
    stackMemory.reset(new uint8_t[9 * stackPageBytes]);
    // Rounding up to a page boundary loses less than one page, so of the nine pages allocated
    // eight whole ones remain. The mask works only while stackPageBytes is a power of two.
    initStacks((void *)(((uintptr_t)stackMemory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 8);
    installHandTranslatorHooks();
    anyAck = anyReq;
    stackAlloc(0);
    HandMethodSpec spec;
    spec.args = 1;
    spec.hasPrimitive = true;
    spec.primitive.function = getPrimEntry(308)->function;
    // The body is reached only when the primitive fails, and then it answers failedMarker. On
    // success the primitive's own answer comes back instead.
    method308 = buildHandMethod(spec, [](Emitter &e, const HandMethod &m) {
      movRI(e, rEBX, failedMarker);
      emitHandReturn(e, m.args);
    });
  }
  void TearDown() override {
    // These globals point at this fixture's hook and stack memory, so they are reset before the
    // heap goes and the next test starts.
    tranNoteEdenWarningThresholdChangedHook = nullptr;
    frameTranslatorHooks = noTranslatorHooks;
    currentStack = nullptr;
    NumStacks = 0;
    HeapTest::TearDown();
  }
  // Must differ from whatever a successful call answers. 308 answers its receiver, so this
  // SmallInteger cannot itself be used as a receiver in set308.
  static constexpr Oop failedMarker = smallIntegerOop(-424242);
  // Primitive 308 called from its method: the answer, or failed.
  PrimOutcome set308(Oop receiver, Oop settingsArray) {
    // On failure the outcome's value is the marker and not an error code, so a test that checks
    // the code uses callPrimitive.
    Oop answer = runNative(handEntry(method308.nm), receiver, {settingsArray});
    return {answer == failedMarker, answer};
  }
  std::unique_ptr<uint8_t[]> stackMemory;
  HandMethod method308;
  static inline int patches = 0;

  // Space bounds are byte addresses and a word is four bytes. The double keeps the later divisions
  // from truncating to zero.
  double edenWords() { return (eden.end - eden.begin) / 4.0; }
  double pastWords() { return (pastSpace.end - pastSpace.start) / 4.0; }
  // Measures from the data of the table's head to the end of its highest entry, that entry
  // included.
  double largeWords() {
    return (entryAddress(largeSpace.table.highest) + entryBytes - largeSpace.table.head->data) / 4.0;
  }
  Oop floatOop(float f) { return newFloatObject(sysOop(floatClassX), f); }
  Oop settings(std::initializer_list<Oop> elements) {
    // The elements are bare Oops made before this array is allocated. A scavenge in between would
    // move their objects and leave stale addresses here.
    ObjectHeader *a = newArray((uint32_t)elements.size());
    uint32_t i = 0;
    for (Oop e : elements) slotsOf(a)[i++] = e;
    return oopOf(a);
  }
  std::vector<float> answer309() {
    PrimOutcome out = callPrimitive(309, nilOop());
    // A fatal ASSERT needs a void function, so this helper records failures with EXPECT and goes
    // on.
    EXPECT_FALSE(out.failed);
    ObjectHeader *a = hdr(out.value);
    EXPECT_EQ(a->classWord, sysOop(arrayClassX));
    std::vector<float> values;
    for (uint32_t i = 0; i < slotCount(a); i++) {
      ObjectHeader *f = hdr(slotsOf(a)[i]);
      EXPECT_EQ(f->classWord, sysOop(floatClassX));
      EXPECT_TRUE(isImmutableObj(f));
      values.push_back(floatValueOf(slotsOf(a)[i]));
    }
    return values;
  }
};

TEST_F(Policy, ReadAnswersTheDefaultsAsFractions) {
  std::vector<float> v = answer309();
  ASSERT_EQ(v.size(), 3u);
  // With eden at 76800 words and 1024 held back this is 75776 / 76800, about 0.987. The tenure
  // default is 10240 / 15360, about 0.667.
  EXPECT_FLOAT_EQ(v[0], (float)((edenWords() - scavengeWarningThreshold) / edenWords()));
  EXPECT_FLOAT_EQ(v[1], (float)(10240 / pastWords()));
  EXPECT_FLOAT_EQ(v[2], (float)((largeWords() - 5000) / largeWords()));
}

TEST_F(Policy, ReadFailsWhenNothingCanBeAllocated) {
  // Going down by halves fills the large gaps first and ends with one-word bodies, so what remains
  // is too small for the answer's Array or Floats.
  for (uint32_t words = 1u << 22; words; words /= 2)
    while (allocInOldSpace(sysOop(byteArrayClassX), 0, words * 4, flagsBytes, noFill, 1)) {
    }
  while (allocInLargeSpace(sysOop(byteArrayClassX), 4000, flagsBytes, 0)) {
  }
  // Blocks of 400 bytes use up new space quickly; the empty bodies after them take the rest until
  // not even a header fits.
  while (allocInNewSpace(sysOop(byteArrayClassX), 0, 400, flagsBytes, 0)) {
  }
  while (allocInNewSpace(sysOop(byteArrayClassX), 0, 0, flagsBytes, 0)) {
  }
  PrimOutcome out = callPrimitive(309, nilOop());
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.value, PrimitiveErrorCodes(pfNoMemory));
  // Requests are global state, and one raised while filling the spaces must not reach the next
  // test.
  clearRequest(reqScavenge);
  clearRequest(reqCompactLargeSpace);
}

TEST_F(Policy, SetRefusesBadArgumentsAndChangesNothing) {
  ObjectHeader *bytes = allocVSObj(sysOop(byteArrayClassX), 12);
  Oop d = newDoubleObject(sysOop(doubleClassX), 0.5);
  // The class counts as well as the value: a Double of 0.5 is refused although 0.5 is in range.
  // The last case puts a good element before a bad one, to catch settings applied before the whole
  // Array is checked.
  struct {
    const char *name;
    Oop argument;
  } cases[] = {
      {"two elements", settings({nilOop(), nilOop()})},
      {"a SmallInteger", smallIntegerOop(3)},
      {"a ByteArray", oopOf(bytes)},
      {"a Float above 1", settings({nilOop(), floatOop(1.0001f), nilOop()})},
      {"a Double", settings({d, nilOop(), nilOop()})},
      {"a SmallInteger element", settings({nilOop(), nilOop(), smallIntegerOop(0)})},
      {"a NaN", settings({floatOop(NAN), nilOop(), nilOop()})},
      {"a good one then a bad one", settings({floatOop(0.5f), trueOop(), nilOop()})},
  };
  // One snapshot serves the whole loop, because no case may change anything.
  uint32_t limit = eden.limit, tenure = tenureThresholdWords, large = largeSpace.tenureThreshold;
  for (const auto &c : cases) {
    PrimOutcome out = callPrimitive(308, nilOop(), {c.argument});
    EXPECT_TRUE(out.failed) << c.name;
    EXPECT_EQ(out.value, PrimitiveErrorCodes(pfBadArgument)) << c.name;
    EXPECT_EQ(eden.limit, limit) << c.name;
    EXPECT_EQ(tenureThresholdWords, tenure) << c.name;
    EXPECT_EQ(largeSpace.tenureThreshold, large) << c.name;
    // In the last case, a primitive that applied elements as it read them would leave 5000 here,
    // from the leading 0.5.
    EXPECT_EQ(imageLayout.header.scavengeFactor, 1111u) << c.name;
  }
  EXPECT_EQ(patches, 0);
}

TEST_F(Policy, SetMovesEachSetting) {
  struct {
    const char *name;
    float eden, tenure, large;  // 2 stands for nil
    uint32_t limitWords;        // from eden's begin
    uint32_t tenureWords, largeWords;
    // Header factors are ten-thousandths: 0.12345 gives 1234.5, stored as 1235. The limit is cut
    // down instead: 0.12345 of 76800 words is 9480.96, so 9480. A negative Float asks for the
    // default and stores 0, as a zero fraction does.
    uint32_t factors[3];
  } cases[] = {
      {"all nil", 2, 2, 2, 0, 0, 0, {1111, 2222, 3333}},
      {"halves", 0.5f, 0.5f, 0.5f, 38400, 7680, 0, {5000, 5000, 5000}},
      {"rounded half up", 0.12345f, 1.0f, 0.25f, 9480, 15360, 0, {1235, 10000, 2500}},
      {"defaults", -1, -0.5f, -2, 76800 - 1024, 10240, 5000, {0, 0, 0}},
      {"zero", 0, 0, 0, 0, 0, 0, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    imageLayout.header.scavengeFactor = 1111;
    imageLayout.header.tenureFactor = 2222;
    imageLayout.header.largeTenureFactor = 3333;
    // The header is reset for each case but the live settings carry over from the case before, so
    // the snapshot is taken inside the loop.
    uint32_t limit = eden.limit, tenure = tenureThresholdWords, large = largeSpace.tenureThreshold;
    auto value = [&](float f) { return f == 2 ? nilOop() : floatOop(f); };
    Oop receiver = trueOop();
    int before = patches;
    // The settings as 308 applies them before it commits, then the move of
    // the limit it makes after (no frames here; the frames' side of the move
    // is the stack code's).
    uint32_t newLimit = applyScavengePolicy(settings({value(c.eden), value(c.tenure), value(c.large)}));
    // The new limit is an address, which leaves 0 free to mean refusal.
    ASSERT_NE(newLimit, 0u);
    if (newLimit != eden.limit) {
      ASSERT_TRUE(moveEdenLimit(newLimit));
    }
    (void)receiver;
    uint32_t expectedLimit = c.eden == 2 ? limit : eden.begin + 4 * c.limitWords;
    EXPECT_EQ(eden.limit, expectedLimit);
    // The bool compares as 0 or 1: one patch when the limit moved, none when it stayed, as with
    // all nil.
    EXPECT_EQ(patches - before, expectedLimit != limit);
    EXPECT_EQ(tenureThresholdWords, c.tenure == 2 ? tenure : c.tenureWords);
    // The threshold counts free words while the setting is a fraction in use, so 0.25 gives three
    // quarters of the space and 0 gives all of it.
    uint32_t expectedLarge = c.large == 2                        ? large
                             : c.large < 0                       ? 5000u
                                                                 : (uint32_t)((1.0 - c.large) * largeWords());
    EXPECT_EQ(largeSpace.tenureThreshold, expectedLarge);
    EXPECT_EQ(imageLayout.header.scavengeFactor, c.factors[0]);
    EXPECT_EQ(imageLayout.header.tenureFactor, c.factors[1]);
    EXPECT_EQ(imageLayout.header.largeTenureFactor, c.factors[2]);
    // The read still answers the defaults.
    std::vector<float> v = answer309();
    EXPECT_FLOAT_EQ(v[1], (float)(10240 / pastWords()));
    EXPECT_FLOAT_EQ(v[2], (float)((largeWords() - 5000) / largeWords()));
  }
}

TEST_F(Policy, SetServesPendingRequests) {
  ObjectHeader *holder = oldArray(1);
  put(holder, 0, oopOf(newNode({})));
  // No heap object refers to the receiver. Only the running call keeps it alive, so the scavenge
  // has to find it there.
  ObjectHeader *receiver = newNode({smallIntegerOop(5)});
  uint32_t hash = getObjHash(receiver);
  setRequest(reqScavenge);
  uint64_t n = numScavenges;
  // All three settings are nil, so the call changes no policy and what is seen comes from the
  // commit alone.
  PrimOutcome out = set308(oopOf(receiver), settings({nilOop(), nilOop(), nilOop()}));
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(numScavenges, n + 1);
  // The receiver moved while the request was served; the answer follows it.
  EXPECT_EQ(out.value, movedTo(oopOf(receiver)));
  EXPECT_EQ(getObjHash(hdr(out.value)), hash);
  // Comes after movedTo, which reads the old header, because the verifier may write over that
  // header.
  expectSound();
}

TEST_F(Policy, AnEdenLimitAtBeginRequestsAScavengeOnEveryAllocation) {
  ASSERT_TRUE(moveEdenLimit(applyScavengePolicy(settings({floatOop(0), nilOop(), nilOop()}))));
  ASSERT_EQ(eden.limit, eden.begin);
  // Makes sure that the request seen below comes from the allocation and not from moving the
  // limit.
  clearRequest(reqScavenge);
  EXPECT_EQ(allocInEdenUnderLimit(sysOop(arrayClassX), 4, flagsPointers), nullptr);
  // Crossing the limit does not refuse the object: it is still allocated, and the scavenge is only
  // requested.
  EXPECT_NE(allocVSObj(sysOop(arrayClassX), 1), nullptr);
  EXPECT_TRUE(isRequested(reqScavenge));
  handleRequests();
  expectSound();
}

}  // namespace
