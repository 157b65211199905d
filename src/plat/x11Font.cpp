// X core fonts and text: loading and releasing fonts (908, 980), listing
// font names (977, 978), character widths (916), text extents (973, 974) and
// drawing byte and two-byte strings (957, 975, 976).
//
// A FontHandle is an 8-byte ByteArray {XFontStruct *, Display *}. The image
// can forge one, so the structure is used only while it is in the list of
// fonts loaded and not released; releasing a font zeroes its handle, so a
// graphics state that still names it fails cleanly instead of reaching
// freed memory. Text goes to the server in runs of at most 1024 characters.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <algorithm>
#include <cstring>

#include "ext/exConvert.h"
#include "ext/exOsPrim.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/x11Display.h"
#include "plat/x11Graphics.h"
#include "plat/x11Gui.h"
#include "plat/x11Image.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/plat/x11Font";

namespace {

constexpr uint32_t fontHandleBytes = 8;
constexpr int runLength = 1024;
constexpr int maxFontNames = 10000;
constexpr uint32_t translationTableBytes = 512;
constexpr int pfCoordinateOverflow = 19;
constexpr int partsText = gsClip | gsFont | gsPaint | gsTranslation;  // 0x3B

bool isBytes(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }

// The font structure of a font object's handle; null when released,
// forged, or not a handle at all.
XFontStruct *fontOf(Oop fontObject, Oop *handleOut = nullptr) {
  if (!isHeapOop(fontObject) || !hasPointers(hdr(fontObject)) || slotCount(hdr(fontObject)) < 1) return nullptr;
  Oop handle = slotsOf(hdr(fontObject))[0];
  if (!isBytes(handle) || byteSize(hdr(handle)) < fontHandleBytes) return nullptr;
  uint32_t word;
  memcpy(&word, bytesOf(hdr(handle)), 4);
  auto *font = (XFontStruct *)(uintptr_t)word;
  if (!font || !displayOfLoadedFont(font)) return nullptr;
  if (handleOut) *handleOut = handle;
  return font;
}

// A font object whose slot 0 is no byte handle (nil after release).
bool hasNoHandle(Oop fontObject) {
  if (!isHeapOop(fontObject) || !hasPointers(hdr(fontObject)) || slotCount(hdr(fontObject)) < 1) return true;
  return !isBytes(slotsOf(hdr(fontObject))[0]);
}

// ---- 908, 980: loading and releasing ----

Oop primLoadFont(Oop receiver, Oop name) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver);
  char buffer[257];
  // A NUL inside would make the server see another, shorter name.
  if (!osStringOf(name, buffer, sizeof buffer - 1)) return fail(pfBadArgument);
  // Both objects exist before the server is asked, so no loaded font is lost.
  Oop handle = newBytesObject(byteArrayClassX, fontHandleBytes);
  Oop answer = handle ? newPointerObject(arrayClassX, 3) : 0;
  if (!answer) return fail(pfNoMemory);
  XFontStruct *font = XLoadQueryFont(display, buffer);
  if (!font) return fail(pfUnknownName);
  noteLoadedFont(font, display);
  uint32_t words[2] = {(uint32_t)(uintptr_t)font, (uint32_t)(uintptr_t)display};
  memcpy(bytesOf(hdr(handle)), words, sizeof words);
  storeSlot(hdr(answer), 0, handle, reportedPath, __LINE__);
  slotsOf(hdr(answer))[1] = smallIntegerOop(font->ascent);
  slotsOf(hdr(answer))[2] = smallIntegerOop(font->descent);
  pendXwakeup();
  return answer;
}

Oop primReleaseFont(Oop receiver) {
  Oop handle;
  XFontStruct *font = fontOf(receiver, &handle);
  if (!font) return fail(pfBadReceiver);
  Display *display = displayOfLoadedFont(font);
  forgetLoadedFont(font);
  XFreeFont(display, font);
  memset(bytesOf(hdr(handle)), 0, fontHandleBytes);
  slotsOf(hdr(receiver))[0] = nilOop();
  pendXwakeup();
  return receiver;
}

// ---- 977, 978: listing ----

Oop listFonts(Display *display, const char *pattern) {
  int count = 0;
  char **names = XListFonts(display, pattern, maxFontNames, &count);
  if (!names || count <= 0) {
    if (names) XFreeFontNames(names);
    return fail(pfUnknownName);
  }
  Oop answer = newPointerObject(arrayClassX, (uint32_t)count);
  for (int i = 0; answer && i < count; i++) {
    Oop s = STStringWithSize(names[i], (uint32_t)strlen(names[i]));
    if (!s) answer = 0;
    else storeSlot(hdr(answer), (uint32_t)i, s, reportedPath, __LINE__);
  }
  XFreeFontNames(names);
  return answer ? answer : fail(pfNoMemory);
}

Oop primListFonts(Oop receiver, Oop pattern) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver);
  char buffer[256];
  if (!osStringOf(pattern, buffer, sizeof buffer - 1)) return fail(pfBadArgument);
  return listFonts(display, buffer);
}

