// The n-method primitives from real methods on the kernel library: flushing
// the cache, a selector and a method, the translation options and the
// inlining switch (which discard all translated code), the layout
// constants, the native-code listing, the dump, and the profiler's control
// and counters.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ext/exConvert.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmRegistry.h"
#include "stack/lookup.h"
#include "tran/nPIC.h"
#include "tran/nmPrims.h"
#include "tran/nmZone.h"
#include "tran/translator.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #TDriver instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!TDriver methodsFor: 'prims'!\n"
    "flushCache\n\t<primitive: 89>\n\t^#failed\n!\n"
    "flushSelector: s\n\t<primitive: 522>\n\t^#failed\n!\n"
    "inlineAll: b\n\t<primitive: 537 error: ec>\n\t^{#failed. ec}\n!\n"
    "ranges\n\t<primitive: 1001 error: ec>\n\t^{#failed. ec}\n!\n"
    "profile: on engine: e zone: z\n\t<primitive: 1002 error: ec>\n\t^{#failed. ec}\n!\n"
    "layout\n\t<primitive: 1003 error: ec>\n\t^{#failed. ec}\n!\n"
    "dump: s\n\t<primitive: 1004 error: ec>\n\t^{#failed. ec}\n!\n"
    "listing: m\n\t<primitive: 1005 error: ec>\n\t^{#failed. ec}\n!\n"
    "options: n\n\t<primitive: 1009 error: ec>\n\t^{#failed. ec}\n!\n"
    "sum: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + i].\n\t^s\n! !\n";

class NMethodPrims : public TranslatorTest {
 protected:
  void SetUp() override {
    savedTP = enableTP;
    savedTFP = enableTFP;
    savedIEEE = IEEEInfNaN;
    savedMax = tsMaxIndex;
    TranslatorTest::SetUp();
    loadOnKernel(library);
    driver = instance("TDriver");
  }
  void TearDown() override {
    enableTP = savedTP;
    enableTFP = savedTFP;
    IEEEInfNaN = savedIEEE;
    tsMaxIndex = savedMax;
    collectingProfileData = 0;
    engineData = nullptr;
    nzoneData = nullptr;
    profile_text_lopc = profile_text_hipc = profile_nzone_lopc = profile_nzone_hipc = 0;
    TranslatorTest::TearDown();
  }
  Oop go(const std::string &selector, const std::vector<Oop> &args = {}) { return run("TDriver", selector, driver, args); }
  // The failure code of an answer {#failed. ec}, or 0 for an answer that
  // is not a failure.
  Oop failure(Oop answer) {
    if (!isHeapOop(answer) || !hasPointers(hdr(answer)) || slotCount(hdr(answer)) != 2) return 0;
    if (slotsOf(hdr(answer))[0] != symbol("failed")) return 0;
    return slotsOf(hdr(answer))[1];
  }
  std::string text(Oop o) { return std::string((const char *)bytesOf(hdr(o)), byteSize(hdr(o))); }
  Oop fixedBuffer(uint32_t bytes) {
    ObjectHeader *h = allocInFixedSpace(sysOop(byteArrayClassX), bytes, 0, 0);
    if (!h && growFixedSpace(bytes / 4 + 1024)) h = allocInFixedSpace(sysOop(byteArrayClassX), bytes, 0, 0);
    return h ? oopOf(h) : 0;
  }

  Oop driver = 0;
  int savedTP = 1, savedTFP = 1, savedIEEE = 0;
  int32_t savedMax = 22;
};

