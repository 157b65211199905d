// Drag animation: primitive 935 moves a shape (an outline or a 1-bit mask)
// with its hot spot on the pointer, 936 stretches a rectangle from an anchor
// corner to the pointer. The whole interaction runs inside the primitive:
// pointer and server grabbed, the outline drawn on the root window with an
// exclusive-or GC (drawing twice erases), positions snapped to a grid and
// kept inside bounds, until the buttons say the drag is over.
//
// Every argument is checked before anything is grabbed, and every path that
// took the grabs releases them. A pointer grab that another client holds is
// retried a bounded number of times, so that a drag never freezes the display
// for good. QUELMAR_DRAG_NO_SERVER_GRAB in the environment leaves the server
// ungrabbed, so that a test client (xdotool) can drive a whole drag.
#include "plat/x11Drag.h"

#include <X11/Xlib.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/x11Display.h"
#include "plat/x11Draw.h"
#include "plat/x11Graphics.h"
#include "plat/x11Gui.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Runs each drag as a blocking loop on state kept in a DragCommon. Both primitives copy their
// arguments, let commonArguments fill that record, then settle the figure, the grid and the limits
// before grabForDrag. makeDragGC follows, then dragContinues, which supplies the first pointer
// position and button state. From there nextDragEvent updates the record, and the loop erases at
// the old place and draws at the new one. releaseDrag must follow the last erase, because it frees
// the GC, and dragAnswer allocates its result only once the grabs are gone.
static const char reportedPath[] = "src/plat/x11Drag";

