// Engine requests: work that the engine thread does at its next safe point.
#pragma once
#include <cstdint>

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

using RequestServer = void (*)(void);

extern "C" {
extern volatile uint32_t requestCounts[requestCount];
extern volatile uint32_t ackCounts[requestCount];
extern volatile uint32_t anyReq;
extern volatile uint32_t anyAck;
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
