// The registry of well-known objects: slots handed out, freed, grown, shrunk.
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

namespace {

class Registry : public HeapTest {};

TEST_F(Registry, SlotsFrom64InOrder) {
  EXPECT_EQ(maxValidSysOopX(), 63);
  // Slots 0 to 63 are fixed, so the first slot handed out at run time is 64.
  EXPECT_EQ(allocSysOopSlot(), 64);
  EXPECT_EQ(allocSysOopSlot(), 65);
  EXPECT_EQ(maxValidSysOopX(), 65);
  EXPECT_EQ(sysOop(64), nilOop());  // a handed-out slot keeps its nil
  Oop point = oopOf(allocFSObj(sysOop(pointClassX)));
  int x = registerNewSysOop(point);
  EXPECT_EQ(x, 66);
  EXPECT_EQ(sysOop(x), point);
  // A new object in the old registry puts the registry in the rt.
  EXPECT_TRUE(isInRt(hdr(sysOopRegistryOop)));
}

TEST_F(Registry, OnlyTheTopSlotIsReclaimed) {
  while (firstFreeSlotX < 70) allocSysOopSlot();
  Oop t = trueOop();
  registerSysOop(t, 69);
  EXPECT_EQ(freeSysOopSlot(69), t);
  EXPECT_EQ(firstFreeSlotX, 69);
  EXPECT_EQ(sysOop(69), nilOop());
  // Slot 60 is a fixed one and 75 was never handed out, so both answer 0. That differs from the
  // nil answered for a slot that is allocated but holds nothing yet.
  EXPECT_EQ(freeSysOopSlot(60), 0u);
  EXPECT_EQ(freeSysOopSlot(75), 0u);
  EXPECT_EQ(freeSysOopSlot(66), nilOop());  // below the top: stays allocated
  EXPECT_EQ(firstFreeSlotX, 69);
}

TEST_F(Registry, GrowsWhenFullAndKeepsItsContents) {
  int size = sysOopRegistrySize();
  Oop f = falseOop();
  int last = -1;
  for (int i = firstFreeSlotX; i < size; i++) last = registerNewSysOop(f);
  EXPECT_EQ(last, size - 1);
  // The loop took the last free slot, so this registration has to grow the registry before it can
  // store.
  EXPECT_EQ(registerNewSysOop(trueOop()), size);
  EXPECT_EQ(sysOopRegistrySize(), size + sysOopRegistryGrowthSlots);
  EXPECT_EQ(sysOop(size - 1), f);
  EXPECT_EQ(sysOop(size), trueOop());
  EXPECT_EQ(sysOop(size + 1), nilOop());
  // Growth must leave the small integer class reachable through this table as well as through the
  // registry.
  EXPECT_EQ(immediateTable[3], sysOop(smallIntegerClassX));
}

TEST_F(Registry, ShrinksToLeave25FreeSlots) {
  // With 100 used, 200 slots shrink to 100 + 25 = 125, and with 64 used, 100 shrink to 89. With
  // 150 used, 200 slots stay although 50 are free, so having more than 25 free is not enough by
  // itself. With 176 used there are fewer than 25 to begin with.
  struct Case {
    int slots, firstFree, expected;
  } cases[] = {{200, 100, 125}, {200, 150, 200}, {200, 176, 200}, {100, 64, 89}};
  for (const Case &c : cases) {
    int size = sysOopRegistrySize();
    if (size < c.slots) {
      ASSERT_TRUE(growSysOopRegistry(c.slots - size));
    }
    // The registry is first grown if it is too short and then cut to exactly the size of the case.
    // The pointers are refreshed before the size is read again.
    shrinkOldObject(hdr(sysOopRegistryOop), sysOopRegistrySize() - c.slots, 0);
    updateSysOopRegistryPtrs(0);
    ASSERT_EQ(sysOopRegistrySize(), c.slots);
    firstFreeSlotX = c.firstFree;
    shrinkSysOopRegistry();
    EXPECT_EQ(sysOopRegistrySize(), c.expected) << c.slots << " " << c.firstFree;
    firstFreeSlotX = fixedSysOopSlots;
  }
}

TEST_F(Registry, InstallGrowsAShortArrayAndClearsRuntimeSlots) {
  // An image whose registry has 40 slots and that recorded 40 as the first free slot.
  shrinkOldObject(hdr(sysOopRegistryOop), sysOopRegistrySize() - 40, 0);
  updateSysOopRegistryPtrs(0);
  ASSERT_EQ(sysOopRegistrySize(), 40);
  prevFirstFreeSlotX = 40;
  initSysOopRegistry();
  EXPECT_GE(sysOopRegistrySize(), 64);
  for (int i = 40; i < sysOopRegistrySize(); i++) EXPECT_EQ(sysOop(i), nilOop()) << i;
  // The recorded 40 does not make slots 40 to 63 available, since they belong to the fixed range.
  EXPECT_EQ(allocSysOopSlot(), 64);
  EXPECT_EQ(sysOop(rtOopX), rt.table);
}

}  // namespace