Oop primListAllFonts(Oop receiver) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver);
  int xlfdOnly = 1;
  getBooleanX11Resource(display, "xlfdOnly", "XLFDOnly", &xlfdOnly);
  return listFonts(display, xlfdOnly ? "-*" : "*");
}

// ---- 916: character widths ----

int widthOfCode(const XFontStruct *f, uint32_t code) {
  if (!f->per_char) return f->max_bounds.width;
  uint32_t min2 = f->min_char_or_byte2, max2 = f->max_char_or_byte2;
  uint32_t min1 = f->min_byte1, max1 = f->max_byte1;
  if (min1 == 0 && max1 == 0) return code >= min2 && code <= max2 ? f->per_char[code - min2].width : 0;
  uint32_t low = code & 0xFF;
  if (code < min1 * 256 + min2 || code > max1 * 256 + max2 || low < min2 || low > max2) return 0;
  return f->per_char[(low - min2) + (max2 - min2 + 1) * (code / 256 - min1)].width;
}

Oop primCharacterWidths(Oop receiver, Oop first, Oop widths) {
  if (hasNoHandle(receiver)) return fail(pfBadReceiver);
  // The widths go into an Array that may be written: any other pointer
  // object could be a class, a context or a process whose slots the engine
  // relies on.
  if (!isSmallInteger(first) || smallIntegerValue(first) < 0 || !isHeapOop(widths) ||
      !hasPointers(hdr(widths)) || !isKindOf(widths, sysOop(arrayClassX)) || isImmutableObj(hdr(widths)))
    return fail(pfBadArgument);
  XFontStruct *f = fontOf(receiver);
  if (!f) return fail(pfBadReceiver);
  uint32_t max1 = f->max_byte1, max2 = f->max_char_or_byte2;
  uint32_t limit = max1 ? (max1 + 1) * 256 : (max2 + 256) / 256 * 256;
  uint32_t code = (uint32_t)smallIntegerValue(first);
  uint32_t n = slotCount(hdr(widths));
  Oop *slots = slotsOf(hdr(widths));
  for (uint32_t k = 0; k < n; k++) slots[k] = smallIntegerOop(code > limit ? 0 : widthOfCode(f, code + k));
  return receiver;
}

// ---- 973, 974: extents ----

struct TextRun {
  const uint8_t *bytes;  // the string's body (a byte string) or its 16-bit units
  int32_t start, stop;   // 1-based, inclusive
  const uint8_t *table;  // null for two-byte strings
};

// The characters of a string from start to stop; false for bad arguments.
bool textArguments(Oop string, Oop start, Oop stop, Oop table, bool twoByte, TextRun *run) {
  if (!isBytes(string) || !isSmallInteger(start) || !isSmallInteger(stop)) return false;
  uint32_t size = byteSize(hdr(string)) / (twoByte ? 2 : 1);
  int32_t first = smallIntegerValue(start), last = smallIntegerValue(stop);
  if (first < 1 || last < first || (uint32_t)last > size) return false;
  run->bytes = bytesOf(hdr(string));
  run->start = first, run->stop = last;
  run->table = nullptr;
  if (!twoByte) {
    if (!isBytes(table) || byteSize(hdr(table)) < translationTableBytes) return false;
    run->table = bytesOf(hdr(table));
  }
  return true;
}

// Fills buffer with up to runLength characters from index i; false when a
// byte maps to a code of 256 or more.
bool mapRun(const TextRun &run, int32_t i, int n, char *bytes, XChar2b *units) {
  for (int k = 0; k < n; k++) {
    if (run.table) {
      uint16_t code;
      memcpy(&code, run.table + 2 * run.bytes[i - 1 + k], 2);
      if (code >= 256) return false;
      bytes[k] = (char)code;
    } else {
      uint16_t code;
      memcpy(&code, run.bytes + 2 * (i - 1 + k), 2);
      units[k].byte1 = (unsigned char)(code >> 8);
      units[k].byte2 = (unsigned char)(code & 0xFF);
    }
  }
  return true;
}

Oop extentPrimitive(Oop receiver, Oop string, Oop start, Oop stop, Oop table, bool twoByte) {
  TextRun run;
  if (!textArguments(string, start, stop, table, twoByte, &run)) return fail(pfBadArgument);
  if (!fontOf(receiver)) return fail(pfBadReceiver);
  Oop point = newPointerObject(pointClassX, 2);
  if (!point) return fail(pfNoMemory);
  // The allocation may not move anything, but the bodies are taken afresh.
  textArguments(string, start, stop, table, twoByte, &run);
  XFontStruct *font = fontOf(receiver);
  char bytes[runLength];
  XChar2b units[runLength];
  int64_t width = 0;
  int ascent = 0, descent = 0;
  for (int32_t i = run.start; i <= run.stop; i += runLength) {
    int n = std::min<int32_t>(runLength, run.stop - i + 1);
    if (!mapRun(run, i, n, bytes, units)) return fail(pfBadArgument);
    int direction, a, d;
    XCharStruct overall;
    if (twoByte)
      XTextExtents16(font, units, n, &direction, &a, &d, &overall);
    else
      XTextExtents(font, bytes, n, &direction, &a, &d, &overall);
    width += overall.width;
    ascent = i == run.start ? overall.ascent : std::max<int>(ascent, overall.ascent);
    descent = i == run.start ? overall.descent : std::max<int>(descent, overall.descent);
  }
  int64_t height = (int64_t)ascent + descent;
  Oop x = cSignedToOop((uint32_t)width, (uint32_t)(width >> 32));
  Oop y = x ? cSignedToOop((uint32_t)height, (uint32_t)(height >> 32)) : 0;
  if (!y) return fail(pfNoMemory);
  storeSlot(hdr(point), 0, x, reportedPath, __LINE__);
  storeSlot(hdr(point), 1, y, reportedPath, __LINE__);
  return point;
}

