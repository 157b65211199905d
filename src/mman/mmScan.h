// Scans of the whole object memory: every live object, or only those that
// may refer to a given object, tested by a predicate; the stepwise search of
// perm and old space's object tables; and collecting every match into one
// new Array built in free new space.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Answers non-zero when the candidate matches the key. Predicates never
// allocate, so nothing moves while a scan runs.
using ScanPredicate = int (*)(Oop key, ObjectHeader *candidate);

// Where a scan puts the headers it selects: up to capacity of them.
struct ScanBuffer {
  Oop *at;
  uint32_t capacity;
};

extern "C" {
// The predicates of the enumeration primitives.
int hasClass(Oop cls, ObjectHeader *h);
// The class, or a frame-bound context (class word 19 or 23) whose registry
// slot holds it.
int hasClassOrContextClass(Oop cls, ObjectHeader *h);
// The class (odd class words mapped) is one of the slots of the key Array.
int hasClassInList(Oop classes, ObjectHeader *h);
int anyObject(Oop key, ObjectHeader *h);
// One of the object's slots is the key; a frame-bound context's slots are
// read as Smalltalk sees them, without making objects.
int oopInObj(Oop key, ObjectHeader *h);
// As oopInObj, but only the strong part of a weak object (its named slots)
// or an ephemeron (every slot but its key).
int oopInObjStrongly(Oop key, ObjectHeader *h);

// Whether a header found in a walk is a live object: in new space any
// header with a class, in perm space every header, in old space a marked
// one or one with a class that the running incremental sweep has passed.
int isLiveDuringScan(ObjectHeader *h);

// Every live object of eden, past space, perm space and old space that the
// predicate selects is counted, and appended to the buffer while there is
// room. Answers the count, negated when the buffer overflowed.
int32_t scanObjectMemory(Oop key, ScanPredicate predicate, ScanBuffer buffer);
// The same over the objects that may refer to the target: new space, then
// the rt for a new target, the oldRt and old space for an old one, perm and
// old space for a perm target or an immediate.
int32_t scanReferentsOf(Oop target, ScanPredicate predicate, ScanBuffer buffer);
// Every match in one new Array (a weak Array with the weak flag), built in
// free new space when it fits, else allocated and filled by a second scan.
// Answers the Array, or the SmallInteger byte size it needed when there
// was no room.
Oop collectAllSpecifiedObjects(Oop key, ScanPredicate predicate, int weak, int referents);
// The first live object after start (from the beginning of perm space for
// a start below it that is no perm object) in the order of perm space's
// table, then old space's segments and tables, that the predicate selects;
// null when there is none. New space is never searched.
ObjectHeader *searchObjectMemory(uint32_t start, Oop key, ScanPredicate predicate);
}
