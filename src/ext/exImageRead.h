// Reading the image file's body, raw or gzip-compressed.
#pragma once
#include <cstdint>

extern "C" {
// Answers the number of bytes delivered (size on success), or 0.
uint32_t readImageFile(void *buffer, uint32_t size);
// After the whole body is read: whether a compressed body's gzip member
// ends in a trailer that matches what was inflated (1 for a raw body).
int imageBodyMatchesItsTrailer(void);
// The next read is raw (the header always is).
void rearmRawImageReading(void);
}
