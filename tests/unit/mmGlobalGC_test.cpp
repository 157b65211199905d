// The global collector on boot heaps: what it frees and keeps, weak objects
// and ephemerons, the finalization queue, mark-stack overflow, perm space
// skipped or absorbed, and compaction with every kind of reference that
// must follow a moved header or body.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "frameBuilder.h"
#include "handMethods.h"
#include "stack/stackFrame.h"
#include "mman/mmCompact.h"
#include "mman/mmGlobalGC.h"
#include "primHarness.h"
#include "scavengeFixture.h"
#include "stack/frameHooks.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"

namespace {

constexpr uint32_t ephemeronFlags = fHasPtrs | fGCSpecial | fEphemeronNotWeak;

std::vector<Oop> queued() {
  std::vector<Oop> entries;
  for (uint32_t a = finalQueue.read; a < finalQueue.write; a += 4) entries.push_back(*(Oop *)(uintptr_t)a);
  return entries;
}
bool isQueued(Oop o) {
  std::vector<Oop> q = queued();
  return std::count(q.begin(), q.end(), o) == 1;
}
Oop tombstone() { return sysOop(weakTombstoneOopX); }

// Every header in use in the old segments' tables (perm space's when absorbed).
std::set<Oop> oldHeaders() {
  saveOldSpace();
  std::set<Oop> all;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes)
      if (hdr(a)->classWord) all.insert(a);
  return all;
}
std::set<Oop> permHeaders() {
  std::set<Oop> all;
  for (uint32_t a = permSpace.tableLowMark + headerBytes; a <= permSpace.highestHeader; a += headerBytes)
    if (hdr(a)->classWord) all.insert(a);
  return all;
}

class GlobalGC : public HeapTest {
 public:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 4000;
    s.code = 16384;  // the collector's lists use the (empty) code area
    return s;
  }
  void SetUp() override {
    HeapTest::SetUp();
    stackMemory.reset(new uint8_t[9 * stackPageBytes]);
    initStacks((void *)(((uintptr_t)stackMemory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)), 8);
    installHandTranslatorHooks();
    anyAck = anyReq;
    weakClass = bootMakeClass("WeakThing", bootClasses.object, cfPointers | cfIndexable | cfWeak | 1);
    rootX = registerNewSysOop(oopOf(oldArray(16)));
    ASSERT_GE(rootX, 0);
    // The boot classes that no registry slot names are kept alive here and
    // read back after every collection, which may move them.
    keptX = registerNewSysOop(oopOf(oldArray(kept)));
    ASSERT_GE(keptX, 0);
    Oop *k = &bootClasses.object;
    for (uint32_t i = 0; i < kept - 1; i++) put(hdr(sysOop(keptX)), i, k[i]);
    put(hdr(sysOop(keptX)), kept - 1, weakClass);
    // The boot memory's own garbage goes first, so that counts are exact.
    collect(0);
  }
  void TearDown() override {
    frameTranslatorHooks = noTranslatorHooks;
    currentStack = nullptr;
    NumStacks = 0;
    HeapTest::TearDown();
  }
  // The collection as the primitives run it, from C: no frames.
  void collect(int includePerm) {
    ASSERT_EQ(globalGarbageCollect(includePerm), 1);
    EXPECT_EQ(heapProblems(), "");
    reloadKept();
  }
  void reloadKept() {
    Oop *k = &bootClasses.object;
    for (uint32_t i = 0; i < kept - 1; i++) k[i] = slotsOf(hdr(sysOop(keptX)))[i];
    weakClass = slotsOf(hdr(sysOop(keptX)))[kept - 1];
  }
  static constexpr uint32_t kept = sizeof(BootClasses) / sizeof(Oop) + 1;
  int keptX = -1;
  ObjectHeader *root() { return hdr(sysOop(rootX)); }
  Oop rootAt(uint32_t i) { return slotsOf(root())[i]; }
  void setRoot(uint32_t i, Oop o) { put(root(), i, o); }
  ObjectHeader *oldNode(std::initializer_list<Oop> slots) {
    ObjectHeader *h = oldArray((uint32_t)slots.size());
    uint32_t i = 0;
    for (Oop s : slots) put(h, i++, s);
    getObjHash(h);
    return h;
  }
  ObjectHeader *oldBytes(uint32_t n, uint8_t seed) {
    ObjectHeader *h = allocInOldSpace(sysOop(byteArrayClassX), 0, n, flagsBytes, 0, 0);
    for (uint32_t i = 0; i < n; i++) bytesOf(h)[i] = (uint8_t)(seed + i * 3);
    getObjHash(h);
    return h;
  }
  ObjectHeader *weakIn(char space, uint32_t slots) {
    switch (space) {
      case 'n': return allocInNewSpace(weakClass, 0, slots * 4, flagsWeakPointers, nilOop());
      case 'o': return allocInOldSpace(weakClass, 0, slots * 4, flagsWeakPointers, nilOop(), 0);
      default: return bootAllocPerm(weakClass, slots * 4, flagsWeakPointers, nilOop());
    }
  }
  ObjectHeader *ephemeron(Oop key, Oop value, char space) {
    ObjectHeader *e = space == 'o' ? allocInOldSpace(bootClasses.ephemeron, 0, 8, ephemeronFlags, nilOop(), 0)
                                   : allocInNewSpace(bootClasses.ephemeron, 0, 8, ephemeronFlags, nilOop());
    put(e, 0, key);
    put(e, 1, value);
    getObjHash(e);
    return e;
  }
  void drainQueue() {
    finalQueue.read = finalQueue.write;
    shiftFinalQueueEntries();
  }
  std::unique_ptr<uint8_t[]> stackMemory;
  Oop weakClass = 0;
  int rootX = -1;
};

