// Raising and acknowledging engine requests. Raising is three plain stores
// (no lock): signal handlers and other threads raise, only the engine thread
// acknowledges. Serving the requests (handleRequests) comes with the stack
// zone and the request servers.
#include "stack/rqRequest.h"

uint32_t requestCounts[numEngineRequests];
uint32_t ackCounts[numEngineRequests];
uint32_t anyReq = 0;
uint32_t anyAck = 0;
uint32_t stackLimit = 0;

void setRequest(int n) {
  requestCounts[n] += 1;
  anyReq += 1;
  stackLimit = (uint32_t)-1;
}

int isRequested(int n) { return ackCounts[n] != requestCounts[n]; }

void clearRequest(int n) { ackCounts[n] = requestCounts[n]; }

int anyAsyncRequests(void) {
  for (int n = rqInput; n <= rqSignalSemaphores; n++)
    if (isRequested(n)) return 1;
  return 0;
}
