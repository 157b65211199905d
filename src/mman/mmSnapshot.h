// Writing the object memory as an image file: the header fill with its
// checksum and every piece of the body in its order.
#pragma once
#include <cstdint>

#include "mman/mmImage.h"

constexpr uint8_t snapshotSubType = 4;
constexpr uint8_t snapshotNoticeLength = 68;

extern "C" {
// The header of a snapshot of the memory as it is now (policy 0-2).
void fillSnapshotHeader(ImageHeader *header, int policy);
// Pieces 8-10 of the body; answers 0 or an error number, counting the bytes.
int writeOldSpace(int fd, uint32_t *written);
// The header and every piece in order; answers 0 or an error number.
int writeImageBody(int fd, const ImageHeader *header, uint32_t *written);
// Brings the tables into their saved form and writes the whole memory to
// path (policy 0-2), replacing the file there only when every byte was
// written and synced. The caller has emptied eden, made the free-list save
// block and compacted large and fixed space. Answers 0 or an error number;
// the memory is as before either way.
int writeSnapshotFile(const char *path, int policy, uint32_t *written);
// The same for a memory without running code (the image builder): answers
// ENOMEM without a free-list save block, EBUSY while eden holds objects.
int snapshotToFile(const char *path, int policy, uint32_t *written);
// Turns the native pc of every context in the memory into its bytecode pc
// (every frame must have been made a context first). Answers 1, or 0 when a
// pc maps to nothing, not even to its method's cannot-resume point.
int mapAllNPCs(void);
// The snapshot primitive 405.
void initSnapshotPrimitive(void);
// The herald primitives 303 and 304.
void initSnapshotPrims(void);
}
