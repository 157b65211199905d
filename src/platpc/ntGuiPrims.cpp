// The Windows side of the window-system-independent GUI primitives (705,
// 960, 910-912, ext/exGuiPrims). There is one display: a DisplayHandle's
// word is what pdInitWindow answers (0) and is not looked at; the
// selection is the clipboard's Unicode text (ntClipboard).
#include <windows.h>

#include "ext/exGuiPrims.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "platpc/ntCursor.h"
#include "platpc/ntGui.h"

extern "C" {
// ntClipboard.
int pdGetSelection(void *display, int which, Oop *result);
void pdSetSelection(void *display, const char *bytes, uint32_t length, int which);
}

namespace {

constexpr uint32_t maxDisplayName = 255;

int displayOfWord(uint32_t word, void **display) {
  *display = (void *)(uintptr_t)word;
  return 1;
}

// The name is checked as the X11 build checks it, then not used.
int openDisplay(Oop name, uint32_t *word, Oop *failure) {
  char buffer[maxDisplayName + 1];
  if (name != nilOop() && !copyToCString(name, buffer, maxDisplayName)) {
    *failure = PrimitiveErrorCodes(pfBadArgument);
    return 0;
  }
  *word = (uint32_t)pdInitWindow();
  return 1;
}

void closeDisplay(uint32_t) {}

void ringBell(void *display) { pdRingBell(display); }

void moveMouse(void *display, int x, int y) { pdMoveMouse(display, x, y); }

const GuiDisplayOps windowsDisplayOps = {displayOfWord,  openDisplay,    closeDisplay, ringBell,
                                         pdGetSelection, pdSetSelection, moveMouse};

}  // namespace

extern "C" void initGUIPrimitives(void) {
  initGenericGuiPrimitives(&windowsDisplayOps);
  initWindowPrimitives();
}
