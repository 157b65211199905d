/* The classic 8190-flag sieve over odd numbers, as in BenchSieve. */
static long sieve(char *flags) {
  long count = 0;
  for (long i = 1; i <= 8190; i++) flags[i] = 1;
  for (long i = 1; i <= 8190; i++)
    if (flags[i]) {
      long prime = i + i + 1;
      for (long k = i + prime; k <= 8190; k += prime) flags[k] = 0;
      count++;
    }
  return count;
}
