// Memory of the Windows build: one reservation from which start-up's
// requests are committed, mappings at or above an address, execute
// permission, and copies to and from memory outside the object memory.
// The size and protection decisions are in ntMemLogic.cpp.
//
// The copies check the whole range with VirtualQuery first (committed, and
// readable or writable as needed) instead of catching the fault, so a null
// or unmapped address answers -1 without an exception handler.
#include <windows.h>

#include <cstring>

#include "ext/exError.h"
#include "mman/mmKernel.h"
#include "plat/platform.h"
#include "platpc/ntMemLogic.h"

static const char reportedPath[] = "src/platpc/ntMem";

static_assert(pageNoAccess == PAGE_NOACCESS && pageReadOnly == PAGE_READONLY && pageReadWrite == PAGE_READWRITE &&
              pageWriteCopy == PAGE_WRITECOPY && pageExecute == PAGE_EXECUTE && pageExecuteRead == PAGE_EXECUTE_READ &&
              pageExecuteReadWrite == PAGE_EXECUTE_READWRITE && pageExecuteWriteCopy == PAGE_EXECUTE_WRITECOPY);
static_assert(errorNoSystemResources == ERROR_NO_SYSTEM_RESOURCES);

namespace {

uint32_t pageSize, allocationGranularity;
MemoryReservation reservation;

void readSystemInfo() {
  if (pageSize) return;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  pageSize = info.dwPageSize;
  allocationGranularity = info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
}

// The first request is start-up's whole object memory; should anything ask
// before it, the reservation still holds that first request.
bool reserve(uint32_t firstRequest) {
  uint32_t n = firstReservationBytes(totalInitialAllocBytes > firstRequest ? totalInitialAllocBytes : firstRequest);
  while (n) {
    if (void *base = VirtualAlloc(nullptr, n, MEM_RESERVE, PAGE_NOACCESS)) {
      reservation.reservedBase = reservation.nextCommit = (uintptr_t)base;
      reservation.reservedTop = (uintptr_t)base + n;
      return true;
    }
    n = nextReservationBytes(n, pageSize);
  }
  return false;
}

// Whether every page of [address, address + count) is committed and allows
// the access.
bool accessible(const void *address, int count, bool forWriting) {
  constexpr DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  constexpr DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  uintptr_t at = (uintptr_t)address, end = at + (uint32_t)count;
  if (at == 0 || end < at) return false;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery((void *)at, &region, sizeof region) != sizeof region) return false;
    if (region.State != MEM_COMMIT || (region.Protect & PAGE_GUARD)) return false;
    if (!(region.Protect & (forWriting ? writable : readable))) return false;
    at = (uintptr_t)region.BaseAddress + region.RegionSize;
    if (at == 0) break;  // the region ends at the top of the address space
  }
  return true;
}

}  // namespace

extern "C" {

uint32_t pdGetPagesize(void) {
  readSystemInfo();
  return pageSize;
}

uint64_t pdCStackLimit(void) {
  // The main thread's stack is the reservation the program was linked with.
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(&region, &region, sizeof region) != sizeof region) return 0;
  return (uint64_t)((uintptr_t)&region - (uintptr_t)region.AllocationBase);
}

void *pdMoreMemory(uint32_t size) {
  readSystemInfo();
  if (!reservation.reservedBase && !reserve(size)) return nullptr;
  uintptr_t chunk = reservationTake(&reservation, size, pageSize);
  if (!chunk) return nullptr;
  if (!VirtualAlloc((void *)chunk, size, MEM_COMMIT, PAGE_EXECUTE_READWRITE)) {
    reservation.nextCommit = chunk;  // nothing was committed
    return nullptr;
  }
  return (void *)chunk;
}

