// Graphics states and X graphics contexts.
//
// A primitive decodes the parts of its GraphicsState that it needs into a
// DecodedGraphicsState and sends them to the destination's GC in one
// XChangeGC; nothing reaches the server when any asked part is bad.
//
// Handles are byte objects that the image can forge, so no pointer read from
// one is used before it is found in a registry: the Display in the display
// registry, the GC in the list of contexts the engine made for that display,
// a font structure in the list of fonts loaded and not released. A forged
// drawable id or pixmap id costs an X error report, never the engine.
#include "plat/x11Graphics.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/x11Display.h"
#include "tran/primCall.h"

namespace {

struct GCEntry {
  Display *display;
  Drawable drawable;
  GC gc;
};
struct FontEntry {
  XFontStruct *font;
  Display *display;
};
struct ModelEntry {
  Display *display;
  XVisualInfo model;
};

// Small growable tables; a failed growth leaves the entry unlisted, which
// only makes its handle unusable.
template <typename T>
struct Table {
  T *items = nullptr;
  int count = 0, capacity = 0;
  void add(const T &item) {
    if (count == capacity) {
      int next = capacity ? 2 * capacity : 16;
      auto *grown = (T *)realloc(items, next * sizeof(T));
      if (!grown) return;
      items = grown;
      capacity = next;
    }
    items[count++] = item;
  }
  template <typename Match>
  T *find(Match match) {
    for (int i = 0; i < count; i++)
      if (match(items[i])) return &items[i];
    return nullptr;
  }
  template <typename Match>
  void remove(Match match) {
    for (int i = 0; i < count; i++)
      if (match(items[i])) {
        // The last entry fills the gap, so removal does not keep order: taking A out of A, B, C
        // leaves C, B.
        items[i] = items[--count];
        return;
      }
  }
};

Table<GCEntry> gcs;
Table<FontEntry> fonts;
Table<ModelEntry> models;

bool smallIn(Oop o, int32_t low, int32_t high, int32_t *value) {
  if (!isSmallInteger(o)) return false;
  *value = smallIntegerValue(o);
  return *value >= low && *value <= high;
}

// Answers 0 when good, otherwise the failing slot's index plus one, as the other decoders do. Nil
// in slot 3 means no clipping, and then slots 1, 2 and 4 are not looked at.
int decodeClip(Oop *slots, DecodedGraphicsState *d) {
  if (slots[3] == nilOop()) {
    d->hasClip = 0;
    return 0;
  }
  for (int s : {3, 4, 1, 2})
    if (!isSmallInteger(slots[s])) return s + 1;
  int32_t x = smallIntegerValue(slots[1]), y = smallIntegerValue(slots[2]);
  int32_t w = smallIntegerValue(slots[3]), h = smallIntegerValue(slots[4]);
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  if (!inCoordRange(x)) return 2;
  if (!inCoordRange(y)) return 3;
  // XRectangle holds 16-bit extents; without this test 70000 would wrap to 4464.
  if (w > 65535) return 4;
  if (h > 65535) return 5;
  d->hasClip = 1;
  d->clipX = (int16_t)x, d->clipY = (int16_t)y;
  d->clipWidth = (uint16_t)w, d->clipHeight = (uint16_t)h;
  return 0;
}

int decodeLine(Oop *slots, DecodedGraphicsState *d) {
  for (int s : {5, 6, 7})
    if (!isSmallInteger(slots[s])) return s + 1;
  int32_t width = smallIntegerValue(slots[5]), cap = smallIntegerValue(slots[6]), join = smallIntegerValue(slots[7]);
  // Width 0 asks X for its thin line, which the server may draw with a faster algorithm of its
  // own; width 1 is sent that way too.
  if (width == 1) width = 0;
  if (width < 0 || width > 65535) return 6;
  if (cap < 1 || cap > 3) return 7;
  if (join < 1 || join > 3) return 8;
  d->values.line_width = width;
  d->values.line_style = LineSolid;
  d->values.cap_style = cap;  // 1..3 are CapButt, CapRound, CapProjecting
  // X numbers joins from 0, so 1, 2 and 3 become JoinMiter, JoinRound and JoinBevel.
  d->values.join_style = join - 1;
  d->mask |= GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle;
  return 0;
}

// Slot 8 holds the byte handle itself, the one that primReleaseFont zeroes, not the font object
// around it. The handle's second word is not read: the display comes from the font list.
int decodeFont(Oop *slots, DecodedGraphicsState *d) {
  Oop handle = slots[8];
  if (!isByteObjectOfAtLeast(handle, 4)) return 9;
  uint32_t word;
  memcpy(&word, bytesOf(hdr(handle)), 4);
  auto *font = (XFontStruct *)(uintptr_t)word;
  // A released font has a zero handle; a font of another display is no use.
  if (!font || displayOfLoadedFont(font) != d->display) return 9;
  d->font = font;
  d->values.font = font->fid;
  d->mask |= GCFont;
  return 0;
}

// A small integer, or a paint that is no heap object or has at most two named slots, is read as a
// pixel value for a solid fill. Other paints are taken as a pixmap whose handle sits in slot 0.
int decodePaint(Oop *slots, DecodedGraphicsState *d) {
  Oop paint = slots[9];
  if (isSmallInteger(paint)) {
    // The step through uint32_t stops sign extension where long has 64 bits: -1 becomes pixel
    // 4294967295.
    d->values.foreground = (unsigned long)(uint32_t)smallIntegerValue(paint);
  } else if (!isHeapOop(paint) || namedSlotsOf(paint) <= 2) {
    uint32_t pixel;
    if (!oopToQ32(paint, &pixel)) return 10;
    d->values.foreground = pixel;
  } else {
    if (!hasPointers(hdr(paint)) || slotCount(hdr(paint)) < 1) return 10;
    Oop handle = slotsOf(hdr(paint))[0];
    if (!isByteObjectOfAtLeast(handle, drawableHandleBytes)) return 10;
    DrawableHandle pattern;
    memcpy(&pattern, bytesOf(hdr(handle)), sizeof pattern);
    XVisualInfo *model = colourModelOf(d->display);
    // A stipple must have depth 1 whereas a tile must match the destination's depth, so one-bit
    // patterns go the stipple way: set bits paint pixel 1, clear bits pixel 0. With no model
    // known, the pattern's kind decides alone.
    if ((model && model->depth == 1) || pattern.kind == dkBitmap) {
      d->values.stipple = pattern.drawable;
      d->values.foreground = 1;
      d->values.background = 0;
      d->values.fill_style = FillOpaqueStippled;
      d->mask |= GCForeground | GCBackground | GCFillStyle | GCStipple;
    } else {
      d->values.tile = pattern.drawable;
      d->values.fill_style = FillTiled;
      d->mask |= GCFillStyle | GCTile;
    }
    int32_t x, y;
    if (!smallIn(slots[12], coordMin, coordMax, &x)) return 13;
    if (!smallIn(slots[13], coordMin, coordMax, &y)) return 14;
    d->values.ts_x_origin = x;
    d->values.ts_y_origin = y;
    d->mask |= GCTileStipXOrigin | GCTileStipYOrigin;
    return 0;
  }
  // The GC keeps its state between primitives, so a tile or stipple left by an earlier paint has
  // to be switched off explicitly.
  d->values.fill_style = FillSolid;
  d->mask |= GCForeground | GCFillStyle;
  return 0;
}

int decodeTranslation(Oop *slots, DecodedGraphicsState *d) {
  if (!isSmallInteger(slots[10])) return 11;
  if (!isSmallInteger(slots[11])) return 12;
  d->translationX = smallIntegerValue(slots[10]);
  d->translationY = smallIntegerValue(slots[11]);
  return 0;
}

// Answers the failure detail, or -1 when every part is good.
int decode(Oop state, int parts, DecodedGraphicsState *d) {
  memset(d, 0, sizeof *d);
  // Detail 0 stands for an object that is no graphics state, which is why success needs -1.
  if (!isPointerObjectOfAtLeast(state, graphicsStateSlots)) return 0;
  Oop *slots = slotsOf(hdr(state));
  GC gc = nullptr;
  DrawableHandle *handle = isPointerObjectOfAtLeast(slots[0], 3) ? usableDrawable(slots[0], &gc) : nullptr;
  if (!handle) return 1;
  d->handle = handle;
  d->display = handleDisplay(handle);
  d->drawable = handle->drawable;
  d->gc = gc;
  using Decoder = int (*)(Oop *, DecodedGraphicsState *);
  // The drawable is decoded above whatever parts asks for, because decodeFont and decodePaint
  // depend on the display it supplies. Table order settles which detail is reported when several
  // parts are bad.
  static const struct {
    int part;
    Decoder decoder;
  } steps[] = {{gsClip, decodeClip}, {gsLine, decodeLine}, {gsFont, decodeFont}, {gsPaint, decodePaint},
               {gsTranslation, decodeTranslation}};
  for (const auto &step : steps)
    if (parts & step.part)
      if (int detail = step.decoder(slots, d)) return detail;
  return -1;
}

}  // namespace

