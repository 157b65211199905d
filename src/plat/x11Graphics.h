// The X11 module's drawing layer: drawable handles, graphics states decoded
// onto X graphics contexts, and the registries that let a primitive trust a
// pointer read from an object of the image.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstddef>
#include <cstdint>

#include "ext/exDrawing.h"
#include "mman/mmObject.h"

// The body of the 28-byte ByteArray in slot 0 of a window or pixmap object.
#include "plat/x11Drawable.h"
static_assert(offsetof(DrawableHandle, kind) == 16 && offsetof(DrawableHandle, clip) == 18);

enum DrawableKind : uint8_t { dkWindow = 0, dkPixmap = 1, dkBitmap = 2 };

// GraphicsStateParts: what a primitive needs of its graphics state.
enum GraphicsStateParts : int {
  gsDrawable = 0x01,
  gsClip = 0x02,
  gsLine = 0x04,
  gsFont = 0x08,
  gsPaint = 0x10,
  gsTranslation = 0x20,
};
constexpr uint32_t graphicsStateSlots = 14;

// A decoded graphics state. The handle points into object memory: it is
// valid only until the next allocation that can move objects.
struct DecodedGraphicsState {
  XGCValues values;
  unsigned long mask;
  DrawableHandle *handle;
  Display *display;
  Drawable drawable;
  GC gc;
  int hasClip;
  int16_t clipX, clipY;
  uint16_t clipWidth, clipHeight;
  XFontStruct *font;
  int32_t translationX, translationY;
};

// The 16-bit coordinate range of the X protocol.
constexpr int32_t coordMin = -32768, coordMax = 32767;
inline bool inCoordRange(int64_t v) { return v >= coordMin && v <= coordMax; }

extern "C" {
// The GC the engine draws into a drawable with. The GC word of a handle
// comes from the image and is never dereferenced: windows and pixmaps are
// listed with the GC made for them when they are created, and forgotten
// when they are destroyed or freed. Null for anything else.
void noteDrawableGC(Display *display, Drawable drawable, GC gc);
void forgetDrawableGC(Display *display, Drawable drawable);
GC drawingGC(Display *display, const DrawableHandle *handle);
// Font structures loaded by the engine and not yet released.
void noteLoadedFont(XFontStruct *font, Display *display);
void forgetLoadedFont(XFontStruct *font);
Display *displayOfLoadedFont(XFontStruct *font);

// The colour-model record of a display: its default visual, the deepest
// answer of XGetVisualInfo for its id; null for an unknown display.
XVisualInfo *colourModelOf(Display *display);

// The handle in slot 0 of an object when its display is open and the engine
// has a GC for its drawable (the object's class is not looked at: a
// graphics state's slot 0 qualifies by holding a handle); null otherwise.
DrawableHandle *usableDrawable(Oop object, GC *gc);
inline Display *handleDisplay(const DrawableHandle *h) { return (Display *)(uintptr_t)h->display; }

int decodeGraphicsState(Oop state, int parts, DecodedGraphicsState *decoded, int *detail);
int installGraphicsState(Oop state, int parts, DecodedGraphicsState *decoded, int *detail);
void installClip(DecodedGraphicsState *decoded);

}
