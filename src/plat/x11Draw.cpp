// The drawing primitives: lines, polylines, polygons, rectangles, arcs, fills
// through a 1-bit mask, and copies between drawables (985-995 but 993).
//
// Each takes a GraphicsState as its receiver, checks its arguments, installs
// the parts it needs into the destination's GC and sends one request; the
// output leaves with the deferred flush. Positions are translated by the
// state and must stay inside the protocol's 16-bit range.
//
// Objects do not move during a primitive, but no pointer into a body is
// kept across an allocation all the same: the graphics state is decoded
// again after the point list is built.
#include <X11/Xlib.h>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/x11Draw.h"
#include "plat/x11Graphics.h"
#include "plat/x11Gui.h"
#include "prim/prDouble.h"
#include "stack/basicAccess.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Turns points, extents, angles and masks from the image into Xlib requests. Fill and outline
// variants share one helper with a flag, and those helpers convert the arguments and translate
// them in 64 bits before they change the GC, so a rejected call sends no drawing request. A masked
// fill uses the mask as a stipple, while a masked copy uses it as the GC's clip mask. Copies
// answer an Array of rectangles instead of the receiver; for a window source they wait for the
// server and collect its events in file-level variables, so one copy must finish before the next
// begins.
static const char reportedPath[] = "src/plat/x11Draw";

namespace {

// Which parts of the graphics state a primitive decodes and installs. Stroking is the fill set
// plus the line attributes; the mask fill leaves out the clip because primFillThroughMask installs
// it separately, after the stipple.
constexpr int partsFill = gsClip | gsPaint | gsTranslation;                 // 0x33
constexpr int partsStroke = gsClip | gsLine | gsPaint | gsTranslation;      // 0x37
constexpr int partsMaskFill = gsDrawable | gsPaint | gsTranslation;         // 0x31
constexpr int partsCopyDestination = gsClip | gsTranslation;                // 0x23
constexpr int partsCopySource = gsDrawable | gsTranslation;                 // 0x21
constexpr int32_t fullTurn = 23040;                                         // 360 * 64
// The largest width or height that fits the protocol's unsigned 16-bit size fields.
constexpr int64_t maxExtent = 65535;

// Schedules the deferred flush rather than flushing, so a run of drawing calls can leave in one
// write. The receiver is the success answer of the drawing primitives that end here.
Oop finishDrawing(Oop receiver) {
  pendXwakeup();
  return receiver;
}

// ---- 985-989: lines, polygons, rectangles ----

Oop primDrawLine(Oop receiver, Oop from, Oop to) {
  int32_t x1, y1, x2, y2;
  if (!pointValues(from, &x1, &y1)) return failBadArgument(1);
  if (!pointValues(to, &x2, &y2)) return failBadArgument(2);
  DecodedGraphicsState d;
  int detail;
  if (!decodeGraphicsState(receiver, partsStroke, &d, &detail)) return failBadState(detail);
  // Widened before adding, because the sum of two 32-bit values could wrap back into the valid
  // range: 2147483647 + 1 stays 2147483648 here and is refused.
  int64_t ax = (int64_t)x1 + d.translationX, ay = (int64_t)y1 + d.translationY;
  int64_t bx = (int64_t)x2 + d.translationX, by = (int64_t)y2 + d.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay) || !inCoordRange(bx) || !inCoordRange(by)) return fail(pfBadArgument);
  installGraphicsState(receiver, partsStroke, &d, nullptr);
  XDrawLine(d.display, d.drawable, d.gc, (int)ax, (int)ay, (int)bx, (int)by);
  return finishDrawing(receiver);
}

// Shared by the polyline and the filled polygon. The state is decoded first because buildXPoints
// needs its translation, and installed after the list exists, since building it allocates.
Oop polyPrimitive(Oop receiver, Oop points, Oop offset, int parts, bool fill) {
  DecodedGraphicsState d;
  int detail;
  if (!decodeGraphicsState(receiver, parts, &d, &detail)) return failBadState(detail);
  int count = 0;
  Oop list = buildXPoints(points, offset, &count, d.translationX, d.translationY, 0);
  // One failure code covers a bad collection, a bad offset, a coordinate out of range and lack of
  // memory, since buildXPoints answers 0 for all of them.
  if (!list) return fail(pfBadArgument);
  if (!installGraphicsState(receiver, parts, &d, &detail)) return failBadState(detail);
  // The bytes hold pairs of signed 16-bit numbers, which is the layout of XPoint. The address is
  // taken after the last step that may allocate.
  auto *xpoints = (XPoint *)bytesOf(hdr(list));
  // Complex lets the outline cross itself. XFillPolygon closes the path on its own, whereas
  // XDrawLines does not, so a closed outline must repeat its first point.
  if (fill)
    XFillPolygon(d.display, d.drawable, d.gc, xpoints, count, Complex, CoordModeOrigin);
  else
    XDrawLines(d.display, d.drawable, d.gc, xpoints, count, CoordModeOrigin);
  return finishDrawing(receiver);
}