// ---- What is freed and what is kept.

TEST_F(GlobalGC, FreesExactlyTheUnreachableAndKeepsTheRest) {
  for (int includePerm : {0, 1}) {
    SCOPED_TRACE(includePerm ? "with perm" : "without perm");
    // Reachable: old and new nodes, a cycle, bodies of every size class,
    // large and fixed bodies; unreachable: the same shapes, and a cycle.
    ObjectHeader *a = oldNode({smallIntegerOop(1), characterOop(65)});
    ObjectHeader *b = oldNode({oopOf(a), nilOop(), nilOop()});
    put(a, 1, oopOf(b));  // a cycle
    ObjectHeader *big = oldArray(700);  // size code 2016
    for (uint32_t i = 0; i < 700; i++) put(big, i, i % 2 ? oopOf(a) : smallIntegerOop((int32_t)i));
    ObjectHeader *large = allocInLargeSpace(sysOop(byteArrayClassX), 5000, flagsBytes, 7);
    ObjectHeader *fixed = allocVSObjInFixedSpace(sysOop(byteArrayClassX), 300);
    bytesOf(fixed)[299] = 0x5a;
    setRoot(0, oopOf(b));
    setRoot(1, oopOf(big));
    setRoot(2, oopOf(newNode({oopOf(a), oopOf(newBytes(33, 9))})));
    setRoot(3, oopOf(oldBytes(3000, 4)));
    setRoot(4, oopOf(large));
    setRoot(5, oopOf(fixed));
    std::set<Oop> before = oldHeaders();
    std::vector<ObjectShape> shape = describe({oopOf(root())});

    std::set<Oop> garbage;
    ObjectHeader *g1 = oldNode({smallIntegerOop(5)});
    ObjectHeader *g2 = oldNode({oopOf(g1), oopOf(a)});
    put(g1, 0, oopOf(g2));
    garbage = {oopOf(g1), oopOf(g2), oopOf(oldArray(900)), oopOf(oldBytes(10, 1))};
    for (int i = 0; i < 3; i++) {
      ObjectHeader *deadLarge = allocInOldSpace(sysOop(byteArrayClassX), 0, 0, flagsBytes, noFill, 0);
      garbage.insert(oopOf(deadLarge));
    }
    allocInLargeSpace(sysOop(byteArrayClassX), 4000, flagsBytes, 0);
    allocVSObjInFixedSpace(sysOop(byteArrayClassX), 100);
    newNode({oopOf(g1)});
    uint32_t largeFree = largeSpace.table.freeWords;

    collect(includePerm);
    EXPECT_EQ(describe({oopOf(root())}), shape);
    EXPECT_EQ(oldHeaders().size(), before.size()) << "the dead are freed, the live kept";
    EXPECT_EQ(bytesOf(hdr(rootAt(5)))[299], 0x5a);
    EXPECT_GT(largeSpace.table.freeWords, largeFree);
    // The reachable new objects: a node, its bytes, and the headers of the
    // large and the fixed body.
    EXPECT_EQ(countNewObjects(), 4u);
    // The next round starts from a clean slate.
    for (uint32_t i = 0; i < 6; i++) setRoot(i, nilOop());
    collect(includePerm);
  }
}

