// The image's windows on Windows: creation through the command window,
// release of what a window holds, the window primitives, and the handle
// registry's exit pass.
//
// Every window operation reaches the GUI thread through sendWindowMessage,
// so windows are created, shown, moved and destroyed on the thread that
// owns them (DestroyWindow from another thread fails). A window handle from
// the image is used only while it is registered as a window: a forged or
// stale word names no window, and the WindowData at its window long 0 is
// never read from a window the engine did not make.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exDrawing.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "platpc/ntCursor.h"
#include "platpc/ntGraphics.h"
#include "platpc/ntGui.h"
#include "platpc/ntGuiOptional.h"
#include "platpc/ntGuiStart.h"
#include "platpc/ntString.h"
#include "prim/prFloat.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/platpc/ntWindows";

extern HINSTANCE hInstance;
extern wchar_t applicationNameW[MAX_PATH];

namespace {

// Longest label in UTF-16 units; primSetLabels adds one more for the terminator.
constexpr uint32_t labelUnits = 1024;

// The index counts the primitive's arguments from 1, without the receiver, and is handed to the
// image in a copy of the bad argument error.
Oop failArgument(int index) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfBadArgument), (uint32_t)index));
}

// Grows a client rectangle to the outer window rectangle for these styles, without a menu bar.
// createPlatformWindow passes it to trackSize and placeWindow as a callback.
void adjustRect(Rect32 *r, uint32_t style, uint32_t exStyle) {
  RECT rect{r->left, r->top, r->right, r->bottom};
  AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  *r = {rect.left, rect.top, rect.right, rect.bottom};
}

bool ofThisProcess(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid == GetCurrentProcessId();
}

Rect32 screenBounds() { return {virtualScreen.left, virtualScreen.top, virtualScreen.right, virtualScreen.bottom}; }

// The image window of an object and its record.
struct WindowRef {
  HWND window;
  WindowData *data;
  DrawableHandle *handle;
};

// The gate for window arguments. It accepts an object only if its handle is nonzero, is not marked
// as a pixmap and is registered as a window; only then is the window's record read. On failure ref
// is left untouched.
bool windowOf(Oop object, WindowRef &ref) {
  DrawableHandle *handle = unpackDrawableHandle(object);
  if (!handle || !handle->native || handle->pixmapKind != 0) return false;
  auto window = (HWND)(uintptr_t)handle->native;
  if (!isRegisteredWindow(window)) return false;
  ref = {window, windowDataOf(window), handle};
  return true;
}

bool pointOf(Oop point, int32_t &x, int32_t &y) { return pointValues(point, &x, &y); }

// A Point, or nil (present is then false).
bool optionalPointOf(Oop point, int32_t &x, int32_t &y, bool &present) {
  present = point != nilOop();
  // Nil counts as success with 0, 0, so the caller sees a failure only for an object that is
  // neither nil nor a Point.
  if (!present) {
    x = y = 0;
    return true;
  }
  return pointOf(point, x, y);
}

// Slots are four bytes each. The answer is 0 when the allocation fails, and callers turn that into
// pfNoMemory.
Oop newArray(uint32_t slots) {
  ObjectHeader *h = allocSmallObj(sysOop(arrayClassX), 0, slots * 4, flagsPointers, nilOop());
  return h ? oopOf(h) : 0;
}

void setWindowPos(HWND window, HWND after, int x, int y, int width, int height, UINT flags) {
  // The request may live on this stack because sendWindowMessage returns only after the GUI thread
  // has handled it.
  WindowPosRequest request{(uint32_t)(uintptr_t)after, x, y, width, height, flags};
  sendWindowMessage(window, UM_SETWINDOWPOS, (WPARAM)&request, 0);
}

// Destroys the icon and takes it out of the registry together, so that the exit pass does not
// destroy it a second time. Zero, meaning no icon, is accepted.
void destroyIcon(uint32_t icon) {
  if (!icon) return;
  DestroyIcon((HICON)(uintptr_t)icon);
  unregisterHandle(icon, hkIcon);
}

// ---- Icons.

