// Pixmaps, clipboard pictures, pixel reads of pixmaps, windows and the
// screen, monitors and display queries (900, 901, 971, 946, 950, 776, 905,
// 947, 1100-1105, 1120), and the canvas registrar.
//
// Bitmap handles in the image's pixmap objects can be forged: a pixmap is
// deleted or put on the clipboard only while its bitmap is registered, and
// a pixel read writes only inside the destination byte object, from its
// first byte on at the earliest. Every native object made before a failure
// is deleted again, and the clipboard is always closed.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ext/exDrawing.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "platpc/ntGdiLogic.h"
#include "platpc/ntGfxDisplay.h"
#include "platpc/ntGraphics.h"
#include "platpc/ntGuiStart.h"
#include "platpc/ntHandles.h"
#include "prim/prFloat.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Gives the image its pixmaps, clipboard pictures, monitor list and pixel reads by wrapping GDI
// calls as numbered primitives. A pixmap's bitmap goes into the handle registry when it is made,
// and later calls look it up there before touching it. Pixel reads check their arguments, bring
// the area into a bitmap selected into no DC, and hand that to one shared routine that fills the
// byte object. The cached memory DC and window DC are shared with the drawing code, so they are
// released before a bitmap or window is read. initCanvasPixmapPrims binds the primitives and sets
// overlaySaveBits, which the screen read consults.
static const char reportedPath[] = "src/platpc/ntCanvas";

namespace {

// failSystem attaches a Windows error code to this kind; primMonitors fails with the bare kind.
constexpr int pfSystemError = 22;
// Tested in qvtOptions at registration. When it is set, overlaySaveBits becomes 0 and each screen
// read repaints the desktop before copying.
constexpr uint64_t optionNoSaveBits = 0x4000000;

// Takes the error code as an argument so that a caller can fetch it before cleanup calls overwrite
// the thread's last error.
Oop failSystem(DWORD code) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfSystemError), code));
}

// Answers 0 when the array cannot be allocated. Items are stored unchecked, so a caller tests any
// item that may be 0 beforehand.
Oop arrayOf(std::initializer_list<Oop> items) {
  Oop a = newPointerObject(arrayClassX, (uint32_t)items.size());
  if (!a) return 0;
  uint32_t i = 0;
  for (Oop item : items) storeSlot(hdr(a), i++, item, reportedPath, __LINE__);
  return a;
}

// The bitmap of an image pixmap whose bitmap is registered; null otherwise.
HBITMAP registeredPixmap(Oop object, NtDrawableHandle **handle) {
  // Both pixmap kinds pass, a window handle does not. The native value comes from an image object,
  // so the registry lookup decides whether it may be used as a bitmap.
  NtDrawableHandle *h = (NtDrawableHandle *)unpackDrawableHandle(object);
  if (!h || (h->kind != ndkPixmap && h->kind != ndkBitmap) || !h->native ||
      !handleIdFor(h->native, hkBitmap))
    return nullptr;
  // Written on success only: a caller must test the answered bitmap before it reads the handle.
  if (handle) *handle = h;
  return (HBITMAP)(uintptr_t)h->native;
}

