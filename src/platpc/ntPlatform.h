// What the files of the Windows platform layer share among themselves.
#pragma once
#include <cstdint>

extern "C" {
// Start-up (ntMain).
extern int consoleMode;              // entered through dllCMain: reports to standard output
extern char applicationName[260];    // message-box title, event-log source, default image name
extern uint8_t osMajorVersion, osMinorVersion;
extern uint16_t osPlatformId;
void ntFirstFunction(void);

// Report output (ntReport).
void openDebugConsole(void);
void reportEventLogError(uint32_t eventId, uint32_t dataSize, const void *data);

// The image resource (ntFile).
void *findImageResource(void);

// The alarm threads (ntAlarm), stopped by pdExit.
void terminateAlarmThreads(void);
void initAlarmThreads(void);
void waitForWakeup(void);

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
