// Cursors: made from a one-bit image and mask with two colours (904), made
// the display's current cursor (707, defined on every registered window and
// on each one created later) and freed (708).
//
// A cursor handle is an 8-byte ByteArray {cursor id, Display pointer} kept as
// the second instance variable of the image's cursor object; the Display is
// used only when it names an open connection. Freeing zeroes the handle, but
// the image may keep a copy of it: a handle names a cursor only while the
// pair is among those 904 made and 708 has not freed, so that a stale copy
// never makes a freed cursor the display's current one.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstring>

#include "ext/exLiveSet.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/x11Display.h"
#include "plat/x11Gui.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr int maxCursorSide = 32;

struct CursorHandle {
  uint32_t cursor;
  uint32_t display;
  bool operator==(const CursorHandle &other) const { return cursor == other.cursor && display == other.display; }
};

LiveSet<CursorHandle> liveCursors;  // made by 904, not yet freed by 708

CursorHandle *handleOf(Oop receiver) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 2) return nullptr;
  Oop handle = slotsOf(hdr(receiver))[1];
  if (!isHeapOop(handle) || hasPointers(hdr(handle)) || byteSize(hdr(handle)) < sizeof(CursorHandle)) return nullptr;
  auto *h = (CursorHandle *)bytesOf(hdr(handle));
  if (!h->cursor || !liveCursors.has(*h) || !xDisplayInRegistry((Display *)(uintptr_t)h->display)) return nullptr;
  return h;
}

// A cursor colour: three 32-bit floats red, green, blue in 0..1.
bool colorOf(Oop object, XColor &color) {
  if (!isHeapOop(object) || hasPointers(hdr(object)) || byteSize(hdr(object)) != 12) return false;
  float rgb[3];
  memcpy(rgb, bytesOf(hdr(object)), sizeof rgb);
  unsigned short *channels[3] = {&color.red, &color.green, &color.blue};
  for (int i = 0; i < 3; i++) {
    if (!(rgb[i] >= 0.0f && rgb[i] <= 1.0f)) return false;
    *channels[i] = (unsigned short)floor(rgb[i] * 65535.0 + 0.5);
  }
  color.flags = DoRed | DoGreen | DoBlue;
  return true;
}

// A one-bit image object: bits (rows padded to 32 bits, most significant bit
// first), width, height, depth 1, bits per pixel 1.
struct Bitmap {
  char *bits;
  int width, height;
};

bool bitmapOf(Oop image, Bitmap &bitmap) {
  if (!isHeapOop(image) || !hasPointers(hdr(image)) || slotCount(hdr(image)) < 5) return false;
  Oop *slots = slotsOf(hdr(image));
  Oop bits = slots[0];
  if (!isHeapOop(bits) || hasPointers(hdr(bits))) return false;
  for (int i = 1; i <= 4; i++)
    if (!isSmallInteger(slots[i])) return false;
  int width = smallIntegerValue(slots[1]), height = smallIntegerValue(slots[2]);
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return false;
  if (smallIntegerValue(slots[3]) != 1 || smallIntegerValue(slots[4]) != 1) return false;
  uint32_t rowBytes = (uint32_t)(width + 31) / 32 * 4;
  if (byteSize(hdr(bits)) < rowBytes * (uint32_t)height) return false;
  bitmap = {(char *)bytesOf(hdr(bits)), width, height};
  return true;
}

void putBitmap(Display *display, Pixmap pixmap, GC gc, const Bitmap &bitmap) {
  XImage *image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 1, XYBitmap, 0, bitmap.bits,
                               (unsigned)bitmap.width, (unsigned)bitmap.height, 32, 0);
  if (!image) return;
  image->byte_order = MSBFirst;
  image->bitmap_bit_order = MSBFirst;
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, (unsigned)bitmap.width, (unsigned)bitmap.height);
  image->data = nullptr;  // the bits belong to the image object
  XDestroyImage(image);
}

