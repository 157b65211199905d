// Weak objects, ephemerons and the finalization queue in scavenges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "scavengeFixture.h"
#include "stack/vmRequests.h"

namespace {

// Entries run straight from read to write, four bytes each, with no wrap to the beginning.
std::vector<Oop> queued() {
  std::vector<Oop> entries;
  for (uint32_t a = finalQueue.read; a < finalQueue.write; a += 4) entries.push_back(*(Oop *)(uintptr_t)a);
  return entries;
}
// Demands exactly one entry, so an object queued twice also counts as not queued.
bool isQueued(Oop o) {
  std::vector<Oop> q = queued();
  return std::count(q.begin(), q.end(), o) == 1;
}
Oop tombstone() { return sysOop(weakTombstoneOopX); }

constexpr uint32_t ephemeronFlags = fHasPtrs | fGCSpecial | fEphemeronNotWeak;

// Fixture with a weak class and an old holder of eight slots. What a test puts in the holder is
// strongly reachable; anything else lives or dies by weak slots, ephemerons or the queue.
class Weak : public HeapTest {
 public:
  SpaceSizes sizes() override {
    SpaceSizes s;
    // Room in perm space for the weak object that weakIn makes there.
    s.perm = 4000;
    return s;
  }
  void SetUp() override {
    HeapTest::SetUp();
    // One named (strong) slot, then the weak ones.
    weakClass = bootMakeClass("WeakThing", bootClasses.object, cfPointers | cfIndexable | cfWeak | 1);
    holder = oldArray(8);
  }
  // The slot count includes the named strong slot, so weakIn('n', 2) has a single weak slot, at
  // index 1. Slots start as nil.
  ObjectHeader *weakIn(char space, uint32_t slots) {
    switch (space) {
      case 'n': return allocInNewSpace(weakClass, 0, slots * 4, flagsWeakPointers, nilOop());
      case 'o': return allocInOldSpace(weakClass, 0, slots * 4, flagsWeakPointers, nilOop(), 0);
      default: return bootAllocPerm(weakClass, slots * 4, flagsWeakPointers, nilOop());
    }
  }
  ObjectHeader *ephemeron(Oop key, Oop value, bool old = false) {
    ObjectHeader *e = old ? allocInOldSpace(bootClasses.ephemeron, 0, 8, ephemeronFlags, nilOop(), 0)
                          : allocInNewSpace(bootClasses.ephemeron, 0, 8, ephemeronFlags, nilOop());
    put(e, 0, key);
    put(e, 1, value);
    // The answer is dropped; the call is made so that the ephemeron has its identity hash before
    // it is scavenged.
    getObjHash(e);
    return e;
  }
  Oop weakClass = 0;
  ObjectHeader *holder = nullptr;
};

TEST_F(Weak, DeadReferentsBecomeTombstonesWhereverTheWeakObjectLives) {
  for (char space : {'n', 'o', 'p'}) {
    SCOPED_TRACE(space);
    ObjectHeader *w = weakIn(space, 6);
    ObjectHeader *strong = newNode({smallIntegerOop(11)});
    ObjectHeader *live = newNode({smallIntegerOop(12)});
    // Objects move, so addresses cannot identify them afterwards. The identity hash goes along
    // with the object and can.
    uint32_t strongHash = getObjHash(strong), liveHash = getObjHash(live);
    put(w, 0, oopOf(strong));  // the named slot keeps its referent
    put(w, 1, oopOf(newNode({})));
    put(w, 2, oopOf(live));
    put(w, 3, trueOop());
    put(w, 4, smallIntegerOop(9));
    put(w, 5, oopOf(newBytes(20, 1)));
    put(holder, 0, oopOf(w));
    // Gives live a strong reference besides the weak one. The objects in weak slots 1 and 5 have
    // none, so those two must turn into tombstones.
    put(holder, 1, oopOf(live));
    scavengeNewSpace();
    expectSound();
    w = hdr(slotsOf(holder)[0]);
    Oop *s = slotsOf(w);
    EXPECT_EQ(getObjHash(hdr(s[0])), strongHash);
    EXPECT_EQ(s[1], tombstone());
    EXPECT_EQ(s[2], slotsOf(holder)[1]);
    EXPECT_EQ(getObjHash(hdr(s[2])), liveHash);
    EXPECT_EQ(s[3], trueOop());
    EXPECT_EQ(s[4], smallIntegerOop(9));
    EXPECT_EQ(s[5], tombstone());
    // Two referents died, yet isQueued accepts just one entry for their owner.
    EXPECT_TRUE(isQueued(oopOf(w)));
    // The referents tenured: a perm weak object now refers to old space.
    ASSERT_EQ(flushNewSpace(), 1);
    expectSound();
    w = hdr(slotsOf(holder)[0]);
    EXPECT_TRUE(isOldAddress(slotsOf(w)[2]));
    EXPECT_EQ(slotsOf(w)[2], slotsOf(holder)[1]);
    // Of the three places only perm space lies outside old space, so only there is a reference to
    // an old object recorded in the oldRt.
    EXPECT_EQ(isInOldRt(w), space == 'p');
    // Moving read up to write drops the entries, so that the next round starts with an empty
    // queue.
    finalQueue.read = finalQueue.write;
    shiftFinalQueueEntries();
  }
}

TEST_F(Weak, AStrongScavengeKeepsWeakReferents) {
  ObjectHeader *w = weakIn('n', 3);
  ObjectHeader *only = newNode({smallIntegerOop(4)});
  put(w, 2, oopOf(only));
  put(holder, 0, oopOf(w));
  uint32_t hash = getObjHash(only);
  // flushEden treats weak slots as strong ones. The referent has no other reference, so
  // scavengeNewSpace in its place would leave a tombstone.
  ASSERT_EQ(flushEden(), 1);
  expectSound();
  Oop kept = slotsOf(hdr(slotsOf(holder)[0]))[2];
  EXPECT_NE(kept, tombstone());
  EXPECT_EQ(getObjHash(hdr(kept)), hash);
  EXPECT_TRUE(queued().empty());
}

struct EphemeronCase {
  const char *name;
  // Builds the ephemerons in holder slots from 0 up; answers which are to be queued.
  std::function<std::vector<bool>(Weak *)> build;
};

TEST_F(Weak, EphemeronsWhoseKeysOnlyTheyReachAreQueued) {
  auto key = [] { return oopOf(newNode({smallIntegerOop(70)})); };
  const EphemeronCase cases[] = {
      {"key only through the ephemeron",
       [&](Weak *t) {
         // The value also leads to the key, but only by way of the ephemeron itself, which does
         // not count as reaching it.
         Oop k = key();
         put(t->holder, 0, oopOf(t->ephemeron(k, oopOf(newNode({k})))));
         return std::vector<bool>{true};
       }},
      {"key also rooted",
       [&](Weak *t) {
         Oop k = key();
         put(t->holder, 0, oopOf(t->ephemeron(k, smallIntegerOop(1))));
         put(t->holder, 5, k);
         return std::vector<bool>{false};
       }},
      {"old ephemeron",
       [&](Weak *t) {
         put(t->holder, 0, oopOf(t->ephemeron(key(), nilOop(), true)));
         return std::vector<bool>{true};
       }},
      {"old key",
       [&](Weak *t) {
         // The key is an old object, which a scavenge does not judge dead, so only the value is
         // new here.
         put(t->holder, 0, oopOf(t->ephemeron(trueOop(), key())));
         return std::vector<bool>{false};
       }},
      {"key reached through another ephemeron's value",
       [&](Weak *t) {
         // k2 is rooted, so the second ephemeron's value is traced and that reaches k1. A single
         // pass in slot order would judge the first ephemeron too early and queue it.
         Oop k1 = key(), k2 = key();
         put(t->holder, 0, oopOf(t->ephemeron(k1, nilOop())));
         put(t->holder, 1, oopOf(t->ephemeron(k2, k1)));
         put(t->holder, 5, k2);
         return std::vector<bool>{false, false};
       }},
      {"ephemeron reached only through an ephemeron",
       [&](Weak *t) {
         // Only the outer ephemeron sits in the holder, so the expected list has one element.
         Oop inner = oopOf(t->ephemeron(key(), nilOop()));
         put(t->holder, 0, oopOf(t->ephemeron(key(), inner)));
         return std::vector<bool>{true};
       }},
  };
  for (const EphemeronCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Lets go of the previous case's objects, which would otherwise still be reachable.
    for (uint32_t i = 0; i < 8; i++) put(holder, i, nilOop());
    std::vector<bool> expected = c.build(this);
    std::vector<ObjectShape> shapes = describe({oopOf(holder)});
    scavengeNewSpace();
    expectSound();
    for (uint32_t i = 0; i < expected.size(); i++) {
      ObjectHeader *e = hdr(slotsOf(holder)[i]);
      EXPECT_EQ(isQueued(oopOf(e)), expected[i]) << i;
      // Being queued takes the ephemeron bits off the object, so it is an ordinary object from
      // then on.
      EXPECT_EQ(isEphemeron(e), !expected[i]) << i;
      // Key and value survive either way.
      EXPECT_NE(slotsOf(e)[0], tombstone());
    }
    // Apart from the ephemeron bits of the queued, nothing changed.
    std::vector<ObjectShape> after = describe({oopOf(holder)});
    ASSERT_EQ(after.size(), shapes.size());
    for (size_t i = 0; i < after.size(); i++) {
      EXPECT_EQ(after[i].words, shapes[i].words) << i;
      EXPECT_EQ(after[i].flags & ~fWeakMask, shapes[i].flags & ~fWeakMask) << i;
    }
    finalQueue.read = finalQueue.write;
    shiftFinalQueueEntries();
  }
}

TEST_F(Weak, AStrongScavengeTracesEphemeronsLikeAnyObject) {
  // The key is reachable only through the ephemeron. A weak scavenge would queue this one, while
  // flushEden keeps the key and leaves the object an ephemeron.
  put(holder, 0, oopOf(ephemeron(oopOf(newNode({})), nilOop())));
  ASSERT_EQ(flushEden(), 1);
  expectSound();
  EXPECT_TRUE(isEphemeron(hdr(slotsOf(holder)[0])));
  EXPECT_TRUE(queued().empty());
}

// Each of n new weak objects loses its only referent.
void weakObjectsLosingReferents(Weak *t, ObjectHeader *list, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    ObjectHeader *w = t->weakIn('n', 2);
    put(w, 1, oopOf(newNode({})));
    // The list is old and holds the weak object strongly, so only the referent dies.
    put(list, i, oopOf(w));
  }
}

