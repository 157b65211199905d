// Minimal forms of what the Windows GUI provides (ntGuiStart.h), so that the
// program links and starts before the GUI files exist: windows get the
// default behaviour and there is no herald to remove. Each GUI file that
// brings the real function removes its stub here.
#include <windows.h>

#include "platpc/ntGuiStart.h"

extern "C" {

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK popupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK commandWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // extern "C"