Oop primDrawPolyline(Oop receiver, Oop points, Oop offset) {
  return polyPrimitive(receiver, points, offset, partsStroke, false);
}
Oop primFillPolygon(Oop receiver, Oop points, Oop offset) {
  return polyPrimitive(receiver, points, offset, partsFill, true);
}

// An extent of 10@5 fills 10 by 5 pixels, but its outline touches 11 by 6, because X draws the
// outline through the far corner as well. Empty or negative extents succeed without drawing, and
// they do so before the state is decoded, so a bad state goes unreported for them.
Oop rectanglePrimitive(Oop receiver, Oop origin, Oop extent, bool fill) {
  int32_t x, y, w, h;
  if (!pointValues(origin, &x, &y)) return failBadArgument(1);
  if (!pointValues(extent, &w, &h)) return failBadArgument(2);
  // Negative values pass this test and are dealt with by the emptiness check that follows.
  if (w > maxExtent || h > maxExtent) return failBadArgument(2);
  // A filled rectangle needs some area; an outline of width 0 is a line.
  if (fill ? (w <= 0 || h <= 0) : (w < 0 || h < 0)) return receiver;
  int parts = fill ? partsFill : partsStroke;
  DecodedGraphicsState d;
  int detail;
  if (!decodeGraphicsState(receiver, parts, &d, &detail)) return failBadState(detail);
  // The origin alone is range-checked. The far corner may lie beyond 32767, since the request
  // carries the size as a separate field.
  int64_t ax = (int64_t)x + d.translationX, ay = (int64_t)y + d.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay)) return failBadArgument(1);
  installGraphicsState(receiver, parts, &d, nullptr);
  if (fill)
    XFillRectangle(d.display, d.drawable, d.gc, (int)ax, (int)ay, (unsigned)w, (unsigned)h);
  else
    XDrawRectangle(d.display, d.drawable, d.gc, (int)ax, (int)ay, (unsigned)w, (unsigned)h);
  return finishDrawing(receiver);
}

Oop primFillRectangle(Oop receiver, Oop origin, Oop extent) { return rectanglePrimitive(receiver, origin, extent, true); }
Oop primDrawRectangle(Oop receiver, Oop origin, Oop extent) {
  return rectanglePrimitive(receiver, origin, extent, false);
}

// ---- 990, 991: arcs ----

// Degrees (counter-clockwise positive in the image's y-down frame, as the
// X server sees it negated) to X's 64ths of a degree.
int64_t arcUnits(double degrees) {
  // Adds half a unit away from zero and then truncates, which rounds to the nearest unit: 90
  // degrees gives 5760.5, then 5760, then -5760. X measures positive angles counter-clockwise, so
  // the minus sign makes a positive argument run clockwise on the screen.
  double scaled = degrees * 64.0;
  scaled += scaled < 0 ? -0.5 : 0.5;
  return -(int64_t)std::trunc(scaled);
}

