// What a become may put where the engine holds an object of its own.
//
// The engine takes its classes, selectors and scheduler from the fixed
// registry slots and reads them without asking again: it makes instances of
// the classes with the layouts it knows (a Point of two slots, a closure of
// three, an Array of pointers, a Float of bytes), sends the selectors with
// the argument counts it knows, and walks the scheduler, its run lists and
// the running process by slot. A become leaves such a slot referring to an
// object of another shape: a one-way become (108) puts the argument in the
// receiver's slots; an exchange (72, 172, tryBecome) leaves each slot on its
// header, which takes the other object's class and body. So an operand that
// holds a fixed slot may only take a shape the engine can use there:
// - the classes: a class (an instance of a metaclass, not merely an object
//   of a class's first slots such as a Semaphore, and not a subclass of the
//   class it replaces, which would become its own superclass) whose
//   instance kind
//   (pointers, bytes, indexable, weak, and the named slots where the engine
//   fills them itself) is the one the engine makes or reads for that slot;
//   so a class redefined into a reshaped copy of the same kind still
//   migrates, while Array exchanged with String is refused. A registry
//   class is never forwarded one way: its instances would keep the old
//   class, which the engine's tests (the class of an Array, of a Float)
//   and the code it translated with the class in it no longer know;
// - the selectors the engine sends: a Symbol naming the arguments the
//   engine passes;
// - the primitive error table: an object of pointers (or nil), whose slots
//   the engine hands to the image;
// - the scheduler, the running process, the special selectors, the
//   remembered tables, the finalization queue, the weak tombstone and the
//   registry itself: never (the engine caches their bodies or walks them
//   in the middle of its own work);
// - everything else (the access selectors, which are only looked up, and
//   the slots handed out at run time, which their users check on use): open.
// The test is a compare per fixed slot, paid once per become, never per
// reference (the classes of immediates alone cost a scan of the heap).
#include "mman/mmAccess.h"
#include "mman/mmBecome.h"
#include "mman/mmProcess.h"
#include "mman/mmScan.h"
#include "tran/methodCheck.h"

namespace {

enum class Need : uint8_t { open, never, cls, immediateClass, selector, pointers };

struct SlotRule {
  int slot;
  Need need;
  uint32_t mask = 0, value = 0;  // cls: format & mask must be value
  uint32_t minNamed = 0;         // cls: and at least these named slots
};

constexpr uint32_t kindBits = cfPointers | cfIndexable | cfWeak | cfEphemeron;
// A class whose instances the engine makes or reads with exactly this kind
// and these named slots.
constexpr SlotRule exactly(int slot, uint32_t format) { return {slot, Need::cls, kindBits | cfNamedMask, format}; }
// Byte-indexable classes without named slots (the engine makes them from raw
// bytes).
constexpr SlotRule bytes(int slot) { return exactly(slot, cfIndexable); }
// The classes of immediates: no instance has a body, so none may have named
// or indexed slots (the pointers bit does not matter), and no heap object
// may be an instance: code translated for a class of heap objects, and the
// inline caches that lead to it, would take an immediate for a header.
constexpr SlotRule immediate(int slot) {
  return {slot, Need::immediateClass, cfIndexable | cfWeak | cfEphemeron | cfNamedMask, 0};
}
// Contexts: the engine makes them with six named slots and a stack, whether
// or not the class calls the stack indexable.
constexpr SlotRule context(int slot) { return {slot, Need::cls, cfPointers | cfWeak | cfEphemeron | cfNamedMask, cfPointers | 6}; }
constexpr SlotRule selector(int slot, uint32_t args) { return {slot, Need::selector, 0, args}; }
constexpr SlotRule never(int slot) { return {slot, Need::never}; }

constexpr SlotRule rules[] = {
    never(schedulerOopX),
    context(methodContextClassX),
    context(blockContextClassX),
    exactly(blockClassX, cfPointers | 3),
    immediate(smallIntegerClassX),
    immediate(characterClassX),
    bytes(floatClassX),
    exactly(pointClassX, cfPointers | 2),
    // The engine gives a Message as many slots as its class names.
    {messageClassX, Need::cls, kindBits, cfPointers},
    exactly(arrayClassX, cfPointers | cfIndexable),
    // The engine reads three slots of a Semaphore; a subclass shape may add more.
    {semaphoreClassX, Need::cls, kindBits, cfPointers, 3},
    selector(dnuSelectorX, 1),
    selector(cannotReturnSelectorX, 1),
    selector(mustBeBooleanSelectorX, 0),
    never(specialSelectorsX),
    {primErrorCodesX, Need::pointers},
    bytes(byteStringClassX),
    bytes(largePositiveIntegerClassX),
    bytes(cDataClassX),
    bytes(byteSymbolClassX),
    selector(cannotResumeSelectorX, 0),
    bytes(byteArrayClassX),
    bytes(largeNegativeIntegerClassX),
    bytes(twoByteStringClassX),
    bytes(twoByteSymbolClassX),
    never(rtOopX),
    bytes(doubleClassX),
    selector(methodReturnSelectorX, 2),
    exactly(weakArrayClassX, cfPointers | cfIndexable | cfWeak),
    never(oldRtOopX),
    never(finalQueueOopX),
    never(weakTombstoneOopX),
    selector(badBytecodeSelectorX, 1),
    selector(attemptToAssignSelectorX, 2),
};

struct RuleTable {
  SlotRule bySlot[lastUsedFixedSlotX + 1];
  constexpr RuleTable() : bySlot() {
    for (int i = 0; i <= lastUsedFixedSlotX; i++) bySlot[i] = {i, Need::open};
    for (const SlotRule &r : rules) bySlot[r.slot] = r;
  }
};
constexpr RuleTable ruleTable;

// Whether o is among the superclasses of cls: o taking cls's place would be
// its own superclass.
bool inheritsFrom(Oop cls, Oop o) { return classInherits(slotsOf(hdr(cls))[classSuperclassSlot], o); }

// Whether the slot, holding o, can hold an object shaped as shape is.
bool fits(const SlotRule &r, Oop o, Oop shape, bool oneWay) {
  switch (r.need) {
    case Need::open: return true;
    case Need::never: return false;
    case Need::cls:
    case Need::immediateClass: {
      if (oneWay) return false;
      if (!isClassObject(shape) || inheritsFrom(shape, o)) return false;
      uint32_t format = classFormat(shape);
      if ((format & r.mask) != r.value || namedSlotsOfFormat(format) < r.minNamed) return false;
      // A scan of the heap, paid only by a become of SmallInteger or Character.
      return r.need == Need::cls || scanObjectMemory(shape, hasClass, nullptr, nullptr) == 0;
    }
    case Need::selector: return isSymbol(shape) && selectorArgCount(shape) == (int)r.minNamed;
    case Need::pointers: return shape == nilOop() || (isHeapOop(shape) && hasPointers(hdr(shape)));
  }
  return false;
}

Oop runningProcess() {
  Oop s = sysOop(schedulerOopX);
  if (!isHeapOop(s) || !hasPointers(hdr(s)) || slotCount(hdr(s)) <= schedActiveProcessSlot) return 0;
  return processSlot(s, schedActiveProcessSlot);
}

}  // namespace

