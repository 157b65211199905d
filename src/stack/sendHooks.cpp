// The PIC routines until PICs exist (see sendHooks.h).
#include "stack/sendHooks.h"

#include "ext/exError.h"
#include "stack/lookup.h"

// Forwards each call to the matching hook in one shared table, tested anew every time, so a hook
// takes effect from the next call after it is set.
static const char reportedPath[] = "src/stack/sendhooks";

// Static storage starts zeroed, so every hook reads as null until it is filled; the null tests
// here and in send.cpp rely on that.
SendHooks sendHooks;

namespace {

// Must not return: callers go straight on to call through the hook they found null.
[[noreturn]] void missing(const char *routine) {
  reportFatalf(esFatal | esCauseVMBug, reportedPath, __LINE__, "%s reached before PICs exist", routine);
}

}  // namespace

extern "C" {

void CrtExtendClosedPIC(Oop r, uint32_t pic) {
  if (!sendHooks.extendClosedPIC) missing("CrtExtendClosedPIC");
  sendHooks.extendClosedPIC(r, pic);
}
void CrtOpenPICSendMiss(Oop r, uint32_t pic) {
  if (!sendHooks.openPICSendMiss) missing("CrtOpenPICSendMiss");
  sendHooks.openPICSendMiss(r, pic);
}
void CrtMNUFromPIC(Oop r, Oop esi, Oop edi, uint32_t pic) {
  if (!sendHooks.mnuFromPIC) missing("CrtMNUFromPIC");
  sendHooks.mnuFromPIC(r, esi, edi, pic);
}

uint32_t bindToMNUPIC(Oop receiver, Oop selector, uint32_t numArgs) {
  // The fallback is not above maxLookupCode, so unlinkedSendTo links nothing and goes on to
  // doesNotUnderstand.
  return sendHooks.bindToMNUPIC ? sendHooks.bindToMNUPIC(receiver, selector, numArgs) : lookupNotUnderstood;
}
void flushCachedMNUMethodEntriesForMethod(Oop method) {
  if (sendHooks.flushCachedMNUMethodEntriesForMethod) sendHooks.flushCachedMNUMethodEntriesForMethod(method);
}
void flushPICEntriesForSelector(Oop selector) {
  if (sendHooks.flushPICEntriesForSelector) sendHooks.flushPICEntriesForSelector(selector);
}

}  // extern "C"
