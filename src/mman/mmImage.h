// The image file seen from the object memory: its header and the start of
// the kernel from it.
#pragma once
#include <cstdint>

constexpr int heraldStringSize = 101;

extern "C" {
extern uint8_t viSig[4];    // image identification bytes from the header
extern uint8_t vmThumb[4];  // identification of the engine that wrote the image
extern char viHeraldString[heraldStringSize];

// Reads and checks the 512-byte header from the open image; answers 1 when
// the image can be loaded, reporting refusals only when asked to.
int readImageHeader(int reportErrors, int handle);
// 0 raw, 1 gzip-compressed body.
int getImageFileFormat(void);
extern int imageBodyFormat;
// Lends two scratch areas of the memory block that the spaces are being
// carved from: a zlib work arena and an input buffer (sizes in bytes).
void getDecompressionWorkspaces(void **arena, uint32_t *arenaSize, void **input, uint32_t *inputSize);
// What getDecompressionWorkspaces lends; set by the space layout before the body is read.
extern void *decompressionArena, *decompressionInput;
extern uint32_t decompressionArenaSize, decompressionInputSize;
// Builds the object memory from the image and resumes it; comes back only
// when that fails.
void startKernel(void);
}