TEST_F(GlobalGC, MovedHeadersAreReachedOnlyThroughForwardedReferences) {
  // Garbage low in the tables, live objects above it: the packing moves the
  // live headers down into the freed slots.
  std::vector<ObjectHeader *> dead;
  for (int i = 0; i < 50; i++) dead.push_back(oldNode({smallIntegerOop(i)}));
  std::vector<Oop> liveOld;
  for (int i = 0; i < 10; i++) {
    ObjectHeader *n = oldNode({smallIntegerOop(100 + i), i ? liveOld.back() : nilOop()});
    liveOld.push_back(oopOf(n));
  }
  ObjectHeader *large = allocInLargeSpace(sysOop(byteArrayClassX), 6000, flagsBytes, 3);
  ObjectHeader *largeOwner = allocInOldSpace(sysOop(byteArrayClassX), 0, 0, flagsBytes, noFill, 0);
  (void)largeOwner;
  setRoot(0, liveOld.back());
  setRoot(1, oopOf(large));
  // An old object that refers to a new one sits in the rt; a perm object
  // that refers to an old one sits in the oldRt.
  ObjectHeader *rtHolder = oldNode({oopOf(newNode({smallIntegerOop(77)}))});
  setRoot(2, oopOf(rtHolder));
  ObjectHeader *perm = bootAllocPerm(sysOop(arrayClassX), 4, flagsPointers, nilOop());
  put(perm, 0, liveOld.front());
  setRoot(3, oopOf(perm));
  std::vector<ObjectShape> shape = describe({oopOf(root())});
  std::set<Oop> before(liveOld.begin(), liveOld.end());

  collect(0);
  EXPECT_EQ(describe({oopOf(root())}), shape);
  // Every reference names a live header; none names a former slot.
  std::set<Oop> now = oldHeaders();
  int moved = 0;
  for (Oop o = rootAt(0); o != nilOop(); o = slotsOf(hdr(o))[1]) {
    EXPECT_TRUE(now.count(o));
    moved += !before.count(o);
  }
  EXPECT_GT(moved, 0) << "the test needs moved headers";
  EXPECT_TRUE(now.count(slotsOf(perm)[0]));
  EXPECT_TRUE(isInOldRt(perm));
  EXPECT_TRUE(isInRt(hdr(rootAt(2))));
  // The large body's block follows its owner.
  EXPECT_EQ(bodyOf(hdr(rootAt(1)))[0], 3u);
  EXPECT_EQ(sysOop(rootX), oopOf(root()));
}

TEST_F(GlobalGC, AHighestSegmentOfDeadObjectsEndsEmpty) {
  ASSERT_TRUE(growOldSpace((int32_t)(osReserveSlots + releaseThresholdWords)));
  saveOldSpace();
  OldSegment *last = oldSpaceSegs.last;
  oldSpaceSegs.current = last;
  loadOldSpace();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(isOldObj(oldNode({smallIntegerOop(i)})));
  ASSERT_EQ(addressInOldSegment(oopOf(oldNode({}))), &oldSpace);
  setRoot(0, oopOf(oldNode({smallIntegerOop(5)})));  // lives, but is packed away
  collect(0);
  saveOldSpace();
  EXPECT_EQ(last->tableLowMark, last->highestHeader);
  EXPECT_EQ(last->dataTop, last->dataStart);
  EXPECT_EQ(slotsOf(hdr(rootAt(0)))[0], smallIntegerOop(5));
  // Empty, it can be given back (primitive 329).
  uint32_t segments = numOldSpaceSegs();
  PrimOutcome out = callPrimitive(329, nilOop(), {smallIntegerOop(smallIntegerMax)});
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(numOldSpaceSegs(), segments - 1);
}

