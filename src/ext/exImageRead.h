// Reading the image file's body, raw or gzip-compressed.
#pragma once
#include <cstdint>

extern "C" {
// Answers the number of bytes delivered (size on success), or 0.
uint32_t readImageFile(void *buffer, uint32_t size);
// The next read is raw (the header always is).
void rearmRawImageReading(void);
}