// The changes themselves turn every stack into contexts, which a method
// run from C cannot survive (its sender is C): they run in a real image in
// tests/e2e/test_nmethod_prims.py. Here: the questions and the refusals.
TEST_F(NMethodPrims, TranslationOptionsAnswerAndRefuse) {
  struct {
    const char *selector;
    Oop argument;
    Oop answer;  // or 0: fails with kind
    int kind;
  } cases[] = {
      {"options:", nilOop(), smi(27), 0},          {"options:", smi(32), 0, 3},
      {"options:", smi(-1), 0, 3},                 {"options:", trueOop(), 0, 3},
      {"inlineAll:", nilOop(), trueOop(), 0},      {"inlineAll:", trueOop(), trueOop(), 0},
      {"inlineAll:", smi(3), 0, 3},
  };
  for (const auto &c : cases) {
    Oop answer = go(c.selector, {c.argument});
    if (c.answer) EXPECT_EQ(answer, c.answer) << c.selector;
    else EXPECT_EQ(failure(answer), PrimitiveErrorCodes(c.kind)) << c.selector;
    EXPECT_EQ(go("sum:", {smi(10)}), smi(55));
  }
  EXPECT_EQ(enableTP, 1);
  EXPECT_EQ(tsMaxIndex, 22);
}

TEST_F(NMethodPrims, FlushesOfTheCacheASelectorAndAMethod) {
  ASSERT_EQ(go("sum:", {smi(10)}), smi(55));
  uint32_t sum = vToNMethod(method("TDriver>>sum:"), symbol("sum:"));
  ASSERT_NE(sum, 0u);
  EXPECT_EQ(go("flushCache"), driver);
  for (uint32_t i = 0; i < mCacheEntries; i++) EXPECT_EQ(mCache[i].cls, 0u);
  EXPECT_EQ(go("flushSelector:", {symbol("sum:")}), driver);
  EXPECT_TRUE(nmAt(sum)->flags & nmfUnlinked);
  EXPECT_EQ(go("sum:", {smi(10)}), smi(55));
  uint32_t again = vToNMethod(method("TDriver>>sum:"), symbol("sum:"));
  ASSERT_NE(again, 0u);
  EXPECT_EQ(run("CompiledMethod", "flushCache", method("TDriver>>sum:")), method("TDriver>>sum:"));
  EXPECT_TRUE(nmAt(again)->flags & nmfUnlinked);
  EXPECT_EQ(go("sum:", {smi(4)}), smi(10));
}

TEST_F(NMethodPrims, LayoutConstantsListingAndDump) {
  Oop layout = go("layout");
  ASSERT_TRUE(isHeapOop(layout));
  ASSERT_EQ(slotCount(hdr(layout)), 26u);
  struct {
    const char *name;
    uint32_t value;
  } expected[] = {{"entry", 36}, {"entryNonImm", 43}, {"entryNoCheck", 50}, {"ClosedPICSize", 200}};
  for (const auto &e : expected) {
    bool found = false;
    for (uint32_t i = 0; i < 26; i += 2)
      if (text(slotsOf(hdr(layout))[i]) == e.name) {
        found = true;
        EXPECT_EQ(slotsOf(hdr(layout))[i + 1], smi((int)e.value)) << e.name;
      }
    EXPECT_TRUE(found) << e.name;
  }
  // The listing translates the method on its own: the installed n-method
  // stays as it is.
  ASSERT_EQ(go("sum:", {smi(3)}), smi(6));
  uint32_t installed = vToNMethod(method("TDriver>>sum:"), symbol("sum:"));
  Oop listing = go("listing:", {method("TDriver>>sum:")});
  ASSERT_FALSE(failure(listing));
  EXPECT_EQ(text(listing).rfind("nMethod 0x", 0), 0u);
  EXPECT_NE(text(listing).find("numArgs=1"), std::string::npos);
  EXPECT_EQ(vToNMethod(method("TDriver>>sum:"), symbol("sum:")), installed);
  EXPECT_FALSE(nmAt(installed)->flags & nmfUnlinked);
  EXPECT_EQ(failure(go("listing:", {smi(3)})), PrimitiveErrorCodes(8));
  EXPECT_EQ(go("dump:", {nilOop()}), driver);
  EXPECT_EQ(failure(go("dump:", {smi(3)})), PrimitiveErrorCodes(0));
  EXPECT_EQ(failure(go("dump:", {instance("TDriver")})), PrimitiveErrorCodes(0));
}

