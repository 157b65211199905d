// The Windows program entry and start-up.
//
// A GUI program gets one command-line string; the entry splits it itself and
// hands wide arguments to the common main. A host program may instead enter
// through the exported dllCMain (console mode: reports go to standard output)
// or dllWMain. The common main reads the module's names, fixes the
// floating-point mode, installs the filter that writes unhandled exceptions
// to the event log, and takes the options from the string table and then
// from the command line (never from the command line when an image is
// embedded in the executable). The window classes are registered before the
// options are read; when one cannot be, the common main answers 3 (the
// only way it returns: otherwise the engine ends through pdExit). The option
// decisions themselves live in ntOption.cpp, which the Linux tests check.
//
// Arguments are converted to the ANSI code page once, at start, and kept for
// the rest of the run (the image name and option values point into them).
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exStart.h"
#include "plat/platform.h"
#include "platpc/ntGuiStart.h"
#include "platpc/ntOption.h"
#include "platpc/ntPlatform.h"
#include "platpc/ntString.h"

HINSTANCE hInstance;
wchar_t moduleFileName[MAX_PATH];
wchar_t applicationNameW[MAX_PATH];
wchar_t heraldBitmapPathW[MAX_PATH];
wchar_t heraldSoundPathW[MAX_PATH];
char applicationName[MAX_PATH];
HANDLE processHandle;
int consoleMode;
uint8_t osMajorVersion, osMinorVersion;
uint16_t osPlatformId;
int argumentCount;
wchar_t **argumentVector;

int program_argc = 0;
char **program_argv = nullptr;
const char *programPath = nullptr;
const char *programName = nullptr;

namespace {

constexpr int maxArguments = 64;
constexpr int exitBadCommandLine = 2;
constexpr int exitNoWindowClasses = 3;
constexpr int stringApplicationName = 325;

// Narrow text made at start and the wide text it came from, so that names
// taken from it reach the system unchanged (the code page may not hold
// every character of the wide text).
WideOrigin wideOrigins[128];
int wideOriginCount;

void rememberWide(const char *narrow, const wchar_t *wide) {
  if (narrow && wideOriginCount < (int)(sizeof wideOrigins / sizeof wideOrigins[0]))
    wideOrigins[wideOriginCount++] = {narrow, reinterpret_cast<const uint16_t *>(wide)};
}

char *narrowCopy(const wchar_t *text) {
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  char *copy = static_cast<char *>(std::calloc(bytes > 0 ? bytes : 1, 1));
  if (copy && bytes > 0) WideCharToMultiByte(CP_ACP, 0, text, -1, copy, bytes, nullptr, nullptr);
  return copy;
}

// A narrow copy that remembers its wide origin (kept for the whole run).
char *rememberedCopy(const wchar_t *text) {
  size_t units = wcslen(text) + 1;
  wchar_t *kept = static_cast<wchar_t *>(std::malloc(units * sizeof(wchar_t)));
  char *copy = narrowCopy(text);
  if (kept && copy) {
    wmemcpy(kept, text, units);
    rememberWide(copy, kept);
  }
  return copy;
}

void readOSVersion() {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (GetVersionExW(&info)) {
#pragma GCC diagnostic pop
    osMajorVersion = (uint8_t)info.dwMajorVersion;
    osMinorVersion = (uint8_t)info.dwMinorVersion;
    osPlatformId = (uint16_t)info.dwPlatformId;
  }
}

void initModuleNames() {
  if (!hInstance) hInstance = GetModuleHandleW(nullptr);
  DWORD n = GetModuleFileNameW(hInstance, moduleFileName, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) wcscpy(moduleFileName, L"ZERLIN");
  if (LoadStringW(hInstance, stringApplicationName, applicationNameW, MAX_PATH) <= 0) {
    const wchar_t *base = wcsrchr(moduleFileName, L'\\');
    base = base ? base + 1 : moduleFileName;
    wcsncpy(applicationNameW, base, MAX_PATH - 1);
    if (wchar_t *dot = wcsrchr(applicationNameW, L'.')) *dot = 0;
  }
  WideCharToMultiByte(CP_ACP, 0, applicationNameW, -1, applicationName, MAX_PATH, nullptr, nullptr);
  processHandle = GetCurrentProcess();
}

// Every exception nobody handles goes to the event log (its 80-byte record)
// before the system deals with it.
LONG WINAPI eventLogFilter(EXCEPTION_POINTERS *pointers) {
  reportEventLogError(0xFFFF, sizeof(EXCEPTION_RECORD), pointers->ExceptionRecord);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Every floating-point exception masked, 53-bit precision, round to nearest.
void setFloatingPointMode() { _controlfp(0x9001F, 0xFFFFFFFF); }

// String resources for the option walk: kept for the whole run.
const char *stringResource(int id) {
  wchar_t buffer[1024];
  int n = LoadStringW(hInstance, (UINT)id, buffer, 1024);
  if (n <= 0) return nullptr;
  return rememberedCopy(buffer);
}

void fixDesktopWorkingDirectory(const wchar_t *imagePath) {
  wchar_t current[MAX_PATH];
  if (!GetCurrentDirectoryW(MAX_PATH, current)) current[0] = 0;
  LPITEMIDLIST list = nullptr;
  wchar_t desktop[MAX_PATH];
  if (SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOPDIRECTORY, &list) != S_OK) return;
  BOOL found = SHGetPathFromIDListW(list, desktop);
  CoTaskMemFree(list);
  if (!found || _wcsicmp(current, desktop) != 0) return;
  wchar_t full[MAX_PATH], directory[MAX_PATH];
  if (!_wfullpath(full, imagePath, MAX_PATH)) return;
  if (imageDirectoryOfWide(reinterpret_cast<const uint16_t *>(full), reinterpret_cast<uint16_t *>(directory), MAX_PATH))
    SetCurrentDirectoryW(directory);
}

void openConsoleForOption() { openDebugConsole(); }

// A herald file's wide path: the option's wide text; the narrow path when
// the option has none; else the default file beside the program.
void wideHeraldPath(wchar_t *path, const char *narrow, const char *option, const wchar_t *defaultName) {
  path[0] = 0;
  if (!narrow[0]) return;  // -nosound
  if (option) {
    if (const wchar_t *wide = wideTextOf(option))
      wcsncpy(path, wide, MAX_PATH - 1), path[MAX_PATH - 1] = 0;
    else
      MultiByteToWideChar(CP_ACP, 0, narrow, -1, path, MAX_PATH);
    return;
  }
  const wchar_t *slash = wcsrchr(moduleFileName, L'\\');
  if (!slash) {
    wcscpy(path, moduleFileName);
    return;
  }
  int prefix = (int)(slash - moduleFileName) + 1;
  swprintf(path, MAX_PATH, L"%.*ls%ls", prefix, moduleFileName, defaultName);
}

}  // namespace

