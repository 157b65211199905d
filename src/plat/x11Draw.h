// The X11 drawing primitives and the helpers that the pixel reading and the
// drag animation share with them.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// A ByteArray of X points (two signed 16-bit numbers each) from an Array of
// Points, each moved by the offset Point (nil: none) and (dx, dy); with
// relative 1 each point is stored as the difference to the one before. Null
// for an empty or bad collection, a coordinate out of the 16-bit range, or
// no memory.
Oop buildXPoints(Oop points, Oop offset, int *count, int32_t dx, int32_t dy, int relative);
// A 1-bit pixmap object with its width and height in slots 1 and 2.
int getMask(Oop object, Pixmap *pixmap, int32_t *width, int32_t *height, int *isBitmap);
// Copies an area and answers the rectangles the server reports as not
// copied (an Array of {x, y, width, height}), or 0 for bad bounds or no memory.
Oop copyRectArea(Display *display, Drawable source, Drawable destination, GC gc, int32_t sx, int32_t sy,
                 int32_t width, int32_t height, int32_t dx, int32_t dy, int32_t translationX, int32_t translationY,
                 int sourceKind);
void initX11GCPrims(void);
}
