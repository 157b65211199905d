// What the files of the Windows platform layer share among themselves.
#pragma once
#include <cstdint>

extern "C" {
// Start-up (ntMain).
extern int consoleMode;              // entered through dllCMain: reports to standard output
extern char applicationName[260];    // message-box title, event-log source, default image name
extern uint8_t osMajorVersion, osMinorVersion;
extern uint16_t osPlatformId;
// The wide arguments given to the common main (primitive 691).
extern int argumentCount;
extern wchar_t **argumentVector;

// The wide text from which start-up made a narrow argument, string-table
// option or default image name (found by address, also past the ASCII
// prefix of a glued option such as "-=name"); null for any other text.
const wchar_t *wideTextOf(const char *narrow);

// The system's code page behind the platform-string conversions (ntString).
void initStringConversions(void);

// Report output (ntReport).
void openDebugConsole(void);
void reportEventLogError(uint32_t eventId, uint32_t dataSize, const void *data);

// The size of the file a wide name finds (FindFirstFileW): 1 with the size;
// 0 with size 0 and error 0 when the name is not found but its attributes
// can be read (a drive root), else with the system's error (ntFile).
int findFileSize(const wchar_t *path, uint64_t *size, uint32_t *error);
// The application name as the system gave it (ntMain).
extern wchar_t applicationNameW[260];

// The image resource (ntFile).
void *findImageResource(void);

// The alarm threads (ntAlarm), stopped by pdExit.
void terminateAlarmThreads(void);
// Waits (bounded) until a thread asked to end has ended, so that no thread
// is still on its way out when the process exits; the caller's own thread
// is not waited for.
void awaitThreadEnd(void *thread);
void initAlarmThreads(void);
void waitForWakeup(void);
// The engine's idle wait (pdOwnIdleWait): guiIdleWait when the GUI thread
// has set it, else waitForWakeup.
void engineIdleWait(void);
extern void (*guiIdleWait)(void);
// The poll thread for the GUI: resume it (after the system's end-of-session
// query paused it); pause it, or end it when exit is non-zero.
void resumePollThread(void);
void suspendPollThread(int exit);

// The clock's lock and re-anchoring on power events (ntTime).
void clockResyncOnPowerEvent(void);

// Wakes the engine thread from its idle wait (ntAlarm).
void pdWakeup(int kind, int force);

// The DCs the drawing layer keeps between primitives, given back before the
// idle wait (ntGraphics).
void releaseCachedDCs(void);

// The request word (ntRequest).
int testAndClearRequest(int n);
}
