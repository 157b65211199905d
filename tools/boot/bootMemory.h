// A small object memory made in place, without an image file: the spaces are
// carved as start-up carves them, and the kernel objects that the registry's
// fixed slots name (nil, true, false, the kernel classes with their
// metaclasses and formats, the failure codes, the rt and the oldRt) are made
// in old space. Tests start from it, and the image builder grows from it.
#pragma once
#include <cstdint>

#include "mman/mmKernel.h"
#include "mman/mmObject.h"

// Class layout of the boot kernel: superclass, method dictionary, format,
// name (a ByteSymbol). Metaclasses have one more slot that refers back to
// their class, so that diagnostics can tell classes and metaclasses apart.
constexpr int bootClassNamedSlots = 4;
constexpr int classNameSlot = 3;
constexpr int bootMetaclassNamedSlots = 5;
constexpr int thisClassSlot = 4;

// Classes that the registry has no slot for, kept for tests and the builder.
struct BootClasses {
  Oop object, undefinedObject, boolean, trueClass, falseClass, classClass, metaclass;
  Oop ephemeron, weakArray, process;
};
extern BootClasses bootClasses;

// Carves the spaces from one heap block (reused by later boots), makes the
// kernel in the first old segment and grows a headroom segment of the
// reserve plus sizes.headroom words, as start-up does; answers false when there is no memory. Registers the primitives of
// the parts that exist.
bool bootObjectMemory(const SpaceSizes &sizes = SpaceSizes());
// Gives the memory back.
void releaseBootMemory(void);

// A class with the given name, superclass and ClassFormat value, and its metaclass.
Oop bootMakeClass(const char *name, Oop superclass, uint32_t format);
// A ByteString or ByteSymbol (by class) holding the text; class names are ByteSymbols.
Oop bootMakeString(Oop cls, const char *text);
// An object laid out in perm space as an image's perm section holds it
// (marked, and entered in the rt or the oldRt when its class or fill is new
// or old). Null when perm space has no room.
ObjectHeader *bootAllocPerm(Oop cls, uint32_t bytes, uint32_t flags, Oop fill);
