// A randomised run of allocations, frees, growths, shrinks, copies and
// stores over every space built so far (new, old, large, fixed and perm),
// with the heap verified as it goes. Real scavenges run between the
// operations, through request 6 and through every entry point of the
// scavenger; so do global collections (with and without perm space) and
// compactions of old space's data; block owners also tenure and die as a
// scavenge would make them (simulated), and request 7 is served as it comes.
//
// The run's objects are kept alive by a root Array in old space, slot i
// holding objects[i]; the Array itself, and the boot classes the run uses,
// are held by registry slots, since a collection moves them. After a
// scavenge or a collection the run reads its objects back from it, and
// every so often checks that the graph reachable from it kept its shape,
// contents and hashes.
#include <random>
#include <unordered_map>
#include <vector>

#include "blockFixture.h"
#include "heapFixture.h"
#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmCompact.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmScavenge.h"
#include "scavengeFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmRecycle.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "primHarness.h"
#include "stack/vmRequests.h"

namespace {

class Stress : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.eden = 20000;
    s.perm = 20000;
    s.large = 20000;
    s.fixed = 8000;
    s.code = 8192;  // the global collector's lists
    return s;
  }
  void SetUp() override {
    HeapTest::SetUp();
    keptX = registerNewSysOop(oopOf(oldOrGrow(8, flagsPointers)));
    rootsX = registerNewSysOop(nilOop());
    ASSERT_GE(rootsX, 0);
    firstRunSlotX = firstFreeSlotX;
    put(hdr(sysOop(keptX)), 0, bootClasses.ephemeron);
    put(hdr(sysOop(keptX)), 1, bootClasses.weakArray);
  }
  int keptX = -1, rootsX = -1, firstRunSlotX = 0;

  std::mt19937 random{20240611};
  std::vector<Oop> objects;                  // the objects the run owns
  std::unordered_map<Oop, uint32_t> index;   // object -> position in objects
  std::unordered_map<Oop, uint32_t> incoming;  // references from heap slots and the registry

  uint32_t below(uint32_t n) { return n ? (uint32_t)(random() % n) : 0; }

  ObjectHeader *roots = nullptr;
  Oop &rootSlot(uint32_t i) { return slotsOf(roots)[i]; }
  void setRoot(uint32_t i, Oop o) { storeSlot(roots, i, o, "stress", 0); }

  void adopt(ObjectHeader *h) {
    if (!h) return;
    if (!roots) {
      roots = oldOrGrow(4 * 4096, flagsPointers);
      registerSysOop(oopOf(roots), rootsX);
    }
    if (objects.size() == slotCount(roots)) {
      ASSERT_TRUE(growOldObject(roots, 4096, 4096));
    }
    index[oopOf(h)] = (uint32_t)objects.size();
    setRoot((uint32_t)objects.size(), oopOf(h));
    objects.push_back(oopOf(h));
    if (hasPointers(h))
      for (uint32_t i = 0, n = slotCount(h); i < n; i++) reference(slotsOf(h)[i], +1);
  }
  void forget(Oop o) {
    uint32_t at = index[o];
    objects[at] = objects.back();
    setRoot(at, objects[at]);
    index[objects[at]] = at;
    objects.pop_back();
    setRoot((uint32_t)objects.size(), nilOop());
    index.erase(o);
  }

  // After a scavenge or a collection the objects are where the root Array
  // says.
  uint64_t scavengesSeen = 0;
  void followScavenges(bool collected = false) {
    if (numScavenges == scavengesSeen && !collected) return;
    scavengesSeen = numScavenges;
    std::unordered_map<Oop, uint32_t> counts;
    for (uint32_t i = 0; i < objects.size(); i++) {
      Oop now = rootSlot(i);
      auto it = incoming.find(objects[i]);
      if (it != incoming.end()) counts[now] = it->second;
      objects[i] = now;
    }
    incoming = std::move(counts);
    index.clear();
    for (uint32_t i = 0; i < objects.size(); i++) index[objects[i]] = i;
  }
  uint64_t requestScavenges = 0, directScavenges = 0, shapeChecks = 0, collections = 0, compactions = 0;

  void collectStep() {
    uint32_t used = (eden.cur - eden.begin) / 4 + (pastSpace.top - pastSpace.start) / 4;
    if (!sufficientFreeContiguousSpace(used + osReserveSlots)) growOldSpace((int32_t)(used + osReserveSlots + 50000));
    std::vector<ObjectShape> before;
    if (roots) before = describe({oopOf(roots)});
    uint32_t kind = below(3);
    if (kind == 2) {
      compact();
      compactions++;
    } else {
      ASSERT_EQ(globalGarbageCollect((int)kind), 1);
      collections++;
    }
    if (roots) roots = hdr(sysOop(rootsX));
    bootClasses.ephemeron = slotsOf(hdr(sysOop(keptX)))[0];
    bootClasses.weakArray = slotsOf(hdr(sysOop(keptX)))[1];
    if (roots) {
      std::vector<ObjectShape> after = describe({oopOf(roots)});
      ASSERT_EQ(after, before) << "after collection " << collections << "/" << compactions;
      shapeChecks++;
    }
    followScavenges(true);
  }

  void scavengeStep() {
    // The room a tenuring scavenge may need, as the image's low-space
    // handling would provide.
    uint32_t used = (eden.cur - eden.begin) / 4 + (pastSpace.top - pastSpace.start) / 4;
    if (!sufficientFreeContiguousSpace(used + osReserveSlots)) growOldSpace((int32_t)(used + osReserveSlots + 50000));
    bool check = directScavenges % 8 == 0 && roots;
    std::vector<ObjectShape> before;
    if (check) before = describe({oopOf(roots)});
    int answer = 1;
    switch (below(7)) {
      case 0: answer = scavengeNewSpace(); break;
      case 1: answer = flushNewSpace() || pastSpace.top != pastSpace.start; break;
      case 2: answer = flushEden(); break;
      case 3: answer = scavengeTenuringEveryone(); break;
      case 4: answer = scavengeTenuringTheseObjs(anyObject(), anyObject()); break;
      case 5: answer = scavengeTenuringOwnersOf(anyObject()); break;
      case 6: answer = scavengeTenuringInstancesOf(hdr(anyObject())->classWord); break;
    }
    ASSERT_EQ(answer, 1);
    directScavenges++;
    ASSERT_EQ(eden.cur, eden.begin);
    if (check) {
      ASSERT_EQ(describe({oopOf(roots)}), before) << "after scavenge " << numScavenges;
      shapeChecks++;
    }
    followScavenges();
  }
  void reference(Oop o, int delta) {
    if (index.count(o)) incoming[o] += delta;
  }
  Oop anyObject() { return objects.empty() ? nilOop() : objects[below((uint32_t)objects.size())]; }
  Oop anyValue() {
    switch (below(4)) {
      case 0: return smallIntegerOop((int32_t)below(1000));
      case 1: return characterOop(below(256));
      default: return anyObject();
    }
  }
  ObjectHeader *anyPointerObject() {
    for (int tries = 0; tries < 8; tries++) {
      Oop o = anyObject();
      if (o != nilOop() && hasPointers(hdr(o)) && slotCount(hdr(o))) return hdr(o);
    }
    return nullptr;
  }
  ObjectHeader *oldOrGrow(uint32_t bytes, uint32_t flags) {
    Oop cls = sysOop(flags ? arrayClassX : byteArrayClassX);
    ObjectHeader *h = allocInOldSpace(cls, 0, bytes, flags, flags ? nilOop() : 0, 0);
    if (!h && growOldSpace((int32_t)(osReserveSlots + bytes / 4 + 50000)))
      h = allocInOldSpace(cls, 0, bytes, flags, flags ? nilOop() : 0, 0);
    return h;
  }

  // A new object whose body lies in large or fixed space and that nothing refers to.
  ObjectHeader *unreferencedBlockOwner() {
    for (int tries = 0; tries < 8; tries++) {
      Oop o = anyObject();
      if (o == nilOop() || incoming[o] || !isNewObj(hdr(o))) continue;
      uint32_t code = sizeCode(hdr(o));
      if (code == sizeCodeLarge || code == sizeCodeFixed) return hdr(o);
    }
    return nullptr;
  }
  uint64_t blockSteps = 0;

  void blockStep() {
    blockSteps++;
    switch (below(9)) {
      case 0:
        adopt(allocInLargeSpace(sysOop(byteArrayClassX), below(6000), flagsBytes, 0));
        break;
      case 1:
      case 2: {
        PrimOutcome out = callPrimitive(below(2) ? 1040 : 1045, sysOop(byteArrayClassX), {smallIntegerOop((int32_t)below(700))});
        if (!out.failed) adopt(hdr(out.value));
        break;
      }
      case 3: {
        PrimOutcome out = below(2) ? callPrimitive(321, sysOop(arrayClassX), {smallIntegerOop((int32_t)below(12))})
                                   : callPrimitive(533, anyObject());
        if (!out.failed && !isImmediate(out.value) && isPermObj(hdr(out.value))) adopt(hdr(out.value));
        break;
      }
      case 4:
        // Tenuring: the body keeps its block, an old or perm header takes it.
        if (ObjectHeader *h = unreferencedBlockOwner()) {
          ObjectHeader *o = tenureBlockOwner(h, below(4) == 0);
          if (!o) break;
          forget(oopOf(h));
          incoming.erase(oopOf(h));
          adopt(o);
        }
        break;
      case 5:
        // Dying in the next scavenge.
        if (ObjectHeader *h = unreferencedBlockOwner()) {
          forget(oopOf(h));
          incoming.erase(oopOf(h));
        }
        break;
      case 6:
        sweepBlocksAsAfterScavenge([&](ObjectHeader *h) { return index.count(oopOf(h)) != 0; });
        break;
      case 7: {
        uint64_t n = numScavenges;
        handleRequests();
        requestScavenges += numScavenges - n;
        followScavenges();
        break;
      }
      case 8:
        if (below(2))
          growFixedSpace(below(3000));
        else
          shrinkFixedSpace(below(5000));
        break;
    }
  }

  // The subscript, bulk, string and object primitives that store or
  // allocate, on the run's objects; references they add or drop are counted.
  uint64_t primSteps = 0, primSuccesses = 0;
  static Oop si(int32_t v) { return smallIntegerOop(v); }
  bool isArrayLike(Oop o) {
    Oop cls = hdr(o)->classWord;
    return cls == sysOop(arrayClassX) || cls == sysOop(weakArrayClassX);
  }
  Oop anyArrayLike() {
    for (int tries = 0; tries < 8; tries++) {
      Oop o = anyObject();
      if (o != nilOop() && isArrayLike(o)) return o;
    }
    return 0;
  }
  Oop anyBytes(uint32_t atLeast = 0) {
    for (int tries = 0; tries < 8; tries++) {
      Oop o = anyObject();
      if (o != nilOop() && !hasPointers(hdr(o)) && byteSize(hdr(o)) >= atLeast) return o;
    }
    return 0;
  }
  bool succeeded(const PrimOutcome &out) {
    if (!out.failed) primSuccesses++;
    return !out.failed;
  }
  void primStep() {
    primSteps++;
    switch (below(8)) {
      case 0: {  // at:put: of any value
        Oop o = anyArrayLike();
        if (!o || !slotCount(hdr(o))) break;
        uint32_t i = below(slotCount(hdr(o)));
        Oop v = anyValue(), before = slotsOf(hdr(o))[i];
        PrimOutcome out = below(2) ? callPrimitive(61, o, {si((int32_t)i + 1), v})
                                   : callPrimitive(161, nilOop(), {o, si((int32_t)i + 1), v});
        if (succeeded(out)) {
          reference(before, -1);
          reference(v, +1);
        }
        break;
      }
      case 1: {  // a slot copy between two objects of one class, or within one
        Oop to = anyArrayLike(), from = below(4) ? anyArrayLike() : to;
        if (!to || !from || hdr(to)->classWord != hdr(from)->classWord) break;
        uint32_t nt = slotCount(hdr(to)), nf = slotCount(hdr(from));
        if (!nt || !nf) break;
        uint32_t count = below(std::min(nt, nf) + 1), start = 1 + below(nt - count + 1);
        uint32_t repStart = 1 + below(nf - std::max(count, 1u) + 1);
        std::vector<Oop> before(slotsOf(hdr(to)) + start - 1, slotsOf(hdr(to)) + start - 1 + count);
        PrimOutcome out = callPrimitive(450, to, {si((int32_t)start), si((int32_t)(start + count - 1)), from,
                                                  si((int32_t)repStart)});
        if (!succeeded(out)) break;
        for (Oop v : before) reference(v, -1);
        for (uint32_t k = 0; k < count; k++) reference(slotsOf(hdr(to))[start - 1 + k], +1);
        break;
      }
      case 2: {  // replace the first occurrence of a value
        Oop o = anyArrayLike();
        if (!o || !slotCount(hdr(o))) break;
        uint32_t n = slotCount(hdr(o));
        Oop old = slotsOf(hdr(o))[below(n)], v = anyValue();
        PrimOutcome out = callPrimitive(422, o, {old, v, si((int32_t)(1 + below(n))), si((int32_t)(1 + below(n)))});
        if (succeeded(out) && out.value != si(0) && v != old) {
          reference(old, -1);
          reference(v, +1);
        }
        break;
      }
      case 3: {  // byte copies, through a map or not
        Oop to = anyBytes(1), from = anyBytes(1);
        if (!to || !from) break;
        uint32_t nt = byteSize(hdr(to)), nf = byteSize(hdr(from));
        uint32_t count = below(std::min(nt, nf) + 1), start = 1 + below(nt - count + 1);
        uint32_t repStart = 1 + below(nf - std::max(count, 1u) + 1);
        std::vector<Oop> args = {si((int32_t)start), si((int32_t)(start + count - 1)), from, si((int32_t)repStart)};
        // 558 serves pending requests through a commit, which needs a
        // method's frame; without one the copy goes through 559.
        ObjectHeader *map = below(2) ? allocZeroedBytes(sysOop(byteArrayClassX), 512, flagsBytes) : nullptr;
        if (!map || anyReq != anyAck) {
          succeeded(callPrimitive(559, to, {args[0], args[1], args[2], args[3]}));
        } else {
          for (uint32_t b = 0; b < 256; b++) ((uint16_t *)bytesOf(map))[b] = (uint16_t)(b ^ 0x5A);
          succeeded(callPrimitive(558, to, {args[0], args[1], args[2], args[3], oopOf(map)}));
        }
        break;
      }
      case 4: {  // typed reads that allocate, and stores
        Oop o = anyBytes(8);
        if (!o) break;
        int32_t at = (int32_t)(1 + below(byteSize(hdr(o)) - 7));
        static const uint32_t reads[] = {544, 546, 552, 554, 548, 550};
        PrimOutcome out = callPrimitive(reads[below(6)], o, {si(at)});
        if (succeeded(out) && isHeapOop(out.value)) adopt(hdr(out.value));
        if (below(2)) succeeded(callPrimitive(553, o, {si(at), cUnsignedToOop((uint32_t)random(), (uint32_t)random())}));
        else succeeded(callPrimitive(551, o, {si(at), si((int32_t)below(1000))}));
        break;
      }
      case 5: {  // Array and WeakArray change places
        Oop o = anyArrayLike();
        if (!o) break;
        Oop other = sysOop(hdr(o)->classWord == sysOop(arrayClassX) ? weakArrayClassX : arrayClassX);
        succeeded(callPrimitive(536, other, {o}));
        break;
      }
      case 6: {  // immutability comes and goes; stores into frozen objects fail
        Oop o = anyObject();
        if (o == nilOop()) break;
        succeeded(callPrimitive(1064, o, {trueOop()}));
        if (isArrayLike(o) && slotCount(hdr(o))) {
          PrimOutcome out = callPrimitive(61, o, {si(1), si(5)});
          EXPECT_TRUE(out.failed && out.value == PrimitiveErrorCodes(pfImmutable));
        }
        succeeded(callPrimitive(1064, o, {falseOop()}));
        break;
      }
      case 7: {  // single bytes and units
        Oop o = anyBytes(2);
        if (!o) break;
        uint32_t n = byteSize(hdr(o));
        succeeded(callPrimitive(below(2) ? 421 : 64, o, {si((int32_t)(1 + below(n))), below(2) ? si(7) : characterOop(7)}));
        succeeded(callPrimitive(424, o, {si((int32_t)(1 + below(n / 2))), si((int32_t)below(65536))}));
        break;
      }
    }
  }

  void step() {
    followScavenges();
    if (below(4) == 0) {
      blockStep();
      return;
    }
    if (below(500) == 0) {
      scavengeStep();
      return;
    }
    if (below(2500) == 0) {
      collectStep();
      return;
    }
    if (below(8) == 0) {
      primStep();
      return;
    }
    switch (below(16)) {
      case 0:
        adopt(allocVSObj(sysOop(arrayClassX), below(24)));
        break;
      case 1: {
        // Weak arrays and ephemerons: their referents are all alive, so
        // the scavenges must keep every slot.
        PrimOutcome out = below(2) ? callPrimitive(71, bootClasses.weakArray, {smallIntegerOop((int32_t)below(12))})
                                   : callPrimitive(70, bootClasses.ephemeron);
        if (!out.failed) adopt(hdr(out.value));
        break;
      }
      case 2:
        adopt(allocVSObj(sysOop(byteArrayClassX), below(3000)));
        break;
      case 3:
        adopt(oldOrGrow(below(700) * 4, flagsPointers));
        break;
      case 4:
        adopt(oldOrGrow(below(2100), flagsBytes));
        break;
      case 5:
      case 6:
      case 7:
      case 8: {
        ObjectHeader *h = anyPointerObject();
        if (!h) break;
        uint32_t i = below(slotCount(h));
        Oop v = anyValue();
        reference(slotsOf(h)[i], -1);
        reference(v, +1);
        storeSlot(h, i, v, "stress", 0);
        break;
      }
      case 9:
      case 10: {
        Oop o = anyObject();
        if (o == nilOop() || incoming[o]) break;
        ObjectHeader *h = hdr(o);
        if (hasPointers(h))
          for (uint32_t i = 0, n = slotCount(h); i < n; i++) reference(slotsOf(h)[i], -1);
        forget(o);
        incoming.erase(o);
        recycleObj(h);
        break;
      }
      case 11: {
        Oop o = anyObject();
        if (o == nilOop() || !isOldObj(hdr(o))) break;
        growOldObject(hdr(o), below(300) + 1, 1);
        break;
      }
      case 12: {
        ObjectHeader *h = anyPointerObject();
        if (!h) break;
        uint32_t n = slotCount(h), keep = below(n + 1);
        std::vector<Oop> tail(slotsOf(h) + keep, slotsOf(h) + n);
        ObjectHeader *r = shrinkOrCopyPtrObj(h, keep);
        if (r == h) {
          for (Oop v : tail) reference(v, -1);
        } else {
          adopt(r);
        }
        break;
      }
      case 13: {
        Oop o = anyObject();
        if (o != nilOop()) adopt(createShallowCopyOf(hdr(o)));
        break;
      }
      case 14: {
        if (below(2)) {
          Oop o = anyObject();
          if (registerNewSysOop(o) >= 0) reference(o, +1);
        } else if (firstFreeSlotX > firstRunSlotX) {
          reference(freeSysOopSlot(firstFreeSlotX - 1), -1);
        }
        break;
      }
      case 15: {
        // 329 serves pending requests through a commit, which needs a
        // method's frame: it is called only when none are pending.
        if (below(64) == 0 && anyReq == anyAck) callPrimitive(329, nilOop(), {smallIntegerOop(smallIntegerMax)});
        if (below(8) == 0) adopt(allocInPermSpace(sysOop(arrayClassX), 4, 16, flagsPointers, nilOop()));
        break;
      }
    }
  }
};


TEST_F(Stress, HundredThousandOperationsKeepTheHeapSound) {
  int verified = 0;
  for (int i = 1; i <= 120000; i++) {
    step();
    if (i % 4000 == 0) {
      ASSERT_EQ(heapProblems(), "") << "after step " << i;
      verified++;
    }
  }
  EXPECT_EQ(verified, 30);
  EXPECT_GT(requestScavenges, 20u);  // eden filled up again and again
  EXPECT_GT(directScavenges, 150u);
  EXPECT_GT(shapeChecks, 15u);
  EXPECT_GT(numOldSpaceSegs(), 2u);
  EXPECT_GT(oldSpaceSegs.freeChunks, 0u);
  EXPECT_GT(blockSteps, 20000u);
  EXPECT_GT(numLargeSpaceObjects(), 0u);
  EXPECT_GT(occupiedFsDataSlots(), 0u);
  EXPECT_GT(permSpace.highestHeader - permSpace.tableLowMark, 100u * headerBytes);
  EXPECT_GT(primSuccesses, 8000u);
  EXPECT_GT(collections, 15u);
  EXPECT_GT(compactions, 5u);
}

}  // namespace
