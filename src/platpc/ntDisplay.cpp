// Display metrics and the system palette of the Windows GUI, and the
// registrar of every Windows GUI primitive group.
//
// DPI awareness can be set only once per process: a second call (primitive
// 930 runs the set-up again) answers E_ACCESSDENIED, which means it is
// already on and is taken as success.
#include <windows.h>

#include <cstring>

#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "platpc/ntGui.h"
#include "platpc/ntGraphics.h"
#include "platpc/ntGuiOptional.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/platpc/ntDisplay";

// What is known of a display's colours (the screen's, or a captured DC's).
struct DisplayColorInfo {
  // Made from block and owned here; null above 8 bits per pixel, as block is.
  HPALETTE palette;
  LOGPALETTE *block;  // version, count and entries; GlobalAlloc'ed
  int colors;
  int paletteCapable;
  int bitsPerPixel;
  int paletteSize;
  // Filled by describePalette only; reading the display's colours leaves it alone.
  PaletteColor buffer[256];
};

extern "C" {
void readDisplayColors(HDC dc, DisplayColorInfo *info, const PaletteColor *table);
void freeDisplayColors(DisplayColorInfo *info);
Oop describePalette(DisplayColorInfo *info);
}

// The same handle as screenColors.palette, not a second one: it is deleted through screenColors
// and must be reset along with it.
HPALETTE systemPalette;

namespace {

constexpr uint64_t optionGammaPalette = 0x200000000ull;
constexpr ErrorStatus dpiFatal = 0x10400;
constexpr ErrorStatus depthFatal = 0x12400;

// Its depth outlives freeDisplayColors, and initDisplayMetrics relies on that.
DisplayColorInfo screenColors;
int repaintDuringResizeOrMove = 1;
RegisteredNamedObject repaintRecord =
    namedObject("RepaintDuringResizeOrMove", rnFlagVariable, &repaintDuringResizeOrMove, regBoolean);
bool dpiAwarenessSet;

void setDpiAwareness(void) {
  if (dpiAwarenessSet) return;
  if (HMODULE shcore = LoadLibraryW(L"SHCore.dll")) {
    using SetAwareness = HRESULT(WINAPI *)(int);
    auto set = (SetAwareness)(void *)GetProcAddress(shcore, "SetProcessDpiAwareness");
    if (!set) reportFatal("no dpi aware function in SHCore", dpiFatal, reportedPath, __LINE__);
    HRESULT r = set(2);
    if (r != S_OK && r != E_ACCESSDENIED) reportFatal("no dpi aware", dpiFatal, reportedPath, __LINE__);
  } else if (!SetProcessDPIAware()) {
    reportFatal("no dpi aware", dpiFatal, reportedPath, __LINE__);
  }
  dpiAwarenessSet = true;
}

// The option is read on each call and picks one of two static tables, so the answer stays valid
// after the call. Entries 0 to 9 and 246 to 255 are left zero.
const PaletteColor *standardTable(void) {
  static PaletteColor tables[2][256];
  bool gamma = (qvtOptions & optionGammaPalette) != 0;
  PaletteColor *t = tables[gamma];
  for (int i = 10; i <= 245; i++) t[i] = standardPaletteEntry(i, gamma);
  return t;
}

Oop primRefreshDisplay(Oop receiver) {
  pdInitWindow();
  return receiver;
}

// The receiver must have a byte object in its first slot, but that object's contents are not used:
// the answer describes the screen.
Oop primPalette(Oop receiver) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 1)
    return failPrimitive(PrimitiveErrorCodes(pfGeneric));
  Oop handle = slotsOf(hdr(receiver))[0];
  if (!isHeapOop(handle) || hasPointers(hdr(handle))) return failPrimitive(PrimitiveErrorCodes(pfGeneric));
  Oop answer = describePalette(&screenColors);
  return answer ? answer : failPrimitive(PrimitiveErrorCodes(pfGeneric));
}

}  // namespace

