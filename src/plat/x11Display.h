// The X11 module's display and window registry, resource lookups and X error
// handlers.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <cstdint>

#include "ext/exWindowKinds.h"
#include "mman/mmObject.h"

struct SelectionState;

constexpr int widgetClasses = 11;
constexpr int widgetRoles = 13;
constexpr int widgetColorEntries = widgetClasses * widgetRoles + 1;  // the last: the border colour
constexpr int borderColorEntry = widgetColorEntries - 1;
constexpr long windowCreationEventMask = 0x12ac07f;
constexpr int32_t unlimitedWindowSize = 0x1fffffff;

// Where a window was asked to be, and with which learnt offset.
struct DesiredPosition {
  int32_t x, y;          // requested
  int32_t dx, dy;        // offset used
  int32_t state;         // mapped bit at the request
  int32_t userGiven;     // the position came from the user
  int32_t offsetKnown;   // the offset was initialised at the request
};

struct WindowResourceNode {
  Display *display;
  Window window;
  long eventMask;           // recorded at creation
  long savedEventMask;      // while motion events are stopped
  long savedDontPropagate;  // while motion events are stopped
  int kind;                 // WindowKind
  Cursor cursor;
  int32_t minWidth, maxWidth, minHeight, maxHeight;
  DesiredPosition desired;
  WindowResourceNode *next;
  uint8_t mapState;    // bit 0 mapped, bit 1 iconic
  uint8_t relocating;  // withdrawn to be moved and mapped again: its next UnmapNotify is the engine's
};

struct WindowOffset {
  int32_t dx, dy;
  int32_t initialised;
};

struct MotifState {
  Atom hints, messages, info, offset;
  int motifWindowManager;
};

struct PostedMenu {
  Window window;
  PostedMenu *next;  // the one posted before
};

struct DisplayResourceNode {
  Display *display;
  Cursor cursor;           // the display's current cursor (0 = none)
  XVisualInfo colorModel;  // the default colour model, deepest answer
  Window smalltalkWindow;  // owns the selections, receives replies
  Colormap colormap;
  uint8_t *cellBitmap;  // one bit per colormap cell this display holds; null for TrueColor, DirectColor
  XrmDatabase database;
  SelectionState *selection;
  Atom wmDeleteWindow, wmProtocols, wmTakeFocus, winOffsets;
  int shiftCount, controlCount, metaCount, altCount;
  unsigned metaMask, altMask, numLockMask;
  int minKeycode, maxKeycode, keysymsPerKeycode;  // a sent event may carry any keycode
  KeySym *keysyms;    // from XGetKeyboardMapping
  KeySym *extraKeys;  // {keysym, code} pairs ended by {0, 0}; null when none
  MotifState motif;
  PostedMenu *postedMenus;  // newest first
  Window grabWindow;
  int adjustWindowPositions;
  unsigned long widgetColors[widgetColorEntries];
  uint8_t widgetColorSet[(widgetColorEntries + 7) / 8];
  WindowResourceNode *windows;  // most recent first
  WindowOffset offsets[windowKinds][2];
  DisplayResourceNode *next;
};

extern "C" {
extern DisplayResourceNode *displayRegistry;  // most recent first
extern int badAllocOccurred;
extern XrmQuark stringQuark;

DisplayResourceNode *registerXDisplay(Display *display);
void unregisterXDisplay(Display *display);
DisplayResourceNode *findDisplay(Display *display);
int xDisplayInRegistry(Display *display);
void xDisplaysDo(void (*function)(Display *display));
WindowResourceNode *registerXWindow(Window window, Display *display);
void unregisterXWindow(Window window, Display *display);
int xWindowInRegistry(Window window, Display *display);
void xWindowsOnDisplayDo(Display *display, void (*function)(Window window, Display *display));
WindowResourceNode *findXWindow(Window window, Display *display);
void noteXWindowType(Display *display, Window window, int kind);
int xWindowType(Display *display, Window window);
void noteXWindowEventMask(Display *display, Window window, long mask);
long xWindowEventMask(Display *display, Window window);
void noteXWindowCursor(Display *display, Window window, Cursor cursor);
void noteUndefinedCursor(Display *display, Cursor cursor);
void noteXWindowSizeConstraints(Display *display, Window window, int32_t minWidth, int32_t maxWidth,
                                int32_t minHeight, int32_t maxHeight);
void xWindowSizeConstraints(Display *display, Window window, int32_t *minWidth, int32_t *maxWidth,
                            int32_t *minHeight, int32_t *maxHeight);
void setXWindowDesiredPosition(Display *display, Window window, const DesiredPosition *position);
void getXWindowDesiredPosition(Display *display, Window window, DesiredPosition *position);
void xWindowBeMapped(Display *display, Window window, int mapState);
int xWindowMapState(Display *display, Window window);
void windowPositionOffset(Display *display, int kind, int state, int32_t *dx, int32_t *dy);
void noteWindowPositionOffset(Display *display, int kind, int state, int32_t dx, int32_t dy, int notInitialised);
int windowPositionOffsetIsInitialized(Display *display, int kind, int state);
void setXCursor(Display *display, Cursor cursor);
void deselectXEvents(void);
void reselectXEvents(void);

int x11Error(Display *display, XErrorEvent *event);
int x11ErrorIO(Display *display);
void pdClearAllocErrorFlag(Display *display);
int pdAllocErrorOccurred(Display *display);

// Resources of programName.name / resourceClassName.Class. The typed forms
// answer 0 and leave *value alone unless a String value parses.
int getX11Resource(Display *display, const char *name, const char *className, char **type, XrmValue *value);
int getLongIntegerX11Resource(Display *display, const char *name, const char *className, long *value);
int getBooleanX11Resource(Display *display, const char *name, const char *className, int *value);
void enumerateX11ResourceDatabase(DisplayResourceNode *record,
                                  Bool (*callback)(XrmDatabase *, XrmBindingList, XrmQuarkList, XrmRepresentation *,
                                                   XrmValue *, XPointer));
void loadX11Resources(DisplayResourceNode *record);
void initializeWidgetColors(DisplayResourceNode *record);
void lookupAndAllocWidgetColor(DisplayResourceNode *record, const char *colorName, int entry);
// The pixel of widget colour entry index when a resource set it.
int widgetColourOf(Display *display, int index, unsigned long *pixel);
// The colour policy of the display's colour model (reserves colours, builds
// the allocated-cell bitmap).
void prepareColormap(DisplayResourceNode *record);
void markCell(DisplayResourceNode *record, unsigned long pixel);

// Opens a connection for primitive 960: the Display, or null with *failure
// set. A server that cannot be reached ends the engine.
Display *pdInitWindow(Oop name, Oop *failure);
}
