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

static const char thisFile[] = "src/plat/unxLoadGUI";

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
  return name ? name : failPrimitive(PrimitiveErrorCodes(pfGeneric), 0);
}

// The primitive that was asked for runs in place of this one, in the same
// call: its arguments are where the glue of a fixed-argument primitive would
// have found them (the first n-2 on the Smalltalk stack, the last two in ESI
// and EDI, saved in the page), and its answer or failure is this one's.
Oop primLoadGUIOnDemand(Oop receiver, uint32_t numArgs, uint32_t *returnSlot) {
  uint32_t nm = frameTranslatorHooks.nmethFromPrimReturn(currentStack->failAddr);
  uint32_t number = getPrimitiveNumber(nmAt(nm)->method);
  if (Oop failure = loadGUI()) return failPrimitive(failure, numArgs);
  const PrimEntry *entry = getPrimEntry(number);
  if (!entry || entry->function == (void *)primLoadGUIOnDemand)
    return failPrimitive(PrimitiveErrorCodes(pfGeneric), numArgs);
  if (entry->kind == pkCVarArg)
    return ((Oop(*)(Oop, uint32_t, uint32_t *))entry->function)(receiver, numArgs, returnSlot);
  constexpr uint32_t maxArgs = 8;
  if (entry->kind != pkCFixed || numArgs > maxArgs) return failPrimitive(PrimitiveErrorCodes(pfGeneric), numArgs);
  Oop w[maxArgs] = {};
  StackPage *page = currentStack;
  if (numArgs <= 2) {
    w[0] = page->savedEsi;
    w[1] = page->savedEdi;
  } else {
    for (uint32_t k = 1; k <= numArgs - 2; k++) w[k - 1] = returnSlot[numArgs - 1 - k];
    w[numArgs - 2] = page->savedEsi;
    w[numArgs - 1] = page->savedEdi;
  }
  using Fixed = Oop (*)(Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop, Oop);
  Oop result = ((Fixed)entry->function)(receiver, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
  if (!result) return failPrimitive(PrimitiveErrorCodes(pfGeneric), numArgs);
  return result;
}

void reserveOrLoadGUIPrimitives(void) {
  if (loadGUIOnStartup) {
    addCPrimitive(949, primIdentifierString, 0);
    if (loadGUI()) reportFatal("failed to load GUI library", 0x10400, thisFile, __LINE__);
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
