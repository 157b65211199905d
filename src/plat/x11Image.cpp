// Images (993, 998), the palette (996) and initWindowPrimitives.
//
// An image object's bits are sent from object memory without a copy: the X
// image points at them for the duration of one primitive and its data
// pointer is cleared before it is destroyed. The bits must cover the rows
// that the image's size and bits per pixel call for, or Xlib would read past
// the object. A 2-bit image on a server that stores 4 bits per pixel is
// expanded into a copy in C memory, so nothing points into object memory
// across that allocation.
#include "plat/x11Image.h"

#include <X11/Xutil.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ext/exConvert.h"
#include "ext/exEnviron.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/unxLoadGUI.h"
#include "plat/x11Display.h"
#include "plat/x11Draw.h"
#include "plat/x11Graphics.h"
#include "plat/x11Gui.h"
#include "prim/prFloat.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Draws image objects through a graphics state and answers a display's palette as nested arrays.
// Both drawing primitives decode the state first, because its display is what createImage needs to
// build an XImage; they check the translated position, install the state, send the pixels and end
// in destroyObjectImage, on failure paths too. Palette requests split on the visual's class:
// channel masks are described by arithmetic alone, while colour cells are read from the server in
// batches. Requests that draw are left to the deferred flush.
static const char reportedPath[] = "src/plat/x11Image";

namespace {

constexpr uint32_t imageSlots = 5;
// Bounds the XColor array that the palette reader keeps on the stack, whatever the size of the
// colormap.
constexpr int queryBatch = 256;

// Entry n: the byte of the two 2-bit pixels of n as two 4-bit pixels.
constexpr uint8_t twoToFourBits[16] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13,
                                       0x20, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32, 0x33};

