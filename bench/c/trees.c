/*
 * Builds, counts and frees complete binary trees while one tree of the full depth stays allocated.
 */
#include "bench.h"
typedef struct Tree { struct Tree *left, *right; } Tree;
static Tree *bottomUp(long depth) {
  Tree *t = malloc(sizeof(Tree));
  t->left = depth ? bottomUp(depth - 1) : NULL;
  t->right = depth ? bottomUp(depth - 1) : NULL;
  return t;
}
/* A node has two children or none, so testing left is enough. */
static long check(Tree *t) { return t->left ? 1 + check(t->left) + check(t->right) : 1; }
static void release(Tree *t) {
  if (t->left) { release(t->left); release(t->right); }
  free(t);
}
static long benchRun(long maxDepth) {
  Tree *longLived = bottomUp(maxDepth);
  long sum = 0;
  for (long depth = 4; depth <= maxDepth; depth += 2) {
    /* Deeper trees are built fewer times: with maxDepth 10, depth 4 gives 1024 trees of 31 nodes
       and depth 10 gives 16. */
    long iterations = 1L << (maxDepth - depth + 4);
    for (long i = 1; i <= iterations; i++) {
      Tree *t = bottomUp(depth);
      sum += check(t);
      release(t);
    }
  }
  sum += check(longLived);
  release(longLived);
  return sum;
}
