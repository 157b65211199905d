// The registrar of the Linux build's operating-system primitives.
#include "plat/platform.h"
#include "plat/unxFileIO.h"
#include "plat/unxIdle.h"
#include "plat/unxIpc.h"
#include "plat/unxSig.h"

// Runs the I/O and signal setup calls first, then the registration call of each primitive group,
// from asynchronous I/O to error codes.
extern "C" void initNewIO(void) {
  setupNewIO();
  initSignals();
  initSignalRegistration();
  initAsyncIOPrims();
  initFilePrims();
  initDirPrims();
  initIpcPrims();
  initProcPrims();
  initSockPrims();
  initSerialPrims();
  initMiscPrims();
  initOSErrorCodePrims();
}
