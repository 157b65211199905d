// The display facts the drawing layer reads (ntGfxDisplay.h). Until the
// display metrics keep a DPI scale and a system palette of their own, the
// display is taken at 96 DPI, its depth is read from the screen, and no
// palette is realised; windows are the engine's when they belong to this
// process.
#include "platpc/ntGfxDisplay.h"

#include "ext/exDrawing.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "prim/prFloat.h"

static const char thisFile[] = "src/platpc/ntGfxDisplay";

extern "C" {

float gfxDisplayScale(void) { return 1.0f; }

GdiDisplayColours gfxDisplayColours(void) {
  GdiDisplayColours colours = {0, 32};
  if (HDC screen = GetDC(nullptr)) {
    colours.depth = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES);
    colours.hasPalette = colours.depth <= 8 && (GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE);
    ReleaseDC(nullptr, screen);
  }
  return colours;
}

HPALETTE gfxSystemPalette(void) { return nullptr; }
HPALETTE gfxWindowPalette(HWND) { return nullptr; }
int gfxScaleByDPI(int n) { return n; }
int gfxUnscaleByDPI(int n) { return n; }

HWND gfxOwnWindow(uint32_t handle) {
  auto window = (HWND)(uintptr_t)handle;
  DWORD process = 0;
  if (!handle || !IsWindow(window)) return nullptr;
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId() ? window : nullptr;
}

HWND gfxCommandWindow(void) { return nullptr; }

Oop gfxScreenColourTable(HDC dc) {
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
      Oop component = newFloatObject(sysOop(floatClassX), parts[c] / 255.0f);
      if (!component) return 0;
      storeSlot(hdr(rgb), c, component, thisFile, __LINE__);
    }
    storeSlot(hdr(table), i, rgb, thisFile, __LINE__);
  }
  return table;
}

}  // extern "C"
