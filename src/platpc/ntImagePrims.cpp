// The image primitives on GDI: put image (993) and put bitmap (998) into a
// graphics state's device context, and their printer forms (1233, 1234).
//
// 993 and 998 make a GDI bitmap of the image object for each call
// (ntImage) and copy it with BitBlt; the bitmap is deleted on every path.
// The printer forms copy the image's rows out of object memory in the
// bottom-up order a device-independent bitmap has (ntImageLogic) and
// stretch them onto the page, so the image object is never changed and
// nothing past its bits is read.
#include <windows.h>

#include <cstdlib>

#include "ext/exConvert.h"
#include "ext/exDrawing.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "platpc/ntGfxDisplay.h"
#include "platpc/ntGraphics.h"
#include "platpc/ntGui.h"
#include "platpc/ntImage.h"
#include "platpc/ntImageLogic.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr int64_t coordMin = -32768, coordMax = 32767;

bool inCoordRange(int64_t v) { return v >= coordMin && v <= coordMax; }

// Selects the system palette, when there is one, and realises it; answers
// the DC's previous palette.
HPALETTE realiseSystemPalette(HDC dc) {
  HPALETTE palette = gfxSystemPalette();
  if (!palette) return nullptr;
  HPALETTE previous = SelectPalette(dc, palette, FALSE);
  RealizePalette(dc);
  return previous;
}

void restorePalette(HDC dc, HPALETTE previous) {
  if (previous) SelectPalette(dc, previous, FALSE);
}

// ---- 993

Oop primPutImage(Oop receiver, Oop image, Oop position) {
  int32_t x, y;
  if (!pointValues(position, &x, &y)) return failBadArgument(2);
  ImageBitmapInfo info;
  HBITMAP bitmap = makeImageBitmap(image, &info, gfxSystemPalette());
  if (!bitmap) return fail(pfGeneric);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, 0, &detail)) {
    DeleteObject(bitmap);
    return failBadState(detail);
  }
  int64_t ax = (int64_t)x + ds.translationX, ay = (int64_t)y + ds.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay)) {
    releaseGdiState(receiver, &ds);
    DeleteObject(bitmap);
    return failBadArgument(2);
  }
  int32_t width = info.width, height = info.height;
  RECT client;
  if (ds.destination == gtWindow && GetClientRect(ds.window, &client)) {
    // The client rectangle in the state's logical units.
    POINT corner = {client.right, client.bottom};
    DPtoLP(ds.dc, &corner, 1);
    width = extentBefore(ax, width, corner.x);
    height = extentBefore(ay, height, corner.y);
  }
  HDC memory = CreateCompatibleDC(ds.dc);
  // A bitmap made for the screen cannot be selected into a DC of another
  // kind of device (a printer page): nothing is copied then, rather than
  // the memory DC's own one-pixel bitmap.
  HGDIOBJ previousBitmap = memory ? SelectObject(memory, bitmap) : nullptr;
  if (previousBitmap && previousBitmap != HGDI_ERROR) {
    HPALETTE memoryPalette = realiseSystemPalette(memory);
    HPALETTE targetPalette = realiseSystemPalette(ds.dc);
    if (width > 0 && height > 0) BitBlt(ds.dc, (int)ax, (int)ay, width, height, memory, 0, 0, SRCCOPY);
    restorePalette(ds.dc, targetPalette);
    restorePalette(memory, memoryPalette);
    SelectObject(memory, previousBitmap);
  }
  if (memory) DeleteDC(memory);
  DeleteObject(bitmap);
  releaseGdiState(receiver, &ds);
  return receiver;
}

// ---- 998

// The GDI colour of a pixel argument, or false when it is none.
bool pixelColour(Oop pixel, uint32_t *colour) {
  uint32_t value;
  return oopToQ32(pixel, &value) &&
         bitmapPixelColour(value, gfxDisplayColours(), systemColourBuffer(), colour);
}

