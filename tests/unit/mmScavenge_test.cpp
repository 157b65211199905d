// The scavenger on boot heaps: every kind of root and every kind of body,
// tenuring by age, by the large quota, by rt pressure and by the sought
// objects, weak objects and ephemerons, and what each scavenge leaves behind.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "mman/mmIncGC.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmOldSpace.h"
#include "scavengeFixture.h"
#include "stack/vmRequests.h"
#include "stackTestFixture.h"

namespace {

// ---- Every kind of structure from every kind of root.

// A class object made in new space (a copy of Array), and an instance of it.
Oop newClassInstance() {
  ObjectHeader *array = hdr(sysOop(arrayClassX));
  // The loop below writes each slot before anything else is allocated, so the body can be left
  // unfilled here.
  ObjectHeader *c = allocInNewSpace(array->classWord, 0, byteSize(array), flagsPointers, noFill);
  for (uint32_t i = 0; i < slotCount(array); i++) slotsOf(c)[i] = slotsOf(array)[i];
  // Two named slots, which matches the eight-byte instance allocated next.
  slotsOf(c)[classFormatSlot] = smallIntegerOop(cfPointers | 2);
  ObjectHeader *i = allocInNewSpace(oopOf(c), 0, 8, flagsPointers, nilOop());
  slotsOf(i)[0] = smallIntegerOop(5);
  getObjHash(i);
  return oopOf(i);
}

// A graph to put under each root. build makes a fresh one on each call, because the objects of an
// earlier round have moved or died.
struct Structure {
  const char *name;
  std::function<Oop()> build;
};

const Structure structures[] = {
    {"chain", [] { return oopOf(newNode({oopOf(newNode({oopOf(newNode({smallIntegerOop(1)}))}))})); }},
    {"cycle",
     [] {
       // The first node is made with nil and patched once the second exists. Both are in new
       // space, so a plain slot store without a remembered-table entry is enough.
       ObjectHeader *a = newNode({nilOop(), characterOop('a')});
       ObjectHeader *b = newNode({oopOf(a)});
       slotsOf(a)[0] = oopOf(b);
       return oopOf(a);
     }},
    {"self", [] {
       // The reference back to itself must find the object's new address; a scavenger that copied
       // again on each visit would not end.
       ObjectHeader *a = newNode({nilOop()});
       slotsOf(a)[0] = oopOf(a);
       return oopOf(a);
     }},
    {"extended pointers",
     [] {
       ObjectHeader *big = newArray(600);
       // Every seventh slot, 0 to 595, gets a node, 86 in all. The others stay nil, so the scan
       // has to pass over gaps.
       for (uint32_t i = 0; i < 600; i += 7) slotsOf(big)[i] = oopOf(newNode({smallIntegerOop((int32_t)i)}));
       getObjHash(big);
       return oopOf(big);
     }},
    {"extended bytes", [] { return oopOf(newNode({oopOf(newBytes(3001, 9)), oopOf(newBytes(2016, 1))})); }},
    {"large body",
     [] {
       ObjectHeader *l = allocInLargeSpace(sysOop(byteArrayClassX), 5000, flagsBytes, 0);
       // Marks the last byte, so a body cut short or mixed up with another one shows in the
       // comparison. Two references below share the body.
       bytesOf(l)[4999] = 77;
       return oopOf(newNode({oopOf(l), oopOf(l)}));
     }},
    {"fixed body",
     [] {
       ObjectHeader *f = allocInFixedSpace(sysOop(byteArrayClassX), 301, flagsBytes, 0);
       bytesOf(f)[300] = 66;
       return oopOf(newNode({oopOf(f)}));
     }},
    {"new class", [] { return oopOf(newNode({newClassInstance(), newClassInstance()})); }},
    {"old referents", [] { return oopOf(newNode({sysOop(arrayClassX), trueOop(), smallIntegerOop(-7)})); }},
};

// A place that keeps an object alive, and reads it back after a scavenge.
struct Root {
  // keep comes first, since read and release depend on what it stored. Objects move, so read has
  // to be called again after each scavenge.
  const char *name;
  std::function<void(Oop)> keep;
  std::function<Oop()> read;
  std::function<void()> release;
};

// Fixture with three kinds of root: an old holder found through the rt, a holder in perm space,
// and a slot of the system registry.
class Roots : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 4000;
    return s;
  }
  ObjectHeader *holder = nullptr, *permHolder = nullptr;
  // Set by the registry root's keep and used by its read and release; -1 until then.
  int registrySlot = -1;
  std::vector<Root> roots() {
    return {
        {"rt", [this](Oop o) { put(holder, 0, o); }, [this] { return slotsOf(holder)[0]; },
         [this] { put(holder, 0, nilOop()); }},
        {"perm holder", [this](Oop o) { put(permHolder, 1, o); }, [this] { return slotsOf(permHolder)[1]; },
         [this] { put(permHolder, 1, nilOop()); }},
        {"registry", [this](Oop o) { registrySlot = registerNewSysOop(o); },
         [this] { return sysOop(registrySlot); }, [this] { freeSysOopSlot(registrySlot); }},
    };
  }
};

