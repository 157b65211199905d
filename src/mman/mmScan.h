// Scans of the whole object memory: every live object, or every object that
// may refer to a given one, offered to a predicate; the stepwise search of
// perm and old space's object tables; and collecting every match into one
// new Array built in free new space.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// A predicate is given the scan's argument and a live object's header; a
// non-zero answer selects the object.
using ScanPredicate = int (*)(Oop argument, ObjectHeader *h);

extern "C" {
// Count the selected objects and append their headers to the buffer while
// it has room; a count is negated when the buffer was too small. A null
// buffer collects nothing (the predicate does the work).
int32_t scanObjectMemory(Oop argument, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd);
int32_t scanReferentsOf(Oop target, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd);

// Whether a header found in a table or a new-space walk is a live object.
int isLiveDuringScan(ObjectHeader *h);

// The predicates of the enumeration primitives; none of them allocates.
int hasClass(Oop cls, ObjectHeader *h);
// The class, or a frame-bound context (class word 19 or 23) whose registry
// slot holds it.
int hasClassOrContextClass(Oop cls, ObjectHeader *h);
// The class (odd class words mapped) is one of the slots of the key Array.
int hasClassInList(Oop classes, ObjectHeader *h);
int anyObject(Oop argument, ObjectHeader *h);
// One of the object's slots is the key; a frame-bound context's slots are
// read as Smalltalk sees them, without making objects.
int oopInObj(Oop key, ObjectHeader *h);
// As oopInObj, but only the strong part of a weak object (its named slots)
// or an ephemeron (every slot but its key).
int oopInObjStrongly(Oop key, ObjectHeader *h);

// Every match in one new Array (a weak Array with the weak flag) of the
// whole memory or of the objects that may refer to the argument (referents),
// built in free new space when it fits, else allocated at its size and
// filled by a second scan. Answers the Array, or the SmallInteger byte size
// it needed when there was no room. The predicate must not allocate.
Oop collectAllSpecifiedObjects(Oop argument, ScanPredicate predicate, int weak, int referents);
// The first live object after start (from the beginning of perm space for
// a start below old space that is no perm header) in the order of perm
// space's table, then old space's segments and tables, lowest header first,
// that the predicate selects; null when there is none. New space is never
// searched.
ObjectHeader *searchObjectMemory(uint32_t start, Oop argument, ScanPredicate predicate);
}