// A bitmap of this engine (registered as one) in a pixmap object, or null.
HBITMAP bitmapOf(Oop object) {
  DrawableHandle *handle = unpackDrawableHandle(object);
  if (!handle || !handle->native || handle->pixmapKind == 0) return nullptr;
  return handleIdFor(handle->native, hkBitmap) ? (HBITMAP)(uintptr_t)handle->native : nullptr;
}

// The pixels of source stretched to width x height in a new bitmap of the
// display's format (or one bit per pixel), read into bits.
bool stretchedBits(HBITMAP source, int width, int height, bool oneBit, std::vector<uint8_t> &bits, size_t limit) {
  BITMAP info;
  if (!GetObjectW(source, sizeof info, &info)) return false;
  HDC screen = GetDC(nullptr);
  HDC from = CreateCompatibleDC(screen), to = CreateCompatibleDC(screen);
  // The colour bitmap is made for the screen and not for the memory context, because a fresh
  // memory context holds a monochrome bitmap and would yield one bit per pixel.
  HBITMAP target = oneBit ? CreateBitmap(width, height, 1, 1, nullptr) : CreateCompatibleBitmap(screen, width, height);
  bool ok = from && to && target;
  if (ok) {
    HGDIOBJ oldFrom = SelectObject(from, source), oldTo = SelectObject(to, target);
    // COLORONCOLOR drops surplus lines when shrinking. The default mode would combine them with
    // AND and darken the picture.
    SetStretchBltMode(to, COLORONCOLOR);
    ok = StretchBlt(to, 0, 0, width, height, from, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY) != 0;
    // Both bitmaps are taken out of their contexts before the pixels are read and before anything
    // is deleted, since a bitmap still selected cannot be deleted.
    SelectObject(from, oldFrom);
    SelectObject(to, oldTo);
    BITMAP made;
    if (ok && GetObjectW(target, sizeof made, &made)) {
      size_t bytes = (size_t)made.bmWidthBytes * (size_t)made.bmHeight;
      // The copy is cut at limit bytes. A 32 x 32 bitmap at 32 bits per pixel needs 4096, well
      // below the 65536 that makeIcon allows.
      if (bytes > limit) bytes = limit;
      bits.assign(bytes, 0);
      ok = GetBitmapBits(target, (LONG)bytes, bits.data()) > 0;
    } else {
      ok = false;
    }
  }
  if (target) DeleteObject(target);
  if (from) DeleteDC(from);
  if (to) DeleteDC(to);
  ReleaseDC(nullptr, screen);
  return ok;
}

HICON makeIcon(HBITMAP pixmap, HBITMAP mask, int size) {
  std::vector<uint8_t> colour, andMask;
  if (!stretchedBits(pixmap, size, size, false, colour, 65536)) return nullptr;
  // Rows of a one-bit bitmap are padded to 16 bits. Size 32 needs 4 bytes a row and 128 in all;
  // size 20 also needs 4 bytes a row, which makes 80.
  size_t maskBytes = (size_t)((size + 15) / 16 * 2) * (size_t)size;
  if (mask) {
    if (!stretchedBits(mask, size, size, true, andMask, 2048)) return nullptr;
    // In the AND mask of an icon a set bit lets the screen show through, while in the given mask a
    // set bit marks the picture, so the bits are turned round.
    for (uint8_t &b : andMask) b = (uint8_t)~b;
  } else {
    for (uint8_t &b : colour) b = (uint8_t)~b;
  }
  // Without a mask this makes a mask of zeros, so the whole square is opaque. With one, it fills
  // up a short copy, since CreateIcon reads the full size whatever was delivered.
  andMask.resize(maskBytes, 0);
  HDC screen = GetDC(nullptr);
  // Must describe the format stretchedBits produced, which is the screen's, or CreateIcon would
  // misread the colour bytes.
  int bits = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES);
  ReleaseDC(nullptr, screen);
  return CreateIcon(hInstance, size, size, 1, (BYTE)bits, andMask.data(), colour.data());
}