// An operand with instances (a class) takes the other's header and body:
// the other must be a class (an object of another kind as their class
// leaves its first slots to at:put: and its own methods), of a format the
// instances fit.
extern "C" int exchangeKeepsInstancesFitting(Oop a, Oop b) {
  auto fits = [](Oop cls, Oop other) {
    if (!isClassLike(cls)) return true;  // only classes have instances
    if (!isClassObject(other)) return hasNoInstances(cls);
    return instancesFitFormat(cls, slotsOf(hdr(other))[classFormatSlot]);
  };
  return fits(a, b) && fits(b, a);
}

// A store into a class's format slot: the class's instances must fit it,
// and a class that a fixed slot holds keeps the kind (and named slots) that
// the engine makes and reads for that slot, as a class put in its place by
// an exchange must have (SmallInteger given slots made every method of its
// own untranslatable; Array given bytes made the engine's own Arrays read
// their references as bytes).
namespace {
bool classAcceptsFormat(Oop cls, Oop format) {
  for (int i = 0; i <= lastUsedFixedSlotX; i++) {
    const SlotRule &r = ruleTable.bySlot[i];
    if (sysOopRegistry[i] != cls || (r.need != Need::cls && r.need != Need::immediateClass)) continue;
    if (!isSmallInteger(format)) return false;
    uint32_t f = (uint32_t)smallIntegerValue(format);
    if ((f & r.mask) != r.value || namedSlotsOfFormat(f) < r.minNamed) return false;
  }
  return instancesFitFormat(cls, format);
}
}  // namespace

extern "C" int refusesClassSlotStore(Oop o, uint32_t k, Oop value) {
  return k == (uint32_t)classFormatSlot && isClassLike(o) && !classAcceptsFormat(o, value);
}

extern "C" int registryAcceptsShapeOf(Oop o, Oop shape, int oneWay) {
  if (o == shape || isImmediate(o)) return 1;
  if (o == sysOopRegistryOop || o == runningProcess()) return 0;
  const Oop *slots = sysOopRegistry;
  for (int i = 0; i <= lastUsedFixedSlotX; i++)
    if (slots[i] == o && !fits(ruleTable.bySlot[i], o, shape, oneWay != 0)) return 0;
  return 1;
}
