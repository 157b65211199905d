/* A small C library that the call-out tests load and call: one function
   per argument and result kind, structures by value and by reference,
   strings, errno, a function that faults, and functions that call back the
   function pointers they are given. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct qm_point { int32_t x, y; };
struct qm_triple { int32_t a, b, c; };

int8_t qm_neg_i8(int8_t v) { return (int8_t)-v; }
uint8_t qm_inc_u8(uint8_t v) { return (uint8_t)(v + 1); }
int16_t qm_neg_i16(int16_t v) { return (int16_t)-v; }
uint16_t qm_inc_u16(uint16_t v) { return (uint16_t)(v + 1); }
int32_t qm_add_i32(int32_t a, int32_t b) { return a + b; }
uint32_t qm_inc_u32(uint32_t v) { return v + 1; }
int64_t qm_add_i64(int64_t a, int64_t b) { return a + b; }
uint64_t qm_shl_u64(uint64_t v, int32_t n) { return v << n; }
float qm_mul_f(float a, float b) { return a * b; }
double qm_mul_d(double a, double b) { return a * b; }
int32_t qm_not(int32_t b) { return !b; }
int64_t qm_bool64(int64_t b) { return b ? 0 : 1; }
/* Every width in one call: the argument words must line up. */
double qm_mixed(int8_t a, double b, int64_t c, float d, uint16_t e) { return a + b + (double)c + d + e; }
int32_t qm_sum8(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

const char *qm_greeting(void) { return "hello from C"; }
int32_t qm_strlen(const char *s) { return (int32_t)strlen(s); }
/* Writes into the buffer it is given. */
void qm_fill(char *buffer, int32_t n, int32_t c) { memset(buffer, c, (size_t)n); }

struct qm_point qm_point_make(int32_t x, int32_t y) {
  struct qm_point p = {x, y};
  return p;
}
struct qm_triple qm_triple_make(int32_t a) {
  struct qm_triple t = {a, 2 * a, 3 * a};
  return t;
}
int32_t qm_point_sum(struct qm_point p) { return p.x * 10 + p.y; }
int32_t qm_point_sum_after(int32_t k, struct qm_point p, int32_t m) { return k * 1000 + p.x * 10 + p.y + m * 100000; }
int32_t qm_point_sum_ref(const struct qm_point *p) { return p->x * 10 + p->y; }
void qm_point_scale(struct qm_point *p, int32_t k) {
  p->x *= k;
  p->y *= k;
}

int32_t qm_fail_with(int32_t e) {
  errno = e;
  return -1;
}
int32_t qm_crash(int32_t v) {
  volatile int32_t *p = (volatile int32_t *)(uintptr_t)v;
  return *p;
}

/* Calls back. */
int32_t qm_apply_i(int32_t (*f)(int32_t, int32_t), int32_t a, int32_t b) { return f(a, b) + 1; }
double qm_apply_d(double (*f)(double, int8_t), double x) { return f(x, -3) * 2; }
int64_t qm_apply_i64(int64_t (*f)(int64_t), int64_t x) { return f(x); }
struct qm_point qm_apply_point(struct qm_point (*f)(int32_t), int32_t v) { return f(v); }
int32_t qm_apply_twice(int32_t (*f)(int32_t), int32_t v) { return f(f(v)); }
/* Calls back and keeps the answer, for a caller that is gone by then. */
static volatile int32_t keptAnswer;
int32_t qm_apply_kept(int32_t (*f)(int32_t, int32_t), int32_t a, int32_t b) { return keptAnswer = f(a, b); }
int32_t qm_kept_answer(void) { return keptAnswer; }

/* Call back first, then read what they were given: the bytes must still
   be where they were when the call began. */
int32_t qm_strlen_after(const char *s, int32_t (*f)(int32_t)) {
  f(0);
  return (int32_t)strlen(s) * 1000 + (int32_t)(unsigned char)s[0];
}
int32_t qm_sum_after(const uint8_t *bytes, int32_t n, int32_t (*f)(int32_t)) {
  int32_t sum = 0;
  f(0);
  for (int32_t i = 0; i < n; i++) sum += bytes[i];
  return sum;
}

/* Blocks until a byte can be read from the descriptor (a pipe the test
   writes to when it chooses); answers the byte, or -1. */
#include <pthread.h>
#include <unistd.h>
int32_t qm_read_byte(int32_t fd) {
  unsigned char c;
  return read(fd, &c, 1) == 1 ? c : -1;
}

/* Computes for ever (until qm_stop_spinning, which the tests never call):
   qm_turns tells how far it got, and stops growing once the call has been
   abandoned. */
static volatile int32_t spinStop;
static volatile uint32_t spinTurns;
int32_t qm_spin_forever(void) {
  while (!spinStop) spinTurns++;
  return (int32_t)spinTurns;
}
int32_t qm_turns(void) { return (int32_t)(spinTurns & 0x1fffffff); }
void qm_stop_spinning(void) { spinStop = 1; }

/* Calls back from threads it makes: each of n threads calls f(i) for i in
   0 .. count-1 and adds up the answers; answers the total of all threads.
   Optionally calls f on the calling thread first (with -1). */
struct qm_caller {
  int32_t (*f)(int32_t);
  int32_t count;
  int64_t total;
};
static void *qm_caller_main(void *argument) {
  struct qm_caller *c = argument;
  for (int32_t i = 0; i < c->count; i++) c->total += c->f(i);
  return 0;
}
int64_t qm_thread_callbacks(int32_t (*f)(int32_t), int32_t threads, int32_t count) {
  struct qm_caller callers[64];
  pthread_t ids[64];
  int64_t total = 0;
  if (threads > 64) return -1;
  for (int32_t t = 0; t < threads; t++) {
    callers[t].f = f;
    callers[t].count = count;
    callers[t].total = 0;
    if (pthread_create(&ids[t], 0, qm_caller_main, &callers[t]) != 0) return -2;
  }
  for (int32_t t = 0; t < threads; t++) {
    pthread_join(ids[t], 0);
    total += callers[t].total;
  }
  return total;
}

/* Calls f(value) after ms milliseconds from a thread of its own, which it
   does not wait for; answers 0, or -1 when the thread cannot be made. */
struct qm_later {
  int32_t (*f)(int32_t);
  int32_t ms, value;
};
static void *qm_later_main(void *p) {
  struct qm_later *l = p;
  usleep((useconds_t)l->ms * 1000);
  l->f(l->value);
  free(l);
  return 0;
}
int32_t qm_call_later(int32_t (*f)(int32_t), int32_t ms, int32_t value) {
  struct qm_later *l = malloc(sizeof *l);
  pthread_t id;
  if (!l) return -1;
  l->f = f;
  l->ms = ms;
  l->value = value;
  if (pthread_create(&id, 0, qm_later_main, l) != 0) {
    free(l);
    return -1;
  }
  pthread_detach(id);
  return 0;
}

/* Calls back from n threads at once (small stacks; all start together after
   a barrier, so that every callback is outstanding at the same time):
   thread i calls f(i) once; answers the total, or -1 when the threads
   cannot be made. */
#include <stdlib.h>
struct qm_crowd {
  int32_t (*f)(int32_t);
  pthread_barrier_t barrier;
  int64_t total;
  int32_t next;
};
static void *qm_crowd_main(void *argument) {
  struct qm_crowd *c = argument;
  int32_t i = __atomic_fetch_add(&c->next, 1, __ATOMIC_SEQ_CST);
  int32_t r;
  pthread_barrier_wait(&c->barrier);
  r = c->f(i);
  __atomic_add_fetch(&c->total, r, __ATOMIC_SEQ_CST);
  return 0;
}
int64_t qm_crowd_callbacks(int32_t (*f)(int32_t), int32_t n) {
  struct qm_crowd c;
  pthread_t *ids = malloc(sizeof(pthread_t) * (size_t)n);
  pthread_attr_t attr;
  int32_t made = 0;
  if (!ids) return -1;
  c.f = f;
  c.total = 0;
  c.next = 0;
  pthread_barrier_init(&c.barrier, 0, (unsigned)n);
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  while (made < n && pthread_create(&ids[made], &attr, qm_crowd_main, &c) == 0) made++;
  pthread_attr_destroy(&attr);
  if (made < n) abort(); /* the made threads wait at the barrier for ever */
  for (int32_t t = 0; t < n; t++) pthread_join(ids[t], 0);
  pthread_barrier_destroy(&c.barrier);
  free(ids);
  return c.total;
}

/* Functions that take and answer object words, as primitives 394 and 375
   call them: SmallIntegers are value * 4 + 3. A 0 answer fails the call. */
static int32_t qm_small(uint32_t w, int *ok) {
  if ((w & 3) != 3) *ok = 0;
  return (int32_t)w >> 2;
}
uint32_t qm_oop_add(uint32_t receiver, uint32_t a, uint32_t b) {
  int ok = 1;
  int32_t sum = qm_small(a, &ok) + qm_small(b, &ok);
  (void)receiver;
  return ok ? (uint32_t)(sum * 4 + 3) : 0;
}
/* function(method, receiver, count, arguments in source order): the
   arguments weighted by position, 1, 2, 3, ... */
uint32_t qm_prim_call(uint32_t method, uint32_t receiver, int32_t count, const uint32_t *args) {
  int ok = 1;
  int32_t sum = 0;
  (void)method;
  (void)receiver;
  for (int32_t i = 0; i < count; i++) sum += (i + 1) * qm_small(args[i], &ok);
  return ok ? (uint32_t)(sum * 4 + 3) : 0;
}
/* The x87 control word the function runs with. */
int32_t qm_fpu_control_word(void) {
  uint16_t word;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}
