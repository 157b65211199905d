// Registration of the engine services' primitives at start-up.
//
// The registrars run in a fixed order, since a later registration of a number
// replaces an earlier one. Registrars of parts that do not exist yet are
// named where they belong in the order.
#include "ext/exCallC.h"
#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exInput.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "ext/exSendMsg.h"
#include "ext/exTimer.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unx86CallC.h"
#include "plat/unxLoadGUI.h"
#include "prim/bitblt.h"
#include "prim/prScanChar.h"
#include "stack/contextPrims.h"
#include "stack/evalPrims.h"

static const char reportedPath[] = "src/ext/exSuper";

// A table with more entries than this is the image's own and is kept.
static constexpr uint32_t minImageErrorCodes = 26;

extern "C" {

void initExternPrimitives(void) {
  reserveOrLoadGUIPrimitives();
  initBitBltPrimitives();
  initScanCharPrimitives();
  initEnvironmentPrimitives();
  initLeavePrimitives();
  initTimePrimitives();
  initSignalPrimitives();
  initNewIO();
  initCPrimitives();
  initMessagePrimitives();
  initDynamicLoadPrimitives();
}

// The engine's own table: entry k is -(k + 1).
ObjectHeader *newDefaultErrorCodes(void) {
  Oop array = sysOop(arrayClassX);
  uint32_t bytes = defaultPrimErrorCodes * 4;
  ObjectHeader *h = allocInEdenUnderLimit(array, bytes, flagsPointers);
  if (!h) h = allocSmallObj(array, 0, bytes, flagsPointers, noFill);
  if (!h) return nullptr;
  for (int k = 0; k < defaultPrimErrorCodes; k++) slotsOf(h)[k] = smallIntegerOop(-(k + 1));
  return h;
}

void installDefaultErrorCodes(void) {
  Oop codes = sysOop(primErrorCodesX);
  if (isHeapOop(codes) && codes != nilOop() && hasPointers(hdr(codes)) && slotCount(hdr(codes)) > minImageErrorCodes)
    return;
  ObjectHeader *h = newDefaultErrorCodes();
  if (!h) reportFatal(nullptr, esFatal | esCauseLimit | ecNoSpace, reportedPath, __LINE__);
  registerSysOop(oopOf(h), primErrorCodesX);
}

void initSuper(void) {
  initContextPrimitives();
  initEvaluationPrimitives();
  initExternPrimitives();
  timerSemaphoreX = allocSysOopSlot();
  inputSemaphoreX = allocSysOopSlot();
  if (timerSemaphoreX < 0 || inputSemaphoreX < 0)
    reportFatal("No room in registry", esFatal | esCauseLimit, reportedPath, __LINE__);
  installDefaultErrorCodes();
#ifdef _WIN32
  // The Windows engine has its windows from the start (there is no GUI
  // module to bind): their events need the input queue before any window
  // exists.
  initInput();
#endif
}

}  // extern "C"
