// The drawing primitives on GDI (985-992, 994, 995, their printer twins
// 1225-1232, and 949).
//
// Each checks its arguments, installs its receiver GraphicsState with the
// parts it needs (ntGraphics), draws, narrows the touched rectangle to what
// it drew (which only matters to a patterned paint) and releases the state;
// every failure after the installation releases it first.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "ext/exDrawing.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "platpc/ntGdiLogic.h"
#include "platpc/ntGfxDisplay.h"
#include "platpc/ntGraphics.h"
#include "prim/prDouble.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Draws lines, polygons, rectangles, arcs, mask fills and area copies through GDI for primitives
// called with object arguments. A handler unpacks its arguments to integers, adds the installed
// state's translation in 64 bits and checks the range before narrowing to GDI's types. Outline and
// fill variants share polyPrimitive and arcPrimitive; both copies share copyPrimitive, which holds
// two installed states at once. Mask work goes through the one gdiSharedMemoryDC, so whoever
// selects a bitmap there must put the previous one back. initGCPrims registers the handlers by
// number.
static const char reportedPath[] = "src/platpc/ntDraw";

namespace {

// What installGdiState is asked to prepare. Polygon, Pie and Ellipse also outline with the current
// pen, so the fills that use them ask for gdiNullPen; PatBlt and BitBlt use no pen, so flagsFill
// leaves it out.
constexpr int flagsStroke = gdiLineWidth | gdiBrush | gdiPen | gdiThinOnly;  // 0x39
constexpr int flagsPolygon = gdiNullPen | gdiBrush | 0x04;                   // 0x4C
constexpr int flagsFill = gdiBrush | 0x04;                                   // 0x0C
constexpr int flagsFillArc = gdiNullPen | gdiBrush;                          // 0x48
// With an origin held to coordMin..coordMax, a far edge is at most 32767 + 65535 = 98302, so the
// int sums in arcPrimitive cannot overflow.
constexpr int32_t maxExtent = 65535;
constexpr int32_t coordMin = -32768, coordMax = 32767;

// Both range tests take 64 bits so that a translated coordinate is judged before it is cast down.
bool inCoordRange(int64_t v) { return v >= coordMin && v <= coordMax; }
bool inInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Fails after a successful installation.
Oop releaseAndFail(Oop receiver, GdiDrawState *ds, int kind) {
  releaseGdiState(receiver, ds);
  return fail(kind);
}

Oop finish(Oop receiver, GdiDrawState *ds) {
  releaseGdiState(receiver, ds);
  return receiver;
}

// Accepts the corners in either order. The casts do not check, so callers must have ruled out
// values beyond 32 bits.
GdiBox boxOf(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  return {(int32_t)std::min(x1, x2), (int32_t)std::min(y1, y2), (int32_t)std::max(x1, x2), (int32_t)std::max(y1, y2)};
}

// ---- 985-989: lines, polylines, polygons, rectangles

Oop primDrawLine(Oop receiver, Oop from, Oop to) {
  int32_t x1, y1, x2, y2;
  if (!pointValues(from, &x1, &y1)) return failBadArgument(1);
  if (!pointValues(to, &x2, &y2)) return failBadArgument(2);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, flagsStroke, &detail)) return failBadState(detail);
  // The translation is known only once the state is installed, so the range test comes after it
  // and a refusal has to release the state.
  int64_t ax = (int64_t)x1 + ds.translationX, ay = (int64_t)y1 + ds.translationY;
  int64_t bx = (int64_t)x2 + ds.translationX, by = (int64_t)y2 + ds.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay) || !inCoordRange(bx) || !inCoordRange(by))
    return releaseAndFail(receiver, &ds, pfGeneric);
  POINT points[2] = {{(LONG)ax, (LONG)ay}, {(LONG)bx, (LONG)by}};
  // GDI stops a thin line short of its end point, so for line word 1 the end is moved by
  // extendLineEnd. The range test and the touched box keep using the end as given.
  if (ds.lineWord == 1) {
    int32_t ex = (int32_t)bx, ey = (int32_t)by;
    extendLineEnd((int32_t)ax, (int32_t)ay, &ex, &ey);
    points[1] = {ex, ey};
  }
  Polyline(ds.dc, points, 2);
  narrowTouched(&ds.touched, boxOf(ax, ay, bx, by), penPad(ds.lineWord));
  return finish(receiver, &ds);
}

