// The Windows build's Semaphore registry on the real object memory: the free
// list, growth, signalling, refusal of stale indexes, and collections that
// move the registry Array.
#include <gtest/gtest.h>

#include "mman/mmGlobalGC.h"
#include "mman/mmProcess.h"
#include "mman/mmScavenge.h"
#include "platpc/ntSemRegistry.h"
#include "servicesFixture.h"

namespace {

class NtSemRegistryTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    semaphoreRegistryX = -1;
    ASSERT_EQ(initSemaphoreRegistry(), 1);
  }
  void TearDown() override {
    semaphoreRegistryX = -1;
    ServicesTest::TearDown();
  }
  static Oop slot(int32_t index) { return slotsOf(hdr(sysOop(semaphoreRegistryX)))[index]; }
};

TEST_F(NtSemRegistryTest, HandsOutFromTheTopAndGrowsByDoubling) {
  for (int32_t expected = 63; expected >= 0; expected--) ASSERT_EQ(allocSemaphoreIndex(), expected);
  Oop s = newSemaphore();
  ASSERT_EQ(setSemaphoreAt(s, 5), 5);
  EXPECT_EQ(allocSemaphoreIndex(), 127);  // the 65th grows the registry
  EXPECT_EQ(semaphoreRegistrySize, 128);
  EXPECT_EQ(slot(5), s);                  // taken slots keep their content
  EXPECT_EQ(slot(6), nilOop());
  for (int32_t expected = 126; expected >= 64; expected--) ASSERT_EQ(allocSemaphoreIndex(), expected);
  EXPECT_EQ(allocSemaphoreIndex(), 255);
}

TEST_F(NtSemRegistryTest, AFreedIndexIsTheNextOneAndCannotBeFreedTwice) {
  int32_t a = allocSemaphoreIndex(), b = allocSemaphoreIndex();
  EXPECT_EQ(freeSemaphoreIndex(a), 1);
  EXPECT_EQ(freeSemaphoreIndex(a), 0);  // already free: the list stays sound
  EXPECT_EQ(allocSemaphoreIndex(), a);
  EXPECT_EQ(allocSemaphoreIndex(), b - 1);  // not a second time
  for (int32_t bad : {-1, 64, 1 << 20}) EXPECT_EQ(freeSemaphoreIndex(bad), 0) << bad;
  // A free index takes no Semaphore and is not signalled.
  EXPECT_EQ(setSemaphoreAt(newSemaphore(), 0), -1);
  EXPECT_TRUE(isSmallInteger(slot(0)));
  EXPECT_EQ(clearSemaphoreAt(0), -1);
  signalSemaphoreAt(0);
  EXPECT_TRUE(isSmallInteger(slot(0)));
  // Following the list from the head visits every free slot once.
  int free = 0;
  for (int32_t i = semaphoreFreeHead; i >= 0; i = smallIntegerValue(slot(i))) ASSERT_LT(++free, 65);
  EXPECT_EQ(free, 64 - 3);  // 63, 62 and 61 are taken
}

TEST_F(NtSemRegistryTest, SignalsOnceAndOnlySemaphores) {
  int32_t index = allocSemaphoreIndex();
  signalSemaphoreAt(index);  // nil: nothing
  EXPECT_EQ(semaphoreWaitsAt(index), 0);
  Oop s = newSemaphore();
  setSemaphoreAt(s, index);
  EXPECT_EQ(semaphoreWaitsAt(index), 1);
  signalSemaphoreAt(index);
  signalSemaphoreAt(index);
  EXPECT_EQ(excessSignals(s), 1);
  EXPECT_EQ(slot(index), nilOop());
  EXPECT_EQ(semaphoreWaitsAt(index), 0);  // a signal empties the slot
  // Something that is no Semaphore is dropped, not signalled.
  Oop notASemaphore = string("abc");
  setSemaphoreAt(notASemaphore, index);
  EXPECT_EQ(semaphoreWaitsAt(index), 0);
  signalSemaphoreAt(index);
  // Free and out-of-range indexes hold no Semaphore.
  for (int32_t other : {-1, 0, 64}) EXPECT_EQ(semaphoreWaitsAt(other), 0) << other;
  EXPECT_EQ(slot(index), nilOop());
  EXPECT_EQ(textOf(notASemaphore), "abc");
  // Without a registry nothing happens.
  semaphoreRegistryX = -1;
  signalSemaphoreAt(index);
  EXPECT_EQ(semaphoreWaitsAt(index), 0);
  EXPECT_EQ(allocSemaphoreIndex(), -1);
}

