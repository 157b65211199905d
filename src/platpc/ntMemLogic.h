// Decisions of the Windows memory and image-file layer, free of system calls
// so that the Linux tests check them: the start-up reservation, commits
// inside it, page protections, transfers that halve on a resource shortage
// and the report-file path.
#pragma once
#include <cstdint>

// Win32 page protections (the values of the Windows headers).
enum PageProtection : uint32_t {
  pageNoAccess = 0x01,
  pageReadOnly = 0x02,
  pageReadWrite = 0x04,
  pageWriteCopy = 0x08,
  pageExecute = 0x10,
  pageExecuteRead = 0x20,
  pageExecuteReadWrite = 0x40,
  pageExecuteWriteCopy = 0x80,
};
constexpr uint32_t errorNoSystemResources = 1450;  // ERROR_NO_SYSTEM_RESOURCES
constexpr uint32_t smallestReservation = 8 * 1024 * 1024 - 1;
constexpr int reportPathSize = 260;

// Bits 1 read, 2 write, 4 execute to the page protection.
uint32_t pageProtectionFor(int flags);
// The execute form of a protection for pdSetMemExecPerm: 0 when the earlier
// protection was read-write (the range stays read-write-execute), the
// protection itself when it has no execute form.
uint32_t executeFormOf(uint32_t protection);

// The first reservation for start-up's request: whole megabytes plus one.
uint32_t firstReservationBytes(uint32_t totalInitialBytes);
// The next, smaller try after a failed reservation (three quarters, one byte
// short of a page multiple); 0 when none is left to try.
uint32_t nextReservationBytes(uint32_t failedBytes, uint32_t pageSize);

struct MemoryReservation {
  uintptr_t reservedBase;  // 0 until a reservation succeeded
  uintptr_t reservedTop;
  uintptr_t nextCommit;
};
// Where the next chunk of size bytes goes, or 0 when it does not fit;
// advances nextCommit by whole pages.
uintptr_t reservationTake(MemoryReservation *reservation, uint32_t size, uint32_t pageSize);

// One transfer of the system (ReadFile or WriteFile): the bytes moved, and
// the error (0 when none).
using TransferFunction = uint32_t (*)(void *context, uint8_t *buffer, uint32_t count, uint32_t *error);
// A transfer that, when the system lacks the resources for the whole count,
// moves the two halves on their own (recursively, down to single bytes).
uint32_t transferHalving(TransferFunction transfer, void *context, uint8_t *buffer, uint32_t count, uint32_t *error);

// The report file's path: name alone when directory is null, else directory,
// a backslash and name in buffer (reportPathSize bytes); null when that is
// too long to be safe.
const char *reportFilePath(const char *directory, const char *name, char *buffer);
