// X11 images, the palette and the registrar of every window primitive.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

#include "mman/mmObject.h"

// An X image over the bits of an image object; release it with
// destroyObjectImage, which never lets Xlib free object memory.
struct ObjectImage {
  XImage *image;
  void *expanded;  // the 2-to-4-bit copy, owned by the engine
};

extern "C" {
// Null when the object is no image, its bits are too short for its size, or
// Xlib refuses it.
XImage *createImage(Display *display, Oop imageObject, ObjectImage *out);
void destroyObjectImage(ObjectImage *image);
// {0, entries}: one slot per colormap cell, {red, green, blue} Floats in 0..1
// for the cells the map marks (every cell without a map), else nil; 0 when
// an allocation fails.
Oop getUndecomposedColorPaletteEntries(Display *display, Colormap colormap, int cells, const uint8_t *cellMap);
// The palette of what the screen shows for primitive 1103: nil for a
// true-colour display; 0 when an allocation fails.
Oop screenPalette(Display *display);

void initX11ImagePrims(void);
void initX11PixmapPrims(void);
void initX11FontPrims(void);
void initX11AnimationPrims(void);
void initWindowPrimitives(void);
}
