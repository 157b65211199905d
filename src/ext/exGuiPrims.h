// The window-system-independent GUI primitives (exGuiPrims): ring the bell
// (705), open a display (960), fetch and take the selection (910, 911) and
// move the pointer (912). Both builds compile the same checks, failure
// kinds and DisplayHandle layout; each window system supplies its own
// operations through one table.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct GuiDisplayOps {
  // The display that a DisplayHandle's first word names; false when it
  // names none.
  int (*displayOfWord)(uint32_t word, void **display);
  // Opens the display of a name (nil or a String): 1 with the word its
  // DisplayHandle keeps, or 0 with the failure value in *failure.
  int (*open)(Oop name, uint32_t *word, Oop *failure);
  // Closes a display just opened whose handle could not be made.
  void (*close)(uint32_t word);
  void (*ringBell)(void *display);
  // 1 with the selection (a String or nil) in *result, or 0 with the
  // failure value there.
  int (*getSelection)(void *display, int which, Oop *result);
  void (*setSelection)(void *display, const char *bytes, uint32_t length, int which);
  void (*moveMouse)(void *display, int x, int y);
};

extern "C" {
// The first word of the receiver's DisplayHandle (its first instance
// variable: a non-immediate byte object of at least 4 bytes).
int displayHandleWord(Oop receiver, uint32_t *word);
// Keeps the operations and registers 910, 911, 912, then 705 and 960;
// answers the operations kept before (tests put them back).
const GuiDisplayOps *initGenericGuiPrimitives(const GuiDisplayOps *ops);
}