// A zone small enough for a sample buffer in fixed space.
class Profiler : public NMethodPrims {
 protected:
  uint32_t codeWords() override { return 24 * 1024; }
  // The ranges the platform would set: a small engine range and the zone.
  static constexpr uint32_t engineBytes = 64;
  uint32_t zoneBytes = 0;
  void setRanges() {
    static uint8_t engineCode[engineBytes];
    profile_text_lopc = (uint32_t)(uintptr_t)engineCode;
    profile_text_hipc = profile_text_lopc + engineBytes;
    profile_nzone_lopc = nmZone.begin;
    profile_nzone_hipc = maxNZonePC + 1;
    zoneBytes = profile_nzone_hipc - profile_nzone_lopc;
  }
};

TEST_F(Profiler, ControlCountersAndZoneMap) {
  ASSERT_EQ(go("sum:", {smi(3)}), smi(6));
  setRanges();
  Oop ranges = go("ranges");
  ASSERT_TRUE(isHeapOop(ranges));
  EXPECT_EQ(slotCount(hdr(ranges)), 4u);
  Oop high = slotsOf(hdr(ranges))[3];
  EXPECT_TRUE(isSmallInteger(high) ? (uint32_t)smallIntegerValue(high) == profile_nzone_hipc
                                   : byteSize(hdr(high)) == 4 && *(uint32_t *)bytesOf(hdr(high)) == profile_nzone_hipc);
  // Bad arguments.
  struct {
    Oop on, engine, zone;
    int kind;
  } bad[] = {{trueOop(), nilOop(), nilOop(), 5},
             {smi(1), nilOop(), nilOop(), 3},
             {trueOop(), fixedBuffer(engineBytes - 1), fixedBuffer(zoneBytes), 3},
             {trueOop(), fixedBuffer(engineBytes), fixedBuffer(zoneBytes - 4), 3}};
  for (const auto &b : bad) {
    EXPECT_EQ(failure(go("profile:engine:zone:", {b.on, b.engine, b.zone})), PrimitiveErrorCodes(b.kind));
    EXPECT_EQ(collectingProfileData, 0);
  }
  Oop engine = fixedBuffer(engineBytes), zone = fixedBuffer(zoneBytes);
  ASSERT_TRUE(engine && zone);
  uint32_t *zoneCounters = (uint32_t *)bytesOf(hdr(zone));
  uint32_t otherAt = (profile_other_area - profile_nzone_lopc) / 4;
  // More other-samples than one counter holds: the rest goes to the next.
  zoneCounters[otherAt] = 0xFFFFFFF0u;
  EXPECT_EQ(go("profile:engine:zone:", {trueOop(), engine, zone}), nilOop());
  EXPECT_EQ(collectingProfileData, 1);
  for (int i = 0; i < 0x20; i++) incrementProfile(0x10);
  uint32_t sum = vToNMethod(method("TDriver>>sum:"), symbol("sum:"));
  incrementProfile(sum + 0x29);
  incrementProfile(sum + 0x2B);
  incrementProfile(profile_text_lopc + 9);
  EXPECT_EQ(zoneCounters[(sum + 0x28 - profile_nzone_lopc) / 4], 2u);
  EXPECT_EQ(((uint32_t *)bytesOf(hdr(engine)))[2], 1u);
  Oop map = go("profile:engine:zone:", {falseOop(), engine, zone});
  EXPECT_EQ(collectingProfileData, 0);
  EXPECT_EQ(zoneCounters[otherAt], 0xFFFFFFFFu);
  // The profiling timer runs meanwhile: a tick that comes while the test's
  // own C code runs is one more other-sample.
  EXPECT_GE(zoneCounters[otherAt + 1], 0x11u);
  ASSERT_TRUE(isHeapOop(map));
  uint32_t n = slotCount(hdr(map));
  ASSERT_GE(n, 6u);
  EXPECT_EQ(text(slotsOf(hdr(map))[1]), ".NZone");
  EXPECT_EQ(text(slotsOf(hdr(map))[n - 1]), ".NZoneEnd");
  bool sumListed = false;
  for (uint32_t i = 0; i < n; i += 2)
    if (slotsOf(hdr(map))[i + 1] == method("TDriver>>sum:")) sumListed = true;
  EXPECT_TRUE(sumListed);
  // Stopping without buffers answers the map too.
  Oop again = go("profile:engine:zone:", {falseOop(), nilOop(), nilOop()});
  EXPECT_FALSE(failure(again));
}

