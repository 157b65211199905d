// Fonts and text measurement of the Windows build.
//
// A FontHandle is 12 bytes {font, device context, float flag}; the image
// keeps it in slot 0 of its font object. Fonts are GDI fonts registered in
// the handle registry, and a handle word is used only while it is
// registered (a font as a font, a device context as a memory or printer
// context): a stale or forged word fails the primitive instead of reaching
// another object of the engine.
//
// Plain strings are measured with GDI. Positions inside a text, hit testing
// and line breaking go through Uniscribe: the text is itemized with the
// direction forced, every item is shaped and placed, and the portable walk
// (ntTextLayout) works over the items through ScriptCPtoX and ScriptXtoCP,
// so complex and bidirectional scripts are measured as they are shown.
#include "platpc/ntFont.h"

#include <usp10.h>

#include <cstdlib>
#include <cstring>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "ext/exOsPrim.h"
#include "platpc/ntFontDesc.h"
#include "platpc/ntHandles.h"
#include "platpc/ntString.h"
#include "platpc/ntTextLayout.h"
#include "prim/prFloat.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/platpc/ntFont";

namespace {

// Size in bytes of the three 32-bit words of FontHandle. fontHandleOf refuses a byte object
// shorter than this, so its memcpy cannot read past the end.
constexpr uint32_t fontHandleBytes = 12;
constexpr int descriptionUnits = 127;
// A table maps each of the 256 byte values to one two-byte unit, hence 256 * 2 = 512 bytes. A
// shorter table would let a high byte index past its end.
constexpr uint32_t translationTableBytes = 512;
constexpr int pfShapingError = 22;
// GDI answers extents in whole units, so widthOfCode measures a run of this many copies and
// divides. An extent of 920 for 128 copies gives 7.1875, a fraction that a single character would
// lose.
constexpr int widthSamples = 128;

struct FontHandle {
  uint32_t font, dc, floats;
};

// Answers 0 when the allocation fails, so a caller tests the result before storing into it. Slots
// that receive heap objects are then filled through storeSlot, small integers directly.
Oop newObject(int classX, uint32_t slots) {
  ObjectHeader *h = allocSmallObj(sysOop(classX), 0, 4 * slots, flagsPointers, nilOop());
  return h ? oopOf(h) : 0;
}

Oop newBytes(int classX, uint32_t bytes) {
  ObjectHeader *h = allocSmallObj(sysOop(classX), 0, bytes, flagsBytes, 0);
  return h ? oopOf(h) : 0;
}

Oop newDouble(double v) { return newDoubleObject(sysOop(doubleClassX), v); }

// Looks only at the kind of slot 0, not at its length or content. That is enough for creating and
// listing fonts, which do not use the receiver's own font; primitives that measure go through
// fontHandleOf instead.
bool receiverHasHandle(Oop receiver) {
  Oop handle = osSlotOf(receiver, 0);
  return handle && osIsBytes(handle);
}

// The font object's handle when its font (and its device context, if any)
// are registered.
bool fontHandleOf(Oop fontObject, FontHandle *out) {
  // The bytes are copied into *out before the words are checked, so *out means something only when
  // the answer is true. A zero font is refused, while a zero device context is accepted and tells
  // Measuring to use the screen's.
  Oop handle = osSlotOf(fontObject, 0);
  if (!handle || !osIsBytes(handle) || byteSize(hdr(handle)) < fontHandleBytes) return false;
  memcpy(out, bytesOf(hdr(handle)), sizeof *out);
  if (!out->font || !handleIdFor(out->font, hkFont)) return false;
  return !out->dc || handleIdFor(out->dc, hkMemoryDC);
}

// The device context to measure with, the font selected; undone by release.
struct Measuring {
  HDC dc;
  bool screen;
  HGDIOBJ previous;
  bool begin(const FontHandle &f) {
    screen = !f.dc;
    dc = screen ? GetDC(nullptr) : (HDC)(uintptr_t)f.dc;
    if (!dc) return false;
    // The font selected before is kept so that end can put it back. A device context out of the
    // handle outlives the measurement and must not keep this font selected, as GDI will not delete
    // a selected font.
    previous = SelectObject(dc, (HFONT)(uintptr_t)f.font);
    return true;
  }
  void end() {
    if (previous) SelectObject(dc, previous);
    // Only a context that begin took from the screen is given back; one out of the handle belongs
    // to its owner and stays open.
    if (screen) ReleaseDC(nullptr, dc);
  }
};

}  // namespace