// Shared by the outline and the filled arc. The origin and extent describe the box around the
// whole ellipse, not the part of it that is drawn.
Oop arcPrimitive(Oop receiver, Oop origin, Oop extent, Oop start, Oop sweep, bool fill) {
  int32_t x, y, w, h;
  double startDegrees, sweepDegrees;
  if (!pointValues(origin, &x, &y)) return failBadArgument(1);
  if (!pointValues(extent, &w, &h)) return failBadArgument(2);
  if (w > maxExtent || h > maxExtent) return failBadArgument(2);
  if (!castOopToFiniteDouble(start, &startDegrees)) return failBadArgument(3);
  if (!castOopToFiniteDouble(sweep, &sweepDegrees)) return failBadArgument(4);
  // Any finite sweep is clamped to a full turn, and a start far out of range
  // fails like one just out of it; both are bounded before the conversion
  // to an integer.
  if (std::fabs(startDegrees) > 1e6) return fail(pfBadArgument);
  // 720 degrees is 46080 units, so the conversion stays small, and the next lines cut the result
  // to one turn. A sweep of 400 degrees becomes -25600 and then -23040.
  sweepDegrees = std::clamp(sweepDegrees, -720.0, 720.0);
  int64_t angle = arcUnits(startDegrees), span = arcUnits(sweepDegrees);
  if (span > fullTurn) span = fullTurn;
  if (span < -fullTurn) span = -fullTurn;
  // The start angle travels in a signed 16-bit field and is refused rather than reduced modulo a
  // turn: 500 degrees gives -32000 and passes, 600 gives -38400 and fails.
  if (!inCoordRange(angle)) return fail(pfBadArgument);
  int parts = fill ? partsFill : partsStroke;
  DecodedGraphicsState d;
  int detail;
  if (!decodeGraphicsState(receiver, parts, &d, &detail)) return failBadState(detail);
  int64_t ax = (int64_t)x + d.translationX, ay = (int64_t)y + d.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay)) return failBadArgument(1);
  // Unlike in rectanglePrimitive, this comes after the state and the origin are checked, so an
  // empty arc with a bad state still fails.
  if (fill ? (w <= 0 || h <= 0) : (w < 0 || h < 0)) return receiver;
  installGraphicsState(receiver, parts, &d, nullptr);
  if (fill)
    XFillArc(d.display, d.drawable, d.gc, (int)ax, (int)ay, (unsigned)w, (unsigned)h, (int)angle, (int)span);
  else
    XDrawArc(d.display, d.drawable, d.gc, (int)ax, (int)ay, (unsigned)w, (unsigned)h, (int)angle, (int)span);
  return finishDrawing(receiver);
}

Oop primDrawArc(Oop receiver, Oop origin, Oop extent, Oop start, Oop sweep) {
  return arcPrimitive(receiver, origin, extent, start, sweep, false);
}
Oop primFillArc(Oop receiver, Oop origin, Oop extent, Oop start, Oop sweep) {
  return arcPrimitive(receiver, origin, extent, start, sweep, true);
}

// ---- 992: fill through a mask ----

Oop primFillThroughMask(Oop receiver, Oop mask, Oop origin) {
  Pixmap pixmap;
  int32_t w, h, x, y;
  // The mask's own width and height become the size of the filled area, so the stipple pattern is
  // laid down once and does not repeat.
  if (!getMask(mask, &pixmap, &w, &h, nullptr) || w > maxExtent || h > maxExtent) return failBadArgument(1);
  if (!pointValues(origin, &x, &y)) return failBadArgument(2);
  DecodedGraphicsState d;
  int detail;
  // Sets the paint without the clip, so that the clip can go in after the stipple fields are
  // changed.
  if (!installGraphicsState(receiver, partsMaskFill, &d, &detail)) return failBadState(detail);
  // Decoded again for the clip (the translation was checked just before).
  if (!decodeGraphicsState(receiver, gsClip | gsTranslation, &d, &detail)) return failBadState(detail);
  int64_t ax = (int64_t)x + d.translationX, ay = (int64_t)y + d.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay)) return failBadArgument(2);
  // Left uninitialised on purpose: XChangeGC reads just the four fields named in its value mask.
  XGCValues values;
  values.stipple = pixmap;
  // With FillStippled, set bits of the mask are painted in the foreground and clear bits leave the
  // destination as it was.
  values.fill_style = FillStippled;
  // Stipples are anchored at the drawable's origin unless moved. Placing the anchor at the
  // rectangle's corner makes mask bit (0, 0) fall on its first pixel.
  values.ts_x_origin = (int)ax;
  values.ts_y_origin = (int)ay;
  XChangeGC(d.display, d.gc, GCStipple | GCFillStyle | GCTileStipXOrigin | GCTileStipYOrigin, &values);
  installClip(&d);
  XFillRectangle(d.display, d.drawable, d.gc, (int)ax, (int)ay, (unsigned)w, (unsigned)h);
  return finishDrawing(receiver);
}

// ---- 994, 995: copies ----

// The exposure list while a copy's events are read.
int exposureCount = 0, exposureCapacity = 0, exposureSuccess = 0;
// An Array with exposureCapacity slots, of which the first exposureCount are filled; 0 until the
// first rectangle arrives. copyRectArea resets it before a copy and clears it afterwards.
Oop exposureList = 0;