// Answers 0 for success, and also when there is no usable pixmap; any other answer is the failure
// for the primitive to return. Both icons are made and registered before the window's record
// changes, so a failure leaves the old ones in use.
Oop setIcons(const WindowRef &ref, HBITMAP pixmap, HBITMAP mask) {
  if (!pixmap) return 0;
  HICON large = makeIcon(pixmap, mask, GetSystemMetrics(SM_CXICON));
  HICON small = large ? makeIcon(pixmap, mask, GetSystemMetrics(SM_CXSMICON)) : nullptr;
  if (!large || !small) {
    if (large) DestroyIcon(large);
    return fail(pfNoHeap);
  }
  if (!registerHandle((uint32_t)(uintptr_t)large, hkIcon) || !registerHandle((uint32_t)(uintptr_t)small, hkIcon)) {
    // Either registration may be the one that failed, so the first is undone before both icons are
    // destroyed.
    unregisterHandle((uint32_t)(uintptr_t)large, hkIcon);
    DestroyIcon(large);
    DestroyIcon(small);
    return fail(pfNoMemory);
  }
  if (ref.data) {
    if (ref.data->largeIcon != (uint32_t)(uintptr_t)large) destroyIcon(ref.data->largeIcon);
    if (ref.data->smallIcon != (uint32_t)(uintptr_t)small) destroyIcon(ref.data->smallIcon);
    ref.data->largeIcon = (uint32_t)(uintptr_t)large;
    ref.data->smallIcon = (uint32_t)(uintptr_t)small;
  }
  sendWindowMessage(ref.window, WM_SETICON, ICON_BIG, (LPARAM)large);
  sendWindowMessage(ref.window, WM_SETICON, ICON_SMALL, (LPARAM)small);
  return 0;
}

// ---- Primitives.

Oop primCreateWindow(Oop receiver, Oop origin, Oop extent, Oop minimum, Oop maximum, Oop typeWord, Oop owner) {
  // The receiver needs at least one slot, and the first must hold an object without pointers;
  // otherwise the primitive fails before any window is made.
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 1) return fail(pfGeneric);
  Oop slot0 = slotsOf(hdr(receiver))[0];
  if (!isHeapOop(slot0) || hasPointers(hdr(slot0))) return fail(pfGeneric);
  int32_t x, y, width, height, minW, minH, maxW, maxH;
  bool hasMin, hasMax;
  if (!pointOf(origin, x, y)) return failArgument(1);
  if (!pointOf(extent, width, height)) return failArgument(2);
  if (!optionalPointOf(minimum, minW, minH, hasMin)) return failArgument(3);
  if (!optionalPointOf(maximum, maxW, maxH, hasMax)) return failArgument(4);
  if (!isSmallInteger(typeWord)) return failArgument(5);
  WindowRef ownerRef{};
  // An owner that is no live window of this engine, nil included, gives an unowned window instead
  // of a failure.
  HWND ownerWindow = windowOf(owner, ownerRef) ? ownerRef.window : nullptr;
  // Origin and extent come from the image in 96 DPI units and become device pixels here; the null
  // window stands for the scale without a particular window.
  HWND window = createPlatformWindow(ownerWindow, scaleByDPI(nullptr, x), scaleByDPI(nullptr, y),
                                     scaleByDPI(nullptr, width), scaleByDPI(nullptr, height),
                                     (uint32_t)smallIntegerValue(typeWord), minW, minH, maxW, maxH);
  if (!window) return fail(pfNoHeap);
  WindowData *data = windowDataOf(window);
  if (!data) {
    sendWindowMessage(window, UM_DESTROYWINDOW, 0, 0);
    return fail(pfGeneric);
  }
  // The window is registered only after it exists, and the handle object carries both the registry
  // id and the native handle. If either step fails, the registration is taken back and the window
  // destroyed.
  uint32_t id = registerHandle((uint32_t)(uintptr_t)window, hkWindow);
  Oop handle = id ? newDrawableHandle({id, (uint32_t)(uintptr_t)window, 0, 0, drawableKindWindow, displayScale,
                                       displayScale})
                  : 0;
  if (!handle) {
    if (id) unregisterHandle((uint32_t)(uintptr_t)window, hkWindow);
    sendWindowMessage(window, UM_DESTROYWINDOW, 0, 0);
    return fail(pfNoMemory);
  }
  // Set last, so messages handled during creation post their events with id 0. From here on,
  // events name the id that the image knows.
  data->id = id;
  return handle;
}

// A limit argument: nil or a SmallInteger.
bool isLimit(Oop value) { return value == nilOop() || isSmallInteger(value); }

