// The display registry, the opening of a connection and the X error handlers.
//
// Opening a display prepares, in this order, everything the other X11 files
// rely on: the record, the connection as a system descriptor, the Smalltalk
// window, the resource database, the colour model and colormap with its
// colour policy, the widget colours, the selection service, the window data
// and the key tables.
//
// Every open connection has one DisplayResourceNode, found by its Display
// pointer; primitives take a Display only after finding it here, so a handle
// forged by the image is refused before Xlib sees it. The error handlers are
// installed before the first connection is opened: Xlib's defaults end the
// process on any protocol error.
#include "plat/x11Display.h"

#include <X11/Xcms.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exOsPrim.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "plat/unxIdle.h"
#include "plat/unxLoadGUI.h"
#include "plat/x11Gui.h"

// Keeps a linked list of connection records, each with its own list of windows, and stores there
// what other code notes about a window. Lookups go through findDisplay and findXWindow, which
// remember their last hit, so a node must leave those caches before it is freed. For an unknown
// display or window the note functions do nothing and the queries give a default. pdInitWindow
// builds a record in steps that depend on each other. Protocol errors are printed and execution
// continues; a failed allocation also sets a flag, which callers clear before their requests and
// read after them.
static const char reportedPath[] = "src/plat/x11Display";

// Without the terminating NUL, for which the buffer in pdInitWindow has one more byte.
constexpr uint32_t maxDisplayName = 255;
constexpr int badAllocCode = 11;
constexpr long pointerMotionMask = 0x40;

extern "C" {

DisplayResourceNode *displayRegistry = nullptr;
// One flag for all displays; it stays set until pdClearAllocErrorFlag resets it.
int badAllocOccurred = 0;
// The last hits of findDisplay and findXWindow. They point into the registry and own nothing.
static DisplayResourceNode *lastFound = nullptr;
static WindowResourceNode *lastWindow = nullptr;

DisplayResourceNode *registerXDisplay(Display *display) {
  // The zeroed memory is the initial state: empty lists, no cursor, no bitmap and offsets not yet
  // initialised.
  auto *node = (DisplayResourceNode *)calloc(1, sizeof(DisplayResourceNode));
  if (!node) {
    doReportError("display resource node allocation failed", 0x18100, reportedPath, __LINE__);
    return nullptr;
  }
  node->display = display;
  node->adjustWindowPositions = 1;
  node->next = displayRegistry;
  displayRegistry = node;
  return node;
}

// Frees the record and what hangs on it, but does not close the connection. An unknown display is
// ignored.
void unregisterXDisplay(Display *display) {
  // Walking the links rather than the nodes lets the head of the list be removed like any other
  // node.
  for (DisplayResourceNode **link = &displayRegistry; *link; link = &(*link)->next) {
    DisplayResourceNode *node = *link;
    if (node->display != display) continue;
    *link = node->next;
    if (lastFound == node) lastFound = nullptr;
    // Cleared without checking whose window it is, since the windows are freed next; at worst the
    // next lookup searches again.
    lastWindow = nullptr;
    while (WindowResourceNode *w = node->windows) {
      node->windows = w->next;
      free(w);
    }
    while (PostedMenu *m = node->postedMenus) {
      node->postedMenus = m->next;
      free(m);
    }
    pdFreeSelection(node->selection);
    free(node->cellBitmap);
    // The key table came from Xlib and goes back through XFree, unlike the blocks released with
    // free.
    if (node->keysyms) XFree(node->keysyms);
    free(node->extraKeys);
    free(node);
    return;
  }
}

DisplayResourceNode *findDisplay(Display *display) {
  // Most calls in a row concern one display, so the last hit is tried before the list.
  // unregisterXDisplay resets it, as the pointer would otherwise refer to freed memory.
  if (lastFound && lastFound->display == display) return lastFound;
  for (DisplayResourceNode *node = displayRegistry; node; node = node->next)
    if (node->display == display) return lastFound = node;
  return nullptr;
}

// Null is refused before the search. The pointer is compared but not dereferenced, so a value from
// the image can be tested here.
int xDisplayInRegistry(Display *display) { return display && findDisplay(display) != nullptr; }

// The next link is read after the call, so the function must not unregister the display it is
// given.
void xDisplaysDo(void (*function)(Display *display)) {
  for (DisplayResourceNode *node = displayRegistry; node; node = node->next) function(node->display);
}

WindowResourceNode *registerXWindow(Window window, Display *display) {
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner) return nullptr;
  auto *node = (WindowResourceNode *)calloc(1, sizeof(WindowResourceNode));
  if (!node) {
    doReportError("window resource node allocation failed", 0x18100, reportedPath, __LINE__);
    return nullptr;
  }
  node->display = display;
  node->window = window;
  // Until others are noted, a window has the creation event mask, counts as top level and has no
  // upper limit on its size.
  node->eventMask = windowCreationEventMask;
  node->kind = wkTopLevel;
  node->maxWidth = node->maxHeight = unlimitedWindowSize;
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
    // Without this the next findXWindow could return the freed node.
    if (lastWindow == node) lastWindow = nullptr;
    free(node);
    return;
  }
}

