// Image objects as GDI bitmaps (ntImage): the geometry of an image object
// and the bitmap made from it, for the image primitives, cursors and the
// pixmap-to-image primitive.
#pragma once
#include <windows.h>

#include <cstdint>

#include "mman/mmObject.h"

struct ImageGeometry {
  uint8_t *bits;
  int32_t width, height;
  int32_t rowWords;  // (bits per pixel x width + 31) / 32
  int32_t bitsPerPixel;
};

struct ImageBitmapInfo {
  int32_t width, height;  // the image's own size (a 1-bit bitmap may be wider)
  int32_t rowBytes;
  int32_t planes, bitsPerPixel;
  uint8_t *bits;
  HBITMAP bitmap;
};

extern "C" {
// Slot 0 a byte object holding the rows, slots 1, 2 and 4 SmallIntegers
// (width and height 0..65535, bits per pixel 1..32); answers 1 or 0.
int imageGeometry(Oop image, ImageGeometry *out);
// A bitmap of the image object (slots 0-4: bits, width, height, depth, bits
// per pixel), the bytes of 16- and 32-bit pixels rearranged for the call and
// put back; palette (may be null) is selected and realised for palette
// depths. Null when the image object is malformed or its bits are short.
HBITMAP makeImageBitmap(Oop image, ImageBitmapInfo *info, HPALETTE palette);

// The image primitives (ntImagePrims): 993 and 998 registered by
// initImagePrims; the printer's 1233 and 1234 by initPrintPrims.
void initImagePrims(void);
Oop primPrintImage(Oop receiver, Oop image, Oop position);
Oop primPrintBitmap(Oop receiver, Oop image, Oop first, Oop second, Oop position);
// The device context of a print job (the printer object holding its job
// record) while the handle registry holds it; else null (ntPrint).
HDC printJobDeviceContext(Oop printer);
}
