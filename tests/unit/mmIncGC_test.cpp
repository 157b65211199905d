// The incremental collector on boot heaps: whole cycles in steps of every
// size, the store check and the scavenger during marking, weak objects and
// ephemerons, aborts (primitive 327, overflow, blowAwayIncGC in each state)
// and primitive 449's arguments. The heap verifier, which checks the marking
// invariant while marking and the sweep's while sweeping, runs between
// steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmBecome.h"
#include "mman/mmCompact.h"
#include "mman/mmIncGC.h"
#include "mman/mmOopStack.h"
#include "plat/platform.h"
#include "primHarness.h"
#include "scavengeFixture.h"
#include "stack/vmRequests.h"

namespace {

constexpr uint32_t none = 0xffffffff;
constexpr uint32_t ephemeronFlags = fHasPtrs | fGCSpecial | fEphemeronNotWeak;

std::set<Oop> pendingNow;
void notePending(Oop o) { pendingNow.insert(o); }
// Marked, and its scan done.
bool scanned(Oop o) {
  pendingNow.clear();
  incGCPendingEntries(notePending);
  return isMarked(hdr(o)) && !pendingNow.count(o);
}

std::vector<Oop> queued() {
  std::vector<Oop> entries;
  for (uint32_t a = finalQueue.read; a < finalQueue.write; a += 4) entries.push_back(*(Oop *)(uintptr_t)a);
  return entries;
}

class IncGC : public HeapTest {
 public:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 4000;
    return s;
  }
  void SetUp() override {
    HeapTest::SetUp();
    rootX = registerNewSysOop(oopOf(oldArray(16)));
    ASSERT_GE(rootX, 0);
    weakClass = bootMakeClass("WeakThing", bootClasses.object, cfPointers | cfIndexable | cfWeak | 1);
    put(root(), 15, weakClass);
    // The boot memory's own garbage goes first, so that what a test frees
    // is what it made.
    cycle(none, none);
    abortsBefore = incGCAbortedCount;
  }
  void TearDown() override {
    if (currentIncGCState != incResting) blowAwayIncGC();
    HeapTest::TearDown();
  }

  int rootX = -1;
  Oop weakClass = 0;
  uint64_t abortsBefore = 0;
  ObjectHeader *root() { return hdr(sysOop(rootX)); }

  // One step, then the verifier; answers the step's answer.
  int step(int serve, uint32_t count, uint32_t budget) {
    int done = incMarkSweep(serve, count, budget);
    std::string problems = heapProblems();
    EXPECT_EQ(problems, "") << "after a step in state " << currentIncGCState;
    return problems.empty() ? done : -1;
  }
  // Steps until a cycle completes; answers the steps taken (0 on a fault).
  int cycle(uint32_t count, uint32_t budget, int serve = 0) {
    for (int steps = 1; steps < 1000000; steps++) {
      int done = step(serve, count, budget);
      if (done < 0) return 0;
      if (done == 1) return steps;
    }
    ADD_FAILURE() << "the cycle never completed";
    return 0;
  }
  void stepUntil(bool (*what)(Oop), Oop o) {
    for (int i = 0; i < 100000 && !what(o); i++) ASSERT_GE(step(0, 1, none), 0);
    ASSERT_TRUE(what(o));
  }
  // Starts a cycle that has done nothing but mark and queue the registry.
  void startMarking() {
    ASSERT_EQ(step(0, 0, 0), 0);
    ASSERT_EQ(currentIncGCState, incMarking);
  }

  ObjectHeader *oldNode(std::initializer_list<Oop> slots) {
    ObjectHeader *h = oldArray((uint32_t)slots.size());
    uint32_t i = 0;
    for (Oop s : slots) put(h, i++, s);
    return h;
  }
  ObjectHeader *oldBytes(uint32_t n) {
    return allocInOldSpace(sysOop(byteArrayClassX), 0, n, flagsBytes, 0, 0);
  }
  ObjectHeader *oldWeak(std::initializer_list<Oop> indexed) {
    ObjectHeader *h = allocInOldSpace(weakClass, 1, 4 * (1 + (uint32_t)indexed.size()), fHasPtrs | fGCSpecial,
                                      nilOop(), 0);
    uint32_t i = 1;
    for (Oop s : indexed) put(h, i++, s);
    return h;
  }
  ObjectHeader *oldEphemeron(Oop key, Oop value) {
    ObjectHeader *h = allocInOldSpace(bootClasses.ephemeron, 0, 8, ephemeronFlags, nilOop(), 0);
    put(h, 0, key);
    put(h, 1, value);
    return h;
  }
  bool freed(Oop o) { return hdr(o)->classWord == 0; }
  // More headers than one unmark step covers, so that unmarking takes
  // more than one step.
  void manyHeaders() {
    for (int i = 0; i < 9000; i++) oldBytes(4);
  }

