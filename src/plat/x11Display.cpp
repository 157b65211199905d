// The display registry, the opening of a connection and the X error handlers.
//
// Every open connection has one DisplayResourceNode, found by its Display
// pointer; primitives take a Display only after finding it here, so a handle
// forged by the image is refused before Xlib sees it. The error handlers are
// installed before the first connection is opened: Xlib's defaults end the
// process on any protocol error.
#include "plat/x11Display.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "plat/unxIdle.h"
#include "plat/unxLoadGUI.h"

static const char thisFile[] = "src/plat/x11Display";

constexpr uint32_t maxDisplayName = 255;
constexpr int badAllocCode = 11;
constexpr long pointerMotionMask = 0x40;

extern "C" {

DisplayResourceNode *displayRegistry = nullptr;
int badAllocOccurred = 0;
static DisplayResourceNode *lastFound = nullptr;

DisplayResourceNode *registerXDisplay(Display *display) {
  auto *node = (DisplayResourceNode *)calloc(1, sizeof(DisplayResourceNode));
  if (!node) {
    doReportError("display resource node allocation failed", 0x18100, thisFile, __LINE__);
    return nullptr;
  }
  node->display = display;
  node->next = displayRegistry;
  displayRegistry = node;
  return node;
}

void unregisterXDisplay(Display *display) {
  for (DisplayResourceNode **link = &displayRegistry; *link; link = &(*link)->next) {
    DisplayResourceNode *node = *link;
    if (node->display != display) continue;
    *link = node->next;
    if (lastFound == node) lastFound = nullptr;
    while (WindowResourceNode *w = node->windows) {
      node->windows = w->next;
      free(w);
    }
    free(node);
    return;
  }
}

DisplayResourceNode *findDisplay(Display *display) {
  if (lastFound && lastFound->display == display) return lastFound;
  for (DisplayResourceNode *node = displayRegistry; node; node = node->next)
    if (node->display == display) return lastFound = node;
  return nullptr;
}

int xDisplayInRegistry(Display *display) { return display && findDisplay(display) != nullptr; }

void xDisplaysDo(void (*function)(Display *display)) {
  for (DisplayResourceNode *node = displayRegistry; node; node = node->next) function(node->display);
}

WindowResourceNode *registerXWindow(Window window, Display *display) {
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner) return nullptr;
  auto *node = (WindowResourceNode *)calloc(1, sizeof(WindowResourceNode));
  if (!node) {
    doReportError("window resource node allocation failed", 0x18100, thisFile, __LINE__);
    return nullptr;
  }
  node->display = display;
  node->window = window;
  node->eventMask = windowCreationEventMask;
  node->next = owner->windows;
  owner->windows = node;
  return node;
}

void unregisterXWindow(Window window, Display *display) {
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner) return;
  for (WindowResourceNode **link = &owner->windows; *link; link = &(*link)->next) {
    if ((*link)->window != window) continue;
    WindowResourceNode *node = *link;
    *link = node->next;
    free(node);
    return;
  }
}

static void changeMasks(WindowResourceNode *w, long eventMask, long dontPropagate) {
  XSetWindowAttributes attributes;
  attributes.event_mask = eventMask;
  attributes.do_not_propagate_mask = dontPropagate;
  XChangeWindowAttributes(w->display, w->window, CWEventMask | CWDontPropagate, &attributes);
}

void deselectXEvents(void) {
  for (DisplayResourceNode *d = displayRegistry; d; d = d->next) {
    for (WindowResourceNode *w = d->windows; w; w = w->next) {
      XWindowAttributes now;
      if (XGetWindowAttributes(d->display, w->window, &now)) {
        w->savedEventMask = now.your_event_mask;
        w->savedDontPropagate = now.do_not_propagate_mask;
      } else {
        w->savedEventMask = w->eventMask;
        w->savedDontPropagate = 0;
      }
      changeMasks(w, w->savedEventMask & ~pointerMotionMask, w->savedDontPropagate | pointerMotionMask);
    }
    XFlush(d->display);
  }
}

void reselectXEvents(void) {
  for (DisplayResourceNode *d = displayRegistry; d; d = d->next) {
    for (WindowResourceNode *w = d->windows; w; w = w->next) changeMasks(w, w->savedEventMask, w->savedDontPropagate);
    XFlush(d->display);
  }
}

// ---- X errors ----

int x11Error(Display *display, XErrorEvent *event) {
  char text[100];
  printf("\nX11 Error:\nDisplay:\t0x%08x\nSerial:\t0x%08x\n", (unsigned)(uintptr_t)display,
         (unsigned)event->serial);
  printf("Major:\t%d", event->request_code);
  if (event->request_code < 128) {
    char code[16];
    snprintf(code, sizeof code, "%d", event->request_code);
    text[0] = 0;
    XGetErrorDatabaseText(display, "XRequest", code, "", text, sizeof text);
    printf(" (%s)", text);
  }
  printf("\nMinor:\t%d\n", event->minor_code);
  printf("XID:\t0x%08x\n", (unsigned)event->resourceid);
  text[0] = 0;
  XGetErrorText(display, event->error_code, text, sizeof text);
  printf("Error:\t%s\n", text);
  fflush(stdout);
  if (event->error_code == badAllocCode) badAllocOccurred = 1;
  return 0;
}

int x11ErrorIO(Display *display) {
  reportFatalf(0x12400, thisFile, __LINE__, "\nFatal X11 I/O error (display 0x%lx, errno = %d)\n",
               (unsigned long)(uintptr_t)display, errno);
}

void pdClearAllocErrorFlag(Display *display) {
  XSync(display, False);
  badAllocOccurred = 0;
}

int pdAllocErrorOccurred(Display *display) {
  XSync(display, False);
  return badAllocOccurred;
}

// ---- opening a connection ----

Display *pdInitWindow(Oop name, Oop *failure) {
  char buffer[maxDisplayName + 1];
  const char *displayName = nullptr;
  if (name != nilOop()) {
    displayName = copyToCString(name, buffer, maxDisplayName);
    if (!displayName) {
      *failure = PrimitiveErrorCodes(pfBadArgument);
      return nullptr;
    }
  }
  XSetErrorHandler(x11Error);
  XSetIOErrorHandler(x11ErrorIO);
  Display *display = XOpenDisplay(displayName);
  if (!display) reportFatal("Unable to connect to X11 server.", esFatal | esCauseUser, thisFile, __LINE__);
  DisplayResourceNode *node = registerXDisplay(display);
  if (!node) {
    XCloseDisplay(display);
    *failure = PrimitiveErrorCodes(pfNoMemory);
    return nullptr;
  }
  prepareSfd(ConnectionNumber(display));
  if (qvtOptions & qoSyncXConnection) XSynchronize(display, True);
  int screen = DefaultScreen(display);
  node->smalltalkWindow = XCreateWindow(display, RootWindow(display, screen), 0, 0, 100, 100, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, 0, nullptr);
  strcpy(graphicsPlatformName, "X11");
  return display;
}

}  // extern "C"
