// Decisions of the Windows memory and image-file layer (see ntMemLogic.h).
#include "platpc/ntMemLogic.h"

#include <cstring>

uint32_t pageProtectionFor(int flags) {
  // The three flag bits index the table directly: 3 (read and write) gives pageReadWrite, 2 (write
  // alone) gives pageWriteCopy, 6 gives pageExecuteWriteCopy. The mask below drops higher bits, so
  // the index stays within the eight entries.
  static constexpr uint32_t table[8] = {pageNoAccess, pageReadOnly, pageWriteCopy, pageReadWrite,
                                        pageExecute, pageExecuteRead, pageExecuteWriteCopy, pageExecuteReadWrite};
  return table[flags & 7];
}

uint32_t executeFormOf(uint32_t protection) {
  switch (protection) {
    case pageReadWrite: return 0;
    case pageReadOnly: return pageExecuteRead;
    case pageWriteCopy: return pageExecuteWriteCopy;
    case pageNoAccess: return pageExecute;
    default: return protection;
  }
}

uint32_t firstReservationBytes(uint32_t total) {
  // Summed in 64 bits so that a large total cannot wrap before the cap: 5 MB gives 6 MB, 5 MB and
  // one byte gives 7 MB.
  uint64_t n = ((uint64_t)total + (2u << 20) - 1) & ~(uint64_t)((1u << 20) - 1);
  return n > 0xFFF00000u ? 0xFFF00000u : (uint32_t)n;
}

uint32_t nextReservationBytes(uint32_t failed, uint32_t pageSize) {
  // Adding 1 restores the page multiple that the previous try fell short of. From 16 MB the tries
  // are 12582911 and 9437183 bytes; the next, 7077887, is under smallestReservation and ends the
  // search.
  uint64_t n = (((uint64_t)failed + 1) / 4 * 3) & ~(uint64_t)(pageSize - 1);
  if (n == 0) return 0;
  n -= 1;
  return n > smallestReservation ? (uint32_t)n : 0;
}

uintptr_t reservationTake(MemoryReservation *r, uint32_t size, uint32_t pageSize) {
  if (!r->reservedBase || size > r->reservedTop - r->nextCommit) return 0;
  uintptr_t chunk = r->nextCommit;
  uint64_t rounded = ((uint64_t)size + pageSize - 1) & ~(uint64_t)(pageSize - 1);
  // The unrounded size has already fitted, but its last page may pass reservedTop, which need not
  // be page-aligned; clamping keeps reservedTop - nextCommit from wrapping.
  r->nextCommit = rounded > r->reservedTop - chunk ? r->reservedTop : chunk + (uintptr_t)rounded;
  return chunk;
}

uint32_t transferHalving(TransferFunction transfer, void *context, uint8_t *buffer, uint32_t count, uint32_t *error) {
  uint32_t done = transfer(context, buffer, count, error);
  if (*error != errorNoSystemResources) return done;
  if (count < 2) return 0;
  uint32_t half = count / 2;
  uint32_t first = transferHalving(transfer, context, buffer, half, error);
  // A short first half ends the transfer, so the bytes counted are always one unbroken run from
  // the start of buffer.
  if (first < half) return first;
  return first + transferHalving(transfer, context, buffer + half, count - half, error);
}

const char *reportFilePath(const char *directory, const char *name, char *buffer) {
  if (!directory) return name;
  size_t directoryLength = strlen(directory), nameLength = strlen(name);
  // The 2 counts the backslash and the terminating zero.
  if (directoryLength + nameLength + 2 >= (size_t)reportPathSize) return nullptr;
  memcpy(buffer, directory, directoryLength);
  buffer[directoryLength] = '\\';
  memcpy(buffer + directoryLength + 1, name, nameLength + 1);
  return buffer;
}
