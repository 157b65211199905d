/* A library of user primitives: qmu_register (called once through a
   call-out) registers primitives from 10001 up, which work on their
   arguments through the engine's exported UP and oe functions. The engine
   binary provides those functions when it loads this library. */
#include <stdint.h>
#include <string.h>
#include <time.h>

typedef uint32_t Oop;

extern int UPaddPrimitive(int number, void *function, int argumentCount);
extern void *UPinstallErrorHandler(void (*handler)(int));
extern void UPReturn(Oop result) __attribute__((noreturn));
extern void UPfail(int code) __attribute__((noreturn));
extern int UPSTtoCint(Oop o);
extern Oop UPCtoSTint(int value);
extern Oop UPCtoSTdouble(double value);
extern Oop UPCtoSTchar(char value);
extern Oop UPCtoSTbool(int value);
extern double UPSTtoCdouble(Oop o);
extern void UPmustBeArrayOfInteger(Oop o);
extern void UPmustBeInteger(Oop o);
extern int UPindexVarSize(Oop o);
extern int UPintegerAt(Oop array, int index);
extern Oop UPallocByteArray(int fill, int size);
extern Oop UPallocArray(Oop fill, int size);
extern Oop UPallocString(int fill, int size);
extern int UPbyteAt(Oop o, int index);
extern int UPbyteAtPut(Oop o, int index, int value);
extern Oop UPbasicAtPut(Oop o, int index, Oop value);
extern Oop UPnil(void);
extern int UPcopySTtoCfloatArray(Oop array, float *floats, int start, int count);
extern int UPcopyCtoSTfloatArray(Oop array, const float *floats, int start, int count);
extern int UPcopySTtoCbytes(Oop o, void *bytes, int start, int count);
extern int UPcopyCtoSTstring(Oop o, const char *chars, int start, int count);
extern Oop UPCSendMessage1(Oop receiver, const char *selector, Oop a1, uint32_t *inOut, Oop failValue);
extern Oop UPSendMessage1(Oop receiver, Oop selector, Oop a1, uint32_t *inOut, Oop failValue);
extern Oop oeCSendMessageMany(Oop receiver, const char *selector, const Oop *args, int count, uint32_t *inOut,
                              Oop failValue);
extern Oop UPclass(Oop o);
extern int UPclassType(Oop o);
extern int UPisKindOf(Oop o, Oop cls);

extern int oeGetErrorCode(void);
extern Oop oeCtoOEint(int value);
extern Oop oeCtoOEchar(char value);
extern Oop oeBasicAt(Oop o, int index);
extern Oop oeAllocArray(Oop fill, int size);
extern Oop oeIntegerAtPut(Oop array, int index, int value);
extern int oeIsArrayOfInteger(Oop o);
extern int oeIndexVarSize(Oop o, int *size);
extern Oop oeNil(void);
extern int oeAddPrimitive(int number, void *function, int argumentCount);
extern int oeAllocRegistrySlot(void);
extern Oop oeRegisteredHandleAtPut(int index, Oop object);
extern Oop oeRegisteredHandleAt(int index);
extern Oop oeCopyCtoOEintArray(Oop array, const int *ints, int count, int start, int *copied);

extern Oop oeSendMessage0(Oop receiver, Oop selector, uint32_t *inOut, Oop failValue);
extern Oop oeSendMessageMany(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue);
typedef Oop (*SendManyFn)(Oop, Oop, Oop, uint32_t *, Oop);
extern SendManyFn oeInstallDelegateForSendMessageMany(SendManyFn f);
extern void oeReleaseDelegateForSendMessageMany(void);
extern void oeActivateDelegateForSendMessageMany(void);
extern void oeDeactivateDelegateForSendMessageMany(void);
extern int oeIsDelegateActivatedForSendMessageMany(void);

static int lastError;
static void recordError(int code) { lastError = code; }

/* a + b: -4 for a non-integer, -1 when the sum is out of range. */
static Oop qmu_add(Oop receiver, Oop a, Oop b) {
  (void)receiver;
  UPReturn(UPCtoSTint(UPSTtoCint(a) + UPSTtoCint(b)));
}

