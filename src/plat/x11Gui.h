// The X11 module's shared entry points: the deferred flush, input reading,
// event translation, the selection service, window data and the
// registration of the GUI primitives.
#pragma once
#include <X11/Xlib.h>

#include "mman/mmObject.h"

struct SelectionState;

extern "C" {
extern int xWakeupPending;
extern int longCompNesting;
extern int motionEventsStopped;
extern Window activeWindow;

// Schedules one flush of every display 40 ms from now (once per period).
void pendXwakeup(void);
void getXinput(void);
void getXinputForDisplay(Display *display);

// Events (x11Events).
void pdDispatchEvent(Display *display);
void initializeEvents(Display *display);
void updateMetaState(Display *display);
// Waits (bounded) until one event of the type for the window is taken out of
// the queue, into *event; other events stay queued. Answers 1 when it came.
int waitForXEvent(Display *display, Window window, int type, XEvent *event, int timeoutMs);
// Waits (bounded) until an event of the type for the window, caused by the
// request of serial `since` or later, is in the queue; it and every other
// event stay queued in order. Answers 1 when it came.
int waitForQueuedXEvent(Display *display, Window window, int type, unsigned long since, int timeoutMs);
typedef int (*CanProcessEventHook)(XEvent *event);
CanProcessEventHook OEsetCanProcessEventHook(CanProcessEventHook hook);
// Sets the input focus, swallowing the errors of that request.
void setFocusIgnoringErrors(Display *display, Window window, Time time);
void initX11EventPrims(void);

// Windows (x11Windows).
void initWindowData(Display *display);
void noteIconificationState(Display *display, Window window, int iconic);
void mapNotify(XEvent *event);
void unmapNotify(XEvent *event);
void configureNotify(XEvent *event);
int isOverrideRedirect(Display *display, Window window);
void initX11CanvasPrims(void);

// Selections (x11Selection).
void pdInitSelection(Display *display);
void pdFreeSelection(SelectionState *state);
void pdClearSelection(XEvent *event);
void pdRequestSelection(XEvent *event);
void pdSetSelection(Display *display, const char *bytes, uint32_t length, int which);
int pdGetSelection(Display *display, int which, Oop *result);
Time serverTimestamp(Display *display);
void pdTerminateSelection(void);
void pdGetSelectionDone(void);

// Input methods (x11InputMethod).
void registerX11InputManagerRoutines(void);
XIC keyPressToXIC(XKeyEvent *event);
void recordConversion(XKeyEvent *event, const char *text, int length);

// Cursors (x11Cursor).
void initX11CursPrims(void);

// The Display of a display object (its first instance variable holds a
// 4-byte handle), or null when that is no handle of an open connection.
Display *displayOfReceiver(Oop receiver);
void initGUIPrimitives(void);
void initWindowPrimitives(void);
}