// ---- Weak objects, ephemerons and the queue.

TEST_F(GlobalGC, WeakSlotsOfDeadReferentsTakeTheTombstone) {
  for (char space : {'n', 'o', 'p'}) {
    for (int includePerm : {1, 0}) {
      SCOPED_TRACE(std::string(1, space) + (includePerm ? " with perm" : ""));
      ObjectHeader *w = weakIn(space, 6);
      ObjectHeader *strong = oldNode({smallIntegerOop(11)});
      ObjectHeader *live = oldNode({smallIntegerOop(12)});
      uint32_t strongHash = getObjHash(strong), liveHash = getObjHash(live);
      put(w, 0, oopOf(strong));  // the named slot is strong
      put(w, 1, oopOf(oldNode({})));
      put(w, 2, oopOf(live));
      put(w, 3, smallIntegerOop(9));
      put(w, 4, oopOf(newNode({})));
      put(w, 5, oopOf(newBytes(8, 1)));
      setRoot(0, oopOf(w));
      setRoot(1, oopOf(live));
      collect(includePerm);
      w = hdr(rootAt(0));
      Oop *s = slotsOf(w);
      EXPECT_EQ(getObjHash(hdr(s[0])), strongHash);
      EXPECT_EQ(s[1], tombstone());
      EXPECT_EQ(s[2], rootAt(1));
      EXPECT_EQ(getObjHash(hdr(s[2])), liveHash);
      EXPECT_EQ(s[3], smallIntegerOop(9));
      EXPECT_EQ(s[4], tombstone());
      EXPECT_EQ(s[5], tombstone());
      EXPECT_TRUE(isQueued(oopOf(w)));
      EXPECT_TRUE(isWeak(w));
      drainQueue();
      // Nothing more dies: the next collection queues nothing.
      collect(includePerm);
      EXPECT_TRUE(queued().empty());
      setRoot(0, nilOop());
      setRoot(1, nilOop());
    }
  }
}

TEST_F(GlobalGC, APermWeakObjectThatGetsAnOldTombstoneEntersTheOldRt) {
  // A perm class, so that nothing old is in sight of the weak object.
  ObjectHeader *cls = bootAllocPerm(classOf(weakClass), 16, flagsPointers, smallIntegerOop(0));
  put(cls, classFormatSlot, slotsOf(hdr(weakClass))[classFormatSlot]);
  ObjectHeader *w = bootAllocPerm(oopOf(cls), 8, flagsWeakPointers, smallIntegerOop(0));
  put(w, 1, oopOf(bootAllocPerm(sysOop(arrayClassX), 0, flagsPointers, smallIntegerOop(0))));
  ASSERT_FALSE(isInOldRt(w));
  setRoot(0, oopOf(w));
  collect(1);
  w = hdr(rootAt(0));
  EXPECT_TRUE(isPermObj(w));
  EXPECT_EQ(slotsOf(w)[1], tombstone());
  EXPECT_TRUE(isInOldRt(w));
}

TEST_F(GlobalGC, EphemeronsWhoseKeysOnlyTheyReachAreQueuedAndKeptThisTime) {
  for (char space : {'n', 'o'}) {
    SCOPED_TRACE(space);
    // Keys reached only through their ephemerons (one of them also from the
    // other's value, which is scanned after the first is deferred), and a
    // key that is rooted elsewhere.
    ObjectHeader *k1 = oldNode({smallIntegerOop(1)});
    ObjectHeader *k2 = oldNode({smallIntegerOop(2)});
    ObjectHeader *k3 = oldNode({smallIntegerOop(3)});
    ObjectHeader *e1 = ephemeron(oopOf(k1), oopOf(oldNode({oopOf(k2)})), space);
    ObjectHeader *e2 = ephemeron(oopOf(k2), smallIntegerOop(20), space);
    ObjectHeader *e3 = ephemeron(oopOf(k3), smallIntegerOop(30), space);
    setRoot(0, oopOf(e2));
    setRoot(1, oopOf(e1));
    setRoot(2, oopOf(e3));
    setRoot(3, oopOf(k3));
    uint32_t h1 = getObjHash(k1), h2 = getObjHash(k2);
    collect(0);
    e1 = hdr(rootAt(1));
    e2 = hdr(rootAt(0));
    e3 = hdr(rootAt(2));
    EXPECT_TRUE(isQueued(oopOf(e1)));
    EXPECT_TRUE(isQueued(oopOf(e2))) << "its key was marked only later, through e1's value";
    EXPECT_FALSE(isQueued(oopOf(e3)));
    EXPECT_FALSE(isEphemeron(e1));
    EXPECT_FALSE(isEphemeron(e2));
    EXPECT_TRUE(isEphemeron(e3));
    EXPECT_EQ(getObjHash(hdr(slotsOf(e1)[0])), h1);
    EXPECT_EQ(getObjHash(hdr(slotsOf(e2)[0])), h2);
    EXPECT_EQ(slotsOf(hdr(slotsOf(hdr(slotsOf(e1)[1]))[0]))[0], smallIntegerOop(2));
    drainQueue();
    for (uint32_t i = 0; i < 4; i++) setRoot(i, nilOop());
  }
}