TEST_F(Roots, EveryStructureSurvivesFromEveryRoot) {
  // The root functions use these holders through the fixture, so both must exist before the first
  // keep.
  holder = oldArray(2);
  permHolder = bootAllocPerm(sysOop(arrayClassX), 8, flagsPointers, nilOop());
  ASSERT_TRUE(holder && permHolder);
  for (const Root &root : roots()) {
    for (const Structure &s : structures) {
      SCOPED_TRACE(std::string(root.name) + ", " + s.name);
      // Counted before the structure is built, so that its large and fixed bodies can be seen to
      // be gone at the end.
      uint32_t largeBefore = numLargeSpaceObjects(), fixedBefore = occupiedFsDataSlots();
      // Garbage on both sides of the structure makes the scavenge pick survivors out from among
      // dead objects.
      newNode({oopOf(newNode({})), smallIntegerOop(3)});  // garbage
      Oop o = s.build();
      root.keep(o);
      newBytes(40, 1);  // more garbage
      std::vector<ObjectShape> before = describe({root.read()});
      // The first round copies out of eden, the second out of past space.
      for (int round = 0; round < 2; round++) {
        ASSERT_EQ(scavengeNewSpace(), 1);
        expectSound();
        EXPECT_EQ(describe({root.read()}), before);
      }
      uint32_t reachableNew = 0;
      std::vector<Oop> walk = {root.read()};
      // Everything left in new space is reachable from the root.
      std::map<Oop, bool> seen;
      // Goes by index because the list grows during the walk, which would invalidate iterators.
      for (size_t i = 0; i < walk.size(); i++) {
        Oop w = walk[i];
        // The immediate test comes first: a SmallInteger or Character has no header to look at.
        // seen stops the walk on cycles and shared objects.
        if (isImmediate(w) || seen[w] || !isNewAddress(w)) continue;
        seen[w] = true;
        reachableNew++;
        // An object keeps its class alive, so the class is followed like a slot.
        walk.push_back(hdr(w)->classWord);
        if (hasPointers(hdr(w)))
          for (uint32_t k = 0; k < slotCount(hdr(w)); k++) walk.push_back(slotsOf(hdr(w))[k]);
      }
      // Equality works both ways: nothing reachable was lost, and no garbage was copied along.
      EXPECT_EQ(countNewObjects(), reachableNew);
      root.release();
      scavengeNewSpace();
      expectSound();
      EXPECT_EQ(countNewObjects(), 0u);
      // Bodies in large and fixed space died with their owners.
      EXPECT_EQ(numLargeSpaceObjects(), largeBefore);
      EXPECT_EQ(occupiedFsDataSlots(), fixedBefore);
    }
  }
}

TEST_F(Roots, LargeAndFixedBodiesStayWhereTheyAre) {
  holder = oldArray(2);
  ObjectHeader *l = allocInLargeSpace(sysOop(byteArrayClassX), 4000, flagsBytes, 0);
  ObjectHeader *f = allocInFixedSpace(sysOop(byteArrayClassX), 64, flagsBytes, 0);
  // Only the headers are in new space. A scavenge copies those and has to carry the body address
  // over unchanged.
  uint32_t lBody = l->dataPtr, fBody = f->dataPtr;
  put(holder, 0, oopOf(l));
  put(holder, 1, oopOf(f));
  for (int round = 0; round < 3; round++) {
    scavengeNewSpace();
    expectSound();
    ObjectHeader *l2 = hdr(slotsOf(holder)[0]), *f2 = hdr(slotsOf(holder)[1]);
    // Each round copies the header to another space, so an equal address would mean it was not
    // scavenged.
    EXPECT_NE(l2, l);
    EXPECT_TRUE(isNewObj(l2));
    EXPECT_EQ(l2->dataPtr, lBody);
    EXPECT_EQ(f2->dataPtr, fBody);
    l = l2;
    f = f2;
  }
}

