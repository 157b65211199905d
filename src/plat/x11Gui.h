// The X11 module's shared entry points: the deferred flush, input reading and
// the registration of the GUI primitives.
#pragma once
#include <X11/Xlib.h>

#include "mman/mmObject.h"

extern "C" {
extern int xWakeupPending;
extern int longCompNesting;
extern int motionEventsStopped;

// Schedules one flush of every display 40 ms from now (once per period).
void pendXwakeup(void);
void getXinput(void);
void getXinputForDisplay(Display *display);
void pdDispatchEvent(Display *display);

// The Display of a display object (its first instance variable holds a
// 4-byte handle), or null when that is no handle of an open connection.
Display *displayOfReceiver(Oop receiver);
void initGUIPrimitives(void);
void initDisplayPrimitives(void);
}