static Oop qmu_sum(Oop receiver, Oop array) {
  (void)receiver;
  UPmustBeArrayOfInteger(array);
  int n = UPindexVarSize(array), sum = 0;
  for (int i = 1; i <= n; i++) sum += UPintegerAt(array, i);
  return UPCtoSTint(sum); /* answered by returning */
}

static Oop qmu_byte_at(Oop receiver, Oop o, Oop index) {
  (void)receiver;
  UPReturn(UPCtoSTint(UPbyteAt(o, UPSTtoCint(index))));
}

/* A ByteArray of n bytes filled with 7, its first byte n. */
static Oop qmu_bytes(Oop receiver, Oop n) {
  (void)receiver;
  Oop b = UPallocByteArray(7, UPSTtoCint(n));
  UPbyteAtPut(b, 1, UPSTtoCint(n));
  UPReturn(b);
}

static Oop qmu_double_floats(Oop receiver, Oop array) {
  (void)receiver;
  float f[16];
  int n = UPcopySTtoCfloatArray(array, f, 1, 16);
  for (int i = 0; i < n; i++) f[i] *= 2;
  UPReturn(UPCtoSTint(UPcopyCtoSTfloatArray(array, f, 1, n)));
}

static Oop qmu_three(Oop receiver, Oop a, Oop b, Oop c) {
  (void)receiver;
  UPReturn(UPCtoSTint(UPSTtoCint(a) * 100 + UPSTtoCint(b) * 10 + UPSTtoCint(c)));
}

static Oop qmu_weigh(Oop receiver, Oop a, Oop b, Oop c, Oop d, Oop e) {
  (void)receiver;
  return UPCtoSTint(UPSTtoCint(a) + 2 * UPSTtoCint(b) + 3 * UPSTtoCint(c) + 4 * UPSTtoCint(d) + 5 * UPSTtoCint(e));
}

/* Fails with -4 through the error handler when the argument is no integer. */
static Oop qmu_checked(Oop receiver, Oop o) {
  (void)receiver;
  UPinstallErrorHandler(recordError);
  UPmustBeInteger(o);
  UPReturn(o);
}

static Oop qmu_last_error(Oop receiver) {
  (void)receiver;
  UPReturn(UPCtoSTint(lastError));
}

static Oop qmu_fail(Oop receiver, Oop code) {
  (void)receiver;
  UPfail(UPSTtoCint(code));
}

/* Returns 0 without failing itself: the primitive fails with entry 0. */
static Oop qmu_zero(Oop receiver) {
  (void)receiver;
  return 0;
}

/* Sends qmuTwice: to the argument with a C-string selector, and the answer
   plus one back; the fail value -1 when the send fails. */
static Oop qmu_send(Oop receiver, Oop o) {
  (void)receiver;
  uint32_t word = 5;
  Oop answer = UPCSendMessage1(o, "qmuTwice:", UPCtoSTint(21), &word, UPCtoSTint(-1));
  UPReturn(UPCtoSTint(UPSTtoCint(answer) * 1000 + (int)word));
}

/* The oe functions' failures and answers, as an Array of integers. */
static Oop qmu_oe(Oop receiver, Oop array, Oop empty) {
  (void)receiver;
  int results[12], k = 0, size = -1, copied = -1;
  results[k++] = oeCtoOEint(536870912) == 0;
  results[k++] = oeGetErrorCode();
  results[k++] = oeCtoOEint(-536870912) != 0;
  results[k++] = oeBasicAt(array, 0) == 0 ? oeGetErrorCode() : -1;
  oeIndexVarSize(array, &size);
  results[k++] = oeBasicAt(array, size + 1) == 0 ? oeGetErrorCode() : -1;
  results[k++] = oeIsArrayOfInteger(empty);
  results[k++] = oeBasicAt(0x12345672, 1) == 0 ? oeGetErrorCode() : -1; /* tag 10 */
  results[k++] = oeCtoOEchar((char)200) == (Oop)(200 * 4 + 1);
  results[k++] = oeAddPrimitive(9999, (void *)qmu_zero, 1);
  results[k++] = oeGetErrorCode(); /* unchanged by the refusal */
  int big[2] = {7, 1 << 30};
  oeCopyCtoOEintArray(array, big, 2, 1, &copied);
  results[k++] = copied * 10 + oeGetErrorCode();
  results[k++] = oeBasicAt(array, 2) == oeNil();
  Oop answer = oeAllocArray(oeNil(), k);
  for (int i = 0; i < k; i++) oeIntegerAtPut(answer, i + 1, results[i]);
  return answer;
}

