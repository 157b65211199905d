/*
 * Fills a dictionary and a set with n keys each, then looks up 1 to n in both. Key 0 marks an
 * empty slot, so it cannot be stored.
 */
#include "bench.h"
/* Open addressing with linear probing and doubling at 3/4 full, keyed by the
   integer itself, as the image's Dictionary and Set hash SmallIntegers. */
typedef struct Table { long *keys, *values; long capacity, tally; } Table;
static void init(Table *t, long capacity) {
  t->capacity = capacity;
  t->tally = 0;
  t->keys = calloc((size_t)capacity, sizeof(long));
  t->values = calloc((size_t)capacity, sizeof(long));
}
/* Answers the key's slot, or the empty slot where it belongs; the loop ends because put leaves
   free slots. In the set at capacity 32, key 34 starts at slot 2, finds key 2 there and settles in
   3. */
static long slotFor(const Table *t, long key) {
  long i = key % t->capacity;
  while (t->keys[i] != 0 && t->keys[i] != key) i = (i + 1) % t->capacity;
  return i;
}
static void put(Table *t, long key, long value);
static void grow(Table *t) {
  /* init overwrites both array pointers, so the old ones are kept for rehashing and freeing. */
  Table old = *t;
  init(t, old.capacity * 2);
  for (long i = 0; i < old.capacity; i++)
    if (old.keys[i]) put(t, old.keys[i], old.values[i]);
  free(old.keys);
  free(old.values);
}
static void put(Table *t, long key, long value) {
  long i = slotFor(t, key);
  if (t->keys[i] == 0) {
    t->keys[i] = key;
    if (++t->tally * 4 > t->capacity * 3) {
      /* Store the value before growing: grow copies it along, and i is stale afterwards. At
         capacity 32 the 25th key gets here, as 100 > 96. */
      t->values[i] = value;
      grow(t);
      return;
    }
  }
  t->values[i] = value;
}
static long benchRun(long n) {
  Table dict, set;
  init(&dict, 32);
  init(&set, 32);
  for (long i = 1; i <= n; i++) {
    put(&dict, i, i * 2);
    put(&set, i * 2, 0);
  }
  long sum = 0;
  for (long i = 1; i <= n; i++) {
    long d = slotFor(&dict, i);
    sum = (sum + (dict.keys[d] ? dict.values[d] : 0)) % 1000000;
    if (set.keys[slotFor(&set, i)]) sum++;
  }
  return sum;
}
