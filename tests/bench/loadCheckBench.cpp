// The cost of the load check: loads an image (e.g. one of a million objects
// made by quelmar-build) and times both steps of the check again on the
// loaded heap, best of five.
//
//   quelmar-loadcheck-bench image.im
#include <cstdio>
#include <ctime>

#include "ext/exError.h"
#include "mman/mmLoad.h"
#include "mman/mmVerify.h"
#include "plat/platform.h"

static double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s image.im\n", argv[0]);
    return 2;
  }
  initError();
  pdInitPlatform();
  double start = now();
  if (!loadImageFile(argv[1])) return 1;
  double loaded = now() - start, best = 1e9;
  for (int round = 0; round < 5; round++) {
    double t = now();
    const char *e = verifyLoadedHeapStructure(0);
    if (!e) e = verifyLoadedHeapRoots();
    t = now() - t;
    if (e) {
      fprintf(stderr, "damaged: %s\n", e);
      return 1;
    }
    if (t < best) best = t;
  }
  printf("load %.1f ms, load check %.1f ms\n", loaded, best);
  return 0;
}
