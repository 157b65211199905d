// Drag animation of the Windows build: primitive 935 drags an outline or a
// picture with its hot spot on the pointer, 936 stretches a rubber band
// from an anchor to the pointer. The whole interaction runs inside the
// primitive on the engine thread, on a topmost overlay window over the
// virtual screen (class KLOR4, registered at start-up) that captures the
// pointer; the figure is drawn with
// NOT-XOR (drawing twice erases), or on a layered overlay whose white is
// transparent when LayeredWindowsForAnimation is set.
//
// Every argument is checked before the overlay exists, and every path that
// made the overlay destroys it. The loop waits for input or a short timeout
// between polls (it never spins), and pumps the engine thread's messages.
// The overlay-active flag that the GUI thread's window procedures read is
// atomic.
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "ext/exEnviron.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "platpc/ntDragLogic.h"
#include "platpc/ntGdiLogic.h"
#include "platpc/ntGraphics.h"
#include "platpc/ntGuiStart.h"
#include "platpc/ntHandles.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

extern HINSTANCE hInstance;
extern wchar_t applicationNameW[MAX_PATH];

static const char reportedPath[] = "src/platpc/ntDrag";

namespace {

constexpr wchar_t overlayClass[] = L"KLOR4";
constexpr DWORD pollWaitMs = 10;
constexpr COLORREF white = RGB(255, 255, 255);
constexpr COLORREF layeredInk = RGB(10, 10, 10);
constexpr BYTE layeredAlpha = 50;
constexpr DWORD pictureXnor = 0x990066;

std::atomic<bool> overlayActive{false};
int layeredWindowsForAnimation = 0;
RegisteredNamedObject layeredRecord =
    namedObject("LayeredWindowsForAnimation", rnFlagVariable, &layeredWindowsForAnimation, regBoolean);
HWND overlay;

Oop varArg(uint32_t i, uint32_t n, const uint32_t *returnSlot) {
  if (i == n - 1) return currentStack->savedEdi;
  if (i == n - 2) return currentStack->savedEsi;
  return returnSlot[n - 2 - i];
}

bool smallInt(Oop o, int32_t *v) {
  if (!isSmallInteger(o)) return false;
  *v = smallIntegerValue(o);
  return true;
}

void pumpAnimationMessages() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

struct VirtualScreen {
  int x, y, width, height;
};

VirtualScreen screenArea() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

bool createAnimationOverlay() {
  overlayActive.store(true);
  if (overlay) return true;
  VirtualScreen v = screenArea();
  bool layered = layeredWindowsForAnimation != 0;
  DWORD extended = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | (layered ? WS_EX_LAYERED : 0);
  overlay = CreateWindowExW(extended, overlayClass, applicationNameW, WS_POPUP | (layered ? 0 : WS_VISIBLE),
                            layered ? v.x - v.width : v.x, v.y, v.width, v.height, nullptr, nullptr, hInstance,
                            nullptr);
  if (!overlay) {
    overlayActive.store(false);
    return false;
  }
  if (layered) {
    SetLayeredWindowAttributes(overlay, 0, layeredAlpha, LWA_ALPHA);
    SetLayeredWindowAttributes(overlay, white, 0, LWA_COLORKEY);
    ShowWindow(overlay, SW_SHOWNA);
    HDC dc = GetDC(overlay);
    RECT all = {0, 0, v.width, v.height};
    FillRect(dc, &all, (HBRUSH)GetStockObject(WHITE_BRUSH));
    ReleaseDC(overlay, dc);
    SetWindowPos(overlay, HWND_TOPMOST, v.x, v.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  }
  return true;
}

void destroyAnimationOverlay() {
  if (overlay) DestroyWindow(overlay);
  overlay = nullptr;
  overlayActive.store(false);
}

uint32_t readButtonState() {
  uint32_t state = 0;
  if (GetAsyncKeyState(VK_LBUTTON) & 0x8000) state |= 1;
  if (GetAsyncKeyState(VK_MBUTTON) & 0x8000) state |= 2;
  if (GetAsyncKeyState(VK_RBUTTON) & 0x8000) state |= 4;
  return state;
}

struct Poll {
  uint32_t mask;
  bool follow;
  uint32_t previous;
  POINT pointer;
  // Waits a little (or for input), reads pointer and buttons; false: the end.
  bool pollPointer() {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, pollWaitMs, QS_ALLINPUT);
    GetCursorPos(&pointer);
    uint32_t now = readButtonState();
    bool ends = dragPollEnds(previous, now, mask, follow);
    previous = now;
    pumpAnimationMessages();
    return !ends;
  }
};

// Common arguments: line width, bounds, button selector, follow mode.
struct Common {
  int32_t lineWidth;
  int32_t x0, y0, x1, y1;
  uint32_t mask;
  bool follow;
};

// The bounds x0..x1, y0..y1: the virtual screen for nil; 0 when good, else
// the failure kind.
int dragBounds(Oop bx, Oop by, Oop bw, Oop bh, Common &c) {
  if (bx == nilOop()) {
    VirtualScreen v = screenArea();
    c.x0 = v.x, c.y0 = v.y, c.x1 = v.x + v.width, c.y1 = v.y + v.height;
  } else {
    int32_t x, y, w, h;
    if (!smallInt(bx, &x) || !smallInt(by, &y) || !smallInt(bw, &w) || !smallInt(bh, &h)) return pfBadArgument;
    int64_t right = (int64_t)x + w, bottom = (int64_t)y + h;
    if (right > INT32_MAX || bottom > INT32_MAX || right < INT32_MIN || bottom < INT32_MIN) return pfGeneric;
    c.x0 = x, c.y0 = y, c.x1 = (int32_t)right, c.y1 = (int32_t)bottom;
  }
  return 0;
}

// 0 when good, else the failure kind.
int commonArguments(Oop width, bool widthKind0, Oop bx, Oop by, Oop bw, Oop bh, Oop button, Oop follow, Common &c) {
  c = {};
  if (width == nilOop()) {
    c.lineWidth = 1;
  } else if (!smallInt(width, &c.lineWidth)) {
    return widthKind0 ? pfGeneric : pfBadArgument;
  }
  if (int kind = dragBounds(bx, by, bw, bh, c)) return kind;
  int32_t selector;
  if (!smallInt(button, &selector)) return pfBadArgument;
  if (follow != trueOop() && follow != falseOop()) return pfBadArgument;
  if (c.lineWidth < 1 || selector < 0 || selector > 3) return pfGeneric;
  c.mask = dragButtonMasks[selector];
  c.follow = follow == trueOop();
  return 0;
}

bool receiverHasHandle(Oop receiver) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 1) return false;
  Oop handle = slotsOf(hdr(receiver))[0];
  return isHeapOop(handle) && !hasPointers(hdr(handle));
}

