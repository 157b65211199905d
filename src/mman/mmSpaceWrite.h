// Writing a piece of a space into a snapshot file.
#pragma once
#include <cstdint>

#include "plat/platform.h"

// Writes bytes from start with one pdWrite and counts them into *written.
// Answers 0 when the write was complete, else the error number that pdWrite
// reported, or -1 when it came up short without one. Nothing to write is
// no write at all.
inline int writeSpacePiece(int fd, uint32_t start, uint32_t bytes, uint32_t *written) {
  if (!bytes) return 0;
  int error = 0;
  int n = pdWrite(fd, (const void *)(uintptr_t)start, bytes, &error);
  if (n > 0) *written += (uint32_t)n;
  if (n == (int)bytes) return 0;
  return error ? error : -1;
}