namespace {

// The hint bit makes the server send one motion event and then hold back more until the pointer is
// queried, so a slow redraw doesn't build up a queue of stale positions.
constexpr long dragEventMask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | PointerMotionHintMask;
// Indexed by the button selector: 0 accepts any of the three buttons, 1 to 3 a single one.
constexpr unsigned buttonMasks[4] = {Button1Mask | Button2Mask | Button3Mask, Button1Mask, Button2Mask, Button3Mask};
// 200 tries with 10000 microseconds between them give up after about two seconds.
constexpr int grabAttempts = 200;
constexpr useconds_t grabRetryMicroseconds = 10000;

// The last two arguments come from registers saved in currentStack, the others from the stack,
// where the first lies deepest. With n = 14, argument 0 is returnSlot[12] and argument 11 is
// returnSlot[1].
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

struct DragCommon {
  Display *display;
  Window root;
  int32_t lineWidth;
  // Limits for the dragged point; clampTo can answer either end.
  int32_t x0, y0, x1, y1;
  unsigned buttons;
  bool follow;
  bool serverGrabbed;
  GC gc;
  // Last known pointer position in root coordinates, neither snapped nor clamped.
  int32_t pointerX, pointerY;
  bool ended;
};

// Line width, bounds, button selector and follow mode.
bool commonArguments(Oop receiver, Oop width, Oop bx, Oop by, Oop bw, Oop bh, Oop button, Oop follow, DragCommon &c) {
  // Clearing the record matters: releaseDrag decides by gc and serverGrabbed what there is to give
  // back.
  c = {};
  c.display = displayOfReceiver(receiver);
  if (!c.display) return false;
  c.root = RootWindow(c.display, DefaultScreen(c.display));
  if (width == nilOop()) {
    c.lineWidth = 0;
  } else {
    if (!smallInt(width, &c.lineWidth) || c.lineWidth <= 0) return false;
    // Width 0 asks X for its thin line, which is one pixel wide and usually drawn faster, so 1 and
    // nil end up the same.
    if (c.lineWidth == 1) c.lineWidth = 0;
  }
  // dragBounds
  if (bx == nilOop()) {
    // A nil first bound alone selects the whole screen; the other three are then not looked at.
    c.x0 = c.y0 = 0;
    c.x1 = DisplayWidth(c.display, DefaultScreen(c.display));
    c.y1 = DisplayHeight(c.display, DefaultScreen(c.display));
  } else {
    int32_t x, y, w, h;
    if (!smallInt(bx, &x) || !smallInt(by, &y) || !smallInt(bw, &w) || !smallInt(bh, &h)) return false;
    // Added in 64 bits, so that a large origin plus a large extent can't wrap before the range
    // check.
    int64_t right = (int64_t)x + w, bottom = (int64_t)y + h;
    if (!inCoordRange(x) || !inCoordRange(y) || !inCoordRange(right) || !inCoordRange(bottom)) return false;
    c.x0 = x, c.y0 = y, c.x1 = (int32_t)right, c.y1 = (int32_t)bottom;
  }
  int32_t selector;
  if (!smallInt(button, &selector) || selector < 0 || selector > 3) return false;
  c.buttons = buttonMasks[selector];
  if (follow != trueOop() && follow != falseOop()) return false;
  c.follow = follow == trueOop();
  return true;
}

int32_t clampTo(int32_t v, int32_t low, int32_t high) { return v < low ? low : v > high ? high : v; }

// Brings a phase into 0..step-1, also from below zero: phase -3 with step 8 gives -3, then 5. A
// step of 0 means no grid on that axis and gives 0.
int32_t reducedPhase(int32_t phase, int32_t step) { return step > 0 ? (int32_t)(((int64_t)phase % step + step) % step) : 0; }

void drainDragEvents(DragCommon &c) {
  XEvent event;
  while (XCheckWindowEvent(c.display, c.root, dragEventMask, &event)) {
  }
}

bool grabForDrag(DragCommon &c) {
  // The pointer keeps the look the image gave the display's windows.
  DisplayResourceNode *record = findDisplay(c.display);
  Cursor cursor = record ? record->cursor : None;
  for (int attempt = 0; attempt < grabAttempts; attempt++) {
    // With owner_events False, pointer events are reported to the root window even over this
    // client's own windows; nextDragEvent waits on the root only.
    int status = XGrabPointer(c.display, c.root, False, (unsigned)dragEventMask, GrabModeAsync, GrabModeAsync, None,
                              cursor, CurrentTime);
    if (status == GrabSuccess) {
      c.serverGrabbed = !getenv("QUELMAR_DRAG_NO_SERVER_GRAB");
      // While the server is grabbed no other client can paint under the outline; such painting
      // would make the second exclusive-or leave marks instead of erasing.
      if (c.serverGrabbed) XGrabServer(c.display);
      return true;
    }
    // Only a grab held elsewhere can clear up by waiting; other refusals end the attempt at once.
    if (status != AlreadyGrabbed && status != GrabFrozen) return false;
    usleep(grabRetryMicroseconds);
  }
  return false;
}

void releaseDrag(DragCommon &c) {
  if (c.gc) XFreeGC(c.display, c.gc);
  c.gc = nullptr;
  if (c.serverGrabbed) XUngrabServer(c.display);
  c.serverGrabbed = false;
  XUngrabPointer(c.display, CurrentTime);
  // Waits until the server has handled the ungrab, so that the drag's remaining events are already
  // in the queue when they are drained.
  XSync(c.display, False);
  drainDragEvents(c);
  // The keys may have changed while the events went to the drag: the image
  // learns the modifiers as they are now.
  updateMetaState(c.display);
  pendXwakeup();
}

void makeDragGC(DragCommon &c) {
  XGCValues v;
  v.function = GXxor;
  // All ones under exclusive-or inverts each pixel bit, so the same request drawn again restores
  // the screen.
  v.foreground = ~0ul;
  v.line_width = c.lineWidth;
  v.line_style = LineSolid;
  v.cap_style = CapButt;
  v.join_style = JoinMiter;
  // Without this the windows lying on the root would clip the drawing.
  v.subwindow_mode = IncludeInferiors;
  c.gc = XCreateGC(c.display, c.root,
                   GCFunction | GCForeground | GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle | GCSubwindowMode,
                   &v);
}

// In follow mode the drag lasts while a selected button is held; otherwise it lasts until one is
// pressed.
bool buttonsContinue(const DragCommon &c, unsigned state) {
  bool down = (state & c.buttons) != 0;
  return c.follow ? down : !down;
}

// The initial pointer query; false when the pointer is on another screen.
bool dragContinues(DragCommon &c) {
  Window rootReturn, child;
  int rx, ry, wx, wy;
  unsigned state;
  if (!XQueryPointer(c.display, c.root, &rootReturn, &child, &rx, &ry, &wx, &wy, &state)) return false;
  c.pointerX = rx, c.pointerY = ry;
  // A button already in its final state sets ended here, so the loop is skipped and the starting
  // position is answered.
  c.ended = !buttonsContinue(c, state);
  return true;
}

void nextDragEvent(DragCommon &c) {
  XEvent e;
  XWindowEvent(c.display, c.root, dragEventMask, &e);
  if (e.type == ButtonPress || e.type == ButtonRelease) {
    if (e.xbutton.root == c.root) c.pointerX = e.xbutton.x_root, c.pointerY = e.xbutton.y_root;
    unsigned bit = e.xbutton.button >= 1 && e.xbutton.button <= 3 ? Button1Mask << (e.xbutton.button - 1) : 0;
    // A button event carries the state from just before it, so flipping its own bit gives the
    // state after. Releasing button 1 when it alone is down turns Button1Mask into 0. Buttons
    // above 3, such as the wheel, flip nothing.
    c.ended = !buttonsContinue(c, e.xbutton.state ^ bit);
  } else if (e.type == MotionNotify) {
    // The query fetches the current position and also lets the server send the next hint.
    if (e.xmotion.is_hint) {
      Window rootReturn, child;
      int rx, ry, wx, wy;
      unsigned state;
      if (XQueryPointer(c.display, c.root, &rootReturn, &child, &rx, &ry, &wx, &wy, &state))
        c.pointerX = rx, c.pointerY = ry;
    } else if (e.xmotion.root == c.root) {
      c.pointerX = e.xmotion.x_root, c.pointerY = e.xmotion.y_root;
    }
  }
}

Oop pointOop(int32_t x, int32_t y) {
  Oop p = newPointerObject(pointClassX, 2);
  if (!p) return 0;
  slotsOf(hdr(p))[0] = smallIntegerOop(x);
  slotsOf(hdr(p))[1] = smallIntegerOop(y);
  return p;
}

// Answers a two-element array: the final dragged point, then the raw pointer position. A failed
// allocation skips the later ones and fails the primitive.
Oop dragAnswer(int32_t x, int32_t y, const DragCommon &c) {
  Oop answer = newPointerObject(arrayClassX, 2);
  Oop final = answer ? pointOop(x, y) : 0;
  Oop pointer = final ? pointOop(c.pointerX, c.pointerY) : 0;
  if (!pointer) return fail(pfGeneric);
  storeSlot(hdr(answer), 0, final, reportedPath, __LINE__);
  storeSlot(hdr(answer), 1, pointer, reportedPath, __LINE__);
  return answer;
}

// ---- 935: drag a shape ----

struct Shape {
  Oop points;  // the X point list (relative), or 0 for a mask
  int count;
  Pixmap mask;
  int32_t width, height;
  int32_t hotX, hotY;
};

void drawDragShape(DragCommon &c, Shape &s, int32_t px, int32_t py) {
  if (!s.points) {
    // The clip origin moves with the rectangle, so only pixels under set mask bits are inverted.
    XSetClipOrigin(c.display, c.gc, px - s.hotX, py - s.hotY);
    XSetClipMask(c.display, c.gc, s.mask);
    XFillRectangle(c.display, c.root, c.gc, px - s.hotX, py - s.hotY, (unsigned)s.width, (unsigned)s.height);
    return;
  }
  if (s.count == 0) return;
  auto *points = (XPoint *)bytesOf(hdr(s.points));
  // Only the first point is absolute; the rest are offsets from their predecessor, so rewriting it
  // moves the whole outline.
  points[0].x = (short)(px - s.hotX);
  points[0].y = (short)(py - s.hotY);
  XDrawLines(c.display, c.root, c.gc, points, s.count, CoordModePrevious);
}

Oop primDragShape(Oop receiver, uint32_t, uint32_t *returnSlot) {
  constexpr uint32_t n = 14;
  Oop a[n];
  for (uint32_t i = 0; i < n; i++) a[i] = varArg(i, n, returnSlot);
  DragCommon c;
  Shape s = {};
  int32_t phaseX, phaseY, stepX, stepY;
  if (!commonArguments(receiver, a[1], a[8], a[9], a[10], a[11], a[12], a[13], c)) return fail(pfGeneric);
  if (!smallInt(a[2], &s.hotX) || !smallInt(a[3], &s.hotY) || !smallInt(a[4], &phaseX) || !smallInt(a[5], &phaseY) ||
      !smallInt(a[6], &stepX) || !smallInt(a[7], &stepY) || stepX < 0 || stepY < 0)
    return fail(pfGeneric);
  phaseX = reducedPhase(phaseX, stepX), phaseY = reducedPhase(phaseY, stepY);
  int32_t firstX, firstY;
  Oop shape = a[0];
  // Only a non-empty object whose class is exactly the array class counts as an outline; anything
  // else must pass as a mask.
  bool outline = isHeapOop(shape) && hasPointers(hdr(shape)) && slotCount(hdr(shape)) > 0 &&
                 classOf(shape) == sysOop(arrayClassX);
  if (outline) {
    if (!pointValues(slotsOf(hdr(shape))[0], &firstX, &firstY)) return fail(pfGeneric);
    s.points = buildXPoints(shape, 0, &s.count, 0, 0, 1);
    if (!s.points) return fail(pfGeneric);
    // Makes the hot spot relative to the first point. With hot spot 10 and first point 4 it
    // becomes 6, so a pointer at 100 puts that point at 94.
    s.hotX -= firstX, s.hotY -= firstY;
  } else if (!getMask(shape, &s.mask, &s.width, &s.height, nullptr)) {
    return fail(pfGeneric);
  }
  if (stepX > 0) c.x0 = dragSnap(c.x0, stepX, phaseX);
  if (stepY > 0) c.y0 = dragSnap(c.y0, stepY, phaseY);
  // Tested after snapping the low end, which can pass the high one: limits 5 to 7 with step 8 and
  // phase 0 move the low end to 8. The drag then runs undrawn until the buttons end it.
  bool drawing = c.x1 >= c.x0 && c.y1 >= c.y0;
  if (drawing) {
    if (stepX > 0) c.x1 = dragSnap(c.x1, stepX, phaseX);
    if (stepY > 0) c.y1 = dragSnap(c.y1, stepY, phaseY);
  }
  if (!grabForDrag(c)) return fail(pfGeneric);
  makeDragGC(c);
  if (!dragContinues(c)) {
    releaseDrag(c);
    return fail(pfGeneric);
  }
  int32_t px = clampTo(c.pointerX, c.x0, c.x1), py = clampTo(c.pointerY, c.y0, c.y1);
  if (stepX > 0) px = dragSnap(px, stepX, phaseX);
  if (stepY > 0) py = dragSnap(py, stepY, phaseY);
  if (drawing) drawDragShape(c, s, px, py);
  while (!c.ended) {
    nextDragEvent(c);
    if (!drawing) continue;
    int32_t nx = px, ny = py;
    // An axis with step 0 keeps its starting coordinate for the whole drag.
    if (stepX > 0) nx = dragSnap(clampTo(c.pointerX, c.x0, c.x1), stepX, phaseX);
    if (stepY > 0) ny = dragSnap(clampTo(c.pointerY, c.y0, c.y1), stepY, phaseY);
    if (nx == px && ny == py) continue;
    // Must use exactly the coordinates of the last draw, or the exclusive-or leaves a trace.
    drawDragShape(c, s, px, py);
    px = nx, py = ny;
    drawDragShape(c, s, px, py);
  }
  if (drawing) drawDragShape(c, s, px, py);
  releaseDrag(c);
  return dragAnswer(px, py, c);
}

// ---- 936: rubber band ----

void drawBand(DragCommon &c, int32_t ax, int32_t ay, int32_t cx, int32_t cy) {
  // The moving corner may lie left of or above the anchor, while X wants the upper left corner and
  // an unsigned size: anchor 100 and corner 60 give x 60, width 40.
  XDrawRectangle(c.display, c.root, c.gc, cx < ax ? cx : ax, cy < ay ? cy : ay, (unsigned)std::abs(cx - ax),
                 (unsigned)std::abs(cy - ay));
}

Oop primRubberBand(Oop receiver, uint32_t, uint32_t *returnSlot) {
  constexpr uint32_t n = 15;
  Oop a[n];
  for (uint32_t i = 0; i < n; i++) a[i] = varArg(i, n, returnSlot);
  DragCommon c;
  int32_t ax, ay, iw, ih, mw, mh, stepX, stepY;
  if (!commonArguments(receiver, a[6], a[9], a[10], a[11], a[12], a[13], a[14], c)) return fail(pfGeneric);
  if (!smallInt(a[0], &ax) || !smallInt(a[1], &ay) || !smallInt(a[2], &iw) || !smallInt(a[3], &ih) ||
      !smallInt(a[4], &mw) || !smallInt(a[5], &mh) || !smallInt(a[7], &stepX) || !smallInt(a[8], &stepY) ||
      stepX < 0 || stepY < 0 || mw < 0 || mh < 0)
    return fail(pfGeneric);
  // The opposite corner starts at the larger of initial and minimum size. The minimum isn't
  // negative, so the sum can only overflow upwards, which the cap at INT32_MAX prevents.
  int32_t cx = clampTo((int32_t)std::min<int64_t>((int64_t)ax + std::max(iw, mw), INT32_MAX), c.x0, c.x1);
  int32_t cy = clampTo((int32_t)std::min<int64_t>((int64_t)ay + std::max(ih, mh), INT32_MAX), c.y0, c.y1);
  // Clamping may have pulled the corner too close: anchor 100, minimum 50 and a right limit of 120
  // leave only 20, so the primitive fails.
  if (std::abs((int64_t)cx - ax) < mw || std::abs((int64_t)cy - ay) < mh) return fail(pfGeneric);
  // The grid runs through the starting corner, so snapping leaves that corner where it is: 37 with
  // step 8 has phase 5, and 5 + 4 * 8 is 37 again.
  int32_t phaseX = reducedPhase(cx, stepX), phaseY = reducedPhase(cy, stepY);
  if (stepX > 0) c.x0 = dragSnap(c.x0, stepX, phaseX);
  if (stepY > 0) c.y0 = dragSnap(c.y0, stepY, phaseY);
  bool following = c.x1 >= c.x0 && c.y1 >= c.y0;
  if (following) {
    if (stepX > 0) c.x1 = dragSnap(c.x1, stepX, phaseX);
    if (stepY > 0) c.y1 = dragSnap(c.y1, stepY, phaseY);
  }
  int64_t left = std::min(ax, cx), top = std::min(ay, cy);
  int64_t width = std::abs((int64_t)cx - ax), height = std::abs((int64_t)cy - ay);
  // X carries rectangle sizes in 16 unsigned bits, hence the limit of 65535.
  if (width < mw || height < mh || !inCoordRange(left) || !inCoordRange(top) || width > 65535 || height > 65535)
    return fail(pfGeneric);
  if (!grabForDrag(c)) return fail(pfGeneric);
  // Puts the pointer on the moving corner, so the band doesn't jump at the first motion.
  XWarpPointer(c.display, None, c.root, 0, 0, 0, 0, cx, cy);
  XSync(c.display, False);
  // Drops the motion caused by the warp. A button change lost with it does no harm, since
  // dragContinues asks the server for the present state.
  drainDragEvents(c);
  makeDragGC(c);
  if (!dragContinues(c)) {
    releaseDrag(c);
    return fail(pfGeneric);
  }
  drawBand(c, ax, ay, cx, cy);
  while (!c.ended) {
    nextDragEvent(c);
    // Without a usable range the band keeps its first size, but events are still read so that the
    // buttons can end the drag.
    if (!following) continue;
    int32_t nx = cx, ny = cy;
    if (stepX > 0) nx = rubberBandCoordinate(c.pointerX, ax, mw, stepX, phaseX, c.x0, c.x1, cx);
    if (stepY > 0) ny = rubberBandCoordinate(c.pointerY, ay, mh, stepY, phaseY, c.y0, c.y1, cy);
    if (nx == cx && ny == cy) continue;
    drawBand(c, ax, ay, cx, cy);
    cx = nx, cy = ny;
    drawBand(c, ax, ay, cx, cy);
  }
  drawBand(c, ax, ay, cx, cy);
  releaseDrag(c);
  return dragAnswer(cx, cy, c);
}

}  // namespace