Oop polyPrimitive(Oop receiver, Oop points, Oop offset, bool fill) {
  GdiDrawState ds;
  int detail;
  // Installed before the points are converted, because buildWinPoints needs the translation.
  if (!installGdiState(receiver, &ds, fill ? flagsPolygon : flagsStroke, &detail)) return failBadState(detail);
  int32_t count = 0;
  GdiBox box;
  Oop list = buildWinPoints(points, offset, &count, ds.translationX, ds.translationY, &box);
  // The state is released before either failure; a polygon reports a bad state with detail 0, a
  // polyline the generic failure.
  if (!list) {
    releaseGdiState(receiver, &ds);
    return fill ? failBadState(0) : fail(pfGeneric);
  }
  // Points into the body of the list object, so no object should be allocated between here and the
  // drawing call.
  auto *gdiPoints = (const POINT *)bytesOf(hdr(list));
  if (fill)
    Polygon(ds.dc, gdiPoints, count);
  else
    Polyline(ds.dc, gdiPoints, count);
  // The box comes from buildWinPoints and is already translated, like the points.
  narrowTouched(&ds.touched, box, penPad(ds.lineWord));
  return finish(receiver, &ds);
}

Oop primDrawPolyline(Oop receiver, Oop points, Oop offset) { return polyPrimitive(receiver, points, offset, false); }
Oop primFillPolygon(Oop receiver, Oop points, Oop offset) { return polyPrimitive(receiver, points, offset, true); }

Oop primFillRectangle(Oop receiver, Oop origin, Oop extent) {
  int32_t x, y, w, h;
  if (!pointValues(origin, &x, &y)) return failBadArgument(1);
  if (!pointValues(extent, &w, &h)) return failBadArgument(2);
  // An empty or negative extent is a success that draws nothing and never installs the state.
  if (w <= 0 || h <= 0) return receiver;
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, flagsFill, &detail)) return failBadState(detail);
  int64_t ax = (int64_t)x + ds.translationX, ay = (int64_t)y + ds.translationY;
  // The far corner is tested too, since the touched box stores it in 32 bits: ax 2147483600 with w
  // 100 would be 2147483700, above the limit of 2147483647.
  if (!inInt32(ax) || !inInt32(ay) || !inInt32(ax + w) || !inInt32(ay + h))
    return releaseAndFail(receiver, &ds, pfGeneric);
  PatBlt(ds.dc, (int)ax, (int)ay, w, h, PATCOPY);
  narrowTouched(&ds.touched, boxOf(ax, ay, ax + w, ay + h), 0);
  return finish(receiver, &ds);
}

Oop primDrawRectangle(Oop receiver, Oop origin, Oop extent) {
  int32_t x, y, w, h;
  if (!pointValues(origin, &x, &y)) return failBadArgument(1);
  if (!pointValues(extent, &w, &h)) return failBadArgument(2);
  // Unlike the fill, a zero width or height goes on and draws a flat outline; only negative
  // extents are skipped.
  if (w < 0 || h < 0) return receiver;
  if (w > maxExtent || h > maxExtent) return fail(pfGeneric);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, flagsStroke, &detail)) return failBadState(detail);
  int64_t ax = (int64_t)x + ds.translationX, ay = (int64_t)y + ds.translationY;
  if (!inInt32(ax) || !inInt32(ay) || !inInt32(ax + w) || !inInt32(ay + h))
    return releaseAndFail(receiver, &ds, pfGeneric);
  LONG l = (LONG)ax, t = (LONG)ay, r = (LONG)(ax + w), b = (LONG)(ay + h);
  // Polyline does not close a figure, so the first corner is repeated. The right edge runs at l +
  // w: with l 0 and w 10 it lies on column 10, while a fill of that size covers columns 0 to 9.
  POINT outline[5] = {{l, t}, {r, t}, {r, b}, {l, b}, {l, t}};
  Polyline(ds.dc, outline, 5);
  narrowTouched(&ds.touched, boxOf(l, t, r, b), penPad(ds.lineWord));
  return finish(receiver, &ds);
}