// A copy of a bitmap in the same format: one bit per pixel stays so, any
// other becomes a bitmap compatible with the screen.
HBITMAP copyOfBitmap(HBITMAP source, const BITMAP &bm) {
  HBITMAP copy = nullptr;
  // Depth is planes times bits per plane: 1 * 1 takes the monochrome path, 1 * 32 the
  // screen-compatible one. The screen's DC is used there because a fresh memory DC would yield a
  // monochrome bitmap.
  if (bm.bmPlanes * bm.bmBitsPixel == 1) {
    copy = CreateBitmap(bm.bmWidth, bm.bmHeight, 1, 1, nullptr);
  } else if (HDC screen = GetDC(nullptr)) {
    copy = CreateCompatibleBitmap(screen, bm.bmWidth, bm.bmHeight);
    ReleaseDC(nullptr, screen);
  }
  if (!copy) return nullptr;
  // A memory DC holds one bitmap at a time, so source and copy each need their own.
  HDC from = CreateCompatibleDC(nullptr), to = CreateCompatibleDC(nullptr);
  bool copied = false;
  if (from && to) {
    HGDIOBJ fromPrevious = SelectObject(from, source), toPrevious = SelectObject(to, copy);
    // SelectObject fails for a bitmap that is already selected into another DC, so the source must
    // be free when this function is called.
    copied = fromPrevious && toPrevious && fromPrevious != HGDI_ERROR && toPrevious != HGDI_ERROR &&
             BitBlt(to, 0, 0, bm.bmWidth, bm.bmHeight, from, 0, 0, SRCCOPY);
    // Both bitmaps leave their DCs before these are deleted; the copy can then be deleted below or
    // handed to the clipboard.
    if (fromPrevious && fromPrevious != HGDI_ERROR) SelectObject(from, fromPrevious);
    if (toPrevious && toPrevious != HGDI_ERROR) SelectObject(to, toPrevious);
  }
  if (from) DeleteDC(from);
  if (to) DeleteDC(to);
  if (!copied) {
    DeleteObject(copy);
    return nullptr;
  }
  return copy;
}

// ---- 900, 901, 971: pixmaps

Oop newPixmap(Oop extent, bool oneBit) {
  int32_t x, y, w, h;
  // x and y are the logical extent, w and h below the device size derived from it and the display
  // scale. An extent below 1 in either direction is refused.
  if (!pointValues(extent, &x, &y) || x < 1 || y < 1) return fail(pfBadArgument);
  float scale = gfxDisplayScale();
  if (!pixmapDeviceSize(x, y, scale, oneBit, &w, &h)) return fail(pfNoHeap);
  HBITMAP bitmap = nullptr;
  if (oneBit) {
    // The product is formed in 64 bits so it cannot wrap before the limit of 268,435,456 bytes is
    // tested. Rows of 8,192 bytes times 40,000 lines make 327,680,000, so bits stays null and the
    // call fails with pfNoHeap.
    uint64_t bytes = (uint64_t)oneBitRowBytes(w) * (uint32_t)h;
    auto *bits = bytes <= 0x10000000 ? (uint8_t *)malloc((size_t)bytes) : nullptr;
    if (bits) {
      fillOneBitPixels(bits, w, h, x, y);
      // CreateBitmap copies the pixels, which is why the buffer can be freed at once.
      bitmap = CreateBitmap(w, h, 1, 1, bits);
      free(bits);
    }
  } else if (HDC screen = GetDC(nullptr)) {
    bitmap = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(nullptr, screen);
  }
  if (!bitmap) return fail(pfNoHeap);
  // Keeps the logical size with the bitmap itself, since w and h may differ from it under scaling.
  SetBitmapDimensionEx(bitmap, x, y, nullptr);
  uint32_t native = (uint32_t)(uintptr_t)bitmap;
  // Without this entry registeredPixmap would refuse the new object, and it could be neither freed
  // nor read.
  uint32_t id = registerHandle(native, hkBitmap);
  Oop handle = id ? newDrawableHandle(DrawableHandle{id, native, 0, oneBit ? 2u : 1u,
                                                     oneBit ? ndkBitmap : ndkPixmap, scale,
                                                     scale})
                  : 0;
  // Reached when registration fails (id is 0) or when the handle object cannot be made. The
  // registry entry goes before the bitmap, so it does not name a dead handle whose value GDI may
  // reuse.
  if (!handle) {
    if (id) unregisterHandle(native, hkBitmap);
    DeleteObject(bitmap);
    return fail(pfNoMemory);
  }
  return handle;
}

Oop primNewPixmap(Oop receiver, Oop extent) { return newPixmap(extent, false); }
Oop primNewBitmap(Oop receiver, Oop extent) { return newPixmap(extent, true); }

Oop primFreePixmap(Oop receiver) {
  NtDrawableHandle *h;
  HBITMAP bitmap = registeredPixmap(receiver, &h);
  // A second free of the same object ends here, because the first one set its native field to 0.
  if (!bitmap) return fail(pfGeneric);
  // GDI does not delete a bitmap that is still selected into a DC, so the cached memory DC has to
  // let go of it first.
  releaseMemoryDC();
  unregisterHandle(h->native, hkBitmap);
  DeleteObject(bitmap);
  // A freed handle names nothing any more.
  h->native = 0;
  return receiver;
}