  // A graph of every kind of reference the marker follows, with garbage of
  // every kind beside it; answers the garbage.
  std::vector<Oop> buildMixedHeap(std::vector<Oop> &live) {
    std::vector<Oop> garbage;
    ObjectHeader *chain = oldNode({nilOop()});
    live.push_back(oopOf(chain));
    for (int i = 0; i < 40; i++) {
      ObjectHeader *next = oldNode({oopOf(chain), oopOf(oldBytes(20 + i))});
      live.push_back(oopOf(next));
      live.push_back(slotsOf(next)[1]);
      chain = next;
      garbage.push_back(oopOf(oldNode({oopOf(chain), oopOf(oldBytes(8))})));
      garbage.push_back(slotsOf(hdr(garbage.back()))[1]);
    }
    put(root(), 0, oopOf(chain));
    // A large array (scanned in chunks) that alone keeps its referents.
    ObjectHeader *big = oldArray(9000);
    for (uint32_t i = 0; i < 9000; i += 1000) {
      put(big, i, oopOf(oldBytes(4)));
      live.push_back(slotsOf(big)[i]);
    }
    put(root(), 1, oopOf(big));
    live.push_back(oopOf(big));
    garbage.push_back(oopOf(oldArray(9000)));
    // Reached only through a perm object (the oldRt).
    ObjectHeader *perm = bootAllocPerm(sysOop(arrayClassX), 8, fHasPtrs, nilOop());
    ASSERT_NE_NULL(perm);
    put(perm, 0, oopOf(oldBytes(12)));
    live.push_back(slotsOf(perm)[0]);
    put(root(), 2, oopOf(perm));
    // A cycle of garbage.
    ObjectHeader *a = oldNode({nilOop()}), *b = oldNode({oopOf(a)});
    put(a, 0, oopOf(b));
    garbage.push_back(oopOf(a));
    garbage.push_back(oopOf(b));
    return garbage;
  }
  static void ASSERT_NE_NULL(ObjectHeader *h) { ASSERT_NE(h, nullptr); }
};

TEST_F(IncGC, ACycleInStepsOfAnySizeFreesExactlyTheGarbage) {
  struct Bounds {
    int serve;
    uint32_t count, budget;
  } table[] = {{0, none, none}, {0, 1, none}, {0, none, 64}, {0, 1, 1}, {1, 1, none}, {1, 7, 200}};
  for (const Bounds &b : table) {
    SCOPED_TRACE(testing::Message() << "serve " << b.serve << " count " << b.count << " budget " << b.budget);
    std::vector<Oop> live;
    std::vector<Oop> garbage = buildMixedHeap(live);
    std::vector<std::vector<uint32_t>> before;
    for (Oop o : live) before.push_back({hdr(o)->classWord, byteSize(hdr(o)), hdr(o)->dataPtr});
    uint64_t cycles = numIncGCs;
    int steps = cycle(b.count, b.budget, b.serve);
    ASSERT_GT(steps, 0);
    EXPECT_EQ(numIncGCs, cycles + 1);
    if (b.count == 1) {
      EXPECT_GT(steps, 40);
    }
    for (Oop g : garbage) EXPECT_TRUE(freed(g)) << std::hex << g;
    for (size_t i = 0; i < live.size(); i++)
      EXPECT_EQ(before[i], (std::vector<uint32_t>{hdr(live[i])->classWord, byteSize(hdr(live[i])), hdr(live[i])->dataPtr}));
    EXPECT_EQ(currentIncGCState, incResting);
    // The next cycle finds nothing more to free but the (emptied) segments
    // of its own four lists.
    ASSERT_GT(cycle(none, none), 0);
    EXPECT_EQ(incSweepCounts.objectsFreed, 4u);
  }
}

