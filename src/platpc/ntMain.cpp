// The Windows program entry.
//
// A GUI program gets one command-line string; the entry splits it itself and
// hands wide arguments to the common main. A host program may instead enter
// through the exported dllCMain (console mode: reports go to standard output)
// or dllWMain. Reports in GUI mode appear in message boxes.
//
// Only the entry, the usage text and the first option decisions exist so far;
// the rest of start-up waits for the shared subsystems to build for Windows
// (docs/windows.md).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

constexpr int maxArguments = 64;
constexpr int exitBadCommandLine = 2;
constexpr int exitBadOption = 7;

HINSTANCE hInstance;
bool consoleMode;
bool printHelp;
wchar_t programName[MAX_PATH];

// Shows a report: standard output in console mode, else a message box
// (informational for help, an error box otherwise).
void pdPrint(const char *text) {
  if (consoleMode) {
    std::printf("%s \n", text);
    std::fflush(stdout);
    return;
  }
  int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 0) return;
  wchar_t *wide = static_cast<wchar_t *>(std::calloc(units, sizeof(wchar_t)));
  if (!wide) return;
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units);
  wchar_t title[MAX_PATH] = L"quelmar";
  MessageBoxW(nullptr, wide, title,
              printHelp ? MB_OK | MB_ICONINFORMATION : MB_OK | MB_ICONERROR | MB_SYSTEMMODAL);
  std::free(wide);
}

void reportUsage() {
  char text[2048];
  std::snprintf(text, sizeof text,
                "usage: %ls -console -ieeefp -l policy -logo file.bmp -m1 bytes -m2 bytes -m3 bytes "
                "-m4 bytes -m5 bytes -m6 bytes -m7 bytes -nosound -noherald -sound file.wav -v "
                "-walltime -xq -? imagefile.im\n\nusage: %ls [engine options] -=imagefile.im [image options]\n",
                programName, programName);
  pdPrint(text);
}

// Ends the process with the status's low byte, or 9 when a nonzero status
// has a zero low byte (so failures never look like success).
[[noreturn]] void pdExit(unsigned status) {
  unsigned code = status & 0xFF;
  if (status != 0 && code == 0) code = 9;
  std::fflush(stdout);
  ExitProcess(code);
}

int oeMain(int count, wchar_t **arguments) {
  if (programName[0] == 0 && count > 0) {
    const wchar_t *slash = std::wcsrchr(arguments[0], L'\\');
    std::wcsncpy(programName, slash ? slash + 1 : arguments[0], MAX_PATH - 1);
  }
  for (int i = 1; i < count; i++) {
    const wchar_t *argument = arguments[i];
    if (argument[0] != L'-' && argument[0] != L'/') break;
    switch (argument[1] & 0xFF) {
    case '?':
      printHelp = true;
      reportUsage();
      pdExit(0);
    case 'v':
    case 'V':
      pdPrint("quelmar: the Windows engine cannot load images yet");
      pdExit(0);
    default: {
      char message[64];
      std::snprintf(message, sizeof message, "No such option '%c'", argument[1] & 0xFF);
      pdPrint(message);
      reportUsage();
      pdExit(exitBadOption);
    }
    }
  }
  pdPrint("quelmar: the Windows engine cannot load images yet");
  pdExit(1);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  hInstance = instance;
  int count = 0;
  wchar_t **split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!split || count >= maxArguments) return exitBadCommandLine;
  wchar_t *arguments[maxArguments] = {};
  for (int i = 0; i < count; i++) arguments[i] = split[i];
  return oeMain(count, arguments);
}

extern "C" __declspec(dllexport) int dllCMain(int count, wchar_t **arguments) {
  consoleMode = true;
  if (!hInstance) hInstance = GetModuleHandleW(nullptr);
  return oeMain(count, arguments);
}

extern "C" __declspec(dllexport) int dllWMain(HINSTANCE instance, HINSTANCE previous, LPWSTR line, int show) {
  return wWinMain(instance, previous, line, show);
}