extern "C" {

// Forgetting first keeps one entry per drawable, so drawingGC cannot find a replaced GC; a null gc
// just removes the entry.
void noteDrawableGC(Display *display, Drawable drawable, GC gc) {
  forgetDrawableGC(display, drawable);
  if (gc) gcs.add({display, drawable, gc});
}
void forgetDrawableGC(Display *display, Drawable drawable) {
  gcs.remove([&](const GCEntry &e) { return e.display == display && e.drawable == drawable; });
}
GC drawingGC(Display *display, const DrawableHandle *handle) {
  Drawable drawable = handle->drawable;
  GCEntry *e = gcs.find([&](const GCEntry &e) { return e.display == display && e.drawable == drawable; });
  return e ? e->gc : nullptr;
}

void noteLoadedFont(XFontStruct *font, Display *display) { fonts.add({font, display}); }
void forgetLoadedFont(XFontStruct *font) {
  fonts.remove([&](const FontEntry &e) { return e.font == font; });
}
// A font whose display has left the registry counts as not loaded, even while its entry is still
// listed.
Display *displayOfLoadedFont(XFontStruct *font) {
  FontEntry *e = fonts.find([&](const FontEntry &e) { return e.font == font; });
  return e && xDisplayInRegistry(e->display) ? e->display : nullptr;
}

// Asks Xlib about the default visual on first use and then answers the cached copy. The pointer
// leads into the table, so do not keep it across the adding of another display's model, which can
// move the entries.
XVisualInfo *colourModelOf(Display *display) {
  if (!xDisplayInRegistry(display)) return nullptr;
  if (ModelEntry *e = models.find([&](const ModelEntry &e) { return e.display == display; })) return &e->model;
  XVisualInfo want;
  want.visualid = XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)));
  int count = 0;
  XVisualInfo *all = XGetVisualInfo(display, VisualIDMask, &want, &count);
  if (!all || count < 1) return nullptr;
  XVisualInfo *deepest = all;
  for (int i = 1; i < count; i++)
    if (all[i].depth > deepest->depth) deepest = &all[i];
  models.add({display, *deepest});
  XFree(all);
  ModelEntry *e = models.find([&](const ModelEntry &e) { return e.display == display; });
  return e ? &e->model : nullptr;
}

