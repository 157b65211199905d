// What the drawing primitives of both window systems read from objects of
// the image and answer to it: Points, point collections, handle bodies in
// byte objects, the failure values of a bad graphics state or argument, and
// new result objects.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
int isByteObjectOfAtLeast(Oop o, uint32_t bytes);
int isPointerObjectOfAtLeast(Oop o, uint32_t slots);
// A Point (or an instance of a subclass) with SmallInteger coordinates.
int pointValues(Oop point, int32_t *x, int32_t *y);
// An Array, or an object whose class reads its slots as Array does.
int isPointsCollection(Oop points);
// Failure values of the drawing primitives: a bad graphics state (entry 4
// with the slot detail) and bad argument n (entry 3 with n).
Oop failBadState(int detail);
Oop failBadArgument(int index);
// A new object in eden when it has room, else through the small allocator.
Oop newBytesObject(int classX, uint32_t bytes);
Oop newPointerObject(int classX, uint32_t slots);
}
