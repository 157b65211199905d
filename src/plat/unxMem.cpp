// Memory of the Linux build: the program break, anonymous mappings,
// page-aligned and executable memory, and copies to and from C memory.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ext/exError.h"
#include "plat/platform.h"

static const char reportedPath[] = "src/plat/unxMem";

static_assert(pdProtRead == PROT_READ && pdProtWrite == PROT_WRITE && pdProtExec == PROT_EXEC,
              "the engine's protection bits are the system's");

uint64_t pdCStackLimit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? (uint64_t)8 << 20 : (uint64_t)limit.rlim_cur;
}

extern "C" {

uint32_t pdGetPagesize(void) {
  static uint32_t pageSize;
  if (!pageSize) pageSize = (uint32_t)sysconf(_SC_PAGESIZE);
  return pageSize;
}

// Grows the program break so that a 4-byte aligned block of size bytes
// starts at the old break rounded up; falls back to the C heap.
void *pdMoreMemory(uint32_t size) {
  uintptr_t current = (uintptr_t)sbrk(0);
  if (current != (uintptr_t)-1) {
    uintptr_t start = (current + 3) & ~(uintptr_t)3;
    uint64_t increment = (uint64_t)(start - current) + size;
    if (increment <= INTPTR_MAX) {
      void *old = sbrk((intptr_t)increment);
      if (old != (void *)-1 && old != nullptr) return (void *)(((uintptr_t)old + 3) & ~(uintptr_t)3);
    }
  }
  return malloc(size);
}

}  // extern "C"

// When the hint lies in occupied memory, Linux places the mapping top-down
// (above the program's heap), but an emulator may place it below the hint.
// Then free room is looked for upwards, 16 MB at a time, without ever
// replacing an existing mapping.
static void *mapAtOrAbove(uintptr_t hint, uint64_t size, int protection) {
  constexpr uint64_t step = 16u << 20;
  for (uint64_t at = hint; at + size <= 0x100000000ull; at += step) {
    void *block = mmap((void *)(uintptr_t)at, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (block == MAP_FAILED) continue;
    if ((uintptr_t)block == at) return block;
    munmap(block, size);  // a kernel that took the flag for a plain hint
  }
  return nullptr;
}

extern "C" {

void *pdMapMemory(uint32_t size, void *lowest, uint32_t alignment, int protection, uint32_t *sizeOut) {
  int64_t page = (int32_t)pdGetPagesize();
  if (page <= 0) page = 8192;
  uint64_t rounded = ((uint64_t)size + page - 1) / page * page;
  if (rounded == 0 || rounded > UINT32_MAX) return nullptr;
  void *block = mmap(nullptr, rounded, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  if ((uintptr_t)block < (uintptr_t)lowest) {
    munmap(block, rounded);
    uintptr_t hint = ((uintptr_t)lowest + page - 1) / page * page;
    block = mmap((void *)hint, rounded, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if ((uintptr_t)block < hint) {
      munmap(block, rounded);
      block = mapAtOrAbove(hint, rounded, protection);
      if (!block) return nullptr;
    }
  }
  if (sizeOut) *sizeOut = (uint32_t)rounded;
  return block;
}

int pdUnmapMemory(uint32_t size, void *address) {
  if (munmap(address, size) == 0) return 1;
  doReportError("couldn't munmap memory.  (see munmap(2))", 0x18200, reportedPath, __LINE__);
  return 0;
}

int pdPageAlignedAlloc(void **addressOut, uint32_t *sizeInOut) {
  uint32_t page = pdGetPagesize();
  uint64_t rounded = ((uint64_t)*sizeInOut + page - 1) / page * page;
  if (rounded > UINT32_MAX) return 0;
  void *block = nullptr;
  if (posix_memalign(&block, page, rounded) != 0) return 0;
  *addressOut = block;
  *sizeInOut = (uint32_t)rounded;
  return 1;
}

void pdSetMemExecPerm(void *address, uint32_t size) {
  uintptr_t page = pdGetPagesize();
  uintptr_t start = (uintptr_t)address / page * page;
  uintptr_t end = ((uintptr_t)address + size + page - 1) / page * page;
  if (mprotect((void *)start, end - start, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) perror("mprotect");
}

static int copyBytes(void *destination, const void *source, int count) {
  if (count <= 0) return count;
  if (!destination || !source) return -1;
  memmove(destination, source, count);
  return count;
}

int pdCopyToExternalHeap(void *destination, const void *source, int count) {
  return copyBytes(destination, source, count);
}

int pdCopyFromExternalHeap(void *destination, const void *source, int count) {
  return copyBytes(destination, source, count);
}

void *pdMapFile(int descriptor, int64_t offset, uint32_t size, void *address) {
  void *block = mmap(address, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, descriptor, offset);
  if (block == MAP_FAILED && address) block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, descriptor, offset);
  return block == MAP_FAILED ? nullptr : block;
}

}  // extern "C"
