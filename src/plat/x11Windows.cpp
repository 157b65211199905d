// Top-level windows: creation by kind, window-manager hints, mapping,
// iconifying, placement and position learning, posted menus and their grabs.
//
// Window managers shift a window by their decorations; the module learns,
// per window kind and per state (at map time, while mapped), how far the
// client ends up from the position asked for, compensates for it, and keeps
// what it learnt on the root window (_ZMT_WIN_OFFSETS) for the next run.
// Every wait for the window manager is bounded: a manager that never maps
// or reparents a window cannot hang the engine.
//
// Popup menus (kind 6) grab keyboard and pointer while posted; the grab is
// always on the oldest posted menu, and key events arriving there go to the
// newest (x11Events).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exDrawing.h"
#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/x11Display.h"
#include "plat/x11Drawable.h"
#include "plat/x11Graphics.h"
#include "plat/x11Gui.h"
#include "plat/x11Herald.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Turns image requests into Xlib calls on top-level windows, and X events back into window state.
// A primitive checks its receiver with windowOf, acts on the server, and updates the window's
// registry node, whose mapState and desired position the event handlers then use. primCreateWindow
// and primMoveResize note the position wanted with the offset applied; mapNotify and
// configureNotify pass the result to learnPosition, which measures the offset and moves the window
// if needed. Mapping and unmapping a popup menu also drive the posted list and its grab.
// initWindowData must run for a display before its windows are made, as it supplies the atoms and
// stored offsets.
static const char reportedPath[] = "src/plat/x11Windows";

constexpr long structureNotifyMask = StructureNotifyMask;
constexpr int reparentWaitMs = 3000;
constexpr int mapWaitMs = 3000;
// Four values per kind: dx and dy for each of two states, at index kind * 4 + state * 2. Kind 2 in
// state 1 uses 10 for dx and 11 for dy.
constexpr int offsetValues = windowKinds * 4;

// Windows made less windows destroyed, over all displays; primStackingOrder compares it with the
// registry.
static int windowCount = 0;
// The encoding name for window labels, shared with the image as a registered object, so it can
// change between two calls of labelType.
static char windowLabelEncoding[64];
// The atom last interned for a label encoding; labelEncodingInterned holds the name it stands for.
static Atom labelEncodingAtom = 0;
static char labelEncodingInterned[64];
static RegisteredNamedObject windowLabelEncodingRecord =
    namedObject("windowLabelEncoding", rnCString, windowLabelEncoding, regStringOrNil, sizeof windowLabelEncoding);

// Kinds that the window manager keeps above their parent.
static bool isTransientKind(int kind) {
  return kind == wkTransient || kind == wkDialog || kind == wkModalDialog || kind == wkToolWindow;
}

// Finds the handle in the receiver's first slot and checks the shape of both objects before
// touching their contents; null if anything does not fit. The result points into the heap object
// itself, so it is valid only while that object stays where it is.
extern "C" DrawableHandle *unpackDrawable(Oop receiver) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver))) return nullptr;
  if ((classFormat(classOf(receiver)) & cfNamedMask) <= 2 || slotCount(hdr(receiver)) < 1) return nullptr;
  Oop handle = slotsOf(hdr(receiver))[0];
  if (!isHeapOop(handle) || hasPointers(hdr(handle)) || byteSize(hdr(handle)) < drawableHandleBytes) return nullptr;
  return (DrawableHandle *)bytesOf(hdr(handle));
}

namespace {

// A registered window of a registered display, from a window object.
struct WindowRef {
  Display *display;
  Window window;
  DrawableHandle *handle;
  WindowResourceNode *node;
};

// The handle's fields lie in image memory, so the display pointer is looked up in the registry
// before it is used, and the window must be registered on that same display. Primitives that act
// on an existing window begin with this.
bool windowOf(Oop receiver, WindowRef &ref) {
  DrawableHandle *handle = unpackDrawable(receiver);
  if (!handle || handle->kind != dkWindow) return false;
  auto *display = (Display *)(uintptr_t)handle->display;
  if (!xDisplayInRegistry(display)) return false;
  WindowResourceNode *node = findXWindow(handle->drawable, display);
  if (!node) return false;
  ref = {display, handle->drawable, handle, node};
  return true;
}


Oop newByteArray(uint32_t bytes) {
  Oop cls = sysOop(byteArrayClassX);
  // Tries eden first and the general allocator second. Neither is relied on for clearing, so the
  // bytes are zeroed below; 0 is returned if both fail.
  ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flagsBytes);
  if (!h) h = allocSmallObj(cls, 0, bytes, flagsBytes, noFill);
  if (!h) return 0;
  memset(bytesOf(h), 0, bytes);
  return oopOf(h);
}

Oop newArray(uint32_t slots) {
  // Slots are four bytes wide and start as nil, so the array is a valid object before the caller
  // fills it.
  ObjectHeader *h = allocSmallObj(sysOop(arrayClassX), 0, slots * 4, flagsPointers, nilOop());
  return h ? oopOf(h) : 0;
}

// Gives a window's outer corner in root coordinates, plus its border width and its parent for
// climbing further. Returns the root, or 0 on failure, when the outputs may be only partly set.
Window rootPositionOf(Display *display, Window window, int &x, int &y, unsigned &border, Window &parent) {
  Window root, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  int gx, gy;
  unsigned w, h, depth;
  if (!XGetGeometry(display, window, &root, &gx, &gy, &w, &h, &border, &depth)) return 0;
  Window child;
  // The geometry is relative to the parent, so that is the space to translate from. A window at
  // (4, 20) in a borderless frame at (100, 80) comes out at (104, 100).
  if (!XTranslateCoordinates(display, parent, root, gx, gy, &x, &y, &child)) return 0;
  return root;
}

