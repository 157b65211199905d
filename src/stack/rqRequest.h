// Engine requests: work that the engine thread does at its next safe point.
#pragma once
#include <cstdint>

enum EngineRequest : int {
  rqInput = 0,
  rqTimer = 1,
  rqUserPoll = 2,
  rqChildStatus = 3,
  rqThreadedCalls = 4,
  rqSignalSemaphores = 5,
  rqScavenge = 6,
  rqCompactLargeSpace = 7,
  rqLowSpace = 8,
  rqProcessSwitch = 9,
  numEngineRequests = 10,
};

extern "C" {
extern uint32_t requestCounts[numEngineRequests];
extern uint32_t ackCounts[numEngineRequests];
extern uint32_t anyReq;
extern uint32_t anyAck;
extern uint32_t stackLimit;

void setRequest(int n);
int isRequested(int n);
void clearRequest(int n);
int anyAsyncRequests(void);
}
