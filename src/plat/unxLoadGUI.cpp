// Binding of the window-system module.
//
// In this build the module is linked into the program (guiSubsystemLinked is
// 1) and initGUILink answers its entry; loading it from a shared library is
// not built. guiLoadState moves from 0 to 2 (bound) or 1 (the entry refused)
// once; a missing entry leaves it at 0 so that the next GUI primitive tries
// again. Until the module is bound, every reserved GUI number runs
// primLoadGUIOnDemand, which binds it and runs the module's own primitive.
#include "plat/unxLoadGUI.h"

#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "plat/platform.h"
#include "stack/frameHooks.h"
#include "stack/lookup.h"
#include "stack/rtSupport.h"
#include "stack/stackZone.h"
#include "tran/nmLayout.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/plat/unxLoadGUI";

extern "C" {

// Sorted by name; the GUI module matches the names, not the positions.
InitFunction initFunctions[initFunctionCount] = {
    {(void *)&pdBlockUntilEvent, "pdBlockUntilEvent"},
    {(void *)&pdFinishLongComp, "pdFinishLongComp"},
    {(void *)&pdHeraldScreen, "pdHeraldScreen"},
    {(void *)&pdInformSystemReady, "pdInformSystemReady"},
    {(void *)&pdRingBell, "pdRingBell"},
    {(void *)pdSizeOfEvent, "pdSizeOfEvent"},
    {(void *)&pdStartLongComp, "pdStartLongComp"},
    {(void *)&pdStringEncoding, "pdStringEncoding"},
    {(void *)&pdSynchronizeInput, "pdSynchronizeInput"},
    {(void *)&pdTerminateWindow, "pdTerminateWindow"},
};

const int guiSubsystemLinked = 1;
int guiLoadState = guiNotTried;
char graphicsPlatformName[graphicsPlatformNameSize] = "nil";

GuiEntry initGUILink(void) { return initGUI; }

Oop loadGUI(void) {
  if (guiLoadState == guiNotTried) {
    pdBeginCritical();
    GuiEntry entry = guiSubsystemLinked ? initGUILink() : nullptr;
    if (!entry) {
      pdEndCritical();
      return PrimitiveErrorCodes(pfOsError);
    }
    guiLoadState = entry(initFunctions, initFunctionCount) ? guiBound : guiEntryFailed;
    pdEndCritical();
  }
  return guiLoadState == guiBound ? 0 : PrimitiveErrorCodes(19);
}

Oop primIdentifierString(Oop receiver) {
  Oop name = STStringWithSize(graphicsPlatformName, (uint32_t)strnlen(graphicsPlatformName, sizeof graphicsPlatformName));
  return name ? name : failPrimitive(PrimitiveErrorCodes(pfGeneric));
}

// The primitive that was asked for runs in place of this one. Binding may
// run work the image can see, so the call is committed first, to restart:
// the method's frame then holds the arguments, and its restart point runs
// the primitive again through its table entry (rtCarefulCallPrim), which
// the module has replaced, with the method's own argument count.
Oop primLoadGUIOnDemand(Oop receiver, uint32_t numArgs, uint32_t *) {
  uint32_t nm = frameTranslatorHooks.nmethFromPrimReturn(currentStack->failAddr);
  uint32_t number = getPrimitiveNumber(nmAt(nm)->method);
  commitPrimitiveWithRestart(receiver);
  if (Oop failure = loadGUI()) return failPrimitive(failure);
  const PrimEntry *entry = getPrimEntry(number);
  if (!entry->function || entry->function == (void *)primLoadGUIOnDemand)
    return failPrimitive(PrimitiveErrorCodes(pfGeneric));
  return receiver;
}

void reserveOrLoadGUIPrimitives(void) {
  if (loadGUIOnStartup) {
    addCPrimitive(949, primIdentifierString, 0);
    if (loadGUI()) reportFatal("failed to load GUI library", 0x10400, reportedPath, __LINE__);
    return;
  }
  // The range registrar stops before its last number. 949 lies inside the
  // reserved numbers but is the engine's own: registered after them, it
  // answers "nil" without binding the module.
  addVarArgCPrimitiveForRange(700, 710, (void *)primLoadGUIOnDemand);
  addVarArgCPrimitiveForRange(900, 1000, (void *)primLoadGUIOnDemand);
  addVarArgCPrimitiveForRange(1100, 1121, (void *)primLoadGUIOnDemand);
  addCPrimitive(949, primIdentifierString, 0);
}

}  // extern "C"
