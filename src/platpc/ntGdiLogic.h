// The Windows drawing layer's decisions that need no Windows call: reading a
// GraphicsState (the same object the X11 build reads, with two scale slots),
// colour values, the phase of a patterned paint, arc and line geometry, the
// system colour table, pixel layouts of area reads, pixmap sizes and the
// monitor record. Built into the Windows program and, for the tests, on
// Linux.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "platpc/ntDrawable.h"
#include "platpc/ntWindowData.h"

// What a primitive asks of its graphics state (clip, translation, phase and
// scale are always read).
enum GdiStateParts : int {
  gdiLineWidth = 0x01,  // the pen takes the line width (else width 1)
  gdiFont = 0x02,       // select the font of slot 8
  gdiBrush = 0x08,      // the paint as brush and text colour
  gdiPen = 0x10,        // the paint as pen
  gdiThinOnly = 0x20,   // refuse a line width above 1
  gdiNullPen = 0x40,    // select the null pen
};
constexpr uint32_t gdiStateSlots = 16;

// Where an installation draws.
enum GdiTarget : int { gtWindow = 1, gtPixmap = 2, gtOneBit = 3, gtPrinter = 4 };

// A graphics state read from the image. The handle points into object
// memory and is valid only until the next allocation that can move objects.
struct GdiStateValues {
  NtDrawableHandle *handle;
  GdiTarget target;
  uint32_t lineWord;  // bits 0-15 width, 16-19 pen style, 20-23 raster operation
  int32_t phaseX, phaseY;
  float scaleX, scaleY;
  int32_t translationX, translationY;  // already divided by the scale
  int hasClip;
  int32_t clipLeft, clipTop, clipRight, clipBottom;  // already divided by the scale
  int hasPaint;
  int paintIsPattern;
  int32_t paint;  // a SmallInteger paint
  uint32_t patternBitmap;
  int32_t patternWidth, patternHeight;
  uint32_t font;  // 0: none
};

// A rectangle as GDI takes it (right and bottom exclusive).
struct GdiBox {
  int32_t left, top, right, bottom;
};

// How the display shows colours.
struct GdiDisplayColours {
  int hasPalette;  // colours are palette indices (depth 4 or 8)
  int depth;       // bits per pixel
};

constexpr uint32_t gdiPaletteIndexFlag = 0x01000000;

