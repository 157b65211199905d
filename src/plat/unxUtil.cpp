// Report output of the Linux build: standard output, the debug stream, error
// texts, the herald line and the version report.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ext/exOption.h"
#include "plat/platform.h"

char messageBuffer[messageBufferSize];
FILE *debugLog = nullptr;

extern "C" {

void pdPrint(int toSecondOutput, int addNewline, const char *text) {
  if (toSecondOutput) return;
  fputs(text, stdout);
  if (addNewline) fputc('\n', stdout);
  fflush(stdout);
}

const char *pdErrorString(int error) {
  const char *text = strerror(error);
  return text ? text : "unknown platform error";
}

FILE *pdDebugLog(int kind) {
  if (kind == 0) return stderr;
  if (kind == 1) return stdout;
  if (!debugLog) debugLog = fopen("debuglog.txt", "a");
  return debugLog;
}

int pdCloseDebugLog(void) {
  if (!debugLog) return 0;
  fflush(debugLog);
  int result = fclose(debugLog);
  debugLog = nullptr;
  return result;
}

void pdHerald(const char *text) {
  if (FILE *tty = fopen("/dev/tty", "a")) {
    fprintf(tty, "%s\n", text);
    fclose(tty);
  }
  if (!reportVersionOnly && showHerald) pdHeraldScreen(text);
}

void pdReportVersion(const char *herald, int version, int platform, int release, int flags,
                     const uint8_t imageVersion[4], const uint8_t fromVersion[4]) {
  printf("%s\n", herald);
  printf("Copyright (c) 2026 the quelmar developers.\n");
  printf("Release identification ...\n");
  printf("\tVM   version: %d platform: %d release: %d.%d flags: %d\n", version, platform, release, (flags >> 4) + 1,
         flags & 15);
  printf("\tVI   version: %d minor: %d release: %d variant: %d\n", imageVersion[0], imageVersion[1], imageVersion[2],
         imageVersion[3]);
  printf("\tFrom version: %d platform: %d release: %d.%d flags: %d\n", fromVersion[0], fromVersion[1],
         fromVersion[2], fromVersion[3] / 16 + 1, fromVersion[3] & 15);
  fflush(stdout);
}

const char *makeMsgForErrno(const char *text, int error) {
  const char *reason = error ? strerror(error) : nullptr;
  snprintf(messageBuffer, sizeof messageBuffer, "%s: %s", text, reason ? reason : "unknown error");
  return messageBuffer;
}

const char *makeMsg(const char *text) { return makeMsgForErrno(text, errno); }

}  // extern "C"
