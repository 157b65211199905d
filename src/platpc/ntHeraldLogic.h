// The herald's text and picture checks of the Windows build. No Windows
// headers: built on Linux too (quelmar_ntlogic).
#pragma once
#include <cstddef>
#include <cstdint>

// The herald text buffer, in UTF-16 units with its zero.
constexpr size_t heraldTextUnits = 512;
// A picture file starts with a 14-byte file header and a 40-byte information header.
constexpr size_t bitmapFileHeaderBytes = 14;
constexpr size_t bitmapInfoHeaderBytes = 40;

// Where the parts of a picture file are and how big the block holding
// header, colour table and pixels (in that order, without gaps) is.
struct HeraldBitmapLayout {
  int32_t width, height;  // height negative: rows top-down
  uint16_t depth;
  uint32_t colours;       // colour table entries (0 for 24 and 32 bits)
  uint32_t tableBytes;
  uint32_t pixelBytes;
  uint32_t pixelOffset;   // of the pixels in the file
  uint32_t blockBytes;    // header + table + pixels
};

extern "C" {
// The herald text from n units of text: every line feed becomes carriage
// return and line feed; cut (never inside a pair) so that it and its zero
// fit out's heraldTextUnits. Answers the units written without the zero.
size_t heraldTextFrom(const uint16_t *text, size_t n, uint16_t *out);
// Appends a line "Bitmap: <name> not found" when it fits with the zero;
// answers whether it was appended.
bool appendMissingBitmapLine(uint16_t *text, const uint16_t *name);
// Checks the first 54 bytes of a picture file of fileSize bytes before
// anything is allocated: "BM", a 40-byte header, one plane, no compression,
// depth 1, 4 or 8 with a table of at most 2^depth colours, or 24 or 32
// without one, a positive width, pixels and table inside the file.
bool validateHeraldBitmap(const uint8_t *head, uint64_t fileSize, HeraldBitmapLayout *out);
// A logical palette's entries (red, green, blue, flags 0) from a colour
// table of blue, green, red, spare entries.
void paletteEntriesFromTable(const uint8_t *table, uint32_t colours, uint8_t *entries);
}
