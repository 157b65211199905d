// doesNotUnderstand: the delivery of a not-understood send as a Message to
// the receiver's doesNotUnderstand: method, and the engine's two other
// sends to a context: cannotReturn: and the cannot-resume send.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// What doesNotUnderstand leaves for the dnu glue routines.
extern Oop dnuSelector;
extern uint32_t dnuNumArgs;
extern Oop dnuLookupClass;  // 0: the lookup started at the receiver's class

// Records the failed send and pushes the dnu glue routine for its argument
// count; the glue's return then lands there with the send's registers
// intact. Answers the routine's address.
uint32_t doesNotUnderstand(uint32_t numArgs, Oop selector, Oop lookupClass);
// Enters the receiver's doesNotUnderstand: method in place of the send; the
// send's return address must be on top of the Smalltalk stack, with the
// pushed arguments and the receiver's word already dropped.
[[noreturn]] void doesNotUnderstandWA(uint32_t numArgs, Oop receiver, Oop selector, Oop lookupClass,
                                      const Oop *args);
// The not-understood case of an MNU PIC: collects the send's arguments as
// the dnu glue routines do, drops the pushed words, and enters the given
// doesNotUnderstand: n-method (0: looked up for the receiver) with nil as
// the lookup class. R must be on top of the Smalltalk stack.
[[noreturn]] void deliverMNUFromPIC(Oop receiver, Oop esi, Oop edi, Oop selector, uint32_t numArgs,
                                    uint32_t dnuNMethod);
}
