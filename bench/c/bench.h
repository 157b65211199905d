/* Shared by the C twins of the benchmark programs: each takes the size as its
   argument and prints the checksum, then the microseconds the work took. */
#ifndef BENCH_H
#define BENCH_H
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long benchRun(long n);

static long long benchMicros(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s size\n", argv[0]);
    return 2;
  }
  long n = atol(argv[1]);
  long long t0 = benchMicros();
  long r = benchRun(n);
  long long t1 = benchMicros();
  printf("%ld\n%lld\n", r, t1 - t0);
  return 0;
}
#endif