bool allowedBits(int32_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// ---- 993, 998 ----

Oop primPutImage(Oop receiver, Oop imageObject, Oop position) {
  // Arguments are refused by position, a state by the detail that decoding reports. All checks
  // precede installGraphicsState, so a refused call sends no image.
  int32_t x, y;
  if (!pointValues(position, &x, &y)) return failBadArgument(2);
  DecodedGraphicsState d;
  int detail;
  constexpr int parts = gsClip | gsPaint | gsTranslation;
  if (!decodeGraphicsState(receiver, parts, &d, &detail)) return failBadState(detail);
  ObjectImage made;
  if (!createImage(d.display, imageObject, &made)) return failBadArgument(1);
  // Both terms are 32-bit values, so the sum is formed in 64 bits and cannot wrap back into the
  // 16-bit range that the protocol can carry.
  int64_t ax = (int64_t)x + d.translationX, ay = (int64_t)y + d.translationY;
  if (!inCoordRange(ax) || !inCoordRange(ay)) {
    destroyObjectImage(&made);
    return failBadArgument(2);
  }
  installGraphicsState(receiver, parts, &d, nullptr);
  XImage *image = made.image;
  // The visible rectangle in drawable coordinates, right and bottom exclusive. An image wholly
  // outside the clip leaves it empty; nothing is sent then, yet the primitive still succeeds.
  int64_t left = ax, top = ay, right = ax + image->width, bottom = ay + image->height;
  if (d.hasClip) {
    left = std::max<int64_t>(left, d.clipX), top = std::max<int64_t>(top, d.clipY);
    right = std::min<int64_t>(right, (int64_t)d.clipX + d.clipWidth);
    bottom = std::min<int64_t>(bottom, (int64_t)d.clipY + d.clipHeight);
  }
  if (right > left && bottom > top) {
    // Copying out the visible part pays only when it is less than a third of the image. For a
    // 300x100 image, a visible 90x100 gives 27000 < 30000 and is cut out; 100x100 gives 30000 and
    // the whole image is sent. A failed XSubImage also falls back to the whole image.
    int64_t visible = (right - left) * (bottom - top), whole = (int64_t)image->width * image->height;
    XImage *part = visible * 3 < whole ? XSubImage(image, (int)(left - ax), (int)(top - ay), (unsigned)(right - left),
                                                   (unsigned)(bottom - top))
                                       : nullptr;
    if (part) {
      XPutImage(d.display, d.drawable, d.gc, part, 0, 0, (int)left, (int)top, (unsigned)part->width,
                (unsigned)part->height);
      // The part owns the pixel copy XSubImage made, so it is destroyed with its data, unlike the
      // image made from the object.
      XDestroyImage(part);
    } else if (image->width > 0 && image->height > 0) {
      XPutImage(d.display, d.drawable, d.gc, image, 0, 0, (int)ax, (int)ay, (unsigned)image->width,
                (unsigned)image->height);
    }
  }
  destroyObjectImage(&made);
  pendXwakeup();
  return receiver;
}

Oop primPutBitmap(Oop receiver, Oop imageObject, Oop foreground, Oop background, Oop position) {
  uint32_t fg, bg;
  int32_t x, y;
  if (!oopToQ32(foreground, &fg)) return failBadArgument(2);
  if (!oopToQ32(background, &bg)) return failBadArgument(3);
  if (!pointValues(position, &x, &y)) return failBadArgument(4);
  DecodedGraphicsState d;
  int detail;
  // Paint is not asked for: both colours and the fill style are set on the GC below from the
  // arguments.
  constexpr int parts = gsClip | gsTranslation;
  if (!decodeGraphicsState(receiver, parts, &d, &detail)) return failBadState(detail);
  ObjectImage made;
  if (!createImage(d.display, imageObject, &made)) return failBadArgument(1);
  XImage *image = made.image;
  int64_t ax = (int64_t)x + d.translationX, ay = (int64_t)y + d.translationY;
  // A bitmap is drawn in two colours: only 1-bit images can be.
  if (image->depth != 1) {
    destroyObjectImage(&made);
    return failBadArgument(1);
  }
  if (!inCoordRange(ax) || !inCoordRange(ay)) {
    destroyObjectImage(&made);
    return fail(pfGeneric);
  }
  // In XYBitmap format the server paints 1 bits in the GC's foreground and 0 bits in its
  // background, which is what gives the two pixel arguments their effect.
  image->format = XYBitmap;
  XSetForeground(d.display, d.gc, fg);
  XSetBackground(d.display, d.gc, bg);
  XSetFillStyle(d.display, d.gc, FillSolid);
  installGraphicsState(receiver, parts, &d, nullptr);
  if (image->width > 0 && image->height > 0)
    XPutImage(d.display, d.drawable, d.gc, image, 0, 0, (int)ax, (int)ay, (unsigned)image->width,
              (unsigned)image->height);
  destroyObjectImage(&made);
  pendXwakeup();
  return receiver;
}

// ---- 996 ----

int lowestBit(unsigned long mask) {
  // The zero test is needed because the result of __builtin_ctzl is undefined for 0; an empty mask
  // counts as shift 0. A mask of 0xF800 gives 11.
  if (!mask || (mask & 1)) return 0;
  return __builtin_ctzl(mask);
}

// Answers an array of 1 and a six-slot array holding shift and largest value for red, green and
// blue in turn. A red mask of 0xF800 yields 11 and 31. The leading 1 tells this form from the cell
// table, which starts with 0. Returns 0 when an allocation fails.
Oop trueColourPalette(const XVisualInfo *model) {
  Oop channels = newPointerObject(arrayClassX, 6);
  Oop answer = channels ? newPointerObject(arrayClassX, 2) : 0;
  if (!answer) return 0;
  unsigned long masks[3] = {model->red_mask, model->green_mask, model->blue_mask};
  for (int c = 0; c < 3; c++) {
    int shift = lowestBit(masks[c]);
    slotsOf(hdr(channels))[2 * c] = smallIntegerOop(shift);
    slotsOf(hdr(channels))[2 * c + 1] = cUnsignedToOop((uint32_t)(masks[c] >> shift), 0);
  }
  slotsOf(hdr(answer))[0] = smallIntegerOop(1);
  storeSlot(hdr(answer), 1, channels, reportedPath, __LINE__);
  return answer;
}

// DirectColor counts as true colour here: its pixels are also split into channels by the masks, so
// it is described by them and its colormap is not read.
bool isTrueColour(const XVisualInfo *model) { return model->c_class == TrueColor || model->c_class == DirectColor; }

// The palette of the colormap the display's windows use (the screen's default
// one, or the private copy of useOwnColormap), with the cells the display
// does not hold left nil.
Oop primPalette(Oop receiver) {
  Display *display = displayOfReceiver(receiver);
  DisplayResourceNode *record = display ? findDisplay(display) : nullptr;
  XVisualInfo *model = record ? colourModelOf(display) : nullptr;
  if (!model) return fail(pfGeneric);
  Oop answer = isTrueColour(model) ? trueColourPalette(model)
                                   : getUndecomposedColorPaletteEntries(display, record->colormap,
                                                                        model->colormap_size, record->cellBitmap);
  return answer ? answer : fail(pfGeneric);
}

RegisteredNamedObject xlibReleaseRecord = namedObject("XlibSpecificationRelease", rnIntValue, namedValue(6), nullptr);

}  // namespace