TEST_F(Roots, ForwardingSeenFromOldAndPermHolders) {
  holder = oldArray(2);
  permHolder = bootAllocPerm(sysOop(arrayClassX), 8, flagsPointers, nilOop());
  ObjectHeader *shared = newNode({smallIntegerOop(42)});
  put(holder, 0, oopOf(shared));
  put(holder, 1, oopOf(shared));
  put(permHolder, 0, oopOf(shared));
  ASSERT_EQ(flushNewSpace(), 1);
  // Reads the new address from the old header, so it has to come before expectSound, which may
  // write over that header.
  Oop moved = movedTo(oopOf(shared));
  expectSound();
  EXPECT_TRUE(isOldAddress(moved));
  EXPECT_EQ(slotsOf(holder)[0], moved);
  EXPECT_EQ(slotsOf(holder)[1], moved);
  // All three slots lead to one copy: the first visit moves the object and the later ones follow
  // the forwarding.
  EXPECT_EQ(slotsOf(permHolder)[0], moved);
  // Both holders now refer to old space only: out of the rt; the perm one in the oldRt.
  EXPECT_FALSE(isInRt(holder));
  EXPECT_FALSE(isInRt(permHolder));
  EXPECT_TRUE(isInOldRt(permHolder));
  EXPECT_EQ(pastSpace.top, pastSpace.start);
}

// ---- Frames as roots.

class StackRoots : public StackTest {};

TEST_F(StackRoots, FramesKeepTheirObjects) {
  StackPage *page = freshPage(nilOop());
  FrameSpec bottom = frame(3, 2, 1);
  uint32_t bottomFp = pushFrame(page, bottom);
  // Gives the bottom frame a context object in new space, so that the frame and the context both
  // have to be updated.
  Oop context = frameMakeHybrid(bottomFp, 0);
  FrameSpec top = frame(1, 3, 2);
  top.operands.push_back(oopOf(newNode({oopOf(newBytes(2500, 3))})));
  uint32_t topFp = pushFrame(page, top);
  // Reads the frames afresh on each call, because the scavenge rewrites the Oops in their slots.
  auto roots = [&] {
    FrameSpec b = readFrame(bottomFp), t = readFrame(topFp);
    std::vector<Oop> r = {b.receiver, t.receiver, frameContext(bottomFp)};
    for (const FrameSpec *f : {&b, &t}) {
      r.insert(r.end(), f->args.begin(), f->args.end());
      r.insert(r.end(), f->operands.begin(), f->operands.end());
    }
    return r;
  };
  std::vector<ObjectShape> before = describe(roots());
  // Without this the final check that the context moved would prove nothing.
  ASSERT_TRUE(isNewAddress(context));
  for (int round = 0; round < 2; round++) {
    scavengeNewSpace();
    expectSound();
    EXPECT_EQ(describe(roots()), before);
    // The page holds the bottom context in a slot of its own, which must follow the same move as
    // the frame's reference.
    EXPECT_EQ(bottomContextSlot(page), frameContext(bottomFp));
  }
  EXPECT_NE(frameContext(bottomFp), context);
}

// ---- Tenuring.

class Tenuring : public HeapTest {};

TEST_F(Tenuring, PastSpaceAboveTheThresholdTenuresItsOldestWords) {
  ObjectHeader *holder = oldArray(40);
  for (uint32_t i = 0; i < 40; i++) put(holder, i, oopOf(newNode({smallIntegerOop((int32_t)i), nilOop(), nilOop()})));
  scavengeNewSpace();  // all into past space
  // Header plus three slots of four bytes, in words.
  uint32_t objectWords = (headerBytes + 12) / 4;
  tenureThresholdWords = 25 * objectWords;
  // Of 40 objects the newest 25 fit under the threshold, so the boundary lies 15 objects above the
  // start. This relies on past space holding just these objects, packed in order of age.
  uint32_t boundary = pastSpace.start + 4 * (40 * objectWords - tenureThresholdWords);
  // The old addresses are saved before they change, since they decide on which side of the
  // boundary each object was.
  std::vector<Oop> before(slotsOf(holder), slotsOf(holder) + 40);
  std::vector<ObjectShape> shapes = describe({oopOf(holder)});
  scavengeNewSpace();
  expectSound();
  EXPECT_EQ(describe({oopOf(holder)}), shapes);
  int tenured = 0;
  for (uint32_t i = 0; i < 40; i++) {
    bool old = isOldAddress(slotsOf(holder)[i]);
    EXPECT_EQ(old, before[i] < boundary) << i;
    tenured += old;
  }
  EXPECT_EQ(tenured, 15);
}