// ---- 990, 991: arcs

Oop arcPrimitive(Oop receiver, Oop origin, Oop extent, Oop start, Oop sweep, bool fill) {
  int32_t x, y, w, h;
  if (!pointValues(origin, &x, &y)) return failBadArgument(1);
  if (!pointValues(extent, &w, &h)) return failBadArgument(2);
  // A negative extent fails for a fill but is a silent success for an outline.
  if (w < 0 || h < 0) return fill ? fail(pfGeneric) : receiver;
  if (w > maxExtent || h > maxExtent) return fail(pfGeneric);
  // The angles are converted and rounded before the installation, so refusing them needs no
  // release.
  double startDegrees, sweepDegrees;
  int32_t s, span;
  if (!castOopToFiniteDouble(start, &startDegrees) || !castOopToFiniteDouble(sweep, &sweepDegrees) ||
      !roundArcAngle(startDegrees, &s) || !roundArcAngle(sweepDegrees, &span))
    return fail(pfGeneric);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, fill ? flagsFillArc : flagsStroke, &detail)) return failBadState(detail);
  int64_t ax = (int64_t)x + ds.translationX, ay = (int64_t)y + ds.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay)) return releaseAndFail(receiver, &ds, pfGeneric);
  int l = (int)ax, t = (int)ay, r = l + w, b = t + h;
  int32_t fx, fy, tx, ty;
  // planArc answers true for a full ellipse; otherwise the two points it sets give the ends of the
  // arc or pie.
  if (planArc(l, t, w, h, s, span, &fx, &fy, &tx, &ty)) {
    // The full ellipse; an outline leaves its inside alone.
    HGDIOBJ brush = fill ? nullptr : SelectObject(ds.dc, gdiNullBrush());
    Ellipse(ds.dc, l, t, r, b);
    // brush is null for a fill, which keeps the installed brush throughout; for an outline the
    // displaced brush goes back before the state is released.
    if (brush) SelectObject(ds.dc, brush);
    narrowTouched(&ds.touched, {l, t, r, b}, fill ? 0 : penPad(ds.lineWord));
  } else if (span != 0) {
    // (GDI would draw the whole ellipse for equal end points.)
    if (fill) {
      Pie(ds.dc, l, t, r, b, fx, fy, tx, ty);
      narrowTouched(&ds.touched, {l, t, r, b}, 0);
    } else {
      Arc(ds.dc, l, t, r, b, fx, fy, tx, ty);
      narrowTouched(&ds.touched, boxOf(fx, fy, tx, ty), penPad(ds.lineWord));
    }
  } else {
    // A zero sweep draws nothing, so the touched box shrinks to a single point without extent.
    narrowTouched(&ds.touched, {l, t, l, t}, 0);
  }
  return finish(receiver, &ds);
}

Oop primDrawArc(Oop receiver, Oop origin, Oop extent, Oop start, Oop sweep) {
  return arcPrimitive(receiver, origin, extent, start, sweep, false);
}
Oop primFillArc(Oop receiver, Oop origin, Oop extent, Oop start, Oop sweep) {
  return arcPrimitive(receiver, origin, extent, start, sweep, true);
}

// ---- 992: fill through a mask

