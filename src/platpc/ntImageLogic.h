// The image primitives' decisions that need no Windows call (ntImageLogic):
// the copy of an image's rows that a printed image is made from, the colour
// table of a printed image, the colours of a two-colour bitmap, where a
// printed image goes, and how much of an image fits a window. Built into
// the Windows program and, for the tests, on Linux.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mman/mmObject.h"
#include "platpc/ntDisplayLogic.h"
#include "platpc/ntGdiLogic.h"

// An image object read for printing: slot 0 the bits (a byte object holding
// every row), slots 1 and 2 the size (1..65535), slot 3 the colour-table
// selector (1..255), slot 4 the bits per pixel (1, 2, 4, 8, 16, 24, 32).
// The bits pointer is valid until the next allocation.
struct PrintableImage {
  const uint8_t *bits;
  int32_t width, height;
  int32_t selector;
  int32_t bitsPerPixel;     // of the image
  int32_t dibBitsPerPixel;  // of the copy (2-bit pixels go as 4-bit ones)
  uint32_t dibRowBytes;     // of the copy
};

// Where a printed image goes: the state's translation divided by its scale
// (slots 14 and 15 when both are Floats, else 1.0), and that scale.
struct PrintPlacement {
  int32_t translationX, translationY;
  double scaleX, scaleY;
};

extern "C" {
int readPrintableImage(Oop image, PrintableImage *out);
// The rows of the image as a bottom-up device-independent bitmap takes them,
// in out (height rows of dibRowBytes): the last row first, 2-bit pixels as
// 4-bit ones, 16-bit pairs low byte first, 32-bit pixels 00 BB GG RR as
// BB GG RR 00. The image's own bits are not changed.
void copyRowsForPrinting(const PrintableImage *image, uint8_t *out);
// The colour table of a printed image as RGBQUAD words (blue in the low
// byte): a one-bit image of selector 1 gets two entries, 0 the second
// colour (white when it is 0) and 1 the first; any other image the 256
// colours of the system palette (entries past `count` black). Answers the
// number of entries.
uint32_t printColourTable(const PrintableImage *image, uint32_t first, uint32_t second, const PaletteColor *system,
                          uint32_t count, uint32_t table[256]);
// A GDI colour (16r00BBGGRR) as an RGBQUAD word.
uint32_t rgbQuadOf(uint32_t colour);
// Slots 10 and 11 SmallIntegers; slots 14 and 15, when both are Floats,
// finite and not 0. Answers 0 for a state that cannot be read.
int readPrintPlacement(Oop state, PrintPlacement *out);

// The GDI colour that a pixel value of primitive 998 stands for: on a
// palette display entry `pixel` of the colour buffer (0 when the value is
// past its 256 entries), on a 16-bit display a 15-bit colour widened,
// otherwise the colour value itself.
int bitmapPixelColour(uint32_t pixel, GdiDisplayColours display, const PaletteColor *buffer, uint32_t *colour);

// A printer's window extent divided by a scale (truncated); 0 when that
// is 0 or does not fit 32 bits.
int32_t scaledExtent(int32_t extent, double scale);
// How much of an extent placed at `at` stays before `limit` (never below 0).
int32_t extentBefore(int64_t at, int32_t extent, int64_t limit);
}