WindowResourceNode *findXWindow(Window window, Display *display) {
  // Both values are compared because window ids are unique only within one server; two connections
  // may use the same number.
  if (lastWindow && lastWindow->window == window && lastWindow->display == display) return lastWindow;
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner) return nullptr;
  for (WindowResourceNode *w = owner->windows; w; w = w->next)
    if (w->window == window) return lastWindow = w;
  return nullptr;
}

int xWindowInRegistry(Window window, Display *display) { return findXWindow(window, display) != nullptr; }

// The successor is saved before each call, so the function may unregister the window it is given
// but not the one after it.
void xWindowsOnDisplayDo(Display *display, void (*function)(Window window, Display *display)) {
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner) return;
  for (WindowResourceNode *w = owner->windows; w;) {
    WindowResourceNode *next = w->next;  // the function may unregister the window
    function(w->window, display);
    w = next;
  }
}

void noteXWindowType(Display *display, Window window, int kind) {
  if (WindowResourceNode *w = findXWindow(window, display)) w->kind = kind;
}

int xWindowType(Display *display, Window window) {
  WindowResourceNode *w = findXWindow(window, display);
  // A window that is not registered is taken for a top-level one.
  return w ? w->kind : wkTopLevel;
}

void noteXWindowEventMask(Display *display, Window window, long mask) {
  if (WindowResourceNode *w = findXWindow(window, display)) w->eventMask = mask;
}

long xWindowEventMask(Display *display, Window window) {
  WindowResourceNode *w = findXWindow(window, display);
  return w ? w->eventMask : 0;
}

void noteXWindowCursor(Display *display, Window window, Cursor cursor) {
  if (WindowResourceNode *w = findXWindow(window, display)) w->cursor = cursor;
}

// Drops the note of a cursor from each window that has it, so that no record names a cursor about
// to be freed. Nothing is sent to the server.
void noteUndefinedCursor(Display *display, Cursor cursor) {
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner) return;
  for (WindowResourceNode *w = owner->windows; w; w = w->next)
    if (w->cursor == cursor) w->cursor = 0;
}

void noteXWindowSizeConstraints(Display *display, Window window, int32_t minWidth, int32_t maxWidth,
                                int32_t minHeight, int32_t maxHeight) {
  if (WindowResourceNode *w = findXWindow(window, display)) {
    w->minWidth = minWidth;
    w->maxWidth = maxWidth;
    w->minHeight = minHeight;
    w->maxHeight = maxHeight;
  }
}

void xWindowSizeConstraints(Display *display, Window window, int32_t *minWidth, int32_t *maxWidth,
                            int32_t *minHeight, int32_t *maxHeight) {
  // An unknown window counts as unconstrained: from 0 up to unlimitedWindowSize in both
  // directions.
  WindowResourceNode *w = findXWindow(window, display);
  *minWidth = w ? w->minWidth : 0;
  *maxWidth = w ? w->maxWidth : unlimitedWindowSize;
  *minHeight = w ? w->minHeight : 0;
  *maxHeight = w ? w->maxHeight : unlimitedWindowSize;
}

void setXWindowDesiredPosition(Display *display, Window window, const DesiredPosition *position) {
  if (WindowResourceNode *w = findXWindow(window, display)) w->desired = *position;
}

void getXWindowDesiredPosition(Display *display, Window window, DesiredPosition *position) {
  WindowResourceNode *w = findXWindow(window, display);
  if (w)
    *position = w->desired;
  else
    *position = DesiredPosition{};
}

void xWindowBeMapped(Display *display, Window window, int mapState) {
  if (WindowResourceNode *w = findXWindow(window, display)) w->mapState = (uint8_t)mapState;
}

int xWindowMapState(Display *display, Window window) {
  WindowResourceNode *w = findXWindow(window, display);
  return w ? w->mapState : 0;
}

