// The C halves of the user-primitive glue (see exUserPrim.h).
#include "ext/exUserPrim.h"

extern "C" {
Oop CrtUPrimGlue0(void *, Oop) { return 0; }
Oop CrtUPrimGlue1(void *, Oop, Oop) { return 0; }
Oop CrtUPrimGlue2(void *, Oop, Oop, Oop) { return 0; }
Oop CrtUPrimGlue3(void *, Oop, Oop, Oop) { return 0; }
Oop CrtUPrimGlueMany(void *, Oop, Oop, uint32_t) { return 0; }
}