static Oop delegate(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue) {
  (void)receiver; (void)selector; (void)arguments; (void)failValue;
  if (inOut) *inOut = 9;
  return UPCtoSTint(99);
}

#include <pthread.h>
struct qmu_other { Oop receiver; Oop answer; };
static void *qmu_send_from_other(void *argument) {
  struct qmu_other *o = argument;
  o->answer = UPCSendMessage1(o->receiver, "qmuTwice:", (Oop)(1 * 4 + 3), 0, (Oop)(-1 * 4 + 3));
  return 0;
}

/* The protocol of sends from C, as an Array of integers:
   a not-understood selector answers the fail value; the in/out word comes
   back; with a delegate installed but not active sends go the normal way,
   active it answers, released sends go the normal way again; a C selector
   with no arguments and a null pointer is accepted, with a count of 1 and a
   null pointer refused (0); a send from another thread is refused (0). */
static Oop qmu_sends(Oop receiver, Oop o) {
  (void)receiver;
  int r[10], k = 0;
  uint32_t word = 3;
  Oop fail = UPCtoSTint(-1);
  r[k++] = UPSTtoCint(UPCSendMessage1(o, "noSuchSelector:", UPCtoSTint(1), 0, fail));
  r[k++] = UPSTtoCint(UPCSendMessage1(o, "qmuTwice:", UPCtoSTint(4), &word, fail)) * 10 + (int)word;
  oeInstallDelegateForSendMessageMany(delegate);
  r[k++] = UPSTtoCint(UPCSendMessage1(o, "qmuTwice:", UPCtoSTint(5), 0, fail));
  oeActivateDelegateForSendMessageMany();
  r[k++] = oeIsDelegateActivatedForSendMessageMany();
  word = 0;
  r[k++] = UPSTtoCint(UPCSendMessage1(o, "qmuTwice:", UPCtoSTint(5), &word, fail)) * 10 + (int)word;
  oeReleaseDelegateForSendMessageMany();
  r[k++] = UPSTtoCint(UPCSendMessage1(o, "qmuTwice:", UPCtoSTint(6), 0, fail));
  oeDeactivateDelegateForSendMessageMany();
  r[k++] = UPSTtoCint(oeCSendMessageMany(o, "qmuSeven", 0, 0, 0, fail));
  r[k++] = oeCSendMessageMany(o, "qmuTwice:", 0, 1, 0, fail) == 0;
  struct qmu_other other = {o, 1};
  pthread_t id;
  pthread_create(&id, 0, qmu_send_from_other, &other);
  pthread_join(id, 0);
  r[k++] = other.answer == 0;
  Oop answer = UPallocArray(UPnil(), k);
  for (int i = 0; i < k; i++) UPbasicAtPut(answer, i + 1, UPCtoSTint(r[i]));
  UPReturn(answer);
}

/* A send from C while no process runs: a poll handler sends qmuIdle: to
   a receiver kept in a registry slot; a thread of this library raises the
   poll request until two such sends have run in the image's idle-send
   process (the image answers 0 when the send ran in another process, so
   polls served while a process runs do not count). A refused send (null)
   or a failed one (the fail value) ends the run with that outcome. */
extern Oop oeRegisteredHandleAtPut(int index, Oop object);
extern void *UPinstallPollHandler(void (*handler)(void));
extern void UPpostInterrupt(void);
static int idleSlot = -1;
static volatile int idleRuns, idleRefused, idleFailed, idleOther, idleWord, idleAnswer, idleStop, idleBusy, idleServed;

/* Not re-entered: the image may serve the poll request again while the
   handler's send runs. */
static void qmu_idle_poll(void) {
  if (idleBusy || idleRuns >= 2 || idleRefused || idleFailed) return;
  idleBusy = 1;
  uint32_t word = UPCtoSTint(4);
  Oop answer = UPCSendMessage1(oeRegisteredHandleAt(idleSlot), "qmuIdle:", UPCtoSTint(21), &word, UPCtoSTint(-1));
  if (answer == 0) idleRefused++;
  else if (UPSTtoCint(answer) == -1) idleFailed++;
  else if (UPSTtoCint(answer) == 0) idleOther++;
  else {
    idleRuns++;
    idleAnswer = UPSTtoCint(answer);
    idleWord = UPSTtoCint(word);
  }
  idleServed++;
  idleBusy = 0;
}

