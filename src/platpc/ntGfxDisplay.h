// What the drawing layer needs to know about the display and the GUI
// thread: the DPI scale, how colours are shown, the system palette, a
// window's own palette, and the command window (the clipboard's owner).
// One seam, so that the drawing files do not depend on how the display
// metrics and windows keep these.
#pragma once
#include <windows.h>

#include "platpc/ntGdiLogic.h"

extern "C" {
float gfxDisplayScale(void);
GdiDisplayColours gfxDisplayColours(void);
HPALETTE gfxSystemPalette(void);
// The window's own palette, when it is one of the engine's windows and has
// one; else null.
HPALETTE gfxWindowPalette(HWND window);
int gfxScaleByDPI(int n);
int gfxUnscaleByDPI(int n);
// The engine's window (registered as one), or null for any other handle.
HWND gfxOwnWindow(uint32_t handle);
HWND gfxCommandWindow(void);
// The system palette's colours as an Array for a screen capture on a
// palette display (nil on deeper displays); 0 without memory.
Oop gfxScreenColourTable(HDC dc);
}
