// Shapes that the access primitives test before they touch a body: which
// objects are classes, byte or pointer objects, strings of one or two bytes
// per character, and how many indexed slots a pointer object has.
//
// Every primitive that reads or writes a body checks the object's kind and
// its size with these first, so that no index ever reaches outside a body.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "mman/mmRegistry.h"

inline bool isPointerObject(Oop o) { return isHeapOop(o) && hasPointers(hdr(o)); }
inline bool isByteObject(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }

// The slots an object offers the methods of its class: a byte object, or
// one without a body, has none.
inline uint32_t pointerSlotsOf(const ObjectHeader *h) {
  return hasPointers(h) && h->dataPtr && sizeCode(h) ? slotCount(h) : 0;
}

// A receiver that can be a class, one that can answer its format,
// superclass and method dictionary: a pointer object with a body of at least
// three slots whose format slot (2) is a SmallInteger.
inline bool isClassLike(Oop cls) {
  if (!isHeapOop(cls) || cls == 0) return false;
  const ObjectHeader *h = hdr(cls);
  return hasPointers(h) && h->dataPtr && slotCount(h) > (uint32_t)classFormatSlot &&
         isSmallInteger(slotsOf(h)[classFormatSlot]);
}

// The image may make a superclass chain circular or put a non-class in it:
// every walk up a chain stops at a non-class and after this many classes.
constexpr uint32_t maxSuperclassChain = 1u << 16;

// How a walk up from a class ended: at a class the test accepted, at the
// end of the chain (nil or a non-class), or at the bound.
enum class ChainEnd { found, ended, tooLong };
template <typename Test>
ChainEnd walkSuperclasses(Oop cls, Test test) {
  for (uint32_t steps = 0; isClassLike(cls); steps++) {
    if (steps > maxSuperclassChain) return ChainEnd::tooLong;
    if (test(cls)) return ChainEnd::found;
    cls = slotsOf(hdr(cls))[classSuperclassSlot];
  }
  return ChainEnd::ended;
}
// Whether cls is ancestor or below it.
inline bool classInherits(Oop cls, Oop ancestor) {
  return walkSuperclasses(cls, [ancestor](Oop c) { return c == ancestor; }) == ChainEnd::found;
}

// A metaclass: an instance of Metaclass, the one class that is the class of
// its own metaclass. Filler words (0) and immediates are none.
inline bool isMetaclass(Oop m) {
  auto object = [](Oop x) { return isHeapOop(x) && x != 0; };
  if (!object(m)) return false;
  Oop metaclass = classOf(m);
  if (!object(metaclass)) return false;
  Oop metaclassClass = classOf(metaclass);
  return object(metaclassClass) && classOf(metaclassClass) == metaclass;
}

// A Symbol, of either width.
inline bool isSymbol(Oop o) {
  if (isImmediate(o)) return false;
  Oop cls = classOf(o);
  return cls == sysOop(byteSymbolClassX) || cls == sysOop(twoByteSymbolClassX);
}

// A class that instances can be made of and sent to: class-like and an
// instance of a metaclass. A class-like Array is none: an instance of it
// could be sent nothing, not even doesNotUnderstand:.
inline bool isClassObject(Oop cls) { return isClassLike(cls) && isMetaclass(classOf(cls)); }

// SmallInteger and Character: every instance is an immediate, and their
// methods are translated for tagged receivers (a heap object there was
// taken for an integer or a code, and the engine crashed). No heap object
// is ever made an instance of them.
inline bool isImmediateClass(Oop cls) {
  return cls == sysOop(smallIntegerClassX) || cls == sysOop(characterClassX);
}
// One of them or a class below them: lookup finds their methods for a
// subclass's instances, which would be heap objects.
inline bool inheritsFromImmediateClass(Oop cls) {
  return walkSuperclasses(cls, isImmediateClass) == ChainEnd::found;
}
// One of them or a class above them: the class's methods may run on
// immediates.
inline bool mayHaveImmediateInstances(Oop cls) {
  return classInherits(sysOop(smallIntegerClassX), cls) || classInherits(sysOop(characterClassX), cls);
}
// A class whose instances may be made in the heap.
inline bool isInstantiableClass(Oop cls) { return isClassObject(cls) && !inheritsFromImmediateClass(cls); }

// A Float has 4 body bytes and a Double 8, always: the float primitives and
// translated code read them by class. Any other class takes any size.
inline bool byteSizeFitsClass(Oop cls, uint32_t bytes) {
  if (cls == sysOop(floatClassX)) return bytes == 4;
  if (cls == sysOop(doubleClassX)) return bytes == 8;
  return true;
}

// The named slots of an object's class (the odd class words of frame-bound
// contexts mapped to their registry class).
inline uint32_t namedSlotsOf(Oop o) { return namedSlotsOfFormat(classFormat(classOf(o))); }
// The indexed slots of a pointer object: the body's slots after the named ones.
inline uint32_t indexedSlotsOf(Oop o) {
  uint32_t slots = slotCount(hdr(o)), named = namedSlotsOf(o);
  return slots > named ? slots - named : 0;
}

// Strings of one byte per character (ByteString, ByteSymbol) and of one
// 16-bit unit per character (TwoByteString, TwoByteSymbol), told by class.
inline bool isByteStringClass(Oop cls) { return cls == sysOop(byteStringClassX) || cls == sysOop(byteSymbolClassX); }
inline bool isTwoByteStringClass(Oop cls) {
  return cls == sysOop(twoByteStringClassX) || cls == sysOop(twoByteSymbolClassX);
}
// A string object of either width; a pointer object of a string class is none.
inline bool isByteString(Oop o) { return isByteObject(o) && isByteStringClass(hdr(o)->classWord); }
inline bool isTwoByteString(Oop o) { return isByteObject(o) && isTwoByteStringClass(hdr(o)->classWord); }
inline bool isAnyString(Oop o) { return isByteString(o) || isTwoByteString(o); }

// Characters of a string of either width.
inline uint32_t stringLength(Oop s) { return isTwoByteString(s) ? byteSize(hdr(s)) / 2 : byteSize(hdr(s)); }
inline uint32_t stringCharAt(Oop s, uint32_t i) {
  return isTwoByteString(s) ? ((const uint16_t *)bytesOf(hdr(s)))[i] : bytesOf(hdr(s))[i];
}

// A SmallInteger within [low, high].
inline bool isSmallIntegerIn(Oop o, int32_t low, int32_t high) {
  return isSmallInteger(o) && smallIntegerValue(o) >= low && smallIntegerValue(o) <= high;
}
