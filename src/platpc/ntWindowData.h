// What the Windows GUI files share about windows and drawables, without
// <windows.h>: the per-window record, the Windows form of the drawable
// handle, the private window messages, the window types and the placement
// rules. Handles are 32-bit words (the engine is a 32-bit program).
#pragma once
#include <cstdint>

#include "ext/exWindowKinds.h"
#include "mman/mmObject.h"
#include "platpc/ntDrawable.h"

// Kept at window long 0 of every image window; allocated zeroed when the
// window is created, freed by the window procedure at WM_DESTROY. Read and
// written by both threads (the primitives and the window procedure).
struct WindowData {
  int32_t minTrackWidth, minTrackHeight;  // whole window; 0: none
  int32_t maxTrackWidth, maxTrackHeight;
  int32_t x, y, width, height;            // the client area
  int32_t pendingLeft, pendingTop, pendingRight, pendingBottom;  // update area gathered while paints wait
  uint32_t palette;                       // 0: the system palette
  uint32_t backgroundBrush;               // 0: white
  uint32_t largeIcon, smallIcon;
  uint32_t typeWord;                      // WindowKind in the low 16 bits, windowStartIconic, windowRaise
  uint32_t id;                            // the window's id in the handle registry
  uint32_t paletteChanges;
  uint32_t minimized;                     // 1 while minimized
};
static_assert(sizeof(WindowData) == 80);


// Slot 0 of the image's window and pixmap objects (ntDrawable.h).
using DrawableHandle = NtDrawableHandle;
constexpr uint32_t drawableHandleBytes = ntDrawableHandleBytes;
constexpr uint32_t drawableKindWindow = ndkWindow;
constexpr uint32_t drawableKindColorPixmap = ndkPixmap;
constexpr uint32_t drawableKindBitmap = ndkBitmap;  // one bit per pixel

// The private window messages through which the engine thread has the GUI
// thread act on its own windows.
enum PrivateWindowMessage : uint32_t {
  UM_DRAWMENUBAR = 0xBFF3,
  UM_SETFOCUS = 0xBFF4,
  UM_SETWINDOWPOS = 0xBFF5,
  UM_ENABLEWINDOW = 0xBFF6,
  UM_CALLFUNCTION = 0xBFF7,
  UM_DEACTIVATECAPTION = 0xBFF8,
  UM_DESTROYWINDOW = 0xBFF9,
  UM_HIDEWINDOW = 0xBFFA,
  UM_SHOWWINDOW = 0xBFFB,
  UM_RESTOREWINDOW = 0xBFFC,
  UM_MINIMIZEWINDOW = 0xBFFD,
  UM_CREATEWINDOW = 0xBFFE,
  UM_CLOSEPOPUP = 0xBFFF,
};
constexpr bool isPrivateWindowMessage(uint32_t message) {
  return message >= UM_DRAWMENUBAR && message <= UM_CLOSEPOPUP;
}

// wParam of UM_SETWINDOWPOS.
struct WindowPosRequest {
  uint32_t insertAfter;
  int32_t x, y, width, height;
  uint32_t flags;
};

struct Rect32 {
  int32_t left, top, right, bottom;
};

// The window class and styles of a window type.
enum WindowClassIndex : uint8_t { wcApplication = 2, wcPopup = 3 };
struct WindowTypeStyle {
  WindowClassIndex windowClass;
  uint32_t style, exStyle;
  bool trimSystemMenu;  // transient windows and dialogs
  bool modal;           // wkModalDialog
  bool topBar;          // wkTopBar with y at most 0: kept on the screen, top at 26
};
// The class and styles of a window-type word; y is the asked-for client top.
WindowTypeStyle windowTypeStyle(uint32_t typeWord, int32_t y);

// Enlarges a client rectangle to the window rectangle for the styles
// (AdjustWindowRectEx without a menu on Windows).
using AdjustRect = void (*)(Rect32 *rect, uint32_t style, uint32_t exStyle);
// The window rectangle of a client rectangle: enlarged for the styles, a top
// bar kept on the virtual screen, then the position clamped so that the
// top-left corner lies inside the virtual screen, at least 20 pixels from its
// right and bottom edges. Answers {x, y, x + width, y + height}.
Rect32 placeWindow(const WindowTypeStyle &type, Rect32 client, Rect32 virtualScreen, AdjustRect adjust);
// The whole-window track size for a client extent; {0, 0} when both are 0.
void trackSize(const WindowTypeStyle &type, int32_t width, int32_t height, AdjustRect adjust, int32_t *outWidth,
               int32_t *outHeight);

extern "C" {
// The drawable handle in slot 0 of a window or pixmap object, or null: the
// object must be a pointer object with at least three named slots whose
// slot 0 is a byte object of at least 28 bytes.
DrawableHandle *unpackDrawableHandle(Oop object);
// A new 28-byte handle (in new space), or 0 without memory.
Oop newDrawableHandle(const DrawableHandle &contents);
}
