// What the two exported C interfaces on objects (the oe functions and the
// UP functions) share: the test of an object reference that C hands in, the
// class tests, and the shapes their access functions accept.
//
// C code may pass any word; every function tests a word with
// isValidReference before reading through it, so that no word C makes up
// is ever followed outside the heap.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// An immediate (SmallInteger or Character), or a word-aligned address not
// below new space's lower bound and outside the stack zone.
bool isValidReference(Oop o);
// The class of a valid reference (immediates from immediateTable).
Oop objApiClassOf(Oop o);
// 0 for an immediate or an object that is not a class; 2 for a class whose
// format has the indexable bit; 1 for any other class.
int classType(Oop o);
// Whether the object's class is a metaclass (its class's class's class is
// its class's class: the metaclass class and its own class close the loop).
int classCheckIfMetaclassHasSubclasses(Oop o);
// The class is the standard class, or shares its basic access primitives
// (with the store flag for stores).
bool hasStandardAccess(Oop o, int standardX, int withStore);
// Indexed slots of a pointer object (after its named instance variables).
uint32_t indexedSlotCount(Oop o);
uint32_t namedSlotCount(Oop o);
// A new immutable Float or Double holding the bytes; 0 when none can be had.
Oop newImmutableFloat(float f);
Oop newImmutableDouble(double d);
// The value of a Float or Double (class or subclass): false for anything else.
bool floatValueOf(Oop o, float *f, bool exactClass);
bool doubleValueOf(Oop o, double *d, bool exactClass);
