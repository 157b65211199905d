// The window-system-independent GUI primitives (see exGuiPrims.h). A display
// object keeps its DisplayHandle, a 4-byte ByteArray, in its first instance
// variable; the window system decides what the word in it names (the X11
// build accepts only connections in its display registry).
#include "ext/exGuiPrims.h"

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

// Shared by all the primitives below, which reach the window system only through this table. It is
// null until initGenericGuiPrimitives stores one, so that call must come before a primitive runs.
const GuiDisplayOps *ops;

// The word is looked up only after displayHandleWord has delivered it, so displayOfWord never sees
// an unset value.
bool displayOf(Oop receiver, void **display) {
  uint32_t word;
  return displayHandleWord(receiver, &word) && ops->displayOfWord(word, display);
}

// Tries eden first, then allocSmallObj; 0 means that both failed, and the caller must test for it.
Oop newDisplayHandle(uint32_t word) {
  Oop cls = sysOop(byteArrayClassX);
  ObjectHeader *h = allocInEdenUnderLimit(cls, sizeof word, flagsBytes);
  if (!h) h = allocSmallObj(cls, 0, sizeof word, flagsBytes, noFill);
  if (!h) return 0;
  memcpy(bytesOf(h), &word, sizeof word);
  return oopOf(h);
}

// nil means 0; otherwise a SmallInteger.
bool whichValue(Oop which, int *value) {
  if (which == nilOop()) {
    *value = 0;
    return true;
  }
  if (!isSmallInteger(which)) return false;
  *value = smallIntegerValue(which);
  return true;
}

Oop primRingBell(Oop receiver) {
  void *display;
  // A bad receiver fails with pfGeneric here, where the selection and pointer primitives answer
  // pfBadReceiver.
  if (!displayOf(receiver, &display)) return fail(pfGeneric);
  ops->ringBell(display);
  return receiver;
}

Oop primOpenDisplay(Oop, Oop name) {
  // Preset so that an open that fails without storing a reason still reports a generic failure.
  Oop failure = PrimitiveErrorCodes(pfGeneric);
  uint32_t word;
  if (!ops->open(name, &word, &failure)) return failPrimitive(failure);
  Oop handle = newDisplayHandle(word);
  if (!handle) {
    // The display is already open but no object holds its word, so it must be closed here or it
    // would stay open.
    ops->close(word);
    return fail(pfNoMemory);
  }
  return handle;
}

Oop primMoveMouse(Oop receiver, Oop point) {
  void *display;
  if (!displayOf(receiver, &display)) return fail(pfBadReceiver);
  if (!isHeapOop(point) || classOf(point) != sysOop(pointClassX) || !hasPointers(hdr(point)) ||
      slotCount(hdr(point)) < 2)
    return fail(pfBadArgument);
  Oop x = slotsOf(hdr(point))[0], y = slotsOf(hdr(point))[1];
  if (!isSmallInteger(x) || !isSmallInteger(y)) return fail(pfBadArgument);
  ops->moveMouse(display, smallIntegerValue(x), smallIntegerValue(y));
  return receiver;
}

Oop primGetSelection(Oop receiver, Oop which) {
  void *display;
  if (!displayOf(receiver, &display)) return fail(pfBadReceiver);
  int value;
  if (!whichValue(which, &value)) return fail(pfBadArgument);
  // Carries the selection on success and the failure value otherwise.
  Oop result = nilOop();
  if (!ops->getSelection(display, value, &result)) return failPrimitive(result);
  return result;
}

Oop primSetSelection(Oop receiver, Oop text, Oop which) {
  void *display;
  if (!displayOf(receiver, &display)) return fail(pfBadReceiver);
  int value;
  if (!whichValue(which, &value) || !isHeapOop(text) || classOf(text) != sysOop(platformStringClassX) ||
      hasPointers(hdr(text)))
    return fail(pfBadArgument);
  // The pointer leads into the object's own body and no terminator is added, so the length goes
  // with it.
  ops->setSelection(display, (const char *)bytesOf(hdr(text)), byteSize(hdr(text)), value);
  return receiver;
}

}  // namespace

extern "C" {

int displayHandleWord(Oop receiver, uint32_t *word) {
  if (!isHeapOop(receiver) || !hasPointers(hdr(receiver)) || slotCount(hdr(receiver)) < 1) return 0;
  Oop handle = slotsOf(hdr(receiver))[0];
  // A longer handle passes too, but only its first 4 bytes are used. On failure *word stays
  // untouched.
  if (!isHeapOop(handle) || hasPointers(hdr(handle)) || byteSize(hdr(handle)) < sizeof(uint32_t)) return 0;
  memcpy(word, bytesOf(hdr(handle)), sizeof *word);
  return 1;
}

const GuiDisplayOps *initGenericGuiPrimitives(const GuiDisplayOps *displayOps) {
  const GuiDisplayOps *previous = ops;
  ops = displayOps;
  // The last argument counts the arguments without the receiver: primSetSelection takes text and
  // which, hence 2.
  addCPrimitive(910, primGetSelection, 1);
  addCPrimitive(911, primSetSelection, 2);
  addCPrimitive(912, primMoveMouse, 1);
  addCPrimitive(705, primRingBell, 0);
  addCPrimitive(960, primOpenDisplay, 1);
  return previous;
}

}  // extern "C"
