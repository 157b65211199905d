// The small platform entries of the Windows build: the hook variables that
// the GUI replaces, the platform set-up, and the registrar of the operating-
// system primitives.
#include <windows.h>

#include "plat/platform.h"
#include "platpc/ntGuiStart.h"
#include "platpc/ntHerald.h"
#include "platpc/ntPlatform.h"
#include "platpc/ntSemRegistry.h"
#include "platpc/ntSock.h"

extern "C" {

void pdNoOp(void) {}
void pdRingBellDefault(void *) { MessageBeep(1); }
void pdStringEncodingDefault(const char **name, const uint16_t **table) {
  *name = "ISO8859L1";
  *table = nullptr;
}
static void pdNoOpInt(int) {}

void (*pdHeraldScreen)(const char *) = pdHeraldScreenWindows;  // ntHerald
void (*pdInformSystemReady)(void) = pdTearDownHerald;
void (*pdBlockUntilEvent)(void) = engineIdleWait;
void (*pdSynchronizeInput)(void) = pdNoOp;
void (*pdStringEncoding)(const char **, const uint16_t **) = pdStringEncodingDefault;
void (*pdStartLongComp)(int) = pdNoOpInt;
void (*pdFinishLongComp)(void) = pdNoOp;
void (*pdRingBell)(void *) = pdRingBellDefault;
void (*pdTerminateWindow)(void) = terminateWindowSystem;  // ntDisplay

// Requests live in an atomic word (ntRequest): nothing to set up.
void pdInitPlatform(void) {}

// No child-status signal to acknowledge.
void pdAckChildSignal(void) {}

// The GUI is linked into the program: its primitives are registered at
// start-up. The display primitives' registrar calls initWindowPrimitives
// after its own; until it is linked, the window registrar runs alone.
__attribute__((weak)) void initGUIPrimitives(void);
void initWindowPrimitives(void);
void reserveOrLoadGUIPrimitives(void) {
  if (initGUIPrimitives)
    initGUIPrimitives();
  else
    initWindowPrimitives();
}

void initOSErrorCodePrims(void);
void initFilePrims(void);
void initVolumePrims(void);
void initCOMPrimitives(void);
void initCOMObjectTablePrim(void);

void initNewIO(void) {
  initSemaphoreRegistry();
  initFilePrims();
  initVolumePrims();
  initOSErrorCodePrims();
  initCOMPrimitives();
  initCOMObjectTablePrim();
  initSockPrims();
}

}  // extern "C"
