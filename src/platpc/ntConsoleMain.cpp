// The console form of the Windows program: a console-subsystem executable
// whose entry is the exported console entry, so reports go to standard
// output and the exit status reaches the shell (scripts and tests use it;
// the GUI program shows its reports in message boxes).
#include <windows.h>

extern "C" int dllCMain(int count, wchar_t **arguments);

int wmain(int count, wchar_t **arguments) { return dllCMain(count, arguments); }