TEST_F(IncGC, AnObjectStoredIntoAScannedObjectDuringMarkingSurvives) {
  // The object moves from a holder not yet scanned (at the end of a chain)
  // to one already scanned: only the store check can tell the marker.
  ObjectHeader *x = oldBytes(16), *later = oldNode({oopOf(x)}), *chain = later;
  for (int i = 0; i < 50; i++) chain = oldNode({oopOf(chain)});
  ObjectHeader *early = oldNode({nilOop()});
  put(root(), 4, oopOf(chain));
  put(root(), 10, oopOf(early));  // scanned before slot 4's chain
  startMarking();
  stepUntil(scanned, oopOf(early));
  ASSERT_FALSE(isMarked(x));
  ASSERT_FALSE(isMarked(later));
  put(early, 0, oopOf(x));
  put(later, 0, nilOop());
  EXPECT_TRUE(isMarked(x)) << "marked at the store";
  ASSERT_GT(cycle(1, none), 0);
  EXPECT_FALSE(freed(oopOf(x)));
  EXPECT_EQ(slotsOf(early)[0], oopOf(x));
  EXPECT_FALSE(freed(oopOf(later)));
}

TEST_F(IncGC, AWeakReferentThatDiesWhileMarkingIsTombstonedAndQueued) {
  ObjectHeader *referent = oldBytes(8), *kept = oldBytes(8);
  ObjectHeader *weak = oldWeak({oopOf(referent), oopOf(kept), smallIntegerOop(5)});
  put(root(), 3, oopOf(weak));
  put(root(), 4, oopOf(referent));
  put(root(), 5, oopOf(kept));
  startMarking();
  put(root(), 4, nilOop());
  ASSERT_GT(cycle(1, none), 0);
  EXPECT_EQ(slotsOf(weak)[1], sysOop(weakTombstoneOopX));
  EXPECT_EQ(slotsOf(weak)[2], oopOf(kept));
  EXPECT_EQ(slotsOf(weak)[3], smallIntegerOop(5));
  EXPECT_TRUE(freed(oopOf(referent)));
  std::vector<Oop> q = queued();
  EXPECT_EQ(std::count(q.begin(), q.end(), oopOf(weak)), 1);
  EXPECT_GE(incGCStats.weakNilCount, 1u);
}

TEST_F(IncGC, EphemeronsKeepValuesOnlyWhileTheirKeysLive) {
  ObjectHeader *key = oldBytes(4), *value = oldBytes(4);
  ObjectHeader *lonelyKey = oldBytes(4), *lonelyValue = oldNode({oopOf(lonelyKey)});
  ObjectHeader *reached = oldEphemeron(oopOf(key), oopOf(value));
  ObjectHeader *onlyThroughIt = oldEphemeron(oopOf(lonelyKey), oopOf(lonelyValue));
  put(root(), 3, oopOf(reached));
  put(root(), 4, oopOf(onlyThroughIt));
  put(root(), 5, oopOf(key));
  ASSERT_GT(cycle(1, none), 0);
  // Both keep key and value; only the one whose key nothing else reaches is
  // queued, with its ephemeron bits cleared.
  for (ObjectHeader *h : {key, value, lonelyKey, lonelyValue}) EXPECT_FALSE(freed(oopOf(h)));
  std::vector<Oop> q = queued();
  EXPECT_EQ(std::count(q.begin(), q.end(), oopOf(onlyThroughIt)), 1);
  EXPECT_EQ(std::count(q.begin(), q.end(), oopOf(reached)), 0);
  EXPECT_FALSE(isEphemeron(onlyThroughIt));
  EXPECT_TRUE(isEphemeron(reached));
}

TEST_F(IncGC, AScavengeDuringMarkingMarksWhatItTenuresForScannedHolders) {
  ObjectHeader *holder = oldNode({nilOop()}), *unscanned = oldNode({nilOop()});
  put(root(), 3, oopOf(holder));
  startMarking();
  stepUntil(scanned, oopOf(holder));
  ObjectHeader *young = newNode({oopOf(newNode({}))});
  put(holder, 0, oopOf(young));
  put(unscanned, 0, oopOf(newNode({})));
  ASSERT_EQ(scavengeTenuringEveryone(), 1);
  EXPECT_EQ(heapProblems(), "");
  ObjectHeader *tenured = hdr(slotsOf(holder)[0]);
  ASSERT_TRUE(isOldObj(tenured));
  EXPECT_TRUE(isMarked(tenured));
  EXPECT_TRUE(isMarked(hdr(slotsOf(tenured)[0])));
  EXPECT_FALSE(isMarked(hdr(slotsOf(unscanned)[0])));
  Oop garbage = slotsOf(unscanned)[0];
  ASSERT_GT(cycle(3, none), 0);
  EXPECT_FALSE(freed(oopOf(tenured)));
  EXPECT_FALSE(freed(slotsOf(tenured)[0]));
  EXPECT_TRUE(freed(garbage));
  EXPECT_TRUE(freed(oopOf(unscanned)));
}