TEST_F(GlobalGC, AnEphemeronWhoseKeyIsReachedLaterStaysAnEphemeron) {
  // The root's last slot is scanned first: the ephemeron is set aside with
  // its key unmarked, and the key is reached afterwards through slot 0.
  ObjectHeader *key = oldNode({smallIntegerOop(8)});
  Oop chain = oopOf(key);
  for (int i = 0; i < 5; i++) chain = oopOf(oldNode({chain}));
  setRoot(0, chain);
  setRoot(15, oopOf(ephemeron(oopOf(key), smallIntegerOop(1), 'o')));
  collect(0);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(isEphemeron(hdr(rootAt(15))));
  EXPECT_EQ(slotsOf(hdr(slotsOf(hdr(rootAt(15)))[0]))[0], smallIntegerOop(8));
}

TEST_F(GlobalGC, EphemeronsWithoutRoomInTheQueueAreLostButKept) {
  // No Semaphore: the queue does not grow. 25 slots of 100 bytes.
  std::vector<Oop> es;
  for (int i = 0; i < 30; i++) es.push_back(oopOf(ephemeron(oopOf(oldNode({smallIntegerOop(i)})), nilOop(), 'o')));
  ObjectHeader *all = oldArray(30);
  for (int i = 0; i < 30; i++) put(all, (uint32_t)i, es[(size_t)i]);
  setRoot(0, oopOf(all));
  collect(0);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(finalQueue.lost, 30u - (uint32_t)((finalQueue.end - finalQueue.begin) / 4));
  all = hdr(rootAt(0));
  for (int i = 0; i < 30; i++) {
    ObjectHeader *e = hdr(slotsOf(all)[i]);
    EXPECT_TRUE(isEphemeron(e));
    EXPECT_EQ(slotsOf(hdr(slotsOf(e)[0]))[0], smallIntegerOop(i));
  }
  finalQueue.lost = 0;
}

TEST_F(GlobalGC, TheQueueGrowsForAListeningImageAndShrinksAfterwards) {
  ObjectHeader *semaphore = allocInOldSpace(sysOop(semaphoreClassX), 0, 12, flagsPointers, nilOop(), 0);
  finalizationSemaphoreX = registerNewSysOop(oopOf(semaphore));
  ObjectHeader *w = weakIn('o', 2000);
  for (uint32_t i = 1; i < 2000; i++) put(w, i, oopOf(oldNode({})));
  std::vector<Oop> weaks;
  ObjectHeader *all = oldArray(400);
  for (uint32_t i = 0; i < 400; i++) {
    ObjectHeader *wi = weakIn('o', 2);
    put(wi, 1, oopOf(newNode({})));
    put(all, i, oopOf(wi));
  }
  setRoot(0, oopOf(all));
  collect(0);
  EXPECT_EQ(queued().size(), 400u);
  EXPECT_EQ(finalQueue.lost, 0u);
  drainQueue();
  uint32_t grown = slotCount(finalQueueObject());
  EXPECT_GE(grown, 400u);
  collect(0);
  EXPECT_LE(slotCount(finalQueueObject()), grown);
  EXPECT_LE((finalQueue.end - finalQueue.write) / 4, 256u);
}