// Pens and the drawing of a figure on the overlay.
struct Ink {
  HDC dc = nullptr;
  bool layered = false;
  HPEN pen = nullptr, eraser = nullptr;
  HGDIOBJ oldPen = nullptr, oldBrush = nullptr;
  int oldRop = 0;
  void begin(int32_t width) {
    dc = GetDC(overlay);
    layered = layeredWindowsForAnimation != 0;
    if (layered) {
      pen = CreatePen(PS_DOT, width, layeredInk);
      eraser = CreatePen(PS_SOLID, width, white);
    } else {
      pen = width > 1 ? CreatePen(PS_SOLID, width, RGB(0, 0, 0)) : nullptr;
      eraser = nullptr;
      oldRop = SetROP2(dc, R2_NOTXORPEN);
    }
    oldPen = SelectObject(dc, pen ? (HGDIOBJ)pen : GetStockObject(BLACK_PEN));
    oldBrush = SelectObject(dc, GetStockObject(layered ? WHITE_BRUSH : NULL_BRUSH));
  }
  void end() {
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    if (!layered) SetROP2(dc, oldRop);
    if (pen) DeleteObject(pen);
    if (eraser) DeleteObject(eraser);
    ReleaseDC(overlay, dc);
  }
  void polyline(const POINT *points, int count, int x, int y, bool erase) {
    POINT old;
    SetViewportOrgEx(dc, x, y, &old);
    HGDIOBJ previous = nullptr;
    if (layered && erase) previous = SelectObject(dc, eraser);
    Polyline(dc, points, count);
    if (previous) SelectObject(dc, previous);
    SetViewportOrgEx(dc, old.x, old.y, nullptr);
  }
  void picture(HBITMAP bitmap, int width, int height, int x, int y, bool erase) {
    if (layered && erase) {
      RECT r = {x, y, x + width, y + height};
      FillRect(dc, &r, (HBRUSH)GetStockObject(WHITE_BRUSH));
      return;
    }
    HDC memory = CreateCompatibleDC(dc);
    if (!memory) return;
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(dc, x, y, width, height, memory, 0, 0, pictureXnor);
    SelectObject(memory, old);
    DeleteDC(memory);
  }
};

