/* A library of user primitives: qmu_register (called once through a
   call-out) registers primitives from 10001 up, which work on their
   arguments through the engine's exported UP and oe functions. The engine
   binary provides those functions when it loads this library. */
#include <stdint.h>
#include <string.h>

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
  return ok;
}
