// Calls a registered C primitive as the glue will: with a receiver and
// arguments, answering its result or its failure value.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "mman/mmObject.h"

struct PrimOutcome {
  bool failed;
  Oop value;  // the result, or the failure value (0 when no function ran)
  uint32_t failNumArgs = 0;  // the argument count that failPrimitive recorded
};

PrimOutcome callPrimitive(uint32_t number, Oop receiver, std::initializer_list<Oop> args = {});
