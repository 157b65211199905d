// A randomised run of allocations, frees, growths, shrinks, copies and
// stores over every space built so far, with the heap verified as it goes.
#include <random>
#include <unordered_map>
#include <vector>

#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmRecycle.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "primHarness.h"

namespace {

class Stress : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.eden = 200000;
    s.perm = 20000;
    return s;
  }

  std::mt19937 random{20240611};
  std::vector<Oop> objects;                  // the objects the run owns
  std::unordered_map<Oop, uint32_t> index;   // object -> position in objects
  std::unordered_map<Oop, uint32_t> incoming;  // references from heap slots and the registry

  uint32_t below(uint32_t n) { return n ? (uint32_t)(random() % n) : 0; }

  void adopt(ObjectHeader *h) {
    if (!h) return;
    index[oopOf(h)] = (uint32_t)objects.size();
    objects.push_back(oopOf(h));
    if (hasPointers(h))
      for (uint32_t i = 0, n = slotCount(h); i < n; i++) reference(slotsOf(h)[i], +1);
  }
  void forget(Oop o) {
    uint32_t at = index[o];
    objects[at] = objects.back();
    index[objects[at]] = at;
    objects.pop_back();
    index.erase(o);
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

  void step() {
    switch (below(16)) {
      case 0:
      case 1:
        adopt(allocVSObj(sysOop(arrayClassX), below(24)));
        break;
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
        } else if (firstFreeSlotX > fixedSysOopSlots) {
          reference(freeSysOopSlot(firstFreeSlotX - 1), -1);
        }
        break;
      }
      case 15: {
        if (below(64) == 0) callPrimitive(329, nilOop(), {smallIntegerOop(smallIntegerMax)});
        if (below(8) == 0) adopt(bootAllocPerm(sysOop(arrayClassX), 16, flagsPointers, nilOop()));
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
  EXPECT_GT(eden.cur, eden.limit);  // eden filled up: the fallbacks ran
  EXPECT_GT(numOldSpaceSegs(), 2u);
  EXPECT_GT(oldSpaceSegs.freeChunks, 0u);
}

}  // namespace
