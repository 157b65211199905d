// Minimal forms of what the Windows GUI provides (ntGuiStart.h), so that the
// program links and starts before the GUI files exist: windows get the
// default behaviour and there is no herald to remove. Each GUI file that
// brings the real function removes its stub here.
#include <windows.h>

#include "platpc/ntGuiStart.h"

extern "C" {

// The drag overlay never erases its background.
LRESULT CALLBACK overlayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return message == WM_ERASEBKGND ? 1 : DefWindowProcW(window, message, wParam, lParam);
}

void pdTearDownHerald(void) {}

}  // extern "C"
