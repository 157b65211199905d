// Files, directories and error numbers of the Linux build: the registrars of
// their primitives, the table of error names and the executable search path.
#pragma once
#include <cstdint>

// One entry of errorCodes; the table ends with a null name.
struct ErrorCodeName {
  int code;
  const char *name;
};

constexpr int errorCodeCount = 126;
constexpr int findInPathBytes = 4097;

extern "C" {
extern const ErrorCodeName errorCodes[errorCodeCount + 1];
// The name of an error number, the first match of errorCodes; null when none.
const char *osErrorName(int code);

// Registrars, called by initNewIO in this order after the file primitives.
void initFilePrims(void);
void initDirPrims(void);
void initOSErrorCodePrims(void);

// An executable regular file for a name: as it stands when it begins with
// "/", "./" or "../", under $HOME for "~/", else in every element of $PATH in
// order. The answer lies in a static buffer overwritten by the next call;
// null (errno ENOENT) when none.
const char *findInPath(const char *name);
}
