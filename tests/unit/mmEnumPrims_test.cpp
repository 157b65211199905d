// The enumeration primitives and the scans behind them, across every space:
// new, old and perm objects, bodies in large and fixed space, objects made
// and freed between calls. The primitives that scavenge or give frames
// contexts commit, so they run from a method through the glue.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mman/mmIncGC.h"
#include "mman/mmOopStack.h"
#include "mman/mmRecycle.h"
#include "mman/mmRt.h"
#include "mman/mmScan.h"
#include "mman/mmScavenge.h"
#include "primFixture.h"
#include "stack/stackFrame.h"

namespace {

using OopSet = std::set<Oop>;

class Enumeration : public NativePrimTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 8192;
    return s;
  }
  void SetUp() override {
    NativePrimTest::SetUp();
    blob = bootMakeClass("Blob", bootClasses.object, cfIndexable);
    thing = bootMakeClass("Thing", bootClasses.object, cfPointers | 2);
    roots = hdr(oldObjectOfClass(sysOop(arrayClassX), std::vector<Oop>(64, nilOop())));
  }

  // Objects the test keeps: slots of an old Array, which every scavenge updates.
  ObjectHeader *roots = nullptr;
  uint32_t kept = 0;
  Oop blob = 0, thing = 0;
  uint32_t keep(Oop o) {
    storeSlot(roots, kept, o, "test", 0);
    return kept++;
  }
  Oop root(uint32_t i) { return slotsOf(roots)[i]; }
  void drop(uint32_t i) { storeSlot(roots, i, nilOop(), "test", 0); }
  // The kept objects at those indexes.
  OopSet kinds(std::initializer_list<uint32_t> indexes) {
    OopSet s;
    for (uint32_t i : indexes) s.insert(root(i));
    return s;
  }

  // A Blob (byte class) instance in each place a body or header can lie.
  struct Places {
    uint32_t young, old, perm, large, fixed, oldLarge;
  };
  Places blobsEverywhere() {
    Places p;
    p.young = keep(bytesOfClass(blob, {1, 2, 3}));
    p.old = keep(oopOf(allocInOldSpace(blob, 0, 2016, flagsBytes, 0, 1)));
    p.perm = keep(oopOf(bootAllocPerm(blob, 5, flagsBytes, 0)));
    p.large = keep(oopOf(allocInLargeSpace(blob, 4000, flagsBytes, 0)));
    p.fixed = keep(oopOf(allocInFixedSpace(blob, 100, flagsBytes, 0)));
    // A large body whose header was tenured.
    uint32_t l = keep(oopOf(allocInLargeSpace(blob, 3000, flagsBytes, 0)));
    EXPECT_EQ(scavengeTenuringTheseObjs(root(l), root(l)), 1);
    p.oldLarge = l;
    EXPECT_TRUE(isOldObj(hdr(root(p.oldLarge))));
    EXPECT_EQ(sizeCode(hdr(root(p.oldLarge))), sizeCodeLarge);
    return p;
  }

  static OopSet elements(Oop a) {
    OopSet s;
    for (uint32_t i = 0, n = slotCount(hdr(a)); i < n; i++) s.insert(slotsOf(hdr(a))[i]);
    return s;
  }
  // A collection primitive's answer, checked for its shape.
  OopSet collection(uint32_t prim, Oop receiver, std::vector<Oop> args, bool weak = false) {
    PrimOutcome out = runPrim(prim, receiver, args);
    EXPECT_FALSE(out.failed) << prim;
    if (out.failed) return {};
    EXPECT_EQ(hdr(out.value)->classWord, sysOop(weak ? weakArrayClassX : arrayClassX)) << prim;
    EXPECT_EQ(isWeak(hdr(out.value)), weak) << prim;
    OopSet s = elements(out.value);
    EXPECT_EQ(s.size(), slotCount(hdr(out.value))) << prim << ": an object is listed twice";
    return s;
  }
  // The instances that 77 and then 78 step through.
  OopSet stepped(Oop cls) {
    OopSet s;
    PrimOutcome first = runPrim(77, cls);
    for (PrimOutcome out = first; !out.failed; out = callPrimitive(78, out.value)) {
      EXPECT_TRUE(s.insert(out.value).second) << "stepped twice onto an object";
      if (s.size() > 100000) break;
    }
    return s;
  }
};