void storeOffsets(Display *display, DisplayResourceNode *record) {
  long values[offsetValues] = {};
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  // The stored values are read first and only what this run knows is laid over them, so offsets of
  // other kinds survive the rewrite. A property of another type, format or length is ignored and
  // zeros are used.
  if (XGetWindowProperty(display, DefaultRootWindow(display), record->winOffsets, 0, offsetValues, False,
                         record->winOffsets, &type, &format, &count, &after, &data) == Success &&
      data && type == record->winOffsets && format == 32 && count == offsetValues && after == 0)
    memcpy(values, data, sizeof values);
  if (data) XFree(data);
  for (int kind = 0; kind < windowKinds; kind++)
    for (int state = 0; state < 2; state++)
      if (record->offsets[kind][state].initialised) {
        // The index layout must match the one initWindowData reads, or stored offsets would go to
        // the wrong kind or state.
        values[kind * 4 + state * 2] = record->offsets[kind][state].dx;
        values[kind * 4 + state * 2 + 1] = record->offsets[kind][state].dy;
      }
  XChangeProperty(display, DefaultRootWindow(display), record->winOffsets, record->winOffsets, 32, PropModeReplace,
                  (unsigned char *)values, offsetValues);
}

// Adds event bits to this client's mask for the time of a wait. The caller restores saved only if
// changed is true; it stays false when the bits were already set or the window cannot be read.
void withEventMask(Display *display, Window window, long extra, long &saved, bool &changed) {
  XWindowAttributes attributes;
  changed = false;
  if (!XGetWindowAttributes(display, window, &attributes)) return;
  saved = attributes.your_event_mask;
  if ((saved & extra) == extra) return;
  XSelectInput(display, window, saved | extra);
  changed = true;
}

// Withdraws a window; answers false when the server refuses. A window that
// a window manager has reparented is given back to the root window by the
// manager: the wait for that (bounded) keeps a map that follows from racing
// the manager. The events stay queued, in order, for the image.
bool withdraw(Display *display, WindowResourceNode *node) {
  Window root, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Asked before the withdrawal, because afterwards the manager may already have given the window
  // back to the root.
  bool reparented = XQueryTree(display, node->window, &root, &parent, &children, &count) && parent != root;
  if (children) XFree(children);
  // The serial number of the withdraw request, passed to the wait to set its own ReparentNotify
  // apart from older ones still in the queue.
  unsigned long since = NextRequest(display);
  if (!XWithdrawWindow(display, node->window, DefaultScreen(display))) return false;
  // Bit 1 of mapState means mapped and bit 2 iconic, so withdrawing keeps the iconic bit.
  node->mapState &= (uint8_t)~1;
  if (reparented) {
    long saved = 0;
    bool changed;
    withEventMask(display, node->window, structureNotifyMask, saved, changed);
    waitForQueuedXEvent(display, node->window, ReparentNotify, since, reparentWaitMs);
    if (changed) XSelectInput(display, node->window, saved);
  }
  return true;
}

// Maps a window and waits (bounded) for its MapNotify, leaving it queued.
void mapAndWait(Display *display, Window window) {
  long saved = 0;
  bool changed;
  withEventMask(display, window, structureNotifyMask, saved, changed);
  // Has the server finish all earlier requests and brings in their events before the serial number
  // is taken. False keeps those events in the queue.
  XSync(display, False);
  unsigned long since = NextRequest(display);
  XMapWindow(display, window);
  waitForQueuedXEvent(display, window, MapNotify, since, mapWaitMs);
  if (changed) XSelectInput(display, window, saved);
}

