/*
 * Four targets repeat over the eight receivers: receivers 0 and 4 both call weight1.
 */
#include "bench.h"
#define KINDS 4
#include "poly.h"
