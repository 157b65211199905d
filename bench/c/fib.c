/*
 * Times double recursion; the result counts the calls made, so fib(2) is 3.
 */
#include "bench.h"
static long fib(long n) { return n < 2 ? 1 : fib(n - 1) + fib(n - 2) + 1; }
static long benchRun(long n) { return fib(n); }
