// Error reports of the engine: one layout, one function, one exit status.
#pragma once
#include <cstdint>

// An ErrorStatus word: code in bits 0-7, severity, cause and the contact bit.
using ErrorStatus = uint32_t;
constexpr ErrorStatus esCodeMask = 0xFF;
constexpr ErrorStatus esNote = 0x100;
constexpr ErrorStatus esError = 0x200;
constexpr ErrorStatus esFatal = 0x400;
constexpr ErrorStatus esCauseUser = 0x1000;
constexpr ErrorStatus esCausePlatform = 0x2000;
constexpr ErrorStatus esCauseVMBug = 0x4000;
constexpr ErrorStatus esCauseLimit = 0x8000;
constexpr ErrorStatus esCauseMask = 0xF000;
constexpr ErrorStatus esContact = 0x20000;

// Texts of the error codes 0-8; any other code is "Unknown error.".
enum ErrorCode : uint32_t {
  ecNoError = 0,
  ecImageRead = 1,
  ecCantLoad = 2,
  ecIncompatible = 3,
  ecNoHeap = 4,
  ecOutOfMemory = 5,
  ecNoSpace = 6,
  ecUsage = 7,
  ecRtOverflow = 8,
};

constexpr int reportBufferSize = 2000;

extern "C" {
extern uint32_t qvtErrorStatus;  // status of the last report; the run's exit status
extern int heraldLinePending;    // 1 until the first report of the run
extern const char versionString[];

void initError(void);
const char *errorCodeText(uint32_t code);
// The report shows sourcePath and line as "%s:%d" (unless the cause is the
// user). Both are texts of the report, not a locator: each file passes its
// own fixed path text (its `reportedPath`), which stays what users and tools
// see when the file moves or is renamed, and so need not name the file
// that passes it (several name an older file, such as "src/tran/nmalloc.c"
// and "src/stack/send.c"). Where a report's line is part of its text, it
// is a number written at the call site, not __LINE__, so that edits leave it.
void doReportError(const char *message, ErrorStatus status, const char *sourcePath, int line);
// The herald text of reports and of the version report.
const char *heraldText(void);
}

// printf-style front of doReportError (the message is cut to the report buffer).
void reportErrorf(ErrorStatus status, const char *sourcePath, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// For call sites whose status is Fatal: doReportError never comes back then.
[[noreturn]] void reportFatal(const char *message, ErrorStatus status, const char *sourcePath, int line);
[[noreturn]] void reportFatalf(ErrorStatus status, const char *sourcePath, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