Oop primByteStringExtent(Oop receiver, Oop string, Oop start, Oop stop, Oop table) {
  return extentPrimitive(receiver, string, start, stop, table, false);
}
Oop primTwoByteStringExtent(Oop receiver, Oop string, Oop start, Oop stop) {
  return extentPrimitive(receiver, string, start, stop, 0, true);
}

// ---- 957, 975, 976: drawing ----

Oop drawPrimitive(Oop receiver, Oop string, Oop start, Oop stop, Oop position, Oop table, bool twoByte) {
  TextRun run;
  int32_t px, py;
  if (!textArguments(string, start, stop, table, twoByte, &run) || !pointValues(position, &px, &py))
    return fail(pfBadArgument);
  DecodedGraphicsState d;
  int detail;
  if (!decodeGraphicsState(receiver, partsText, &d, &detail)) return failBadState(detail);
  int64_t x = (int64_t)px + d.translationX, y = (int64_t)py + d.translationY;
  if (!inCoordRange(x) || !inCoordRange(y)) return fail(pfBadArgument);
  char bytes[runLength];
  XChar2b units[runLength];
  int first = std::min<int32_t>(runLength, run.stop - run.start + 1);
  if (!mapRun(run, run.start, first, bytes, units)) return fail(pfBadArgument);
  installGraphicsState(receiver, partsText, &d, nullptr);
  for (int32_t i = run.start; i <= run.stop; i += runLength) {
    int n = std::min<int32_t>(runLength, run.stop - i + 1);
    if (i != run.start && !mapRun(run, i, n, bytes, units)) return fail(pfBadArgument);
    if (twoByte)
      XDrawString16(d.display, d.drawable, d.gc, (int)x, (int)y, units, n);
    else
      XDrawString(d.display, d.drawable, d.gc, (int)x, (int)y, bytes, n);
    if (i + n <= run.stop) {
      x += twoByte ? XTextWidth16(d.font, units, n) : XTextWidth(d.font, bytes, n);
      if (!inCoordRange(x)) {
        pendXwakeup();
        return fail(pfCoordinateOverflow);
      }
    }
  }
  pendXwakeup();
  return receiver;
}

Oop primDrawByteString(Oop receiver, Oop string, Oop start, Oop stop, Oop position, Oop table) {
  return drawPrimitive(receiver, string, start, stop, position, table, false);
}
Oop primDrawTwoByteString(Oop receiver, Oop string, Oop start, Oop stop, Oop position) {
  return drawPrimitive(receiver, string, start, stop, position, 0, true);
}

Oop primDrawCharacter(Oop receiver, Oop code, Oop position) {
  int32_t px, py;
  if (!isSmallInteger(code) || smallIntegerValue(code) < 0 || smallIntegerValue(code) > 65535 ||
      !pointValues(position, &px, &py))
    return fail(pfBadArgument);
  DecodedGraphicsState d;
  int detail;
  if (!decodeGraphicsState(receiver, partsText, &d, &detail)) return failBadState(detail);
  int64_t x = (int64_t)px + d.translationX, y = (int64_t)py + d.translationY;
  if (!inCoordRange(x) || !inCoordRange(y)) return fail(pfBadArgument);
  installGraphicsState(receiver, partsText, &d, nullptr);
  int32_t c = smallIntegerValue(code);
  XChar2b unit = {(unsigned char)(c / 256), (unsigned char)(c % 256)};
  XDrawString16(d.display, d.drawable, d.gc, (int)x, (int)y, &unit, 1);
  pendXwakeup();
  return receiver;
}

}  // namespace

extern "C" {

void initX11FontPrims(void) {
  addCPrimitive(908, primLoadFont, 1);
  addCPrimitive(980, primReleaseFont, 0);
  addCPrimitive(978, primListFonts, 1);
  addCPrimitive(977, primListAllFonts, 0);
  addCPrimitive(916, primCharacterWidths, 2);
  addCPrimitive(974, primByteStringExtent, 4);
  addCPrimitive(973, primTwoByteStringExtent, 3);
  addCPrimitive(957, primDrawByteString, 5);
  addCPrimitive(975, primDrawTwoByteString, 4);
  addCPrimitive(976, primDrawCharacter, 2);
}

}  // extern "C"
