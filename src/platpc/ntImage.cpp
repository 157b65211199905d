// Image objects as GDI bitmaps. The pixels stay in object memory: a
// one-bit image becomes a monochrome bitmap over its own rows; deeper
// images are copied into a bitmap compatible with the screen through a
// top-down device-independent header, palette depths as palette indices
// (every pixel value i is palette index i). The bytes of 16-bit pixels are
// swapped and those of 32-bit pixels rotated around the copy, and always put
// back, so the image object is unchanged afterwards. Every size is checked
// against the bits before anything is touched.
#include "platpc/ntImage.h"

#include <cstdlib>
#include <cstring>

#include "platpc/ntImageBytes.h"

namespace {

constexpr int32_t maxSide = 65535;

struct PaletteIndexInfo {
  BITMAPINFOHEADER header;
  WORD colours[256];
};

}  // namespace

extern "C" {

int imageGeometry(Oop image, ImageGeometry *out) {
  if (!isHeapOop(image) || !hasPointers(hdr(image)) || slotCount(hdr(image)) < 5) return 0;
  Oop *slots = slotsOf(hdr(image));
  Oop bits = slots[0];
  if (!isHeapOop(bits) || hasPointers(hdr(bits))) return 0;
  if (!isSmallInteger(slots[1]) || !isSmallInteger(slots[2]) || !isSmallInteger(slots[4])) return 0;
  int32_t width = smallIntegerValue(slots[1]), height = smallIntegerValue(slots[2]);
  int32_t bpp = smallIntegerValue(slots[4]);
  if (width < 1 || height < 1 || width > maxSide || height > maxSide || bpp < 1 || bpp > 32) return 0;
  if (!imageBitsFit(width, height, bpp, byteSize(hdr(bits)))) return 0;
  *out = {bytesOf(hdr(bits)), width, height, (int32_t)(imageRowBytes(width, bpp) / 4), bpp};
  return 1;
}

HBITMAP makeImageBitmap(Oop image, ImageBitmapInfo *info, HPALETTE palette) {
  ImageGeometry g;
  if (!imageGeometry(image, &g) || !isSmallInteger(slotsOf(hdr(image))[3])) return nullptr;
  int32_t rowBytes = g.rowWords * 4;
  *info = {g.width, g.height, rowBytes, 1, g.bitsPerPixel, g.bits, nullptr};
  if (g.bitsPerPixel == 1) {
    BITMAP b = {0, rowBytes * 8, g.height, rowBytes, 1, 1, g.bits};
    info->bitmap = CreateBitmapIndirect(&b);
    return info->bitmap;
  }
  // 2-bit pixels have no device-independent form: they go as 4-bit ones.
  uint8_t *pixels = g.bits, *expanded = nullptr;
  int32_t bpp = g.bitsPerPixel, pixelRowBytes = rowBytes;
  if (bpp == 2) {
    pixelRowBytes = (int32_t)imageRowBytes(g.width, 4);
    expanded = (uint8_t *)malloc((size_t)pixelRowBytes * (size_t)g.height);
    if (!expanded) return nullptr;
    expandTwoBitRows(g.bits, g.width, g.height, expanded);
    pixels = expanded, bpp = 4;
  }
  HDC screen = GetDC(nullptr);
  if (!screen) {
    free(expanded);
    return nullptr;
  }
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, pixelRowBytes * 8 / bpp, g.height);
  if (memory && bitmap) {
    HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
    HPALETTE oldPalette = palette ? SelectPalette(memory, palette, FALSE) : nullptr;
    if (palette) RealizePalette(memory);
    PaletteIndexInfo bmi = {};
    bmi.header.biSize = sizeof bmi.header;
    bmi.header.biWidth = pixelRowBytes * 8 / bpp;
    bmi.header.biHeight = -g.height;
    bmi.header.biPlanes = 1;
    bmi.header.biBitCount = (WORD)bpp;
    bmi.header.biCompression = BI_RGB;
    bmi.header.biSizeImage = (DWORD)g.height * (DWORD)pixelRowBytes;
    bmi.header.biXPelsPerMeter = bmi.header.biYPelsPerMeter = 1000;
    for (int i = 0; i < 256; i++) bmi.colours[i] = (WORD)i;
    size_t size = (size_t)g.height * (size_t)rowBytes;
    if (g.bitsPerPixel == 16) swapBytePairs(g.bits, size);
    if (g.bitsPerPixel == 32) rotateWordsLeft(g.bits, size);
    int rows = SetDIBits(memory, bitmap, 0, (UINT)g.height, pixels, (BITMAPINFO *)&bmi,
                         bpp <= 8 ? DIB_PAL_COLORS : DIB_RGB_COLORS);
    if (g.bitsPerPixel == 16) swapBytePairs(g.bits, size);
    if (g.bitsPerPixel == 32) rotateWordsRight(g.bits, size);
    if (oldPalette) SelectPalette(memory, oldPalette, FALSE);
    SelectObject(memory, oldBitmap);
    if (rows == 0) {
      DeleteObject(bitmap);
      bitmap = nullptr;
    }
  } else if (bitmap) {
    DeleteObject(bitmap);
    bitmap = nullptr;
  }
  if (memory) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  free(expanded);
  info->bitmap = bitmap;
  return bitmap;
}

}  // extern "C"
