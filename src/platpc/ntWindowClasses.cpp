// The window classes of the Windows build, registered at start before the
// options are read (so no class style depends on them), and the virtual
// screen that window placement uses. A class that cannot be registered ends
// start-up with exit code 3 (ntMain.cpp).
#include <windows.h>

#include "platpc/ntGuiStart.h"

VirtualScreenBounds virtualScreen;
int overlaySaveBits = 1;

extern HINSTANCE hInstance;

namespace {

// Byte-aligned client area, save bits, double clicks, horizontal and
// vertical redraw; KLOR2 without the first two.
constexpr UINT imageWindowStyle = CS_BYTEALIGNCLIENT | CS_SAVEBITS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
constexpr UINT applicationWindowStyle = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
constexpr int windowDataBytes = 4;  // window long 0: the window's data record

BOOL CALLBACK widenByMonitor(HMONITOR, HDC, LPRECT rect, LPARAM) {
  virtualScreen.left = rect->left < virtualScreen.left ? rect->left : virtualScreen.left;
  virtualScreen.top = rect->top < virtualScreen.top ? rect->top : virtualScreen.top;
  virtualScreen.right = rect->right > virtualScreen.right ? rect->right : virtualScreen.right;
  virtualScreen.bottom = rect->bottom > virtualScreen.bottom ? rect->bottom : virtualScreen.bottom;
  return TRUE;
}

bool registerClass(const wchar_t *name, WNDPROC procedure, UINT style, int extraBytes) {
  WNDCLASSEXW c = {};
  c.cbSize = sizeof c;
  c.style = style;
  c.lpfnWndProc = procedure;
  c.cbWndExtra = extraBytes;
  c.hInstance = hInstance;
  c.lpszClassName = name;
  return RegisterClassExW(&c) != 0;
}

}  // namespace

extern "C" int registerWindowClasses(void) {
  virtualScreen = {};
  EnumDisplayMonitors(nullptr, nullptr, widenByMonitor, 0);
  return registerClass(L"KLOR3", popupWindowProc, imageWindowStyle, windowDataBytes) &&
         registerClass(L"KLOR1", windowProc, imageWindowStyle, windowDataBytes) &&
         registerClass(L"KLOR2", windowProc, applicationWindowStyle, windowDataBytes) &&
         registerClass(L"KLOR5", commandWindowProc, 0, 0) &&
         registerClass(L"KLOR4", overlayWindowProc, overlaySaveBits ? CS_SAVEBITS : 0, 0);
}
