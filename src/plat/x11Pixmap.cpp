// Pixmaps, screen queries and pixel reading (900, 901, 971, 946, 947, 950,
// 1100-1105, 1111, 1120).
//
// Every area read is delivered in one canonical layout whatever the server
// sends: ZPixmap, most significant byte first (and for 1 and 2 bits per
// pixel most significant bits first), rows padded to 4 bytes. An image that
// differs only in byte or bit order is converted in place with the byte-order
// helpers; any other is copied pixel by pixel into an image of that layout.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/x11Display.h"
#include "plat/x11Draw.h"
#include "plat/x11Graphics.h"
#include "plat/x11Gui.h"
#include "plat/x11Image.h"
#include "prim/prByteOrder.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Creates and frees pixmaps and bitmaps, answers questions about the screen, and copies pixels
// from a drawable or the screen into byte objects. A creation primitive returns a handle holding
// the drawable, its GC and its display, and the primitives that read or free a drawable start from
// such a handle. The reading primitives share one path: readArea checks the arguments, the area is
// compared with the drawable or screen, readPixels fetches and converts it, and readAnswer pairs
// the two results. initX11PixmapPrims ties the functions to their primitive numbers.
static const char reportedPath[] = "src/plat/x11Pixmap";

namespace {

// X requests carry widths and heights as unsigned 16-bit numbers, so a larger extent would be cut
// down on its way to the server.
constexpr int32_t maxExtent = 65535;
// The first two bound the arguments of primWidgetColour. widgetClasses is also the stride of its
// entry number, so it must agree with the numbering used in x11Resources.
constexpr int widgetRoles = 13, widgetClasses = 11, colourSelector = 2;

// ---- 900, 901, 971: pixmaps ----

Oop newPixmap(Oop receiver, Oop extent, bool oneBit) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver);
  int32_t w, h;
  if (!pointValues(extent, &w, &h) || w < 1 || h < 1 || w > maxExtent || h > maxExtent) return fail(pfBadArgument);
  pdClearAllocErrorFlag(display);
  // The handle is allocated before anything exists on the server, so running out of object memory
  // here leaves no pixmap or GC to give back.
  Oop handle = newBytesObject(byteArrayClassX, drawableHandleBytes);
  if (!handle) return fail(pfNoMemory);
  int screen = DefaultScreen(display);
  unsigned depth = oneBit ? 1 : (unsigned)DefaultDepth(display, screen);
  Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), (unsigned)w, (unsigned)h, depth);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  // The error flag was cleared above, so an error seen here belongs to this creation. Both
  // resources are then released, and XSync makes the server work through those requests, with any
  // errors they raise, before the primitive fails.
  if (pdAllocErrorOccurred(display) || !gc) {
    if (gc) XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    return fail(pfNoHeap);
  }
  noteDrawableGC(display, pixmap, gc);
  DrawableHandle body = {};
  body.drawable = (uint32_t)pixmap;
  body.gc = (uint32_t)(uintptr_t)gc;
  body.display = (uint32_t)(uintptr_t)display;
  body.colorModel = (uint32_t)(uintptr_t)colourModelOf(display);
  body.kind = oneBit ? dkBitmap : dkPixmap;
  memcpy(bytesOf(hdr(handle)), &body, sizeof body);
  return handle;
}

Oop primNewPixmap(Oop receiver, Oop extent) { return newPixmap(receiver, extent, false); }
Oop primNewBitmap(Oop receiver, Oop extent) { return newPixmap(receiver, extent, true); }

Oop primFreePixmap(Oop receiver) {
  GC gc;
  // The handle must unpack and still be usable. Windows are refused because this primitive
  // releases only pixmaps and bitmaps.
  DrawableHandle *h = unpackDrawable(receiver) ? usableDrawable(receiver, &gc) : nullptr;
  if (!h || h->kind == dkWindow) return fail(pfGeneric);
  Display *display = handleDisplay(h);
  // The association made by noteDrawableGC is dropped while the drawable id is still valid, before
  // the server can give that id to something else.
  forgetDrawableGC(display, h->drawable);
  XFreePixmap(display, h->drawable);
  XFreeGC(display, gc);
  // A freed handle names nothing any more.
  memset(h, 0, sizeof *h);
  pendXwakeup();
  return receiver;
}