// The dragged figure: an outline (points) or a picture (bitmap).
struct Figure {
  POINT *points = nullptr;
  int count = 0;
  HBITMAP bitmap = nullptr;
  int32_t width = 0, height = 0;
  ~Figure() { free(points); }
};

bool prepareDragFigure(Oop shape, Figure &f) {
  uint32_t bitmap;
  if (unpackPatternBitmap(shape, &bitmap, &f.width, &f.height)) {
    if (!handleIdFor(bitmap, hkBitmap)) return false;
    f.bitmap = (HBITMAP)(uintptr_t)bitmap;
    // A pixmap's bitmap may still be selected into the cached memory DC of
    // its last drawing, and a bitmap selected there cannot be selected
    // into the DC the picture is drawn from.
    releaseMemoryDC();
    return true;
  }
  if (!isHeapOop(shape) || !hasPointers(hdr(shape)) || classOf(shape) != sysOop(arrayClassX)) return false;
  uint32_t n = slotCount(hdr(shape));
  if (n == 0 || n > 0x100000) return false;
  f.points = (POINT *)malloc(n * sizeof(POINT));
  if (!f.points) return false;
  for (uint32_t i = 0; i < n; i++) {
    Oop p = slotsOf(hdr(shape))[i];
    if (!isHeapOop(p) || !hasPointers(hdr(p)) || slotCount(hdr(p)) < 2 || classOf(p) != sysOop(pointClassX))
      return false;
    Oop x = slotsOf(hdr(p))[0], y = slotsOf(hdr(p))[1];
    if (!isSmallInteger(x) || !isSmallInteger(y)) return false;
    int32_t px = smallIntegerValue(x), py = smallIntegerValue(y);
    if (px < -32768 || px > 32767 || py < -32768 || py > 32767) return false;
    f.points[i] = {px, py};
  }
  f.count = (int)n;
  return true;
}

Oop pointOop(int32_t x, int32_t y) {
  ObjectHeader *h = allocSmallObj(sysOop(pointClassX), 0, 8, flagsPointers, nilOop());
  if (!h) return 0;
  slotsOf(h)[0] = smallIntegerOop(x);
  slotsOf(h)[1] = smallIntegerOop(y);
  return oopOf(h);
}

Oop dragAnswer(int32_t x, int32_t y, POINT pointer) {
  ObjectHeader *a = allocSmallObj(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop());
  if (!a) return fail(pfGeneric);
  Oop answer = oopOf(a);
  Oop first = pointOop(x, y);
  if (!first) return fail(pfGeneric);
  storeSlot(hdr(answer), 0, first, reportedPath, __LINE__);
  Oop second = pointOop(pointer.x, pointer.y);
  if (!second) return fail(pfGeneric);
  storeSlot(hdr(answer), 1, second, reportedPath, __LINE__);
  return answer;
}

int32_t clampTo(int32_t v, int32_t low, int32_t high) { return v < low ? low : v > high ? high : v; }

// ---- 935.

