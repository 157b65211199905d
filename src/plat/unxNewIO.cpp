// The registrar of the Linux build's operating-system primitives.
#include "plat/platform.h"
#include "plat/unxFileIO.h"
#include "plat/unxIdle.h"

extern "C" void initNewIO(void) {
  setupNewIO();
  // initSignals, initSignalRegistration and the asynchronous I/O primitives:
  // with the signals and the idle wait.
  initFilePrims();
  initDirPrims();
  // initIpcPrims, initProcPrims, initSockPrims, initSerialPrims and
  // initMiscPrims: with their parts.
  initOSErrorCodePrims();
}
