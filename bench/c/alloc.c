/*
 * Times n malloc and free pairs; the pointer is volatile, so the compiler must store and reload
 * it.
 */
#include "bench.h"
typedef struct Pair { long left, right; } Pair;
static long benchRun(long n) {
  long sum = 0;
  for (long i = 1; i <= n; i++) {
    Pair *volatile p = malloc(sizeof(Pair)); /* short-lived: freed at once */
    p->left = i;
    p->right = 3;
    sum = (sum + p->left + p->right) % 1000000;
    free(p);
  }
  return sum;
}
