// The heap verifier: walks every space and checks the object memory's
// invariants; for tests and for a debugging primitive.
#pragma once

extern "C" {
// Null when every invariant holds, else a description of the first broken one.
const char *verifyHeap(void);
}