// Samples taken on another thread (as the Windows profiler thread takes
// them) while the engine thread rebinds the buffers again and again: every
// sample that says it counted is in exactly one buffer, and a buffer handed
// back is not written to any more.
TEST_F(Profiler, SamplesFromAnotherThreadAddUpAcrossRebinds) {
  ASSERT_EQ(go("sum:", {smi(3)}), smi(6));
  setRanges();
  // Two pairs of buffers, kept in the registry (a collection may move their
  // headers): buffer(i, 0) an engine buffer, buffer(i, 1) a zone buffer.
  int slots[2][2];
  for (auto &pair : slots) {
    for (int k = 0; k < 2; k++) {
      Oop b = fixedBuffer(k == 0 ? engineBytes : zoneBytes);
      ASSERT_TRUE(b);
      pair[k] = allocSysOopSlot();
      ASSERT_GE(pair[k], 0);
      registerSysOop(b, pair[k]);
    }
  }
  auto buffer = [&](int i, int k) { return sysOop(slots[i][k]); };
  auto bind = [&](Oop on, int i) { return go("profile:engine:zone:", {on, buffer(i, 0), buffer(i, 1)}); };
  // A word of translated code, a word of the engine, and no range at all.
  const uint32_t pcs[3] = {profile_nzone_lopc + 4, profile_text_lopc + 8, 0};
  auto countsOf = [&](int i) {
    const uint32_t *engine = (const uint32_t *)bytesOf(hdr(buffer(i, 0)));
    const uint32_t *zone = (const uint32_t *)bytesOf(hdr(buffer(i, 1)));
    uint64_t other = 0;
    for (uint32_t w = (profile_other_area - profile_nzone_lopc) / 4; w < zoneBytes / 4; w++) other += zone[w];
    return std::vector<uint64_t>{zone[1], engine[2], other};
  };

  // Only the sampler counts: no profiling timer.
  ProfileTimerHooks savedHooks = profileTimerHooks;
  profileTimerHooks = {nullptr, nullptr};
  std::atomic<bool> done{false};
  uint64_t counted[3] = {};
  std::thread sampler([&] {
    for (uint32_t i = 0; !done.load(); i++) counted[i % 3] += incrementProfile(pcs[i % 3]) ? 1 : 0;
  });
  int bound = 0;
  EXPECT_EQ(bind(trueOop(), 0), nilOop());
  for (int round = 0; round < 3000 && !HasFailure(); round++) {
    int other = 1 - bound;
    EXPECT_EQ(bind(trueOop(), other), nilOop());
    // The buffer just handed back holds still while the other one counts.
    std::vector<uint64_t> handedBack = countsOf(bound);
    std::this_thread::yield();
    EXPECT_EQ(countsOf(bound), handedBack) << "round " << round;
    bound = other;
  }
  EXPECT_FALSE(failure(bind(falseOop(), bound)));
  // A stop with nil buffers while the sampler goes on.
  EXPECT_EQ(bind(trueOop(), 0), nilOop());
  EXPECT_FALSE(failure(go("profile:engine:zone:", {falseOop(), nilOop(), nilOop()})));
  done = true;
  sampler.join();
  profileTimerHooks = savedHooks;
  std::vector<uint64_t> a = countsOf(0), b = countsOf(1);
  for (int k = 0; k < 3; k++) EXPECT_EQ(a[k] + b[k], counted[k]) << "kind " << k;
  EXPECT_GT(counted[0] + counted[1] + counted[2], 0u);
}

}  // namespace