// ---- The mark stacks.

class GlobalGCSmallNewSpace : public GlobalGC {
 public:
  SpaceSizes sizes() override {
    SpaceSizes s = GlobalGC::sizes();
    s.eden = 2048;
    s.survivor = 1024;
    s.warningThreshold = 256;
    return s;
  }
};

TEST_F(GlobalGCSmallNewSpace, AMarkStackTooSmallForTheHeapCostsRescans) {
  // Wide objects push more than the stacks hold; deep ones push the overflow
  // into every rescan; a big one goes through the large stack in chunks.
  ObjectHeader *wide = oldArray(4000);
  for (uint32_t i = 0; i < 4000; i++) put(wide, i, oopOf(oldNode({smallIntegerOop((int32_t)i), nilOop()})));
  ObjectHeader *huge = oldArray(20000);
  for (uint32_t i = 0; i < 20000; i += 7) put(huge, i, oopOf(oldNode({smallIntegerOop((int32_t)i)})));
  Oop chain = nilOop();
  for (int i = 0; i < 3000; i++) chain = oopOf(oldNode({chain, oopOf(oldArray(3))}));
  setRoot(0, oopOf(wide));
  setRoot(1, oopOf(huge));
  setRoot(2, chain);
  for (int i = 0; i < 200; i++) oldNode({smallIntegerOop(i)});
  std::vector<ObjectShape> shape = describe({oopOf(root())});
  size_t live = oldHeaders().size() - 200;
  uint64_t overflows = numMarkStackOverflows;
  collect(0);
  EXPECT_GT(numMarkStackOverflows, overflows);
  EXPECT_EQ(describe({oopOf(root())}), shape);
  EXPECT_EQ(oldHeaders().size(), live);
}

TEST_F(GlobalGCSmallNewSpace, WeakObjectsBeyondTheListAreTracedStrongly) {
  uint64_t overflows = numWeakObjectListOverflows;
  ObjectHeader *all = oldArray(5000);
  for (uint32_t i = 0; i < 5000; i++) {
    ObjectHeader *w = weakIn('o', 2);
    put(w, 1, oopOf(oldNode({})));
    put(all, i, oopOf(w));
  }
  setRoot(0, oopOf(all));
  collect(0);
  // 16384 words of list: 5000 fit, so every referent died.
  EXPECT_EQ(numWeakObjectListOverflows, overflows);
  all = hdr(rootAt(0));
  for (uint32_t i = 0; i < 5000; i++) EXPECT_EQ(slotsOf(hdr(slotsOf(all)[i]))[1], tombstone());
}

// ---- Perm space.

TEST_F(GlobalGC, SkippingPermKeepsPermObjectsAndWhatOnlyTheyReach) {
  ObjectHeader *perm = bootAllocPerm(sysOop(arrayClassX), 8, flagsPointers, nilOop());
  ObjectHeader *unreached = bootAllocPerm(sysOop(arrayClassX), 4, flagsPointers, nilOop());
  ObjectHeader *onlyFromPerm = oldNode({smallIntegerOop(42)});
  put(perm, 0, oopOf(onlyFromPerm));
  put(perm, 1, oopOf(newNode({smallIntegerOop(43)})));
  ASSERT_TRUE(isInOldRt(perm));
  std::set<Oop> perms = permHeaders();
  collect(0);
  EXPECT_EQ(permHeaders(), perms);
  EXPECT_TRUE(isMarked(unreached));
  EXPECT_EQ(slotsOf(hdr(slotsOf(perm)[0]))[0], smallIntegerOop(42));
  EXPECT_EQ(slotsOf(hdr(slotsOf(perm)[1]))[0], smallIntegerOop(43));
  EXPECT_TRUE(isInOldRt(perm));

  // Absorbed, perm space is collected too: the unreached perm object goes,
  // the rest keep their contents and end marked again.
  setRoot(0, oopOf(perm));
  collect(1);
  EXPECT_EQ(permHeaders().size(), perms.size() - 1);
  EXPECT_FALSE(permSpaceAbsorbed);
  perm = hdr(rootAt(0));
  EXPECT_TRUE(isPermObj(perm));
  EXPECT_TRUE(isMarked(perm));
  EXPECT_EQ(slotsOf(hdr(slotsOf(perm)[0]))[0], smallIntegerOop(42));
  EXPECT_EQ(slotsOf(hdr(slotsOf(perm)[1]))[0], smallIntegerOop(43));
}

