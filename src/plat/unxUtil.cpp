// Report output of the Linux build: standard output, the debug stream, error
// texts, the herald line and the version report; and the search of the
// executable path.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ext/exOption.h"
#include "ext/exVersionText.h"
#include "plat/platform.h"
#include "plat/unxFileIO.h"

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
  char small[1];
  int n = formatReleaseIdentification(small, sizeof small, "Release identification ...", herald, version, platform,
                                      release, flags, imageVersion, fromVersion);
  std::vector<char> text((size_t)(n > 0 ? n : 0) + 1);
  formatReleaseIdentification(text.data(), text.size(), "Release identification ...", herald, version, platform,
                              release, flags, imageVersion, fromVersion);
  printf("%s\n", text.data());
  fflush(stdout);
}

const char *makeMsgForErrno(const char *text, int error) {
  const char *reason = error ? strerror(error) : nullptr;
  snprintf(messageBuffer, sizeof messageBuffer, "%s: %s", text, reason ? reason : "unknown error");
  return messageBuffer;
}

const char *makeMsg(const char *text) { return makeMsgForErrno(text, errno); }

}  // extern "C"

// ---- The executable search path.
//
// A candidate that does not fit the path buffer is skipped, never cut short:
// a shortened name could name another file. A directory is passed over: its
// execute bit means search, and no program runs from it (a directory of the
// program's name early on $PATH, or an empty name, would otherwise be found
// and the child would fail with EACCES).

static char findInPathBuffer[findInPathBytes];

static bool isExecutable(const char *path) {
  int r;
  while ((r = access(path, X_OK)) != 0 && errno == EINTR) {
  }
  if (r != 0) return false;
  struct stat st;
  while ((r = stat(path, &st)) != 0 && errno == EINTR) {
  }
  return r == 0 && S_ISREG(st.st_mode);
}

// A name that begins with "./" or "../" names a file relative to the current
// directory, as a shell takes it; searched on $PATH it would name another.
static bool isRelativeToHere(const char *name) {
  return strncmp(name, "./", 2) == 0 || strncmp(name, "../", 3) == 0;
}

// The candidate prefix, "/" and name, when it fits and is executable.
static bool tryCandidate(const char *prefix, size_t prefixLength, const char *name) {
  int n = snprintf(findInPathBuffer, sizeof findInPathBuffer, "%.*s/%s", (int)prefixLength, prefix, name);
  return n >= 0 && (size_t)n < sizeof findInPathBuffer && isExecutable(findInPathBuffer);
}

extern "C" const char *findInPath(const char *name) {
  if (name[0] == '/' || isRelativeToHere(name)) {
    if (strlen(name) < sizeof findInPathBuffer && isExecutable(name)) {
      strcpy(findInPathBuffer, name);
      return findInPathBuffer;
    }
  } else if (name[0] == '~' && name[1] == '/') {
    const char *home = getenv("HOME");
    if (home && tryCandidate(home, strlen(home), name + 2)) return findInPathBuffer;
  } else if (const char *path = getenv("PATH")) {
    for (const char *element = path;;) {
      const char *end = strchr(element, ':');
      size_t length = end ? (size_t)(end - element) : strlen(element);
      if (tryCandidate(element, length, name)) return findInPathBuffer;
      if (!end) break;
      element = end + 1;
    }
  }
  errno = ENOENT;
  return nullptr;
}