// Sends the thread's batched GDI calls to the device. Both 946 and 950 are bound to it, and it
// succeeds whatever GdiFlush answers.
Oop primFlush(Oop receiver) {
  GdiFlush();
  return receiver;
}

// ---- 776, 905: clipboard pictures

HPALETTE paletteOfSystem(void) {
  HDC screen = GetDC(nullptr);
  if (!screen) return nullptr;
  // Laid out like LOGPALETTE, but with room for 256 entries instead of the one that type declares;
  // the cast below relies on this.
  struct {
    WORD version, count;
    PALETTEENTRY entries[256];
  } block;
  // The version number that Windows requires in a LOGPALETTE.
  block.version = 0x300;
  block.count = (WORD)GetSystemPaletteEntries(screen, 0, 256, block.entries);
  ReleaseDC(nullptr, screen);
  // A count of 0 means the screen yielded no system palette, and the caller then goes on without
  // one.
  if (block.count == 0 || block.count > 256) return nullptr;
  return CreatePalette((LOGPALETTE *)&block);
}

Oop primPutClipboardPicture(Oop receiver) {
  HBITMAP bitmap = registeredPixmap(receiver, nullptr);
  if (!bitmap) return fail(pfBadReceiver);
  releaseMemoryDC();  // the bitmap is selected nowhere while it is copied
  BITMAP bm;
  if (!GetObjectW(bitmap, sizeof bm, &bm)) return failSystem(GetLastError());
  if (!OpenClipboard(gfxCommandWindow())) return failSystem(GetLastError());
  DWORD error = 0;
  // SetClipboardData takes ownership of what it is given, so the clipboard gets a copy and the
  // image keeps its own registered bitmap.
  HBITMAP copy = copyOfBitmap(bitmap, bm);
  if (!copy) {
    error = GetLastError();
  } else if (!EmptyClipboard() || !SetClipboardData(CF_BITMAP, copy)) {
    error = GetLastError();
    DeleteObject(copy);  // not the clipboard's
  } else if (bm.bmPlanes * bm.bmBitsPixel >= 2 && gfxDisplayColours().depth <= 8) {
    if (HPALETTE palette = paletteOfSystem())
      if (!SetClipboardData(CF_PALETTE, palette)) DeleteObject(palette);
  }
  // The error was saved above because closing the clipboard may change the last error.
  CloseClipboard();
  // A failed GDI call may leave no error code; a missing copy with code 0 is reported as lack of
  // memory.
  return copy && !error ? receiver : failSystem(error ? error : ERROR_NOT_ENOUGH_MEMORY);
}

Oop primGetClipboardPicture(Oop receiver) {
  if (!IsClipboardFormatAvailable(CF_BITMAP) || !OpenClipboard(gfxCommandWindow())) return fail(pfGeneric);
  // This bitmap belongs to the clipboard: it is copied before CloseClipboard and must not be
  // deleted here.
  auto shared = (HBITMAP)GetClipboardData(CF_BITMAP);
  BITMAP bm;
  // bm holds values only if GetObjectW succeeded. Otherwise copy is null, and the function returns
  // before reading bm again.
  HBITMAP copy = shared && GetObjectW(shared, sizeof bm, &bm) ? copyOfBitmap(shared, bm) : nullptr;
  CloseClipboard();
  if (!copy) return fail(pfGeneric);
  // Its logical size is its size: drawing on it needs one.
  SetBitmapDimensionEx(copy, bm.bmWidth, bm.bmHeight, nullptr);
  bool oneBit = bm.bmPlanes * bm.bmBitsPixel == 1;
  uint32_t native = (uint32_t)(uintptr_t)copy;
  uint32_t id = registerHandle(native, hkBitmap);
  // Scale 1 on both axes: a picture from the clipboard is taken pixel for pixel, whatever the
  // display scale.
  Oop handle = id ? newDrawableHandle(DrawableHandle{id, native, 0, 1,
                                                     oneBit ? ndkBitmap : ndkPixmap, 1.0f,
                                                     1.0f})
                  : 0;
  Oop answer = handle ? arrayOf({handle, smallIntegerOop(bm.bmWidth), smallIntegerOop(bm.bmHeight)}) : 0;
  // One exit for three failures: registration, the handle object, or the answer array. In each the
  // copy is still owned here.
  if (!answer) {
    if (id) unregisterHandle(native, hkBitmap);
    DeleteObject(copy);
    return fail(pfGeneric);
  }
  return answer;
}

