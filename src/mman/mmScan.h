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

// The engine's own storage among the objects: the segments of its oop stacks
// (the oldRt's and the incremental collector's work lists) and the rt's
// table. They are byte objects whose words the collectors read as
// references, so the image must never be handed one: the searches and
// collections below leave them out (the plain scans, which answer nothing
// to the image, see them).
int isEngineStorage(const ObjectHeader *h);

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

// Whether cls may take format, given its instances (the objects whose
// class word is cls; a frame-bound context counts no slots). Lookup admits
// a method by its receiver's class's format (methodRunsOn) and the method
// then reads slots without a bound, so the format may not name more slots
// than an instance has. It may not leave a class's own slots (superclass,
// methods, format) reachable as indexed ones (fewer than three named slots)
// while an instance is a class: at:put: would then change that class's
// layout unchecked. And an object with instances stays a class:
// a format that is no SmallInteger is refused while cls has any. What cls's
// present format already promises needs no scan. The scan sees dead
// objects that no collection has freed yet: they count, as an enumeration
// may still hand them out.
bool instancesFitFormat(Oop cls, Oop format);
// Whether cls has no instances (a scan, except for an object that is no
// class: only classes have instances).
bool hasNoInstances(Oop cls);

// Every match in one new Array (a weak Array with the weak flag) of the
// whole memory or of the objects that may refer to the argument (referents),
// built in free new space when it fits, else allocated at its size and
// filled by a second scan; engine storage is never among them. Answers the Array, or the SmallInteger byte size
// it needed when there was no room. The predicate must not allocate.
Oop collectAllSpecifiedObjects(Oop argument, ScanPredicate predicate, int weak, int referents);
// The first live object after start (from the beginning of perm space for
// a start below old space that is no perm header) in the order of perm
// space's table, then old space's segments and tables, lowest header first,
// that the predicate selects and that is no engine storage; null when there
// is none. New space is never searched.
ObjectHeader *searchObjectMemory(uint32_t start, Oop argument, ScanPredicate predicate);
}
