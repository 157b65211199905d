// The X11 module's display registry and its X error handlers.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

#include "mman/mmObject.h"

// A window of a display; the engine's own windows register here when they are
// made, and the long-computation brackets walk them.
struct WindowResourceNode {
  Display *display;
  Window window;
  long eventMask;           // recorded at creation
  long savedEventMask;      // while motion events are stopped
  long savedDontPropagate;  // while motion events are stopped
  WindowResourceNode *next;
};

struct DisplayResourceNode {
  Display *display;
  Window smalltalkWindow;  // owns the selections, receives replies
  WindowResourceNode *windows;  // most recent first
  DisplayResourceNode *next;
};

constexpr long windowCreationEventMask = 0x12ac07f;

extern "C" {
extern DisplayResourceNode *displayRegistry;  // most recent first
extern int badAllocOccurred;

DisplayResourceNode *registerXDisplay(Display *display);
void unregisterXDisplay(Display *display);
DisplayResourceNode *findDisplay(Display *display);
int xDisplayInRegistry(Display *display);
void xDisplaysDo(void (*function)(Display *display));
WindowResourceNode *registerXWindow(Window window, Display *display);
void unregisterXWindow(Window window, Display *display);
void deselectXEvents(void);
void reselectXEvents(void);

int x11Error(Display *display, XErrorEvent *event);
int x11ErrorIO(Display *display);
void pdClearAllocErrorFlag(Display *display);
int pdAllocErrorOccurred(Display *display);

// Opens a connection for primitive 960: the Display, or null with *failure
// set. A server that cannot be reached ends the engine.
Display *pdInitWindow(Oop name, Oop *failure);
}
