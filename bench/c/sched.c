/* The scheduler simulation: thirty tasks of three kinds on one processor, a
   ready heap by virtual run time and a sleep heap by wake time. Each kind
   runs through its own function and each heap orders through its own
   function, as the dynamic sends on the other side do; tasks are allocated
   when they start and freed when they end. */
#include "bench.h"

typedef struct Task Task;
typedef struct Sched Sched;
struct Task {
  void (*runOn)(Task *, Sched *);
  /* work is the units still to run, and vruntime the units used times the kind's weight, raised to
     the floor where needed. */
  long kind, id, work, vruntime, wakeTime;
};
/* A binary heap with the first task at the root. Nodes count from 1 while the array counts from 0:
   node i is items[i - 1], its parent is node i / 2 and its children are nodes 2i and 2i + 1. */
typedef struct Heap {
  int (*before)(const Task *, const Task *);
  Task **items;
  long size, capacity;
} Heap;
struct Sched {
  long seed, clock, floor, nextId, checksum;
  Heap ready, sleeping;
};

/* Ids are unique, so ties have one fixed order and the checksum does not depend on the heap's
   layout. */
static int readyBefore(const Task *a, const Task *b) {
  return a->vruntime < b->vruntime || (a->vruntime == b->vruntime && a->id < b->id);
}
static int sleepBefore(const Task *a, const Task *b) {
  return a->wakeTime < b->wakeTime || (a->wakeTime == b->wakeTime && a->id < b->id);
}

static void heapInit(Heap *h, int (*before)(const Task *, const Task *)) {
  h->before = before;
  h->capacity = 64;
  h->size = 0;
  h->items = malloc(sizeof(Task *) * h->capacity);
}
static void heapAdd(Heap *h, Task *t) {
  if (h->size == h->capacity) {
    h->capacity *= 2;
    h->items = realloc(h->items, sizeof(Task *) * h->capacity);
  }
  long i = ++h->size;
  /* Parents that come after t move down, and t is written once, into the final gap. */
  while (i > 1 && h->before(t, h->items[i / 2 - 1])) {
    h->items[i - 1] = h->items[i / 2 - 1];
    i /= 2;
  }
  h->items[i - 1] = t;
}
/* The heap must not be empty. The last item is taken out and sinks from the root to its place. */
static Task *heapRemoveFirst(Heap *h) {
  Task *top = h->items[0], *last = h->items[h->size - 1];
  h->size--;
  if (h->size > 0) {
    long i = 1, child;
    while ((child = i * 2) <= h->size) {
      /* Since child counts from 1, items[child] is the right sibling; the earlier of the two moves
         up. */
      if (child < h->size && h->before(h->items[child], h->items[child - 1])) child++;
      if (!h->before(h->items[child - 1], last)) break;
      h->items[i - 1] = h->items[child - 1];
      i = child;
    }
    h->items[i - 1] = last;
  }
  return top;
}

static long randomNext(Sched *s, long n) {
  /* The seed stays below 65537; from 42 the first step gives 42 * 75 + 74 = 3224. */
  s->seed = (s->seed * 75 + 74) % 65537;
  return s->seed % n;
}
/* Answers the units really used, by which the caller advances the clock: with 3 units left and a
   slice of 4, that is 3. */
static long taskRun(Task *t, long units, long weight) {
  long used = t->work < units ? t->work : units;
  t->work -= used;
  t->vruntime += used * weight;
  return used;
}

static void spawn(Sched *s, long kind);
static void finish(Sched *s, Task *t) {
  s->checksum = (s->checksum + (t->id % 1000) * (s->clock % 1000) + 1) % 1000000;
  /* The successor has the same kind, so the number of tasks stays at thirty. t is freed last
     because its kind is still read here, and callers must not touch it afterwards. */
  spawn(s, t->kind);
  free(t);
}
static void sleepFor(Sched *s, Task *t, long units) {
  t->wakeTime = s->clock + units;
  heapAdd(&s->sleeping, t);
}

static void cpuRun(Task *t, Sched *s) {
  s->clock += taskRun(t, 4, 1);
  if (t->work == 0) finish(s, t);
  else heapAdd(&s->ready, t);
}
static void ioRun(Task *t, Sched *s) {
  s->clock += taskRun(t, 1, 2);
  if (t->work == 0) finish(s, t);
  else sleepFor(s, t, randomNext(s, 7) + 1);
}
static void periodicRun(Task *t, Sched *s) {
  s->clock += taskRun(t, 2, 3);
  /* Sleeps until the next multiple of 10: at clock 23 for 7 units, at clock 30 for a full 10. */
  if (t->work == 0) finish(s, t);
  else sleepFor(s, t, 10 - s->clock % 10);
}
static void (*const runs[3])(Task *, Sched *) = {cpuRun, ioRun, periodicRun};

static void spawn(Sched *s, long kind) {
  Task *t = malloc(sizeof(Task));
  t->runOn = runs[kind];
  t->kind = kind;
  t->id = ++s->nextId;
  t->work = randomNext(s, 50) + 1;
  t->vruntime = s->floor;
  t->wakeTime = 0;
  heapAdd(&s->ready, t);
}

static void step(Sched *s) {
  while (s->sleeping.size > 0 && s->sleeping.items[0]->wakeTime <= s->clock) {
    Task *t = heapRemoveFirst(&s->sleeping);
    /* A sleeper's virtual time stood still; without this it would hold the processor until it
       caught up with the others. */
    if (t->vruntime < s->floor) t->vruntime = s->floor;
    heapAdd(&s->ready, t);
  }
  if (s->ready.size == 0) {
    /* Nothing is ready, so the clock jumps to the earliest wake time, using up this step. A
       sleeper must exist, because an ended task is replaced at once. */
    s->clock = s->sleeping.items[0]->wakeTime;
    return;
  }
  Task *t = heapRemoveFirst(&s->ready);
  /* The floor cannot go back, since no ready task lies below it. */
  s->floor = t->vruntime;
  t->runOn(t, s);
}

static long benchRun(long n) {
  Sched s = {42, 0, 0, 0, 0, {0}, {0}};
  heapInit(&s.ready, readyBefore);
  heapInit(&s.sleeping, sleepBefore);
  for (long i = 1; i <= 30; i++) spawn(&s, i % 3);
  for (long i = 0; i < n; i++) step(&s);
  return s.checksum;
}
