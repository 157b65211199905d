// Herald text and picture checks.
//
// The picture comes from a file the user names (-logo), so nothing of its
// headers is trusted: every size and offset is checked against the file's
// real size before a byte is allocated, and the block is laid out from the
// checked numbers (header, table, pixels), never from the file's own sizes.
#include "platpc/ntHeraldLogic.h"

#include <cstring>

namespace {

// Put together byte by byte, so neither the alignment of p nor the byte order of the host matters.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// wcslen would not serve here: wchar_t has 32 bits on Linux, where this is built too.
size_t unitLength(const uint16_t *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

}  // namespace

extern "C" {

size_t heraldTextFrom(const uint16_t *text, size_t n, uint16_t *out) {
  size_t at = 0;
  for (size_t i = 0; i < n && text[i]; i++) {
    if (text[i] == '\n') {
      // The pair goes in whole or not at all: at 509 it fills 509 and 510 and leaves 511 for the
      // zero, at 510 the text ends.
      if (at + 2 >= heraldTextUnits) break;
      out[at++] = '\r';
    } else if (at + 1 >= heraldTextUnits) {
      break;
    }
    out[at++] = text[i];
  }
  out[at] = 0;
  return at;
}

bool appendMissingBitmapLine(uint16_t *text, const uint16_t *name) {
  static const char before[] = "\nBitmap: ", after[] = " not found";
  size_t length = unitLength(text), nameLength = unitLength(name);
  // The fixed parts take 9 and 10 units without their zeros, so after an empty text a name of up
  // to 492 units fits.
  size_t total = length + (sizeof before - 1) + nameLength + (sizeof after - 1);
  if (total + 1 > heraldTextUnits) return false;
  uint16_t *p = text + length;
  for (const char *c = before; *c; c++) *p++ = (uint8_t)*c;
  memcpy(p, name, nameLength * sizeof(uint16_t));
  p += nameLength;
  for (const char *c = after; *c; c++) *p++ = (uint8_t)*c;
  *p = 0;
  return true;
}

bool validateHeraldBitmap(const uint8_t *head, uint64_t fileSize, HeraldBitmapLayout *out) {
  *out = {};
  constexpr uint64_t heads = bitmapFileHeaderBytes + bitmapInfoHeaderBytes;
  if (fileSize < heads || head[0] != 'B' || head[1] != 'M') return false;
  const uint8_t *info = head + bitmapFileHeaderBytes;
  uint32_t pixelOffset = le32(head + 10);
  int32_t width = (int32_t)le32(info + 4), height = (int32_t)le32(info + 8);
  uint16_t planes = le16(info + 12), depth = le16(info + 14);
  uint32_t compression = le32(info + 16), used = le32(info + 32);
  if (le32(info) != bitmapInfoHeaderBytes || planes != 1 || compression != 0) return false;
  // INT32_MIN has no positive int32_t counterpart, and takePicture negates a negative height in 32
  // bits.
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  uint32_t colours;
  if (depth == 1 || depth == 4 || depth == 8) {
    colours = used ? used : 1u << depth;
    if (colours > (1u << depth)) return false;
  } else if (depth == 24 || depth == 32) {
    if (used) return false;
    colours = 0;
  } else {
    return false;
  }
  uint64_t rows = (uint64_t)(height < 0 ? -(int64_t)height : height);
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, hence 16 bytes. Even the largest
  // width, depth and height stay below 2^64, also with pixelOffset added below.
  uint64_t pixelBytes = ((uint64_t)width * depth + 31) / 32 * 4 * rows;
  uint64_t tableBytes = 4ull * colours;
  // A gap between table and pixels is accepted; with 256 colours the pixels start at 1078 or
  // later.
  if (pixelOffset < heads + tableBytes || (uint64_t)pixelOffset + pixelBytes > fileSize) return false;
  uint64_t block = bitmapInfoHeaderBytes + tableBytes + pixelBytes;
  // The casts below keep only 32 bits; this bound covers tableBytes and pixelBytes too.
  if (block > UINT32_MAX) return false;
  *out = {width, height, depth, colours, (uint32_t)tableBytes, (uint32_t)pixelBytes, pixelOffset, (uint32_t)block};
  return true;
}

void paletteEntriesFromTable(const uint8_t *table, uint32_t colours, uint8_t *entries) {
  for (uint32_t i = 0; i < colours; i++) {
    // Red and blue change places: 10, 20, 30 becomes 30, 20, 10.
    entries[4 * i] = table[4 * i + 2];
    entries[4 * i + 1] = table[4 * i + 1];
    entries[4 * i + 2] = table[4 * i];
    entries[4 * i + 3] = 0;
  }
}

}  // extern "C"
