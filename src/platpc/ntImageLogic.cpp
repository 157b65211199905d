// The image primitives' portable decisions (see ntImageLogic.h).
//
// Everything the image passes is checked here before a Windows call sees
// it: an image's bits must hold every row its size and depth call for, and
// a printed image is copied out of object memory, so nothing past the bits
// is ever read and the image object is never changed.
#include "platpc/ntImageLogic.h"

#include <cmath>
#include <cstring>

#include "mman/mmRegistry.h"
#include "platpc/ntImageBytes.h"
#include "prim/prDouble.h"

namespace {

constexpr int32_t maxSide = 65535;
constexpr uint32_t white = 0xFFFFFF;

// Answers 0 for a depth with no bitmap form here, such as 3 or 12, which readPrintableImage takes
// as a refusal.
int32_t dibDepthOf(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: return bitsPerPixel;
    case 2: return 4;
    default: return 0;
  }
}

bool isFloatObject(Oop o) {
  return isHeapOop(o) && (classOf(o) == sysOop(floatClassX) || classOf(o) == sysOop(doubleClassX));
}

bool scaleOf(Oop o, double *scale) {
  double d;
  if (!castOopToFiniteDouble(o, &d)) return false;
  // The tests come after narrowing because a finite, nonzero double can still become 0 or infinity
  // as a float: 1e-60 turns into 0 and 1e300 overflows, and both are refused.
  float f = (float)d;  // the graphics state's scales are 4-byte floats
  if (!std::isfinite(f) || f == 0.0f) return false;
  *scale = f;
  return true;
}

}  // namespace

extern "C" {

int readPrintableImage(Oop image, PrintableImage *out) {
  if (!isHeapOop(image) || !hasPointers(hdr(image)) || slotCount(hdr(image)) < 5) return 0;
  Oop *slots = slotsOf(hdr(image));
  Oop bits = slots[0];
  if (!isHeapOop(bits) || hasPointers(hdr(bits))) return 0;
  for (int s = 1; s <= 4; s++)
    if (!isSmallInteger(slots[s])) return 0;
  int32_t width = smallIntegerValue(slots[1]), height = smallIntegerValue(slots[2]);
  int32_t selector = smallIntegerValue(slots[3]), bpp = smallIntegerValue(slots[4]);
  int32_t dibBpp = dibDepthOf(bpp);
  if (width < 1 || height < 1 || width > maxSide || height > maxSide || selector < 1 || selector > 255 || !dibBpp)
    return 0;
  // The object is measured at its own depth, not the copy's: a 2-bit image 10 pixels wide needs 4
  // bytes a row here, while its 4-bit copy gets 8.
  if (!imageBitsFit(width, height, bpp, byteSize(hdr(bits)))) return 0;
  *out = {bytesOf(hdr(bits)), width, height, selector, bpp, dibBpp, imageRowBytes(width, dibBpp)};
  return 1;
}

void copyRowsForPrinting(const PrintableImage *image, uint8_t *out) {
  // The two row sizes differ only for 2-bit images; at other depths the plain copy fills the whole
  // output, padding included.
  uint32_t from = imageRowBytes(image->width, image->bitsPerPixel), to = image->dibRowBytes;
  size_t rows = (size_t)image->height;
  if (image->bitsPerPixel == 2) {
    expandTwoBitRows(image->bits, image->width, image->height, out);
  } else {
    memcpy(out, image->bits, (size_t)from * rows);
  }
  // Rows are multiples of 4 bytes, so no 16-bit pair or 32-bit group straddles two rows and the
  // whole area can be rearranged in one pass.
  size_t size = (size_t)to * rows;
  if (image->bitsPerPixel == 16) swapBytePairs(out, size);
  if (image->bitsPerPixel == 32) rotateWordsLeft(out, size);
  reverseRows(out, to, rows);
}

uint32_t rgbQuadOf(uint32_t colour) {
  uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  return red << 16 | green << 8 | blue;
}

uint32_t printColourTable(const PrintableImage *image, uint32_t first, uint32_t second, const PaletteColor *system,
                          uint32_t count, uint32_t table[256]) {
  memset(table, 0, 256 * sizeof table[0]);
  if (image->selector == 1 && image->bitsPerPixel == 1) {
    // primPrintImage passes 0 for both colours, so its one-bit images print 1 bits black on white.
    table[0] = rgbQuadOf(second ? second : white);
    table[1] = rgbQuadOf(first);
    return 2;
  }
  for (uint32_t i = 0; i < count && i < 256; i++)
    table[i] = (uint32_t)system[i].red << 16 | (uint32_t)system[i].green << 8 | system[i].blue;
  return 256;
}

int readPrintPlacement(Oop state, PrintPlacement *out) {
  if (!isHeapOop(state) || !hasPointers(hdr(state)) || slotCount(hdr(state)) < 16) return 0;
  Oop *slots = slotsOf(hdr(state));
  if (!isSmallInteger(slots[10]) || !isSmallInteger(slots[11])) return 0;
  double sx = 1.0, sy = 1.0;
  // Unless both slots hold Floats, both scales stay 1.0; once both are Floats, a zero or
  // non-finite one fails the whole read.
  if (isFloatObject(slots[14]) && isFloatObject(slots[15]))
    if (!scaleOf(slots[14], &sx) || !scaleOf(slots[15], &sy)) return 0;
  out->scaleX = sx, out->scaleY = sy;
  // A tiny scale makes a huge translation: clamped to 32 bits, it is off
  // any page.
  auto divided = [](int32_t t, double s) {
    // Truncation is toward zero: -7 at scale 2.0 gives -3. The clamp must precede the cast, since
    // converting an out-of-range double to int32_t is undefined.
    double v = std::trunc(t / s);
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
  };
  out->translationX = divided(smallIntegerValue(slots[10]), sx);
  out->translationY = divided(smallIntegerValue(slots[11]), sy);
  return 1;
}

int bitmapPixelColour(uint32_t pixel, GdiDisplayColours display, const PaletteColor *buffer, uint32_t *colour) {
  if (display.hasPalette) {
    // The buffer has 256 entries, so a larger pixel value is refused before it is used as an
    // index.
    if (pixel > 255) return 0;
    const PaletteColor &c = buffer[pixel];
    *colour = (uint32_t)c.red | (uint32_t)c.green << 8 | (uint32_t)c.blue << 16;
    return 1;
  }
  *colour = display.depth == 16 ? expand15BitColour(pixel) : pixel & 0xFFFFFF;
  return 1;
}

int32_t scaledExtent(int32_t extent, double scale) {
  if (!std::isfinite(scale) || scale == 0.0) return 0;
  double v = std::trunc(extent / scale);
  // Out of range gives 0 rather than a clamped value, and printImage refuses a zero extent. An
  // extent of 1 at scale 4.0 also truncates to 0.
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return (int32_t)v;
}

int32_t extentBefore(int64_t at, int32_t extent, int64_t limit) {
  int64_t room = limit - at;
  if (room <= 0 || extent <= 0) return 0;
  // With limit 100, an extent of 50 placed at 90 is cut to 10, while at -20 it stays 50, as
  // nothing is trimmed on the near side.
  return room < extent ? (int32_t)room : extent;
}

}  // extern "C"
