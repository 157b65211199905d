/*
 * Appends the numbers 1 to n, each with a comma, to a doubling buffer, then sums its bytes.
 */
#include "bench.h"
#include <string.h>
static long benchRun(long n) {
  size_t cap = 16, len = 0;
  char *s = malloc(cap);
  for (long i = 1; i <= n; i++) {
    char digits[24];
    /* k leaves out the terminating zero, which is not copied. */
    int k = snprintf(digits, sizeof digits, "%ld,", i);
    if (len + (size_t)k > cap) {
      while (len + (size_t)k > cap) cap *= 2;
      s = realloc(s, cap);
    }
    memcpy(s + len, digits, (size_t)k);
    len += (size_t)k;
  }
  long sum = (long)len;
  for (size_t i = 0; i < len; i++) sum = (sum + (unsigned char)s[i]) % 1000000;
  free(s);
  return sum;
}
