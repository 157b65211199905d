// The display decisions of the Windows GUI that need no system calls: the
// DPI conversions, the colour-depth classes, the standard palette tables and
// the palette description that primitive 996 answers.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct PaletteColor {
  uint8_t red, green, blue, flags;  // a PALETTEENTRY
};

extern "C" {
extern int32_t displayDpi;      // logical pixels per inch (96 unless DPI awareness is on)
extern float displayScale;      // displayDpi / 96
extern int32_t displayDepth;    // bits per pixel as classified
extern int32_t paletteDisplay;  // 1 when colours are palette indices
extern int32_t dragFullWindows;
}

// n × numerator / denominator rounded half away from zero, as the system's
// MulDiv; -1 when the denominator is 0 or the result does not fit.
int32_t mulDivRound(int32_t n, int32_t numerator, int32_t denominator);
int32_t scaleByDPI(void *window, int32_t n);
int32_t unscaleByDPI(void *window, int32_t n);
// Sets displayDpi and displayScale.
void setDisplayDpi(int32_t dpi);
// Classifies a display's bits per pixel: 2 counts as 4; 2, 4 and 8 are
// palette displays; 16, 24 and 32 are not. False for any other depth.
bool classifyColorDepth(int32_t bitsPerPixel, int32_t *depth, int32_t *palette);
// Entry i (10..245 are used) of the standard palette; the gamma-corrected
// table when gamma is set.
PaletteColor standardPaletteEntry(int index, bool gamma);
// The palette description of primitive 996 for a display of the given bits
// per pixel whose colours (for palette depths, 2^bits of them) are given;
// 0 for a depth without one or when memory runs out.
Oop describePaletteColors(int32_t bitsPerPixel, const PaletteColor *colors, uint32_t count);
