// Report output, the debug console and log, the event log and the exit of
// the Windows build.
//
// A GUI program has no terminal: the first output goes to a message box (an
// error box with "Cancel to debug", or an information box after -?), the
// second only to standard output, which shows once a console is open. In
// console mode (dllCMain) both go to standard output as on Linux.
//
// The exit stops the alarm threads and then ends the process with
// ExitProcess after flushing the C streams: static destructors must not run
// while other threads of the engine may still use what they destroy.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext/exOption.h"
#include "plat/platform.h"
#include "platpc/ntGuiStart.h"
#include "platpc/ntPlatform.h"
#include "platpc/ntSock.h"

char messageBuffer[messageBufferSize];
char loggingPath[loggingPathSize];
FILE *debugLog = nullptr;

namespace {
int debugConsoleOpen;
FILE *debugLogFile;
}  // namespace

extern "C" {

void openDebugConsole(void) {
  if (debugConsoleOpen) return;
  if (consoleMode) {
    debugConsoleOpen = 1;
    return;
  }
  AllocConsole();
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == INVALID_HANDLE_VALUE || output == nullptr) return;  // tried again at the next call
  COORD size = {80, 50};
  SetConsoleScreenBufferSize(output, size);
  SetConsoleTextAttribute(output, 0xF0);
  freopen("CON", "w", stdout);
  freopen("CON", "w", stderr);
  setvbuf(stderr, nullptr, _IONBF, 0);
  printf("%80s\n", "");
  debugConsoleOpen = 1;
}

void pdPrint(int toSecondOutput, int addNewline, const char *text) {
  if (consoleMode || toSecondOutput) {
    if (consoleMode && toSecondOutput) return;
    printf(addNewline ? "%s \n" : "%s", text);
    if (!addNewline) fflush(stdout);
    return;
  }
  pdTearDownHerald();  // the herald window goes first
  size_t length = strlen(text);
  wchar_t *wide = static_cast<wchar_t *>(calloc(length * 2 + 64, 1));
  if (!wide) return;
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, (int)(length + 32));
  const wchar_t *title = applicationNameW;
  if (printHelp) {
    MessageBoxW(nullptr, wide, title, MB_OK | MB_ICONINFORMATION);
  } else {
    size_t units = wcslen(wide);
    wchar_t *boxed = static_cast<wchar_t *>(calloc(units + 32, sizeof(wchar_t)));
    if (boxed) {
      swprintf(boxed, units + 32, L"%ls\nCancel to debug", wide);
      if (MessageBoxW(nullptr, boxed, title, MB_OKCANCEL | MB_ICONERROR | MB_SYSTEMMODAL) == IDCANCEL) DebugBreak();
      free(boxed);
    }
  }
  free(wide);
}

const char *pdErrorString(int error) {
  const char *text = strerror(error);
  return text ? text : "unknown platform error";
}

FILE *pdDebugLog(int kind) {
  if (kind == 0 || kind == 1) {
    if (!consoleMode && !debugConsoleOpen) openDebugConsole();
    return kind == 0 ? stderr : stdout;
  }
  if (!debugLogFile) debugLogFile = fopen("debuglog.txt", "a");
  debugLog = debugLogFile;
  return debugLogFile;
}

int pdCloseDebugLog(void) {
  if (!debugLogFile) return 0;
  fflush(debugLogFile);
  int result = fclose(debugLogFile);
  debugLogFile = nullptr;
  debugLog = nullptr;
  return result;
}

void reportEventLogError(uint32_t eventId, uint32_t dataSize, const void *data) {
  HANDLE log = RegisterEventSourceW(nullptr, applicationNameW);
  if (!log) return;
  ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, eventId, nullptr, 0, dataSize, nullptr, const_cast<void *>(data));
  DeregisterEventSource(log);
}

void pdHerald(const char *text) {
  if (!reportVersionOnly && showHerald) pdHeraldScreen(text);
}

// pdReportVersion: ntHerald.

const char *makeMsgForErrno(const char *text, int error) {
  const char *reason = error ? strerror(error) : nullptr;
  snprintf(messageBuffer, sizeof messageBuffer, "%s: %s", text, reason ? reason : "unknown error");
  return messageBuffer;
}

const char *makeMsg(const char *text) { return makeMsgForErrno(text, errno); }

// Hands control to a debugger when one is attached; without one, the break
// would end the engine as an unhandled exception, so it is skipped with a
// note on standard error (a windowed program has none: the note is lost).
void pdInvokeDebugger(void) {
  if (IsDebuggerPresent())
    DebugBreak();
  else
    fprintf(stderr, "quelmar: no debugger attached\n");
}

int pdExitCode(uint32_t status) {
  int code = status & 0xFF;
  return code == 0 && status != 0 ? 9 : code;
}

int releaseRegisteredHandles(void);
void terminateIME(void);

void pdExit(uint32_t status) {
  shutdownSockets();
  releaseRegisteredHandles();
  terminateIME();
  terminateAlarmThreads();
  pdCloseDebugLog();
  fflush(nullptr);
  ExitProcess((UINT)pdExitCode(status));
}

}  // extern "C"
