// Platform functions of the Linux build that answer without an image.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "ext/exStart.h"
#include "plat/platform.h"

namespace {

// Checks platform functions directly, with no fixture, against hand-worked results: the exit code
// for a status, the path of a report file, the size and alignment of memory, page permissions, and
// the nesting of critical sections. Several tests act on state of the whole process, namely
// KV_LOG_DIR, the program break and the signal mask, so their steps are ordered around what that
// state was before the call.
TEST(PlatformExit, StatusLowByteOrNine) {
  // The exit code is the low byte, except that a nonzero status whose low byte is zero gives 9 so
  // that it does not look like success. 300 is 0x12C, so 0x2C or 44; 0x1400 gives 9.
  const std::pair<uint32_t, int> cases[] = {{0, 0}, {7, 7}, {256, 9}, {300, 44}, {0x1400, 9}, {0x1407, 7}};
  for (auto [status, code] : cases) EXPECT_EQ(pdExitCode(status), code) << status;
}

TEST(PlatformReportFiles, KvLogDirPrefixesTheName) {
  unsetenv("KV_LOG_DIR");
  EXPECT_STREQ(adjustOEReportFileName("stack.txt"), "stack.txt");
  setenv("KV_LOG_DIR", "/tmp/logs", 1);
  EXPECT_STREQ(adjustOEReportFileName("stack.txt"), "/tmp/logs/stack.txt");
  unsetenv("KV_LOG_DIR");
}

TEST(PlatformMemory, MoreMemoryAlignsTheBreak) {
  uintptr_t current = (uintptr_t)sbrk(0);
  // A remainder of 3 moves the break by (2 - 3 + 4) % 4 = 3 bytes, to remainder 2. The 100-byte
  // request below then needs 2 bytes of padding, 102 in all.
  sbrk((2 - (intptr_t)(current % 4) + 4) % 4);  // leave the break 2 above a multiple of 4
  uintptr_t before = (uintptr_t)sbrk(0);
  ASSERT_EQ(before % 4, 2u);
  void *block = pdMoreMemory(100);
  EXPECT_EQ((uintptr_t)block, before + 2);
  EXPECT_EQ((uintptr_t)sbrk(0) - before, 102u);
}

TEST(PlatformMemory, MapOneByteMapsOnePage) {
  uint32_t size = 0;
  void *block = pdMapMemory(1, nullptr, 0, PROT_READ | PROT_WRITE, &size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, pdGetPagesize());
  EXPECT_EQ(pdUnmapMemory(size, block), 1);
}

TEST(PlatformMemory, MapAboveTheLowestAddress) {
  uint32_t size = 0;
  void *lowest = (void *)0x20000000;
  void *block = pdMapMemory(3 * pdGetPagesize(), lowest, 0, PROT_READ | PROT_WRITE, &size);
  ASSERT_NE(block, nullptr);
  EXPECT_GE((uintptr_t)block, (uintptr_t)lowest);
  pdUnmapMemory(size, block);
}

TEST(PlatformMemory, MoreMemoryAlignsAndMaps) {
  int mapped = -1;
  uint32_t taken = 0;
  void *block = moreMemory(100000, 1, nullptr, 0x10000, PROT_READ | PROT_WRITE, &mapped, &taken);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mapped, 1);
  EXPECT_GE(taken, 100000u);
  EXPECT_EQ(lessMemory(block, taken, mapped), 1);

  block = moreMemory(1000, 0, nullptr, 256, PROT_READ | PROT_WRITE, &mapped, &taken);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ((uintptr_t)block % 256, 0u);
  EXPECT_EQ(taken, 1000u);
}

TEST(PlatformMemory, CopiesCheckTheirArguments) {
  char a[4] = "abc", b[4] = {};
  EXPECT_EQ(pdCopyToExternalHeap(nullptr, nullptr, 0), 0);
  // A count of zero or less comes back unchanged, even with a null pointer; a null pointer with a
  // positive count gives -1.
  EXPECT_EQ(pdCopyFromExternalHeap(nullptr, a, -3), -3);
  EXPECT_EQ(pdCopyToExternalHeap(nullptr, a, 3), -1);
  EXPECT_EQ(pdCopyFromExternalHeap(b, a, 4), 4);
  EXPECT_STREQ(b, "abc");
}

TEST(PlatformMemory, ExecPermissionCoversTouchedPages) {
  uint32_t page = pdGetPagesize(), size = 0;
  unsigned char *block = (unsigned char *)pdMapMemory(3 * page, nullptr, 0, PROT_READ | PROT_WRITE, &size);
  ASSERT_NE(block, nullptr);
  block[page] = 0xC3;  // ret, at the start of the second page and of the third
  block[2 * page] = 0xC3;
  // With 4096-byte pages the range is 4106 to 8201. The code at 4096 lies before it, so the first
  // call works only if permission is widened to whole pages.
  pdSetMemExecPerm(block + page + 10, page);  // touches the second and third pages
  ((void (*)(void))(block + page))();
  ((void (*)(void))(block + 2 * page))();
  block[page + 1] = 1;  // still writable
  pdUnmapMemory(size, block);
}

TEST(PlatformCritical, NestsAndRestoresTheMask) {
  sigset_t mask;
  pdBeginCritical();
  pdBeginCritical();
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGALRM));
  pdEndCritical();
  // The inner end must leave the signals blocked; the outer one restores the mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGIO));
  pdEndCritical();
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGALRM));
  EXPECT_EQ(criticalDepth, 0);
}

}  // namespace