TEST_F(Tenuring, LargeBodiesTenureOnlyByTheQuota) {
  ObjectHeader *holder = oldArray(2);
  put(holder, 0, oopOf(allocInLargeSpace(sysOop(byteArrayClassX), 8000, flagsBytes, 0)));
  put(holder, 1, oopOf(allocInLargeSpace(sysOop(byteArrayClassX), 8000, flagsBytes, 0)));
  scavengeNewSpace();
  tenureThresholdWords = 0;  // every past-space object is below the boundary
  scavengeNewSpace();
  expectSound();
  EXPECT_TRUE(isNewAddress(slotsOf(holder)[0]));  // not by age
  EXPECT_TRUE(isNewAddress(slotsOf(holder)[1]));
  // A threshold 1000 words above the free words: the first body tenured fills the quota.
  largeSpace.tenureThreshold = largeSpace.table.freeWords + 1000;
  scavengeNewSpace();
  expectSound();
  // Each body has 2000 words, more than the 1000 missing, so one tenured body is enough. The test
  // does not say which one goes.
  EXPECT_NE(isOldAddress(slotsOf(holder)[0]), isOldAddress(slotsOf(holder)[1]));
}

TEST_F(Tenuring, NewClassesAreAlwaysTenured) {
  ObjectHeader *holder = oldArray(1);
  Oop instance = newClassInstance();
  put(holder, 0, instance);
  // Read before the scavenge, because movedTo needs the class's old address.
  Oop cls = hdr(instance)->classWord;
  scavengeNewSpace();
  Oop clsMoved = movedTo(cls);  // before the verifier's end marker lands on the old header
  expectSound();
  // The instance is young and stays in new space; only its class is tenured.
  EXPECT_TRUE(isNewAddress(slotsOf(holder)[0]));
  EXPECT_TRUE(isOldAddress(hdr(slotsOf(holder)[0])->classWord));
  EXPECT_EQ(clsMoved, hdr(slotsOf(holder)[0])->classWord);
}

TEST_F(Tenuring, AByteObjectTenuredWithANewClassGetsItsClassUpdated) {
  // The class of a tenured object without pointer slots is a reference too.
  ObjectHeader *holder = oldArray(1);
  Oop instance = newClassInstance();
  // A byte body has no pointer slots. A scan that skips such objects altogether would leave the
  // class word pointing at the class's old place.
  ObjectHeader *bytes = allocInNewSpace(hdr(instance)->classWord, 0, 8, flagsBytes, 0);
  put(holder, 0, oopOf(bytes));
  ASSERT_EQ(scavengeTenuringEveryone(), 1);
  expectSound();
  ObjectHeader *moved = hdr(slotsOf(holder)[0]);
  EXPECT_TRUE(isOldObj(moved));
  EXPECT_TRUE(isOldAddress(moved->classWord));
}

TEST_F(Tenuring, RtPressureTenuresTheMostReferencedObjects) {
  // Five holders refer to one shared object, five to one object each.
  ObjectHeader *shared = newNode({smallIntegerOop(1)});
  std::vector<ObjectHeader *> holders;
  std::vector<Oop> own;
  for (int i = 0; i < 10; i++) {
    holders.push_back(oldArray(1));
    // Tenuring the shared object frees five remembered holders at once, while each of the others
    // would free only one.
    Oop target = i < 5 ? oopOf(shared) : oopOf(newNode({smallIntegerOop(i)}));
    own.push_back(target);
    put(holders.back(), 0, target);
  }
  uint32_t entries = (rt.end - rt.base) / 4;
  // Set by hand, as if the table had grown too large. The scavenge that serves the request uses
  // the flag up.
  tenureToShrinkRememberedTable = 1;
  setRequest(reqScavenge);
  handleRequests();
  expectSound();
  EXPECT_FALSE(tenureToShrinkRememberedTable);
  EXPECT_FALSE(isRequested(reqScavenge));
  for (int i = 0; i < 10; i++) {
    Oop now = slotsOf(holders[i])[0];
    EXPECT_EQ(isOldAddress(now), i < 5) << i;
    EXPECT_EQ(isInRt(holders[i]), i >= 5) << i;
  }
  // The five holders of the shared object left the table; the other five still refer to new
  // objects.
  EXPECT_EQ((rt.end - rt.base) / 4, entries - 5);
}

