// Memory policy: the low-space limit that old-space allocation checks.
#pragma once
#include <cstdint>

extern "C" {
extern uint32_t lowSpaceLimit;  // bytes; 0 = off
}
