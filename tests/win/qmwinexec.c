/* The tests' starter of Windows programs (build/quelmar-wine-run runs every
 * program through it): it runs the command line that follows its own name
 * as a child with this process's standard handles, waits for it, writes the
 * child's exit code in decimal to the file named by QUELMAR_WINE_STATUS and
 * ends with that code.
 *
 * Why: wine's server kills a process with SIGKILL half a second after its
 * last thread has ended, and under an emulator on a loaded machine a
 * process's own exit can take longer, so the exit status that reaches the
 * shell is sometimes 137 instead of the program's. The code read here from
 * the finished child is the program's, whatever happens to this process's
 * own exit.
 *
 * The child is in a job that ends with this process, so a test that kills
 * the starter (a timeout) ends the program too, as it would without it. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

/* The command line after the first argument, as the C runtime splits it:
 * a quoted first argument ends at its closing quote. */
static wchar_t *restOfCommandLine(wchar_t *line) {
  if (*line == L'"') {
    line++;
    while (*line && *line != L'"') line++;
    if (*line) line++;
  } else {
    while (*line && *line != L' ' && *line != L'\t') line++;
  }
  while (*line == L' ' || *line == L'\t') line++;
  return line;
}

static HANDLE inheritable(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle && handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

static void writeStatus(DWORD code) {
  wchar_t name[1024];
  DWORD length = GetEnvironmentVariableW(L"QUELMAR_WINE_STATUS", name, 1024);
  if (length == 0 || length >= 1024) return;
  FILE *file = _wfopen(name, L"wb");
  if (!file) return;
  fprintf(file, "%lu\n", (unsigned long)code);
  fclose(file);
}

int wmain(void) {
  wchar_t *command = restOfCommandLine(GetCommandLineW());
  if (!*command) {
    fputs("usage: qmwinexec PROGRAM [ARGUMENTS...]\n", stderr);
    return 125;
  }
  HANDLE job = CreateJobObjectW(NULL, NULL);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {0};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  STARTUPINFOW startup = {0};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &startup, &child)) {
    fprintf(stderr, "qmwinexec: cannot start %ls (error %lu)\n", command, (unsigned long)GetLastError());
    writeStatus(126);
    return 126;
  }
  if (job) AssignProcessToJobObject(job, child.hProcess);
  ResumeThread(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  writeStatus(code);
  fflush(NULL);
  ExitProcess(code);
}
