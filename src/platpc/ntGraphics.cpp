// Graphics states on GDI device contexts.
//
// An installation reads the whole GraphicsState first (ntGdiLogic), so a
// bad slot fails the primitive before any DC is touched; then it takes the
// destination's DC, sets the mapping, clip, brush, pen and font, and raises
// the selection-stack counter. Every later failure (no DC, a pen or bitmap
// GDI refuses) undoes what was done and fails with detail 1: nothing the
// image supplies ends the engine.
//
// Two states can be installed at once (the source and the destination of a
// copy); each level of the selection stack remembers what its selections
// displaced. One window DC and one memory DC stay cached between primitives
// and are given back before the idle wait. A DC taken while another state is
// installed is never the cached one (caching it would release the DC the
// first state still draws with); it goes with its own release.
//
// A patterned paint draws into a one-bit mask the size of the clip box; the
// release paints the tile through the mask with the pattern's phase.
#include "platpc/ntGraphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ext/exDrawing.h"
#include "mman/mmAccess.h"
#include "platpc/ntGfxDisplay.h"
#include "platpc/ntHandles.h"
#include "platpc/ntPlatform.h"

HDC gdiSharedMemoryDC = nullptr;

namespace {

constexpr int stackLevels = 2;

struct SelectionLevel {
  HPEN pen;
  bool penIsStock;
  HBRUSH brush;
  bool brushIsStock;
  HGDIOBJ displacedPen, displacedBrush, displacedFont;
};
SelectionLevel levels[stackLevels];
int installCounter = 0;

HBRUSH whiteBrush, blackBrush, nullBrush;
HPEN blackPen, nullPen;

HDC cachedWindowDC = nullptr;
HWND cachedWindow = nullptr;
HDC cachedMemoryDC = nullptr;
HBITMAP cachedMemoryBitmap = nullptr;

constexpr COLORREF black = RGB(0, 0, 0), white = RGB(255, 255, 255);

void selectSystemPalette(HDC dc, HPALETTE palette, GdiDrawState *ds) {
  if (!palette) return;
  ds->previousPalette = SelectPalette(dc, palette, FALSE);
  RealizePalette(dc);
}

void restorePalette(HDC dc, GdiDrawState *ds) {
  if (ds->previousPalette) SelectPalette(dc, ds->previousPalette, FALSE);
  ds->previousPalette = nullptr;
}

// ---- Taking the DC of the destination.

bool takeWindowDC(GdiDrawState *ds, const GdiStateValues &v) {
  HWND window = gfxOwnWindow(v.handle->native);
  if (!window) return false;
  if (installCounter == 0) releaseWindowDC();
  HDC dc = GetDC(window);
  if (!dc) return false;
  if (installCounter == 0)
    cachedWindowDC = dc, cachedWindow = window;
  else
    ds->ownsDC = 1;
  ds->dc = dc;
  ds->window = window;
  SetBkMode(dc, TRANSPARENT);
  if (HPALETTE system = gfxSystemPalette()) {
    HPALETTE own = gfxWindowPalette(window);
    selectSystemPalette(dc, own ? own : system, ds);
  }
  // Logical units are the window's size at 96 DPI.
  RECT client;
  SetMapMode(dc, MM_ANISOTROPIC);
  if (GetClientRect(window, &client)) {
    int w = gfxUnscaleByDPI(client.right), h = gfxUnscaleByDPI(client.bottom);
    if (w > 0 && h > 0) {
      SetWindowExtEx(dc, w, h, nullptr);
      SetViewportExtEx(dc, gfxScaleByDPI(w), gfxScaleByDPI(h), nullptr);
    }
  }
  return true;
}

bool usableScale(float s) { return std::isfinite(s) && s > 0 && s < 65536; }

bool takePixmapDC(GdiDrawState *ds, const GdiStateValues &v) {
  auto bitmap = (HBITMAP)(uintptr_t)v.handle->native;
  float sx = v.handle->scaleX, sy = v.handle->scaleY;
  SIZE dimension;
  // The handle's words come from the image: a size or scale GDI cannot use
  // fails the primitive.
  if (!bitmap || !usableScale(sx) || !usableScale(sy) || !GetBitmapDimensionEx(bitmap, &dimension) ||
      dimension.cx <= 0 || dimension.cy <= 0)
    return false;
  HDC dc;
  if (cachedMemoryDC && cachedMemoryBitmap == bitmap) {
    dc = cachedMemoryDC;
  } else {
    dc = CreateCompatibleDC(nullptr);
    if (!dc) return false;
    SetBkMode(dc, TRANSPARENT);
    if (installCounter == 0) {
      releaseMemoryDC();
      cachedMemoryDC = dc, cachedMemoryBitmap = bitmap;
    } else {
      ds->ownsDC = 1;
    }
  }
  ds->dc = dc;
  ds->bitmap = bitmap;
  ds->previousBitmap = SelectObject(dc, bitmap);
  if (!ds->previousBitmap || ds->previousBitmap == HGDI_ERROR) {
    ds->previousBitmap = nullptr;
    return false;
  }
  selectSystemPalette(dc, gfxSystemPalette(), ds);
  SetMapMode(dc, MM_ANISOTROPIC);
  return SetWindowExtEx(dc, dimension.cx, dimension.cy, nullptr) &&
         SetViewportExtEx(dc, (int)(dimension.cx * sx), (int)(dimension.cy * sy), nullptr);
}

// The page's DC is word 2 of the job's record, which the image holds: only a
// DC that a print job still has registered is drawn into, so a record kept
// past the job's release (or made up) fails instead of drawing into a
// deleted or foreign DC and answering success.
bool takePrinterDC(GdiDrawState *ds, const GdiStateValues &v) {
  auto dc = (HDC)(uintptr_t)v.handle->dc;
  if (!dc || !handleIdFor(v.handle->dc, hkMemoryDC)) return false;
  if (installCounter == 0) releaseWindowDC();
  ds->dc = dc;
  SetBkMode(dc, TRANSPARENT);
  if (HPALETTE system = gfxSystemPalette()) {
    HWND window = gfxOwnWindow(v.handle->native);
    HPALETTE own = window ? gfxWindowPalette(window) : nullptr;
    selectSystemPalette(dc, own ? own : system, ds);
  }
  return true;
}

void installClip(GdiDrawState *ds, const GdiStateValues &v) {
  SelectClipRgn(ds->dc, nullptr);
  if (ds->target == gtWindow && IsIconic(ds->window))
    IntersectClipRect(ds->dc, 4095, 4095, 4096, 4096);  // nothing shows
  else if (v.hasClip)
    IntersectClipRect(ds->dc, v.clipLeft, v.clipTop, v.clipRight, v.clipBottom);
}

// ---- Paint, pen and font.

bool selectBrush(GdiDrawState *ds, HBRUSH brush, bool stock) {
  SelectionLevel &l = levels[ds->level];
  HGDIOBJ displaced = SelectObject(ds->dc, brush);
  if (!displaced || displaced == HGDI_ERROR) {
    if (!stock) DeleteObject(brush);
    return false;
  }
  if (!l.displacedBrush) l.displacedBrush = displaced;
  l.brush = brush, l.brushIsStock = stock;
  return true;
}

bool selectPen(GdiDrawState *ds, HPEN pen, bool stock) {
  SelectionLevel &l = levels[ds->level];
  HGDIOBJ displaced = SelectObject(ds->dc, pen);
  if (!displaced || displaced == HGDI_ERROR) {
    if (!stock) DeleteObject(pen);
    return false;
  }
  if (!l.displacedPen) l.displacedPen = displaced;
  if (l.pen && !l.penIsStock) DeleteObject(l.pen);
  l.pen = pen, l.penIsStock = stock;
  return true;
}

bool beginPatternMode(GdiDrawState *ds, const GdiStateValues &v) {
  ds->patternBitmap = (HBITMAP)(uintptr_t)v.patternBitmap;
  ds->patternWidth = v.patternWidth, ds->patternHeight = v.patternHeight;
  ds->phaseX = reducePatternPhase(v.phaseX, v.patternWidth);
  ds->phaseY = reducePatternPhase(v.phaseY, v.patternHeight);
  RECT box;
  if (GetClipBox(ds->dc, &box) == ERROR || box.right <= box.left || box.bottom <= box.top) box = {0, 0, 1, 1};
  HDC mask = CreateCompatibleDC(ds->dc);
  if (!mask) return false;
  HBITMAP maskBitmap = CreateBitmap(box.right - box.left, box.bottom - box.top, 1, 1, nullptr);
  if (!maskBitmap) {
    DeleteDC(mask);
    return false;
  }
  ds->touched = {box.left, box.top, box.right, box.bottom};
  ds->savedTargetDC = ds->dc;
  ds->savedTargetBitmap = ds->bitmap;
  SetTextColor(mask, black);
  SetBkColor(mask, white);
  SetTextAlign(mask, TA_BASELINE);
  ds->maskPrevious = SelectObject(mask, maskBitmap);
  PatBlt(mask, 0, 0, box.right - box.left, box.bottom - box.top, WHITENESS);
  // Drawing lands in the mask at the same logical positions.
  SetViewportOrgEx(mask, -box.left, -box.top, nullptr);
  ds->dc = mask;
  ds->bitmap = ds->maskBitmap = maskBitmap;
  ds->target = gtOneBit;
  ds->pattern = 1;
  ds->colour = black;
  return selectBrush(ds, blackBrush, true);
}

int installPaint(GdiDrawState *ds, const GdiStateValues &v) {
  if (v.paintIsPattern) return beginPatternMode(ds, v) ? 0 : 1;
  COLORREF colour = gdiPaintColour(v.paint, ds->target, gfxDisplayColours());
  bool stock = (colour & 0xFFFFFF) == 0;
  HBRUSH brush = stock ? blackBrush : CreateSolidBrush(colour);
  if (!brush) return 1;
  SetBrushOrgEx(ds->dc, 0, 0, nullptr);
  if (!selectBrush(ds, brush, stock)) return 1;
  SetTextColor(ds->dc, colour);
  ds->colour = colour;
  return 0;
}

int installPen(GdiDrawState *ds, int flags) {
  if (flags & gdiPen) {
    if (ds->colour == black && ds->lineWord == 1) {
      if (!selectPen(ds, blackPen, true)) return 1;
    } else {
      int style = (int)(ds->lineWord >> 16 & 0xF);
      int width = flags & gdiLineWidth ? (int)(ds->lineWord & 0xFFFF) : 1;
      HPEN pen = CreatePen(style, width, ds->colour);
      if (!pen || !selectPen(ds, pen, false)) return 1;
    }
  }
  if ((flags & gdiNullPen) && !selectPen(ds, nullPen, true)) return 1;
  return 0;
}

int installFont(GdiDrawState *ds, const GdiStateValues &v) {
  auto font = (HGDIOBJ)(uintptr_t)v.font;
  // Only a font: SelectObject takes a bitmap, pen or brush handle as well,
  // and a bitmap would take the target's place in a memory DC, so that the
  // drawing landed in some other pixmap.
  if (GetObjectType(font) != OBJ_FONT) return 9;
  HGDIOBJ displaced = SelectObject(ds->dc, font);
  // A handle GDI does not know as a font (a released or forged one).
  if (!displaced || displaced == HGDI_ERROR) return 9;
  levels[ds->level].displacedFont = displaced;
  SetTextAlign(ds->dc, TA_BASELINE);
  return 0;
}

// ---- Release.

void restoreSelections(GdiDrawState *ds) {
  SelectionLevel &l = levels[ds->level];
  if (ds->dc) {
    if (l.displacedBrush) SelectObject(ds->dc, l.displacedBrush);
    if (l.displacedPen) SelectObject(ds->dc, l.displacedPen);
    if (l.displacedFont) SelectObject(ds->dc, l.displacedFont);
  }
  if (l.brush && !l.brushIsStock) DeleteObject(l.brush);
  if (l.pen && !l.penIsStock) DeleteObject(l.pen);
  l = SelectionLevel{};
}

// Fills a bitmap of the target's format with the pattern, starting at the
// top-left corner and doubling the covered area by self-copies.
HBITMAP tiledPattern(GdiDrawState *ds, HDC tileDC, int width, int height) {
  HBITMAP tile = CreateCompatibleBitmap(ds->savedTargetDC, width, height);
  if (!tile) return nullptr;
  SelectObject(tileDC, tile);
  int pw = ds->patternWidth, ph = ds->patternHeight;
  HGDIOBJ previous = SelectObject(gdiSharedMemoryDC, ds->patternBitmap);
  if (previous && previous != HGDI_ERROR) {
    BitBlt(tileDC, 0, 0, pw, ph, gdiSharedMemoryDC, 0, 0, SRCCOPY);
    SelectObject(gdiSharedMemoryDC, previous);
  }
  for (int covered = pw; covered < width; covered *= 2)
    BitBlt(tileDC, covered, 0, covered, ph, tileDC, 0, 0, SRCCOPY);
  for (int covered = ph; covered < height; covered *= 2)
    BitBlt(tileDC, 0, covered, width, covered, tileDC, 0, 0, SRCCOPY);
  return tile;
}

void paintThroughMask(GdiDrawState *ds) {
  HDC mask = ds->dc, target = ds->savedTargetDC;
  GdiBox t = ds->touched;
  int width = t.right - t.left, height = t.bottom - t.top;
  if (width > 0 && height > 0) {
    SetTextColor(mask, black), SetBkColor(mask, white);
    SetTextColor(target, black), SetBkColor(target, white);
    HDC tileDC = CreateCompatibleDC(target);
    if (tileDC) {
      HGDIOBJ tilePrevious = GetCurrentObject(tileDC, OBJ_BITMAP);
      HBITMAP tile = tiledPattern(ds, tileDC, width + ds->patternWidth, height + ds->patternHeight);
      if (tile) {
        int ox = tileOffset(t.left, ds->phaseX, ds->patternWidth);
        int oy = tileOffset(t.top, ds->phaseY, ds->patternHeight);
        BitBlt(tileDC, ox, oy, width, height, mask, t.left, t.top, 0x220326);  // tile AND NOT mask
        BitBlt(target, t.left, t.top, width, height, mask, t.left, t.top, SRCAND);
        BitBlt(target, t.left, t.top, width, height, tileDC, ox, oy, SRCPAINT);
        SelectObject(tileDC, tilePrevious);
        DeleteObject(tile);
      }
      DeleteDC(tileDC);
    }
  }
  SelectObject(mask, ds->maskPrevious);
  DeleteObject(ds->maskBitmap);
  DeleteDC(mask);
  ds->maskBitmap = nullptr;
  ds->dc = target;
  ds->bitmap = ds->savedTargetBitmap;
  ds->target = ds->destination;
  ds->pattern = 0;
}

// Undoes an installation, complete or partial; the counter is the caller's.
void unwind(Oop state, GdiDrawState *ds) {
  restoreSelections(ds);
  if (ds->pattern) paintThroughMask(ds);
  if (!ds->dc) return;
  Oop drawable = isPointerObjectOfAtLeast(state, 1) ? slotsOf(hdr(state))[0] : 0;
  auto *h = drawable ? (NtDrawableHandle *)unpackDrawableHandle(drawable) : nullptr;
  switch (ds->destination) {
    case gtWindow:
      // The palette goes back also in the cached DC: a window's own
      // palette may be deleted before the DC is given back.
      restorePalette(ds->dc, ds);
      if (ds->ownsDC) ReleaseDC(ds->window, ds->dc);
      if (h) h->dc = 0;
      break;
    case gtPixmap:
    case gtOneBit:
      if (ds->previousBitmap) SelectObject(ds->dc, ds->previousBitmap);
      restorePalette(ds->dc, ds);
      if (ds->ownsDC) DeleteDC(ds->dc);
      if (h) h->dc = 0;
      break;
    case gtPrinter:
      restorePalette(ds->dc, ds);
      break;
  }
  ds->dc = nullptr;
}

}  // namespace