Oop primDragShape(Oop receiver, uint32_t, uint32_t *returnSlot) {
  constexpr uint32_t n = 14;
  Oop a[n];
  for (uint32_t i = 0; i < n; i++) a[i] = varArg(i, n, returnSlot);
  if (!receiverHasHandle(receiver)) return fail(pfGeneric);
  Common c;
  if (int kind = commonArguments(a[1], false, a[8], a[9], a[10], a[11], a[12], a[13], c)) return fail(kind);
  int32_t hotX, hotY, phaseX, phaseY, stepX, stepY;
  if (!smallInt(a[2], &hotX) || !smallInt(a[3], &hotY) || !smallInt(a[4], &phaseX) || !smallInt(a[5], &phaseY) ||
      !smallInt(a[6], &stepX) || !smallInt(a[7], &stepY))
    return fail(pfBadArgument);
  if (stepX < 0 || stepY < 0) return fail(pfGeneric);
  Figure f;
  if (!prepareDragFigure(a[0], f)) return fail(pfGeneric);
  if (stepX) phaseX = dragPhase(phaseX, stepX);
  if (stepY) phaseY = dragPhase(phaseY, stepY);
  if (stepX) c.x0 = winDragSnap(c.x0, stepX, phaseX);
  if (stepY) c.y0 = winDragSnap(c.y0, stepY, phaseY);
  bool drawing = c.x1 >= c.x0 && c.y1 >= c.y0;
  if (drawing) {
    if (stepX) c.x1 = winDragSnap(c.x1, stepX, phaseX);
    if (stepY) c.y1 = winDragSnap(c.y1, stepY, phaseY);
  }
  if (!createAnimationOverlay()) return fail(pfGeneric);
  VirtualScreen v = screenArea();
  Poll poll = {c.mask, c.follow, 0, {}};
  GetCursorPos(&poll.pointer);
  auto place = [&](POINT p, int32_t *x, int32_t *y) {
    *x = clampTo(p.x, c.x0, c.x1), *y = clampTo(p.y, c.y0, c.y1);
    if (stepX) *x = winDragSnap(*x, stepX, phaseX);
    if (stepY) *y = winDragSnap(*y, stepY, phaseY);
  };
  int32_t px, py;
  place(poll.pointer, &px, &py);
  poll.previous = readButtonState();
  if (!dragFollowHolds(poll.previous, c.mask, c.follow)) {
    destroyAnimationOverlay();
    return drawing ? dragAnswer(px, py, poll.pointer) : dragAnswer(-1, -1, poll.pointer);
  }
  SetCapture(overlay);
  Ink ink;
  ink.begin(c.lineWidth);
  auto drawDragFigure = [&](int32_t x, int32_t y, bool erase) {
    int ox = x - hotX - v.x, oy = y - hotY - v.y;
    if (f.bitmap)
      ink.picture(f.bitmap, f.width, f.height, ox, oy, erase);
    else
      ink.polyline(f.points, f.count, ox, oy, erase);
  };
  if (drawing) drawDragFigure(px, py, false);
  while (poll.pollPointer()) {
    if (!drawing) continue;
    int32_t nx, ny;
    place(poll.pointer, &nx, &ny);
    if (!stepX) nx = px;  // an axis without a step keeps its start
    if (!stepY) ny = py;
    if (nx == px && ny == py) continue;
    drawDragFigure(px, py, true);
    px = nx, py = ny;
    drawDragFigure(px, py, false);
  }
  if (drawing) {
    drawDragFigure(px, py, true);
    // The poll that ends the drag can carry the last move too (a release
    // right after a move): the figure ends where the button went up.
    int32_t nx, ny;
    place(poll.pointer, &nx, &ny);
    if (stepX) px = nx;
    if (stepY) py = ny;
  }
  ink.end();
  pumpAnimationMessages();
  ReleaseCapture();
  destroyAnimationOverlay();
  return drawing ? dragAnswer(px, py, poll.pointer) : dragAnswer(-1, -1, poll.pointer);
}

// ---- 936.

