/* Eight receivers cycling over KINDS classes; each send is an indirect call
   through the receiver's class, as a dynamic send is. */
typedef struct Shape { long (*weight)(void); } Shape;
#define W(k) static long weight##k(void) { return k; }
W(1) W(2) W(3) W(4) W(5) W(6) W(7) W(8)
static long (*const weights[8])(void) = {weight1, weight2, weight3, weight4,
                                          weight5, weight6, weight7, weight8};
static long benchRun(long n) {
  Shape shapes[8];
  for (int i = 0; i < 8; i++) shapes[i].weight = weights[i % KINDS];
  Shape *volatile table = shapes; /* keeps the calls indirect */
  long sum = 0;
  for (long pass = 1; pass <= n; pass++) {
    for (int i = 0; i < 8; i++) sum += table[i].weight();
    sum %= 999983;
  }
  return sum;
}