extern "C" {

// Snaps to phase plus a multiple of step, halves going up: with step 8 and phase 5, 8 gives 5 and
// 10 gives 13. Truncation is toward zero, so values below the phase lean towards it: -5 with phase
// 0 gives 0. The step must not be 0; callers test that first.
int32_t dragSnap(int32_t v, int32_t step, int32_t phase) {
  double cells = std::trunc(((double)v - phase) / step + 0.5);
  return (int32_t)(phase + step * cells);
}

int32_t rubberBandCoordinate(int32_t pointer, int32_t anchor, int32_t minimum, int32_t step, int32_t phase,
                             int32_t low, int32_t high, int32_t previous) {
  int64_t v = dragSnap(clampTo(pointer, low, high), step, phase);
  int64_t distance = v - anchor;
  if (std::abs(distance) < minimum) {
    int64_t shortfall = minimum - std::abs(distance);
    // Rounds the shortfall up to whole steps, so the corner stays on the grid. Anchor 100, minimum
    // 20, step 8, phase 4 and pointer 105 snap to 108; the 12 missing become 16, giving 124.
    int64_t push = (shortfall + step - 1) / step * step;
    // Pushes away from the anchor on the side where the corner already is; a corner right on the
    // anchor goes up.
    v += distance < 0 ? -push : push;
    // No room for the minimum on this side, so the corner stays where it was on this axis.
    if (v < low || v > high) return previous;
  }
  return (int32_t)v;
}

void initX11AnimationPrims(void) {
  // The counts 14 and 15 must match n in the two primitives, because varArg works out each
  // argument's place from n.
  addPrimitiveWithParams(935, (void *)primDragShape, 14, pkCVarArg, 0);
  addPrimitiveWithParams(936, (void *)primRubberBand, 15, pkCVarArg, 0);
}

}  // extern "C"