Oop primSizeLimits(Oop receiver, Oop minW, Oop minH, Oop maxW, Oop maxH) {
  WindowRef ref;
  if (!windowOf(receiver, ref) || !ref.data) return fail(pfGeneric);
  const Oop args[4] = {minW, minH, maxW, maxH};
  for (int i = 0; i < 4; i++)
    if (!isLimit(args[i])) return failArgument(i + 1);
  // Width and height of a limit go together: a minimum width of 200 with a nil height fails on
  // argument 2. A pair of two nils leaves the present limit as it is.
  if ((minW == nilOop()) != (minH == nilOop())) return failArgument(2);
  if ((maxW == nilOop()) != (maxH == nilOop())) return failArgument(4);
  if (minW != nilOop()) {
    // Only the record changes. The window keeps its size, and the limit applies when Windows next
    // sends WM_GETMINMAXINFO.
    ref.data->minTrackWidth = smallIntegerValue(minW);
    ref.data->minTrackHeight = smallIntegerValue(minH);
  }
  if (maxW != nilOop()) {
    ref.data->maxTrackWidth = smallIntegerValue(maxW);
    ref.data->maxTrackHeight = smallIntegerValue(maxH);
  }
  return receiver;
}

// The order matters. Device contexts go while the window still exists, and releaseWindowResources
// needs both the record, which WM_DESTROY frees, and the registration, which is therefore removed
// last.
Oop primDestroyWindow(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  callIfLinked(releaseCachedWindowDC, ref.window);
  if (ref.handle->dc) {
    ReleaseDC(ref.window, (HDC)(uintptr_t)ref.handle->dc);
    ref.handle->dc = 0;
  }
  releaseWindowResources(ref.window);
  sendWindowMessage(ref.window, UM_DESTROYWINDOW, 0, 0);
  unregisterHandle((uint32_t)(uintptr_t)ref.window, hkWindow);
  return receiver;
}

Oop primWindowHandle(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  // The result is checked because a 32-bit handle may not fit a SmallInteger and can then need an
  // allocation; 0 is reported as pfNoMemory.
  Oop value = cUnsignedToOop((uint32_t)(uintptr_t)ref.window, 0);
  return value ? value : fail(pfNoMemory);
}

Oop primWindowGeometry(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref) || !ref.data) return fail(pfGeneric);
  WindowData *d = ref.data;
  // A minimized window has no useful client area, so the last recorded geometry is answered
  // instead.
  if (!d->minimized) {
    RECT r;
    POINT origin{0, 0};
    GetClientRect(ref.window, &r);
    ClientToScreen(ref.window, &origin);
    d->x = origin.x, d->y = origin.y, d->width = r.right - r.left, d->height = r.bottom - r.top;
  }
  Oop answer = newArray(7);
  Oop scale = answer ? newFloatObject(sysOop(floatClassX), displayScale) : 0;
  if (!scale) return fail(pfNoMemory);
  // The seven slots are x, y, width, height and display depth, then whether the window is
  // minimized, then the display scale as a float.
  const int32_t values[5] = {d->x, d->y, d->width, d->height, displayDepth};
  for (int i = 0; i < 5; i++) slotsOf(hdr(answer))[i] = smallIntegerOop(values[i]);
  slotsOf(hdr(answer))[5] = d->minimized ? trueOop() : falseOop();
  storeSlot(hdr(answer), 6, scale, reportedPath, __LINE__);
  return answer;
}

