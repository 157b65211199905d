// The code zone's services that other parts use before the translator exists.
#pragma once
#include <cstdint>

using TAbortFn = void (*)(const char *message, const char *sourcePath, int line);

extern "C" {
// Memory that lives as long as the engine, from the code zone's permanent area.
void *nMethodPermAlloc(uint32_t bytes);
// The translator's abort routine: reports and does not return.
extern TAbortFn TAbortFunc;
}