// ---- 946, 950, 947, 1104, 1105: the display ----

Oop primFlush(Oop receiver) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfGeneric);
  // XFlush only sends the buffered requests and does not wait, unlike the XSync in primSync.
  XFlush(display);
  return receiver;
}

Oop primSync(Oop receiver) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfGeneric);
  // XSync returns once the server has processed every request sent so far, so errors from them
  // have been reported by then. False keeps the queued events.
  XSync(display, False);
  return receiver;
}

// Builds a pointer array from the values in order, or answers 0 when it cannot be allocated.
// Callers turn the 0 into a primitive failure. Slots are numbered from 0 here.
Oop arrayOf(std::initializer_list<Oop> values) {
  Oop a = newPointerObject(arrayClassX, (uint32_t)values.size());
  if (!a) return 0;
  uint32_t i = 0;
  for (Oop v : values) storeSlot(hdr(a), i++, v, reportedPath, __LINE__);
  return a;
}

Oop primScreenBounds(Oop receiver) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfGeneric);
  int screen = DefaultScreen(display);
  // The answer is nested, an array holding one rectangle: a 1920 by 1080 screen gives {{0, 0,
  // 1920, 1080}}.
  Oop bounds = arrayOf({smallIntegerOop(0), smallIntegerOop(0), smallIntegerOop(DisplayWidth(display, screen)),
                        smallIntegerOop(DisplayHeight(display, screen))});
  Oop answer = bounds ? arrayOf({bounds}) : 0;
  return answer ? answer : fail(pfGeneric);
}

// Takes the first format, in the order the server lists them, whose depth is at least the one
// asked for. With formats of depth 1 at 1 bit and depth 24 at 32 bits, depth 8 gives 32. The
// answer is 0 when there is no such format or no list, which depthAnswer treats as failure.
int bitsPerPixelOfDepth(Display *display, int depth) {
  int count = 0;
  XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
  int bits = 0;
  for (int i = 0; formats && i < count; i++)
    if (formats[i].depth >= depth) {
      bits = formats[i].bits_per_pixel;
      break;
    }
  if (formats) XFree(formats);
  return bits;
}

Oop depthAnswer(Oop receiver, bool oneBit) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfGeneric);
  int depth = oneBit ? 1 : DefaultDepth(display, DefaultScreen(display));
  int bits = bitsPerPixelOfDepth(display, depth);
  if (!bits) return fail(pfGeneric);
  Oop answer = arrayOf({smallIntegerOop(depth), smallIntegerOop(bits)});
  return answer ? answer : fail(pfGeneric);
}

Oop primScreenDepth(Oop receiver) { return depthAnswer(receiver, false); }
Oop primBitmapDepth(Oop receiver) { return depthAnswer(receiver, true); }

// ---- 1100-1103: reading pixels ----

bool msbFirst(const XImage *image) { return image->byte_order == MSBFirst && image->bitmap_bit_order == MSBFirst; }
bool allowedBits(int bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// A copy of the image in the canonical layout, pixel by pixel; null when
// it cannot be made.
XImage *repackedImage(Display *display, XImage *image) {
  int depth = image->depth;
  // Depth 1 stays at 1 bit, depths 2 to 4 take 4 bits, and larger depths round up to whole bytes:
  // 5 gives 8, 15 gives 16 and 24 gives 24.
  int bits = depth == 1 ? 1 : depth > 4 ? (depth + 7) / 8 * 8 : 4;
  // Rows round up to whole 32-bit units: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 is 8
  // units, so 32 bytes.
  size_t bytesPerLine = ((size_t)image->width * bits + 31) / 32 * 4;
  char *data = (char *)calloc(bytesPerLine * (size_t)image->height + 1, 1);
  if (!data) return nullptr;
  XImage *copy = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), (unsigned)depth, ZPixmap, 0,
                              data, (unsigned)image->width, (unsigned)image->height, 32, (int)bytesPerLine);
  // Once XCreateImage succeeds the image owns the data and XDestroyImage frees both. On failure
  // the data is still ours to free.
  if (!copy) {
    free(data);
    return nullptr;
  }
  copy->byte_order = MSBFirst;
  copy->bitmap_bit_order = MSBFirst;
  copy->bits_per_pixel = bits;
  copy->bytes_per_line = (int)bytesPerLine;
  // XCreateImage set the image up for the display's own layout. After the fields are overwritten,
  // XInitImage must choose the pixel routines again, before the first XPutPixel.
  XInitImage(copy);
  for (int y = 0; y < image->height; y++)
    for (int x = 0; x < image->width; x++) XPutPixel(copy, x, y, XGetPixel(image, x, y));
  return copy;
}