/* Raises the poll request and waits until the handler has run before it
   raises it again a while later, so that the image gets to wait in between
   (every send costs a lot under the allocation stress mode). */
static void *qmu_idle_poster(void *argument) {
  (void)argument;
  struct timespec tick = {0, 1000 * 1000}, pause = {0, 20 * 1000 * 1000};
  while (!idleStop && idleRuns < 2 && !idleRefused && !idleFailed) {
    int seen = idleServed;
    UPpostInterrupt();
    while (idleServed == seen && !idleStop) nanosleep(&tick, 0);
    nanosleep(&pause, 0);
  }
  return 0;
}

static Oop qmu_idle_start(Oop receiver, Oop o) {
  if (idleSlot < 0) idleSlot = oeAllocRegistrySlot();
  oeRegisteredHandleAtPut(idleSlot, o);
  idleRuns = idleRefused = idleFailed = idleOther = idleStop = idleBusy = 0;
  UPinstallPollHandler(qmu_idle_poll);
  pthread_t id;
  pthread_create(&id, 0, qmu_idle_poster, 0);
  pthread_detach(id);
  UPReturn(receiver);
}

/* nil while the run goes on, else {idle runs. refused. failed. answer. word}. */
static Oop qmu_idle_result(Oop receiver) {
  (void)receiver;
  if (idleRuns < 2 && !idleRefused && !idleFailed) UPReturn(UPnil());
  idleStop = 1;
  UPinstallPollHandler(0);
  int r[5] = {idleRuns, idleRefused, idleFailed, idleAnswer, idleWord};
  Oop answer = UPallocArray(UPnil(), 5);
  for (int i = 0; i < 5; i++) UPbasicAtPut(answer, i + 1, UPCtoSTint(r[i]));
  UPReturn(answer);
}

/* A send given no fail value whose image side fails is abandoned: the
   image goes on without coming back here, so the code after the send never
   runs; the primitive answers its receiver. */
extern Oop UPCSendMessage0(Oop receiver, const char *selector, uint32_t *inOut, Oop failValue);
static volatile int abandonedReturns;
static Oop qmu_abandon(Oop receiver, Oop o) {
  (void)receiver;
  Oop answer = UPCSendMessage0(o, "qmuError", 0, 0);
  abandonedReturns++;
  UPReturn(answer ? answer : UPCtoSTint(-5));
}

static Oop qmu_abandoned_returns(Oop receiver) {
  (void)receiver;
  UPReturn(UPCtoSTint(abandonedReturns));
}

/* UPcopySTtoCbytes of 10 bytes from 8 with a count of 5: 3 bytes copied. */
static Oop qmu_copy_tail(Oop receiver, Oop o) {
  (void)receiver;
  unsigned char b[8] = {0};
  int n = UPcopySTtoCbytes(o, b, 8, 5);
  UPReturn(UPCtoSTint(n * 1000 + b[0] * 10 + b[2]));
}

/* UPReturn of null answers nil. */
static Oop qmu_return_null(Oop receiver) {
  (void)receiver;
  UPReturn(0);
}

/* Switches the handle checks off (UnsafeUPaddPrimitive, registering itself
   again), then hands back a reference into the stack zone: UPreturnHandle
   checks it all the same and fails with -3. */
extern uint8_t UnsafeUPaddPrimitive(int number, void *function, int argumentCount);
extern void UPreturnHandle(Oop o) __attribute__((noreturn));
extern uint32_t startOfStackZone;
static Oop qmu_unsafe_stack_handle(Oop receiver) {
  (void)receiver;
  UnsafeUPaddPrimitive(10021, (void *)qmu_unsafe_stack_handle, 0);
  UPreturnHandle(startOfStackZone + 16);
}

/* A C thread that wakes the image 2 s later: it posts the poll request
   (through UPpostInterrupt, or oePostInterrupt when asked), and the poll
   handler signals the Semaphore kept in a registry slot. Until then no
   process of the image can run. */