// Compares where a window ended up with where it was asked to be, records the difference for its
// kind and state, and moves the window if it was placed with another offset. It does nothing if
// the note is for the other state or the offset was already known when the window was placed.
void learnPosition(Display *display, Window window, int state) {
  DisplayResourceNode *record = findDisplay(display);
  WindowResourceNode *node = findXWindow(window, display);
  if (!record || !node || !record->adjustWindowPositions) return;
  DesiredPosition desired = node->desired;
  if (desired.state != state || desired.offsetKnown) return;
  int kind = node->kind;
  int32_t dx, dy;
  // Another window of this kind may have taught the offset since this one was placed, so nothing
  // need be measured.
  if (windowPositionOffsetIsInitialized(display, kind, state)) {
    windowPositionOffset(display, kind, state, &dx, &dy);
  } else {
    int wx, wy;
    unsigned border;
    Window parent;
    Window root = rootPositionOf(display, window, wx, wy, border, parent);
    if (!root) return;
    // The window is exactly where it was wanted, so the offset it was placed with is right and is
    // recorded as learnt.
    if (wx == desired.x && wy == desired.y) {
      dx = desired.dx;
      dy = desired.dy;
    } else {
      bool found = false;
      // Climbs through the manager's frames looking for one that stands where the window itself
      // was sent, which is desired minus the offset used. That shows the manager put its frame
      // there. Both the outer corner and the corner inside the frame's border are accepted.
      for (Window ancestor = parent; ancestor && ancestor != root;) {
        int ax, ay;
        unsigned abw;
        Window next;
        if (!rootPositionOf(display, ancestor, ax, ay, abw, next)) return;
        ax += desired.dx;
        ay += desired.dy;
        if ((ax == desired.x && ay == desired.y) ||
            (ax + (int)abw == desired.x && ay + (int)abw == desired.y)) {
          found = true;
          break;
        }
        ancestor = next;
      }
      // No frame stands at the requested place, so something else moved the window and the
      // distance says nothing about decorations.
      if (!found) return;
      // Wanted at (100, 100) with offset (0, 0), frame found at (100, 100), client at (104, 120):
      // the offset is (4, 20). The window is then sent to (96, 80), which brings the client to
      // (100, 100).
      dx = wx - desired.x + desired.dx;
      dy = wy - desired.y + desired.dy;
    }
    noteWindowPositionOffset(display, kind, state, dx, dy, 0);
    storeOffsets(display, record);
  }
  // Placed with the right offset already, so a second move would be pointless.
  if (dx == desired.dx && dy == desired.dy) return;
  // The offset now used: a later notification must not move the window again.
  node->desired.dx = dx;
  node->desired.dy = dy;
  node->desired.offsetKnown = 1;
  // A direct move of a mapped window follows the offset for state 1. While that is unknown the
  // window is withdrawn, moved and mapped again, so that it is placed under the map-time offset
  // just learnt.
  if (windowPositionOffsetIsInitialized(display, kind, 1)) {
    XMoveWindow(display, window, desired.x - dx, desired.y - dy);
  } else {
    node->relocating = withdraw(display, node);
    XMoveWindow(display, window, desired.x - dx, desired.y - dy);
    // withdraw cleared the mapped bit, and the window is about to be mapped again.
    node->mapState |= 1;
    mapAndWait(display, window);
  }
  XFlush(display);
}

// ---- posted menus ----