// Predicate for XCheckIfEvent. The last argument carries the drawable's id itself, not the address
// of one. Both event types must match, because the server reports a copy either as a series of
// GraphicsExpose events or as a single NoExpose.
Bool isCopyEvent(Display *, XEvent *event, XPointer drawable) {
  if (event->type == NoExpose) return event->xnoexpose.drawable == (Drawable)(uintptr_t)drawable;
  return event->type == GraphicsExpose && event->xgraphicsexpose.drawable == (Drawable)(uintptr_t)drawable;
}

// Stores one reported rectangle. A failed allocation clears exposureSuccess and later calls do
// nothing, while copyRectArea goes on taking the remaining events off the queue before it answers
// 0.
void noteExposure(const XGraphicsExposeEvent &e, int32_t tx, int32_t ty) {
  if (!exposureSuccess) return;
  Oop rect = newPointerObject(arrayClassX, 4);
  if (!rect) {
    exposureSuccess = 0;
    return;
  }
  Oop *r = slotsOf(hdr(rect));
  // The event is in drawable coordinates; taking the translation off gives the caller's. An x of
  // 110 under a translation of 100 is stored as 10.
  r[0] = smallIntegerOop(e.x - tx), r[1] = smallIntegerOop(e.y - ty);
  r[2] = smallIntegerOop(e.width), r[3] = smallIntegerOop(e.height);
  if (exposureCount == exposureCapacity) {
    // An event's count says how many more follow, so the first event sizes the list: a count of 2
    // gives 0 + 2 + 1 = 3 slots, and the next two events need no growth.
    int capacity = exposureCount + e.count + 1;
    Oop grown = newPointerObject(arrayClassX, (uint32_t)capacity);
    if (!grown) {
      exposureSuccess = 0;
      return;
    }
    for (int i = 0; i < exposureCount; i++)
      storeSlot(hdr(grown), (uint32_t)i, slotsOf(hdr(exposureList))[i], reportedPath, __LINE__);
    exposureList = grown;
    exposureCapacity = capacity;
  }
  storeSlot(hdr(exposureList), (uint32_t)exposureCount++, rect, reportedPath, __LINE__);
}

// Answers 0 when the exact copy cannot be allocated, which the caller of copyRectArea sees as a
// failed copy.
Oop shrunkExposureList() {
  if (exposureCount == exposureCapacity) return exposureList;
  // The list was made for the count the server announced; answer only the
  // rectangles stored.
  Oop exact = newPointerObject(arrayClassX, (uint32_t)exposureCount);
  if (!exact) return 0;
  for (int i = 0; i < exposureCount; i++)
    storeSlot(hdr(exact), (uint32_t)i, slotsOf(hdr(exposureList))[i], reportedPath, __LINE__);
  return exact;
}