Oop newSemaphore() {
  // Made in old space so that its address stays valid across scavenges. Slot 2 counts the excess
  // signals and has to start as a SmallInteger, not nil.
  ObjectHeader *s = allocInOldSpace(sysOop(semaphoreClassX), 0, 12, flagsPointers, nilOop(), 0);
  slotsOf(s)[2] = smallIntegerOop(0);
  return oopOf(s);
}

TEST_F(Weak, TheQueueGrowsOnlyWhenTheImageListens) {
  uint32_t capacity = (finalQueue.end - finalQueue.begin) / 4;
  ObjectHeader *list = oldArray(capacity + 5);
  // Five more than the queue can hold. With no Semaphore registered it does not grow, and the five
  // are only counted as lost.
  weakObjectsLosingReferents(this, list, capacity + 5);
  scavengeNewSpace();
  expectSound();
  EXPECT_EQ(queued().size(), capacity);
  EXPECT_EQ(finalQueue.lost, 5u);

  // With a Semaphore registered the queue grows and the Semaphore is told.
  finalQueue = {finalQueue.begin, finalQueue.begin, finalQueue.begin, finalQueue.end, 0};
  // Clears the entries of the first half, so that no old reference is left in the emptied queue.
  for (uint32_t a = finalQueue.begin; a < finalQueue.end; a += 4) *(Oop *)(uintptr_t)a = nilOop();
  Oop semaphore = newSemaphore();
  finalizationSemaphoreX = registerNewSysOop(semaphore);
  weakObjectsLosingReferents(this, list, capacity + 5);
  scavengeNewSpace();
  expectSound();
  EXPECT_EQ(queued().size(), capacity + 5);
  EXPECT_EQ(finalQueue.lost, 0u);
  EXPECT_GT((finalQueue.end - finalQueue.begin) / 4, capacity);
  // The whole scavenge gives one signal, however many entries it queued.
  EXPECT_EQ(slotsOf(hdr(semaphore))[2], smallIntegerOop(1));
}

