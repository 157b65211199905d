// The Windows drawing layer's portable decisions (see ntGdiLogic.h).
//
// A graphics state is read completely before the Windows side touches a
// device context, so a bad slot leaves nothing half-installed. Everything
// the image supplies is checked here: a scale of 0, a pattern of size 0 or
// a non-integer translation fails the primitive with the slot's detail
// instead of dividing by zero or ending the engine.
#include "platpc/ntGdiLogic.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "ext/exDrawing.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "prim/prDouble.h"

namespace {

// Turns objects and numbers from the image into values GDI can take, and does the arithmetic
// around them. decodeGdiState is the entry for graphics states: it checks slots in a fixed order
// and stops at the first bad one, with the paint and font helpers run only when their flags ask.
// The other functions are independent calculations that keep nothing between calls and get display
// facts, buffers and the system colour callback from the caller. Return codes differ:
// decodeGdiState answers -1 for success, its slot helpers 0, and systemColourQuery uses -1 for bad
// arguments.
constexpr int32_t coordMin = -32768, coordMax = 32767;
bool inCoordRange(int64_t v) { return v >= coordMin && v <= coordMax; }

int32_t clampToInt32(double v) {
  // The negated comparison also catches NaN, which compares false with everything and so becomes
  // INT32_MIN. Casting NaN or an out-of-range double directly would be undefined.
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return (int32_t)v;  // truncated toward zero
}

// A scale slot: a SmallInteger, Float or Double whose 4-byte float value is
// finite and not 0.
bool scaleValue(Oop o, float *scale) {
  double d;
  if (!castOopToFiniteDouble(o, &d)) return false;
  float f = (float)d;
  // Tested again after narrowing, because a nonzero double such as 1e-60 becomes 0 as a float, and
  // the clip and translation are divided by this value.
  if (!std::isfinite(f) || f == 0.0f) return false;
  *scale = f;
  return true;
}

GdiTarget targetOf(const NtDrawableHandle *h) {
  switch (h->kind) {
    case ndkWindow: return gtWindow;
    case ndkPixmap: return gtPixmap;
    case ndkBitmap: return gtOneBit;
    case ndkPrinter: return gtPrinter;
    // 0 is none of the targets; decode treats it like a missing handle and answers detail 1.
    default: return GdiTarget(0);
  }
}

int decodeClip(Oop *slots, GdiStateValues *v) {
  if (slots[1] == nilOop()) return 0;
  // The order decides which detail is reported when several slots are bad: the size slots come
  // first, so a bad slot 3 answers 4 even if slot 1 is bad too.
  for (int s : {3, 4, 1, 2})
    if (!isSmallInteger(slots[s])) return s + 1;
  double x = smallIntegerValue(slots[1]), y = smallIntegerValue(slots[2]);
  double w = smallIntegerValue(slots[3]), h = smallIntegerValue(slots[4]);
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  v->hasClip = 1;
  v->clipLeft = clampToInt32(x / v->scaleX);
  v->clipTop = clampToInt32(y / v->scaleY);
  // The extent is truncated on its own and added to the truncated origin, so the clip's size does
  // not vary with its position. At scale 1.5, x 10 and w 10 give left 6 and right 6 + 6 = 12,
  // while truncating 20 / 1.5 would give 13. The sum is clamped again because the left edge may
  // already be at a limit.
  v->clipRight = clampToInt32((double)v->clipLeft + std::trunc(w / v->scaleX));
  v->clipBottom = clampToInt32((double)v->clipTop + std::trunc(h / v->scaleY));
  return 0;
}

int decodePaint(Oop *slots, GdiStateValues *v) {
  Oop paint = slots[9];
  v->hasPaint = 1;
  if (isSmallInteger(paint)) {
    v->paint = smallIntegerValue(paint);
    return 0;
  }
  if (!unpackPatternBitmap(paint, &v->patternBitmap, &v->patternWidth, &v->patternHeight)) return 10;
  // unpackPatternBitmap lets a size of 0 through, but a paint needs at least one pixel each way
  // for the phase to be reduced by a remainder.
  if (v->patternWidth < 1 || v->patternHeight < 1) return 10;
  v->paintIsPattern = 1;
  return 0;
}

int decodeFont(Oop *slots, GdiStateValues *v) {
  Oop font = slots[8];
  // A nil font is no failure: v->font keeps the 0 from decode's memset, which means none.
  // Otherwise the handle is the object's first four bytes, copied as they are.
  if (font == nilOop()) return 0;
  if (!isByteObjectOfAtLeast(font, 4)) return 9;
  memcpy(&v->font, bytesOf(hdr(font)), 4);
  return 0;
}

int decode(Oop state, int flags, GdiStateValues *v) {
  // Clearing everything first makes absent parts read as no clip, no paint and no font, since the
  // helpers write only what they find.
  memset(v, 0, sizeof *v);
  if (!isPointerObjectOfAtLeast(state, gdiStateSlots)) return 0;
  Oop *slots = slotsOf(hdr(state));
  if (!isSmallInteger(slots[5])) return 6;
  v->lineWord = (uint32_t)smallIntegerValue(slots[5]);
  // Only the low 16 bits are the width, so style and raster operation bits do not trip this test;
  // widths 0 and 1 both pass.
  if ((flags & gdiThinOnly) && (v->lineWord & 0xFFFF) > 1) return 6;
  if (!isSmallInteger(slots[12])) return 13;
  if (!isSmallInteger(slots[13])) return 14;
  v->phaseX = smallIntegerValue(slots[12]);
  v->phaseY = smallIntegerValue(slots[13]);
  // Both scales must be known before the translation and the clip, which divide by them.
  if (!scaleValue(slots[14], &v->scaleX)) return 15;
  if (!scaleValue(slots[15], &v->scaleY)) return 16;
  v->handle = (NtDrawableHandle *)unpackDrawableHandle(slots[0]);
  if (!v->handle || !(v->target = targetOf(v->handle))) return 1;
  if (!isSmallInteger(slots[10])) return 11;
  if (!isSmallInteger(slots[11])) return 12;
  double tx = std::trunc(smallIntegerValue(slots[10]) / (double)v->scaleX);
  double ty = std::trunc(smallIntegerValue(slots[11]) / (double)v->scaleY);
  // A small scale can push the quotient out of range: 1000000000 at scale 0.1 is about 1e10. Here
  // that fails with the slot's detail, whereas clip edges are clamped.
  if (tx < INT32_MIN || tx > INT32_MAX) return 11;
  if (ty < INT32_MIN || ty > INT32_MAX) return 12;
  v->translationX = (int32_t)tx;
  v->translationY = (int32_t)ty;
  if (int detail = decodeClip(slots, v)) return detail;
  if (flags & gdiBrush)
    if (int detail = decodePaint(slots, v)) return detail;
  if (flags & gdiFont)
    if (int detail = decodeFont(slots, v)) return detail;
  return -1;
}

uint32_t colourOfMagnitude(int32_t paint) {
  // Negated as unsigned, so INT32_MIN gives 0x80000000 instead of a signed overflow.
  uint32_t magnitude = paint < 0 ? 0u - (uint32_t)paint : (uint32_t)paint;
  return magnitude;
}

// The system colour table of primitive 1120: rows by widget class, columns
// by role. Non-negative: a system colour index; -1 nil; -2 the answer 0;
// other negative values are answered as they stand.
constexpr int colourRows = 11, colourColumns = 13;
constexpr int32_t colourTable[colourRows][colourColumns] = {
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {8, 5, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {18, 15, 14, 13, 17, 15, 17, 13, 6, 20, 16, -1, 6},
    {18, 15, 14, 13, 17, 15, 17, 13, 6, 20, 16, -1, 6},
    {-2, -0xC0C0C0, 14, 13, 17, -0xC0C0C0, 17, 13, 6, -0xFFFFFF, -0x808080, -1, 6},
    {18, 15, 14, 13, 17, 15, 17, 13, 6, 20, 16, -1, 6},
    {8, 0, 14, 13, 17, 5, 17, 13, 6, 20, 16, -1, 6},
    {7, 4, 14, 13, 17, 4, 17, 13, 6, 20, 16, -1, 6},
    {7, 4, 14, 13, 17, 4, 17, 13, 6, 20, 16, -1, 6},
};
constexpr int colourQuery = 4;

}  // namespace

extern "C" {

int decodeGdiState(Oop state, int flags, GdiStateValues *values) { return decode(state, flags, values); }

int unpackPatternBitmap(Oop object, uint32_t *bitmap, int32_t *width, int32_t *height) {
  NtDrawableHandle *h = (NtDrawableHandle *)unpackDrawableHandle(object);
  if (!h) return 0;
  Oop w = slotsOf(hdr(object))[1], ht = slotsOf(hdr(object))[2];
  // A width or height of 0 is accepted here; callers that need a real area must test for it, as
  // decodePaint does. The out pointers are written only once both slots have passed.
  if (!isSmallInteger(w) || !isSmallInteger(ht) || smallIntegerValue(w) < 0 || smallIntegerValue(ht) < 0) return 0;
  if (bitmap) *bitmap = h->native;
  if (width) *width = smallIntegerValue(w);
  if (height) *height = smallIntegerValue(ht);
  return 1;
}

uint32_t expand15BitColour(uint32_t value) {
  uint32_t r = (value >> 10) & 31, g = (value >> 5) & 31, b = value & 31;
  // Repeats the top bits in the low ones so the full range is reached: 31 becomes 248 | 7 = 255,
  // 16 becomes 132 and 0 stays 0.
  auto widen = [](uint32_t c) { return (c << 3) | (c >> 2); };
  return widen(r) | widen(g) << 8 | widen(b) << 16;
}

uint32_t reduceTo15Bits(uint32_t colour) {
  uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  // Dropping the low three bits undoes expand15BitColour exactly for 15-bit values. Pure red
  // 0x0000FF becomes 0x7C00.
  return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
}

uint32_t gdiPaintColour(int32_t paint, GdiTarget target, GdiDisplayColours display) {
  // On a one-bit target 0 is black and any positive paint white; only a negative paint carries a
  // colour, as its magnitude.
  if (target == gtOneBit) return paint < 0 ? colourOfMagnitude(paint) & 0xFFFFFF : paint == 0 ? 0 : 0xFFFFFF;
  if (display.hasPalette) {
    // With a palette the sign selects the meaning: negative is a direct colour, the rest an index.
    // A printer gets no index flag, so its value is used as a plain colour.
    if (paint < 0) return colourOfMagnitude(paint) & 0xFFFFFF;
    return target == gtPrinter ? (uint32_t)paint & 0xFFFFFF : gdiPaletteIndexFlag | ((uint32_t)paint & 0xFFFF);
  }
  uint32_t magnitude = colourOfMagnitude(paint);
  // At depth 16 the magnitude is a 15-bit colour: paint -0x7C00 becomes 0x0000FF, full red.
  // Printers take the 24-bit reading whatever the display's depth.
  if (display.depth == 16 && target != gtPrinter) return expand15BitColour(magnitude);
  return magnitude & 0xFFFFFF;
}

int32_t reducePatternPhase(int32_t phase, int32_t size) {
  if (size < 1) return 0;
  if (phase >= 0) return phase % size;
  // Widened before negating so that INT32_MIN does not overflow. Negative phases give 1 to size:
  // with size 8, -3 gives 5 and -8 gives 8, which tileOffset treats the same as 0.
  return (int32_t)(size - (-(int64_t)phase) % size);
}

int32_t tileOffset(int32_t at, int32_t phase, int32_t size) {
  if (size < 1) return 0;
  int64_t r = ((int64_t)at - phase) % size;
  // The remainder takes the dividend's sign, so a negative one is moved up by a tile: at 2, phase
  // 5, size 8 gives -3, then 5.
  return (int32_t)(r < 0 ? r + size : r);
}

void arcEndPoint(int32_t left, int32_t top, int32_t width, int32_t height, double degrees, int32_t *x, int32_t *y) {
  // Device y grows downward, so the angle is mirrored to make positive degrees run
  // counter-clockwise on screen; 90 lands on the top edge of the box.
  double theta = (360.0 - degrees) * M_PI / 180.0;
  *x = left + (int32_t)std::trunc((std::cos(theta) + 1.0) * width / 2.0);
  *y = top + (int32_t)std::trunc((std::sin(theta) + 1.0) * height / 2.0);
}

int roundArcAngle(double degrees, int32_t *rounded) {
  if (!std::isfinite(degrees)) return 0;
  // The sign is taken off before rounding, since floor(x + 0.5) alone would turn -2.5 into -2;
  // this gives -3.
  double r = degrees < 0 ? -std::floor(-degrees + 0.5) : std::floor(degrees + 0.5);
  if (r < coordMin || r > coordMax) return 0;
  *rounded = (int32_t)r;
  return 1;
}

int planArc(int32_t left, int32_t top, int32_t width, int32_t height, int32_t start, int32_t sweep, int32_t *fromX,
            int32_t *fromY, int32_t *toX, int32_t *toY) {
  if (sweep < -359 || sweep >= 360) return 1;
  // The image's clockwise angles are negated, and a positive sweep also swaps its ends because GDI
  // draws counter-clockwise. Start 0, sweep 90 runs from -90 (bottom) to 0 (right); sweep -90 runs
  // from 0 to 90 (top). Doubles keep the negation from overflowing.
  double from = sweep < 0 ? -(double)start : -(double)start - sweep;
  double to = sweep < 0 ? -(double)start - sweep : -(double)start;
  arcEndPoint(left, top, width, height, from, fromX, fromY);
  arcEndPoint(left, top, width, height, to, toX, toY);
  return 0;
}

void extendLineEnd(int32_t fromX, int32_t fromY, int32_t *toX, int32_t *toY) {
  int64_t dx = (int64_t)*toX - fromX, dy = (int64_t)*toY - fromY;
  int64_t ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
  if (ax == 0 && ay == 0) {
    *toX += 1;  // a line of no length is its one pixel, as on X11
    return;
  }
  // From (0,0), an end at (5,2) moves to (6,2), and one at (3,-3) to (4,-4) because equal lengths
  // pass both tests.
  if (ax >= ay && dx != 0) *toX += dx > 0 ? 1 : -1;
  if (ay >= ax && dy != 0) *toY += dy > 0 ? 1 : -1;
}

// The mask leaves out the style and raster operation bits. Width 1 gives 1, width 3 gives 2 and
// width 5 gives 3.
int32_t penPad(uint32_t lineWord) { return (int32_t)(lineWord & 0xFFFF) / 2 + 1; }

void narrowTouched(GdiBox *touched, GdiBox shape, int32_t pad) {
  auto atLeast = [](int32_t &side, int64_t v) {
    if (v > side) side = (int32_t)v;
  };
  auto atMost = [](int32_t &side, int64_t v) {
    if (v < side) side = (int32_t)v;
  };
  // The sums are 64-bit so that a shape near the integer limits cannot wrap. A shape wholly
  // outside leaves the box with left past right or top past bottom, which users of the box must
  // take as empty.
  atLeast(touched->left, (int64_t)shape.left - pad);
  atLeast(touched->top, (int64_t)shape.top - pad);
  atMost(touched->right, (int64_t)shape.right + pad);
  atMost(touched->bottom, (int64_t)shape.bottom + pad);
}

int systemColourQuery(int32_t column, int32_t row, int32_t query, uint32_t (*sysColour)(int index), int depth,
                      int32_t *answer) {
  if (column < 0 || column >= colourColumns || row < 0 || row >= colourRows) return -1;
  // Arguments are checked before the query, so a bad row fails even for a query that would answer
  // nil.
  if (query != colourQuery) return 0;
  int32_t entry = colourTable[row][column];
  if (entry == -1) return 0;
  if (entry == -2) {
    *answer = 0;
    return 1;
  }
  if (entry < 0) {
    *answer = entry;
    return 1;
  }
  // Colours go back as negative numbers, the form gdiPaintColour reads as a direct colour. White
  // at depth 16 is narrowed to 0x7FFF and answered as -32767; black is 0.
  uint32_t colour = sysColour(entry) & 0xFFFFFF;
  if (depth == 16) colour = reduceTo15Bits(colour);
  *answer = -(int32_t)colour;
  return 1;
}

int areaReadable(int32_t x, int32_t y, int32_t width, int32_t height, GdiBox bounds) {
  if (!inCoordRange(x) || !inCoordRange(y) || width < 0 || width > 65535 || height < 0 || height > 65535) return 0;
  return x >= bounds.left && y >= bounds.top && (int64_t)x + width <= bounds.right &&
         (int64_t)y + height <= bounds.bottom;
}

int pixelsFit(uint32_t size, uint64_t length, int32_t start) {
  // Testing start first keeps a negative value from becoming huge in the unsigned sum. Start 5
  // with 96 bytes exactly fills an object of 100.
  return start >= 1 && length + (uint64_t)start - 1 <= size;
}

uint32_t pixelRowBytes(uint32_t width, uint32_t bitsPerPixel) {
  // Rounds the bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, so 4 words or 16
  // bytes. The 64-bit product keeps wide rows from wrapping.
  return (uint32_t)(((uint64_t)width * bitsPerPixel + 31) / 32 * 4);
}

void arrangeReadPixels(const uint8_t *bottomUp, uint8_t *out, uint32_t rowBytes, uint32_t height,
                       uint32_t bitsPerPixel, const uint16_t *paletteIndex, uint32_t paletteEntries) {
  uint8_t table[256];
  bool translate = false;
  if (paletteIndex && (bitsPerPixel == 4 || bitsPerPixel == 8)) {
    uint32_t entries = 1u << bitsPerPixel;
    uint8_t single[256];
    for (uint32_t i = 0; i < entries; i++) {
      // Indices beyond the supplied palette map to themselves.
      uint32_t index = i < paletteEntries ? paletteIndex[i] : i;
      single[i] = (uint8_t)(bitsPerPixel == 4 ? index & 0xF : index & 0xFF);
      translate |= single[i] != i;
    }
    // One lookup handles a whole byte; at 4 bits per pixel that is two pixels, so both halves are
    // mapped in each entry.
    for (uint32_t b = 0; b < 256; b++)
      table[b] = bitsPerPixel == 8 ? single[b] : (uint8_t)(single[b >> 4] << 4 | single[b & 0xF]);
  }
  for (uint32_t row = 0; row < height; row++) {
    // Source rows are taken last to first. The two buffers must not be the same, since the first
    // row written would destroy the source of the last.
    const uint8_t *from = bottomUp + (uint64_t)(height - 1 - row) * rowBytes;
    uint8_t *to = out + (uint64_t)row * rowBytes;
    if (translate)
      for (uint32_t i = 0; i < rowBytes; i++) to[i] = table[from[i]];
    else
      memmove(to, from, rowBytes);
    if (bitsPerPixel == 16) {
      for (uint32_t i = 0; i + 1 < rowBytes; i += 2) {
        uint8_t t = to[i];
        to[i] = to[i + 1], to[i + 1] = t;
      }
    } else if (bitsPerPixel == 32) {
      for (uint32_t i = 0; i + 3 < rowBytes; i += 4) {
        uint32_t w;
        memcpy(&w, to + i, 4);
        // A rotation by one byte: 0x00112233 becomes 0x11223300.
        w = w << 8 | w >> 24;
        memcpy(to + i, &w, 4);
      }
    }
  }
}

int pixmapDeviceSize(int32_t x, int32_t y, float scale, int oneBit, int32_t *width, int32_t *height) {
  if (x < 1 || y < 1 || !std::isfinite(scale) || scale <= 0) return 0;
  // Width 3 at scale 1.5 gives 4 in colour but 3 in one bit. A one-bit scale below 1 truncates to
  // 0 and is refused by the size test.
  double s = oneBit ? std::trunc((double)scale) : (double)scale;
  double w = std::trunc(x * s), h = std::trunc(y * s);
  if (w < 1 || h < 1 || w > 0x7FFFFFF || h > 0x7FFFFFF) return 0;
  *width = (int32_t)w;
  *height = (int32_t)h;
  return 1;
}

// 16 pixels take 2 bytes and 17 take 4.
uint32_t oneBitRowBytes(int32_t width) { return (uint32_t)(((int64_t)width + 15) / 16 * 2); }

void fillOneBitPixels(uint8_t *bits, int32_t width, int32_t height, int32_t logicalWidth, int32_t logicalHeight) {
  uint32_t rowBytes = oneBitRowBytes(width);
  memset(bits, 0, (uint64_t)rowBytes * height);
  int32_t w = logicalWidth < width ? logicalWidth : width, h = logicalHeight < height ? logicalHeight : height;
  for (int32_t row = 0; row < h; row++) {
    uint8_t *r = bits + (uint64_t)row * rowBytes;
    memset(r, 0xFF, (uint32_t)w / 8);
    // Sets the leftover leftmost pixels, highest bit first: for w 10, 0xFF00 >> 2 keeps 0xC0 in
    // its low byte.
    if (w % 8) r[w / 8] = (uint8_t)(0xFF00 >> (w % 8));
  }
}

int collectMonitorEntry(MonitorRecord *record, GdiBox monitor, float scale) {
  // The -1 is final: later calls stop here, although the 15 rectangles already stored remain.
  if (record->count < 0) return 0;
  if (record->count >= maxMonitors) {
    record->count = -1;
    return 0;
  }
  int32_t *r = record->rects[record->count];
  r[0] = monitor.left, r[1] = monitor.top, r[2] = monitor.right, r[3] = monitor.bottom;
  record->scale[record->count][0] = record->scale[record->count][1] = scale;
  record->count++;
  GdiBox &v = record->virtualScreen;
  // The box only grows, so the caller must set its starting value before the first monitor.
  if (monitor.left < v.left) v.left = monitor.left;
  if (monitor.top < v.top) v.top = monitor.top;
  if (monitor.right > v.right) v.right = monitor.right;
  if (monitor.bottom > v.bottom) v.bottom = monitor.bottom;
  return 1;
}

Oop buildWinPoints(Oop points, Oop offset, int32_t *count, int32_t dx, int32_t dy, GdiBox *box) {
  int32_t ox, oy;
  if (!pointValues(offset, &ox, &oy)) return 0;
  if (!isPointsCollection(points)) return 0;
  uint32_t named = namedSlotsOf(points), total = slotCount(hdr(points));
  uint32_t n = total > named ? total - named : 0;
  // An empty collection fails, and the upper limit keeps the byte count 8 * (n + 1) within 32
  // bits.
  if (n == 0 || n > 0x0FFFFFFF / 8) return 0;
  int64_t addX = (int64_t)ox + dx, addY = (int64_t)oy + dy;
  // Starts inside out, so the first point sets all four sides.
  GdiBox bounds = {coordMax, coordMax, coordMin, coordMin};
  // Every element is checked before the list is allocated.
  for (uint32_t i = 0; i < n; i++) {
    int32_t x, y;
    if (!pointValues(slotsOf(hdr(points))[named + i], &x, &y)) return 0;
    int64_t px = x + addX, py = y + addY;
    if (!inCoordRange(px) || !inCoordRange(py)) return 0;
    if (px < bounds.left) bounds.left = (int32_t)px;
    if (py < bounds.top) bounds.top = (int32_t)py;
    if (px > bounds.right) bounds.right = (int32_t)px;
    if (py > bounds.bottom) bounds.bottom = (int32_t)py;
  }
  Oop list = newBytesObject(byteArrayClassX, 8 * (n + 1));
  if (!list) return 0;
  auto *out = (int32_t *)bytesOf(hdr(list));
  for (uint32_t i = 0; i < n; i++) {
    int32_t x, y;
    pointValues(slotsOf(hdr(points))[named + i], &x, &y);
    out[2 * i] = (int32_t)(x + addX), out[2 * i + 1] = (int32_t)(y + addY);
  }
  if (count) *count = (int32_t)n;
  if (box) *box = bounds;
  return list;
}

}  // extern "C"