// Common part of both copies. With throughMask set, maskOrExtent is a bitmap object whose size
// gives the extent; otherwise it is a Point. The receiver is the destination's state.
Oop copyPrimitive(Oop receiver, Oop maskOrExtent, Oop sourceState, Oop sourceOrigin, Oop destinationOrigin,
                  bool throughMask) {
  int32_t w, h, sx, sy, dx, dy;
  Pixmap mask = None;
  if (throughMask) {
    if (!pointValues(sourceOrigin, &sx, &sy)) return failBadArgument(3);
    if (!pointValues(destinationOrigin, &dx, &dy)) return failBadArgument(4);
    if (!getMask(maskOrExtent, &mask, &w, &h, nullptr) || w > maxExtent || h > maxExtent) return failBadArgument(1);
  } else {
    if (!pointValues(maskOrExtent, &w, &h)) return failBadArgument(1);
    if (!pointValues(sourceOrigin, &sx, &sy)) return failBadArgument(3);
    if (!pointValues(destinationOrigin, &dx, &dy)) return failBadArgument(4);
  }
  DecodedGraphicsState d, s;
  int detail;
  // The two states are decoded separately, as source and destination may have different drawables
  // and translations. A bad source state counts as argument 2 in the plain copy, but keeps its own
  // detail in the masked one.
  if (!decodeGraphicsState(receiver, partsCopyDestination, &d, &detail)) return failBadState(detail);
  if (!decodeGraphicsState(sourceState, partsCopySource, &s, &detail))
    return throughMask ? failBadState(detail) : failBadArgument(2);
  int64_t fromX = (int64_t)sx + s.translationX, fromY = (int64_t)sy + s.translationY;
  int64_t toX = (int64_t)dx + d.translationX, toY = (int64_t)dy + d.translationY;
  int64_t width = w, height = h;
  if (throughMask) {
    // Remembers the unclipped destination, since toX and toY may move in the next step.
    int64_t maskX = toX, maskY = toY;
    // A GC holds either clip rectangles or a clip mask, not both, so with a mask in use the clip
    // rectangle has to be applied by arithmetic.
    if (d.hasClip) {
      // Cut the copy to the clip rectangle; the mask stays where the
      // destination position was, so its bits keep meeting the same source.
      int64_t left = d.clipX, top = d.clipY, right = left + d.clipWidth, bottom = top + d.clipHeight;
      // Cutting the left edge moves source and destination together. With toX 10, width 20 and a
      // clip from 15 to 25, fromX grows by 5, width drops to 15 and toX becomes 15; the right edge
      // then cuts width to 10.
      if (toX < left) fromX += left - toX, width -= left - toX, toX = left;
      if (toY < top) fromY += top - toY, height -= top - toY, toY = top;
      // Follows the left and top cuts because it uses the moved toX. Width turns negative when the
      // destination lies outside the clip; it is raised to 0 for the call below, which then copies
      // nothing.
      if (toX + width > right) width = right - toX;
      if (toY + height > bottom) height = bottom - toY;
    }
    if (!inCoordRange(toX) || !inCoordRange(toY) || !inCoordRange(maskX) || !inCoordRange(maskY))
      return failBadArgument(4);
    XSetClipOrigin(d.display, d.gc, (int)maskX, (int)maskY);
    XSetClipMask(d.display, d.gc, mask);
    // The mask has replaced whatever clip the GC held, so the handle must no longer say that its
    // clip rectangle is installed.
    d.handle->clipped = 0;
  } else {
    installClip(&d);
  }
  Oop answer = copyRectArea(d.display, s.drawable, d.drawable, d.gc, (int32_t)fromX, (int32_t)fromY,
                            (int32_t)std::max<int64_t>(width, 0), (int32_t)std::max<int64_t>(height, 0), (int32_t)toX,
                            (int32_t)toY, d.translationX, d.translationY, s.handle->kind);
  // An empty Array is still a success; 0 means that bounds were refused or memory ran out.
  if (!answer) return failPrimitive(PrimitiveErrorCodes(pfGeneric));
  pendXwakeup();
  return answer;
}

Oop primCopyArea(Oop receiver, Oop extent, Oop source, Oop from, Oop to) {
  return copyPrimitive(receiver, extent, source, from, to, false);
}
Oop primCopyAreaThroughMask(Oop receiver, Oop mask, Oop source, Oop from, Oop to) {
  return copyPrimitive(receiver, mask, source, from, to, true);
}

}  // namespace

