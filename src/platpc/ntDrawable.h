// The Windows form of a window's or pixmap's handle: the 28-byte ByteArray
// that the image keeps as slot 0 of its window and pixmap objects. Seven
// 32-bit words; the native handles in it come from the image and may be
// forged, so the engine looks them up before trusting them.
#pragma once
#include <cstdint>

constexpr uint32_t ntDrawableHandleBytes = 28;

struct NtDrawableHandle {
  uint32_t id;          // id in the handle registry
  uint32_t native;      // the window or the bitmap
  uint32_t dc;          // a window's kept device context or a printer page's; else 0
  uint32_t pixmapKind;  // 0 window, 1 colour pixmap, 2 one-bit pixmap
  uint32_t kind;        // NtDrawableKind
  float scaleX, scaleY; // the scale the drawable was made with
};
static_assert(sizeof(NtDrawableHandle) == ntDrawableHandleBytes);

enum NtDrawableKind : uint32_t {
  ndkBitmap = 0x10000,   // one-bit pixmap
  ndkPixmap = 0x20000,   // colour pixmap
  ndkPrinter = 0x40000,  // printer page
  ndkWindow = 0x80000,
};
