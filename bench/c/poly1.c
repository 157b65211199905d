/*
 * All eight receivers call the same function, weight1, so the call target does not vary.
 */
#include "bench.h"
#define KINDS 1
#include "poly.h"