TEST_F(IncGC, BecomeAndKindChangesWhileMarkingLoseNothing) {
  ObjectHeader *scannedHolder = oldNode({nilOop()}), *other = oldNode({nilOop()});
  ObjectHeader *hidden = oldBytes(4), *weakTarget = oldBytes(4);
  put(other, 0, oopOf(hidden));
  put(root(), 3, oopOf(scannedHolder));
  put(root(), 4, oopOf(other));
  startMarking();
  stepUntil(scanned, oopOf(scannedHolder));
  // An unscanned object's contents move into a scanned header, and its
  // header then drops out of the graph.
  ASSERT_EQ(exchangeObjects(oopOf(scannedHolder), oopOf(other)), 1);
  EXPECT_TRUE(isMarked(hidden));
  put(root(), 4, nilOop());
  // A scanned strong object becomes weak: its indexed referent no longer
  // keeps anything, and it is listed for the weak phase.
  ObjectHeader *becomesWeak = allocInOldSpace(weakClass, 1, 8, fHasPtrs, nilOop(), 0);
  put(becomesWeak, 1, oopOf(weakTarget));
  put(root(), 5, oopOf(becomesWeak));
  stepUntil(scanned, oopOf(becomesWeak));
  becomesWeak->flags |= fGCSpecial;
  incGCObjWeaknessChanged(becomesWeak, 1);
  ASSERT_GT(cycle(2, none), 0);
  EXPECT_FALSE(freed(oopOf(hidden)));
  EXPECT_EQ(slotsOf(scannedHolder)[0], oopOf(hidden));
  // Marked before it turned weak, the target lives this cycle.
  EXPECT_FALSE(freed(oopOf(weakTarget)));
  ASSERT_GT(cycle(none, none), 0);
  EXPECT_EQ(slotsOf(becomesWeak)[1], sysOop(weakTombstoneOopX));
}

TEST_F(IncGC, PermObjectsMadeAfterTheOldRtWalkKeepWhatTheyReferTo) {
  // Once the walk is done, nothing rescans the oldRt: the allocation of a
  // perm object (basicNew in perm space, a perm copy) must itself mark the
  // unmarked old objects it refers to, or the sweep frees them under it.
  Oop cls = bootMakeClass("LatePerm", bootClasses.object, cfPointers | 2);
  ObjectHeader *referent = oldBytes(8), *source = oldNode({oopOf(referent)});
  ObjectHeader *later = oldNode({cls, oopOf(source)}), *chain = later;
  for (int i = 0; i < 50; i++) chain = oldNode({oopOf(chain)});
  put(root(), 4, oopOf(chain));
  startMarking();
  for (int i = 0; i < 100000 && !incGCOldRtWalkDone(); i++) ASSERT_GE(step(0, 1, none), 0);
  ASSERT_TRUE(incGCOldRtWalkDone());
  ASSERT_FALSE(isMarked(hdr(cls)));
  ASSERT_FALSE(isMarked(referent));
  PrimOutcome made = callPrimitive(320, cls), copied = callPrimitive(533, oopOf(source));
  ASSERT_FALSE(made.failed);
  ASSERT_FALSE(copied.failed);
  ASSERT_TRUE(isPermObj(hdr(made.value)));
  put(root(), 5, made.value);
  put(root(), 6, copied.value);
  put(later, 0, nilOop());
  put(later, 1, nilOop());
  ASSERT_GT(cycle(1, none), 0);
  EXPECT_FALSE(freed(cls));
  EXPECT_EQ(hdr(made.value)->classWord, cls);
  EXPECT_FALSE(freed(oopOf(referent)));
  EXPECT_TRUE(freed(oopOf(source)));
  ASSERT_GT(cycle(none, none), 0);
  EXPECT_FALSE(freed(cls));
}

