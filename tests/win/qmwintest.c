/* A Windows DLL that the Windows call-out tests load and call: functions of
   every kind in both conventions (cdecl and stdcall), structures by value
   and by pointer and as results of 3, 8 and 12 bytes, a function that
   writes through a null pointer, last-error and errno results, functions
   that call back (nested, through qsort, from a thread the DLL creates, a
   stdcall callback answering a large structure with the stack measured), a
   caller of COM methods and a COM object of its own. */
#include <windows.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define QM_EXPORT __declspec(dllexport)

struct qm_point { int32_t x, y; };
struct qm_triple { int32_t a, b, c; };
struct qm_rgb { uint8_t r, g, b; };

QM_EXPORT int8_t qm_neg_i8(int8_t v) { return (int8_t)-v; }
QM_EXPORT uint16_t qm_inc_u16(uint16_t v) { return (uint16_t)(v + 1); }
QM_EXPORT int32_t qm_add_i32(int32_t a, int32_t b) { return a + b; }
QM_EXPORT int32_t __stdcall qm_add_i32_std(int32_t a, int32_t b) { return a + b; }
QM_EXPORT int64_t qm_add_i64(int64_t a, int64_t b) { return a + b; }
QM_EXPORT int64_t __stdcall qm_add_i64_std(int64_t a, int64_t b) { return a + b; }
QM_EXPORT float qm_mul_f(float a, float b) { return a * b; }
QM_EXPORT double __stdcall qm_mul_d_std(double a, double b) { return a * b; }
QM_EXPORT double qm_mixed(int8_t a, double b, int64_t c, float d, uint16_t e) {
  return a + b + (double)c + d + e;
}

QM_EXPORT struct qm_point qm_point_make(int32_t x, int32_t y) {
  struct qm_point p = {x, y};
  return p;
}
QM_EXPORT struct qm_point __stdcall qm_point_make_std(int32_t x, int32_t y) {
  struct qm_point p = {x, y};
  return p;
}
QM_EXPORT struct qm_triple qm_triple_make(int32_t a) {
  struct qm_triple t = {a, 2 * a, 3 * a};
  return t;
}
QM_EXPORT struct qm_rgb qm_rgb_make(int32_t r) {
  struct qm_rgb c = {(uint8_t)r, (uint8_t)(r + 1), (uint8_t)(r + 2)};
  return c;
}
QM_EXPORT int32_t qm_point_sum(struct qm_point p) { return p.x * 10 + p.y; }
QM_EXPORT int32_t __stdcall qm_point_sum_after_std(int32_t k, struct qm_point p, int32_t m) {
  return k * 1000 + p.x * 10 + p.y + m * 100000;
}
QM_EXPORT int32_t qm_point_sum_ref(const struct qm_point *p) { return p->x * 10 + p->y; }

/* Writes through a null pointer. */
QM_EXPORT int32_t qm_crash(int32_t v) {
  volatile int32_t *p = (volatile int32_t *)(uintptr_t)0;
  *p = v;
  return v;
}
/* Answers 0 with the thread's last error set. */
QM_EXPORT uint32_t qm_last_error(uint32_t e) {
  SetLastError(e);
  return 0;
}
QM_EXPORT int32_t qm_fail_errno(int32_t e) {
  errno = e;
  return -1;
}

/* Callbacks. */
typedef int32_t (*qm_binary)(int32_t, int32_t);
typedef int32_t(__stdcall *qm_binary_std)(int32_t, int32_t);
typedef double (*qm_unary_d)(double);
typedef struct qm_point (*qm_point_fn)(int32_t);
typedef struct qm_triple (*qm_triple_fn)(int32_t);

QM_EXPORT int32_t qm_apply(qm_binary f, int32_t a, int32_t b) { return f(a, b); }
QM_EXPORT int32_t qm_apply_std(qm_binary_std f, int32_t a, int32_t b) {
  /* Called twice: a callee that popped the wrong count would show here. */
  int32_t first = f(a, b);
  return first + f(b, a);
}
QM_EXPORT double qm_apply_d(qm_unary_d f, double x) { return f(x) + 0.5; }
QM_EXPORT int32_t qm_apply_point(qm_point_fn f, int32_t k) {
  struct qm_point p = f(k);
  return p.x * 10 + p.y;
}
QM_EXPORT int32_t qm_apply_triple(qm_triple_fn f, int32_t k) {
  struct qm_triple t = f(k);
  return t.a * 100 + t.b * 10 + t.c;
}
/* A stdcall function answering a 12-byte structure takes the address for
   it as a hidden first argument and pops that word with its own. These call
   f(k) (and a COM method(this, k)) and answer how many bytes the callee
   left on the stack: 0 when it popped all it was given. The structure lands
   in out; the callee answers its address in EAX, stored in *answered.

   qm_call_left(fn, n, words, answered) pushes words[n-1] .. words[0],
   calls fn and measures the stack pointer against the one from before the
   pushes (a compiler's own call would paper over a wrong pop, or fault). */