// Checks both indexes before they reach the array, so the callers can pass on kind and state as
// they got them. The result points into the record and is valid as long as the display is
// registered.
static WindowOffset *offsetOf(Display *display, int kind, int state) {
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner || kind < 0 || kind >= windowKinds || state < 0 || state > 1) return nullptr;
  return &owner->offsets[kind][state];
}

void windowPositionOffset(Display *display, int kind, int state, int32_t *dx, int32_t *dy) {
  WindowOffset *offset = offsetOf(display, kind, state);
  *dx = offset ? offset->dx : 0;
  *dy = offset ? offset->dy : 0;
}

void noteWindowPositionOffset(Display *display, int kind, int state, int32_t dx, int32_t dy, int notInitialised) {
  // The argument has the opposite sense of the field: a notInitialised of 0 stores initialised as
  // true. The offsets are stored in either case.
  if (WindowOffset *offset = offsetOf(display, kind, state)) *offset = WindowOffset{dx, dy, !notInitialised};
}

int windowPositionOffsetIsInitialized(Display *display, int kind, int state) {
  WindowOffset *offset = offsetOf(display, kind, state);
  return offset ? offset->initialised : 0;
}

void setXCursor(Display *display, Cursor cursor) {
  DisplayResourceNode *owner = findDisplay(display);
  if (!owner) return;
  // Kept in the record for windows created later; the loop serves those that exist. The requests
  // are only queued, so a caller that wants the change seen at once flushes, as primSetCursor
  // does.
  owner->cursor = cursor;
  for (WindowResourceNode *w = owner->windows; w; w = w->next) XDefineCursor(display, w->window, cursor);
}

static void changeMasks(WindowResourceNode *w, long eventMask, long dontPropagate) {
  // The fields not set here are ignored, because the mask in the call names just these two.
  XSetWindowAttributes attributes;
  attributes.event_mask = eventMask;
  attributes.do_not_propagate_mask = dontPropagate;
  XChangeWindowAttributes(w->display, w->window, CWEventMask | CWDontPropagate, &attributes);
}

// Stops pointer motion events on each registered window until reselectXEvents. The two calls must
// alternate: a second deselect would save the already reduced masks, and motion would not come
// back.
void deselectXEvents(void) {
  for (DisplayResourceNode *d = displayRegistry; d; d = d->next) {
    for (WindowResourceNode *w = d->windows; w; w = w->next) {
      XWindowAttributes now;
      if (XGetWindowAttributes(d->display, w->window, &now)) {
        // The server's answer is preferred to the noted mask, as it is what this client has really
        // selected.
        w->savedEventMask = now.your_event_mask;
        w->savedDontPropagate = now.do_not_propagate_mask;
      } else {
        w->savedEventMask = w->eventMask;
        w->savedDontPropagate = 0;
      }
      // Motion is removed from the window's own mask and also blocked from propagating; otherwise
      // an ancestor that selects it would receive the events instead.
      changeMasks(w, w->savedEventMask & ~pointerMotionMask, w->savedDontPropagate | pointerMotionMask);
    }
    XFlush(d->display);
  }
}

void reselectXEvents(void) {
  for (DisplayResourceNode *d = displayRegistry; d; d = d->next) {
    // Puts back the masks that deselectXEvents saved, so it needs a preceding call of that
    // function.
    for (WindowResourceNode *w = d->windows; w; w = w->next) changeMasks(w, w->savedEventMask, w->savedDontPropagate);
    XFlush(d->display);
  }
}

// ---- X errors ----

int x11Error(Display *display, XErrorEvent *event) {
  // Xlib forbids requests to the server from inside an error handler; the text lookups below are
  // answered by the client library alone.
  char text[100];
  printf("\nX11 Error:\nDisplay:\t0x%08x\nSerial:\t0x%08x\n", (unsigned)(uintptr_t)display,
         (unsigned)event->serial);
  printf("Major:\t%d", event->request_code);
  // Core requests have major codes below 128 and are listed in the error database under their
  // decimal number. Codes from 128 up are assigned to extensions when the server runs, so they
  // have no fixed name.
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
  // Xlib ignores the value and carries on after the failed request, so its caller learns of an
  // allocation failure only through the flag.
  return 0;
}

int x11ErrorIO(Display *display) {
  // The connection is lost at this point, and Xlib ends the process if an I/O error handler
  // returns.
  reportFatalf(0x12400, reportedPath, __LINE__, "\nFatal X11 I/O error (display 0x%lx, errno = %d)\n",
               (unsigned long)(uintptr_t)display, errno);
}

