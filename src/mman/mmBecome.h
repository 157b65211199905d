// Become: the two-way exchange of two objects' identities, and the one-way
// replacement of every reference to an object by another.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "mman/mmRegistry.h"

// The header fields that move in an exchange besides class and body: the
// kind bits (pointers, ephemeron, weak or ephemeron).
constexpr uint32_t fKindMask = 0xc0004000;

// What become asks of parts that are installed later: the scavenger (a
// scavenge that tenures two given objects; 0 when refused), finalization,
// and the code zone (condemn the n-methods that refer to an object, answering
// whether any was condemned; then free them; forget what it knew of two
// exchanged objects). Until then: no scavenge, no
// finalization, no n-methods.
struct BecomeHooks {
  int (*scavengeTenuringTheseObjs)(Oop a, Oop b);
  void (*signalFinalizationSemaphoreIfRequired)(void);
  int (*markNMethodsAsNotReferringTo)(Oop object);
  void (*unlinkAndFreeUnmarkedNMethods)(void);
  // After two objects exchanged identities: code that answers in line for
  // instances of either (a class) stops doing so.
  void (*objectsExchanged)(Oop a, Oop b);
};

extern "C" {
extern BecomeHooks becomeHooks;
extern const BecomeHooks noBecomeHooks;
// Installs the scavenger's and finalization's parts (the code zone installs
// its own when it starts).
void initBecomeHooks(void);
// Marks a new header's inline body abandoned: the walk of new space then
// skips it by the tagged length written into its first word.
void abandonInlineBody(ObjectHeader *h);

// Exchanges two heap objects (checks nothing about them); 1 on success, 0
// when holders or registrations could not be had (nothing visible changed).
int exchangeObjects(Oop a, Oop b);
// Exchanges class, size code and kind bits (and the bodies when asked).
void exchangeHeaderFields(ObjectHeader *a, ObjectHeader *b, int bodies);
// The exchange for C callers: 0 for an immediate, a stack-resident context,
// nil, true or false, or when the exchange fails.
int tryBecome(Oop a, Oop b);
// Callbacks of the one-way become: a stack slot holding the object in
// registry slot temp1RegisteredOopX gets the one in temp2RegisteredOopX; a
// candidate of the heap scan has every reference to the target replaced.
void replaceStackSlotForBecome(Oop *slot);
// Whether the engine can go on using o where it holds it (its fixed registry
// slots, the registry itself, the running process) once o refers to an
// object shaped as shape is: the receiver of a one-way become (oneWay)
// judged by its argument, each side of an exchange by the other.
int registryAcceptsShapeOf(Oop o, Oop shape, int oneWay);
// Whether an exchange leaves every instance of either operand with the
// slots its class's format names: the instances keep their class word, so
// each operand's instances take the other's format.
int exchangeKeepsInstancesFitting(Oop a, Oop b);
// Whether a store of value into slot k of o is a format that o, a class,
// may not take: its instances or the engine's use of it would not stay
// sound (instVarAt:put: and a Behavior method's own store refuse it).
int refusesClassSlotStore(Oop o, uint32_t k, Oop value);
int replaceReferencesForBecome(Oop target, ObjectHeader *candidate);
void initBecomePrims(void);
}

// Immediates and contexts bound to frames cannot take part in a become;
// nor can nil, true and false, which the engine takes from the registry for
// its own constants (nil fills every new body): a one-way become rewrites
// those slots, so that the engine's nil would be whatever the image passed;
// an exchange would give the engine's nil another class and body.
inline bool canBecome(Oop o) {
  return !isImmediate(o) && !(hdr(o)->classWord & 2) && o != nilOop() && o != trueOop() && o != falseOop();
}
