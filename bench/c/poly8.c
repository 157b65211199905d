/*
 * Each of the eight receivers has its own target, so one pass adds 36.
 */
#include "bench.h"
#define KINDS 8
#include "poly.h"
