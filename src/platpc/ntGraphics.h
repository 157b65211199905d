// Graphics states installed on GDI device contexts (ntGraphics.cpp).
#pragma once
#include <windows.h>

#include "platpc/ntGdiLogic.h"

// What one installation set up; filled on the primitive's stack.
struct GdiDrawState {
  GdiTarget target;     // gtOneBit while a pattern paint draws into its mask
  GdiTarget destination;  // the drawable's own kind
  int pattern;          // a pattern paint: drawing goes to the mask
  int level;            // the selection-stack level of this installation
  HDC dc;
  HWND window;
  HBITMAP bitmap;
  int32_t translationX, translationY;
  GdiBox touched;       // narrowed by the primitives; used in pattern mode
  uint32_t lineWord;
  uint32_t colour;      // the paint's colour (black for a pattern)
  HBITMAP patternBitmap;
  int32_t patternWidth, patternHeight;
  HBITMAP savedTargetBitmap;
  HGDIOBJ previousBitmap;  // what the target DC held before
  HGDIOBJ maskPrevious;    // what the mask DC held before
  HDC savedTargetDC;
  HBITMAP maskBitmap;
  int32_t phaseX, phaseY;
  HPALETTE previousPalette;
  float scaleX, scaleY;
  int ownsDC;           // the DC is not a cached one and goes with the release
};

extern "C" {
// Registrars: the drawing primitives and the canvas primitives.
void initGCPrims(void);
void initCanvasPixmapPrims(void);
// Stock objects and the shared memory DC (from initGCPrims).
int initGdiStockObjects(void);
// Deletes what initGdiStockObjects created (the window system's end).
void freeGdiStockObjects(void);
extern HDC gdiSharedMemoryDC;

// Installs the graphics state for drawing: 1, or 0 with the failure detail.
// Every successful installation is released exactly once.
int installGdiState(Oop state, GdiDrawState *ds, int flags, int *detail);
void releaseGdiState(Oop state, GdiDrawState *ds);
HBRUSH gdiNullBrush(void);
// The cached DCs, given back before the idle wait and by window and pixmap
// primitives.
void releaseWindowDC(void);
void releaseMemoryDC(void);
void releaseWindowDCOf(HWND window);  // when the cached one is that window's
// The same, for the window layer when a window goes away.
void releaseCachedWindowDC(HWND window);
void releaseCachedDCs(void);
// The part of a window's client area covered by other windows, in client
// coordinates (inverted within the client area with the flag); the caller
// deletes the region. Null when there is none to compute.
HRGN obscuredWindowRegion(HWND window, int invert);
// The virtual screen's rectangle.
GdiBox virtualScreenBox(void);
}