// ---- 947: monitors

BOOL CALLBACK collectMonitor(HMONITOR, HDC, LPRECT rect, LPARAM record) {
  // The answer goes back to EnumDisplayMonitors, which stops the enumeration when it is FALSE.
  return collectMonitorEntry((MonitorRecord *)record, GdiBox{rect->left, rect->top, rect->right, rect->bottom},
                             gfxDisplayScale());
}

Oop primMonitors(Oop receiver) {
  MonitorRecord record = {};
  record.virtualScreen = virtualScreenBox();
  EnumDisplayMonitors(nullptr, nullptr, collectMonitor, (LPARAM)&record);
  // A negative count marks a failed collection; it must be caught before the cast to an unsigned
  // array size.
  if (record.count < 0) return fail(pfSystemError);
  Oop list = newPointerObject(arrayClassX, (uint32_t)record.count);
  if (!list) return fail(pfNoMemory);
  for (int i = 0; i < record.count; i++) {
    // Each allocation is tried only if the one before succeeded, so the single test of entry below
    // covers both floats and the array. An entry holds the four rectangle values, then the x and y
    // scale.
    Oop sx = newFloatObject(sysOop(floatClassX), record.scale[i][0]);
    Oop sy = sx ? newFloatObject(sysOop(floatClassX), record.scale[i][1]) : 0;
    const int32_t *r = record.rects[i];
    Oop entry = sy ? arrayOf({smallIntegerOop(r[0]), smallIntegerOop(r[1]), smallIntegerOop(r[2]),
                              smallIntegerOop(r[3]), sx, sy})
                   : 0;
    if (!entry) return fail(pfNoMemory);
    storeSlot(hdr(list), (uint32_t)i, entry, reportedPath, __LINE__);
  }
  return list;
}

// ---- 1100-1103: pixel reads