Oop primMoveResize(Oop receiver, Oop origin, Oop extent) {
  WindowRef ref;
  if (!windowOf(receiver, ref) || !ref.data) return fail(pfGeneric);
  int32_t x, y, width, height;
  if (!pointOf(origin, x, y)) return failArgument(1);
  if (!pointOf(extent, width, height)) return failArgument(2);
  // The arguments are checked first, so bad ones fail even here, but a minimized window is neither
  // moved nor given a new recorded geometry.
  if (ref.data->minimized) return receiver;
  WindowData *d = ref.data;
  d->x = x, d->y = y, d->width = width, d->height = height;
  RECT r{x, y, x + width, y + height};
  // The image gives the client area, while SetWindowPos wants the whole frame. With 8-pixel
  // borders and 31 pixels on top, a 300 x 200 area at 100, 100 becomes 316 x 239 at 92, 69.
  AdjustWindowRectEx(&r, (DWORD)GetWindowLongW(ref.window, GWL_STYLE), FALSE,
                     (DWORD)GetWindowLongW(ref.window, GWL_EXSTYLE));
  // SWP_NOZORDER makes Windows ignore HWND_TOP, so neither stacking nor activation changes.
  setWindowPos(ref.window, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  return receiver;
}

// One primitive is made for each message that needs no parameters: show, hide, minimize and
// restore. The work itself is done in onPrivate on the GUI thread.
template <UINT message>
Oop primSimpleMessage(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  sendWindowMessage(ref.window, message, 0, 0);
  return receiver;
}

Oop primSetIcon(Oop receiver, Oop pixmap) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  if (!unpackDrawableHandle(pixmap)) return fail(pfGeneric);
  // A pixmap that is not a registered bitmap passes the check above but sets no icon, and the
  // primitive still succeeds.
  if (Oop failed = setIcons(ref, bitmapOf(pixmap), nullptr)) return failed;
  return receiver;
}

Oop primSetIconWithMask(Oop receiver, Oop pixmap, Oop mask) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfBadReceiver);
  if (!unpackDrawableHandle(pixmap)) return failArgument(1);
  if (!unpackDrawableHandle(mask)) return failArgument(2);
  if (Oop failed = setIcons(ref, bitmapOf(pixmap), bitmapOf(mask))) return failed;
  return receiver;
}

Oop primSetLabels(Oop receiver, Oop label, Oop iconLabel) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  uint16_t wide[labelUnits + 1];
  if (!copyPlatformStringToWide(label, wide, labelUnits)) return failArgument(1);
  // The icon label is only checked to be an object without pointers; the text shown comes from
  // label alone.
  if (!isHeapOop(iconLabel) || hasPointers(hdr(iconLabel))) return failArgument(2);
  sendWindowMessage(ref.window, WM_SETTEXT, 0, (LPARAM)wide);
  return receiver;
}

