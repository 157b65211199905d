// The display facts the drawing layer reads (ntGfxDisplay.h), from the
// display metrics and the window layer (ntDisplay, ntWindows).
#include "platpc/ntGfxDisplay.h"

#include "ext/exDrawing.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "platpc/ntGui.h"
#include "prim/prFloat.h"

// Passes the drawing layer's questions on to state that the display and window layers hold,
// keeping none of its own. Window handles are looked up among the registered windows before their
// data is used. Only the colour table creates objects, so its callers must tell 0, a failed
// allocation, from nil, which is a valid answer.
static const char reportedPath[] = "src/platpc/ntGfxDisplay";

extern "C" {

float gfxDisplayScale(void) { return displayScale; }

GdiDisplayColours gfxDisplayColours(void) { return {paletteDisplay, displayDepth}; }

HPALETTE gfxSystemPalette(void) { return systemPalette; }

HPALETTE gfxWindowPalette(HWND window) {
  // The registration test comes first so that windowDataOf is not asked about a foreign handle.
  WindowData *data = isRegisteredWindow(window) ? windowDataOf(window) : nullptr;
  return data ? (HPALETTE)(uintptr_t)data->palette : nullptr;
}

int gfxScaleByDPI(int n) { return scaleByDPI(nullptr, n); }
int gfxUnscaleByDPI(int n) { return unscaleByDPI(nullptr, n); }

HWND gfxOwnWindow(uint32_t handle) {
  auto window = (HWND)(uintptr_t)handle;
  return isRegisteredWindow(window) ? window : nullptr;
}

HWND gfxCommandWindow(void) { return commandWindow; }
Oop gfxScreenColourTable(HDC dc) {
  // Depth is bits per plane times planes; a shallow device without palette support also answers
  // nil.
  int depth = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES);
  if (depth >= 16 || !(GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE)) return nilOop();
  PALETTEENTRY entries[256];
  UINT count = GetSystemPaletteEntries(dc, 0, 256, entries);
  if (count > 256) count = 256;
  Oop table = newPointerObject(arrayClassX, count);
  if (!table) return 0;
  for (UINT i = 0; i < count; i++) {
    Oop rgb = newPointerObject(arrayClassX, 3);
    if (!rgb) return 0;
    const uint8_t parts[3] = {entries[i].peRed, entries[i].peGreen, entries[i].peBlue};
    for (uint32_t c = 0; c < 3; c++) {
      // Each colour byte becomes a fraction: 0 gives 0.0 and 255 gives 1.0.
      Oop component = newFloatObject(sysOop(floatClassX), parts[c] / 255.0f);
      if (!component) return 0;
      storeSlot(hdr(rgb), c, component, reportedPath, __LINE__);
    }
    storeSlot(hdr(table), i, rgb, reportedPath, __LINE__);
  }
  return table;
}

}  // extern "C"
