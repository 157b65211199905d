// What the Windows GUI files share that needs <windows.h>: the GUI thread and
// its command window, window operations, the window procedures and the
// hooks through which other GUI files join the window procedures.
#pragma once
#include <windows.h>

#include "platpc/ntDisplayLogic.h"
#include "platpc/ntHandles.h"
#include "platpc/ntWindowData.h"

// The arguments of CreateWindowExW, in its order; lParam of UM_CREATEWINDOW.
struct CreateWindowRequest {
  DWORD exStyle;
  const wchar_t *className;
  const wchar_t *windowName;
  DWORD style;
  int x, y, width, height;
  HWND parent;
  HMENU menu;
  HINSTANCE instance;
  void *parameter;  // the WindowData
};

extern "C" {
// The GUI thread (ntGuiThread).
extern HWND commandWindow;
extern HANDLE guiThread;
extern DWORD engineThreadId;
extern DWORD guiThreadId;
// The active window of the GUI thread (whose windows the image's are), from
// any thread, attached or not.
HWND activeWindow(void);
// Set by an accepted end-session query (GUI thread), cleared by the idle
// wait (engine thread).
extern volatile LONG endSessionPending;
void startCommandWindowThread(void);
// Set by the exit pass: sends no longer drain input first.
extern int guiExiting;
// Drains pending input first, then sends the message and answers its result.
LRESULT sendWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void registerEventNamedObjects(void);
void pumpMessagesForCallbacks(void);
// Whether the registered named object of that name holds true.
int namedObjectIsTrue(const char *name);

// Windows (ntWindows).
HWND createPlatformWindow(HWND owner, int x, int y, int width, int height, uint32_t typeWord, int minWidth,
                          int minHeight, int maxWidth, int maxHeight);
void releaseWindowResources(HWND window);
void enableProcessWindows(HWND window);
// The window handle of a window object, or null.
HWND nativeHandleOf(Oop object);
// The window handle and kept device context of a window object; 0 when the
// object is no window.
int unpackWindowHandle(Oop object, HWND *window, HDC *dc);
// The WindowData of an image window, or null.
WindowData *windowDataOf(HWND window);
// Whether the window is registered as an image window.
int isRegisteredWindow(HWND window);
// Registers the window primitives (906-963, 1110, 1111); the canvas
// registrar calls it.
void initCanvasWindowPrims(void);
// initHandleRegistry, with the fatal report when it fails.
void initHandleRegistryOrReport(void);

// Window procedures (ntWindowProc).
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK popupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK commandWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
int isPopupWindow(HWND window);
void queueExposeEvents(HWND window);

// Display metrics and the system palette (ntDisplay).
extern HPALETTE systemPalette;
void initDisplayMetrics(void);
void updateSystemPalette(void);
void freeSystemPalette(void);
// Primitive 960's display set-up: the system palette and the display
// metrics read again; answers 0.
int pdInitWindow(void);
// The colour buffer that primitive 996 fills (256 entries).
const PaletteColor *systemColourBuffer(void);
// The system palette's colours (at most 256) into out; answers how many.
// Without a system palette: the standard table's (entries 10-245).
uint32_t systemPaletteColours(PaletteColor out[256]);

// The canvas registrar (pixmaps, windows, the registry, the GUI thread).
void initCanvasPrims(void);
// The window-primitive registrar; runs at start-up.
void initWindowPrimitives(void);
void initOSErrorCodePrims(void);
}
