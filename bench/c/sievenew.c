/*
 * Runs the same sieve with an array allocated and freed in each pass.
 */
#include "bench.h"
#include "sieve.h"
static long benchRun(long n) {
  long sum = 0;
  for (long pass = 1; pass <= n; pass++) {
    char *flags = calloc(8191, 1);
    sum += sieve(flags);
    free(flags);
  }
  return sum;
}
