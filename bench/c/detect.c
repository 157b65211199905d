/*
 * Times a linear search that calls its test through a function pointer for each element, over the
 * values 1 to 100.
 */
#include "bench.h"
/* The search runs through a callback, as the block does. */
static long detect(const long *items, long size, int (*test)(long, long), long arg, long none) {
  for (long i = 0; i < size; i++)
    if (test(items[i], arg)) return items[i];
  return none;
}
static int equals(long e, long target) { return e == target; }
static long benchRun(long n) {
  long items[100];
  for (long i = 0; i < 100; i++) items[i] = i + 1;
  int (*volatile test)(long, long) = equals;
  long sum = 0;
  for (long i = 1; i <= n; i++) {
    /* Targets run from 1 to 101: i = 100 gives 101, which is absent, so all 100 items are tested
       and 0 is added. */
    long target = i % 101 + 1;
    sum = (sum + detect(items, 100, test, target, 0)) % 1000000;
  }
  return sum;
}