TEST_F(NtSemRegistryTest, SurvivesCollectionsThatMoveTheArray) {
  int32_t index = allocSemaphoreIndex();
  Oop s = newSemaphore();
  setSemaphoreAt(s, index);
  for (int i = 0; i < 70; i++) allocSemaphoreIndex();  // grown in new space
  scavengeNewSpace();
  globalGarbageCollect(0);
  Oop kept = slot(index);  // the collector may have moved it
  ASSERT_TRUE(isSemaphore(kept));
  signalSemaphoreAt(index);
  EXPECT_EQ(excessSignals(kept), 1);
  EXPECT_EQ(allocSemaphoreIndex(), 120);  // 63 .. 0, then 127 .. 121 before
}

}  // namespace

// ---- Descriptors and their handles (the registry gives sockets their slots).

#include "ext/exConvert.h"
#include "platpc/ntDescriptor.h"

namespace {

TEST_F(NtSemRegistryTest, HandlesNameOnlyLiveDescriptors) {
  IODescriptor *file = newIODescriptor(ioFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->readSemaphore, -1);
  Oop handle = newDescriptorHandle(file);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(descriptorOfHandle(handle), file);
  // A copy made by the image names the same descriptor, until it is freed.
  ObjectHeader *copy = allocZeroedBytes(sysOop(byteArrayClassX), 4, 0);
  memcpy(bytesOf(copy), bytesOf(hdr(handle)), 4);
  EXPECT_EQ(descriptorOfHandle(oopOf(copy)), file);
  freeIODescriptor(file);
  clearDescriptorHandle(handle);
  EXPECT_EQ(descriptorOfHandle(handle), nullptr);
  EXPECT_EQ(descriptorOfHandle(oopOf(copy)), nullptr);  // the stale copy no longer reaches it
  freeIODescriptor(file);                               // a second free does nothing

  // Forged words and objects of the wrong shape.
  IODescriptor *other = newIODescriptor(ioFile);
  uint32_t forged = (uint32_t)(uintptr_t)other + 4;
  memcpy(bytesOf(copy), &forged, 4);
  EXPECT_EQ(descriptorOfHandle(oopOf(copy)), nullptr);
  ObjectHeader *shortOne = allocZeroedBytes(sysOop(byteArrayClassX), 3, 0);
  EXPECT_EQ(descriptorOfHandle(oopOf(shortOne)), nullptr);
  for (Oop bad : {smi(5), nilOop(), string("abcd"), newSemaphore()}) EXPECT_EQ(descriptorOfHandle(bad), nullptr);
  freeIODescriptor(other);
  EXPECT_EQ(newIODescriptor(7), nullptr);
}

TEST_F(NtSemRegistryTest, SocketDescriptorsTakeAndGiveBackTwoSlots) {
  IODescriptor *socket = newIODescriptor(ioSocket);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->readSemaphore, 63);
  EXPECT_EQ(socket->writeSemaphore, 62);
  freeIODescriptor(socket);
  EXPECT_EQ(allocSemaphoreIndex(), 62);  // both back on the free list
  EXPECT_EQ(allocSemaphoreIndex(), 63);
  // Without a registry no socket descriptor can be had, and no slot leaks.
  semaphoreRegistryX = -1;
  EXPECT_EQ(newIODescriptor(ioSocket), nullptr);
}

}  // namespace