void pdClearAllocErrorFlag(Display *display) {
  // Errors arrive later than the requests that cause them. The sync brings in those of earlier
  // requests first, so that they cannot set the flag after it is cleared.
  XSync(display, False);
  badAllocOccurred = 0;
}

int pdAllocErrorOccurred(Display *display) {
  // Waits until the server has processed the requests sent so far; without it a failure could
  // still be under way and the answer would be a false 0.
  XSync(display, False);
  return badAllocOccurred;
}

// ---- opening a connection ----

// The default colour model of the display's screen; of several answers for
// its id, the deepest.
static void describeColorModel(DisplayResourceNode *record) {
  Display *display = record->display;
  int screen = DefaultScreen(display);
  XVisualInfo pattern{};
  pattern.visualid = XVisualIDFromVisual(DefaultVisual(display, screen));
  int count = 0;
  XVisualInfo *answers = XGetVisualInfo(display, VisualIDMask, &pattern, &count);
  if (!answers || count <= 0)
    reportFatal("Unable to obtain attributes of the default Visual.", esFatal | esCausePlatform, reportedPath, __LINE__);
  XVisualInfo *deepest = answers;
  for (int i = 1; i < count; i++)
    if (answers[i].depth > deepest->depth) deepest = &answers[i];
  // The structure is copied because the list it points into is freed next.
  record->colorModel = *deepest;
  XFree(answers);
}

static void chooseColormap(DisplayResourceNode *record) {
  Display *display = record->display;
  int screen = DefaultScreen(display);
  record->colormap = DefaultColormap(display, screen);
  int own = 0;
  // Reads the resource database, so loadX11Resources must have run for this display.
  if (getBooleanX11Resource(display, "useOwnColormap", "UseOwnColormap", &own) && own) {
    // Debian's libX11 deadlocks on its own display lock in XCopyColormapAndFree
    // unless the colour-management context of the screen exists already.
    XcmsDefaultCCC(display, screen);
    // The new colormap takes over the cells this client had allocated in the default one and frees
    // them there, so the record must use the new id from now on.
    record->colormap = XCopyColormapAndFree(display, record->colormap);
  }
}

// Returns null with *failure set for an unusable name or when memory runs out. A server that
// cannot be reached is reported as a fatal error instead.
Display *pdInitWindow(Oop name, Oop *failure) {
  char buffer[maxDisplayName + 1];
  // Stays null for a nil name, and Xlib then takes the display from the DISPLAY environment
  // variable.
  const char *displayName = nullptr;
  if (name != nilOop()) {
    // A NUL inside the name would connect to the display its prefix names.
    if (!osStringOf(name, buffer, maxDisplayName)) {
      *failure = PrimitiveErrorCodes(pfBadArgument);
      return nullptr;
    }
    displayName = buffer;
  }
  // The handlers belong to the process rather than to a connection, so setting them again for each
  // further display changes nothing.
  XSetErrorHandler(x11Error);
  XSetIOErrorHandler(x11ErrorIO);
  Display *display = XOpenDisplay(displayName);
  if (!display) reportFatal("Unable to connect to X11 server.", esFatal | esCauseUser, reportedPath, __LINE__);
  DisplayResourceNode *node = registerXDisplay(display);
  if (!node) {
    // Without a record no primitive could find this connection, so it is closed rather than left
    // open.
    XCloseDisplay(display);
    *failure = PrimitiveErrorCodes(pfNoMemory);
    return nullptr;
  }
  prepareSfd(ConnectionNumber(display));
  // In synchronous mode each request waits for the server, so an error is reported at the call
  // that caused it, at the price of speed.
  if (qvtOptions & qoSyncXConnection) XSynchronize(display, True);
  int screen = DefaultScreen(display);
  // A small child of the root window that is not mapped here.
  node->smalltalkWindow = XCreateWindow(display, RootWindow(display, screen), 0, 0, 100, 100, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, 0, nullptr);
  // The resources come first because the choice of colormap and the colour policy both read them.
  loadX11Resources(node);
  stringQuark = XrmStringToQuark("String");
  // The next three steps build on each other: prepareColormap takes the visual class and size from
  // the colour model and allocates in the colormap just chosen.
  describeColorModel(node);
  chooseColormap(node);
  prepareColormap(node);
  initializeWidgetColors(node);
  pdInitSelection(display);
  initWindowData(display);
  initializeEvents(display);
  strcpy(graphicsPlatformName, "X11");
  return display;
}

}  // extern "C"