Oop primFillThroughMask(Oop receiver, Oop mask, Oop origin) {
  int32_t x, y, w, h;
  uint32_t bitmap;
  // The origin is the second argument and is checked first; an unusable or oversized mask gives
  // the generic failure.
  if (!pointValues(origin, &x, &y)) return failBadArgument(2);
  if (!unpackPatternBitmap(mask, &bitmap, &w, &h) || w > maxExtent || h > maxExtent) return fail(pfGeneric);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, flagsFill, &detail)) return failBadState(detail);
  int64_t ax = (int64_t)x + ds.translationX, ay = (int64_t)y + ds.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay)) return releaseAndFail(receiver, &ds, pfGeneric);
  // The mask must sit in a memory DC to be a blit source. A bitmap can be selected into only one
  // DC at a time, so it is taken out again right after the blit.
  HGDIOBJ previous = SelectObject(gdiSharedMemoryDC, (HBITMAP)(uintptr_t)bitmap);
  if (previous && previous != HGDI_ERROR) {
    // GDI turns 0 bits of a monochrome source into the text colour and 1 bits into the background
    // colour, so black and white make the mask all zeros or all ones in each pixel.
    SetTextColor(ds.dc, RGB(0, 0, 0)), SetBkColor(ds.dc, RGB(255, 255, 255));
    SetTextColor(gdiSharedMemoryDC, RGB(0, 0, 0)), SetBkColor(gdiSharedMemoryDC, RGB(255, 255, 255));
    // The brush where the mask has 1 bits, the destination elsewhere.
    DWORD rop = gfxDisplayColours().depth < 2 ? 0xB8074A : 0xE20746;
    // The third byte of a raster code is its truth table over brush F0, source CC and destination
    // AA. From depth 2 up it is E2 = (F0 and CC) or (AA and not CC): brush under 1 bits,
    // destination under 0 bits.
    BitBlt(ds.dc, (int)ax, (int)ay, w, h, gdiSharedMemoryDC, 0, 0, rop);
    SelectObject(gdiSharedMemoryDC, previous);
  }
  narrowTouched(&ds.touched, boxOf(ax, ay, ax + w, ay + h), 0);
  return finish(receiver, &ds);
}

// ---- 994, 995: copies

// The failure of a source state that cannot be installed: bad argument 2
// with the slot detail.
Oop failSource(int detail) {
  // Builds the pair {2, detail} as the error's argument. Without memory for it, the failure falls
  // back to the plain bad argument 2 and loses the detail.
  Oop pair = newPointerObject(arrayClassX, 2);
  if (!pair) return failBadArgument(2);
  slotsOf(hdr(pair))[0] = smallIntegerOop(2);
  slotsOf(hdr(pair))[1] = smallIntegerOop(detail);
  return failPrimitive(cloneErrorWithOop(PrimitiveErrorCodes(pfBadArgument), pair));
}

// The covered part of a source window inside the copied rectangle, moved to
// the destination and kept out of its clip: answers {} or {{x, y, w, h}}
// (relative to the destination's translation), 0 without memory.
Oop exposures(GdiDrawState *source, GdiDrawState *destination, RECT copied, int dx, int dy) {
  // The region belongs to this function and is deleted below. A null region counts as nothing
  // covered and leads to the empty answer.
  HRGN covered = obscuredWindowRegion(source->window, 1);
  RECT box = {0, 0, 0, 0};
  if (covered) {
    HRGN area = CreateRectRgnIndirect(&copied);
    if (area) {
      CombineRgn(covered, covered, area, RGN_AND);
      DeleteObject(area);
      // Shifts from source to destination device coordinates: with copied.left 20 and dx 120 the
      // shift is 100, so a covered column 30 lands on 130.
      OffsetRgn(covered, dx - copied.left, dy - copied.top);
      if (GetRgnBox(covered, &box) == NULLREGION) box = {0, 0, 0, 0};
    }
    DeleteObject(covered);
  }
  // An empty array means nothing was covered. It must stay distinct from 0, which copyPrimitive
  // reports as lack of memory.
  if (box.right <= box.left || box.bottom <= box.top) return newPointerObject(arrayClassX, 0);
  Oop list = newPointerObject(arrayClassX, 1);
  Oop rect = list ? newPointerObject(arrayClassX, 4) : 0;
  if (!rect) return 0;
  Oop *r = slotsOf(hdr(rect));
  r[0] = smallIntegerOop(box.left - destination->translationX);
  r[1] = smallIntegerOop(box.top - destination->translationY);
  r[2] = smallIntegerOop(box.right - box.left);
  r[3] = smallIntegerOop(box.bottom - box.top);
  storeSlot(hdr(list), 0, rect, reportedPath, __LINE__);
  // Must happen before the caller blits, so that the copy leaves the reported rectangle alone. It
  // excludes the whole bounding box, which can be larger than the covered region, and matches what
  // the answer reports.
  ExcludeClipRect(destination->dc, box.left, box.top, box.right, box.bottom);
  return list;
}