TEST_F(Tenuring, SoughtObjectsAreTenuredAndTheRestCopied) {
  // Slots: 0 and 2 hold the key, 1 is sought by identity, 3 is an instance of a new class.
  ObjectHeader *holder = oldArray(4);
  ObjectHeader *key = newNode({});
  put(holder, 0, oopOf(newNode({oopOf(key)})));
  put(holder, 1, oopOf(newNode({smallIntegerOop(2)})));
  put(holder, 2, oopOf(newNode({oopOf(key)})));
  put(holder, 3, newClassInstance());
  std::vector<ObjectShape> shapes = describe({oopOf(holder)});
  auto oldSlots = [&] {
    std::vector<bool> old;
    for (uint32_t i = 0; i < 4; i++) old.push_back(isOldAddress(slotsOf(holder)[i]));
    return old;
  };
  // Seeks slot 1's object by address. The key's two holders and the new-class instance are only
  // copied.
  ASSERT_EQ(scavengeTenuringTheseObjs(slotsOf(holder)[1], 0), 1);
  expectSound();
  EXPECT_EQ(oldSlots(), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(describe({oopOf(holder)}), shapes);
  // The key is in past space now; its holders are found by that address.
  ASSERT_EQ(scavengeTenuringOwnersOf(slotsOf(hdr(slotsOf(holder)[0]))[0]), 1);
  expectSound();
  EXPECT_EQ(oldSlots(), (std::vector<bool>{true, true, true, false}));
  // Seeking the owners of an object does not tenure the object itself.
  EXPECT_TRUE(isNewAddress(slotsOf(hdr(slotsOf(holder)[0]))[0]));
  EXPECT_EQ(describe({oopOf(holder)}), shapes);
  // The class was already tenured by an earlier scavenge, so its present address is read from the
  // instance.
  ASSERT_EQ(scavengeTenuringInstancesOf(hdr(slotsOf(holder)[3])->classWord), 1);
  expectSound();
  EXPECT_EQ(oldSlots(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(describe({oopOf(holder)}), shapes);
}

TEST_F(Tenuring, FlushNewSpaceEmptiesNewSpace) {
  ObjectHeader *holder = oldArray(3);
  put(holder, 0, oopOf(newNode({oopOf(newBytes(100, 2)), oopOf(allocInLargeSpace(sysOop(byteArrayClassX), 3000, 0, 0))})));
  put(holder, 1, oopOf(allocInFixedSpace(sysOop(byteArrayClassX), 10, 0, 0)));
  // Moves the first objects into past space, so that with the node added next the flush finds
  // survivors there and in eden too.
  scavengeNewSpace();
  put(holder, 2, oopOf(newNode({})));
  std::vector<ObjectShape> shapes = describe({oopOf(holder)});
  uint64_t n = numScavenges;
  ASSERT_EQ(flushNewSpace(), 1);
  expectSound();
  EXPECT_EQ(pastSpace.top, pastSpace.start);
  EXPECT_EQ(describe({oopOf(holder)}), shapes);
  // One scavenge is enough to empty both parts of new space.
  EXPECT_EQ(numScavenges, n + 1);
  // Flushing again with nothing left in new space still succeeds.
  ASSERT_EQ(flushEden(), 1);
  expectSound();
}

// Takes old space's room away (the reserve too) until not even a small
// object fits anywhere.
void exhaustOldSpace() {
  // Halving the size fills the large chunks first and then ever smaller ones, down to bodies of
  // one word. The last argument lets the allocation use the reserve too.
  for (uint32_t words = 1u << 22; words; words /= 2)
    while (allocInOldSpace(sysOop(byteArrayClassX), 0, words * 4, flagsBytes, noFill, 1)) {
    }
}

TEST_F(Tenuring, CheckedEntryPointsRefuseWhenOldSpaceCannotTakeNewSpace) {
  ObjectHeader *holder = oldArray(1);
  put(holder, 0, oopOf(newArray(200)));
  exhaustOldSpace();
  uint32_t cur = eden.cur;
  uint64_t n = numScavenges;
  // The entry points that take arguments are wrapped in lambdas without captures, which convert to
  // the plain function pointer used here.
  struct Case {
    const char *name;
    int (*run)();
  } cases[] = {{"flushNewSpace", flushNewSpace}, {"flushEden", flushEden},
               {"scavengeTenuringEveryone", scavengeTenuringEveryone},
               {"theseObjs", [] { return scavengeTenuringTheseObjs(0, 0); }},
               {"ownersOf", [] { return scavengeTenuringOwnersOf(0); }},
               {"instancesOf", [] { return scavengeTenuringInstancesOf(0); }}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.run(), 0) << c.name;
    // The refusal has to come before anything moves: eden's allocation pointer and the scavenge
    // count stay as they were.
    EXPECT_EQ(eden.cur, cur) << c.name;
    EXPECT_EQ(numScavenges, n) << c.name;
  }
  // The request's scavenge is never refused.
  EXPECT_EQ(scavengeNewSpace(), 1);
  expectSound();
  // The array fits in future space, so this scavenge needs nothing from the full old space.
  EXPECT_TRUE(isNewAddress(slotsOf(holder)[0]));
}

TEST_F(Tenuring, FutureSpaceOverflowTenuresTheRest) {
  ObjectHeader *holder = oldArray(1);
  uint32_t survivorWords = (futureSpace.end - futureSpace.start) / 4;
  // With 15360 words in future space this is 307 + 20 = 327 arrays of 46 slots, and their headers
  // bring them over the limit.
  uint32_t n = survivorWords / 50 + 20;  // more than future space holds
  ObjectHeader *list = newArray(n);
  put(holder, 0, oopOf(list));
  for (uint32_t i = 0; i < n; i++) slotsOf(list)[i] = oopOf(newArray(46));
  std::vector<ObjectShape> shapes = describe({oopOf(holder)});
  scavengeNewSpace();
  expectSound();
  EXPECT_EQ(describe({oopOf(holder)}), shapes);
  uint32_t old = 0;
  Oop l = slotsOf(holder)[0];
  for (uint32_t i = 0; i < n; i++) old += isOldAddress(slotsOf(hdr(l))[i]);
  // Both bounds matter: future space was used until it was full, and only what did not fit was
  // tenured.
  EXPECT_GT(old, 0u);
  EXPECT_LT(old, n);
}

// Takes every free address range of the process, so that no new segment
// can be had.
void exhaustAddressSpace() {
  // The mappings have no access and no reserve, so they take up addresses but no memory. They are
  // not unmapped, so this may run only in the child process of a death test.
  for (size_t bytes = size_t(1) << 30; bytes >= 4096; bytes /= 2)
    while (mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED) {
    }
}

// More survivors than future space holds, with old space full.
ObjectHeader *overflowingSurvivorsWithOldSpaceFull() {
  ObjectHeader *holder = oldArray(1);
  uint32_t survivorWords = (futureSpace.end - futureSpace.start) / 4;
  ObjectHeader *list = newArray(survivorWords / 50 + 20);
  put(holder, 0, oopOf(list));
  for (uint32_t i = 0; i < slotCount(list); i++) slotsOf(list)[i] = oopOf(newArray(46));
  // Comes last, because the holder above needs room in old space itself.
  exhaustOldSpace();
  return holder;
}

TEST_F(Tenuring, NoRoomInOldSpaceGrowsItRatherThanFail) {
  ObjectHeader *holder = overflowingSurvivorsWithOldSpaceFull();
  std::vector<ObjectShape> shapes = describe({oopOf(holder)});
  // Counted after old space was filled, so a segment added by the filling is not taken for one
  // added by the scavenge.
  uint32_t segments = numOldSpaceSegs();
  EXPECT_EQ(scavengeNewSpace(), 1);
  expectSound();
  EXPECT_EQ(describe({oopOf(holder)}), shapes);
  EXPECT_GT(numOldSpaceSegs(), segments);
}

TEST_F(Tenuring, NoRoomAnywhereIsFatal) {
  overflowingSurvivorsWithOldSpaceFull();
  // EXPECT_EXIT runs this in a child process, so the test program keeps its address space. It
  // matches stderr only, so stdout is sent there first, to catch the message on either stream.
  EXPECT_EXIT((dup2(2, 1), exhaustAddressSpace(), scavengeNewSpace()), testing::ExitedWithCode(5),
              "Fatal error: Cannot tenure object.");
}

// ---- The rt, requests and signals.

class ScavengeRequests : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.survivor = 600;  // the rt's 1000 slots outnumber past space's words
    return s;
  }
};