DrawableHandle *usableDrawable(Oop object, GC *gc) {
  if (!isPointerObjectOfAtLeast(object, 1)) return nullptr;
  Oop handle = slotsOf(hdr(object))[0];
  if (!isByteObjectOfAtLeast(handle, drawableHandleBytes)) return nullptr;
  auto *h = (DrawableHandle *)bytesOf(hdr(handle));
  Display *display = handleDisplay(h);
  if (!xDisplayInRegistry(display)) return nullptr;
  GC found = drawingGC(display, h);
  if (!found) return nullptr;
  if (gc) *gc = found;
  return h;
}

// Detail is 0 both on success and for an object that is no graphics state, so callers have to test
// the result, not detail.
int decodeGraphicsState(Oop state, int parts, DecodedGraphicsState *decoded, int *detail) {
  int failure = decode(state, parts, decoded);
  if (detail) *detail = failure < 0 ? 0 : failure;
  return failure < 0;
}

// Decodes afresh and overwrites decoded. A caller that must reject bad arguments before the GC
// changes decodes first itself, as drawPrimitive does to test its coordinates.
int installGraphicsState(Oop state, int parts, DecodedGraphicsState *decoded, int *detail) {
  if (!decodeGraphicsState(state, parts | gsDrawable, decoded, detail)) return 0;
  XChangeGC(decoded->display, decoded->gc, decoded->mask, &decoded->values);
  if (parts & gsClip) installClip(decoded);
  return 1;
}

void installClip(DecodedGraphicsState *d) {
  DrawableHandle *h = d->handle;
  if (d->hasClip) {
    XRectangle r = {d->clipX, d->clipY, d->clipWidth, d->clipHeight};
    XSetClipRectangles(d->display, d->gc, 0, 0, &r, 1, YXBanded);
    h->clipped = 1;
    h->clip[0] = d->clipX, h->clip[1] = d->clipY;
    // Extents above 32767 turn negative here: 40000 is stored as -25536 and has to be cast to
    // uint16_t to read back right.
    h->clip[2] = (int16_t)d->clipWidth, h->clip[3] = (int16_t)d->clipHeight;
  } else {
    XSetClipMask(d->display, d->gc, None);
    // The numbers in clip are left as they were, so clipped has to be tested before they are read.
    h->clipped = 0;
  }
}

}  // extern "C"
