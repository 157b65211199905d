// The C halves of the user-primitive glue. They are empty routines in both
// builds: a user primitive answers 0, which the glue takes as a failure.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
Oop CrtUPrimGlue0(void *function, Oop receiver);
Oop CrtUPrimGlue1(void *function, Oop receiver, Oop esi);
Oop CrtUPrimGlue2(void *function, Oop receiver, Oop esi, Oop edi);
Oop CrtUPrimGlue3(void *function, Oop receiver, Oop esi, Oop edi);
Oop CrtUPrimGlueMany(void *function, Oop esi, Oop edi, uint32_t numArgs);
}