extern "C" {

// Builds an XImage over the bits of an image object, whose slots are bits, width, height, depth
// and bits per pixel. Null means a slot was unusable or Xlib refused, and then out holds nothing
// to release. On success the caller must finish with destroyObjectImage before object memory can
// move, since the data pointer may lead into the object.
XImage *createImage(Display *display, Oop imageObject, ObjectImage *out) {
  out->image = nullptr;
  out->expanded = nullptr;
  XVisualInfo *model = colourModelOf(display);
  if (!model || !isHeapOop(imageObject) || !hasPointers(hdr(imageObject)) || slotCount(hdr(imageObject)) < imageSlots)
    return nullptr;
  Oop *slots = slotsOf(hdr(imageObject));
  Oop bits = slots[0];
  if (!isHeapOop(bits) || hasPointers(hdr(bits))) return nullptr;
  for (int s = 1; s <= 4; s++)
    if (!isSmallInteger(slots[s])) return nullptr;
  int32_t width = smallIntegerValue(slots[1]), height = smallIntegerValue(slots[2]);
  int32_t depth = smallIntegerValue(slots[3]), dataBits = smallIntegerValue(slots[4]);
  // These limits keep the sizes within the protocol's 16-bit fields and the later products within
  // 64 bits. Zero width or height passes, so callers test for an empty image before sending.
  if (width < 0 || width > 65535 || height < 0 || height > 65535 || depth < 1 || depth > 255) return nullptr;
  // The rows the data holds, padded to 32 bits, must all be there.
  if (!allowedBits(dataBits) || dataBits < depth) return nullptr;
  // Ten pixels of 4 bits are 40 bits, which round up to two 32-bit units, or 8 bytes a row.
  uint64_t dataLine = ((uint64_t)width * dataBits + 31) / 32 * 4;
  uint32_t size = byteSize(hdr(bits));
  // The product needs 64 bits: 65535 rows of 65535 32-bit pixels come to about 17 thousand million
  // bytes, which would wrap in 32 bits and pass the test.
  if (dataLine * (uint64_t)height > size) return nullptr;
  auto *data = (char *)bytesOf(hdr(bits));
  XImage *image = XCreateImage(display, model->visual, (unsigned)depth, ZPixmap, 0, data, (unsigned)width,
                               (unsigned)height, 32, 0);
  if (!image) return nullptr;
  // The object's bytes are most significant first on every host; Xlib swaps them when the server
  // wants another order.
  image->byte_order = MSBFirst;
  image->bitmap_bit_order = MSBFirst;
  if (image->bits_per_pixel == 4 && dataBits == 2) {
    // Each expanded row is at most twice as long as its 2-bit row.
    uint32_t line = (uint32_t)image->bytes_per_line;
    // The extra byte keeps the request above zero, since calloc may answer null for an empty image
    // and that would look like exhausted memory.
    auto *expanded = (uint8_t *)calloc((size_t)line * (size_t)height + 1, 1);
    if (!expanded) {
      image->data = nullptr;
      XDestroyImage(image);
      return nullptr;
    }
    for (int32_t r = 0; r < height; r++) {
      const uint8_t *from = (const uint8_t *)data + (uint64_t)r * dataLine;
      uint8_t *to = expanded + (uint64_t)r * line;
      // One source byte makes two output bytes, high half first: 0x1B becomes 0x01 and 0x23. At
      // width 9 a row grows from 4 bytes to 8, so k / 2 stays within the source row.
      for (uint32_t k = 0; k < line; k++) {
        uint8_t b = from[k / 2];
        to[k] = twoToFourBits[k % 2 ? b & 15 : b >> 4];
      }
    }
    image->data = (char *)expanded;
    out->expanded = expanded;
  } else if (image->bits_per_pixel != dataBits) {
    // The image is described as the object stores it, row length included; XPutImage converts the
    // pixels if the server's format for this depth differs.
    image->bits_per_pixel = dataBits;
    image->bytes_per_line = (int)dataLine;
  }
  // Xlib picks its pixel access routines from the fields changed above, so they must be chosen
  // anew before the image is used.
  if (!XInitImage(image)) {
    image->data = nullptr;
    XDestroyImage(image);
    free(out->expanded);
    out->expanded = nullptr;
    return nullptr;
  }
  out->image = image;
  return image;
}

// XDestroyImage would free the data pointer, which may lead into object memory; the expanded copy
// is freed separately. Clearing both fields makes a second call harmless.
void destroyObjectImage(ObjectImage *made) {
  if (made->image) {
    made->image->data = nullptr;
    XDestroyImage(made->image);
  }
  free(made->expanded);
  made->image = nullptr;
  made->expanded = nullptr;
}

// Answers an array of 0 and one entry per cell, each an immutable array of red, green and blue as
// floats from 0 to 1. A null cellMap means every cell is wanted. Returns 0 when an allocation
// fails.
Oop getUndecomposedColorPaletteEntries(Display *display, Colormap colormap, int cells, const uint8_t *cellMap) {
  if (cells < 0) cells = 0;
  Oop answer = newPointerObject(arrayClassX, 2);
  Oop entries = answer ? newPointerObject(arrayClassX, (uint32_t)cells) : 0;
  if (!entries) return 0;
  int screen = DefaultScreen(display);
  XColor white;
  white.pixel = WhitePixel(display, screen);
  XQueryColor(display, DefaultColormap(display, screen), &white);
  // A server that fills only the high byte reports white as 0xFF00. Dividing that by 65535 would
  // give about 0.996, so the high byte is scaled by 255 instead and white comes out as exactly 1.
  bool highByteOnly = white.red == 0xFF00 && white.green == 0xFF00 && white.blue == 0xFF00;
  auto component = [&](unsigned short v) { return highByteOnly ? (float)(v >> 8) / 255.0f : (float)v / 65535.0f; };
  XColor batch[queryBatch];
  for (int first = 0; first < cells; first += queryBatch) {
    // With 300 cells the first round asks for 256 and the second for the remaining 44.
    int n = std::min(queryBatch, cells - first);
    for (int i = 0; i < n; i++) batch[i].pixel = (unsigned long)(first + i);
    XQueryColors(display, colormap, batch, n);
    for (int i = 0; i < n; i++) {
      int pixel = first + i;
      // Bits are numbered from the lowest in each byte: pixel 10 is tested in byte 1 with mask 4.
      if (cellMap && !(cellMap[pixel / 8] & (1 << (pixel % 8)))) continue;
      Oop rgb = newPointerObject(arrayClassX, 3);
      if (!rgb) return 0;
      for (int c = 0; c < 3; c++) {
        unsigned short v = c == 0 ? batch[i].red : c == 1 ? batch[i].green : batch[i].blue;
        Oop f = newFloatObject(sysOop(floatClassX), component(v));
        if (!f) return 0;
        storeSlot(hdr(rgb), (uint32_t)c, f, reportedPath, __LINE__);
      }
      hdr(rgb)->flags |= fImmutable;
      storeSlot(hdr(entries), (uint32_t)pixel, rgb, reportedPath, __LINE__);
    }
  }
  slotsOf(hdr(answer))[0] = smallIntegerOop(0);
  storeSlot(hdr(answer), 1, entries, reportedPath, __LINE__);
  return answer;
}

// The display's own colormap is read with its cell bitmap; another client's
// colormap that the screen shows instead is read whole.
Oop screenPalette(Display *display) {
  // Two empty answers differ: 0 for an unknown display or a failed allocation, nil when the
  // display's own colormap is shown but has no cell bitmap.
  DisplayResourceNode *record = findDisplay(display);
  XVisualInfo *model = record ? colourModelOf(display) : nullptr;
  if (!model) return 0;
  Colormap own = record->colormap, chosen = own;
  int count = 0;
  Colormap *installed = XListInstalledColormaps(display, RootWindow(display, DefaultScreen(display)), &count);
  bool ownShown = false;
  for (int i = 0; installed && i < count; i++) ownShown |= installed[i] == own;
  // When several foreign colormaps are installed, the last one listed is taken. With an empty list
  // the display's own stays chosen.
  if (!ownShown && installed && count > 0) chosen = installed[count - 1];
  if (installed) XFree(installed);
  if (ownShown && !record->cellBitmap) return nilOop();
  return getUndecomposedColorPaletteEntries(display, chosen, model->colormap_size,
                                            chosen == own ? record->cellBitmap : nullptr);
}

// The last number is the count of arguments without the receiver, and must match the function's
// parameters.
void initX11ImagePrims(void) {
  addCPrimitive(993, primPutImage, 2);
  addCPrimitive(998, primPutBitmap, 4);
}

void initWindowPrimitives(void) {
  addCPrimitive(949, primIdentifierString, 0);
  addCPrimitive(996, primPalette, 0);
  initX11GCPrims();
  initX11ImagePrims();
  initX11FontPrims();
  initX11PixmapPrims();
  initX11CanvasPrims();
  initX11AnimationPrims();
  initX11CursPrims();
  initX11EventPrims();
  addRegisteredNamedObject(&xlibReleaseRecord);
}

}  // extern "C"