extern void oePostInterrupt(void);
extern int UPsignalSemaphore(Oop o);
static int laterSlot = -1;
static void qmu_later_poll(void) {
  UPsignalSemaphore(oeRegisteredHandleAt(laterSlot));
  UPinstallPollHandler(0);
}
static void *qmu_later(void *useOe) {
  struct timespec two = {2, 0};
  nanosleep(&two, 0);
  if (useOe) oePostInterrupt();
  else UPpostInterrupt();
  return 0;
}
static Oop qmu_signal_later(Oop receiver, Oop semaphore, Oop useOe) {
  if (laterSlot < 0) laterSlot = oeAllocRegistrySlot();
  oeRegisteredHandleAtPut(laterSlot, semaphore);
  UPinstallPollHandler(qmu_later_poll);
  pthread_t id;
  pthread_create(&id, 0, qmu_later, useOe == UPCtoSTbool(1) ? (void *)1 : 0);
  pthread_detach(id);
  UPReturn(receiver);
}

/* Called through a call-out, not as a user primitive: UPReturn ends the
   call-out primitive with 5 (also after a user primitive's send was
   abandoned, whose C half never came back). */
int qmu_return_five(void) { UPReturn(UPCtoSTint(5)); }

/* The same after a send from C, which has committed the call-out primitive:
   UPReturn's answer replaces the committed value. */
int qmu_send_then_return_six(void) {
  UPCSendMessage0(oeNil(), "yourself", 0, oeNil());
  UPReturn(UPCtoSTint(6));
}

/* The engine's count of call-outs in progress (1: only this one). */
extern int pdCallDepth(void);
int qmu_call_depth(void) { return pdCallDepth(); }

/* Sends from a call-out's C function without a fail value to nil, which
   does not understand the message: the send is abandoned, the call-out
   answers its receiver and this function never returns. */
int qmu_abandon_in_call_out(void) {
  UPCSendMessage0(oeNil(), "qmuNoSuchSelector", 0, 0);
  return -1;
}

/* Registers the primitives; answers how many of the refusal checks held
   (UPaddPrimitive refuses 9999 and 16 arguments, accepts 65535 with 15). */
int qmu_register(void) {
  int ok = 0;
  ok += UPaddPrimitive(9999, (void *)qmu_zero, 1) == 0;
  ok += UPaddPrimitive(10050, (void *)qmu_zero, 16) == 0;
  ok += UPaddPrimitive(65535, (void *)qmu_zero, 15) == 1;
  ok += UPaddPrimitive(10050, (void *)0, 1) == 0;
  UPaddPrimitive(10001, (void *)qmu_add, 2);
  UPaddPrimitive(10002, (void *)qmu_sum, 1);
  UPaddPrimitive(10003, (void *)qmu_byte_at, 2);
  UPaddPrimitive(10004, (void *)qmu_bytes, 1);
  UPaddPrimitive(10005, (void *)qmu_double_floats, 1);
  UPaddPrimitive(10006, (void *)qmu_three, 3);
  UPaddPrimitive(10007, (void *)qmu_weigh, 5);
  UPaddPrimitive(10008, (void *)qmu_checked, 1);
  UPaddPrimitive(10009, (void *)qmu_last_error, 0);
  UPaddPrimitive(10010, (void *)qmu_fail, 1);
  UPaddPrimitive(10011, (void *)qmu_zero, 0);
  UPaddPrimitive(10012, (void *)qmu_send, 1);
  oeAddPrimitive(10013, (void *)qmu_oe, 2);
  UPaddPrimitive(10014, (void *)qmu_sends, 1);
  UPaddPrimitive(10015, (void *)qmu_idle_start, 1);
  UPaddPrimitive(10016, (void *)qmu_idle_result, 0);
  UPaddPrimitive(10017, (void *)qmu_abandon, 1);
  UPaddPrimitive(10018, (void *)qmu_abandoned_returns, 0);
  UPaddPrimitive(10019, (void *)qmu_copy_tail, 1);
  UPaddPrimitive(10020, (void *)qmu_return_null, 0);
  UPaddPrimitive(10021, (void *)qmu_unsafe_stack_handle, 0);
  UPaddPrimitive(10022, (void *)qmu_signal_later, 2);
  return ok;
}