// ---- The scans.

TEST_F(Enumeration, ScanCountsBeyondItsBuffer) {
  for (int i = 0; i < 25; i++) keep(i % 3 ? objectOfClass(thing, {si(i), nilOop()}) : oldObjectOfClass(thing, {si(i), nilOop()}));
  Oop buffer[10] = {};
  EXPECT_EQ(scanObjectMemory(thing, hasClass, buffer, buffer + 10), -25);
  for (Oop b : buffer) EXPECT_EQ(hdr(b)->classWord, thing);
  Oop all[25];
  EXPECT_EQ(scanObjectMemory(thing, hasClass, all, all + 25), 25);
  EXPECT_EQ(OopSet(all, all + 25), kinds({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          21, 22, 23, 24}));
}

TEST_F(Enumeration, ScansSeeOnlyLiveObjects) {
  uint32_t a = keep(oldObjectOfClass(thing, {si(1), nilOop()}));
  uint32_t b = keep(oldObjectOfClass(thing, {si(2), nilOop()}));
  uint32_t c = keep(objectOfClass(thing, {si(3), nilOop()}));
  // Freed: an old header goes on the free list, a new one becomes a filler.
  Oop freedOld = root(b), freedNew = root(c);
  drop(b);
  drop(c);
  recycleObj(hdr(freedOld));
  recycleObj(hdr(freedNew));
  Oop found[4];
  EXPECT_EQ(scanObjectMemory(thing, hasClass, found, found + 4), 1);
  EXPECT_EQ(found[0], root(a));
  // While an incremental sweep runs, an unmarked old object above its
  // cursor is garbage not yet freed; a marked one lives.
  uint32_t d = keep(oldObjectOfClass(thing, {si(4), nilOop()}));
  uint32_t saved = incSweepCursor;
  incSweepCursor = std::min(root(a), root(d));
  EXPECT_EQ(scanObjectMemory(thing, hasClass, found, found + 4), 0);
  hdr(root(d))->flags |= fMarked;
  EXPECT_EQ(scanObjectMemory(thing, hasClass, found, found + 4), 1);
  EXPECT_EQ(found[0], root(d));
  hdr(root(d))->flags &= ~fMarked;
  incSweepCursor = saved;
}

