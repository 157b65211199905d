// The registrar of the Linux build's operating-system primitives.
#include "plat/platform.h"
#include "plat/unxIdle.h"
#include "plat/unxSig.h"

extern "C" void initNewIO(void) {
  setupNewIO();
  initSignals();
  initSignalRegistration();
  initAsyncIOPrims();
  // The file and descriptor primitives, then initDirPrims, initIpcPrims,
  // initProcPrims, initSockPrims, initSerialPrims, initMiscPrims and
  // initOSErrorCodePrims: with their parts.
}