// Brings the image into the canonical layout, in place when only the order
// differs; answers the image to read (the same or a new one).
XImage *canonicalImage(Display *display, XImage *image) {
  int bits = image->bits_per_pixel;
  auto *data = (uint8_t *)image->data;
  uint32_t length = (uint32_t)image->bytes_per_line * (uint32_t)image->height;
  // In-place conversion needs rows already padded to 4 bytes and a pixel size that has a swap
  // helper. Anything else falls through to repackedImage.
  if (image->bytes_per_line % 4 == 0 && allowedBits(bits)) {
    if (msbFirst(image) || bits == 8 || (bits >= 2 && image->byte_order == MSBFirst)) return image;
    switch (bits) {
      case 1: reverseBitsInData(data, length); return image;
      case 2: swapFourQ2s(data, length); return image;
      case 4: swapTwoQ4s(data, length); return image;
      case 16: swapTwoQ8s(data, length); return image;
      // Triples do not fill a padded row evenly: 5 pixels take 15 bytes in a 16-byte row. The
      // helper is therefore given the row length and height, so that triples can start afresh on
      // each row.
      case 24: swapThreeQ8s(data, (uint32_t)image->bytes_per_line, (uint32_t)image->height); return image;
      case 32: swapFourQ8s(data, length); return image;
    }
  }
  return repackedImage(display, image);
}

// Checked and unpacked arguments of a read. start is the 1-based index of the first buffer byte to
// write.
struct Area {
  int32_t x, y, width, height, start;
  Oop buffer;
};

// The argument checks common to 1100-1103; false for a bad argument.
bool readArea(Oop x, Oop y, Oop width, Oop height, Oop buffer, Oop start, Area *a) {
  if (!isSmallInteger(x) || !isSmallInteger(y) || !isSmallInteger(width) || !isSmallInteger(height) ||
      !isSmallInteger(start))
    return false;
  a->x = smallIntegerValue(x), a->y = smallIntegerValue(y);
  a->width = smallIntegerValue(width), a->height = smallIntegerValue(height);
  a->start = smallIntegerValue(start);
  a->buffer = buffer;
  if (a->x < 0 || a->y < 0 || a->x > coordMax || a->y > coordMax) return false;
  if (a->width < 0 || a->height < 0 || a->width > maxExtent || a->height > maxExtent) return false;
  if (a->start < 1) return false;
  // Raw bytes are copied straight into the buffer, so it must be a heap object without pointer
  // slots, where pixels could be taken for object references, and it must not be immutable.
  return isHeapOop(buffer) && !hasPointers(hdr(buffer)) && !isImmutableObj(hdr(buffer));
}

// Reads the area of a drawable into the buffer; false when it cannot.
bool readPixels(Display *display, Drawable drawable, const Area &a) {
  // An empty area succeeds without asking the server and leaves the buffer untouched.
  if (a.width == 0 || a.height == 0) return true;
  XImage *image = XGetImage(display, drawable, a.x, a.y, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!image) return false;
  XImage *canonical = canonicalImage(display, image);
  bool done = false;
  if (canonical) {
    uint64_t length = (uint64_t)canonical->bytes_per_line * (uint64_t)canonical->height;
    // The whole converted image must fit behind the start index. An area 10 pixels wide and 2 high
    // at 32 bits takes 80 bytes, so with start 5 the buffer needs 84. If it is too small nothing
    // is written.
    if ((uint64_t)byteSize(hdr(a.buffer)) >= length + (uint64_t)a.start - 1) {
      memcpy(bytesOf(hdr(a.buffer)) + a.start - 1, canonical->data, (size_t)length);
      done = true;
    }
    // canonicalImage may hand back the image it was given, so the copy is destroyed separately
    // only when it is a different one.
    if (canonical != image) XDestroyImage(canonical);
  }
  XDestroyImage(image);
  return done;
}

