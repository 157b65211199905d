// The object memory's registered named objects.
//
// Changing the floating-point mode changes what translated float code must
// do, so the setter leaves no translated activation behind: it commits the
// running primitive (140) so that its method has a frame, parks that frame's
// context in a registry slot, turns every frame into a stable context, maps
// their pcs to bytecode pcs and discards the translated code; the parked
// context is resumed afterwards, translated afresh under the new mode.
#include "mman/mmKernelNamed.h"

#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmImage.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"

int (*mapAllNPCsHook)(void) = nullptr;
void (*reInitNMethodsHook)(void) = nullptr;

static RegisteredNamedObject showHeraldRecord =
    namedObject("showHerald", rnFlagVariable, &persistShowHerald, regBoolean);
static RegisteredNamedObject ieeeRecord =
    namedObject("IEEEFloatingPointPrimitives", rnFlagVariable, &IEEEInfNaN, setIEEEFloatingPointPrimitives);
static RegisteredNamedObject heraldStringRecord =
    namedObject("heraldString", rnCString, viHeraldString, regStringOrNil, heraldStringSize);

extern "C" {

void addKernelNamedObjects(void) {
  addRegisteredNamedObject(&showHeraldRecord);
  addRegisteredNamedObject(&ieeeRecord);
}

void addHeraldStringNamedObject(void) { addRegisteredNamedObject(&heraldStringRecord); }

Oop setIEEEFloatingPointPrimitives(Oop value, RegisteredNamedObject *) {
  if (value != trueOop() && value != falseOop()) return PrimitiveErrorCodes(pfWrongClass);
  int flag = value == trueOop();
  commitPrimitive(value);
  registerSysOop(suspendTopContext(), temp1RegisteredOopX);
  bool prepared = stabilizeAllStacks() && (!mapAllNPCsHook || mapAllNPCsHook());
  if (prepared) {
    if (reInitNMethodsHook) reInitNMethodsHook();
    persistIEEEInfNaN = IEEEInfNaN = flag;
  }
  resumeContext(sysOop(temp1RegisteredOopX));
  registerSysOop(nilOop(), temp1RegisteredOopX);
  return prepared ? 0 : PrimitiveErrorCodes(pfGeneric);
}

}  // extern "C"
