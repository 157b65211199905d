// Program entry, exit and the hook variables of the Linux build.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exStart.h"
#include "plat/platform.h"
#include "plat/unxIdle.h"

int program_argc = 0;
char **program_argv = nullptr;
const char *programPath = nullptr;
const char *programName = nullptr;

extern "C" {

void pdNoOp(void) {}

// The headless bell: one BEL on the controlling terminal, if there is one.
void pdRingBellDefault(void *) {
  FILE *tty = fopen("/dev/tty", "a");
  if (!tty) return;
  fputc(7, tty);
  fflush(tty);
  fclose(tty);
}

void pdStringEncodingDefault(const char **name, const uint16_t **table) {
  *name = "ISO8859L1";
  *table = nullptr;
}

static void pdNoOpText(const char *) {}
static void pdNoOpInt(int) {}

void (*pdHeraldScreen)(const char *) = pdNoOpText;
void (*pdInformSystemReady)(void) = pdNoOp;
void (*pdBlockUntilEvent)(void) = waitForIO;
void (*pdSynchronizeInput)(void) = signal_userfds;
void (*pdStringEncoding)(const char **, const uint16_t **) = pdStringEncodingDefault;
void (*pdStartLongComp)(int) = pdNoOpInt;
void (*pdFinishLongComp)(void) = pdNoOp;
void (*pdRingBell)(void *) = pdRingBellDefault;
void (*pdTerminateWindow)(void) = pdNoOp;

void pdInitPlatform(void) { pdInstallSignalStack(); }

int pdExitCode(uint32_t status) {
  int code = status & 0xFF;
  return code == 0 && status != 0 ? 9 : code;
}

void pdExit(uint32_t status) { exit(pdExitCode(status)); }

void pdServeDuringCallback(void) {}

// Hands control to a debugger when one is attached; without one, a trap would
// kill the engine, so it is skipped with a note on standard error.
void pdInvokeDebugger(void) {
  int tracer = 0;
  if (FILE *status = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, status))
      if (strncmp(line, "TracerPid:", 10) == 0) tracer = atoi(line + 10);
    fclose(status);
  }
  if (tracer)
    raise(SIGTRAP);
  else
    fprintf(stderr, "quelmar: no debugger attached\n");
}

int pdSizeOfEvent(void) { return 96; }

void UPInitInternalLinkRegistry(void) {}

int oeMain(int argc, char **argv) {
  setlocale(LC_ALL, "");
  program_argc = argc;
  program_argv = argv;
  programPath = argv[0] ? argv[0] : "quelmar";
  const char *slash = strrchr(programPath, '/');
  programName = slash ? slash + 1 : programPath;
  initError();

  for (int i = 1; !imageFilename && i < argc; i++) {
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (argv[i][0] == '-') {
      if (setOption(argv[i] + 1, next)) i++;
    } else {
      setOption("=", argv[i]);
    }
  }
  startSupervisor();
  return 0;
}

}  // extern "C"
