// The C halves of the send glue until method lookup fills sendHooks.
#include "stack/sendHooks.h"

#include "ext/exError.h"

static const char thisFile[] = "src/stack/sendhooks";

SendHooks sendHooks;

namespace {

[[noreturn]] void missing(const char *routine) {
  reportFatalf(esFatal | esCauseVMBug, thisFile, __LINE__, "%s reached before method lookup exists", routine);
}

// Calls the hook, or reports that it is missing.
template <typename Fn, typename... Args>
void through(Fn *hook, const char *routine, Args... args) {
  if (!hook) missing(routine);
  hook(args...);
}

}  // namespace

extern "C" {

void CunlinkedSend(Oop r, Oop s, uint32_t n) { through(sendHooks.unlinkedSend, "CunlinkedSend", r, s, n); }
void CunlinkedSendNoCheck(Oop r, Oop s, uint32_t n) {
  through(sendHooks.unlinkedSendNoCheck, "CunlinkedSendNoCheck", r, s, n);
}
void CunlinkedSendNonImmediate(Oop r, Oop s, uint32_t n) {
  through(sendHooks.unlinkedSendNonImmediate, "CunlinkedSendNonImmediate", r, s, n);
}
void CunlinkedSendSuper(Oop r, Oop s, Oop c, uint32_t n) {
  through(sendHooks.unlinkedSendSuper, "CunlinkedSendSuper", r, s, c, n);
}
void CrtExtendClosedPIC(Oop r, uint32_t pic) { through(sendHooks.extendClosedPIC, "CrtExtendClosedPIC", r, pic); }
void CrtOpenPICSendMiss(Oop r, uint32_t pic) { through(sendHooks.openPICSendMiss, "CrtOpenPICSendMiss", r, pic); }
void CrtMNUFromPIC(Oop r, Oop esi, Oop edi, uint32_t pic) {
  through(sendHooks.mnuFromPIC, "CrtMNUFromPIC", r, esi, edi, pic);
}
void CrtPICAbortSendMiss(Oop r) { through(sendHooks.picAbortSendMiss, "CrtPICAbortSendMiss", r); }
void CrtAbortRelinkSendToUnlinked(Oop r) {
  through(sendHooks.abortRelinkSendToUnlinked, "CrtAbortRelinkSendToUnlinked", r);
}
void Cdnu0(Oop r) { through(sendHooks.dnu[0], "Cdnu0", r, (Oop)0, (Oop)0); }
void Cdnu1(Oop r, Oop esi) { through(sendHooks.dnu[1], "Cdnu1", r, esi, (Oop)0); }
void Cdnu2(Oop r, Oop esi, Oop edi) { through(sendHooks.dnu[2], "Cdnu2", r, esi, edi); }
void Cdnu3(Oop r, Oop esi, Oop edi) { through(sendHooks.dnu[3], "Cdnu3", r, esi, edi); }
void CdnuMany(Oop r, Oop esi, Oop edi) { through(sendHooks.dnu[4], "CdnuMany", r, esi, edi); }
void CcantReturn(Oop value) { through(sendHooks.cantReturn, "CcantReturn", value); }
void CrtCannotResume(void) { through(sendHooks.cannotResume, "CrtCannotResume"); }

}  // extern "C"

uint32_t methodForSend(Oop receiver, Oop selector, uint32_t numArgs) {
  if (!sendHooks.methodForSend) missing("a send from a run-time routine");
  return sendHooks.methodForSend(receiver, selector, numArgs);
}
