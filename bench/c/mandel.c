/*
 * Counts the points of a size by size grid, from -1.5 to 0.5 and from -1 to 1, that pass 50 checks
 * against radius 2.
 */
#include "bench.h"
static long benchRun(long size) {
  long count = 0;
  for (long y = 0; y < size; y++) {
    double ci = (2.0 * (double)y / (double)size) - 1.0;
    for (long x = 0; x < size; x++) {
      double cr = (2.0 * (double)x / (double)size) - 1.5;
      double zr = 0.0, zi = 0.0;
      int iter = 0;
      while (iter < 50 && (zr * zr) + (zi * zi) <= 4.0) {
        double tr = (zr * zr) - (zi * zi) + cr;
        /* zi needs the old zr, so the new real part waits in tr. */
        zi = (2.0 * zr * zi) + ci;
        zr = tr;
        iter++;
      }
      if (iter == 50) count++;
    }
  }
  return count;
}
