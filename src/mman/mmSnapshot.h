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
// written. Answers 0 or an error number (ENOMEM without a free-list save
// block, EBUSY while eden holds objects); the memory is as before either way.
int snapshotToFile(const char *path, int policy, uint32_t *written);
// The herald primitives 303 and 304.
void initSnapshotPrims(void);
}