TEST_F(ScavengeRequests, RequestSixScavengesAndAScavengeAcknowledgesIt) {
  ObjectHeader *holder = oldArray(1);
  put(holder, 0, oopOf(newNode({})));
  setRequest(reqScavenge);
  uint64_t n = numScavenges;
  handleRequests();
  EXPECT_EQ(numScavenges, n + 1);
  expectSound();
  // This time the scavenge is called directly, and it has to clear the pending request as well, or
  // a second one would follow for nothing.
  setRequest(reqScavenge);
  scavengeNewSpace();
  EXPECT_FALSE(isRequested(reqScavenge));
}

TEST_F(ScavengeRequests, AnRtOutgrowingPastSpaceAsksForAShrinkingScavenge) {
  // Tenuring some 1400 pointer objects fills the rt past its soft limit;
  // the request is raised only once the scavenge is over.
  ObjectHeader *holder = oldArray(1);
  ObjectHeader *list = newArray(1500);
  put(holder, 0, oopOf(list));
  for (uint32_t i = 0; i < 1500; i++) slotsOf(list)[i] = oopOf(newNode({nilOop()}));
  // Gives each node a new referent. A node tenured while its referent stays new needs an entry in
  // the rt, and that is what makes the table grow.
  for (uint32_t i = 0; i < 1500; i++) slotsOf(hdr(slotsOf(list)[i]))[0] = oopOf(newNode({}));
  // Future space has 600 words and cannot take 1500 nodes, so most of them are tenured although
  // only the list is sought.
  ASSERT_EQ(scavengeTenuringTheseObjs(oopOf(list), 0), 1);
  expectSound();
  EXPECT_TRUE(tenureToShrinkRememberedTable);
  EXPECT_TRUE(isRequested(reqScavenge));
  handleRequests();
  expectSound();
  EXPECT_FALSE(tenureToShrinkRememberedTable);
}