bool grab(Display *display, Window window) {
  // Tries up to five times while another client holds or freezes the device; any other answer ends
  // the loop at once.
  int answer = AlreadyGrabbed;
  for (int i = 0; i < 5; i++) {
    // With owner events False, keys are reported to the grab window even if the pointer is in
    // another of our windows. The pointer grab below passes True, so our other windows still get
    // their own pointer events.
    answer = XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (answer != AlreadyGrabbed && answer != GrabFrozen) break;
  }
  if (answer != GrabSuccess) return false;
  for (int i = 0; i < 5; i++) {
    answer = XGrabPointer(display, window, True, 0x407c, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (answer != AlreadyGrabbed && answer != GrabFrozen) break;
  }
  if (answer != GrabSuccess) {
    // A menu gets both devices or neither, so the keyboard is given back if the pointer cannot be
    // had.
    XUngrabKeyboard(display, CurrentTime);
    return false;
  }
  // The display must be registered, as the record is used without a test; both callers already
  // hold it.
  findDisplay(display)->grabWindow = window;
  return true;
}

void ungrab(Display *display, DisplayResourceNode *record) {
  XUngrabKeyboard(display, CurrentTime);
  XUngrabPointer(display, CurrentTime);
  record->grabWindow = 0;
}

// Puts the menu at the head of the list, so the newest is first and the oldest last. A repeated
// MapNotify changes nothing. The grab is taken for the first menu alone, and if it fails the menu
// is not listed.
void postMenu(Display *display, DisplayResourceNode *record, Window window) {
  for (PostedMenu *m = record->postedMenus; m; m = m->next)
    if (m->window == window) return;
  if (!record->postedMenus && !grab(display, window)) return;
  auto *entry = (PostedMenu *)malloc(sizeof(PostedMenu));
  if (!entry) return;
  entry->window = window;
  entry->next = record->postedMenus;
  record->postedMenus = entry;
}

void unpostMenu(Display *display, DisplayResourceNode *record, Window window) {
  // A pointer to the link lets the head and the inner entries be removed in the same way.
  PostedMenu **link = &record->postedMenus;
  while (*link && (*link)->window != window) link = &(*link)->next;
  if (!*link) return;
  PostedMenu *gone = *link;
  // Both facts are read before the entry is unlinked and freed.
  bool wasHead = gone == record->postedMenus;
  bool wasOldest = gone->next == nullptr;
  *link = gone->next;
  free(gone);
  if (!record->postedMenus) {
    ungrab(display, record);
  } else if (wasOldest && !wasHead) {
    ungrab(display, record);
    PostedMenu *oldest = record->postedMenus;
    while (oldest->next) oldest = oldest->next;
    grab(display, oldest->window);
  }
}

// Acts only if initializeMotifState found the manager and the hints atom exists. Kinds other than
// the three tested get no property, and for those three the values not set stay zero.
void setMotifProperties(Display *display, DisplayResourceNode *record, Window window, int kind) {
  if (!record->motif.motifWindowManager || !record->motif.hints) return;
  // Longs, because Xlib reads format 32 data as such.
  long values[5] = {};
  if (kind == wkDialog) {
    values[0] = 4;
  } else if (kind == wkModalDialog) {
    values[0] = 4;
    values[3] = 3;
  } else if (kind == wkToolWindow) {
    values[0] = 11;
    values[1] = 0x24;
    values[2] = 0x1a;
    values[4] = 1;
  } else {
    return;
  }
  XChangeProperty(display, window, record->motif.hints, record->motif.hints, 32, PropModeReplace,
                  (unsigned char *)values, 5);
}

// Returns 0 after reporting a failure, so a caller that depends on the atom has to test it, as is
// done for motif.info and winOffsets.
Atom internOrNote(Display *display, const char *name) {
  Atom atom = XInternAtom(display, name, False);
  if (!atom) reportErrorf(0x12100, reportedPath, __LINE__, "Unable to obtain ATOM for %s.", name);
  return atom;
}

void initializeMotifState(Display *display, DisplayResourceNode *record) {
  record->motif.hints = internOrNote(display, "_MOTIF_WM_HINTS");
  record->motif.messages = internOrNote(display, "_MOTIF_WM_MESSAGES");
  record->motif.info = internOrNote(display, "_MOTIF_WM_INFO");
  record->motif.offset = internOrNote(display, "_MOTIF_WM_OFFSET");
  if (!record->motif.info) return;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  // The mere presence of this property on the root window marks a running Motif manager; its
  // contents are not looked at.
  if (XGetWindowProperty(display, DefaultRootWindow(display), record->motif.info, 0, 100, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      type != None)
    record->motif.motifWindowManager = 1;
  if (data) XFree(data);
}

// Brings in and handles what the server has sent so far. Windows may have left the registry by
// then, so both callers look theirs up again afterwards.
void readInput(Display *display) {
  XSync(display, False);
  getXinputForDisplay(display);
}

// ---- primitives ----

bool optionalPoint(Oop point, int32_t &x, int32_t &y, bool &given) {
  // Nil is a valid answer for "not given" and leaves x and y at the caller's defaults; a value
  // that is not a point makes the call fail.
  given = point != nilOop();
  return !given || pointValues(point, &x, &y);
}

// Arguments are checked and the handle object is allocated before anything is made on the server.
// Once the server has been asked, failure must destroy what exists, and the handle and registry
// are filled in only after the last test.
Oop primCreateWindow(Oop receiver, Oop origin, Oop extent, Oop minimum, Oop maximum, Oop kindWord, Oop parent) {
  Display *display = displayOfReceiver(receiver);
  int32_t x, y, width, height, minW = 0, minH = 0, maxW = unlimitedWindowSize, maxH = unlimitedWindowSize;
  bool hasMin, hasMax;
  if (!display || !pointValues(origin, &x, &y) || !pointValues(extent, &width, &height) ||
      !optionalPoint(minimum, minW, minH, hasMin) || !optionalPoint(maximum, maxW, maxH, hasMax) ||
      !isSmallInteger(kindWord))
    return fail(pfGeneric);
  // The X protocol carries positions as signed 16-bit numbers. Larger values would be cut off on
  // the way and not refused.
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || x < -32768 || x > 32767 || y < -32768 ||
      y > 32767)
    return fail(pfGeneric);
  if (hasMin && hasMax && (maxW < minW || maxH < minH)) return fail(pfGeneric);
  // Zeroed, so that parentRef.window is 0 when no parent is given; the transient hint below tests
  // that.
  WindowRef parentRef{};
  if (parent != nilOop() && (!windowOf(parent, parentRef) || parentRef.display != display)) return fail(pfGeneric);
  // Allocated early so that running out of memory needs no cleanup on the server.
  Oop handleOop = newByteArray(drawableHandleBytes);
  if (!handleOop) return fail(pfGeneric);
  // One word holds the kind in the bits of windowKindMask and the flags for user position, iconic
  // start and raising. A kind outside the table would index beyond the learnt offsets.
  int word = smallIntegerValue(kindWord);
  int kind = (int)(word & windowKindMask);
  if (word < 0 || kind >= windowKinds) return fail(pfGeneric);
  DisplayResourceNode *record = findDisplay(display);
  int screen = DefaultScreen(display);
  int32_t dx, dy;
  windowPositionOffset(display, kind, 0, &dx, &dy);
  // Placed back by the known map-time offset: wanted at (100, 100) with offset (4, 20), the window
  // is created at (96, 80).
  int px = x - dx, py = y - dy;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display, screen);
  attributes.override_redirect = isOverrideKind(kind);
  attributes.save_under = isOverrideKind(kind);
  attributes.event_mask = windowCreationEventMask;
  attributes.colormap = record->colormap;
  pdClearAllocErrorFlag(display);
  Window window = XCreateWindow(display, RootWindow(display, screen), px, py, (unsigned)width, (unsigned)height, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWSaveUnder | CWEventMask | CWColormap,
                                &attributes);
  bool user = word & windowUserPosition;
  bool iconic = word & windowStartIconic;
  // Window managers do not handle override-redirect windows, so these get none of the hints.
  if (!isOverrideKind(kind)) {
    if (isTransientKind(kind)) {
      // The given parent comes first. Without one, only wkTransient falls back to the active
      // window; the other transient kinds then go without the hint.
      if (parentRef.window)
        XSetTransientForHint(display, window, parentRef.window);
      else if (kind == wkTransient && activeWindow)
        XSetTransientForHint(display, window, activeWindow);
    }
    XSizeHints size{};
    // User flags tell the manager that a person chose the place, which managers tend to honour
    // more readily than a program's choice.
    size.flags = (user ? (USPosition | USSize) : (PPosition | PSize)) | PWinGravity;
    size.x = px;
    size.y = py;
    size.width = width;
    size.height = height;
    // With this gravity the manager puts its frame's top left corner at the requested position,
    // which is the case learnPosition looks for.
    size.win_gravity = NorthWestGravity;
    if (hasMin) {
      size.flags |= PMinSize;
      size.min_width = minW;
      size.min_height = minH;
    }
    if (hasMax) {
      size.flags |= PMaxSize;
      size.max_width = maxW;
      size.max_height = maxH;
    }
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    // Input False together with WM_TAKE_FOCUS among the protocols means that the manager does not
    // set the focus itself but sends a message, and the client takes it.
    hints.input = False;
    hints.initial_state = iconic ? IconicState : NormalState;
    XClassHint classHint;
    classHint.res_name = (char *)(programName ? programName : "quelmar");
    classHint.res_class = (char *)(resourceClassName ? resourceClassName : "St80");
    XSetWMProperties(display, window, nullptr, nullptr, nullptr, 0, &size, &hints, &classHint);
    Atom protocols[2] = {record->wmDeleteWindow, record->wmTakeFocus};
    XChangeProperty(display, window, record->wmProtocols, XA_ATOM, 32, PropModeAppend, (unsigned char *)protocols, 2);
    setMotifProperties(display, record, window, kind);
  }
  if (record->cursor) XDefineCursor(display, window, record->cursor);
  GC gc = window ? XCreateGC(display, window, 0, nullptr) : nullptr;
  // One test for all requests since the flag was cleared. The GC goes before the window it was
  // made for.
  if (pdAllocErrorOccurred(display) || !gc || !window) {
    if (gc) XFreeGC(display, gc);
    if (window) XDestroyWindow(display, window);
    XFlush(display);
    return fail(pfGeneric);
  }
  // Drawing into the window goes through this GC (the engine's table, not the
  // handle's copy of it, which the image could change).
  noteDrawableGC(display, window, gc);
  // The address is taken only now, after the last step that could fail, and the handle stays zero
  // on the failure paths.
  auto *handle = (DrawableHandle *)bytesOf(hdr(handleOop));
  handle->drawable = (uint32_t)window;
  handle->gc = (uint32_t)(uintptr_t)gc;
  handle->display = (uint32_t)(uintptr_t)display;
  handle->colorModel = (uint32_t)(uintptr_t)&record->colorModel;
  handle->kind = dkWindow;
  windowCount++;
  if (WindowResourceNode *node = registerXWindow(window, display)) {
    // An iconic start sets the iconic bit without the mapped bit, as nothing is mapped until
    // primMapWindow.
    node->mapState = iconic ? 2 : 0;
    node->kind = kind;
    // A missing limit is stored as 0 or unlimitedWindowSize, so primMoveResize can clamp without
    // asking whether limits were given.
    node->minWidth = hasMin ? minW : 0;
    node->minHeight = hasMin ? minH : 0;
    node->maxWidth = hasMax ? maxW : unlimitedWindowSize;
    node->maxHeight = hasMax ? maxH : unlimitedWindowSize;
    // Keeps the position asked for next to the offset applied, since learnPosition needs both. If
    // the offset was already learnt, the last field stops any later correction.
    node->desired = {x, y, dx, dy, 0, user, windowPositionOffsetIsInitialized(display, kind, 0)};
    node->cursor = record->cursor;
  }
  if (word & windowRaise) {
    XWindowChanges changes{};
    changes.stack_mode = Above;
    XConfigureWindow(display, window, CWStackMode, &changes);
  }
  pendXwakeup();
  return handleOop;
}

