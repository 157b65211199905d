// Window types, placement and drawable handles of the Windows GUI, kept free
// of system calls so that the Linux tests check them (see ntWindowData.h).
#include <cstring>

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "platpc/ntWindowData.h"

namespace {

// Styles (WS_, WS_EX_ values of the Windows headers).
constexpr uint32_t popupDisabled = 0x88000000;         // popup, disabled
constexpr uint32_t dialogFrame = 0x0AC80000;           // disabled, clip children, caption, system menu
constexpr uint32_t dialogFrameBorder = 0x0AC80080;     // the same with a dialog-modal look
constexpr uint32_t overlapped = 0x0ACF0000;            // disabled, clip children, overlapped window
constexpr uint32_t popupOnly = 0x80000000;
constexpr uint32_t exToolWindow = 0x80, exNoActivate = 0x08000000, exTopmost = 0x8;
constexpr uint32_t exAppWindow = 0x40000, exModalFrame = 0x1, exLayered = 0x80000;

constexpr int32_t topBarMargin = 26;
constexpr int32_t cornerMargin = 20;

}  // namespace

// Starts from an ordinary application window, so a kind the switch doesn't list keeps that
// default, as does a top bar asked for at a positive y.
WindowTypeStyle windowTypeStyle(uint32_t typeWord, int32_t y) {
  WindowTypeStyle t{wcApplication, overlapped, exAppWindow, false, false, false};
  switch (windowKindOf(typeWord)) {
    case wkPopup: t = {wcPopup, popupDisabled, exNoActivate | exToolWindow, false, false, false}; break;
    case wkPopupMenu: t = {wcPopup, popupDisabled, exToolWindow, false, false, false}; break;
    case wkTransient: t = {wcApplication, dialogFrameBorder, exAppWindow | exModalFrame, true, false, false}; break;
    case wkDialog: t = {wcApplication, dialogFrame, exAppWindow | exModalFrame, true, false, false}; break;
    case wkModalDialog: t = {wcApplication, dialogFrame, exAppWindow | exModalFrame, true, true, false}; break;
    case wkToolWindow: t = {wcApplication, overlapped, exToolWindow | exTopmost, false, false, false}; break;
    case wkTopBar:
      if (y <= 0) t = {wcApplication, popupOnly, exLayered, false, false, true};
      break;
    default: break;
  }
  // Must follow the switch: its cases assign the whole struct and would wipe out a topmost bit set
  // earlier.
  if (typeWord & windowRaise) t.exStyle |= exTopmost;
  return t;
}

// Fits the client rectangle first, lets adjust add the frame, then clamps the corner of the framed
// result.
Rect32 placeWindow(const WindowTypeStyle &type, Rect32 client, Rect32 screen, AdjustRect adjust) {
  Rect32 r = client;
  if (type.topBar) {
    if (r.right > screen.right) r.right = screen.right;
    if (r.bottom > screen.bottom) r.bottom = screen.bottom - topBarMargin;
  }
  adjust(&r, type.style, type.exStyle);
  // Set after adjust, which may have moved the top; the height below is then measured from 26, so
  // an adjusted bottom of 600 gives 574.
  if (type.topBar) r.top = topBarMargin;
  // Taken before the clamping, which therefore moves the window without resizing it: on a screen
  // from 0 to 1920, a left of 1910 and width of 300 become x 1900 and right edge 2200.
  int32_t width = r.right - r.left, height = r.bottom - r.top;
  int32_t x = r.left < screen.left ? screen.left : r.left;
  if (x > screen.right - cornerMargin) x = screen.right - cornerMargin;
  int32_t y = r.top < screen.top ? screen.top : r.top;
  if (y > screen.bottom - cornerMargin) y = screen.bottom - cornerMargin;
  return {x, y, x + width, y + height};
}

void trackSize(const WindowTypeStyle &type, int32_t width, int32_t height, AdjustRect adjust, int32_t *outWidth,
               int32_t *outHeight) {
  // Returns before adjust could turn "no limit" into the size of a bare frame; a single 0 is still
  // enlarged.
  if (width == 0 && height == 0) {
    *outWidth = *outHeight = 0;
    return;
  }
  Rect32 r{0, 0, width, height};
  adjust(&r, type.style, type.exStyle);
  *outWidth = r.right - r.left;
  *outHeight = r.bottom - r.top;
}

// Each test guards the reads after it, so their order matters. The result points into the handle
// object's own bytes, so writing through it changes that object.
DrawableHandle *unpackDrawableHandle(Oop object) {
  if (!isHeapOop(object) || !hasPointers(hdr(object))) return nullptr;
  if (namedSlotsOfFormat(classFormat(classOf(object))) < 3 || slotCount(hdr(object)) < 3) return nullptr;
  Oop handle = slotsOf(hdr(object))[0];
  // A longer byte object passes too; only its first drawableHandleBytes bytes are the record.
  if (!isHeapOop(handle) || hasPointers(hdr(handle)) || byteSize(hdr(handle)) < drawableHandleBytes) return nullptr;
  return (DrawableHandle *)bytesOf(hdr(handle));
}

Oop newDrawableHandle(const DrawableHandle &contents) {
  ObjectHeader *h = allocVSObj(sysOop(byteArrayClassX), drawableHandleBytes);
  if (!h) return 0;
  memcpy(bytesOf(h), &contents, drawableHandleBytes);
  return oopOf(h);
}