extern "C" {

// A null DC means the screen, whose DC is then fetched and released here. The old palette and
// block are overwritten without being freed, so a caller that reuses info must call
// freeDisplayColors first.
void readDisplayColors(HDC given, DisplayColorInfo *info, const PaletteColor *table) {
  HDC dc = given ? given : GetDC(nullptr);
  info->palette = nullptr;
  info->block = nullptr;
  info->paletteSize = GetDeviceCaps(dc, SIZEPALETTE);
  info->paletteCapable = (GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE) != 0;
  // Planar displays spread a pixel over planes: 4 planes of 1 bit make a depth of 4.
  info->bitsPerPixel = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
  info->colors = info->paletteCapable ? info->paletteSize : GetDeviceCaps(dc, NUMCOLORS);
  if (info->bitsPerPixel > 8) {
    // 32 bits also count as 1 << 24 colours; shifting an int by 32 would be undefined.
    info->colors = info->bitsPerPixel >= 24 ? 1 << 24 : 1 << info->bitsPerPixel;
  } else {
    // GetDeviceCaps can answer -1 for the number of colours, and the tables here hold at most 256.
    int n = info->colors < 0 ? 0 : info->colors > 256 ? 256 : info->colors;
    info->colors = n;
    auto *block = (LOGPALETTE *)GlobalAlloc(GPTR, sizeof(LOGPALETTE) + (size_t)(n > 0 ? n : 1) * sizeof(PALETTEENTRY));
    if (block) {
      block->palVersion = 0x300;
      block->palNumEntries = (WORD)n;
      if (n < 3) {
        // With one or two colours the device is not asked: entry 0 is black and entry 1 white.
        for (int i = 0; i < n; i++) {
          BYTE v = i == 0 ? 0 : 0xFF;
          block->palPalEntry[i] = {v, v, v, 0};
        }
      } else {
        for (int i = 0; i < n; i++) {
          // PC_EXPLICIT makes an entry name a hardware palette slot instead of a colour. Once this
          // probe palette is selected and realized, asking for the nearest colour to index i reads
          // what slot i really shows.
          block->palPalEntry[i] = {(BYTE)i, 0, 0, PC_EXPLICIT};
        }
        HPALETTE probe = CreatePalette(block);
        HPALETTE previous = probe ? SelectPalette(dc, probe, FALSE) : nullptr;
        if (probe) RealizePalette(dc);
        for (int i = 0; i < n; i++) {
          COLORREF c = GetNearestColor(dc, PALETTEINDEX(i));
          block->palPalEntry[i] = {GetRValue(c), GetGValue(c), GetBValue(c), 0};
        }
        // The first and last ten entries keep the colours read from the device; only the middle
        // ones take the standard table.
        if (table && n == 256)
          for (int i = 10; i <= 245; i++) block->palPalEntry[i] = {table[i].red, table[i].green, table[i].blue, 0};
        // The probe must be out of the DC before it is deleted, as GDI does not delete a selected
        // palette.
        if (previous) SelectPalette(dc, previous, FALSE);
        if (probe) DeleteObject(probe);
      }
      info->block = block;
      info->palette = CreatePalette(block);
    }
  }
  if (!given) ReleaseDC(nullptr, dc);
}

// Clearing both pointers makes a second call harmless. The depth and colour counts stay.
void freeDisplayColors(DisplayColorInfo *info) {
  if (info->palette) DeleteObject(info->palette);
  if (info->block) GlobalFree(info->block);
  info->palette = nullptr;
  info->block = nullptr;
}

// Above 8 bits count stays 0, which is enough because describePaletteColors does not read colours
// for those depths.
Oop describePalette(DisplayColorInfo *info) {
  int bits = info->bitsPerPixel;
  uint32_t count = 0;
  if (bits <= 8 && info->block) {
    count = info->block->palNumEntries;
    if (count > 256) count = 256;
    for (uint32_t i = 0; i < count; i++) {
      const PALETTEENTRY &e = info->block->palPalEntry[i];
      info->buffer[i] = {e.peRed, e.peGreen, e.peBlue, e.peFlags};
    }
  }
  return describePaletteColors(bits, info->buffer, count);
}

const PaletteColor *systemColourBuffer(void) { return screenColors.buffer; }

// With a palette block, only the first count entries of out are written. Without one, all 256 are:
// the standard colours at 10 to 245 and black at both ends.
uint32_t systemPaletteColours(PaletteColor out[256]) {
  if (const LOGPALETTE *block = screenColors.block) {
    uint32_t count = block->palNumEntries > 256 ? 256 : block->palNumEntries;
    for (uint32_t i = 0; i < count; i++) {
      const PALETTEENTRY &e = block->palPalEntry[i];
      out[i] = {e.peRed, e.peGreen, e.peBlue, 0};
    }
    return count;
  }
  const PaletteColor *table = standardTable();
  for (int i = 0; i < 256; i++) out[i] = i >= 10 && i <= 245 ? table[i] : PaletteColor{0, 0, 0, 0};
  return 256;
}

// Call freeSystemPalette first, as pdInitWindow does; the previous palette and block are otherwise
// lost.
void updateSystemPalette(void) {
  readDisplayColors(nullptr, &screenColors, standardTable());
  systemPalette = screenColors.palette;
}

void freeSystemPalette(void) {
  freeDisplayColors(&screenColors);
  systemPalette = nullptr;
}

void initDisplayMetrics(void) {
  bool aware = namedObjectIsTrue("useWindowsHiDPI");
  // Must come before the resolution is read, because Windows reports 96 to a process that is not
  // DPI aware.
  if (aware) setDpiAwareness();
  int dpi = 96;
  if (aware) {
    HDC screen = GetDC(nullptr);
    dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
  }
  setDisplayDpi(dpi);
  // Preset so that a failed query counts as no full-window dragging.
  BOOL full = FALSE;
  SystemParametersInfoW(SPI_GETDRAGFULLWINDOWS, 0, &full, 0);
  dragFullWindows = full ? 1 : 0;
  // Taken only while the depth is still unknown. It wants the depth alone, so the palette is freed
  // at once. After updateSystemPalette the depth is set, and the palette just made is left in
  // place.
  if (!screenColors.bitsPerPixel) readDisplayColors(nullptr, &screenColors, nullptr), freeDisplayColors(&screenColors);
  if (!classifyColorDepth(screenColors.bitsPerPixel, &displayDepth, &paletteDisplay))
    reportFatal("Unsupported color depth for display", depthFatal, reportedPath, __LINE__);
}

// Primitives 960 and 930: the display's colours and metrics read again. The
// old system palette is freed first (each call would otherwise leave one
// behind), after the cached DCs that may hold it selected are given back.
int pdInitWindow(void) {
  releaseCachedDCs();
  freeSystemPalette();
  updateSystemPalette();
  initDisplayMetrics();
  return 0;
}

// vmExit: the cached device contexts, the drawing layer's own GDI objects
// and the system palette go; no GUI call follows.
void terminateWindowSystem(void) {
  // The cached DCs go first, since one of them may still have the system palette selected.
  releaseCachedDCs();
  freeGdiStockObjects();
  freeSystemPalette();
}

// The canvas registrar: the pixmap and window primitives, then the handle
// registry and the GUI thread.
void initCanvasPrims(void) {
  initCanvasPixmapPrims();
  initCanvasWindowPrims();
  initHandleRegistryOrReport();
  startCommandWindowThread();
}

void initWindowPrimitives(void) {
  addRegisteredNamedObject(&repaintRecord);
  registerEventNamedObjects();
  addCPrimitive(930, primRefreshDisplay, 0);
  addCPrimitive(996, primPalette, 0);
  callIfLinked(initGCPrims);
  callIfLinked(initImagePrims);
  callIfLinked(initFontPrims);
  initCanvasPrims();
  callIfLinked(initAnimationPrims);
  callIfLinked(initCursorPrims);
  callIfLinked(initPrintPrims);
  initOSErrorCodePrims();
}

}  // extern "C"