TEST_F(GlobalGC, APermQueueIsEnteredInTheOldRtFirst) {
  ObjectHeader *q = bootAllocPerm(sysOop(weakArrayClassX), 40, flagsWeakPointers, nilOop());
  registerSysOop(oopOf(q), finalQueueOopX);
  updateFinalQueuePtrs(0);
  finalQueue.read = finalQueue.write = finalQueue.begin;
  ObjectHeader *w = weakIn('o', 2);
  put(w, 1, oopOf(oldNode({})));
  setRoot(0, oopOf(w));
  collect(1);
  EXPECT_TRUE(isInOldRt(hdr(sysOop(finalQueueOopX))));
  EXPECT_TRUE(isQueued(rootAt(0)));
}

// ---- Compaction of data alone.

TEST_F(GlobalGC, CompactionSlidesDataAndEveryReferenceFollows) {
  // Holes between live bodies, a perm object with an old body, the
  // registry, the rt, the queue and an oop-stack segment all have bodies
  // that move.
  std::vector<ObjectHeader *> live;
  for (int i = 0; i < 40; i++) {
    ObjectHeader *hole = oldBytes(40 + i, 1);
    live.push_back(oldNode({smallIntegerOop(i), oopOf(newNode({smallIntegerOop(i)}))}));
    freeOldData(bodyOf(hole), wordSize(hole));
    hole->dataPtr = 0;
    hole->flags = withSizeCode(hole->flags, 0);
    freeOldHeader(hole);
  }
  ObjectHeader *perm = bootAllocPerm(sysOop(arrayClassX), 4, flagsPointers, nilOop());
  ASSERT_TRUE(growOldObject(perm, 3, 3));
  put(perm, 3, oopOf(live[5]));
  ASSERT_TRUE(growSysOopRegistry(30));
  ObjectHeader *all = oldArray(40);
  for (int i = 0; i < 40; i++) put(all, (uint32_t)i, oopOf(live[(size_t)i]));
  setRoot(0, oopOf(all));
  setRoot(1, oopOf(perm));
  std::vector<ObjectShape> shape = describe({oopOf(root())});
  uint32_t used = slotsUsedInOldSpace();
  uint32_t permBody = perm->dataPtr;
  uint64_t compactions = numOldSpaceCompactions;
  compact();
  EXPECT_EQ(heapProblems(), "");
  EXPECT_EQ(numOldSpaceCompactions, compactions + 1);
  EXPECT_LT(slotsUsedInOldSpace(), used);
  EXPECT_EQ(oldSpaceSegs.freeWords, 0u);
  EXPECT_NE(perm->dataPtr, permBody);
  EXPECT_EQ(describe({oopOf(root())}), shape);
  EXPECT_EQ(slotsOf(perm)[3], oopOf(live[5]));
  // Headers did not move; the rt and the queue work on.
  for (int i = 0; i < 40; i++) EXPECT_TRUE(isInRt(live[(size_t)i]));
  scavengeNewSpace();
  EXPECT_EQ(heapProblems(), "");
  EXPECT_EQ(describe({oopOf(root())}), shape);
}