// Asks the server for the current size, since XGetImage raises an error for an area outside the
// drawable. An area at x 600 with width 100 fails on a drawable 640 wide. The sums are 64-bit and
// cannot wrap, and the depth is passed back for making a matching pixmap.
bool fitsDrawable(Display *display, Drawable drawable, const Area &a, unsigned *depth) {
  Window root;
  int gx, gy;
  unsigned w, h, border;
  if (!XGetGeometry(display, drawable, &root, &gx, &gy, &w, &h, &border, depth)) return false;
  return (int64_t)a.x + a.width <= (int64_t)w && (int64_t)a.y + a.height <= (int64_t)h;
}

Oop readAnswer(Oop first, Oop second) {
  // Passes on a failed allocation of the first element, so callers can nest the allocation in the
  // call and test one result.
  if (!first) return 0;
  Oop answer = arrayOf({first, second});
  pendXwakeup();
  return answer;
}

Oop primReadDrawable(Oop receiver, Oop x, Oop y, Oop width, Oop height, Oop buffer, Oop start) {
  Area a;
  DrawableHandle *h = unpackDrawable(receiver) ? usableDrawable(receiver, nullptr) : nullptr;
  if (!h || !readArea(x, y, width, height, buffer, start, &a)) return fail(pfGeneric);
  Display *display = handleDisplay(h);
  Drawable drawable = h->drawable;
  unsigned depth;
  if (!fitsDrawable(display, drawable, a, &depth) || !readPixels(display, drawable, a)) return fail(pfGeneric);
  Oop answer = readAnswer(newPointerObject(arrayClassX, 0), nilOop());
  return answer ? answer : fail(pfGeneric);
}

Oop primReadDrawableCopy(Oop receiver, Oop x, Oop y, Oop width, Oop height, Oop buffer, Oop start) {
  Area a;
  DrawableHandle *h = unpackDrawable(receiver) ? usableDrawable(receiver, nullptr) : nullptr;
  if (!h || !readArea(x, y, width, height, buffer, start, &a)) return fail(pfGeneric);
  Display *display = handleDisplay(h);
  Drawable drawable = h->drawable;
  int kind = h->kind;
  unsigned depth;
  // The pixmap below needs a size of at least 1 by 1, so an empty area fails here, although
  // primReadDrawable accepts it.
  if (!fitsDrawable(display, drawable, a, &depth) || a.width == 0 || a.height == 0) return fail(pfGeneric);
  pdClearAllocErrorFlag(display);
  Pixmap pixmap = XCreatePixmap(display, drawable, (unsigned)a.width, (unsigned)a.height, depth);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  if (pdAllocErrorOccurred(display) || !gc) {
    if (gc) XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    return fail(pfGeneric);
  }
  // The area lands at 0, 0 of the temporary pixmap, which is why the read below uses a copy of the
  // area with its origin reset. The result of the copy becomes the first element of the answer.
  Oop exposures = copyRectArea(display, drawable, pixmap, gc, a.x, a.y, a.width, a.height, 0, 0, 0, 0, kind);
  XFreeGC(display, gc);
  Area whole = a;
  whole.x = whole.y = 0;
  bool read = exposures && readPixels(display, pixmap, whole);
  XFreePixmap(display, pixmap);
  if (!read) return fail(pfGeneric);
  Oop answer = readAnswer(exposures, nilOop());
  return answer ? answer : fail(pfGeneric);
}

