// Callbacks from C: the primitives that make and free callback thunks (386,
// 388) and the one that serves requests while C calls back (387).
#pragma once

extern "C" {
void initCallbackPrimitives(void);
// The thunks that 386 made and 388 has not freed: while there are any, a
// thread the engine did not make may still call back into the image.
int liveCallbackThunks(void);
}
