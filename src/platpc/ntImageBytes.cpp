// Pixel bytes and cursor planes.
//
// Image objects hold pixels most significant byte first in rows padded to
// 32 bits. The Windows bitmap calls want 16-bit pixels low byte first and
// 32-bit pixels as blue, green, red, spare; the primitives rearrange the
// bytes in place around the call and put them back afterwards, so only
// whole groups inside the given length are touched.
//
// The cursor planes are combined with the engine's own bit-block transfer,
// which works on the same most-significant-bit-first rows as the cursor
// call expects.
#include "platpc/ntImageBytes.h"

#include <cstring>

#include "prim/bitblt.h"

namespace {

constexpr int32_t ruleNotSource = 12;
constexpr int32_t ruleNotSourceAndDest = 4;

int32_t rasterWords(int32_t width) { return (width + 31) / 32; }

}  // namespace

extern "C" {

uint32_t imageRowBytes(int64_t width, int64_t bitsPerPixel) {
  if (width <= 0 || bitsPerPixel <= 0 || bitsPerPixel > 64) return 0;
  uint64_t bytes = ((uint64_t)width * (uint64_t)bitsPerPixel + 31) / 32 * 4;
  return bytes > UINT32_MAX ? 0 : (uint32_t)bytes;
}

bool imageBitsFit(int64_t width, int64_t height, int64_t bitsPerPixel, uint64_t byteSize) {
  if (height < 0) return false;
  uint32_t row = imageRowBytes(width, bitsPerPixel);
  if (!row) return false;
  return (uint64_t)row * (uint64_t)height <= byteSize;
}

void rotateWordsLeft(uint8_t *b, size_t length) {
  for (size_t i = 0; i + 4 <= length; i += 4) {
    uint8_t first = b[i];
    b[i] = b[i + 1], b[i + 1] = b[i + 2], b[i + 2] = b[i + 3], b[i + 3] = first;
  }
}

void rotateWordsRight(uint8_t *b, size_t length) {
  for (size_t i = 0; i + 4 <= length; i += 4) {
    uint8_t last = b[i + 3];
    b[i + 3] = b[i + 2], b[i + 2] = b[i + 1], b[i + 1] = b[i], b[i] = last;
  }
}

void swapBytePairs(uint8_t *b, size_t length) {
  for (size_t i = 0; i + 2 <= length; i += 2) {
    uint8_t t = b[i];
    b[i] = b[i + 1], b[i + 1] = t;
  }
}

void reverseRows(uint8_t *bytes, size_t rowBytes, size_t rows) {
  if (rows < 2 || !rowBytes) return;
  for (size_t top = 0, bottom = rows - 1; top < bottom; top++, bottom--) {
    uint8_t *a = bytes + top * rowBytes, *z = bytes + bottom * rowBytes;
    for (size_t i = 0; i < rowBytes; i++) {
      uint8_t t = a[i];
      a[i] = z[i], z[i] = t;
    }
  }
}

void expandTwoBitRows(const uint8_t *source, int32_t width, int32_t height, uint8_t *destination) {
  uint32_t from = imageRowBytes(width, 2), to = imageRowBytes(width, 4);
  for (int32_t y = 0; y < height; y++) {
    const uint8_t *in = source + (size_t)y * from;
    uint8_t *out = destination + (size_t)y * to;
    memset(out, 0, to);
    for (int32_t x = 0; x < width; x++) {
      uint8_t pixel = (uint8_t)(in[x / 4] >> (6 - 2 * (x % 4)) & 3);
      out[x / 2] |= (uint8_t)(x % 2 ? pixel : pixel << 4);
    }
  }
}

void buildCursorPlanes(const uint8_t *image, const uint8_t *mask, int32_t width, int32_t height, int32_t cursorWidth,
                       int32_t cursorHeight, uint32_t *andPlane, uint32_t *xorPlane) {
  int32_t raster = rasterWords(cursorWidth), sourceRaster = rasterWords(width);
  size_t bytes = (size_t)raster * 4 * (size_t)cursorHeight;
  memset(andPlane, 0xFF, bytes);
  memset(xorPlane, 0, bytes);
  if (width > 0 && height > 0) {
    sourceBLT((const uint32_t *)mask, sourceRaster, andPlane, raster, 0, 0, 0, 0, width, height, ruleNotSource, 0);
    sourceBLT((const uint32_t *)image, sourceRaster, xorPlane, raster, 0, 0, 0, 0, width, height, ruleNotSource, 0);
  }
  sourceBLT(andPlane, raster, xorPlane, raster, 0, 0, 0, 0, cursorWidth, cursorHeight, ruleNotSourceAndDest, 0);
}

uint32_t packCursorRows(uint8_t *plane, int32_t cursorWidth, int32_t cursorHeight) {
  size_t from = (size_t)rasterWords(cursorWidth) * 4, to = (size_t)(cursorWidth + 15) / 16 * 2;
  for (int32_t y = 1; from != to && y < cursorHeight; y++) memmove(plane + y * to, plane + y * from, to);
  return (uint32_t)to;
}

int namedCursorFor(const char *name, size_t length) {
  static const struct {
    const char *name;
    NamedCursor cursor;
  } table[] = {{"origin", ncSizeNWSE},        {"corner", ncSizeNWSE}, {"topRight", ncSizeNESW},
               {"bottomLeft", ncSizeNESW},    {"crossHair", ncCross}, {"no drop", ncNo},
               {"absoluteVertical", ncSizeNS}, {"up", ncUpArrow},      {"iBeam", ncIBeam},
               {"help", ncHelp},              {"normal", ncArrow},    {"wait", ncWait},
               {"xeq", ncAppStarting}};
  for (const auto &e : table)
    if (strlen(e.name) == length && memcmp(e.name, name, length) == 0) return e.cursor;
  return -1;
}

}  // extern "C"
