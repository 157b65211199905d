// The X11 module's entry and its forms of the engine's hooks.
//
// initGUI stores the module's functions into the hook variables whose names
// it is handed (an exact match; unknown names are skipped), registers the GUI
// primitives and makes the input queue. Output to the server is flushed at
// most once per 40 ms by a timer, and always before the idle wait blocks.
// Long computations (more than 1000 ms announced) stop pointer-motion events
// on every window until the outermost one finishes.
#include <X11/Xlib.h>
#include <cstring>

#include "ext/exInput.h"
#include "ext/exOption.h"
#include "ext/exTimer.h"
#include "mman/mmImage.h"
#include "ext/exError.h"
#include "plat/platform.h"
#include "plat/unxIdle.h"
#include "plat/unxLoadGUI.h"
#include "plat/x11Display.h"
#include "plat/x11Gui.h"
#include "plat/x11Herald.h"

constexpr uint64_t xFlushDelayMicroseconds = 40000;
constexpr int longCompThresholdMs = 1000;

extern "C" {

int xWakeupPending = 0;
int longCompNesting = 0;
int motionEventsStopped = 0;

static void flushDisplay(Display *display) { XFlush(display); }

static void xWakeup(void) {
  xWakeupPending = 0;
  if (!(qvtOptions & qoNoDeferredFlush)) xDisplaysDo(flushDisplay);
}

void pendXwakeup(void) {
  if (xWakeupPending) return;
  xWakeupPending = 1;
  if (!(qvtOptions & qoNoDeferredFlush)) setTimer(xFlushDelayMicroseconds, xWakeup);
}

// Takes one event off the connection. Events are translated into input
// events by the event layer; until it exists they are consumed here.
void pdDispatchEvent(Display *display) {
  XEvent event;
  XNextEvent(display, &event);
}

void getXinputForDisplay(Display *display) {
  int fd = ConnectionNumber(display);
  int readable = bytesReadable(fd);
  if (readable == 0 && QLength(display) == 0) {
    int ready = 0;
    readable = waitForIOWithTimeout(fd, 1, &ready, 0);
  }
  if (readable <= 0 && QLength(display) == 0) return;
  int n = XPending(display);
  while (n > 0) {
    pdDispatchEvent(display);
    n = n >= 2 ? n - 1 : XEventsQueued(display, QueuedAfterReading);
  }
}

void getXinput(void) { xDisplaysDo(getXinputForDisplay); }

static void pdBlockUntilEventGUI(void) {
  xDisplaysDo(flushDisplay);
  waitForIO();
}

static void pdSynchronizeInputGUI(void) {
  getXinput();
  signal_userfds();
}

static void pdStartLongCompGUI(int milliseconds) {
  longCompNesting++;
  if (milliseconds > longCompThresholdMs && !motionEventsStopped) {
    motionEventsStopped = 1;
    deselectXEvents();
  }
}

static void pdFinishLongCompGUI(void) {
  int before = longCompNesting--;
  if (before <= 1 && motionEventsStopped) {
    reselectXEvents();
    motionEventsStopped = 0;
    longCompNesting = 0;
  }
}

static void pdRingBellGUI(void *display) {
  if (display) XBell((Display *)display, 0);
}

static void pdStringEncodingGUI(const char **name, const uint16_t **table) {
  *name = "ISO8859L1";
  *table = nullptr;
}

// The herald hooks pdHeraldScreenGUI and pdTearDownHerald: src/plat/x11Herald.

static void pdTerminateSelection(void) {}

static void closeDisplay(Display *display) { XCloseDisplay(display); }

static void pdTerminateWindowGUI(void) {
  pdTerminateSelection();
  xDisplaysDo(closeDisplay);
}

struct GuiHook {
  const char *name;
  void *function;
};

static const GuiHook guiHooks[] = {
    {"pdBlockUntilEvent", (void *)pdBlockUntilEventGUI},
    {"pdFinishLongComp", (void *)pdFinishLongCompGUI},
    {"pdHeraldScreen", (void *)pdHeraldScreenGUI},
    {"pdInformSystemReady", (void *)pdTearDownHerald},
    {"pdRingBell", (void *)pdRingBellGUI},
    {"pdStartLongComp", (void *)pdStartLongCompGUI},
    {"pdStringEncoding", (void *)pdStringEncodingGUI},
    {"pdSynchronizeInput", (void *)pdSynchronizeInputGUI},
    {"pdTerminateWindow", (void *)pdTerminateWindowGUI},
};

int initGUI(InitFunction *table, int count) {
  // registerX11InputManagerRoutines: with the input-method layer.
  for (int i = count - 1; i >= 0; i--)
    for (const GuiHook &hook : guiHooks)
      if (table[i].name && strcmp(table[i].name, hook.name) == 0) *(void **)table[i].address = hook.function;
  if (showHerald) pdHeraldScreen(viHeraldString[0] ? viHeraldString : versionString);
  initGUIPrimitives();
  initInput();
  return 1;
}

}  // extern "C"
