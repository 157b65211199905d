// Runs translated code from C: enters a hand-written caller stub on the
// current stack page through markStack and inToNcode, and comes back when
// the called code returns to the stub, which hands its EBX to C through the
// primitive glue. The C stack between the runner and the stub's exit is
// abandoned (longjmp), as the engine abandons C frames when it re-enters
// translated code.
#pragma once
#include <cstdint>
#include <vector>

#include "mman/mmObject.h"

// Calls the code at target with the receiver in EBX and the arguments in the
// translated-code convention (last two in ESI and EDI, the others pushed
// after the receiver), on the current page; answers the EBX it returns.
Oop runNative(uint32_t target, Oop receiver, const std::vector<Oop> &args = {});

// Leaves the running code for the runNative call that entered it, with that
// call's answer: for code that never returns to the stub (its frames were
// made contexts, which return to no C caller). Called from a C primitive.
[[noreturn]] void exitRunNative(Oop result);

// Emits the stub's exit: hands EBX to the runner as the run's answer. For
// code that cannot return to the stub (its frame became a context and was
// resumed without the stub as its caller).
struct Emitter;
void emitExitToRunner(Emitter &e);

// The stub's stack pointer before it pushed anything for the call and after
// the call returned: equal when the callee removed what it had to.
extern uint32_t runnerSpBefore, runnerSpAfter;
