// The window-system-independent GUI primitives: ring the bell (705), open a
// display (960), fetch and take a selection (910, 911) and move the pointer
// (912). A display object keeps the
// handle of its connection, a 4-byte ByteArray holding the Display pointer,
// in its first instance variable; the pointer is used only when it names a
// connection in the display registry.
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/unxLoadGUI.h"
#include "plat/x11Display.h"
#include "plat/x11Gui.h"
#include "plat/x11Image.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static Oop fail(int kind, uint32_t numArgs) { return failPrimitive(PrimitiveErrorCodes(kind), numArgs); }

extern "C" {

Display *displayOfReceiver(Oop receiver) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 1) return nullptr;
  Oop handle = slotsOf(hdr(receiver))[0];
  if (!isHeapOop(handle) || hasPointers(hdr(handle)) || byteSize(hdr(handle)) < sizeof(uint32_t)) return nullptr;
  uint32_t word;
  memcpy(&word, bytesOf(hdr(handle)), sizeof word);
  auto *display = (Display *)(uintptr_t)word;
  return xDisplayInRegistry(display) ? display : nullptr;
}

static Oop newDisplayHandle(Display *display) {
  Oop cls = sysOop(byteArrayClassX);
  ObjectHeader *h = allocInEdenUnderLimit(cls, sizeof(uint32_t), flagsBytes);
  if (!h) h = allocSmallObj(cls, 0, sizeof(uint32_t), flagsBytes, noFill);
  if (!h) return 0;
  uint32_t word = (uint32_t)(uintptr_t)display;
  memcpy(bytesOf(h), &word, sizeof word);
  return oopOf(h);
}

Oop primRingBell(Oop receiver) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfGeneric, 0);
  pdRingBell(display);
  pendXwakeup();
  return receiver;
}

Oop primOpenDisplay(Oop receiver, Oop name) {
  Oop failure = 0;
  Display *display = pdInitWindow(name, &failure);
  if (!display) return failPrimitive(failure, 1);
  Oop handle = newDisplayHandle(display);
  if (!handle) {
    unregisterXDisplay(display);
    XCloseDisplay(display);
    return fail(pfNoMemory, 1);
  }
  return handle;
}

Oop primMoveMouse(Oop receiver, Oop point) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver, 1);
  if (!isHeapOop(point) || classOf(point) != sysOop(pointClassX) || !hasPointers(hdr(point)) ||
      slotCount(hdr(point)) < 2)
    return fail(pfBadArgument, 1);
  Oop x = slotsOf(hdr(point))[0], y = slotsOf(hdr(point))[1];
  if (!isSmallInteger(x) || !isSmallInteger(y)) return fail(pfBadArgument, 1);
  XWarpPointer(display, None, RootWindow(display, DefaultScreen(display)), 0, 0, 0, 0, smallIntegerValue(x),
               smallIntegerValue(y));
  XFlush(display);
  return receiver;
}

// nil means 0; otherwise a SmallInteger.
static bool whichValue(Oop which, int &value) {
  if (which == nilOop()) {
    value = 0;
    return true;
  }
  if (!isSmallInteger(which)) return false;
  value = smallIntegerValue(which);
  return true;
}

Oop primGetSelection(Oop receiver, Oop which) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver, 1);
  int value;
  if (!whichValue(which, value)) return fail(pfBadArgument, 1);
  Oop result = nilOop();
  if (!pdGetSelection(display, value, &result)) return failPrimitive(result, 1);
  return result;
}

Oop primSetSelection(Oop receiver, Oop text, Oop which) {
  Display *display = displayOfReceiver(receiver);
  if (!display) return fail(pfBadReceiver, 2);
  int value;
  if (!whichValue(which, value) || !isHeapOop(text) || classOf(text) != sysOop(platformStringClassX) ||
      hasPointers(hdr(text)))
    return fail(pfBadArgument, 2);
  pdSetSelection(display, (const char *)bytesOf(hdr(text)), byteSize(hdr(text)), value);
  return receiver;
}

void initDisplayPrimitives(void) {
  addCPrimitive(705, primRingBell, 0);
  addCPrimitive(960, primOpenDisplay, 1);
}

void initGUIPrimitives(void) {
  addCPrimitive(910, primGetSelection, 1);
  addCPrimitive(911, primSetSelection, 2);
  addCPrimitive(912, primMoveMouse, 1);
  initDisplayPrimitives();
  initWindowPrimitives();
}

}  // extern "C"
