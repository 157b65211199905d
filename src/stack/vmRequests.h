// Engine requests: work that the engine thread does at its next safe point.
#pragma once
#include <cstdint>

// The request numbers differ between the platforms: code names them, never
// writes the numbers. Windows has no signals, so no signal-Semaphore request.
#ifdef _WIN32
enum EngineRequest : int {
  reqInput = 0,
  reqTimer = 1,
  reqUserPoll = 2,
  reqChildStatus = 3,
  reqThreadedCalls = 4,
  reqScavenge = 5,
  reqCompactLargeSpace = 6,
  reqLowSpace = 7,
  reqProcessSwitch = 8,
  requestCount = 9,
};
#else
enum EngineRequest : int {
  reqInput = 0,
  reqTimer = 1,
  reqUserPoll = 2,
  reqChildStatus = 3,
  reqThreadedCalls = 4,
  reqSignalSemaphores = 5,
  reqScavenge = 6,
  reqCompactLargeSpace = 7,
  reqLowSpace = 8,
  reqProcessSwitch = 9,
  requestCount = 10,
};
#endif

using RequestServer = void (*)(void);

extern "C" {
#ifdef _WIN32
// One word, bit n set while request n is pending (platpc/ntRequest).
int anyRequests(void);
#else
// A counter per request and its acknowledged copy; a request is pending while
// they differ (stack/vmRequests).
extern volatile uint32_t requestCounts[requestCount];
extern volatile uint32_t ackCounts[requestCount];
extern volatile uint32_t anyReq;
extern volatile uint32_t anyAck;
// Whether any request is pending: the next safe point must serve requests.
inline int anyRequests(void) { return anyReq != anyAck; }
#endif
// Every stack check of translated code compares ESP with it; -1 traps.
extern volatile uint32_t stackLimit;
// The server of each request; an entry left null is acknowledged and skipped.
extern RequestServer requestServers[requestCount];
extern void (*userPollHandler)(void);

void setRequest(int n);
void asyncSetRequest(int n, int wakeKind, int force);
int isRequested(int n);
void clearRequest(int n);
int anyAsyncRequests(void);
void handleAsyncRequests(void);
void handleRequests(void);
}