TEST_F(ScavengeRequests, LowSpaceAfterAScavengeRaisesRequestEight) {
  // More than the heap can have free, so the check after the scavenge finds space low. A limit of
  // 0 below cannot be undercut.
  lowSpaceLimit = 0x7ffffff0;
  clearRequest(reqLowSpace);
  scavengeNewSpace();
  EXPECT_TRUE(isRequested(reqLowSpace));
  lowSpaceLimit = 0;
  // The request stays raised until it is cleared, so without this the second check would see the
  // first scavenge's request.
  clearRequest(reqLowSpace);
  scavengeNewSpace();
  EXPECT_FALSE(isRequested(reqLowSpace));
}

Oop newSemaphore() {
  // Made in old space, so the address kept by the test survives the scavenges. Slot 2 holds the
  // excess signal count.
  ObjectHeader *s = allocInOldSpace(sysOop(semaphoreClassX), 0, 12, flagsPointers, nilOop(), 0);
  slotsOf(s)[2] = smallIntegerOop(0);
  return oopOf(s);
}

TEST_F(ScavengeRequests, TheScavengeSemaphoreIsSignalledByTheSignallingEntryPoints) {
  Oop semaphore = newSemaphore();
  scavengeSemaphoreX = registerNewSysOop(semaphore);
  auto excess = [&] { return smallIntegerValue(slotsOf(hdr(semaphore))[2]); };
  struct Case {
    const char *name;
    int (*run)();
    // How many signals one call adds. The entry points that seek particular objects scavenge
    // without signalling.
    int signals;
  } cases[] = {{"scavengeNewSpace", scavengeNewSpace, 1}, {"flushNewSpace", flushNewSpace, 1},
               {"flushEden", flushEden, 1}, {"scavengeTenuringEveryone", scavengeTenuringEveryone, 1},
               {"theseObjs", [] { return scavengeTenuringTheseObjs(0, 0); }, 0},
               {"ownersOf", [] { return scavengeTenuringOwnersOf(0); }, 0},
               {"instancesOf", [] { return scavengeTenuringInstancesOf(0); }, 0}};
  for (const Case &c : cases) {
    int before = excess();
    EXPECT_EQ(c.run(), 1) << c.name;
    // Compares the increase, as the count keeps growing from case to case.
    EXPECT_EQ(excess() - before, c.signals) << c.name;
  }
  // The index stays valid but its slot now holds nil, which must be passed over like having no
  // Semaphore at all.
  registerSysOop(nilOop(), scavengeSemaphoreX);
  int before = excess();
  scavengeNewSpace();
  EXPECT_EQ(excess(), before);
  // The index is global, and -1 stands for none registered, so later tests do not signal a slot of
  // this heap.
  scavengeSemaphoreX = -1;
}