Oop primCreateCursor(Oop receiver, Oop imageObject, Oop maskObject, Oop hotX, Oop hotY, Oop foreground,
                     Oop background) {
  Display *display = displayOfReceiver(receiver);
  XColor fg{}, bg{};
  Bitmap image, mask;
  if (!display || !isSmallInteger(hotX) || !isSmallInteger(hotY) || !colorOf(foreground, fg) ||
      !colorOf(background, bg) || !bitmapOf(imageObject, image) || !bitmapOf(maskObject, mask))
    return fail(pfGeneric);
  if (mask.width < image.width || mask.height < image.height || mask.width > maxCursorSide ||
      mask.height > maxCursorSide)
    return fail(pfGeneric);
  int x = smallIntegerValue(hotX), y = smallIntegerValue(hotY);
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return fail(pfGeneric);  // else the server refuses it
  Oop cls = sysOop(byteArrayClassX);
  ObjectHeader *h = allocInEdenUnderLimit(cls, sizeof(CursorHandle), flagsBytes);
  if (!h) h = allocSmallObj(cls, 0, sizeof(CursorHandle), flagsBytes, noFill);
  if (!h) return fail(pfGeneric);
  Window root = DefaultRootWindow(display);
  Pixmap maskPixmap = XCreatePixmap(display, root, (unsigned)mask.width, (unsigned)mask.height, 1);
  // The server wants source and mask of one size: the image goes into the
  // top left corner of a cleared source as large as the mask.
  Pixmap sourcePixmap = XCreatePixmap(display, root, (unsigned)mask.width, (unsigned)mask.height, 1);
  XGCValues values{};
  values.function = GXcopy;
  values.foreground = 1;
  values.background = 0;
  values.graphics_exposures = False;
  GC gc = XCreateGC(display, sourcePixmap, GCFunction | GCForeground | GCBackground | GCGraphicsExposures, &values);
  XSetForeground(display, gc, 0);
  XFillRectangle(display, sourcePixmap, gc, 0, 0, (unsigned)mask.width, (unsigned)mask.height);
  XSetForeground(display, gc, 1);
  putBitmap(display, sourcePixmap, gc, image);
  putBitmap(display, maskPixmap, gc, mask);
  XFreeGC(display, gc);
  Cursor cursor = XCreatePixmapCursor(display, sourcePixmap, maskPixmap, &fg, &bg, (unsigned)x, (unsigned)y);
  XFreePixmap(display, sourcePixmap);
  XFreePixmap(display, maskPixmap);
  CursorHandle handle{(uint32_t)cursor, (uint32_t)(uintptr_t)display};
  memcpy(bytesOf(h), &handle, sizeof handle);
  liveCursors.add(handle);
  pendXwakeup();
  return oopOf(h);
}

Oop primSetCursor(Oop receiver) {
  CursorHandle *h = handleOf(receiver);
  if (!h) return fail(pfGeneric);
  auto *display = (Display *)(uintptr_t)h->display;
  setXCursor(display, h->cursor);
  XFlush(display);
  return receiver;
}

Oop primFreeCursor(Oop receiver) {
  CursorHandle *h = handleOf(receiver);
  if (!h) return fail(pfGeneric);
  auto *display = (Display *)(uintptr_t)h->display;
  DisplayResourceNode *record = findDisplay(display);
  // A freed cursor is no longer the current one, nor any window's.
  if (record->cursor == h->cursor) record->cursor = 0;
  noteUndefinedCursor(display, h->cursor);
  XFreeCursor(display, h->cursor);
  liveCursors.take(*h);
  h->cursor = 0;
  pendXwakeup();
  return receiver;
}

}  // namespace

extern "C" void initX11CursPrims(void) {
  addCPrimitive(904, primCreateCursor, 6);
  addCPrimitive(707, primSetCursor, 0);
  addCPrimitive(708, primFreeCursor, 0);
}