extern "C" const wchar_t *wideTextOf(const char *narrow) {
  return reinterpret_cast<const wchar_t *>(wideOriginOf(narrow, wideOrigins, wideOriginCount));
}

extern "C" int oeMainWide(int count, wchar_t **arguments) {
  SetUnhandledExceptionFilter(eventLogFilter);
  initStringConversions();
  readOSVersion();
  initModuleNames();
  initError();
  SetMessageQueue(20);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  if (!registerWindowClasses()) return exitNoWindowClasses;
  setFloatingPointMode();

  argumentCount = count;
  argumentVector = arguments;
  program_argc = count;
  program_argv = static_cast<char **>(std::calloc((size_t)count + 1, sizeof(char *)));
  for (int i = 0; i < count; i++) {
    program_argv[i] = narrowCopy(arguments[i]);
    rememberWide(program_argv[i], arguments[i]);
  }
  programPath = count > 0 ? program_argv[0] : "quelmar";
  if (!programName) {
    const char *slash = std::strrchr(programPath, '\\');
    programName = slash ? slash + 1 : programPath;
  }
  openDebugConsoleHook = openConsoleForOption;

  int embedded = findImageResource() != nullptr;
  char module[MAX_PATH];
  WideCharToMultiByte(CP_ACP, 0, moduleFileName, -1, module, MAX_PATH, nullptr, nullptr);
  setHeraldDefaults(module);
  // The herald is shown unless -noherald (or the image) says otherwise, as
  // on Linux: its picture, sound and -logo, -sound and -noherald options
  // mean nothing if it never is.
  showHerald = 1;
  parseOptionSources(count, program_argv, embedded, stringResource, applicationName);
  wideHeraldPath(heraldBitmapPathW, heraldBitmapPath, heraldBitmapOption, L"herald.bmp");
  wideHeraldPath(heraldSoundPathW, heraldSoundPath, heraldSoundOption, L"herald.wav");
  rememberWide(heraldBitmapPath, heraldBitmapPathW);  // wideTextOf(heraldBitmapPath) answers them
  rememberWide(heraldSoundPath, heraldSoundPathW);
  if (imageFilename && !wideTextOf(imageFilename)) {  // the default name, from the wide application name
    static wchar_t defaultImage[MAX_PATH + 4];
    swprintf(defaultImage, MAX_PATH + 4, L"%ls.IM", applicationNameW);
    rememberWide(imageFilename, defaultImage);
  }
  if (imageFilename) {
    // "imageName" answers the name as given, wide.
    if (const wchar_t *wide = wideTextOf(imageFilename)) {
      imageNameWide = reinterpret_cast<const uint16_t *>(wide);
    } else {
      static wchar_t converted[MAX_PATH];
      if (MultiByteToWideChar(CP_ACP, 0, imageFilename, -1, converted, MAX_PATH))
        imageNameWide = reinterpret_cast<const uint16_t *>(converted);
    }
  }
  if (!embedded && imageFilename) {
    wchar_t image[MAX_PATH];
    if (const wchar_t *wide = wideTextOf(imageFilename))
      wcsncpy(image, wide, MAX_PATH - 1), image[MAX_PATH - 1] = 0;
    else
      MultiByteToWideChar(CP_ACP, 0, imageFilename, -1, image, MAX_PATH);
    fixDesktopWorkingDirectory(image);
  }
  startSupervisor();
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  hInstance = instance;
  int count = 0;
  wchar_t **split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!split || count >= maxArguments) return exitBadCommandLine;
  static wchar_t *arguments[maxArguments];
  for (int i = 0; i < count; i++) arguments[i] = split[i];
  return oeMainWide(count, arguments);
}

extern "C" __declspec(dllexport) int dllCMain(int count, wchar_t **arguments) {
  consoleMode = 1;
  return oeMainWide(count, arguments);
}

extern "C" __declspec(dllexport) int dllWMain(HINSTANCE instance, HINSTANCE previous, LPWSTR line, int show) {
  return wWinMain(instance, previous, line, show);
}

// The common names of the option parser and the usage text.
extern "C" int setOption(const char *option, const char *next) { return setOptionWindows(option, next); }
extern "C" void reportUsage(void) { reportUsageWindows(); }