TEST_F(GlobalGC, FramesAndContextsFollowACollection) {
  // A suspended frame holding a moving old object and a new one: the
  // collection makes it a context, moves both, and resumes it as a frame.
  for (int i = 0; i < 30; i++) oldNode({smallIntegerOop(i)});
  ObjectHeader *held = oldNode({smallIntegerOop(31)});
  ObjectHeader *young = newNode({smallIntegerOop(32)});
  ObjectHeader *receiver = oldNode({smallIntegerOop(33)});
  uint32_t heldHash = getObjHash(held), youngHash = getObjHash(young);
  FakeTranslator translator;
  // The method object is perm: the stand-in translator knows it by address.
  Oop method = oopOf(bootAllocPerm(sysOop(arrayClassX), 8, flagsPointers, nilOop()));
  FrameSpec f;
  f.nm = translator.makeNMethod(method, {0, 2, 12, 0, 0});
  f.receiver = oopOf(receiver);
  f.temps = {oopOf(held), oopOf(young)};
  f.resumeOffset = 40;
  StackPage *page = stackAlloc(0);
  rootSenderSlot(page) = nilOop();
  stackAtHead(page);
  uint32_t fp = pushFrame(page, f);
  setRoot(0, frameMakeHybrid(fp, 0));
  ASSERT_EQ(globalGarbageCollect(0), 1);
  reloadKept();
  EXPECT_EQ(heapProblems(), "");
  ASSERT_NE(currentStack, nullptr);
  FrameSpec now = readFrame(currentStack->savedFp);
  EXPECT_EQ(now.nm, f.nm);
  EXPECT_EQ(now.resumeOffset, 40u);
  ASSERT_EQ(now.operands.size(), 2u);
  EXPECT_EQ(getObjHash(hdr(now.operands[0])), heldHash);
  EXPECT_EQ(slotsOf(hdr(now.operands[0]))[0], smallIntegerOop(31));
  EXPECT_NE(now.operands[0], oopOf(held)) << "the held object moved";
  EXPECT_EQ(getObjHash(hdr(now.operands[1])), youngHash);
  EXPECT_EQ(slotsOf(hdr(now.operands[1]))[0], smallIntegerOop(32));
  EXPECT_EQ(slotsOf(hdr(now.receiver))[0], smallIntegerOop(33));
  EXPECT_EQ(rootAt(0), frameContext(currentStack->savedFp)) << "the context is the frame's again";
}

// ---- The scavenger's fallback.

class TinySurvivors : public GlobalGC {
 public:
  SpaceSizes sizes() override {
    SpaceSizes s = GlobalGC::sizes();
    s.survivor = 64;
    s.headroom = 20000;
    return s;
  }
};

TEST_F(TinySurvivors, AScavengeThatFindsNoRoomCompactsOldSpaceAndTenures) {
  // Old space in 40-word holes, its gaps filled: no chunk takes the object
  // below, and future space is too small for it.
  ObjectHeader *holder = nullptr;
  std::vector<ObjectHeader *> holes;
  for (int i = 0; i < 200; i++) {
    holes.push_back(oldBytes(160, 1));
    if (i == 3) holder = oldArray(10);
    oldBytes(160, 2);
  }
  for (uint32_t words = 1u << 16; words; words /= 2)
    while (allocInOldSpace(sysOop(byteArrayClassX), 0, words * 4, flagsBytes, noFill, 1)) {
    }
  for (ObjectHeader *h : holes) {
    freeOldData(bodyOf(h), wordSize(h));
    h->dataPtr = 0;
    h->flags = withSizeCode(h->flags, 0);
    freeOldHeader(h);
  }
  setRoot(0, oopOf(holder));
  ObjectHeader *big = newArray(100);
  put(big, 99, smallIntegerOop(99));
  put(holder, 0, oopOf(big));
  for (uint32_t i = 1; i < 10; i++) put(holder, i, oopOf(newNode({smallIntegerOop((int32_t)i)})));
  uint32_t holderBody = holder->dataPtr;
  std::vector<ObjectShape> shape = describe({oopOf(holder)});
  uint64_t compactions = numOldSpaceCompactions;
  ASSERT_EQ(scavengeNewSpace(), 1);
  EXPECT_EQ(numOldSpaceCompactions, compactions + 1);
  EXPECT_NE(holder->dataPtr, holderBody) << "the holder's body moved in the middle of its scan";
  EXPECT_TRUE(isOldAddress(slotsOf(holder)[0]));
  EXPECT_EQ(describe({oopOf(holder)}), shape);
  EXPECT_EQ(heapProblems(), "");
}

// ---- Usage.

TEST_F(GlobalGC, UsagePrintsEveryCounterWhole) {
  numGlobalGCs = 5000000000ull;
  numGCs = 3;
  numMarkStackOverflows = 4;
  numWeakObjectListOverflows = 1ull << 33;
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  printGCUsageTo(f);
  fclose(f);
  EXPECT_STREQ(text, "GGCs: 5000000000, GCs: 3\nMark stack overflows: 4, weak object list overflows: 8589934592\n");
  free(text);
}

}  // namespace
