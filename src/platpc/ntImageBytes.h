// Image objects' pixel bytes as the Windows bitmap calls need them, and the
// one-bit cursor planes. No Windows headers: built on Linux too
// (quelmar_ntlogic).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// Bytes of one row of width pixels at bitsPerPixel, padded to 32 bits; 0
// when either is not positive or the row would not fit 32 bits.
uint32_t imageRowBytes(int64_t width, int64_t bitsPerPixel);
// Whether byteSize bytes hold height rows of that width (the primitives
// refuse an image whose bits are shorter than its size says).
bool imageBitsFit(int64_t width, int64_t height, int64_t bitsPerPixel, uint64_t byteSize);
// Every whole 32-bit group of the area rotated by one byte: left moves the
// first byte to the end (00 BB GG RR becomes BB GG RR 00), right undoes it.
void rotateWordsLeft(uint8_t *bytes, size_t length);
void rotateWordsRight(uint8_t *bytes, size_t length);
// The two bytes of every whole 16-bit pair exchanged.
void swapBytePairs(uint8_t *bytes, size_t length);
// The rows of an area put in the opposite order (its own inverse).
void reverseRows(uint8_t *bytes, size_t rowBytes, size_t rows);

// Rows of 2-bit pixels (first pixel in the top bits) as rows of 4-bit
// pixels of the same values; each source row is imageRowBytes(width, 2)
// bytes, each destination row imageRowBytes(width, 4).
void expandTwoBitRows(const uint8_t *source, int32_t width, int32_t height, uint8_t *destination);

// The AND and XOR planes of a cursor of cursorWidth x cursorHeight pixels
// (rows of (cursorWidth + 31) / 32 words, most significant bit first) from
// a one-bit image and mask of width x height (no larger): a mask bit 1 makes
// the pixel opaque, an image bit 1 black (else white); pixels outside the
// image are transparent. Both sources have rows of (width + 31) / 32 words.
void buildCursorPlanes(const uint8_t *image, const uint8_t *mask, int32_t width, int32_t height, int32_t cursorWidth,
                       int32_t cursorHeight, uint32_t *andPlane, uint32_t *xorPlane);
// The system's cursor call takes rows padded to 16 bits, not 32: moves the
// rows of a plane built above together in place (a no-op when the cursor
// width is a multiple of 32). Answers the packed row's bytes.
uint32_t packCursorRows(uint8_t *plane, int32_t cursorWidth, int32_t cursorHeight);

// The system cursors that image cursor names stand for.
enum NamedCursor {
  ncSizeNWSE, ncSizeNESW, ncCross, ncNo, ncSizeNS, ncUpArrow, ncIBeam, ncHelp, ncArrow, ncWait, ncAppStarting
};
// The system cursor of a name (length units of text), or -1 when it has none.
int namedCursorFor(const char *name, size_t length);
}
