// Sends from C and the evaluation primitives: block evaluation (500-504),
// perform (184, 185, 510-513, 515) and running a method on a receiver (523).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// Lays out a send of the selector to the receiver on the current page, so
// that leaving C through backToNcodePopping performs it: 1, or 0 when the
// selector is not understood or its method takes another argument count.
int buildSendWithArgs(Oop receiver, Oop selector, const Oop *args, uint32_t count);
// Builds the frame the method's prologue would build, on top of the
// current page, and answers its hybrid context; 0 on the same failures.
Oop buildActivationOfSendWithArgs(Oop receiver, Oop selector, const Oop *args, uint32_t count);
// The checking path of block evaluation: 0 with the n-method in *out, or
// the failure value.
Oop blockNMethodForValue(Oop block, uint32_t numArgs, uint32_t *out);
Oop performWithArguments(Oop target, Oop lookupClass, Oop selector, Oop array, uint32_t primArgCount);
void initEvaluationPrimitives(void);
}