TEST_F(IncGC, Primitive327AbortsOnlyMarking) {
  // Outside marking it fails with entry 0.
  PrimOutcome o = callPrimitive(327, nilOop());
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.value, PrimitiveErrorCodes(pfGeneric));
  ObjectHeader *garbage = oldNode({nilOop()});
  manyHeaders();
  startMarking();
  ASSERT_GE(step(0, 5, none), 0);
  o = callPrimitive(327, smallIntegerOop(9));
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.value, smallIntegerOop(9));
  EXPECT_EQ(currentIncGCState, incAborting);
  EXPECT_EQ(incGCAbortedCount, abortsBefore + 1);
  EXPECT_TRUE(callPrimitive(327, nilOop()).failed) << "while unmarking";
  // Steps unmark (the verifier sees no mark left in 'r'); the next cycle
  // starts afresh and frees what the aborted one could not.
  while (currentIncGCState == incAborting) ASSERT_GE(step(0, 1, none), 0);
  EXPECT_EQ(currentIncGCState, incResting);
  EXPECT_FALSE(freed(oopOf(garbage)));
  ASSERT_GT(cycle(none, none), 0);
  EXPECT_TRUE(freed(oopOf(garbage)));
}

TEST_F(IncGC, BlowAwayEndsEveryStateAndCountsAnAbort) {
  struct Case {
    char state;
    bool frees;  // the cycle's garbage is freed
  } table[] = {{incMarking, false}, {incAborting, false}, {incSweeping, true}, {incResting, false}};
  for (const Case &c : table) {
    SCOPED_TRACE(c.state);
    ObjectHeader *garbage = oldNode({oopOf(oldBytes(4))});
    if (c.state == incAborting) manyHeaders();
    if (c.state != incResting) startMarking();
    if (c.state == incAborting) undoIncMark(0, 0);
    while (c.state == incSweeping && currentIncGCState != incSweeping) ASSERT_GE(step(0, 1, none), 0);
    ASSERT_EQ(currentIncGCState, c.state);
    uint64_t aborts = incGCAbortedCount, cycles = numIncGCs;
    blowAwayIncGC();
    EXPECT_EQ(currentIncGCState, incResting);
    EXPECT_EQ(heapProblems(), "");
    EXPECT_EQ(incGCAbortedCount, aborts + (c.state != incResting));
    EXPECT_EQ(numIncGCs, cycles + (c.state == incSweeping));
    EXPECT_EQ(freed(oopOf(garbage)), c.frees);
    EXPECT_EQ(incGCStats.markCount, 0u);
    EXPECT_EQ(incSweepCounts.objectsFreed, 0u);
    ASSERT_GT(cycle(none, none), 0);
  }
}

TEST_F(IncGC, NoRoomForTheListsAbortsTheCycle) {
  // The mark stack needs a second segment when the root's scan pushes more
  // than a segment holds.
  ObjectHeader *many = oldArray(1500);
  for (uint32_t i = 0; i < 1500; i++) put(many, i, oopOf(oldNode({nilOop()})));
  put(root(), 3, oopOf(many));
  struct Case {
    const char *name;
    bool exhaustFirst;  // before the cycle: its first segments cannot be had
  } table[] = {{"stack segment", false}, {"first segments", true}};
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    ObjectHeader *fill = oldArray(1);
    if (!c.exhaustFirst) startMarking();
    std::vector<Oop> taken;
    for (uint32_t words = 1u << 22; words; words /= 2)
      while (ObjectHeader *h = allocInOldSpace(sysOop(byteArrayClassX), 0, words * 4, flagsBytes, noFill, 1))
        taken.push_back(oopOf(h));
    EXPECT_EQ(step(0, none, none), 0);
    EXPECT_EQ(currentIncGCState, incAborting);
    // Unmarking needs no memory; a cycle with room frees what was taken.
    while (currentIncGCState == incAborting) ASSERT_GE(step(0, 100, none), 0);
    // Room again, contiguous as the flush of new space wants it.
    ASSERT_TRUE(growOldSpace((int32_t)(osReserveSlots + 100000)));
    ASSERT_GT(cycle(none, none), 0);
    for (Oop t : taken) EXPECT_TRUE(freed(t));
    EXPECT_TRUE(freed(oopOf(fill)));
  }
}

TEST_F(IncGC, Primitive449RefusesBadArgumentsBeforeAnyStep) {
  // (Its successful calls commit, so they run in translated code.)
  Oop bytes = oopOf(oldBytes(4));
  struct Case {
    Oop serve, count, budget;
  } table[] = {
      {nilOop(), nilOop(), nilOop()},         {smallIntegerOop(1), nilOop(), nilOop()},
      {trueOop(), falseOop(), nilOop()},      {trueOop(), nilOop(), characterOop(65)},
      {falseOop(), bytes, nilOop()},          {falseOop(), smallIntegerOop(3), trueOop()},
  };
  for (const Case &c : table) {
    PrimOutcome o = callPrimitive(449, nilOop(), {c.serve, c.count, c.budget});
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.value, PrimitiveErrorCodes(pfBadArgument));
    EXPECT_EQ(o.failNumArgs, 3u);
    EXPECT_EQ(currentIncGCState, incResting);
  }
}

