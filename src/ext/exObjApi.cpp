// Shared tests of the oe and UP interfaces (see exObjApi.h).
#include "ext/exObjApi.h"

#include <cstring>

#include "ext/exConvert.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "stack/basicAccess.h"
#include "stack/stackZone.h"

// Works on the number alone and reads no memory, so any word may be passed. Immediates are let
// through first because their tag bits would fail the alignment test that follows.
bool isValidReference(Oop o) {
  if (isImmediate(o)) return true;
  if ((o & 3) != 0 || o < newSpaceLowerBound) return false;
  // The stack zone is a half-open range: its start is refused, the address at its end is not.
  return !(o >= startOfStackZone && o < endOfStackZone);
}

Oop objApiClassOf(Oop o) { return classOf(o); }

// Climbs three classes from o and tests every step before classOf reads through it, so a made-up
// word in a header ends the climb with 0.
int classCheckIfMetaclassHasSubclasses(Oop o) {
  Oop meta = classOf(o);
  if (!isValidReference(meta) || !isHeapOop(meta)) return 0;
  Oop metaclass = classOf(meta);
  if (!isValidReference(metaclass) || !isHeapOop(metaclass)) return 0;
  Oop metaMeta = classOf(metaclass);
  if (!isValidReference(metaMeta) || !isHeapOop(metaMeta)) return 0;
  // For the class Point the steps are Point class, Metaclass, Metaclass class, and the class of
  // the last is Metaclass again: 1. For an instance of Point they are Point, Point class,
  // Metaclass, and the loop does not close: 0.
  return classOf(metaMeta) == metaclass;
}

int classType(Oop o) {
  if (!isValidReference(o) || isImmediate(o) || !isClassLike(o)) return 0;
  if (!classCheckIfMetaclassHasSubclasses(o)) return 0;
  return formatIsIndexable(classFormat(o)) ? 2 : 1;
}

// The caller has tested o with isValidReference; here only immediates are turned away before
// classOf.
bool hasStandardAccess(Oop o, int standardX, int withStore) {
  if (!isHeapOop(o)) return false;
  Oop cls = classOf(o), standard = sysOop(standardX);
  return cls == standard || basicAccessClass(cls, withStore) == standard;
}

uint32_t namedSlotCount(Oop o) { return namedSlotsOfFormat(classFormat(classOf(o))); }

uint32_t indexedSlotCount(Oop o) {
  uint32_t slots = slotCount(hdr(o)), named = namedSlotCount(o);
  // With 5 slots of which 2 are named the answer is 3. A body shorter than its named count gives 0
  // instead of wrapping round to a huge unsigned number.
  return slots > named ? slots - named : 0;
}

Oop newImmutableFloat(float f) {
  ObjectHeader *h = allocZeroedBytes(sysOop(floatClassX), 4, fImmutable);
  if (!h) return 0;
  memcpy(bytesOf(h), &f, 4);
  return oopOf(h);
}

Oop newImmutableDouble(double d) {
  ObjectHeader *h = allocZeroedBytes(sysOop(doubleClassX), 8, fImmutable);
  if (!h) return 0;
  memcpy(bytesOf(h), &d, 8);
  return oopOf(h);
}

static bool isFloatOf(Oop o, int classX, uint32_t bytes, bool exactClass) {
  // The size test belongs here: both callers copy exactly that many bytes out of the body
  // afterwards.
  if (!isValidReference(o) || !isHeapOop(o) || hasPointers(hdr(o)) || byteSize(hdr(o)) < bytes) return false;
  Oop cls = classOf(o), wanted = sysOop(classX);
  if (cls == wanted) return true;
  return !exactClass && classInherits(cls, wanted);
}

bool floatValueOf(Oop o, float *f, bool exactClass) {
  if (!isFloatOf(o, floatClassX, 4, exactClass)) return false;
  memcpy(f, bytesOf(hdr(o)), 4);
  return true;
}

bool doubleValueOf(Oop o, double *d, bool exactClass) {
  if (!isFloatOf(o, doubleClassX, 8, exactClass)) return false;
  memcpy(d, bytesOf(hdr(o)), 8);
  return true;
}
