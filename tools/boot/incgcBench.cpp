// A benchmark, not a test: the longest pause of one incremental step with
// the default bounds against the time of one full global collection, on a
// boot heap whose old space holds about 100 MB (a tree of small arrays and
// byte arrays, a third of it garbage). Prints both times and the number of
// steps a cycle took.
//
//   quelmar-incgc-bench [megabytes [count [budget]]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bootMemory.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmIncGC.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

ObjectHeader *oldObject(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  ObjectHeader *h = allocInOldSpace(cls, 0, bytes, flags, fill, 0);
  if (!h && growOldSpace((int32_t)(osReserveSlots + bytes / 4 + (1u << 20))))
    h = allocInOldSpace(cls, 0, bytes, flags, fill, 0);
  if (!h) {
    fprintf(stderr, "old space cannot grow\n");
    exit(1);
  }
  return h;
}

// Fills old space: leaves of 16 slots, each holding byte arrays; every third
// leaf is dropped again.
void fillHeap(uint64_t bytes, int rootX) {
  Oop array = sysOop(arrayClassX), byteArray = sysOop(byteArrayClassX);
  uint64_t target = slotsUsedInOldSpace() * 4ull + bytes;
  uint32_t leaves = (uint32_t)(bytes / 400) + 1;
  ObjectHeader *spine = oldObject(array, 4 * leaves, flagsPointers, nilOop());
  registerSysOop(oopOf(spine), rootX);
  for (uint32_t i = 0; slotsUsedInOldSpace() * 4ull < target; i++) {
    ObjectHeader *leaf = oldObject(array, 64, flagsPointers, nilOop());
    for (uint32_t k = 0; k < 16; k += 2)
      storeSlot(leaf, k, oopOf(oldObject(byteArray, 40, flagsBytes, 0)), "bench", 0);
    if (i % 3 && i < leaves) storeSlot(spine, i, oopOf(leaf), "bench", 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t megabytes = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100;
  uint32_t count = argc > 2 ? (uint32_t)strtoul(argv[2], nullptr, 10) : 1000;
  uint32_t budget = argc > 3 ? (uint32_t)strtoul(argv[3], nullptr, 10) : 0xffffffff;
  SpaceSizes sizes;
  sizes.code = 16384;
  if (!bootObjectMemory(sizes)) {
    fprintf(stderr, "no memory for the boot heap\n");
    return 1;
  }
  int rootX = registerNewSysOop(nilOop());
  fillHeap(megabytes << 20, rootX);
  printf("old space: %u segments, %llu MB in use\n", numOldSpaceSegs(),
         (unsigned long long)slotsUsedInOldSpace() * 4 >> 20);

  double longest = 0, total = 0;
  uint32_t steps = 0;
  Clock::time_point start = Clock::now();
  for (;;) {
    Clock::time_point t = Clock::now();
    int done = incMarkSweep(0, count, budget);
    double pause = microsSince(t);
    steps++;
    if (pause > longest) longest = pause;
    if (done) break;
  }
  total = microsSince(start);
  printf("incremental cycle: %u steps of count %u, longest pause %.0f us, whole cycle %.0f us\n", steps, count,
         longest, total);

  fillHeap(megabytes << 20, rootX);
  Clock::time_point t = Clock::now();
  globalGarbageCollect(0);
  printf("global collection: %.0f us\n", microsSince(t));
  releaseBootMemory();
  return 0;
}