// The scan looks for free regions (VirtualQuery reports no type for free
// memory, so only the state is tested) and starts each try at the system's
// allocation granularity, where VirtualAlloc places a reservation.
void *pdMapMemory(uint32_t size, void *lowest, uint32_t alignment, int protection, uint32_t *sizeOut) {
  readSystemInfo();
  uint64_t rounded = ((uint64_t)size + pageSize - 1) & ~(uint64_t)(pageSize - 1);
  if (rounded == 0 || rounded > 0xFFFFFFFFu) return nullptr;
  DWORD access = pageProtectionFor(protection);
  void *block = VirtualAlloc(nullptr, (SIZE_T)rounded, MEM_TOP_DOWN | MEM_RESERVE | MEM_COMMIT, access);
  if (!block && !lowest) return nullptr;
  if (!block || (uintptr_t)block < (uintptr_t)lowest) {
    if (block) VirtualFree(block, 0, MEM_RELEASE);
    block = nullptr;
    uint64_t granule = allocationGranularity;
    for (uint64_t at = ((uintptr_t)lowest + granule - 1) & ~(granule - 1); at + rounded <= 0x100000000ull;) {
      MEMORY_BASIC_INFORMATION region;
      if (VirtualQuery((void *)(uintptr_t)at, &region, sizeof region) != sizeof region) {
        doReportError("couldn't VirtualQuery memory.", 0x18100, reportedPath, __LINE__);
        return nullptr;
      }
      uint64_t regionEnd = (uintptr_t)region.BaseAddress + (uint64_t)region.RegionSize;
      if (region.State == MEM_FREE && regionEnd >= at + rounded) {
        block = VirtualAlloc((void *)(uintptr_t)at, (SIZE_T)rounded, MEM_RESERVE | MEM_COMMIT, access);
        if (block) break;
      }
      at = (regionEnd + granule - 1) & ~(granule - 1);
      if (regionEnd <= (uintptr_t)region.BaseAddress) break;
    }
    if (!block || (uintptr_t)block < (uintptr_t)lowest) {
      if (block) VirtualFree(block, 0, MEM_RELEASE);
      doReportError("couldn't VirtualAlloc memory.", 0x18100, reportedPath, __LINE__);
      return nullptr;
    }
  }
  if (sizeOut) *sizeOut = (uint32_t)rounded;
  return block;
}

int pdUnmapMemory(uint32_t size, void *address) {
  VirtualFree(address, size, MEM_DECOMMIT);
  if (VirtualFree(address, 0, MEM_RELEASE)) return 1;
  doReportError("couldn't VirtualFree memory.", 0x18100, reportedPath, __LINE__);
  return 0;
}

int pdPageAlignedAlloc(void **addressOut, uint32_t *sizeInOut) {
  readSystemInfo();
  uint64_t rounded = ((uint64_t)*sizeInOut + pageSize - 1) & ~(uint64_t)(pageSize - 1);
  if (rounded > 0xFFFFFFFFu) return 0;
  void *block = VirtualAlloc(nullptr, (SIZE_T)rounded, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!block) return 0;
  *addressOut = block;
  *sizeInOut = (uint32_t)rounded;
  return 1;
}

void pdSetMemExecPerm(void *address, uint32_t size) {
  DWORD before;
  if (!VirtualProtect(address, size, PAGE_EXECUTE_READWRITE, &before)) {
    doReportError("couldn't add execute permission.", 0x10100, reportedPath, __LINE__);
    return;
  }
  uint32_t form = executeFormOf(before);
  if (form == 0) return;
  if (form == before) doReportError("unexpected page permissions. couldn't add execute permission", 0x10100, reportedPath, __LINE__);
  DWORD ignored;
  if (!VirtualProtect(address, size, form, &ignored))
    doReportError("couldn't add execute permission.", 0x10100, reportedPath, __LINE__);
}

int pdCopyToExternalHeap(void *destination, const void *source, int count) {
  if (count <= 0) return count;
  if (!accessible(destination, count, true) || !accessible(source, count, false)) return -1;
  memcpy(destination, source, (size_t)count);
  return count;
}

int pdCopyFromExternalHeap(void *destination, const void *source, int count) {
  return pdCopyToExternalHeap(destination, source, count);
}

void *pdMapFile(int descriptor, int64_t offset, uint32_t size, void *address) { return nullptr; }

}  // extern "C"