Oop primRubberBand(Oop receiver, uint32_t, uint32_t *returnSlot) {
  constexpr uint32_t n = 15;
  Oop a[n];
  for (uint32_t i = 0; i < n; i++) a[i] = varArg(i, n, returnSlot);
  if (!receiverHasHandle(receiver)) return fail(pfGeneric);
  Common c;
  if (int kind = commonArguments(a[6], true, a[9], a[10], a[11], a[12], a[13], a[14], c)) return fail(kind);
  int32_t ax, ay, iw, ih, mw, mh, stepX, stepY;
  if (!smallInt(a[0], &ax) || !smallInt(a[1], &ay) || !smallInt(a[2], &iw) || !smallInt(a[3], &ih) ||
      !smallInt(a[4], &mw) || !smallInt(a[5], &mh) || !smallInt(a[7], &stepX) || !smallInt(a[8], &stepY))
    return fail(pfBadArgument);
  RubberBandStart s;
  if (!rubberBandStart(ax, ay, iw, ih, mw, mh, stepX, stepY, c.x0, c.y0, c.x1, c.y1, &s)) return fail(pfGeneric);
  int32_t cx = s.cornerX, cy = s.cornerY;
  if (!createAnimationOverlay()) return fail(pfGeneric);
  VirtualScreen v = screenArea();
  SetCursorPos(cx, cy);
  Poll poll = {c.mask, c.follow, readButtonState(), {cx, cy}};
  GetCursorPos(&poll.pointer);
  POINT corner = {cx, cy};
  if (!dragFollowHolds(poll.previous, c.mask, c.follow)) {
    destroyAnimationOverlay();
    return s.follows ? dragAnswer(cx, cy, corner) : dragAnswer(-1, -1, corner);
  }
  SetCapture(overlay);
  Ink ink;
  ink.begin(c.lineWidth);
  auto draw = [&](int32_t x, int32_t y, bool erase) {
    POINT box[5] = {{ax - v.x, ay - v.y}, {x - v.x, ay - v.y}, {x - v.x, y - v.y}, {ax - v.x, y - v.y},
                    {ax - v.x, ay - v.y}};
    ink.polyline(box, 5, 0, 0, erase);
  };
  draw(cx, cy, false);
  while (poll.pollPointer()) {
    if (!s.follows) continue;
    int32_t nx = cx, ny = cy;
    if (stepX) nx = winRubberBandCoordinate(poll.pointer.x, ax, mw, stepX, s.phaseX, s.x0, s.x1, cx);
    if (stepY) ny = winRubberBandCoordinate(poll.pointer.y, ay, mh, stepY, s.phaseY, s.y0, s.y1, cy);
    if (nx == cx && ny == cy) continue;
    draw(cx, cy, true);
    cx = nx, cy = ny;
    draw(cx, cy, false);
  }
  draw(cx, cy, true);
  if (s.follows) {  // the last poll's move counts, as in 935
    if (stepX) cx = winRubberBandCoordinate(poll.pointer.x, ax, mw, stepX, s.phaseX, s.x0, s.x1, cx);
    if (stepY) cy = winRubberBandCoordinate(poll.pointer.y, ay, mh, stepY, s.phaseY, s.y0, s.y1, cy);
  }
  ink.end();
  pumpAnimationMessages();
  ReleaseCapture();
  destroyAnimationOverlay();
  return dragAnswer(cx, cy, poll.pointer);
}

}  // namespace

extern "C" {

// The procedure of class KLOR4 (registered at start-up): the overlay never
// erases its background.
LRESULT CALLBACK overlayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return message == WM_ERASEBKGND ? 1 : DefWindowProcW(window, message, wParam, lParam);
}

// Whether a drag overlay is up: the window procedures leave backgrounds
// unerased meanwhile (declared for them, as an optional function, in
// ntGuiOptional.h).
int animationOverlayExists(void) { return overlayActive.load(); }

void initAnimationPrims(void) {
  addRegisteredNamedObject(&layeredRecord);
  addPrimitiveWithParams(935, (void *)primDragShape, 14, pkCVarArg, 0);
  addPrimitiveWithParams(936, (void *)primRubberBand, 15, pkCVarArg, 0);
}

}  // extern "C"