TEST_F(Enumeration, ReferrersOfNewOldAndPermTargets) {
  Oop young = byteString("young"), old = oopOf(allocInOldSpace(blob, 0, 1, flagsBytes, 0, 1));
  Oop perm = oopOf(bootAllocPerm(blob, 1, flagsBytes, 0));
  for (Oop target : {young, old, perm}) {
    OopSet expected;
    expected.insert(oldObjectOfClass(sysOop(arrayClassX), {target}));
    expected.insert(array({si(1), target}));
    ObjectHeader *p = bootAllocPerm(sysOop(arrayClassX), 4, flagsPointers, nilOop());
    storeSlot(p, 0, target, "test", 0);
    expected.insert(oopOf(p));
    for (Oop e : expected) keep(e);
    Oop found[8];
    int32_t n = scanReferentsOf(target, oopInObj, found, found + 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(OopSet(found, found + 3), expected);
  }
}

TEST_F(Enumeration, SearchOrderIsPermThenOldTables) {
  uint32_t p1 = keep(oopOf(bootAllocPerm(thing, 8, flagsPointers, nilOop())));
  uint32_t p2 = keep(oopOf(bootAllocPerm(thing, 8, flagsPointers, nilOop())));
  uint32_t o1 = keep(oldObjectOfClass(thing, {nilOop(), nilOop()}));
  ASSERT_EQ(growOldSpace(1000), 1);
  uint32_t o2 = keep(oopOf(allocInOldSpace(thing, 0, 8, flagsPointers, nilOop(), 1)));
  uint32_t young = keep(objectOfClass(thing, {nilOop(), nilOop()}));
  // Within a table the lowest header comes first; later headers lie lower.
  std::vector<Oop> order;
  for (ObjectHeader *h = searchObjectMemory(0, thing, hasClass); h; h = searchObjectMemory(oopOf(h), thing, hasClass))
    order.push_back(oopOf(h));
  std::vector<Oop> perm = {std::min(root(p1), root(p2)), std::max(root(p1), root(p2))};
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(std::vector<Oop>(order.begin(), order.begin() + 2), perm);
  EXPECT_EQ(OopSet(order.begin() + 2, order.end()), kinds({o1, o2}));
  // A new start object starts at the beginning of perm space.
  EXPECT_EQ(oopOf(searchObjectMemory(root(young), thing, hasClass)), perm[0]);
}

// ---- Stepwise primitives.

TEST_F(Enumeration, StepwiseInstancesAcrossEverySpace) {
  Places p = blobsEverywhere();
  // 77 tenures the new instances first: every instance is stepped through.
  {
    OopSet got = stepped(blob);
    EXPECT_EQ(got, kinds({p.young, p.old, p.perm, p.large, p.fixed, p.oldLarge}));
  }
  EXPECT_TRUE(isOldObj(hdr(root(p.young))));
  EXPECT_TRUE(isOldObj(hdr(root(p.fixed))));
  EXPECT_EQ(sizeCode(hdr(root(p.fixed))), sizeCodeFixed);
  EXPECT_EQ(heapProblems(), "");
  // Freed between calls, and new ones made.
  Oop gone = root(p.old), goneLarge = root(p.oldLarge);
  drop(p.old);
  drop(p.oldLarge);
  recycleObj(hdr(gone));
  recycleObj(hdr(goneLarge));
  uint32_t fresh = keep(bytesOfClass(blob, {9}));
  uint32_t freshFixed = keep(oopOf(allocInFixedSpace(blob, 10, flagsBytes, 0)));
  {
    OopSet got = stepped(blob);
    EXPECT_EQ(got, kinds({p.young, p.perm, p.large, p.fixed, fresh, freshFixed}));
  }
  // No instance at all; 78 on an immediate.
  EXPECT_TRUE(failedWith(runPrim(77, thing), err(pfGeneric)));
  EXPECT_TRUE(failedWith(callPrimitive(78, si(1)), err(pfWrongClass)));
  // 78 on a new object starts again at the beginning of perm space.
  Oop young = bytesOfClass(blob, {1});
  EXPECT_TRUE(answered(callPrimitive(78, young), root(p.perm)));
}

TEST_F(Enumeration, StepwiseObjectsAndReferrers) {
  uint32_t target = keep(oldObjectOfClass(thing, {si(1), si(2)}));
  uint32_t holder = keep(oldObjectOfClass(sysOop(arrayClassX), {root(target)}));
  uint32_t youngHolder = keep(array({root(target), si(0)}));
  // 197 tenures the new referrers, then searches; 198 goes on.
  OopSet referrers;
  for (PrimOutcome out = runPrim(197, root(target)); !out.failed; out = callPrimitive(198, root(target), {out.value}))
    referrers.insert(out.value);
  // Besides the holders and the test's roots: the primitive's activation,
  // whose context and stack hold the receiver.
  for (Oop o : {root(holder), root(youngHolder), oopOf(roots)}) EXPECT_TRUE(referrers.count(o));
  for (Oop o : referrers)
    if (o != root(holder) && o != root(youngHolder) && o != oopOf(roots)) {
      EXPECT_TRUE(classOf(o) == sysOop(methodContextClassX) || classOf(o) == sysOop(arrayClassX));
    }
  EXPECT_TRUE(isOldObj(hdr(root(youngHolder))));
  EXPECT_TRUE(failedWith(callPrimitive(198, root(target), {si(1)}), err(pfBadArgument)));
  // 530 then 531 and 163 walk every object of perm and old space.
  PrimOutcome first = runPrim(530, nilOop());
  ASSERT_FALSE(first.failed);
  OopSet walked531, walked163;
  for (PrimOutcome out = first; !out.failed; out = callPrimitive(531, out.value)) walked531.insert(out.value);
  for (PrimOutcome out = first; !out.failed; out = callPrimitive(163, nilOop(), {out.value})) walked163.insert(out.value);
  EXPECT_EQ(walked531, walked163);
  Oop all[20000];
  int32_t n = scanObjectMemory(0, anyObject, all, all + 20000);
  ASSERT_GT(n, 0);
  OopSet nonNew;
  for (int32_t i = 0; i < n; i++)
    if (!isNewAddress(all[i]) && !isEngineStorage(hdr(all[i]))) nonNew.insert(all[i]);
  EXPECT_EQ(walked531, nonNew);
  EXPECT_TRUE(walked531.count(root(target)) && walked531.count(root(holder)) && walked531.count(sysOopRegistryOop));
  EXPECT_TRUE(failedWith(callPrimitive(531, chr(1)), err(pfWrongClass)));
  EXPECT_TRUE(failedWith(callPrimitive(163, nilOop(), {si(1)}), err(pfBadArgument)));
}

// The oop stacks' segments (the oldRt's, and the incremental collector's
// while it marks) and the rt's table are ByteArrays whose words the
// collectors read as references: no enumeration hands one out, while a
// ByteArray of a segment's size that the image made is found as usual.
TEST_F(Enumeration, EngineStorageIsNeverHandedOut) {
  ObjectHeader *perm = bootAllocPerm(sysOop(arrayClassX), 1, flagsPointers, nilOop());
  keep(oopOf(perm));
  storeSlot(perm, 0, oldObjectOfClass(thing, {si(1), si(2)}), "test", 0);
  ASSERT_TRUE(oldRtOop);
  Oop byteArray = sysOop(byteArrayClassX);
  uint32_t mine = keep(oopOf(allocInOldSpace(byteArray, 0, oopStackSegBytes, flagsBytes, 0, 1)));
  uint32_t young = keep(bytesOfClass(byteArray, {1, 2}));
  EXPECT_FALSE(isEngineStorage(hdr(root(mine))));
  incMarkSweep(0, 0, 0);  // a cycle starts: its work lists exist
  ASSERT_EQ(currentIncGCState, incMarking);
  OopSet storage;
  Oop all[20000];
  int32_t n = scanObjectMemory(0, anyObject, all, all + 20000);
  ASSERT_GT(n, 0);
  for (int32_t i = 0; i < n; i++)
    if (isEngineStorage(hdr(all[i]))) storage.insert(all[i]);
  EXPECT_TRUE(storage.count(rt.table));
  EXPECT_TRUE(storage.count(oldRtOop));
  EXPECT_GE(storage.size(), 6u) << "the rt's table, the oldRt and the four work lists";
  auto hidden = [&](const OopSet &found) {
    for (Oop o : found)
      if (storage.count(o)) return false;
    return true;
  };
  OopSet instances = collection(402, byteArray, {falseOop()});
  EXPECT_TRUE(instances.count(root(mine)) && instances.count(root(young)));
  EXPECT_TRUE(hidden(instances));
  EXPECT_TRUE(hidden(collection(440, nilOop(), {array({byteArray}), trueOop()}, true)));
  EXPECT_TRUE(hidden(collection(404, nilOop(), {falseOop()})));
  OopSet steps = stepped(byteArray);
  EXPECT_TRUE(steps.count(root(mine)));
  EXPECT_TRUE(hidden(steps));
  OopSet walked;
  for (PrimOutcome out = runPrim(530, nilOop()); !out.failed; out = callPrimitive(531, out.value)) walked.insert(out.value);
  EXPECT_TRUE(walked.count(root(mine)));
  EXPECT_TRUE(hidden(walked));
  EXPECT_EQ(currentIncGCState, incMarking);
  EXPECT_EQ(heapProblems(), "");
  blowAwayIncGC();
}

// With a request pending, the stepwise answers go out through a commit
// that serves it.
TEST_F(Enumeration, PendingRequestsAreServedOnTheWayOut) {
  static int served;
  served = 0;
  RequestServer saved = requestServers[reqUserPoll];
  requestServers[reqUserPoll] = [] { served++; };
  uint32_t a = keep(oldObjectOfClass(thing, {si(1), si(2)}));
  uint32_t b = keep(oldObjectOfClass(thing, {si(3), root(a)}));
  Oop first = oopOf(searchObjectMemory(0, thing, hasClass));
  Oop second = oopOf(searchObjectMemory(first, thing, hasClass));
  setRequest(reqUserPoll);
  EXPECT_TRUE(answered(runPrim(78, first), second));
  EXPECT_EQ(served, 1);
  setRequest(reqUserPoll);
  PrimOutcome out = runPrim(198, root(a), {oopOf(searchObjectMemory(0, 0, anyObject))});
  EXPECT_TRUE(!out.failed && (out.value == root(b) || out.value == oopOf(roots)));
  EXPECT_EQ(served, 2);
  EXPECT_EQ(anyReq, anyAck);
  requestServers[reqUserPoll] = saved;
}

// 77 on the method-context class finds activations that existed only as
// frames: they get contexts, are tenured and match by the marker class word.
TEST_F(Enumeration, FirstInstanceOfTheContextClass) {
  PrimOutcome out = runPrim(77, sysOop(methodContextClassX));
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(classOf(out.value), sysOop(methodContextClassX));
  EXPECT_TRUE(isOldObj(hdr(out.value)));
  EXPECT_EQ(hdr(out.value)->classWord, hybridMethodContextClassWord);
}

// ---- Collections.

TEST_F(Enumeration, AllInstancesAcrossEverySpace) {
  Places p = blobsEverywhere();
  {
    OopSet got = collection(402, blob, {falseOop()});
    EXPECT_EQ(got, kinds({p.young, p.old, p.perm, p.large, p.fixed, p.oldLarge}));
  }
  {
    OopSet got = collection(440, nilOop(), {array({thing, blob}), trueOop()}, true);
    EXPECT_EQ(got, kinds({p.young, p.old, p.perm, p.large, p.fixed, p.oldLarge}));
  }
  EXPECT_EQ(heapProblems(), "");
  // Freed and made between calls.
  Oop gone = root(p.perm), goneFixed = root(p.fixed);
  drop(p.perm);
  drop(p.fixed);
  recycleObj(hdr(gone));
  recycleObj(hdr(goneFixed));
  uint32_t fresh = keep(oopOf(allocInFixedSpace(blob, 7, flagsBytes, 0)));
  uint32_t things = keep(objectOfClass(thing, {si(0), si(0)}));
  {
    OopSet got = collection(402, blob, {trueOop()}, true);
    EXPECT_EQ(got, kinds({p.young, p.old, p.large, p.oldLarge, fresh}));
  }
  {
    OopSet got = collection(440, nilOop(), {array({thing, blob}), falseOop()});
    EXPECT_EQ(got, kinds({p.young, p.old, p.large, p.oldLarge, fresh, things}));
  }
  OopSet everything = collection(404, nilOop(), {falseOop()});
  for (uint32_t i : {p.young, p.old, p.large, p.oldLarge, fresh, things}) EXPECT_TRUE(everything.count(root(i))) << i;
  EXPECT_FALSE(everything.count(gone) && hdr(gone)->classWord == blob);
  EXPECT_TRUE(everything.count(sysOopRegistryOop));
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(Enumeration, ContextClassesAndTheirStacks) {
  // Every activation, the primitive's own included, has a context to be found.
  OopSet contexts = collection(402, sysOop(methodContextClassX), {falseOop()});
  ASSERT_FALSE(contexts.empty());
  for (Oop c : contexts) EXPECT_EQ(classOf(c), sysOop(methodContextClassX));
  OopSet listed = collection(440, nilOop(), {array({sysOop(methodContextClassX)}), falseOop()});
  EXPECT_FALSE(listed.empty());
}

TEST_F(Enumeration, ReferrersStrongAndWeak) {
  uint32_t target = keep(byteString("target"));
  uint32_t strong = keep(array({root(target)}));
  uint32_t weak = keep(objectOfClass(bootClasses.weakArray, {root(target)}, flagsWeakPointers));
  uint32_t ephemeron =
      keep(objectOfClass(bootClasses.ephemeron, {root(target), si(0)}, flagsPointers | fGCSpecial | fEphemeronNotWeak));
  uint32_t ephemeronValue =
      keep(objectOfClass(bootClasses.ephemeron, {si(0), root(target)}, flagsPointers | fGCSpecial | fEphemeronNotWeak));
  // 403 reports all holders but the primitive's own activation, which
  // holds the receiver too; 408 leaves out the weak slot and the key.
  // The test's own roots Array holds the target too.
  OopSet all = collection(403, root(target), {falseOop()});
  OopSet expected = kinds({strong, weak, ephemeron, ephemeronValue});
  expected.insert(oopOf(roots));
  EXPECT_EQ(all, expected);
  OopSet strongOnes = collection(408, root(target), {trueOop()}, true);
  expected = kinds({strong, ephemeronValue});
  expected.insert(oopOf(roots));
  EXPECT_EQ(strongOnes, expected);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(Enumeration, RefusalsComeBeforeAnyChange) {
  uint64_t scavenges = numScavenges;
  Oop young = bytesOfClass(blob, {1});
  for (uint32_t prim : {402u, 403u, 404u, 408u}) {
    PrimOutcome out = runPrim(prim, young, {nilOop()});
    EXPECT_TRUE(failedWith(out, err(pfBadArgument))) << prim;
  }
  EXPECT_TRUE(failedWith(runPrim(440, nilOop(), {byteArray({1}), falseOop()}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(runPrim(440, nilOop(), {objectOfClass(thing, {blob, blob}), falseOop()}), err(pfBadArgument)));
  EXPECT_TRUE(failedWith(runPrim(440, nilOop(), {array({blob}), si(1)}), err(pfBadArgument)));
  EXPECT_EQ(numScavenges, scavenges);
  EXPECT_TRUE(isNewObj(hdr(young)));
}

// A collection too big for free new space is allocated at its size; when
// even that fails, the failure carries the bytes needed.
class SmallNewSpace : public Enumeration {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s = Enumeration::sizes();
    s.eden = 3000;
    s.survivor = 1500;
    s.warningThreshold = 200;
    return s;
  }
};

TEST_F(SmallNewSpace, CollectionsThatDoNotFitInNewSpace) {
  ObjectHeader *many = allocInOldSpace(sysOop(arrayClassX), 0, 4 * 5000, flagsPointers, nilOop(), 1);
  keep(oopOf(many));
  for (uint32_t i = 0; i < 5000; i++) storeSlot(many, i, oldObjectOfClass(thing, {si((int32_t)i), nilOop()}), "t", 0);
  OopSet found = collection(402, thing, {falseOop()});
  EXPECT_EQ(found.size(), 5000u);
  EXPECT_EQ(found, elements(oopOf(many)));
  EXPECT_EQ(heapProblems(), "");
  // No room anywhere: entry 1 with the bytes needed as its detail.
  useDetailedFailures(pfNoMemory);
  uint32_t reserve = osReserveSlots;
  osReserveSlots = 0x3fffffff;
  PrimOutcome out = runPrim(402, thing, {falseOop()});
  osReserveSlots = reserve;
  ASSERT_TRUE(out.failed);
  EXPECT_TRUE(isFailureOfKind(out.value, pfNoMemory));
  EXPECT_EQ(detailOf(out.value), si(4 * 5000));
  EXPECT_EQ(heapProblems(), "");
}

}  // namespace