bool optionalSize(Oop value, int32_t &out) {
  // Nil leaves out as it is, so the limit already held by the node stays in force.
  if (value == nilOop()) return true;
  if (!isSmallInteger(value) || smallIntegerValue(value) < 0) return false;
  out = smallIntegerValue(value);
  return true;
}

Oop primSizeLimits(Oop receiver, Oop minW, Oop minH, Oop maxW, Oop maxH) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  // Width and height of a limit come together or not at all, because the hint flags cover the
  // pair.
  if ((minW == nilOop()) != (minH == nilOop()) || (maxW == nilOop()) != (maxH == nilOop())) return fail(pfGeneric);
  // Works on a copy, so that a bad later argument leaves the node as it was.
  WindowResourceNode limits = *ref.node;
  if (!optionalSize(minW, limits.minWidth) || !optionalSize(minH, limits.minHeight) ||
      !optionalSize(maxW, limits.maxWidth) || !optionalSize(maxH, limits.maxHeight))
    return fail(pfGeneric);
  XSizeHints hints;
  long supplied;
  // Existing hints are read and extended, to keep the position and gravity set at creation. It
  // fails for windows without them, such as the override kinds.
  if (!XGetWMNormalHints(ref.display, ref.window, &hints, &supplied)) return fail(pfGeneric);
  if (minW != nilOop()) {
    hints.flags |= PMinSize;
    hints.min_width = limits.minWidth;
    hints.min_height = limits.minHeight;
  }
  if (maxW != nilOop()) {
    hints.flags |= PMaxSize;
    hints.max_width = limits.maxWidth;
    hints.max_height = limits.maxHeight;
  }
  XSetWMNormalHints(ref.display, ref.window, &hints);
  noteXWindowSizeConstraints(ref.display, ref.window, limits.minWidth, limits.maxWidth, limits.minHeight,
                             limits.maxHeight);
  pendXwakeup();
  return receiver;
}