// The pixels of a bitmap (selected into no DC) into the byte object from the
// 1-based start index on, in the image's layout; 0 when they do not fit or
// cannot be read.
int copyBitmapBits(HBITMAP bitmap, Oop destination, int32_t start) {
  BITMAP bm;
  if (!GetObjectW(bitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return 0;
  uint32_t depth = (uint32_t)(bm.bmPlanes * bm.bmBitsPixel);
  uint32_t rowBytes = pixelRowBytes((uint32_t)bm.bmWidth, depth);
  uint64_t length = (uint64_t)rowBytes * (uint32_t)bm.bmHeight;
  // The type test comes first because byteSize needs a byte object. The length is computed in 64
  // bits, and nothing is allocated or written until it is known to fit.
  if (!isByteObjectOfAtLeast(destination, 0) || !pixelsFit(byteSize(hdr(destination)), length, start)) return 0;
  struct {
    BITMAPINFOHEADER header;
    // Must directly follow the header: GetDIBits writes the colour table there, as 16-bit indices
    // under DIB_PAL_COLORS.
    uint16_t indices[256];  // palette indices (DIB_PAL_COLORS)
    RGBQUAD spare[256];     // room for a colour table or bit masks
  } info = {};
  info.header.biSize = sizeof info.header;
  info.header.biWidth = bm.bmWidth;
  info.header.biHeight = bm.bmHeight;  // bottom-up
  info.header.biPlanes = 1;
  info.header.biBitCount = (WORD)depth;
  info.header.biCompression = BI_RGB;
  // GetDIBits fills a scratch buffer first, so a failed or partial read leaves the destination's
  // bytes unchanged.
  auto *rows = (uint8_t *)malloc((size_t)length);
  if (!rows) return 0;
  HDC screen = GetDC(nullptr);
  int lines = screen ? GetDIBits(screen, bitmap, 0, (UINT)bm.bmHeight, rows, (BITMAPINFO *)&info,
                                 depth <= 8 ? DIB_PAL_COLORS : DIB_RGB_COLORS)
                     : 0;
  if (screen) ReleaseDC(nullptr, screen);
  // GetDIBits answers the number of lines it read; fewer than the bitmap's height counts as
  // failure.
  if (lines < bm.bmHeight) {
    free(rows);
    return 0;
  }
  // The start index is 1-based: start 1 writes at offset 0, start 5 at offset 4. Up to 8 bits the
  // index table has 1 << depth entries: 16 at depth 4, and 256 at depth 8, which exactly fills
  // info.indices.
  arrangeReadPixels(rows, bytesOf(hdr(destination)) + (start - 1), rowBytes, (uint32_t)bm.bmHeight, depth,
                    depth <= 8 ? info.indices : nullptr, depth <= 8 ? 1u << depth : 0);
  free(rows);
  return 1;
}

// Unpacked arguments of a pixel read, valid only after readArguments has answered 0. start remains
// 1-based.
struct ReadArea {
  int32_t x, y, width, height, start;
  Oop bytes;
};

// Argument types of 1100-1103: kind 3 with the argument's index; an
// immutable destination (a literal) is refused with kind 23 and keeps its
// bytes.
constexpr int immutableDestination = -1;
// Answers 0 or the 1-based position of the first bad argument: a width that is no small integer
// stops at i = 2 and gives 3, a start of 0 gives 6. Immutability is tested last, so a wrong type
// is reported ahead of it.
int readArguments(Oop x, Oop y, Oop w, Oop h, Oop bytes, Oop start, ReadArea *area) {
  const Oop numbers[] = {x, y, w, h};
  for (int i = 0; i < 4; i++)
    if (!isSmallInteger(numbers[i])) return i + 1;
  if (!isByteObjectOfAtLeast(bytes, 0)) return 5;
  if (!isSmallInteger(start) || smallIntegerValue(start) < 1) return 6;
  if (isImmutableObj(hdr(bytes))) return immutableDestination;
  *area = {smallIntegerValue(x), smallIntegerValue(y), smallIntegerValue(w), smallIntegerValue(h),
           smallIntegerValue(start), bytes};
  return 0;
}

Oop failReadArgument(int bad) { return bad == immutableDestination ? fail(pfImmutable) : failBadArgument(bad); }

// A bitmap of the area, stretched from a DC at a scale.
HBITMAP areaBitmap(HDC source, const ReadArea &a, float sx, float sy, bool oneBit) {
  // The caller owns the answered bitmap, which is selected into no DC and so ready for
  // copyBitmapBits. Null means failure with everything made here deleted.
  HBITMAP bitmap = nullptr;
  if (oneBit) {
    bitmap = CreateBitmap(a.width, a.height, 1, 1, nullptr);
  } else if (HDC screen = GetDC(nullptr)) {
    bitmap = CreateCompatibleBitmap(screen, a.width, a.height);
    ReleaseDC(nullptr, screen);
  }
  HDC dc = bitmap ? CreateCompatibleDC(source) : nullptr;
  if (!dc) {
    if (bitmap) DeleteObject(bitmap);
    return nullptr;
  }
  HGDIOBJ previous = SelectObject(dc, bitmap);
  HPALETTE palette = gfxSystemPalette(), sourcePalette = nullptr, ownPalette = nullptr;
  if (palette) {
    // Source and target get the same palette so that colour indices mean the same in both. The
    // source DC is the caller's, so its former palette is put back below.
    sourcePalette = SelectPalette(source, palette, FALSE), RealizePalette(source);
    ownPalette = SelectPalette(dc, palette, FALSE), RealizePalette(dc);
  }
  // COLORONCOLOR drops surplus rows and columns instead of combining them, so each pixel read is a
  // colour present in the source.
  SetStretchBltMode(dc, COLORONCOLOR);
  // The area is scaled on the source side only. At scale 1.5, x 10 and width 100 read from 15 over
  // 150 device pixels into a bitmap 100 wide; fractions are cut off, so x 3 starts at 4.
  bool done = StretchBlt(dc, 0, 0, a.width, a.height, source, (int)(a.x * sx), (int)(a.y * sy), (int)(a.width * sx),
                         (int)(a.height * sy), SRCCOPY);
  if (palette) SelectPalette(source, sourcePalette, FALSE), SelectPalette(dc, ownPalette, FALSE);
  SelectObject(dc, previous);
  DeleteDC(dc);
  if (!done) {
    DeleteObject(bitmap);
    return nullptr;
  }
  return bitmap;
}

// Passes a failed allocation of obscured through as 0, so callers test just the final answer.
Oop readAnswer(Oop obscured, Oop colours) {
  if (!obscured) return 0;
  return arrayOf({obscured, colours});
}

Oop primReadPixmap(Oop receiver, Oop x, Oop y, Oop w, Oop h, Oop bytes, Oop start) {
  ReadArea a;
  if (int bad = readArguments(x, y, w, h, bytes, start, &a)) return failReadArgument(bad);
  NtDrawableHandle *handle;
  HBITMAP bitmap = registeredPixmap(receiver, &handle);
  BITMAP bm;
  if (!bitmap || !GetObjectW(bitmap, sizeof bm, &bm) ||
      !areaReadable(a.x, a.y, a.width, a.height, GdiBox{0, 0, bm.bmWidth, bm.bmHeight}))
    return fail(pfGeneric);
  float sx = handle->scaleX, sy = handle->scaleY;
  releaseMemoryDC();  // the bitmap is selected nowhere while it is read
  int copied;
  // A read of the whole bitmap needs no intermediate copy or scaling; its bits are taken directly.
  if (a.x == 0 && a.y == 0 && a.width == bm.bmWidth && a.height == bm.bmHeight) {
    copied = copyBitmapBits(bitmap, a.bytes, a.start);
  } else {
    // Written as a negated range test so that NaN, which fails every comparison, is refused along
    // with zero, negative and huge scales.
    if (!(sx > 0 && sx < 65536 && sy > 0 && sy < 65536)) return fail(pfGeneric);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = dc ? SelectObject(dc, bitmap) : nullptr;
    HBITMAP part = previous && previous != HGDI_ERROR
                       ? areaBitmap(dc, a, sx, sy, bm.bmPlanes * bm.bmBitsPixel == 1)
                       : nullptr;
    // The image's bitmap must leave this DC again, or later selections and its deletion would
    // fail.
    if (previous && previous != HGDI_ERROR) SelectObject(dc, previous);
    if (dc) DeleteDC(dc);
    copied = part && copyBitmapBits(part, a.bytes, a.start);
    if (part) DeleteObject(part);
  }
  if (!copied) return fail(pfGeneric);
  // No window can cover a pixmap, so the obscured part is an empty array; the colours are nil.
  Oop answer = readAnswer(newPointerObject(arrayClassX, 0), nilOop());
  return answer ? answer : fail(pfNoMemory);
}

// The bounding box of the part of the area covered by other windows, in
// client coordinates: {} or {{left, top, width, height}}; 0 without memory.
Oop obscuredPart(HWND window, const ReadArea &a) {
  // Nothing lies above the first window in z-order, so the region work is skipped.
  if (GetWindow(window, GW_HWNDFIRST) == window) return newPointerObject(arrayClassX, 0);
  HRGN covered = obscuredWindowRegion(window, 1);
  RECT box = {0, 0, 0, 0};
  if (covered) {
    HRGN area = CreateRectRgn(a.x, a.y, a.x + a.width, a.y + a.height);
    if (area) {
      // The intersection replaces covered. If it is empty, box keeps its zeros and the test below
      // answers an empty array.
      if (CombineRgn(covered, covered, area, RGN_AND) != NULLREGION) GetRgnBox(covered, &box);
      DeleteObject(area);
    }
    DeleteObject(covered);
  }
  if (box.right <= box.left || box.bottom <= box.top) return newPointerObject(arrayClassX, 0);
  // Right and bottom become extents: left 10 and right 60 give width 50.
  Oop rect = arrayOf({smallIntegerOop(box.left), smallIntegerOop(box.top), smallIntegerOop(box.right - box.left),
                      smallIntegerOop(box.bottom - box.top)});
  return rect ? arrayOf({rect}) : 0;
}

Oop primReadWindow(Oop receiver, Oop x, Oop y, Oop w, Oop h, Oop bytes, Oop start) {
  ReadArea a;
  if (int bad = readArguments(x, y, w, h, bytes, start, &a)) return failReadArgument(bad);
  NtDrawableHandle *handle = (NtDrawableHandle *)unpackDrawableHandle(receiver);
  HWND window = handle && handle->kind == ndkWindow ? gfxOwnWindow(handle->native) : nullptr;
  RECT client;
  if (!window || !GetClientRect(window, &client) ||
      !areaReadable(a.x, a.y, a.width, a.height, GdiBox{0, 0, client.right, client.bottom}))
    return fail(pfGeneric);
  // For an empty size GDI would make a 1-by-1 monochrome bitmap, so an empty area must not get as
  // far as areaBitmap.
  if (a.width == 0 || a.height == 0) return fail(pfGeneric);
  releaseWindowDC();
  HDC dc = GetDC(window);
  if (!dc) return fail(pfGeneric);
  float scale = gfxDisplayScale();
  // The area is in logical client units, and the display scale converts it to device pixels on
  // both axes.
  HBITMAP part = areaBitmap(dc, a, scale, scale, false);
  ReleaseDC(window, dc);
  int copied = part && copyBitmapBits(part, a.bytes, a.start);
  if (part) DeleteObject(part);
  if (!copied) return fail(pfGeneric);
  // The pixels are already in the byte object here, so a pfNoMemory failure from this point on
  // leaves it changed.
  Oop obscured = obscuredPart(window, a);
  Oop answer = readAnswer(obscured, nilOop());
  return answer ? answer : fail(pfNoMemory);
}

Oop primReadScreen(Oop receiver, Oop x, Oop y, Oop w, Oop h, Oop bytes, Oop start) {
  ReadArea a;
  if (int bad = readArguments(x, y, w, h, bytes, start, &a)) return failReadArgument(bad);
  // Coordinates are those of the virtual screen, so x or y can be negative for a monitor left of
  // or above the primary one.
  if (!areaReadable(a.x, a.y, a.width, a.height, virtualScreenBox()) || a.width == 0 || a.height == 0)
    return fail(pfGeneric);
  HDC screen = GetDC(nullptr);
  if (!screen) return fail(pfGeneric);
  // If this yields 0, no bitmap or DC is made and control falls through to the common cleanup.
  Oop colours = gfxScreenColourTable(screen);
  HBITMAP bitmap = colours ? CreateCompatibleBitmap(screen, a.width, a.height) : nullptr;
  HDC dc = bitmap ? CreateCompatibleDC(screen) : nullptr;
  int copied = 0;
  if (dc) {
    HGDIOBJ previous = SelectObject(dc, bitmap);
    HPALETTE palette = gfxSystemPalette(), screenPalette = nullptr, ownPalette = nullptr;
    if (palette) {
      screenPalette = SelectPalette(screen, palette, FALSE), RealizePalette(screen);
      ownPalette = SelectPalette(dc, palette, FALSE), RealizePalette(dc);
    }
    // Without save bits under the overlay the desktop is repainted first.
    if (!overlaySaveBits)
      RedrawWindow(GetDesktopWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // Copied one to one in device pixels, unlike the window read, which applies the display scale.
    copied = BitBlt(dc, 0, 0, a.width, a.height, screen, a.x, a.y, SRCCOPY);
    if (palette) SelectPalette(screen, screenPalette, FALSE), SelectPalette(dc, ownPalette, FALSE);
    SelectObject(dc, previous);
    DeleteDC(dc);
  }
  ReleaseDC(nullptr, screen);
  // Comes after the bitmap has left dc, as copyBitmapBits requires.
  copied = copied && copyBitmapBits(bitmap, a.bytes, a.start);
  if (bitmap) DeleteObject(bitmap);
  // Tested before copied, because missing colours also leave copied at 0 and would otherwise be
  // reported as pfGeneric.
  if (!colours) return fail(pfNoMemory);
  if (!copied) return fail(pfGeneric);
  Oop answer = readAnswer(newPointerObject(arrayClassX, 0), colours);
  return answer ? answer : fail(pfNoMemory);
}

// ---- 1104, 1105, 1120: display queries

Oop primScreenDepth(Oop receiver) {
  HDC screen = GetDC(nullptr);
  if (!screen) return fail(pfGeneric);
  int depth = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES);
  // NUMCOLORS is of use only up to 8 bits, so deeper screens compute the count, capped at 24 bits
  // because the rest of a 32-bit pixel holds no colour.
  int64_t colours = depth > 8 ? (int64_t)1 << (depth > 24 ? 24 : depth)
                    : (GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE) ? GetDeviceCaps(screen, SIZEPALETTE)
                                                                      : GetDeviceCaps(screen, NUMCOLORS);
  ReleaseDC(nullptr, screen);
  int bits = 0;
  // Counts the bits needed for the highest colour number. A 32-bit screen has 16,777,216 colours
  // and answers {24, 32}; a palette of 256 gives 255 and so 8.
  for (int64_t v = colours - 1; v > 0; v >>= 1) bits++;
  Oop answer = arrayOf({smallIntegerOop(bits), smallIntegerOop(depth)});
  return answer ? answer : fail(pfGeneric);
}

// Checks only the receiver's shape, a first slot holding a byte object, then answers the same kind
// of pair as primScreenDepth with both depths 1.
Oop primBitmapDepth(Oop receiver) {
  if (!isPointerObjectOfAtLeast(receiver, 1) || !isByteObjectOfAtLeast(slotsOf(hdr(receiver))[0], 0))
    return fail(pfGeneric);
  Oop answer = arrayOf({smallIntegerOop(1), smallIntegerOop(1)});
  return answer ? answer : fail(pfGeneric);
}

// Wraps GetSysColor in a plain function, as its calling convention and types may not match the
// callback of systemColourQuery.
uint32_t systemColour(int index) { return (uint32_t)GetSysColor(index); }

Oop primWidgetColour(Oop receiver, Oop column, Oop row, Oop query) {
  if (!isSmallInteger(column) || !isSmallInteger(row) || !isSmallInteger(query)) return fail(pfBadArgument);
  int32_t answer = 0;
  // Three outcomes: 1 puts a value into answer, 0 means no value and becomes nil, anything else
  // rejects the arguments.
  switch (systemColourQuery(smallIntegerValue(column), smallIntegerValue(row), smallIntegerValue(query),
                            systemColour, gfxDisplayColours().depth, &answer)) {
    case 1: return smallIntegerOop(answer);
    case 0: return nilOop();
    default: return fail(pfBadArgument);
  }
}

}  // namespace

extern "C" {

// The window whose graphics state cached a DC is going away.
void releaseCachedWindowDC(HWND window) { releaseWindowDCOf(window); }

// The pixmap, clipboard, pixel-read and display-query primitives.
void initCanvasPixmapPrims(void) {
  // The last number is the count of arguments without the receiver, and must match the function's
  // parameters.
  addCPrimitive(900, primNewPixmap, 1);
  addCPrimitive(901, primNewBitmap, 1);
  addCPrimitive(971, primFreePixmap, 0);
  addCPrimitive(946, primFlush, 0);
  addCPrimitive(950, primFlush, 0);
  addCPrimitive(776, primPutClipboardPicture, 0);
  addCPrimitive(905, primGetClipboardPicture, 0);
  addCPrimitive(947, primMonitors, 0);
  // 1100 and 1101 share one function, since the bitmap's own depth selects the one-bit or colour
  // path.
  addCPrimitive(1100, primReadPixmap, 6);
  addCPrimitive(1101, primReadPixmap, 6);
  addCPrimitive(1102, primReadWindow, 6);
  addCPrimitive(1103, primReadScreen, 6);
  addCPrimitive(1104, primScreenDepth, 0);
  addCPrimitive(1105, primBitmapDepth, 0);
  addCPrimitive(1120, primWidgetColour, 3);
  // The option is read once, here, so qvtOptions must be set before this call; a later change has
  // no effect on screen reads.
  overlaySaveBits = (qvtOptions & optionNoSaveBits) ? 0 : 1;
}

}  // extern "C"
