// The handle of a window or pixmap: a 28-byte ByteArray that the image keeps
// as the first instance variable of its window and pixmap objects.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdint>

#include "mman/mmObject.h"

constexpr uint32_t drawableHandleBytes = 28;

struct DrawableHandle {
  uint32_t drawable;
  uint32_t gc;
  uint32_t display;      // Display pointer
  uint32_t colorModel;   // pointer to the display's XVisualInfo
  uint8_t kind;          // 0 window, 1 pixmap of the screen depth, 2 one-bit pixmap
  uint8_t clipped;
  int16_t clip[4];
  uint8_t spare[2];
};
static_assert(sizeof(DrawableHandle) == drawableHandleBytes);

extern "C" {
// The handle's body, or null: the receiver must be a non-immediate object of
// a class with more than two named instance variables whose first holds a
// byte object of at least 28 bytes.
DrawableHandle *unpackDrawable(Oop receiver);
}