TEST_F(IncGC, ServedStepsHandleRequestsAndYieldToAProcessSwitch) {
  static int served;
  served = 0;
  RequestServer saved = requestServers[reqTimer], savedSwitch = requestServers[reqProcessSwitch];
  requestServers[reqTimer] = [] {
    served++;
    setRequest(reqProcessSwitch);
  };
  requestServers[reqProcessSwitch] = nullptr;
  std::vector<Oop> live;
  buildMixedHeap(live);
  startMarking();
  uint64_t marked = incGCStats.markCount;
  setRequest(reqTimer);
  ASSERT_GE(step(1, none, none), 0);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(currentIncGCState, incMarking) << "the step stopped for the switch";
  EXPECT_LT(incGCStats.markCount - marked, 5u);
  clearRequest(reqProcessSwitch);
  anyAck = anyReq;
  requestServers[reqTimer] = saved;
  requestServers[reqProcessSwitch] = savedSwitch;
  ASSERT_GT(cycle(none, none, 1), 0);
}

TEST_F(IncGC, CountersReachTheStatisticsAndTheUsageLine) {
  ObjectHeader *weak = oldWeak({oopOf(oldBytes(4))});
  put(root(), 3, oopOf(weak));
  uint64_t cycles = numIncGCs;
  ASSERT_GT(cycle(none, none), 0);
  EXPECT_GT(incGCStats.markCount, 10u);
  EXPECT_GT(incGCStats.markBytes, 100u);
  EXPECT_GE(incGCStats.weakCount, 1u);
  EXPECT_EQ(incGCStats.weakNilCount, incGCStats.weakCount);
  EXPECT_EQ(numIncGCs, cycles + 1);
  Oop statsClass = bootMakeClass("Stats", bootClasses.object, cfPointers | cfIndexable | 70);
  PrimOutcome o = callPrimitive(326, statsClass, {falseOop()});
  ASSERT_FALSE(o.failed);
  Oop *s = slotsOf(hdr(o.value));
  EXPECT_EQ(s[23], characterOop('r'));
  EXPECT_EQ(s[24], smallIntegerOop((int32_t)incGCStats.markCount));
  EXPECT_EQ(s[25], smallIntegerOop((int32_t)incGCStats.markBytes));
  EXPECT_EQ(s[26], smallIntegerOop((int32_t)incGCStats.weakCount));
  EXPECT_EQ(s[27], smallIntegerOop((int32_t)incGCStats.weakBytes));
  EXPECT_EQ(s[29], smallIntegerOop((int32_t)incGCStats.weakNilCount));
  EXPECT_EQ(s[30], smallIntegerOop((int32_t)incGCStats.weakNilBytes));
  EXPECT_EQ(s[45], smallIntegerOop((int32_t)numIncGCs));
  EXPECT_EQ(s[67], smallIntegerOop((int32_t)incGCAbortedCount));
  EXPECT_EQ(s[68], smallIntegerOop((int32_t)incGCMarkStackOverflows));
  char buffer[200] = {};
  FILE *f = fmemopen(buffer, sizeof buffer, "w");
  numIncGCs = 5000000000ull;
  incGCMarkStackOverflows = 2;
  incGCAbortedCount = 3;
  printIGCUsageTo(f);
  fclose(f);
  EXPECT_STREQ(buffer, "IGCs: 5000000000, mark stack overflows: 2, aborts: 3\n");
}

TEST_F(IncGC, UnknownStatesAreFatal) {
  auto run = [](void (*body)()) {
    dup2(2, 1);
    body();
  };
  EXPECT_EXIT(run([] {
                currentIncGCState = 'q';
                incMarkSweep(0, none, none);
              }),
              testing::ExitedWithCode(9), "incMarkSweep: incremental GC in unknown state");
  EXPECT_EXIT(run([] {
                currentIncGCState = 'q';
                blowAwayIncGC();
              }),
              testing::ExitedWithCode(9), "blowAwayIncGC: incremental GC in unknown state");
  EXPECT_EXIT(run([] {
                currentIncGCState = incSweeping;
                undoIncMark(0, none);
              }),
              testing::ExitedWithCode(9), "undoIncMark: incremental GC in wrong state");
}

}  // namespace