Oop primDestroyWindow(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  DisplayResourceNode *record = findDisplay(ref.display);
  // A posted menu has to leave the list first, so that its grab is released or passed on while the
  // window still exists.
  if (ref.node->kind == wkPopupMenu) unpostMenu(ref.display, record, ref.window);
  if (windowCount > 0) windowCount--;
  unregisterXWindow(ref.window, ref.display);
  XDestroyWindow(ref.display, ref.window);
  // The GC comes from the engine's table and is fetched before forgetDrawableGC drops the entry.
  if (GC gc = drawingGC(ref.display, ref.handle)) XFreeGC(ref.display, gc);
  forgetDrawableGC(ref.display, ref.window);
  // The handle no longer names a window: a second destroy fails cleanly.
  ref.handle->drawable = 0;
  ref.handle->gc = 0;
  XFlush(ref.display);
  return receiver;
}

Oop primWindowGeometry(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(ref.display, ref.window, &attributes)) return fail(pfGeneric);
  int rx = 0, ry = 0;
  Window child;
  // The window's own position is relative to its parent, which may be a frame, so the origin is
  // translated to the root instead.
  XTranslateCoordinates(ref.display, ref.window, DefaultRootWindow(ref.display), 0, 0, &rx, &ry, &child);
  Oop array = newArray(6);
  if (!array) return fail(pfGeneric);
  Oop *slots = slotsOf(hdr(array));
  slots[0] = smallIntegerOop(rx);
  slots[1] = smallIntegerOop(ry);
  slots[2] = smallIntegerOop(attributes.width);
  slots[3] = smallIntegerOop(attributes.height);
  slots[4] = smallIntegerOop(attributes.depth);
  // True means not visible: unmapped, or mapped below an unmapped ancestor.
  slots[5] = attributes.map_state != IsViewable ? trueOop() : falseOop();
  return array;
}

Oop primMoveResize(Oop receiver, Oop position, Oop extent) {
  WindowRef ref;
  int32_t x, y, width, height;
  if (!windowOf(receiver, ref) || !pointValues(position, &x, &y) || !pointValues(extent, &width, &height) || width <= 0 ||
      height <= 0)
    return fail(pfGeneric);
  WindowResourceNode *node = ref.node;
  // The mapped bit selects the offset: 0 for a window still to be mapped, 1 for one on the screen,
  // as managers may treat the two differently.
  int state = node->mapState & 1;
  int32_t dx, dy;
  windowPositionOffset(ref.display, node->kind, state, &dx, &dy);
  auto limit = [](int32_t value, int32_t minimum, int32_t maximum) {
    // If the limits contradict each other the maximum wins: 50 with limits 100 to 80 gives 80.
    if (value < minimum) return minimum < maximum ? minimum : maximum;
    return value > maximum ? maximum : value;
  };
  width = limit(width, node->minWidth, node->maxWidth);
  height = limit(height, node->minHeight, node->maxHeight);
  // A maximum of 0 can bring the size down to 0, which the server rejects, so at least one pixel
  // is kept.
  if (width <= 0) width = 1;
  if (height <= 0) height = 1;
  XMoveResizeWindow(ref.display, ref.window, x - dx, y - dy, (unsigned)width, (unsigned)height);
  // The note against which the next ConfigureNotify, or MapNotify for an unmapped window, is
  // judged.
  node->desired = {x, y, dx, dy, state, 0, windowPositionOffsetIsInitialized(ref.display, node->kind, state)};
  pendXwakeup();
  return receiver;
}

Oop primMapWindow(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  readInput(ref.display);
  // Handling the input may have removed the window, and ref.node would then be stale.
  if (!findXWindow(ref.window, ref.display)) return fail(pfGeneric);
  // Skipped only if the window is both mapped and iconic (3), which leaves it an icon. State 0
  // becomes 1, 2 becomes 3, and at 1 the window is just raised.
  if ((ref.node->mapState & 3) != 3) {
    ref.node->mapState |= 1;
    XMapRaised(ref.display, ref.window);
  }
  // The program shows its own window: the splash goes, whether or not the
  // image ever says that the system is ready.
  if (heraldWindow) pdTearDownHerald();
  pendXwakeup();
  return receiver;
}

Oop primWithdrawWindow(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  if (!withdraw(ref.display, ref.node)) return fail(pfGeneric);
  pendXwakeup();
  return receiver;
}

// Accepts a drawable that is not a window and belongs to the given display, as its number means
// nothing on another connection. The display pointer is compared but not followed.
bool sameDisplayPixmap(Oop object, Display *display, Pixmap &pixmap) {
  DrawableHandle *handle = unpackDrawable(object);
  if (!handle || handle->kind == dkWindow || (Display *)(uintptr_t)handle->display != display || !handle->drawable)
    return false;
  pixmap = handle->drawable;
  return true;
}

Oop setIcon(Oop receiver, Oop iconObject, Oop maskObject) {
  WindowRef ref;
  Pixmap icon, mask;
  if (!windowOf(receiver, ref) || !sameDisplayPixmap(iconObject, ref.display, icon) ||
      !sameDisplayPixmap(maskObject, ref.display, mask))
    return fail(pfGeneric);
  // The hints are rewritten whole, so the current ones are read first; otherwise the input and
  // initial state hints would be lost.
  XWMHints *existing = XGetWMHints(ref.display, ref.window);
  XWMHints hints{};
  if (existing) {
    hints = *existing;
    XFree(existing);
  }
  hints.flags |= IconPixmapHint | IconMaskHint;
  hints.icon_pixmap = icon;
  hints.icon_mask = mask;
  XSetWMHints(ref.display, ref.window, &hints);
  pendXwakeup();
  return receiver;
}