int32_t qm_call_left(void *fn, int32_t n, const int32_t *words, void **answered);
__asm__(
    ".text\n"
    ".globl _qm_call_left\n"
    "_qm_call_left:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  movl %esp, %esi\n"
    "  movl 12(%ebp), %ecx\n"
    "  movl 16(%ebp), %edx\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%edx,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  movl 20(%ebp), %ecx\n"
    "  movl %eax, (%ecx)\n"
    "  movl %esi, %eax\n"
    "  subl %esp, %eax\n"
    "  movl %esi, %esp\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

QM_EXPORT int32_t qm_std_triple_left(void *f, int32_t k, struct qm_triple *out, void **answered) {
  const int32_t words[] = {(int32_t)(uintptr_t)out, k};
  return qm_call_left(f, 2, words, answered);
}
QM_EXPORT int32_t qm_com_triple_left(void *object, int32_t slot, int32_t k, struct qm_triple *out,
                                     void **answered) {
  const int32_t words[] = {(int32_t)(uintptr_t)out, (int32_t)(uintptr_t)object, k};
  return qm_call_left((*(void ***)object)[slot], 3, words, answered);
}
/* Sorts n int32 values with the comparison given. */
QM_EXPORT void qm_sort(int32_t *values, int32_t n, int(__cdecl *compare)(const void *, const void *)) {
  qsort(values, (size_t)n, sizeof(int32_t), compare);
}

struct qm_thread_call {
  qm_binary f;
  int32_t a, b, result;
};
static DWORD WINAPI qm_thread_body(LPVOID p) {
  struct qm_thread_call *c = (struct qm_thread_call *)p;
  c->result = c->f(c->a, c->b);
  return 0;
}
/* Calls f from a thread the DLL creates and waits for it. */
QM_EXPORT int32_t qm_apply_on_thread(qm_binary f, int32_t a, int32_t b) {
  struct qm_thread_call c = {f, a, b, -1};
  HANDLE h = CreateThread(NULL, 0, qm_thread_body, &c, 0, NULL);
  if (!h) return -2;
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return c.result;
}
/* Calls f(a, b) after ms milliseconds from a thread of its own, which it
   does not wait for; answers 0, or -1 when the thread cannot be made. */
struct qm_later {
  qm_binary f;
  int32_t ms, a, b;
};
static DWORD WINAPI qm_later_body(LPVOID p) {
  struct qm_later *l = (struct qm_later *)p;
  Sleep((DWORD)l->ms);
  l->f(l->a, l->b);
  free(l);
  return 0;
}
QM_EXPORT int32_t qm_call_later(qm_binary f, int32_t ms, int32_t a, int32_t b) {
  struct qm_later *l = (struct qm_later *)malloc(sizeof *l);
  HANDLE h;
  if (!l) return -1;
  l->f = f;
  l->ms = ms;
  l->a = a;
  l->b = b;
  h = CreateThread(NULL, 0, qm_later_body, l, 0, NULL);
  if (!h) {
    free(l);
    return -1;
  }
  CloseHandle(h);
  return 0;
}
/* A named event private to the process (the name gets its id, so that runs
   sharing a wine session do not meet), manual-reset. */
static HANDLE qm_event(const char *name) {
  char full[128];
  snprintf(full, sizeof full, "%.100s-%lu", name, (unsigned long)GetCurrentProcessId());
  return CreateEventA(NULL, TRUE, FALSE, full);
}
/* Blocks until the event named is set (for threaded calls). */
QM_EXPORT int32_t qm_wait_event(const char *name, int32_t value) {
  HANDLE e = qm_event(name);
  if (!e) return -1;
  WaitForSingleObject(e, INFINITE);
  CloseHandle(e);
  return value;
}
/* Sets the event named. Its handle stays open, so that the event outlives
   the call: a set that comes before the waiter has made the event is kept
   (an event whose last handle is closed is gone, and the waiter would make
   a new one and wait for ever). */
QM_EXPORT int32_t qm_set_event(const char *name) {
  HANDLE e = qm_event(name);
  if (!e) return -1;
  SetEvent(e);
  return 0;
}

/* COM: calls method slot of an object with one argument (stdcall, this
   first), as a COM client would; and from another thread. */
typedef int32_t(__stdcall *qm_method1)(void *self, int32_t a);
typedef double(__stdcall *qm_method_d)(void *self, double a);
QM_EXPORT int32_t qm_com_call(void *object, int32_t slot, int32_t a) {
  void **vtable = *(void ***)object;
  return ((qm_method1)vtable[slot])(object, a);
}
QM_EXPORT double qm_com_call_d(void *object, int32_t slot, double a) {
  void **vtable = *(void ***)object;
  return ((qm_method_d)vtable[slot])(object, a);
}
struct qm_com_thread {
  void *object;
  int32_t slot, a, result;
};
static DWORD WINAPI qm_com_thread_body(LPVOID p) {
  struct qm_com_thread *c = (struct qm_com_thread *)p;
  c->result = qm_com_call(c->object, c->slot, c->a);
  return 0;
}
QM_EXPORT int32_t qm_com_call_on_thread(void *object, int32_t slot, int32_t a) {
  struct qm_com_thread c = {object, slot, a, 0};
  HANDLE h = CreateThread(NULL, 0, qm_com_thread_body, &c, 0, NULL);
  if (!h) return -2;
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return c.result;
}
/* An object laid out as the engine's implemented COM objects are: the
   virtual table, then the object-table index of the implementation. */
QM_EXPORT void *qm_com_object(void *vtable, int32_t index) {
  void **o = (void **)malloc(2 * sizeof(void *));
  o[0] = vtable;
  o[1] = (void *)(uintptr_t)index;
  return o;
}