extern "C" {

int initGdiStockObjects(void) {
  whiteBrush = (HBRUSH)GetStockObject(WHITE_BRUSH);
  blackBrush = (HBRUSH)GetStockObject(BLACK_BRUSH);
  nullBrush = (HBRUSH)GetStockObject(NULL_BRUSH);
  blackPen = CreatePen(PS_SOLID, 1, black);
  nullPen = (HPEN)GetStockObject(NULL_PEN);
  if (!gdiSharedMemoryDC) gdiSharedMemoryDC = CreateCompatibleDC(nullptr);
  return whiteBrush && blackBrush && nullBrush && blackPen && nullPen && gdiSharedMemoryDC;
}

void freeGdiStockObjects(void) {
  if (gdiSharedMemoryDC) DeleteDC(gdiSharedMemoryDC);
  if (blackPen) DeleteObject(blackPen);
  gdiSharedMemoryDC = nullptr;
  blackPen = nullptr;
}

HBRUSH gdiNullBrush(void) { return nullBrush; }

int installGdiState(Oop state, GdiDrawState *ds, int flags, int *detail) {
  memset(ds, 0, sizeof *ds);
  GdiStateValues v;
  int failure = decodeGdiState(state, flags, &v);
  if (failure < 0 && installCounter >= stackLevels) failure = 1;
  if (failure >= 0) {
    *detail = failure;
    return 0;
  }
  ds->level = installCounter;
  ds->target = ds->destination = v.target;
  ds->lineWord = v.lineWord;
  ds->phaseX = v.phaseX, ds->phaseY = v.phaseY;
  ds->scaleX = v.scaleX, ds->scaleY = v.scaleY;
  ds->colour = black;
  GdiTarget kind = v.target;
  bool haveDC = kind == gtWindow ? takeWindowDC(ds, v)
                : kind == gtPrinter ? takePrinterDC(ds, v)
                                    : takePixmapDC(ds, v);
  int late = haveDC ? 0 : 1;
  if (!late) {
    ds->translationX = v.translationX, ds->translationY = v.translationY;
    installClip(ds, v);
    if (flags & gdiBrush) late = installPaint(ds, v);
  }
  if (!late) late = installPen(ds, flags);
  if (!late && (flags & gdiFont) && v.font) late = installFont(ds, v);
  if (late) {
    unwind(state, ds);
    *detail = late;
    return 0;
  }
  installCounter = ds->level + 1;
  *detail = 0;
  return 1;
}

void releaseGdiState(Oop state, GdiDrawState *ds) {
  installCounter = ds->level;
  unwind(state, ds);
}

void releaseWindowDC(void) {
  if (!cachedWindowDC) return;
  SelectObject(cachedWindowDC, whiteBrush);
  ReleaseDC(cachedWindow, cachedWindowDC);
  cachedWindowDC = nullptr;
  cachedWindow = nullptr;
}

void releaseWindowDCOf(HWND window) {
  if (cachedWindowDC && cachedWindow == window) releaseWindowDC();
}

void releaseMemoryDC(void) {
  if (!cachedMemoryDC) return;
  SelectObject(cachedMemoryDC, whiteBrush);
  DeleteDC(cachedMemoryDC);
  cachedMemoryDC = nullptr;
  cachedMemoryBitmap = nullptr;
}

void releaseCachedDCs(void) {
  releaseWindowDC();
  releaseMemoryDC();
}

GdiBox virtualScreenBox(void) {
  int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return {left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN), top + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

HRGN obscuredWindowRegion(HWND window, int invert) {
  RECT client;
  if (!GetClientRect(window, &client)) return nullptr;
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  GdiBox screen = virtualScreenBox();
  RECT onScreen = {origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
  RECT cut = {std::max<LONG>(onScreen.left, screen.left), std::max<LONG>(onScreen.top, screen.top),
              std::min<LONG>(onScreen.right, screen.right), std::min<LONG>(onScreen.bottom, screen.bottom)};
  if (cut.right < cut.left) cut.right = cut.left;
  if (cut.bottom < cut.top) cut.bottom = cut.top;
  HRGN visible = CreateRectRgn(cut.left, cut.top, cut.right, cut.bottom);
  if (!visible) return nullptr;
  for (HWND above = GetWindow(window, GW_HWNDPREV); above; above = GetWindow(above, GW_HWNDPREV)) {
    RECT r;
    if (!IsWindowVisible(above) || !GetWindowRect(above, &r)) continue;
    HRGN covered = CreateRectRgnIndirect(&r);
    if (!covered) continue;
    CombineRgn(visible, visible, covered, RGN_DIFF);
    DeleteObject(covered);
  }
  if (invert) {
    HRGN whole = CreateRectRgnIndirect(&onScreen);
    if (!whole) {
      DeleteObject(visible);
      return nullptr;
    }
    CombineRgn(visible, whole, visible, RGN_DIFF);
    DeleteObject(whole);
  }
  OffsetRgn(visible, -origin.x, -origin.y);
  return visible;
}

}  // extern "C"