TEST_F(ScavengeRequests, MarkingTenuresMarkedReferentsMarked) {
  // While the incremental collector marks, what a marked rt entry keeps
  // alive and is tenured is marked too; an unmarked entry's is not.
  ObjectHeader *marked = oldArray(1), *unmarked = oldArray(1);
  incMarkSweep(0, 0, 0);  // a cycle starts; nothing is scanned yet
  ASSERT_EQ(currentIncGCState, incMarking);
  // Marked by hand, since the collector has not scanned anything yet. The other holder stays
  // unmarked for comparison.
  marked->flags |= fMarked;
  // Two objects in a chain: the mark has to pass through the first tenured object to what that one
  // refers to.
  put(marked, 0, oopOf(newNode({oopOf(newNode({}))})));
  put(unmarked, 0, oopOf(newNode({})));
  ASSERT_EQ(scavengeTenuringEveryone(), 1);
  ObjectHeader *m = hdr(slotsOf(marked)[0]);
  EXPECT_TRUE(isOldObj(m) && isMarked(m));
  EXPECT_TRUE(isMarked(hdr(slotsOf(m)[0])));
  EXPECT_FALSE(isMarked(hdr(slotsOf(unmarked)[0])));
  // The cycle is given up only after the marks have been checked, and before the heap is verified.
  blowAwayIncGC();
  expectSound();
}

TEST_F(ScavengeRequests, TheCodeZoneSeesWhichReferencesSurvived) {
  // Static because the hook is a plain function and its lambda cannot capture locals.
  static Oop live, dead, old;
  static int liveAnswer, deadAnswer, oldAnswer;
  ObjectHeader *holder = oldArray(1);
  ObjectHeader *l = newNode({});
  put(holder, 0, oopOf(l));
  live = oopOf(l);
  // No root refers to this one, so it dies in the scavenge.
  dead = oopOf(newNode({}));
  old = trueOop();
  // Runs during the scavenge, while old addresses can still be turned into new ones.
  nmUpdateNewRefsHook = [] {
    // Updates the reference in place. The answer is 1 when the object survived or was old all
    // along, 0 when it died.
    liveAnswer = updateNewObjRef(&live);
    deadAnswer = updateNewObjRef(&dead);
    oldAnswer = updateNewObjRef(&old);
  };
  scavengeNewSpace();
  nmUpdateNewRefsHook = nullptr;
  EXPECT_EQ(liveAnswer, 1);
  EXPECT_EQ(live, slotsOf(holder)[0]);
  EXPECT_EQ(deadAnswer, 0);
  EXPECT_EQ(oldAnswer, 1);
  EXPECT_EQ(old, trueOop());
}

TEST(ScavengerInit, ThresholdIsCappedBelowPastSpace) {
  SurvivorSpace saved = pastSpace;
  // There is no heap in this test, so past space is only a made-up, empty range of 15360 words. No
  // memory behind it is used.
  pastSpace = {0x1000, 0x1000, 0x1000 + 4 * 15360};
  struct {
    // The threshold stays at least 250 words below the size of past space: 15360 - 250 = 15110
    // words. So 15110 words pass unchanged and 15111 are cut to 15110.
    uint32_t bytes, answer;
  } cases[] = {{40960, 40960}, {0, 0}, {4 * 15110, 4 * 15110}, {4 * 15111, 4 * 15110}, {0xffffffff, 4 * 15110}};
  for (auto c : cases) {
    EXPECT_EQ(initScavenger(c.bytes), c.answer) << c.bytes;
    EXPECT_EQ(getTenureThreshold(), c.answer / 4);
  }
  // A space of 100 words is smaller than the 250-word margin. The answer is then 0 and not a
  // wrapped unsigned difference.
  pastSpace = {0x1000, 0x1000, 0x1000 + 4 * 100};
  EXPECT_EQ(initScavenger(40960), 0u);
  // Both globals were changed without a fixture to reset them, so the test puts them back itself.
  pastSpace = saved;
  tenureThresholdWords = platformTenureThresholdWords;
}

TEST_F(ScavengeRequests, UsageLine) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  // Larger than 32 bits: 4294967296 + 2. A count printed as 32 bits would show 2.
  numScavenges = 0x100000002ull;
  lowSpaceLimit = 4096;
  printScavengerUsageTo(f);
  // The stream sets text and size when it is flushed or closed, so it has to be closed before the
  // string is read.
  fclose(f);
  EXPECT_EQ(std::string(text), "Scavenges: 4294967298, low space limit: 4096, reserve slots: " +
                                   std::to_string(osReserveSlots) + "\n");
  // open_memstream allocates the buffer with malloc and leaves it to the caller to free.
  free(text);
  lowSpaceLimit = 0;
}

}  // namespace
