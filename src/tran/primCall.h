// The primitive call protocol: how a C primitive called from a method's
// prologue fails, commits, and has its result delivered.
//
// The state of a call (receiver, numArgs, savedEsi, savedEdi, failAddr,
// primErr) lives in the current stack page, where the glue stores it
// (stack/stackZone.h). A call is uncommitted while `receiver` is non-zero:
// the method has no frame yet and the result goes straight to the sender.
// Committing builds the method's frame on the page, with the value slot and
// the continuation (the primitive-return or restart point) on top; the glue
// then stores the primitive's answer into the value slot and returns into the
// continuation.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "tran/nmLayout.h"

extern "C" {
// Glue: where a failed call of at most two arguments continues.
void primFailShort(void);

// Fails the running primitive with the error.
// Uncommitted: records the failure in the current page and answers what the
// primitive must answer: 0 when the call has more than two arguments (the
// count its glue recorded in the page); else the receiver, after pushing the
// address of primFailShort on the Smalltalk stack (the glue's short entries
// return through it into the failure code).
// Committed: enters the method's failure code with the error and does not
// return.
Oop failPrimitive(Oop error);

void commitPrimitive(Oop value);
void commitPrimitiveWithRestart(Oop value);
// Commits, serves all requests (which may switch processes) and answers the
// value slot of whichever activation is then current.
Oop commitPrimitiveAndHandleRequests(Oop value);
// Builds the frame of the uncommitted call on the current page, relocating
// the sender first when the page has no room for it.
void buildPrimitiveFrame(Oop value, uint32_t nm, uint32_t continuation);
// Changes how a process suspended inside a committed primitive continues.
void asynchReCommitOrFailPrimitive(Oop context, Oop value, int fail);
int convertRestartToReturn(Oop context);
// The value slot of a process suspended inside a committed primitive (what
// asynchReCommitOrFailPrimitive writes); nil when it cannot be read.
Oop suspendedPrimitiveValue(Oop context);
// The pc of a method's primitive return point: 4 when the return-point
// marker follows the primitive number, else 3 (the number's last byte, which
// no instruction uses); 0 for a method without a primitive. The translator
// gives every method whose primitive is called through the glue a return
// point, so that any primitive may commit whatever form its method has.
int32_t primitiveReturnVPC(Oop method);
}

// Room a committed frame needs below the sender's stack.
inline uint32_t primitiveFrameRoom(const NMethod *nm) { return nmFrameSize(nm) <= 12 ? 48 : 4 * nmFrameSize(nm); }