extern "C" {

// Reads every part of the state the flags ask for, before anything is
// touched: answers -1, or the failure detail (slot number plus one; 0 for an
// unusable object). Beyond what the drawing code strictly needs, slots 10
// and 11 must be SmallIntegers (details 11, 12), a scale must not be 0 (15,
// 16) and a pattern must be at least 1 by 1 (10).
int decodeGdiState(Oop state, int flags, GdiStateValues *values);

// A pixmap object's bitmap and logical size; any out pointer may be null.
int unpackPatternBitmap(Oop object, uint32_t *bitmap, int32_t *width, int32_t *height);

// The GDI colour (16r00BBGGRR, or a palette index with the flag) of a
// SmallInteger paint on a target.
uint32_t gdiPaintColour(int32_t paint, GdiTarget target, GdiDisplayColours display);
// A 15-bit colour (red in bits 10-14, green 5-9, blue 0-4) widened to a
// GDI colour, and a GDI colour narrowed to 15 bits.
uint32_t expand15BitColour(uint32_t value);
uint32_t reduceTo15Bits(uint32_t colour);

// A pattern phase reduced into the pattern's size (size at least 1), and the
// position in the tile that the target position `at` shows.
int32_t reducePatternPhase(int32_t phase, int32_t size);
int32_t tileOffset(int32_t at, int32_t phase, int32_t size);

// The end point of an arc at `degrees` on the ellipse of the box.
void arcEndPoint(int32_t left, int32_t top, int32_t width, int32_t height, double degrees, int32_t *x, int32_t *y);
// An angle of the image rounded to whole degrees, half away from zero;
// 0 when it is not finite or falls outside -32768..32767.
int roundArcAngle(double degrees, int32_t *rounded);
// The arc GDI draws counter-clockwise for a start and a sweep in whole
// degrees (clockwise from three o'clock): answers 1 for the full ellipse,
// else 0 with its two end points.
int planArc(int32_t left, int32_t top, int32_t width, int32_t height, int32_t start, int32_t sweep, int32_t *fromX,
            int32_t *fromY, int32_t *toX, int32_t *toY);
// A one-pixel line's end moved one pixel further from the start along the
// longer axis (both when equal), so that GDI draws the last pixel too; a
// line of no length becomes one pixel long.
void extendLineEnd(int32_t fromX, int32_t fromY, int32_t *toX, int32_t *toY);
// Moves each side of the touched box inward only, to the shape's box widened
// by half the pen width plus 1 (pad 0: the shape's own box).
void narrowTouched(GdiBox *touched, GdiBox shape, int32_t pad);
int32_t penPad(uint32_t lineWord);

// Primitive 1120's table: answers -1 for bad arguments, 0 for nil, or 1 with
// the SmallInteger answer. `sysColour` answers the system colour of an index.
int systemColourQuery(int32_t column, int32_t row, int32_t query, uint32_t (*sysColour)(int index), int depth,
                      int32_t *answer);

// The area of a pixel read: coordinates in -32768..32767, sizes in
// 0..65535, and inside the bounds.
int areaReadable(int32_t x, int32_t y, int32_t width, int32_t height, GdiBox bounds);
// The pixels of a read fit a byte object of `size` bytes from the 1-based
// start index on (never before its first byte).
int pixelsFit(uint32_t size, uint64_t length, int32_t start);
// Bytes per row of a read at a depth, padded to 4.
uint32_t pixelRowBytes(uint32_t width, uint32_t bitsPerPixel);
// Rearranges the rows of a bottom-up read into the image's layout: top-down,
// palette indices through `paletteIndex` (for 4 and 8 bits per pixel; null
// or the identity: unchanged), 16-bit pixels byte-swapped, 32-bit pixel
// words w turned into (w << 8) | (w >> 24).
void arrangeReadPixels(const uint8_t *bottomUp, uint8_t *out, uint32_t rowBytes, uint32_t height,
                       uint32_t bitsPerPixel, const uint16_t *paletteIndex, uint32_t paletteEntries);

// The device size of a new pixmap of logical size x by y: a colour pixmap at
// the scale (products truncated), a one-bit pixmap at the scale's integer
// part. Answers 0 when the size is not at least 1 by 1 or too large.
int pixmapDeviceSize(int32_t x, int32_t y, float scale, int oneBit, int32_t *width, int32_t *height);
// The bits of a one-bit pixmap of the device size: rows padded to 16 bits,
// ones over the logical width and height, zeros elsewhere.
uint32_t oneBitRowBytes(int32_t width);
void fillOneBitPixels(uint8_t *bits, int32_t width, int32_t height, int32_t logicalWidth, int32_t logicalHeight);

// Monitors listed by primitive 947.
constexpr int maxMonitors = 15;
struct MonitorRecord {
  int count;  // -1 once a 16th monitor was seen
  int32_t rects[maxMonitors][4];
  float scale[maxMonitors][2];
  GdiBox virtualScreen;
};
// Adds one monitor; answers 0 when the enumeration must stop.
int collectMonitorEntry(MonitorRecord *record, GdiBox monitor, float scale);

// GDI points (two 32-bit integers each) of a Point collection translated by
// the offset Point plus (dx, dy), in a new ByteArray with room for one point
// more, or 0. Every translated coordinate lies in -32768..32767; the box
// receives their minimum and maximum.
Oop buildWinPoints(Oop points, Oop offset, int32_t *count, int32_t dx, int32_t dy, GdiBox *box);
}
