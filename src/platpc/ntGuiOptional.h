// What the GUI core uses of other Windows files that may not be linked in
// yet: weak references, null until the file that defines the function is
// part of the program. Only the GUI core's own files include this header
// (a definition that saw these declarations would itself become weak); the
// file that defines one declares it plainly, with this signature.
#pragma once
#include <windows.h>

#define QM_OPTIONAL __attribute__((weak))

extern "C" {
// The input method's share of window messages; non-zero: handled.
QM_OPTIONAL LRESULT inputMethodHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Run on the GUI thread through UM_CALLFUNCTION for each new window.
QM_OPTIONAL LRESULT detachInputContext(HWND window, LPARAM unused);
// The cursor set for client areas, or null.
QM_OPTIONAL HCURSOR currentCursorHandle(void);
// Whether the drag animation's overlay is up (backgrounds are not erased).
QM_OPTIONAL int animationOverlayExists(void);
// Releases the device context that a window's graphics state cached.
QM_OPTIONAL void releaseCachedWindowDC(HWND window);
// Socket events to Semaphores (request 0).
QM_OPTIONAL void processSocketEvents(void);

// Primitive groups that initWindowPrimitives calls, in its order.
QM_OPTIONAL void initGCPrims(void);
QM_OPTIONAL void initImagePrims(void);
QM_OPTIONAL void initFontPrims(void);
QM_OPTIONAL void initAnimationPrims(void);
QM_OPTIONAL void initCursorPrims(void);
QM_OPTIONAL void initPrintPrims(void);
}

// The answer of an optional function, or the fallback when it is not linked.
template <typename R, typename... Params, typename... Args>
inline R answerOr(R (*fn)(Params...), R fallback, Args... args) {
  return fn ? fn(args...) : fallback;
}
// Calls an optional function that answers nothing, when it is linked.
template <typename... Params, typename... Args>
inline void callIfLinked(void (*fn)(Params...), Args... args) {
  if (fn) fn(args...);
}