extern "C" {

// Answers the list as an object so that its memory belongs to the image's heap. When a later point
// is out of range, the half-filled list is simply dropped.
Oop buildXPoints(Oop points, Oop offset, int *count, int32_t dx, int32_t dy, int relative) {
  int64_t ox = dx, oy = dy;
  if (offset != nilOop() && offset != 0) {
    int32_t x, y;
    if (!pointValues(offset, &x, &y)) return 0;
    ox += x, oy += y;
  }
  if (!isPointsCollection(points)) return 0;
  // Indexed elements come after the named instance variables, so element i is in slot named + i.
  uint32_t named = namedSlotsOf(points), total = slotCount(hdr(points));
  uint32_t n = total > named ? total - named : 0;
  // The limit of 268435455 points keeps 4 * n at 1073741820 or less, well inside 32 bits.
  if (n == 0 || n > 0x3fffffff / 4) return 0;
  // Check every element before allocating, then fill.
  for (uint32_t i = 0; i < n; i++) {
    int32_t x, y;
    if (!pointValues(slotsOf(hdr(points))[named + i], &x, &y)) return 0;
  }
  Oop list = newBytesObject(byteArrayClassX, 4 * n);
  if (!list) return 0;
  auto *out = (int16_t *)bytesOf(hdr(list));
  // Starting from zero makes the first point of a relative list absolute.
  int64_t lastX = 0, lastY = 0;
  for (uint32_t i = 0; i < n; i++) {
    int32_t x, y;
    pointValues(slotsOf(hdr(points))[named + i], &x, &y);
    int64_t px = x + ox, py = y + oy;
    // Points 10@10 and 15@12 are stored in relative form as 10, 10, 5, 2. The range check applies
    // to the stored value, so relative points may add up to positions beyond 16 bits.
    int64_t vx = relative ? px - lastX : px, vy = relative ? py - lastY : py;
    if (!inCoordRange(vx) || !inCoordRange(vy)) return 0;
    out[2 * i] = (int16_t)vx, out[2 * i + 1] = (int16_t)vy;
    lastX = px, lastY = py;
  }
  if (count) *count = (int)n;
  return list;
}

// Answers 1 for a one-bit pixmap with non-negative SmallInteger sizes, otherwise 0. Output
// pointers may be null, and they are written after all checks have passed, so a failure leaves
// them untouched.
int getMask(Oop object, Pixmap *pixmap, int32_t *width, int32_t *height, int *isBitmap) {
  DrawableHandle *h = unpackDrawable(object);
  if (!h || slotCount(hdr(object)) < 3) return 0;
  Oop w = slotsOf(hdr(object))[1], ht = slotsOf(hdr(object))[2];
  if (!isSmallInteger(w) || !isSmallInteger(ht) || smallIntegerValue(w) < 0 || smallIntegerValue(ht) < 0) return 0;
  if (h->kind != dkBitmap) return 0;
  if (pixmap) *pixmap = h->drawable;
  if (width) *width = smallIntegerValue(w);
  if (height) *height = smallIntegerValue(ht);
  if (isBitmap) *isBitmap = 1;
  return 1;
}

Oop copyRectArea(Display *display, Drawable source, Drawable destination, GC gc, int32_t sx, int32_t sy,
                 int32_t width, int32_t height, int32_t dx, int32_t dy, int32_t translationX, int32_t translationY,
                 int sourceKind) {
  // Tested before the bounds, so an empty copy succeeds even with coordinates out of range.
  if (width <= 0 || height <= 0) return newPointerObject(arrayClassX, 0);
  if (width > maxExtent || height > maxExtent || !inCoordRange(sx) || !inCoordRange(sy) || !inCoordRange(dx) ||
      !inCoordRange(dy))
    return 0;
  // Parts of a window can be covered and have no pixels to copy, while a pixmap is never covered.
  // The GC remembers the setting, so it is set for both cases; switching it off also keeps the
  // server from sending a NoExpose per copy.
  bool exposures = sourceKind == dkWindow;
  XSetGraphicsExposures(display, gc, exposures);
  if (!exposures) {
    XCopyArea(display, source, destination, gc, sx, sy, (unsigned)width, (unsigned)height, dx, dy);
    return newPointerObject(arrayClassX, 0);
  }
  exposureCount = exposureCapacity = 0;
  exposureList = 0;
  exposureSuccess = 1;
  XCopyArea(display, source, destination, gc, sx, sy, (unsigned)width, (unsigned)height, dx, dy);
  // After the round trip every event of the copy is queued. A copy the
  // server refused (drawables of different depths or screens, a drawable
  // gone) has none, so waiting for one would block the engine for ever.
  XSync(display, False);
  XEvent event;
  // Takes out the events of this destination and leaves the others queued in order. The loop ends
  // at a NoExpose, at the last GraphicsExpose of the series, or when nothing matches.
  while (XCheckIfEvent(display, &event, isCopyEvent, (XPointer)(uintptr_t)destination)) {
    if (event.type != GraphicsExpose) break;
    noteExposure(event.xgraphicsexpose, translationX, translationY);
    if (event.xgraphicsexpose.count == 0) break;
  }
  // Three outcomes: 0 after a failed allocation, the trimmed list, or an empty Array when the
  // whole area was copied.
  Oop answer = !exposureSuccess ? 0 : exposureList ? shrunkExposureList() : newPointerObject(arrayClassX, 0);
  exposureList = 0;
  return answer;
}

// The last number is the argument count without the receiver, and it must agree with the
// function's parameters: primDrawArc has four besides its receiver.
void initX11GCPrims(void) {
  addCPrimitive(985, primDrawLine, 2);
  addCPrimitive(986, primDrawPolyline, 2);
  addCPrimitive(987, primFillPolygon, 2);
  addCPrimitive(988, primFillRectangle, 2);
  addCPrimitive(989, primDrawRectangle, 2);
  addCPrimitive(990, primDrawArc, 4);
  addCPrimitive(991, primFillArc, 4);
  addCPrimitive(992, primFillThroughMask, 2);
  addCPrimitive(994, primCopyArea, 4);
  addCPrimitive(995, primCopyAreaThroughMask, 4);
}

}  // extern "C"