extern "C" {

Oop stringFromWideText(const wchar_t *text, int units) {
  return platformStringFromWide(reinterpret_cast<const uint16_t *>(text), (uint32_t)units);
}

// maxUnits leaves out the terminating zero, so out needs maxUnits + 1 units. primCreateFont passes
// 126 for its array of 127.
bool wideArgumentOf(Oop string, wchar_t *out, int maxUnits) {
  return copyPlatformNameToWide(string, reinterpret_cast<uint16_t *>(out), (uint32_t)maxUnits) != nullptr;
}

HFONT createFontFromDescription(HDC dc, const wchar_t *description, TEXTMETRICW *metrics) {
  FontDescriptionFields f;
  if (!parseFontDescription((const uint16_t *)description, wcslen(description), &f)) {
    // No system call has failed at this point, so the error is set by hand; callers read the
    // reason from GetLastError whenever the answer is null.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Fields not assigned below stay zero, which for precision, quality, pitch and family asks GDI
  // for its defaults.
  LOGFONTW logical = {};
  logical.lfHeight = f.height;
  logical.lfWidth = f.width;
  logical.lfEscapement = f.escapement;
  logical.lfOrientation = f.orientation;
  logical.lfWeight = f.weight;
  logical.lfItalic = (BYTE)f.italic;
  logical.lfUnderline = (BYTE)f.underline;
  logical.lfStrikeOut = (BYTE)f.strikeOut;
  logical.lfCharSet = (BYTE)f.charSet;
  // The copy takes the whole array, so both must have the same size. The zero comes along with it,
  // because the parser clears the fields and refuses a face name that fills all the units.
  static_assert(sizeof logical.lfFaceName == sizeof f.face);
  memcpy(logical.lfFaceName, f.face, sizeof f.face);
  bool screen = !dc;
  if (screen) dc = GetDC(nullptr);
  if (!dc) return nullptr;
  // On a context passed by the caller this alignment stays in force after the return; it is not
  // put back like the font.
  SetTextAlign(dc, TA_BASELINE);
  HFONT font = CreateFontIndirectW(&logical);
  if (font) {
    HGDIOBJ previous = SelectObject(dc, font);
    BOOL ok = GetTextMetricsW(dc, metrics);
    // The error is read at once, because SelectObject and DeleteObject may replace it, and is set
    // again below for the caller. The old font is selected back before the new one can be deleted.
    DWORD error = GetLastError();
    SelectObject(dc, previous);
    if (!ok) {
      DeleteObject(font);
      font = nullptr;
      SetLastError(error);
    }
  }
  if (screen) ReleaseDC(nullptr, dc);
  return font;
}

}  // extern "C"

namespace {

// ---- The font list.

int CALLBACK collectFace(const LOGFONTW *font, const TEXTMETRICW *, DWORD, LPARAM list) {
  auto *l = (FontList *)list;
  fontListAddFace(l, (const uint16_t *)font->lfFaceName);
  // A zero answer ends the GDI enumeration, here as soon as the face table is full or an
  // allocation has failed.
  return l->faceCount < fontListMaxFaces && !l->failed;
}

int CALLBACK collectFont(const LOGFONTW *font, const TEXTMETRICW *, DWORD type, LPARAM list) {
  auto *l = (FontList *)list;
  FontDescriptionFields f = {};
  memcpy(f.face, font->lfFaceName, sizeof f.face);
  // The face is terminated by force, since the formatting and comparing of the list rely on
  // finding a zero.
  f.face[fontFaceUnits - 1] = 0;
  f.height = font->lfHeight;
  f.weight = font->lfWeight;
  f.italic = font->lfItalic;
  f.underline = font->lfUnderline;
  f.strikeOut = font->lfStrikeOut;
  f.charSet = font->lfCharSet;
  f.type = (int32_t)type;
  fontListAddFont(l, &f);
  return !l->failed;
}

// Works in two passes: the first collects face names, the second asks for the fonts of each face
// and appends their descriptions. The face names are complete before the second pass starts, so
// the loop bound does not move under it. The answer is the number of descriptions, not of faces.
int enumerateFonts(uint32_t kind, HDC dc, FontList *list) {
  wchar_t first[fontFaceUnits] = L"System";
  // The printer's list starts with the face selected in its context, the screen's with System. The
  // first face is entered ahead of the enumeration, and fontListAddFace drops it when GDI reports
  // it again.
  if (kind == fontListPrinter && GetTextFaceW(dc, fontFaceUnits, first) <= 0) wcscpy(first, L"System");
  if (!fontListInit(list, (const uint16_t *)first)) return 0;
  LOGFONTW all = {};
  all.lfCharSet = DEFAULT_CHARSET;
  EnumFontFamiliesExW(dc, &all, (FONTENUMPROCW)collectFace, (LPARAM)list, 0);
  for (int i = 0; i < list->faceCount && !list->failed; i++) {
    LOGFONTW face = {};
    face.lfCharSet = DEFAULT_CHARSET;
    memcpy(face.lfFaceName, list->faces[i], sizeof face.lfFaceName);
    fontListBeginFace(list);
    EnumFontFamiliesExW(dc, &face, (FONTENUMPROCW)collectFont, (LPARAM)list, 0);
    fontListEndFace(list);
  }
  return list->count;
}

}  // namespace

extern "C" Oop fontListAsStrings(HDC dc, uint32_t kind, int *failure) {
  bool screen = !dc;
  if (screen) dc = GetDC(nullptr);
  FontList list;
  int count = dc ? enumerateFonts(kind, dc, &list) : 0;
  // The list lives in C memory, so the context can go back before any string is made. A context
  // passed by the caller is left alone.
  if (screen && dc) ReleaseDC(nullptr, dc);
  Oop answer = 0;
  if (list.failed) {
    *failure = pfNoMemory;
  } else if (count == 0) {
    *failure = pfNoHeap;
  } else if (!(answer = newObject(arrayClassX, (uint32_t)count))) {
    *failure = pfNoMemory;
  } else {
    // The descriptions lie one after another, each with its zero, and fontListNext moves offset
    // from one to the next. It is called count times, once for each description appended, so it
    // does not reach the end of the text here.
    size_t offset = 0;
    for (int i = 0; i < count; i++) {
      const uint16_t *d = fontListNext(&list, &offset);
      Oop s = stringFromWideText((const wchar_t *)d, (int)wcslen((const wchar_t *)d));
      if (!s) {
        *failure = pfNoMemory;
        // A partly filled Array is dropped rather than answered; the list is still freed below, as
        // on the other paths.
        answer = 0;
        break;
      }
      storeSlot(hdr(answer), (uint32_t)i, s, reportedPath, __LINE__);
    }
  }
  fontListFree(&list);
  return answer;
}

namespace {

// ---- 908, 980, 977.

Oop primCreateFont(Oop receiver, Oop description) {
  if (!receiverHasHandle(receiver)) return fail(pfBadReceiver);
  // The description fits 127 units with its zero, and is one.
  wchar_t text[descriptionUnits];
  FontDescriptionFields fields;
  // The text is parsed here and again in createFontFromDescription. This first parse lets a
  // malformed description fail as a bad argument, so that a null font further down is reported
  // with the system's error.
  if (!wideArgumentOf(description, text, descriptionUnits - 1) ||
      !parseFontDescription((const uint16_t *)text, wcslen(text), &fields))
    return fail(pfBadArgument);
  // The answer exists before the font, so a made font is never lost.
  Oop handle = newBytes(byteArrayClassX, fontHandleBytes);
  Oop answer = handle ? newObject(arrayClassX, 3) : 0;
  if (!answer) return fail(pfNoMemory);
  storeSlot(hdr(answer), 0, handle, reportedPath, __LINE__);
  TEXTMETRICW metrics;
  HFONT font = createFontFromDescription(nullptr, text, &metrics);
  if (!font) return osFailWithError((int)GetLastError());
  // The word counts as a font only once it is registered. If the registry has no room the font is
  // deleted at once, since no later primitive would accept its handle and release it.
  if (!registerHandle((uint32_t)(uintptr_t)font, hkFont)) {
    DeleteObject(font);
    return fail(pfNoMemory);
  }
  FontHandle h = {(uint32_t)(uintptr_t)font, 0, 0};
  memcpy(bytesOf(hdr(slotsOf(hdr(answer))[0])), &h, sizeof h);
  // The answer is {handle, ascent, descent}, with the external leading counted into the ascent: an
  // ascent of 13, a leading of 1 and a descent of 3 answer 14 and 3. Small integers are written
  // without storeSlot.
  slotsOf(hdr(answer))[1] = smallIntegerOop(metrics.tmAscent + metrics.tmExternalLeading);
  slotsOf(hdr(answer))[2] = smallIntegerOop(metrics.tmDescent);
  return osAnswerCommitting(answer);
}

Oop primReleaseFont(Oop receiver) {
  Oop handle = osSlotOf(receiver, 0);
  // Four bytes are enough here, because only the font word is read and cleared; the device context
  // and float words are left as they are.
  if (!handle || !osIsBytes(handle) || byteSize(hdr(handle)) < 4) return fail(pfGeneric);
  uint32_t font;
  memcpy(&font, bytesOf(hdr(handle)), 4);
  if (font && handleIdFor(font, hkFont)) {
    // The word leaves the registry before the font is deleted. Windows may give the same value to
    // a later object, which a word still registered would then reach.
    unregisterHandle(font, hkFont);
    DeleteObject((HFONT)(uintptr_t)font);
  }
  // Clearing the word makes a second release do nothing but succeed. A stale word is cleared too,
  // without any font being deleted.
  memset(bytesOf(hdr(handle)), 0, 4);
  return receiver;
}

Oop primListFonts(Oop receiver) {
  if (!receiverHasHandle(receiver)) return fail(pfBadReceiver);
  // This value is only a start: fontListAsStrings sets the failure itself on each path that
  // answers 0.
  int failure = pfGeneric;
  Oop answer = fontListAsStrings(nullptr, fontListScreen, &failure);
  return answer ? osAnswerCommitting(answer) : fail(failure);
}

// ---- 916: character widths.

double widthOfCode(HDC dc, uint32_t code) {
  SIZE size = {};
  // In raw string mode the code is one UTF-16 unit and goes to the wide call. Otherwise it is a
  // code of the ANSI call, with one or two bytes.
  if (rawStringMode) {
    wchar_t units[widthSamples];
    for (wchar_t &u : units) u = (wchar_t)code;
    GetTextExtentPoint32W(dc, units, widthSamples, &size);
    return (double)size.cx / widthSamples;
  }
  char text[widthSamples];
  int count = widthSamples, divisor = widthSamples;
  if (code < 256) {
    memset(text, (int)code, sizeof text);
  } else {
    count = widthSamples, divisor = widthSamples / 2;
    // A code from 256 up is written as a high and a low byte, so 128 bytes hold 64 characters and
    // the divisor is 64. Code 0x8140 fills the text with the pairs 81 40.
    for (int i = 0; i < widthSamples; i += 2) text[i] = (char)(code >> 8), text[i + 1] = (char)code;
  }
  GetTextExtentPoint32A(dc, text, count, &size);
  return (double)size.cx / divisor;
}

Oop primCharacterWidths(Oop receiver, Oop first, Oop widths) {
  FontHandle f;
  if (!fontHandleOf(receiver, &f)) return fail(pfBadReceiver);
  if (!isSmallInteger(first) || smallIntegerValue(first) < 0 || !isHeapOop(widths) || !hasPointers(hdr(widths)))
    return fail(pfBadArgument);
  if (isImmutableObj(hdr(widths))) return fail(pfImmutable);
  // Named slots come first in the object and are skipped. Only the indexable part is filled, and
  // its length decides how many codes are measured: with 10 slots from code 65 on, codes 65 to 74.
  uint32_t named = namedSlotsOf(widths), count = slotCount(hdr(widths)) - named;
  uint32_t code = (uint32_t)smallIntegerValue(first);
  // One element more than needed keeps the size above zero for an empty array, so a null result
  // can only mean a lack of memory.
  auto *measured = (double *)malloc(((size_t)count + 1) * sizeof(double));
  Measuring m;
  if (!measured || !m.begin(f)) {
    free(measured);
    return fail(measured ? pfGeneric : pfNoMemory);
  }
  // All widths are measured into C memory first, so the context is released before the first Float
  // is allocated and a failed allocation has no context to give back.
  for (uint32_t k = 0; k < count; k++) measured[k] = widthOfCode(m.dc, code + k);
  m.end();
  for (uint32_t k = 0; k < count; k++) {
    if (!f.floats) {
      // Adding 0.5 before cutting rounds to the nearest whole width: 7.1875 becomes 7 and 7.5
      // becomes 8. Small integers need no storeSlot, unlike the Floats below.
      slotsOf(hdr(widths))[named + k] = smallIntegerOop((int32_t)(measured[k] + 0.5));
      continue;
    }
    Oop v = newFloatObject(sysOop(floatClassX), (float)measured[k]);
    if (!v) {
      free(measured);
      return fail(pfNoMemory);
    }
    storeSlot(hdr(widths), named + k, v, reportedPath, __LINE__);
  }
  free(measured);
  return receiver;
}

// ---- 973, 974: extents.

}  // namespace

extern "C" uint16_t *textArgumentUnits(Oop string, Oop start, Oop stop, Oop table, bool twoByte, int *count,
                                       bool *bad) {
  *bad = true;
  if (!osIsBytes(string) || !isSmallInteger(start) || !isSmallInteger(stop)) return nullptr;
  uint32_t size = byteSize(hdr(string)) / (twoByte ? 2 : 1);
  int32_t first = smallIntegerValue(start), last = smallIntegerValue(stop);
  // Both bounds are 1-based and inclusive. In a string of 5 units, 2 to 4 gives a count of 3 and
  // the units at offsets 1, 2 and 3. An empty range such as 1 to 0 is refused, so the count is at
  // least 1.
  if (first < 1 || last < first || (uint32_t)last > size) return nullptr;
  if (!twoByte && (!osIsBytes(table) || byteSize(hdr(table)) < translationTableBytes)) return nullptr;
  *bad = false;
  *count = last - first + 1;
  auto *units = (uint16_t *)malloc((size_t)*count * sizeof(uint16_t));
  if (!units) return nullptr;
  const uint8_t *bytes = bytesOf(hdr(string));
  // A two-byte string is copied unit by unit from offset 2 * (first - 1 + i). For a byte string
  // the byte is an index into the table: byte 65 takes the unit at table bytes 130 and 131.
  for (int i = 0; i < *count; i++) {
    if (twoByte)
      memcpy(&units[i], bytes + 2 * (first - 1 + i), 2);
    else
      memcpy(&units[i], bytesOf(hdr(table)) + 2 * bytes[first - 1 + i], 2);
  }
  return units;
}

namespace {

// The text is checked before the receiver, so when both are wrong the bad argument is reported.
// The units are freed before the Point is allocated, which leaves nothing to clean up if that
// fails.
Oop extentPrimitive(Oop receiver, Oop string, Oop start, Oop stop, Oop table, bool twoByte) {
  int count;
  bool bad;
  auto *units = (wchar_t *)textArgumentUnits(string, start, stop, table, twoByte, &count, &bad);
  if (bad) return fail(pfBadArgument);
  if (!units) return fail(twoByte ? pfNoMemory : pfNoHeap);
  FontHandle f;
  Measuring m;
  if (!fontHandleOf(receiver, &f) || !m.begin(f)) {
    free(units);
    return fail(pfBadReceiver);
  }
  SIZE size = {};
  GetTextExtentPoint32W(m.dc, units, count, &size);
  m.end();
  free(units);
  Oop point = newObject(pointClassX, 2);
  if (!point) return fail(pfNoMemory);
  slotsOf(hdr(point))[0] = smallIntegerOop(size.cx);
  slotsOf(hdr(point))[1] = smallIntegerOop(size.cy);
  return point;
}

Oop primTwoByteExtent(Oop receiver, Oop string, Oop start, Oop stop) {
  return extentPrimitive(receiver, string, start, stop, 0, true);
}
Oop primByteExtent(Oop receiver, Oop string, Oop start, Oop stop, Oop table) {
  return extentPrimitive(receiver, string, start, stop, table, false);
}

// ---- Uniscribe.

struct ShapedItem {
  WORD *glyphs, *clusters;
  SCRIPT_VISATTR *attributes;
  int *advances;
  GOFFSET *offsets;
  int glyphCount;
};

// Owns what it allocates, but only borrows the context and the text, which the caller sets before
// run. A Shaping is run once. The script cache is shared by its items and belongs to the one font
// selected in dc.
struct Shaping {
  HDC dc;
  SCRIPT_CACHE cache = nullptr;
  const wchar_t *text;
  int length;
  SCRIPT_ITEM *items = nullptr;
  int count = 0;
  ShapedItem *shaped = nullptr;
  int32_t *start = nullptr, *width = nullptr;
  uint8_t *soft = nullptr, *white = nullptr;
  ShapedItems view = {};

  // Works after a run that stopped anywhere. The arrays come from calloc or start null, so
  // whatever was not reached is a null pointer, and the test of shaped covers a failure while
  // itemizing.
  ~Shaping() {
    for (int i = 0; shaped && i < count; i++) {
      free(shaped[i].glyphs), free(shaped[i].clusters), free(shaped[i].attributes);
      free(shaped[i].advances), free(shaped[i].offsets);
    }
    free(shaped), free(items), free(start), free(width), free(soft), free(white);
    if (cache) ScriptFreeCache(&cache);
  }

  // Gives a position measured from the start of the item, not of the line. cp counts from the
  // item's first character, and trailing selects the far edge of that character instead of the
  // near one.
  static int32_t cpToX(void *c, int32_t item, int32_t cp, bool trailing) {
    auto *s = (Shaping *)c;
    const ShapedItem &g = s->shaped[item];
    int x = 0;
    ScriptCPtoX(cp, trailing, s->start[item + 1] - s->start[item], g.glyphCount, g.clusters, g.attributes,
                g.advances, &s->items[item].a, &x);
    return x;
  }
  // The reverse of cpToX: x is relative to the item, and *cp counts from the item's first
  // character. *trailing tells whether x falls on the far half of it.
  static void xToCp(void *c, int32_t item, int32_t x, int32_t *cp, int32_t *trailing) {
    auto *s = (Shaping *)c;
    const ShapedItem &g = s->shaped[item];
    int p = 0, t = 0;
    ScriptXtoCP(x, s->start[item + 1] - s->start[item], g.glyphCount, g.clusters, g.attributes, g.advances,
                &s->items[item].a, &p, &t);
    *cp = p, *trailing = t;
  }

  // Itemizes, shapes, places and breaks; an HRESULT.
  HRESULT run(bool leftToRight, bool breaks) {
    SCRIPT_CONTROL control = {};
    SCRIPT_STATE state = {};
    // The level sets the base direction, 0 left to right and 1 right to left. The override then
    // makes it hold for all characters, whatever their own direction.
    state.uBidiLevel = leftToRight ? 0 : 1;
    state.fOverrideDirection = 1;
    HRESULT r = E_OUTOFMEMORY;
    // E_OUTOFMEMORY from ScriptItemize means too few items, so the array is doubled and the text
    // itemized again: a text that needs 40 items fails with 16 and 32 and passes with 64. The
    // extra element holds the closing item that the call writes after the last one.
    for (int room = 16; r == E_OUTOFMEMORY && room <= (1 << 24); room *= 2) {
      free(items);
      items = (SCRIPT_ITEM *)calloc((size_t)room + 1, sizeof(SCRIPT_ITEM));
      if (!items) return E_OUTOFMEMORY;
      // Uniscribe refuses a text of length zero, so an empty text skips the call and goes on with
      // no items and a start array that holds just 0.
      r = length ? ScriptItemize(text, length, room, &control, &state, items, &count) : S_OK;
    }
    if (FAILED(r)) return r;
    if (!length) count = 0;
    shaped = (ShapedItem *)calloc((size_t)count + 1, sizeof(ShapedItem));
    start = (int32_t *)calloc((size_t)count + 1, sizeof(int32_t));
    width = (int32_t *)calloc((size_t)count + 1, sizeof(int32_t));
    soft = (uint8_t *)calloc((size_t)length + 1, 1);
    white = (uint8_t *)calloc((size_t)length + 1, 1);
    if (!shaped || !start || !width || !soft || !white) return E_OUTOFMEMORY;
    // The last entry is the length of the text, so start[i + 1] - start[i] is the length of every
    // item, the last included. Items at 0 and 6 in a text of 10 units give 0, 6, 10 and the
    // lengths 6 and 4.
    for (int i = 0; i <= count; i++) start[i] = i < count ? items[i].iCharPos : length;
    for (int i = 0; i < count; i++) {
      if (FAILED(r = shapeItem(i))) return r;
      // Break flags cost another pass and serve line layout alone; for the position primitives
      // soft and white stay zero.
      if (breaks && FAILED(r = breakFlags(i))) return r;
    }
    // The view points into this object and carries its address for the callbacks, so it is usable
    // only while the Shaping lives and stays in place.
    view = {count, start, width, soft, white, this, cpToX, xToCp};
    return S_OK;
  }

  HRESULT shapeItem(int i) {
    ShapedItem &g = shaped[i];
    int chars = start[i + 1] - start[i];
    g.clusters = (WORD *)calloc((size_t)chars, sizeof(WORD));
    if (!g.clusters) return E_OUTOFMEMORY;
    HRESULT r = E_OUTOFMEMORY;
    // The first guess is one and a half glyphs for each character plus 16, so 10 characters start
    // with room for 31 glyphs and go on with 62. The cluster array depends on the characters alone
    // and is kept between rounds.
    for (int room = chars * 3 / 2 + 16; r == E_OUTOFMEMORY && room <= (1 << 24); room *= 2) {
      free(g.glyphs), free(g.attributes);
      g.glyphs = (WORD *)calloc((size_t)room, sizeof(WORD));
      g.attributes = (SCRIPT_VISATTR *)calloc((size_t)room, sizeof(SCRIPT_VISATTR));
      if (!g.glyphs || !g.attributes) return E_OUTOFMEMORY;
      r = ScriptShape(dc, &cache, text + start[i], chars, room, &items[i].a, g.glyphs, g.clusters, g.attributes,
                      &g.glyphCount);
    }
    if (FAILED(r)) return r;
    g.advances = (int *)calloc((size_t)g.glyphCount + 1, sizeof(int));
    g.offsets = (GOFFSET *)calloc((size_t)g.glyphCount + 1, sizeof(GOFFSET));
    if (!g.advances || !g.offsets) return E_OUTOFMEMORY;
    ABC abc = {};
    r = ScriptPlace(dc, &cache, g.glyphs, g.glyphCount, g.attributes, &items[i].a, g.advances, g.offsets, &abc);
    if (FAILED(r)) return r;
    // The item's full advance is the sum of the three ABC parts. A and C may be negative where
    // glyphs overhang: 1, 40 and -2 give 39. The cast keeps the sum signed, as abcB is unsigned.
    width[i] = abc.abcA + (int)abc.abcB + abc.abcC;
    return S_OK;
  }

  HRESULT breakFlags(int i) {
    int chars = start[i + 1] - start[i];
    auto *attributes = (SCRIPT_LOGATTR *)calloc((size_t)chars, sizeof(SCRIPT_LOGATTR));
    if (!attributes) return E_OUTOFMEMORY;
    HRESULT r = ScriptBreak(text + start[i], chars, &items[i].a, attributes);
    for (int k = 0; SUCCEEDED(r) && k < chars; k++) {
      // ScriptBreak counts from the start of the item; adding start[i] turns that into an index
      // into the whole text, which is how the view's soft and white arrays are ordered.
      soft[start[i] + k] = attributes[k].fSoftBreak;
      white[start[i] + k] = attributes[k].fWhiteSpace;
    }
    free(attributes);
    return r;
  }
};

// A font without glyphs for the script is told apart, so that the image can react to it, for
// instance with another font. Out of memory also covers an array that reached its limit while
// growing.
int failureOfShaping(HRESULT r) {
  if (r == USP_E_SCRIPT_NOT_IN_FONT) return pfUnsupported;
  return r == E_OUTOFMEMORY ? pfNoMemory : pfShapingError;
}

// The text of a Uniscribe primitive: a kind of ByteArray read as UTF-16.
wchar_t *uniscribeText(Oop text, int *length) {
  if (!isHeapOop(text) || hasPointers(hdr(text)) || !isKindOf(text, sysOop(byteArrayClassX))) return nullptr;
  *length = (int)(byteSize(hdr(text)) / 2);
  auto *units = (wchar_t *)malloc((size_t)*length * sizeof(wchar_t) + sizeof(wchar_t));
  if (units) memcpy(units, bytesOf(hdr(text)), (size_t)*length * sizeof(wchar_t));
  return units;
}

// Runs a Uniscribe primitive: checks, shapes, calls answer with the shaped
// items (the font still selected), fails with the shaping's kind.
template <typename Answer>
Oop withShapedText(Oop receiver, Oop text, Oop direction, bool breaks, uint32_t n, Answer answer) {
  if (direction != trueOop() && direction != falseOop()) return fail(pfBadArgument);
  Oop handle = osSlotOf(receiver, 0);
  if (!handle || handle == nilOop()) return fail(pfBadReceiver);
  FontHandle f;
  if (!fontHandleOf(receiver, &f)) return fail(pfBadReceiver);
  int length;
  // uniscribeText makes the same test but answers null for a refused text and for lack of memory
  // alike. Testing here first leaves memory as the only reason for a null below.
  if (!isHeapOop(text) || hasPointers(hdr(text)) || !isKindOf(text, sysOop(byteArrayClassX)))
    return fail(pfBadArgument);
  wchar_t *units = uniscribeText(text, &length);
  if (!units) return fail(pfNoMemory);
  Measuring m;
  if (!m.begin(f)) {
    free(units);
    return fail(pfBadReceiver);
  }
  Oop result;
  {
    // The inner block destroys the Shaping before the units it points to are freed. The answer is
    // built inside it, while the view is still alive.
    Shaping s;
    s.dc = m.dc, s.text = units, s.length = length;
    HRESULT r = s.run(direction == trueOop(), breaks);
    // Only shaping and placing need the context. The position callbacks work from the stored glyph
    // arrays, so the context is released before answer runs, on success and failure alike.
    m.end();
    result = FAILED(r) ? fail(failureOfShaping(r)) : answer(s.view, direction == trueOop());
  }
  free(units);
  return result;
}

Oop primCharIndexToX(Oop receiver, Oop index, Oop text, Oop direction) {
  constexpr uint32_t n = 3;
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  return withShapedText(receiver, text, direction, false, n, [&](const ShapedItems &items, bool ltr) {
    Oop x = newDouble(charIndexToX(&items, smallIntegerValue(index), ltr));
    return x ? x : fail(pfNoMemory);
  });
}

Oop primXToCharIndex(Oop receiver, Oop x, Oop text, Oop direction) {
  constexpr uint32_t n = 3;
  if (!isSmallInteger(x)) return fail(pfBadArgument);
  return withShapedText(receiver, text, direction, false, n, [&](const ShapedItems &items, bool ltr) {
    return smallIntegerOop(xToCharIndex(&items, smallIntegerValue(x), ltr));
  });
}

Oop primLayoutLines(Oop receiver, Oop text, Oop limit, Oop firstOnly, Oop direction) {
  constexpr uint32_t n = 4;
  if (!isSmallInteger(limit) || (firstOnly != trueOop() && firstOnly != falseOop())) return fail(pfBadArgument);
  return withShapedText(receiver, text, direction, true, n, [&](const ShapedItems &items, bool ltr) {
    LineLayout layout;
    if (!layoutLines(&items, smallIntegerValue(limit), firstOnly == trueOop(), ltr, &layout))
      return fail(pfNoMemory);
    Oop answer = newObject(arrayClassX, (uint32_t)layout.count);
    // The numbers come in pairs, the first stored as a small integer and the second as a Float, so
    // layout.count is the length of the Array and not the number of pairs. A count of 4 puts
    // integers in slots 0 and 2 and Floats in 1 and 3. A failed Float clears answer, which also
    // ends the loop.
    for (int32_t i = 0; answer && i < layout.count; i += 2) {
      slotsOf(hdr(answer))[i] = smallIntegerOop((int32_t)layout.numbers[i]);
      Oop w = newDouble(layout.numbers[i + 1]);
      if (!w) answer = 0;
      else storeSlot(hdr(answer), (uint32_t)i + 1, w, reportedPath, __LINE__);
    }
    freeLineLayout(&layout);
    return answer ? answer : fail(pfNoMemory);
  });
}

}  // namespace

extern "C" void initTextDrawingPrims(void);  // ntText

// The last number of each entry counts the arguments without the receiver and must match the
// function's parameters: primByteExtent takes a receiver and four arguments, so it is entered with
// 4.
extern "C" void initFontPrims(void) {
  initTextDrawingPrims();
  addCPrimitive(908, primCreateFont, 1);
  addCPrimitive(916, primCharacterWidths, 2);
  addCPrimitive(981, primCharIndexToX, 3);
  addCPrimitive(982, primXToCharIndex, 3);
  addCPrimitive(983, primLayoutLines, 4);
  addCPrimitive(973, primTwoByteExtent, 3);
  addCPrimitive(974, primByteExtent, 4);
  addCPrimitive(977, primListFonts, 0);
  addCPrimitive(980, primReleaseFont, 0);
}
