// Error reporting: every failure that is not a primitive failure ends here.
//
// The report text is built in a fixed buffer (reports never allocate and
// never fail), shown on the first output, then handed complete to the second
// output; a Fatal report ends the engine through vmExit.
#include "ext/exError.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ext/exOption.h"
#include "ext/exStart.h"
#include "mman/mmImage.h"
#include "plat/platform.h"

uint32_t qvtErrorStatus = 0;
int heraldLinePending = 1;
const char versionString[] = "quelmar object engine 1.0 (" PD_PLATFORM_NAME ")";

namespace {

enum TableIndex { tiNote = 9, tiError, tiFatal, tiUser, tiPlatform, tiVMBug, tiLimit, tiCount };
const char *errorMessageTable[tiCount];

// Appends to a fixed buffer, cutting what does not fit.
struct ReportText {
  char text[reportBufferSize];
  size_t length = 0;

  ReportText() { text[0] = 0; }
  void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (length >= sizeof text - 1) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + length, sizeof text - length, format, args);
    va_end(args);
    if (n > 0) length = std::min(length + (size_t)n, sizeof text - 1);
  }
};

enum Severity { sevNote, sevError, sevFatal };

Severity effectiveSeverity(ErrorStatus status) {
  if (status & esFatal) return sevFatal;
  if ((status & esError) || !(status & esNote)) return sevError;
  return sevNote;
}

// Only these two causes are ever named, and only when the cause nibble is
// exactly one of them.
const char *namedCause(ErrorStatus status) {
  switch (status & esCauseMask) {
    case esCausePlatform: return errorMessageTable[tiPlatform];
    case esCauseVMBug: return errorMessageTable[tiVMBug];
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

void initError(void) {
  static const char *const texts[tiCount] = {
      "No error.",
      "Unable to read the image file. File may be truncated.",
      "Can't load image.",
      "Your image file is not compatible with the virtual machine.",
      "Insufficient memory to allocate heap.",
      "Out of memory.",
      "Space could not be allocated.",
      "",
      "Remembered table overflow.",
      "Note",
      "Error",
      "Fatal error",
      "the user",
      "the platform",
      "a virtual machine bug",
      "an arbitrary limit",
  };
  for (int i = 0; i < tiCount; i++) errorMessageTable[i] = texts[i];
}

const char *errorCodeText(uint32_t code) {
  if (code <= ecRtOverflow && errorMessageTable[code]) return errorMessageTable[code];
  return "Unknown error.";
}

const char *heraldText(void) { return viHeraldString[0] ? viHeraldString : versionString; }

void doReportError(const char *message, ErrorStatus status, const char *sourcePath, int line) {
  if (!errorMessageTable[0]) initError();
  qvtErrorStatus = status;
  Severity severity = effectiveSeverity(status);
  const char *cause = namedCause(status);
  bool silent = severity == sevNote && !cause;

  ReportText report;
  if (heraldLinePending) {
    report.add("%s\n", heraldText());
    heraldLinePending = 0;
  }
  if (silent) return;

  if (!(status & esCauseUser) && sourcePath && line) report.add("%s:%d\n", sourcePath, line);
  report.add("%s", errorMessageTable[tiNote + (int)severity]);
  if (message)
    report.add(": %s\n", message);
  else
    report.add(".\n");
  uint32_t code = status & esCodeMask;
  if (code != ecNoError) report.add("%s", errorCodeText(code));

  pdPrint(0, 1, report.text);
  if (code == ecUsage) reportUsage();

  if (cause) report.add(" Caused by %s.\n", cause);
  if (status & esContact) report.add("Please contact your distributor.\n");
  pdPrint(1, 0, report.text);

  if (severity == sevFatal) vmExit(qvtErrorStatus);
}

}  // extern "C"

static void reportErrorv(ErrorStatus status, const char *sourcePath, int line, const char *format, va_list args) {
  char message[reportBufferSize];
  vsnprintf(message, sizeof message, format, args);
  doReportError(message, status, sourcePath, line);
}

void reportErrorf(ErrorStatus status, const char *sourcePath, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  reportErrorv(status, sourcePath, line, format, args);
  va_end(args);
}

void reportFatal(const char *message, ErrorStatus status, const char *sourcePath, int line) {
  doReportError(message, status | esFatal, sourcePath, line);
  pdExit(qvtErrorStatus);  // not reached: a Fatal report ends in vmExit
}

void reportFatalf(ErrorStatus status, const char *sourcePath, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  reportErrorv(status | esFatal, sourcePath, line, format, args);
  va_end(args);
  pdExit(qvtErrorStatus);
}