Oop primReadScreen(Oop receiver, Oop x, Oop y, Oop width, Oop height, Oop buffer, Oop start) {
  Area a;
  Display *display = displayOfReceiver(receiver);
  if (!display || !readArea(x, y, width, height, buffer, start, &a)) return fail(pfGeneric);
  int screen = DefaultScreen(display);
  if ((int64_t)a.x + a.width > DisplayWidth(display, screen) || (int64_t)a.y + a.height > DisplayHeight(display, screen))
    return fail(pfGeneric);
  // The grab is released on every path before anything can fail.
  XGrabServer(display);
  // While the server is grabbed no other client can draw or change colours, so the pixels and the
  // palette belong to the same moment.
  bool read = readPixels(display, RootWindow(display, screen), a);
  Oop palette = read ? screenPalette(display) : 0;
  XUngrabServer(display);
  // The ungrab would otherwise wait in Xlib's output buffer and keep all other clients blocked.
  XFlush(display);
  if (!read || !palette) return fail(pfGeneric);
  Oop answer = readAnswer(newPointerObject(arrayClassX, 0), palette);
  return answer ? answer : fail(pfGeneric);
}

// ---- 1111, 1120 ----

Oop primWindowAt(Oop receiver, Oop x, Oop y) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver);
  if (!isSmallInteger(x) || !isSmallInteger(y) || !inCoordRange(smallIntegerValue(x)) ||
      !inCoordRange(smallIntegerValue(y)))
    return fail(pfBadArgument);
  Window root = RootWindow(display, DefaultScreen(display)), destination = root, child = None;
  int px = smallIntegerValue(x), py = smallIntegerValue(y), tx, ty;
  // Each round asks which child of the current window holds the point and steps into it, until
  // there is none. The point is given in root coordinates each time. If no step is taken, only the
  // root is there and the answer is nil.
  while (XTranslateCoordinates(display, root, destination, px, py, &tx, &ty, &child) && child != None)
    destination = child;
  if (destination == root) return nilOop();
  Oop id = cUnsignedToOop((uint32_t)destination, 0);
  return id ? id : fail(pfNoMemory);
}

// The widget colours come from the resource database (x11Resources).
Oop primWidgetColour(Oop receiver, Oop role, Oop widget, Oop selector) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver);
  if (!isSmallInteger(role) || !isSmallInteger(widget) || !isSmallInteger(selector)) return fail(pfBadArgument);
  int32_t r = smallIntegerValue(role), w = smallIntegerValue(widget);
  if (r < 0 || r >= widgetRoles || w < 0 || w >= widgetClasses) return fail(pfBadArgument);
  unsigned long pixel;
  // Entries are numbered row by row: role 2 with widget class 4 is 2 * 11 + 4 = 26. Another
  // selector, or a colour that no resource set, is answered with nil and is not a failure.
  if (smallIntegerValue(selector) != colourSelector || !widgetColourOf(display, r * widgetClasses + w, &pixel))
    return nilOop();
  Oop answer = cUnsignedToOop((uint32_t)pixel, 0);
  return answer ? answer : fail(pfNoMemory);
}

}  // namespace

extern "C" {

void initX11PixmapPrims(void) {
  // The last number counts the arguments without the receiver and must match the function's
  // parameters.
  addCPrimitive(900, primNewPixmap, 1);
  addCPrimitive(901, primNewBitmap, 1);
  addCPrimitive(971, primFreePixmap, 0);
  addCPrimitive(946, primFlush, 0);
  addCPrimitive(950, primSync, 0);
  addCPrimitive(947, primScreenBounds, 0);
  addCPrimitive(1104, primScreenDepth, 0);
  addCPrimitive(1105, primBitmapDepth, 0);
  // 1100 and 1101 share one function.
  addCPrimitive(1100, primReadDrawable, 6);
  addCPrimitive(1101, primReadDrawable, 6);
  addCPrimitive(1102, primReadDrawableCopy, 6);
  addCPrimitive(1103, primReadScreen, 6);
  addCPrimitive(1111, primWindowAt, 2);
  addCPrimitive(1120, primWidgetColour, 3);
}

}  // extern "C"