// The composite of 995: source pixels where the mask has 1 bits, the
// destination unchanged elsewhere.
void copyThroughMask(HDC source, HDC destination, HBITMAP mask, int sx, int sy, int dx, int dy, int w, int h) {
  HDC first = CreateCompatibleDC(source), second = CreateCompatibleDC(source);
  // Made compatible with the source and not with the new memory DCs, since a fresh memory DC holds
  // a monochrome bitmap and would yield monochrome ones.
  HBITMAP firstBits = CreateCompatibleBitmap(source, w, h), secondBits = CreateCompatibleBitmap(source, w, h);
  HGDIOBJ maskPrevious = SelectObject(gdiSharedMemoryDC, mask);
  // If anything could not be created or selected, the destination stays untouched and only the
  // cleanup runs.
  if (first && second && firstBits && secondBits && maskPrevious && maskPrevious != HGDI_ERROR) {
    HGDIOBJ firstPrevious = SelectObject(first, firstBits), secondPrevious = SelectObject(second, secondBits);
    SetTextColor(first, RGB(0, 0, 0)), SetBkColor(first, RGB(255, 255, 255));
    BitBlt(first, 0, 0, w, h, gdiSharedMemoryDC, 0, 0, SRCCOPY);  // 0 bits black, 1 bits white
    BitBlt(second, 0, 0, w, h, source, sx, sy, SRCCOPY);
    // second now holds the source under 1 bits and black under 0 bits.
    BitBlt(second, 0, 0, w, h, first, 0, 0, SRCAND);
    // SRCERASE is source AND NOT target. The target holds the mask, so first becomes the
    // destination under 0 bits and black under 1 bits.
    BitBlt(first, 0, 0, w, h, destination, dx, dy, SRCERASE);
    // In each pixel one side is black, so OR merges them: mask 1 gives source OR 0, mask 0 gives 0
    // OR destination.
    BitBlt(first, 0, 0, w, h, second, 0, 0, SRCPAINT);
    BitBlt(destination, dx, dy, w, h, first, 0, 0, SRCCOPY);
    // The temporary bitmaps must leave their DCs first, because GDI does not delete a bitmap that
    // is still selected.
    SelectObject(first, firstPrevious), SelectObject(second, secondPrevious);
  }
  if (maskPrevious && maskPrevious != HGDI_ERROR) SelectObject(gdiSharedMemoryDC, maskPrevious);
  if (firstBits) DeleteObject(firstBits);
  if (secondBits) DeleteObject(secondBits);
  if (first) DeleteDC(first);
  if (second) DeleteDC(second);
}

