// The X11 side of the window-system-independent GUI primitives (705, 960,
// 910-912, ext/exGuiPrims): a DisplayHandle holds the Display pointer of a
// connection, used only while it names a connection in the display
// registry; output of the bell is flushed by the deferred flush, the
// pointer warp at once.
#include "ext/exGuiPrims.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/x11Display.h"
#include "plat/x11Gui.h"
#include "plat/x11Image.h"

namespace {

int displayOfWord(uint32_t word, void **display) {
  auto *d = (Display *)(uintptr_t)word;
  if (!xDisplayInRegistry(d)) return 0;
  *display = d;
  return 1;
}

int openDisplay(Oop name, uint32_t *word, Oop *failure) {
  Display *display = pdInitWindow(name, failure);
  if (!display) return 0;
  *word = (uint32_t)(uintptr_t)display;
  return 1;
}

void closeDisplay(uint32_t word) {
  auto *display = (Display *)(uintptr_t)word;
  unregisterXDisplay(display);
  XCloseDisplay(display);
}

void ringBell(void *display) {
  pdRingBell(display);
  pendXwakeup();
}

int getSelection(void *display, int which, Oop *result) {
  return pdGetSelection((Display *)display, which, result);
}

void setSelection(void *display, const char *bytes, uint32_t length, int which) {
  pdSetSelection((Display *)display, bytes, length, which);
}

void moveMouse(void *display, int x, int y) {
  auto *d = (Display *)display;
  XWarpPointer(d, None, RootWindow(d, DefaultScreen(d)), 0, 0, 0, 0, x, y);
  XFlush(d);
}

const GuiDisplayOps x11DisplayOps = {displayOfWord, openDisplay, closeDisplay, ringBell,
                                     getSelection,  setSelection, moveMouse};

}  // namespace

extern "C" {

Display *displayOfReceiver(Oop receiver) {
  uint32_t word;
  void *display;
  return displayHandleWord(receiver, &word) && displayOfWord(word, &display) ? (Display *)display : nullptr;
}

void initGUIPrimitives(void) {
  initGenericGuiPrimitives(&x11DisplayOps);
  initWindowPrimitives();
}

}  // extern "C"