TEST_F(Weak, EphemeronsAreNotQueuedWithoutRoomAndCountAsLost) {
  uint32_t capacity = (finalQueue.end - finalQueue.begin) / 4;
  ObjectHeader *list = oldArray(capacity);
  // Fills the queue to its last entry, so that the ephemerons below find no room.
  weakObjectsLosingReferents(this, list, capacity);
  scavengeNewSpace();
  ASSERT_EQ(queued().size(), capacity);
  put(holder, 0, oopOf(ephemeron(oopOf(newNode({})), nilOop())));
  put(holder, 1, oopOf(ephemeron(oopOf(newNode({})), nilOop())));
  scavengeNewSpace();
  expectSound();
  EXPECT_EQ(queued().size(), capacity);
  EXPECT_EQ(finalQueue.lost, 2u);
  // An ephemeron that could not be queued keeps its bits, so it can still be recognized as one
  // later.
  EXPECT_TRUE(isEphemeron(hdr(slotsOf(holder)[0])));
  EXPECT_TRUE(isEphemeron(hdr(slotsOf(holder)[1])));
}

TEST_F(Weak, TheQueueHoldsItsEntriesWeakly) {
  ObjectHeader *w = weakIn('n', 2);
  put(w, 1, oopOf(newNode({})));
  put(holder, 0, oopOf(w));
  scavengeNewSpace();
  ASSERT_EQ(queued().size(), 1u);
  put(holder, 0, nilOop());  // now only the queue refers to it
  scavengeNewSpace();
  expectSound();
  std::vector<Oop> q = queued();
  ASSERT_EQ(q.size(), 2u);
  // The weak object died, so its entry was replaced. The queue is a weak object too and has now
  // lost a referent, so it queued itself as the second entry.
  EXPECT_EQ(q[0], tombstone());
  EXPECT_EQ(q[1], oopOf(finalQueueObject()));
}

}  // namespace
