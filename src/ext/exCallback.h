// Callbacks from C: the primitives that make and free callback thunks (386,
// 388) and the one that serves requests while C calls back (387).
#pragma once
#include <cstdint>

extern "C" {
void initCallbackPrimitives(void);
// The thunks that 386 made and 388 has not freed: while there are any, a
// thread the engine did not make may still call back into the image.
int liveCallbackThunks(void);

// A callback running through a thunk on the engine thread. The entry keeps
// the record in its C frame from before the send until the answer is
// converted; 388 frees a thunk in use only once its callbacks are over.
struct CallbackThunkUse {
  void *thunk;
  CallbackThunkUse *outer;
};
void callbackThunkEnter(CallbackThunkUse *use, void *thunk);
void callbackThunkLeave(CallbackThunkUse *use);
// The callbacks whose C frames lie below stackAddress were given up.
void callbackGiveUpBelow(uintptr_t stackAddress);
// Frees the thunks 388 freed while in use, when no callback runs in them.
void freePendingThunks(void);
}
