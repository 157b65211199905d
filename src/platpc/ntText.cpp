// Text drawn into a graphics state: byte strings through a translation
// table (957, 1220), two-byte strings (975, 1223) and single characters
// (976, 1221). The state is installed with its font and with the paint as
// brush and text colour, the text drawn at the position plus the state's
// translation, and the state released; under a pattern paint the drawn
// text's extent is what the release restores through the pattern.
//
// Outside raw string mode two-byte text is drawn as ANSI bytes (a unit of
// 256 or more as its high byte then its low byte), in chunks of at most
// 2048 bytes, each drawn where the previous one ended.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "ext/exDrawing.h"
#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "platpc/ntFont.h"
#include "platpc/ntGraphics.h"
#include "platpc/ntString.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr int flagsText = gdiFont | gdiBrush;  // 0x0A
constexpr int chunkBytes = 2048;

// The touched box of text of width at (x, y) (the baseline) for the release.
void noteText(GdiDrawState &ds, int32_t x, int32_t y, int32_t width) {
  TEXTMETRICW m = {};
  GetTextMetricsW(ds.dc, &m);
  bool baseline = (GetTextAlign(ds.dc) & TA_BASELINE) == TA_BASELINE;
  int32_t top = baseline ? y - m.tmAscent : y;
  narrowTouched(&ds.touched, {x, top, x + width, top + m.tmHeight}, 0);
}

bool drawWide(GdiDrawState &ds, int32_t x, int32_t y, const wchar_t *units, int count) {
  SIZE size = {};
  GetTextExtentPoint32W(ds.dc, units, count, &size);
  noteText(ds, x, y, size.cx);
  return TextOutW(ds.dc, x, y, units, count);
}

// ANSI bytes in chunks, each where the previous ended.
bool drawBytes(GdiDrawState &ds, int32_t x, int32_t y, const char *bytes, int count) {
  int64_t at = x;
  for (int i = 0; i < count; i += chunkBytes) {
    int n = count - i < chunkBytes ? count - i : chunkBytes;
    SIZE size = {};
    GetTextExtentPoint32A(ds.dc, bytes + i, n, &size);
    noteText(ds, (int32_t)at, y, size.cx);
    if (!TextOutA(ds.dc, (int32_t)at, y, bytes + i, n)) return false;
    at += size.cx;
  }
  return true;
}

// Units as ANSI bytes: a unit of 256 or more gives its high then low byte.
char *unitsAsBytes(const uint16_t *units, int count, int *bytes) {
  auto *out = (char *)malloc((size_t)count * 2 + 1);
  if (!out) return nullptr;
  int n = 0;
  for (int i = 0; i < count; i++) {
    if (units[i] >= 256) out[n++] = (char)(units[i] >> 8);
    out[n++] = (char)units[i];
  }
  *bytes = n;
  return out;
}

Oop drawText(Oop receiver, Oop string, Oop start, Oop stop, Oop position, Oop table, bool twoByte) {
  int count;
  bool bad;
  int32_t px, py;
  uint16_t *units = textArgumentUnits(string, start, stop, table, twoByte, &count, &bad);
  if (bad || !pointValues(position, &px, &py)) {
    free(units);
    return fail(pfBadArgument);
  }
  if (!units) return fail(twoByte ? pfNoMemory : pfNoHeap);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, flagsText, &detail)) {
    free(units);
    return failBadState(detail);
  }
  int32_t x = (int32_t)((int64_t)px + ds.translationX), y = (int32_t)((int64_t)py + ds.translationY);
  bool ok;
  if (!twoByte || rawStringMode) {
    ok = drawWide(ds, x, y, reinterpret_cast<const wchar_t *>(units), count);
  } else {
    int bytes = 0;
    char *narrow = unitsAsBytes(units, count, &bytes);
    ok = narrow && drawBytes(ds, x, y, narrow, bytes);
    free(narrow);
  }
  free(units);
  releaseGdiState(receiver, &ds);
  return ok ? receiver : fail(pfGeneric);
}

Oop primDrawByteString(Oop receiver, Oop string, Oop start, Oop stop, Oop position, Oop table) {
  return drawText(receiver, string, start, stop, position, table, false);
}

Oop primDrawTwoByteString(Oop receiver, Oop string, Oop start, Oop stop, Oop position) {
  return drawText(receiver, string, start, stop, position, 0, true);
}

Oop primDrawCharacter(Oop receiver, Oop code, Oop position) {
  int32_t px, py;
  if (!isSmallInteger(code) || smallIntegerValue(code) < 0 || smallIntegerValue(code) > 65535 ||
      !pointValues(position, &px, &py))
    return fail(pfBadArgument);
  GdiDrawState ds;
  int detail;
  if (!installGdiState(receiver, &ds, flagsText, &detail)) return failBadState(detail);
  int32_t x = (int32_t)((int64_t)px + ds.translationX), y = (int32_t)((int64_t)py + ds.translationY);
  uint16_t c = (uint16_t)smallIntegerValue(code);
  bool ok;
  if (rawStringMode) {
    wchar_t unit = c;
    ok = drawWide(ds, x, y, &unit, 1);
  } else {
    char bytes[2] = {(char)(c >> 8), (char)c};
    ok = c < 256 ? drawBytes(ds, x, y, bytes + 1, 1) : drawBytes(ds, x, y, bytes, 2);
  }
  releaseGdiState(receiver, &ds);
  return ok ? receiver : fail(pfGeneric);
}

}  // namespace

extern "C" void initTextDrawingPrims(void) {
  addCPrimitive(957, primDrawByteString, 5);
  addCPrimitive(1220, primDrawByteString, 5);
  addCPrimitive(975, primDrawTwoByteString, 4);
  addCPrimitive(1223, primDrawTwoByteString, 4);
  addCPrimitive(976, primDrawCharacter, 2);
  addCPrimitive(1221, primDrawCharacter, 2);
}