Oop primRaise(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  // The owner of a modal dialog is raised first and the dialog after it, so both come forward with
  // the dialog on top.
  if (ref.data && windowKindOf(ref.data->typeWord) == wkModalDialog)
    if (HWND parent = GetWindow(ref.window, GW_OWNER))
      if (isRegisteredWindow(parent)) setWindowPos(parent, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
  setWindowPos(ref.window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
  return receiver;
}

Oop primLower(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  if (GetWindow(ref.window, GW_HWNDLAST) == ref.window) return receiver;
  bool wasActive = activeWindow() == ref.window;
  // The neighbour must be read before the move, because a window at the bottom has none below it.
  HWND next = GetWindow(ref.window, GW_HWNDNEXT);
  setWindowPos(ref.window, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
  // If the lowered window was active, focus goes to the window that was just beneath it; otherwise
  // the active window gets it. A window that is not registered, such as another program's, is left
  // alone.
  HWND focus = wasActive ? next : activeWindow();
  if (focus && isRegisteredWindow(focus)) sendWindowMessage(focus, UM_SETFOCUS, 0, 0);
  return receiver;
}

Oop primStackingOrder(Oop) {
  std::vector<uint32_t> ids;
  HWND start = activeWindow();
  if (!start) start = GetTopWindow(nullptr);
  // Starts at the bottom of the Z order and goes up, so the answer lists the lowest window first.
  // Windows without a registry id belong to others and are left out. The ids are gathered first
  // because the array needs its size.
  for (HWND w = start ? GetWindow(start, GW_HWNDLAST) : nullptr; w; w = GetWindow(w, GW_HWNDPREV))
    if (uint32_t id = handleIdFor((uint32_t)(uintptr_t)w, hkWindow)) ids.push_back(id);
  Oop answer = newArray((uint32_t)ids.size());
  if (!answer) return fail(pfNoMemory);
  for (size_t i = 0; i < ids.size(); i++) slotsOf(hdr(answer))[i] = smallIntegerOop((int32_t)ids[i]);
  return answer;
}

// The background colour of primitive 959 as a COLORREF.
COLORREF backgroundColour(int32_t v) {
  // On a palette display a value from 0 up is a palette index, marked by the high byte 0x01 as
  // PALETTEINDEX does, and a negative value is a negated COLORREF. So 5 gives 0x01000005.
  if (paletteDisplay) return v >= 0 ? 0x01000000u | ((uint32_t)v & 0xFFFF) : (COLORREF)(uint32_t)-v;
  uint32_t c = v < 0 ? (uint32_t)-(int64_t)v : (uint32_t)v;
  if (displayDepth != 16) return c;
  // Stretches five bits to eight by repeating the top ones, so that 0 stays 0 and 31 becomes 248 |
  // 7 = 255. The value 0x7C00 thus gives RGB(255, 0, 0).
  auto widen = [](uint32_t five) { return (five << 3) | (five >> 2); };
  return RGB(widen((c >> 10) & 31), widen((c >> 5) & 31), widen(c & 31));
}

Oop primSetBackground(Oop receiver, Oop colour) {
  WindowRef ref;
  if (!windowOf(receiver, ref) || !ref.data) return fail(pfGeneric);
  if (!isSmallInteger(colour)) return failArgument(1);
  // The brush is registered under its window's handle, not its own, so the exit pass finds it
  // through the window's record.
  auto key = (uint32_t)(uintptr_t)ref.window;
  // The old brush goes first and its field is cleared. If making the new one fails, the window
  // simply has no brush and onEraseBackground uses white.
  if (ref.data->backgroundBrush) {
    DeleteObject((HGDIOBJ)(uintptr_t)ref.data->backgroundBrush);
    ref.data->backgroundBrush = 0;
    unregisterHandle(key, hkWindowBrush);
  }
  // Palette-index colours name entries of the realised system palette.
  if (systemPalette && gdiSharedMemoryDC) {
    HPALETTE previous = SelectPalette(gdiSharedMemoryDC, systemPalette, FALSE);
    RealizePalette(gdiSharedMemoryDC);
    if (previous) SelectPalette(gdiSharedMemoryDC, previous, FALSE);
  }
  HBRUSH brush = CreateSolidBrush(backgroundColour(smallIntegerValue(colour)));
  if (!brush) return fail(pfNoHeap);
  if (!registerHandle(key, hkWindowBrush)) {
    DeleteObject(brush);
    return fail(pfNoMemory);
  }
  ref.data->backgroundBrush = (uint32_t)(uintptr_t)brush;
  return receiver;
}

Oop primWindowAt(Oop, Oop x, Oop y) {
  if (!isSmallInteger(x)) return failArgument(1);
  if (!isSmallInteger(y)) return failArgument(2);
  HWND w = WindowFromPoint(POINT{smallIntegerValue(x), smallIntegerValue(y)});
  // The point may lie on a child window, so its top-level ancestor is looked up. Windows without a
  // registry id, and an empty spot, answer nil.
  HWND root = w ? GetAncestor(w, GA_ROOT) : nullptr;
  uint32_t id = root ? handleIdFor((uint32_t)(uintptr_t)root, hkWindow) : 0;
  return id ? smallIntegerOop((int32_t)id) : nilOop();
}

// ---- The exit pass.

void releaseWindowResourcesOf(uint32_t window) { releaseWindowResources((HWND)(uintptr_t)window); }

// Frees one registered handle in the way its kind demands. A window is not destroyed here but by
// message, since only its own thread may do that.
void releaseByKind(uint32_t handle, uint32_t kind) {
  auto h = (HANDLE)(uintptr_t)handle;
  switch (kind) {
    case hkBitmap:
    case hkGdiObject:
    case hkFont: DeleteObject((HGDIOBJ)h); break;
    case hkCursor:
      // The current cursor is forgotten first, so no window procedure shows
      // it once it is destroyed.
      if (answerOr(currentCursorHandle, (HCURSOR) nullptr) == (HCURSOR)h) forgetCursorIfCurrent(h), SetCursor(nullptr);
      if (GetCursor() == (HCURSOR)h) SetCursor(nullptr);
      DestroyCursor((HCURSOR)h);
      break;
    case hkIcon: DestroyIcon((HICON)h); break;
    case hkLibrary: FreeLibrary((HMODULE)h); break;
    case hkWindowBrush:
      if (WindowData *data = windowDataOf((HWND)h)) {
        // The handle here is the window, and the brush comes from its record. The field is cleared
        // so that the brush is not deleted twice.
        if (data->backgroundBrush) DeleteObject((HGDIOBJ)(uintptr_t)data->backgroundBrush);
        data->backgroundBrush = 0;
      }
      break;
    case hkWindow: sendWindowMessage((HWND)h, UM_DESTROYWINDOW, 0, 0); break;
    case hkMemoryDC: DeleteDC((HDC)h); break;
    case hkGlobalMemory: GlobalFree((HGLOBAL)h); break;
    default: break;
  }
}

}  // namespace

extern "C" {

int isRegisteredWindow(HWND window) {
  // Both tests are needed: the registry refuses windows the engine did not make, and IsWindow
  // refuses a registered one that is already gone.
  return window && handleIdFor((uint32_t)(uintptr_t)window, hkWindow) != 0 && IsWindow(window);
}

HWND nativeHandleOf(Oop object) {
  WindowRef ref;
  return windowOf(object, ref) ? ref.window : nullptr;
}

// Writes window and dc only on success. The dc is the one kept in the handle object, which is 0
// when none is held.
int unpackWindowHandle(Oop object, HWND *window, HDC *dc) {
  WindowRef ref;
  if (!windowOf(object, ref)) return 0;
  *window = ref.window;
  *dc = (HDC)(uintptr_t)ref.handle->dc;
  return 1;
}

// Works in device pixels. The record made here is passed to the window, which then owns it until
// WM_DESTROY frees it. The caller still has to register the window and set its id.
HWND createPlatformWindow(HWND owner, int x, int y, int width, int height, uint32_t typeWord, int minWidth,
                          int minHeight, int maxWidth, int maxHeight) {
  pdTearDownHerald();
  auto *data = (WindowData *)calloc(1, sizeof(WindowData));
  if (!data) return nullptr;
  WindowTypeStyle type = windowTypeStyle(typeWord, y);
  if (type.modal) {
    HWND active = activeWindow();
    HWND w = active ? GetWindow(active, GW_HWNDLAST) : nullptr;
    // A modal dialog disables the engine's other windows before it is created, so it is not among
    // them. enableProcessWindows undoes this, either when creation fails or from
    // releaseWindowResources when the dialog ends.
    for (; w; w = GetWindow(w, GW_HWNDPREV))
      if (ofThisProcess(w) && isRegisteredWindow(w)) sendWindowMessage(w, UM_ENABLEWINDOW, FALSE, 0);
  }
  data->x = x, data->y = y, data->width = width, data->height = height;
  data->typeWord = typeWord;
  // Recorded from the start, so that UM_SHOWWINDOW brings the window up minimized.
  data->minimized = (typeWord & windowStartIconic) ? 1 : 0;
  trackSize(type, minWidth, minHeight, adjustRect, &data->minTrackWidth, &data->minTrackHeight);
  trackSize(type, maxWidth, maxHeight, adjustRect, &data->maxTrackWidth, &data->maxTrackHeight);
  // Turns the wanted client rectangle into the frame to create, given the window type and the
  // bounds of the virtual screen.
  Rect32 r = placeWindow(type, {x, y, x + width, y + height}, screenBounds(), adjustRect);
  CreateWindowRequest request{type.exStyle, type.windowClass == wcPopup ? L"KLOR3" : L"KLOR2",
                              applicationNameW, type.style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                              owner, nullptr, hInstance, data};
  // The command window belongs to the GUI thread, so the new window does too. The request and its
  // data pointer stay valid because the call waits.
  auto window = (HWND)sendWindowMessage(commandWindow, UM_CREATEWINDOW, 0, (LPARAM)&request);
  if (!window) {
    if (type.modal) enableProcessWindows(activeWindow());
    free(data);
    return nullptr;
  }
  if (!GetWindowLongPtrW(window, 0)) SetWindowLongPtrW(window, 0, (LONG_PTR)data);
  if (detachInputContext) sendWindowMessage(window, UM_CALLFUNCTION, (WPARAM)detachInputContext, 0);
  if (type.trimSystemMenu) {
    if (HMENU menu = GetSystemMenu(window, FALSE)) {
      for (UINT command : {SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_TASKLIST, SC_SIZE})
        RemoveMenu(menu, command, MF_BYCOMMAND);
      // The higher position is removed first; taking out position 1 before it would move the other
      // entry down and the wrong one would go.
      RemoveMenu(menu, 2, MF_BYPOSITION);
      RemoveMenu(menu, 1, MF_BYPOSITION);
    }
    sendWindowMessage(window, UM_DRAWMENUBAR, 0, 0);
  }
  return window;
}

// Must run before the window is unregistered or destroyed, as it does nothing without a record and
// a registration. It also lifts the disabling that a modal dialog imposed.
void releaseWindowResources(HWND window) {
  WindowData *data = windowDataOf(window);
  if (!data || !isRegisteredWindow(window)) return;
  if (windowKindOf(data->typeWord) == wkModalDialog) enableProcessWindows(window);
  if (data->backgroundBrush) {
    DeleteObject((HGDIOBJ)(uintptr_t)data->backgroundBrush);
    unregisterHandle((uint32_t)(uintptr_t)window, hkWindowBrush);
  }
  if (data->palette) {
    DeleteObject((HGDIOBJ)(uintptr_t)data->palette);
    unregisterHandle(data->palette, hkGdiObject);
  }
  destroyIcon(data->largeIcon);
  // Both fields may hold the same icon, which must be destroyed only once.
  if (data->smallIcon != data->largeIcon) destroyIcon(data->smallIcon);
  // Clearing the fields lets a second call find nothing to free, and the window procedure falls
  // back to defaults, such as the white background, until the window is gone.
  data->backgroundBrush = data->palette = data->largeIcon = data->smallIcon = 0;
}

void enableProcessWindows(HWND window) {
  HWND w = window ? GetWindow(window, GW_HWNDFIRST) : GetTopWindow(nullptr);
  for (; w; w = GetWindow(w, GW_HWNDNEXT)) {
    if (!ofThisProcess(w) || !isRegisteredWindow(w)) continue;
    sendWindowMessage(w, UM_ENABLEWINDOW, TRUE, 0);
    WindowData *data = windowDataOf(w);
    // Going down from the top, the walk ends once another modal dialog has been enabled, so
    // windows below it stay disabled. With closing dialog A above dialog B above window C, B is
    // enabled and C is not.
    if (w != window && data && windowKindOf(data->typeWord) == wkModalDialog) break;
  }
}

void initHandleRegistryOrReport(void) {
  if (!initHandleRegistry()) reportFatal("Could not init handle registry", esFatal | 6, reportedPath, __LINE__);
}

int releaseRegisteredHandles(void) {
  // Raised before the pass begins, so that code reached while handles are released can already see
  // that the GUI is closing.
  guiExiting = 1;
  return releaseHandlesWith(releaseWindowResourcesOf, releaseByKind);
}

// The last number is the argument count without the receiver and must match the function:
// primCreateWindow takes seven objects and is registered with 6.
void initCanvasWindowPrims(void) {
  addCPrimitive(906, primCreateWindow, 6);
  addCPrimitive(907, primSizeLimits, 4);
  addCPrimitive(940, primDestroyWindow, 0);
  addCPrimitive(941, primWindowHandle, 0);
  addCPrimitive(942, primWindowGeometry, 0);
  addCPrimitive(943, primMoveResize, 2);
  addCPrimitive(944, primSimpleMessage<UM_SHOWWINDOW>, 0);
  addCPrimitive(948, primSimpleMessage<UM_HIDEWINDOW>, 0);
  addCPrimitive(951, primSetIcon, 1);
  addCPrimitive(952, primSetLabels, 2);
  addCPrimitive(953, primRaise, 0);
  addCPrimitive(954, primLower, 0);
  addCPrimitive(955, primStackingOrder, 0);
  addCPrimitive(959, primSetBackground, 1);
  addCPrimitive(962, primSimpleMessage<UM_MINIMIZEWINDOW>, 0);
  addCPrimitive(963, primSimpleMessage<UM_RESTOREWINDOW>, 0);
  addCPrimitive(1110, primSetIconWithMask, 2);
  addCPrimitive(1111, primWindowAt, 2);
}

}  // extern "C"
