/*
 * Sieves one static array n times, so no allocation is timed.
 */
#include "bench.h"
#include "sieve.h"
static long benchRun(long n) {
  static char flags[8191];
  long sum = 0;
  for (long pass = 1; pass <= n; pass++) sum += sieve(flags);
  return sum;
}