// The pixmap serves as its own mask, so its set bits are also its shape.
Oop primSetIcon(Oop receiver, Oop pixmap) { return setIcon(receiver, pixmap, pixmap); }
Oop primSetIconWithMask(Oop receiver, Oop icon, Oop mask) { return setIcon(receiver, icon, mask); }

Atom labelType(Display *display) {
  // An empty name selects STRING and is filled in, so the image can see what is in use.
  if (!windowLabelEncoding[0]) {
    strcpy(windowLabelEncoding, "STRING");
    strcpy(labelEncodingInterned, "STRING");
    return labelEncodingAtom = XA_STRING;
  }
  // Interning asks the server, so it is repeated only when the image has changed the name or no
  // atom was obtained before.
  if (strcmp(windowLabelEncoding, labelEncodingInterned) != 0 || !labelEncodingAtom) {
    labelEncodingAtom = XInternAtom(display, windowLabelEncoding, False);
    strcpy(labelEncodingInterned, windowLabelEncoding);
  }
  return labelEncodingAtom;
}

bool labelText(Oop string, std::vector<char> &bytes) {
  if (!isHeapOop(string) || hasPointers(hdr(string)) || !isKindOf(string, sysOop(byteStringClassX))) return false;
  uint32_t length = byteSize(hdr(string));
  // Heap strings carry a length and no NUL, so exactly that many bytes are copied. The text
  // property takes a count as well and needs no terminator.
  bytes.assign((const char *)bytesOf(hdr(string)), (const char *)bytesOf(hdr(string)) + length);
  return true;
}

Oop primSetLabels(Oop receiver, Oop windowLabel, Oop iconLabel) {
  WindowRef ref;
  std::vector<char> window, icon;
  if (!windowOf(receiver, ref) || !labelText(windowLabel, window) || !labelText(iconLabel, icon))
    return fail(pfGeneric);
  // Both labels use the same encoding.
  Atom type = labelType(ref.display);
  XTextProperty property;
  property.encoding = type;
  property.format = 8;
  property.value = (unsigned char *)window.data();
  property.nitems = window.size();
  XSetWMName(ref.display, ref.window, &property);
  property.value = (unsigned char *)icon.data();
  property.nitems = icon.size();
  XSetWMIconName(ref.display, ref.window, &property);
  pendXwakeup();
  return receiver;
}

// Raise and lower: one Xlib call on the window.
template <int (*restack)(Display *, Window)>
Oop primRestack(Oop receiver) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(pfGeneric);
  restack(ref.display, ref.window);
  pendXwakeup();
  return receiver;
}

struct StackingWalk {
  Display *display;
  std::vector<Window> found;
  // The number of registered windows; the walk ends as soon as that many are found.
  size_t wanted;
};

// XQueryTree lists children from bottom to top and the walk keeps that order, so found starts with
// the lowest window. It has to go below the root's children because a manager's frames hold our
// windows deeper down. A window that has vanished meanwhile is skipped.
void walkTree(StackingWalk &walk, Window window) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(walk.display, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count && walk.found.size() < walk.wanted; i++) {
    if (xWindowInRegistry(children[i], walk.display)) walk.found.push_back(children[i]);
    walkTree(walk, children[i]);
  }
  if (children) XFree(children);
}

Oop primStackingOrder(Oop receiver) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfGeneric);
  DisplayResourceNode *record = findDisplay(display);
  int registered = 0;
  for (WindowResourceNode *w = record->windows; w; w = w->next) registered++;
  // The registry holds more windows than were counted, so the count is brought up to it and this
  // call fails.
  if (registered > windowCount) {
    windowCount = registered;
    return fail(pfGeneric);
  }
  StackingWalk walk{display, {}, (size_t)registered};
  walkTree(walk, DefaultRootWindow(display));
  // A registered window was not met in the tree, so the order would be incomplete and no answer is
  // given.
  if (walk.found.size() != (size_t)registered) return fail(pfGeneric);
  Oop array = newArray((uint32_t)registered);
  if (!array) return fail(pfGeneric);
  for (int i = 0; i < registered; i++) {
    Oop id = cUnsignedToOop((uint32_t)walk.found[(size_t)i], 0);
    if (!id) return fail(pfGeneric);
    storeSlot(hdr(array), (uint32_t)i, id, reportedPath, __LINE__);
  }
  return array;
}

Oop primSetBackground(Oop receiver, Oop pixel) {
  WindowRef ref;
  if (!windowOf(receiver, ref) || !isSmallInteger(pixel) || smallIntegerValue(pixel) < 0) return fail(pfGeneric);
  // This does not repaint: the new background shows when the window is next cleared or exposed.
  XSetWindowBackground(ref.display, ref.window, (unsigned long)smallIntegerValue(pixel));
  pendXwakeup();
  return receiver;
}

// Iconify and deiconify: act only when the window's state differs, and on
// the server only while it is mapped (the state is noted either way).
Oop setIconic(Oop receiver, bool iconic, int failKind) {
  WindowRef ref;
  if (!windowOf(receiver, ref)) return fail(failKind);
  readInput(ref.display);
  // Looked up again, as handling the input may have unregistered the window.
  WindowResourceNode *node = findXWindow(ref.window, ref.display);
  if (!node) return fail(failKind);
  if (((node->mapState & 2) != 0) != iconic) {
    if (node->mapState & 1) {
      if (iconic)
        XIconifyWindow(ref.display, ref.window, DefaultScreen(ref.display));
      else
        XMapWindow(ref.display, ref.window);
    }
    // Noted for an unmapped window too, so that the hint makes a later map start in the chosen
    // state.
    noteIconificationState(ref.display, ref.window, iconic ? 1 : 0);
  }
  pendXwakeup();
  return receiver;
}