Oop primPutBitmap(Oop receiver, Oop image, Oop foreground, Oop background, Oop position) {
  uint32_t fg, bg;
  int32_t x, y;
  if (!pixelColour(foreground, &fg)) return failBadArgument(2);
  if (!pixelColour(background, &bg)) return failBadArgument(3);
  if (!pointValues(position, &x, &y)) return failBadArgument(4);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, 0, &detail)) return failBadState(detail);
  int64_t ax = (int64_t)x + ds.translationX, ay = (int64_t)y + ds.translationY;
  ImageBitmapInfo info;
  HBITMAP bitmap = inCoordRange(ax) && inCoordRange(ay) ? makeImageBitmap(image, &info, gfxSystemPalette()) : nullptr;
  if (!bitmap) {
    releaseGdiState(receiver, &ds);
    return fail(pfGeneric);
  }
  // A monochrome source copies its 0 bits in the text colour and its 1 bits
  // in the background colour. Both stay set until the next installation.
  SetTextColor(ds.dc, bg);
  SetBkColor(ds.dc, fg);
  HGDIOBJ previous = SelectObject(gdiSharedMemoryDC, bitmap);
  if (previous && previous != HGDI_ERROR) {
    BitBlt(ds.dc, (int)ax, (int)ay, info.width, info.height, gdiSharedMemoryDC, 0, 0, SRCCOPY);
    SelectObject(gdiSharedMemoryDC, previous);
  }
  DeleteObject(bitmap);
  releaseGdiState(receiver, &ds);
  return receiver;
}

// ---- 1233, 1234

struct PrintBitmapInfo {
  BITMAPINFOHEADER header;
  uint32_t colours[256];  // RGBQUAD words
};

Oop printImage(Oop receiver, Oop image, uint32_t first, uint32_t second, Oop position) {
  PrintPlacement placement;
  PrintableImage source;
  int32_t x, y;
  if (!readPrintPlacement(receiver, &placement)) return fail(pfGeneric);
  HDC dc = printJobDeviceContext(slotsOf(hdr(receiver))[0]);
  if (!dc || !pointValues(position, &x, &y) || !readPrintableImage(image, &source)) return fail(pfGeneric);
  int64_t dx = (int64_t)x + placement.translationX, dy = (int64_t)y + placement.translationY;
  int32_t extentX = scaledExtent(GetDeviceCaps(dc, HORZSIZE) * 720 / 254, placement.scaleX);
  int32_t extentY = scaledExtent(GetDeviceCaps(dc, VERTSIZE) * 720 / 254, placement.scaleY);
  if (dx < INT32_MIN || dx > INT32_MAX || dy < INT32_MIN || dy > INT32_MAX || !extentX || !extentY)
    return fail(pfGeneric);
  PrintBitmapInfo bmi = {};
  PaletteColor system[256];
  uint32_t systemCount = systemPaletteColours(system);
  printColourTable(&source, first, second, system, systemCount, bmi.colours);
  size_t size = (size_t)source.dibRowBytes * (size_t)source.height;
  auto *rows = (uint8_t *)malloc(size);
  if (!rows) return fail(pfGeneric);
  copyRowsForPrinting(&source, rows);
  int32_t rowPixels = (int32_t)(source.dibRowBytes * 8 / (uint32_t)source.dibBitsPerPixel);
  bmi.header.biSize = sizeof bmi.header;
  bmi.header.biWidth = rowPixels;
  bmi.header.biHeight = source.height;
  bmi.header.biPlanes = 1;
  bmi.header.biBitCount = (WORD)source.dibBitsPerPixel;
  bmi.header.biCompression = BI_RGB;
  bmi.header.biSizeImage = (DWORD)size;
  bmi.header.biXPelsPerMeter = bmi.header.biYPelsPerMeter = 1000;
  // The scale stays on the page's mapping after the call.
  SetWindowExtEx(dc, extentX, extentY, nullptr);
  int answer = StretchDIBits(dc, (int)dx, (int)dy, source.width, source.height, 0, 0, source.width, source.height,
                             rows, (BITMAPINFO *)&bmi, DIB_RGB_COLORS, SRCCOPY);
  free(rows);
  if (answer == 0 || answer == (int)GDI_ERROR) return fail(pfGeneric);
  return receiver;
}

}  // namespace

extern "C" {

Oop primPrintImage(Oop receiver, Oop image, Oop position) { return printImage(receiver, image, 0, 0, position); }

Oop primPrintBitmap(Oop receiver, Oop image, Oop first, Oop second, Oop position) {
  uint32_t one, zero;
  if (!oopToQ32(first, &one)) return failBadArgument(2);
  if (!oopToQ32(second, &zero)) return failBadArgument(3);
  return printImage(receiver, image, one, zero, position);
}

void initImagePrims(void) {
  addCPrimitive(993, primPutImage, 2);
  addCPrimitive(998, primPutBitmap, 4);
}

}  // extern "C"