Oop copyPrimitive(Oop receiver, Oop maskOrExtent, Oop sourceState, Oop sourceOrigin, Oop destinationOrigin,
                  bool throughMask) {
  int32_t w, h, sx, sy, dx, dy;
  uint32_t mask = 0;
  if (!throughMask && !pointValues(maskOrExtent, &w, &h)) return failBadArgument(1);
  if (!pointValues(sourceOrigin, &sx, &sy)) return failBadArgument(3);
  if (!pointValues(destinationOrigin, &dx, &dy)) return failBadArgument(4);
  // With a mask, the extent comes from the mask bitmap itself, so w and h are set here and not
  // from an argument.
  if (throughMask && (!unpackPatternBitmap(maskOrExtent, &mask, &w, &h) || w > maxExtent || h > maxExtent))
    return fail(pfGeneric);
  GdiDrawState source, destination;
  int detail;
  // Two states are held from here on. A failed second installation has to release the first, and
  // the normal end releases them in reverse order.
  if (!installGdiState(sourceState, &source, 0, &detail)) return failSource(detail);
  if (!installGdiState(receiver, &destination, 0, &detail)) {
    releaseGdiState(sourceState, &source);
    return failBadState(detail);
  }
  int64_t fromX = (int64_t)sx + source.translationX, fromY = (int64_t)sy + source.translationY;
  int64_t toX = (int64_t)dx + destination.translationX, toY = (int64_t)dy + destination.translationY;
  Oop answer = 0;
  if (inInt32(fromX) && inInt32(fromY) && inInt32(toX) && inInt32(toY) && inInt32(fromX + w) &&
      inInt32(fromY + h)) {
    // Negative extents count as zero here, so the rectangle is never inverted; the blit below is
    // skipped for them.
    RECT copied = {(LONG)fromX, (LONG)fromY, (LONG)(fromX + std::max(w, 0)), (LONG)(fromY + std::max(h, 0))};
    // Only a window source can be covered. With a mask, a window that is first in the stacking
    // order skips the search and answers an empty array.
    bool exposed = source.destination == gtWindow &&
                   (!throughMask || GetWindow(source.window, GW_HWNDFIRST) != source.window);
    answer = exposed ? exposures(&source, &destination, copied, (int)toX, (int)toY) : newPointerObject(arrayClassX, 0);
    // Cuts the copy to the window's client area: client.right 640 and fromX 600 reduce w 100 to
    // 40. A start beyond the edge makes w zero or negative, and then nothing is copied.
    if (answer && !throughMask && source.destination == gtWindow) {
      RECT client;
      if (GetClientRect(source.window, &client)) {
        w = (int32_t)std::min<int64_t>(w, client.right - fromX);
        h = (int32_t)std::min<int64_t>(h, client.bottom - fromY);
      }
    }
    if (answer && w > 0 && h > 0) {
      if (throughMask)
        copyThroughMask(source.dc, destination.dc, (HBITMAP)(uintptr_t)mask, (int)fromX, (int)fromY, (int)toX,
                        (int)toY, w, h);
      else
        StretchBlt(destination.dc, (int)toX, (int)toY, w, h, source.dc, (int)fromX, (int)fromY, w, h, SRCCOPY);
    }
  } else {
    // Coordinates out of range copy nothing and answer an empty array; this is not a failure.
    answer = newPointerObject(arrayClassX, 0);
  }
  releaseGdiState(receiver, &destination);
  releaseGdiState(sourceState, &source);
  // Both states are already released here, and 0 can only mean that an answer array could not be
  // allocated.
  return answer ? answer : fail(pfNoMemory);
}

Oop primCopyArea(Oop receiver, Oop extent, Oop source, Oop from, Oop to) {
  return copyPrimitive(receiver, extent, source, from, to, false);
}
Oop primCopyAreaThroughMask(Oop receiver, Oop mask, Oop source, Oop from, Oop to) {
  return copyPrimitive(receiver, mask, source, from, to, true);
}

// ---- 949

Oop primWindowSystemName(Oop receiver) {
  static const char name[] = "MS-Windows";
  // The terminating zero is not part of the string object: sizeof is 11, the object gets 10 bytes.
  Oop string = newBytesObject(byteStringClassX, sizeof name - 1);
  if (!string) return fail(pfGeneric);
  memcpy(bytesOf(hdr(string)), name, sizeof name - 1);
  return string;
}

}  // namespace

extern "C" void initGCPrims(void) {
  initGdiStockObjects();
  addCPrimitive(949, primWindowSystemName, 0);
  using Entry = struct {
    uint32_t number;
    void *function;
    int numArgs;
  };
  // numArgs leaves out the receiver, so primDrawArc with five parameters is entered as 4. The cast
  // to void * drops the signature, so the count must be kept in step by hand. The table is
  // registered twice, the second time 240 higher: 985 becomes 1225 and 992 becomes 1232.
  const Entry drawing[] = {
      {985, (void *)primDrawLine, 2},     {986, (void *)primDrawPolyline, 2},    {987, (void *)primFillPolygon, 2},
      {988, (void *)primFillRectangle, 2}, {989, (void *)primDrawRectangle, 2}, {990, (void *)primDrawArc, 4},
      {991, (void *)primFillArc, 4},      {992, (void *)primFillThroughMask, 2},
  };
  for (const Entry &e : drawing) addCPrimitive(e.number, e.function, e.numArgs);
  // The copies stay outside the table, so they get no number for printer pages.
  addCPrimitive(994, primCopyArea, 4);
  addCPrimitive(995, primCopyAreaThroughMask, 4);
  // The same handlers for drawing on printer pages.
  for (const Entry &e : drawing) addCPrimitive(e.number + 240, e.function, e.numArgs);
}