Oop primIconify(Oop receiver) { return setIconic(receiver, true, pfBadReceiver); }
Oop primDeiconify(Oop receiver) { return setIconic(receiver, false, pfGeneric); }

}  // namespace

extern "C" {

// Keeps two records in step: the iconic bit in the node, and the initial state hint that the
// manager reads when the window is mapped.
void noteIconificationState(Display *display, Window window, int iconic) {
  WindowResourceNode *node = findXWindow(window, display);
  if (!node) return;
  if (iconic)
    node->mapState |= 2;
  else
    node->mapState &= (uint8_t)~2;
  XWMHints *existing = XGetWMHints(display, window);
  XWMHints hints{};
  if (existing) {
    hints = *existing;
    XFree(existing);
  }
  hints.flags |= StateHint;
  hints.initial_state = iconic ? IconicState : NormalState;
  XSetWMHints(display, window, &hints);
}

// Answers 0 for a window that is not registered.
int isOverrideRedirect(Display *display, Window window) {
  WindowResourceNode *node = findXWindow(window, display);
  return node && isOverrideKind(node->kind);
}

void mapNotify(XEvent *event) {
  Display *display = event->xmap.display;
  Window window = event->xmap.window;
  WindowResourceNode *node = findXWindow(window, display);
  if (!node) return;
  // A grab needs a viewable window, so the menu is posted on its MapNotify and not when the map is
  // requested.
  if (node->kind == wkPopupMenu) postMenu(display, findDisplay(display), window);
  learnPosition(display, window, 0);
}

void unmapNotify(XEvent *event) {
  Display *display = event->xunmap.display;
  Window window = event->xunmap.window;
  WindowResourceNode *node = findXWindow(window, display);
  // A menu that primDestroyWindow has already unposted is no longer registered, and unpostMenu
  // ignores windows that are not on the list.
  if (node && node->kind == wkPopupMenu) unpostMenu(display, findDisplay(display), window);
}

void configureNotify(XEvent *event) {
  Display *display = event->xconfigure.display;
  Window window = event->xconfigure.window;
  WindowResourceNode *node = findXWindow(window, display);
  // Moves made before mapping are left to mapNotify, which judges them under state 0.
  if (node && (node->mapState & 1)) learnPosition(display, window, 1);
}

void initWindowData(Display *display) {
  DisplayResourceNode *record = findDisplay(display);
  if (!record) return;
  record->wmDeleteWindow = internOrNote(display, "WM_DELETE_WINDOW");
  record->wmProtocols = internOrNote(display, "WM_PROTOCOLS");
  record->wmTakeFocus = internOrNote(display, "WM_TAKE_FOCUS");
  record->winOffsets = internOrNote(display, "_ZMT_WIN_OFFSETS");
  // Used only if the lookup reports success; otherwise the record keeps the value it had.
  int adjust = 1;
  if (getBooleanX11Resource(display, "adjustWindowPositions", "AdjustWindowPositions", &adjust))
    record->adjustWindowPositions = adjust;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  // The property may come from another program or an older layout, so it is used only if type,
  // format and count all fit.
  if (record->winOffsets &&
      XGetWindowProperty(display, DefaultRootWindow(display), record->winOffsets, 0, offsetValues, False,
                         record->winOffsets, &type, &format, &count, &after, &data) == Success &&
      data && type == record->winOffsets && format == 32 && count == offsetValues && after == 0) {
    const long *values = (const long *)data;
    for (int kind = 0; kind < windowKinds; kind++)
      for (int state = 0; state < 2; state++)
        noteWindowPositionOffset(display, kind, state, (int32_t)values[kind * 4 + state * 2],
                                 (int32_t)values[kind * 4 + state * 2 + 1], 1);
  }
  if (data) XFree(data);
  for (int state = 0; state < 2; state++) {
    // Set after the stored offsets so that the zeros win: popups carry no decorations and must
    // appear exactly where they are asked to.
    noteWindowPositionOffset(display, wkPopup, state, 0, 0, 0);
    noteWindowPositionOffset(display, wkPopupMenu, state, 0, 0, 0);
  }
  initializeMotifState(display, record);
}

void initX11CanvasPrims(void) {
  addRegisteredNamedObject(&windowLabelEncodingRecord);
  // The last number counts the arguments without the receiver and has to match the function:
  // primSizeLimits takes a receiver and four more.
  addCPrimitive(906, primCreateWindow, 6);
  addCPrimitive(907, primSizeLimits, 4);
  addCPrimitive(940, primDestroyWindow, 0);
  addCPrimitive(942, primWindowGeometry, 0);
  addCPrimitive(943, primMoveResize, 2);
  addCPrimitive(944, primMapWindow, 0);
  addCPrimitive(948, primWithdrawWindow, 0);
  addCPrimitive(951, primSetIcon, 1);
  addCPrimitive(952, primSetLabels, 2);
  addCPrimitive(953, primRestack<XRaiseWindow>, 0);
  addCPrimitive(954, primRestack<XLowerWindow>, 0);
  addCPrimitive(955, primStackingOrder, 0);
  addCPrimitive(959, primSetBackground, 1);
  addCPrimitive(962, primIconify, 0);
  addCPrimitive(963, primDeiconify, 0);
  addCPrimitive(1110, primSetIconWithMask, 2);
}

}  // extern "C"
