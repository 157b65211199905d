// Callbacks from C: the primitives that make and free callback thunks (386,
// 388) and the one that serves requests while C calls back (387).
#pragma once

extern "C" {
void initCallbackPrimitives(void);
}
