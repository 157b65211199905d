/* The engine's exported C interface, row by row: each row calls UP or oe
   functions inside a user primitive and names what the primitive must come
   to (a SmallInteger answer, a failure with a UP code, or true, false or
   nil). The image builds a fixture Array of objects (FX slots below), runs
   every row through primitive 10100 and asks 10101 whether the outcome was
   the row's; 10102 answers a row's name, 10103 the number of rows.

   oe functions do not fail the primitive: their rows answer the value, or
   the negated oeGetErrorCode() when the function refused (OE below). */
#include <stdint.h>
#include <string.h>

/* Runs a table of small C expressions against the engine's exported functions and judges what each
   comes to. The ROWS list is expanded twice, into one function per row and into an array of
   entries, so a row's number is its position in the list. The image passes a number and the
   fixture to the running primitive; the row's int becomes the answer unless a called function ends
   the primitive first, and the image then hands the outcome to the checking primitive. The
   registering function has to run before any of this. The poll counter is shared between rows,
   which makes the order of two of them matter. */
typedef uint32_t Oop;

/* ---- the interface under test ---- */
extern int UPaddPrimitive(int number, void *function, int argumentCount);
/* Does not come back, so a row can write (UPReturn(x), 0), where the 0 only gives the expression
   an int type. The rows also expect a null result to fail the primitive with -1, even with an
   interrupt request pending or after a send has committed. */
extern void UPReturn(Oop result) __attribute__((noreturn));
extern void UPreturnTrue(void) __attribute__((noreturn));
extern void UPreturnFalse(void) __attribute__((noreturn));
extern void UPreturnNil(void) __attribute__((noreturn));
/* The codes the rows expect from the UP functions: -1 for a zero index, a bad start or size, or a
   null pointer; -3 for a malformed reference; -4 for an object of the wrong kind; -7 for an
   element index past the end. A code given here directly, such as -10, must arrive unchanged. */
extern void UPFailPrimitive(int code) __attribute__((noreturn));
extern void oeFail(int code) __attribute__((noreturn));
extern void UPstartLongPrimitive(int milliseconds);
extern void UPfinishLongPrimitive(void);
extern void UPpostInterrupt(void);
/* Answers the handler it replaces, and shares one slot with oeInstallPollHandler: a row installs
   countPoll through the oe function and the next expects to get it back from this one. Passing 0
   removes the handler. */
extern void *UPinstallPollHandler(void (*handler)(void));
extern void UPInitLinkRegistry(void);
extern int UPisImmediate(Oop o);
extern int UPisInteger(Oop o);
extern int UPisCharacter(Oop o);
extern int UPisBoolean(Oop o);
/* Unlike a plain "no" for an Array, a malformed reference is expected to fail the primitive with
   -3 here. */
extern int UPisByteLike(Oop o);
extern int UPisFloat(Oop o);
extern int UPisDouble(Oop o);
extern int UPisByteArray(Oop o);
extern int UPisString(Oop o);
/* An empty Array counts as an array of floats, having no element that says otherwise. */
extern int UPisArrayOfFloat(Oop o);
extern int UPisArrayOfInteger(Oop o);
/* Counts named instance variables only: 2 for a Point, and 0 for a SmallInteger, which is accepted
   rather than refused. */
extern int UPinstVarSize(Oop o);
extern int UPindexVarSize(Oop o);
extern Oop UPclass(Oop o);
extern int UPclassType(Oop o);
/* The mustBe functions report by control flow: they return when the object fits and otherwise fail
   the primitive with -4. That is why their rows end in ", 1", a value reached only on success. */
extern void UPmustBeCharacter(Oop o);
extern void UPmustBeBoolean(Oop o);
extern void UPmustBeByteLike(Oop o);
extern void UPmustBeFloat(Oop o);
extern void UPmustBeString(Oop o);
extern void UPmustBeByteArray(Oop o);
extern void UPmustBeArrayOfFloat(Oop o);
extern Oop UPnil(void);
extern Oop UPCtoSTint(int value);
/* The Float made here is expected to have the immutable bit set in its header. */
extern Oop UPCtoSTfloat(float value);
extern int UPSTtoCint(Oop o);
/* Only the two Booleans convert. Nil is not taken for false but fails with -4. */
extern int UPSTtoCbool(Oop o);
/* The result is a signed char: character 200 comes back as 200 - 256 = -56. An integer is refused
   with -4 even when its value would fit. */
extern char UPSTtoCchar(Oop o);
/* Takes a Float only; a Double is refused with -4 instead of being narrowed. */
extern float UPSTtoCfloat(Oop o);
/* Indexes count from 1. For a Point, index 0 fails with -1 and index 3 with -7, while a byte
   object fails with -4 whatever the index. */
extern Oop UPinstVarAt(Oop o, int index);
extern Oop UPinstVarAtPut(Oop o, int index, Oop value);
/* Reads indexed elements, counted from 1, with the same split as for instance variables: 0 gives
   -1, past the end gives -7, a byte object gives -4. The fixture macro FX goes through this
   function, so most rows depend on it. */
extern Oop UPbasicAt(Oop o, int index);
extern Oop UPbasicAtPut(Oop o, int index, Oop value);
extern int UPintegerAt(Oop array, int index);
/* The value has to fit a SmallInteger. With two tag bits in a 32-bit word, 30 bits remain, so the
   largest is (1 << 29) - 1; the row storing 1 << 29 expects -1. */
extern int UPintegerAtPut(Oop array, int index, int value);
extern float UPfloatAt(Oop array, int index);
extern double UPdoubleAt(Oop array, int index);
/* The target is a pointer Array, whose old element need not be a float: a row stores 4.5 over nil
   and reads it back. A ByteArray is refused with -4. */
extern float UPfloatAtPut(Oop array, int index, float value);
extern int UPbyteAt(Oop o, int index);
/* The count is cut to the room left and the number copied is answered. With 4 bytes, start 2 and
   count 5, three bytes go to positions 2 to 4, so the row computes 3 * 1000 + 1 * 100 + 2 * 10 + 0
   = 3120. A start past the end fails with -1, but an empty target answers 0 even for start 7. */
extern int UPcopyCtoSTbytes(Oop o, const void *bytes, int start, int count);
/* Start 2 and count 3 of 'hello' give "ell". The row zeroes its buffer first, so it does not show
   whether a terminator is written. */
extern int UPcopySTtoCstring(Oop o, char *chars, int start, int count);
extern int UPcopyCtoSTstring(Oop o, const char *chars, int start, int count);
extern int UPcopyCtoSTintArray(Oop array, const int *ints, int start, int count);
/* Copying is cut at the end of the source: from #(10 20 30), start 2 and count 5 yield two
   elements, and 2 * 1000 + v[1] is 2030. An element that is no integer fails the copy with -4. */
extern int UPcopySTtoCintArray(Oop array, int *ints, int start, int count);
/* A null buffer is refused with -1 only if something would be written through it; with a count of
   0 the answer is 0. */
extern int UPcopySTtoCbytes(Oop o, void *bytes, int start, int count);
extern int UPcopySTtoCfloatArray(Oop array, float *floats, int start, int count);
extern Oop UPallocArray(Oop fill, int size);
extern Oop UPallocByteArray(int fill, int size);
extern Oop UPallocString(int fill, int size);
/* For indexable classes only: Point, or an integer in place of a class, fails with -4, and a
   negative size with -1. */
extern Oop UPallocVsObject(Oop cls, int size);
/* The complement of UPallocVsObject: it takes classes of fixed size, such as Point, and refuses
   Array with -4. */
extern Oop UPallocFsObject(Oop cls);
/* The slot answered is at least 0 and is the index for the two handle functions below. They fail
   with -1 for a negative index or one far past the registry, such as 1 << 28. */
extern int UPallocRegistrySlot(void);
extern Oop UPregisteredHandleAt(int index);
extern Oop UPregisteredHandleAtPut(int index, Oop o);
/* Reports refusal by answering 0, even for a malformed reference, where other UP functions fail
   the primitive. */
extern int UPsignalSemaphore(Oop o);
/* io points to a word carried in and out of the send, or is 0 when none is wanted; f is the answer
   if the send fails. The row puts 5 in the word and gets 7 from the method, hence 7 * 10 + 5 = 75. */
extern Oop UPSendMessage0(Oop r, Oop s, uint32_t *io, Oop f);
extern Oop UPSendMessage2(Oop r, Oop s, Oop a1, Oop a2, uint32_t *io, Oop f);
extern Oop UPSendMessage3(Oop r, Oop s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f);
/* The arguments come in one Array whose size must suit the selector: #(10 20) with #qmaAdd:to:
   gives 30. */
extern Oop UPSendMessageMany(Oop r, Oop s, Oop args, uint32_t *io, Oop f);
extern Oop UPCSendMessage0(Oop r, const char *s, uint32_t *io, Oop f);
extern Oop UPCSendMessage2(Oop r, const char *s, Oop a1, Oop a2, uint32_t *io, Oop f);
extern Oop UPCSendMessage3(Oop r, const char *s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f);
/* Here the arguments are a C array with a separate count, unlike UPSendMessageMany, which takes an
   Array object. */
extern Oop UPCSendMessageMany(Oop r, const char *s, const Oop *args, int count, uint32_t *io, Oop f);
/* The glue halves call a C function with the receiver and the given number of arguments, and hand
   its answer back to the C caller. */
extern Oop CrtUPrimGlue0(void *function, Oop receiver);
extern Oop CrtUPrimGlue1(void *function, Oop receiver, Oop a1);
extern Oop CrtUPrimGlue2(void *function, Oop receiver, Oop a1, Oop a2);

/* Tells why the last oe call answered 0. The codes are positive, and the rows show them negated: 1
   for a bad start or a null pointer, 2 for a malformed reference, 3 for an object of the wrong
   kind. They are numbered differently from the UP codes, where the wrong kind is -4. */
extern int oeGetErrorCode(void);
extern void oeStartLongComputation(void);
extern void oeFinishLongComputation(void);
extern void *oeInstallPollHandler(void (*handler)(void));
extern void oePostInterrupt(void);
extern Oop oeTrue(void);
extern Oop oeFalse(void);
extern Oop oeNil(void);
extern Oop oeSmallIntegerClass(void);
extern Oop oeCharacterClass(void);
extern Oop oeFloatClass(void);
extern Oop oePointClass(void);
extern Oop oeArrayClass(void);
extern Oop oeSemaphoreClass(void);
extern Oop oeByteStringClass(void);
extern Oop oeLargePositiveIntegerClass(void);
extern Oop oeLargeNegativeIntegerClass(void);
extern Oop oeByteArrayClass(void);
extern Oop oeTwoByteStringClass(void);
extern Oop oeTwoByteSymbolClass(void);
extern Oop oeDoubleClass(void);
/* Any nonzero int is true. The row uses 256, whose low byte is 0, to catch a conversion that looks
   at one byte only. */
extern Oop oeCtoOEbool(int value);
extern int oeIsCharacter(Oop o);
extern int oeIsInteger(Oop o);
extern int oeIsImmediate(Oop o);
extern int oeIsBoolean(Oop o);
extern int oeIsDouble(Oop o);
extern int oeIsByteLike(Oop o);
extern int oeIsArrayOfFloat(Oop o);
extern Oop oeAllocArray(Oop fill, int size);
extern Oop oeAllocString(char fill, int size);
/* The oe copies take the count before the start, the reverse of the UP copies, and both are ints,
   so a swap compiles silently. The number copied comes back through the last pointer: three floats
   into an Array of two give 2, and 2 * 1000 + 15 = 2015. */
extern Oop oeCopyCtoOEfloatArray(Oop array, const float *floats, int count, int start, int *copied);
/* Cut at the end of the source: start 2 of two floats leaves one, so v[0] is 2.5 and the row gives
   1 * 1000 + 25 = 1025. */
extern Oop oeCopyOEtoCfloatArray(Oop array, float *floats, int count, int start, int *copied);
/* Writing "abc" at 2 into five dashes gives "-abc-"; the row checks positions 2 and 5. A ByteArray
   is not accepted as a string and gives error 3. */
extern Oop oeCopyCtoOEstring(Oop o, const char *chars, int length, int start, int *copied);
extern Oop oeCopyOEtoCbytes(Oop o, void *bytes, int length, int start, int *copied);
/* An empty target succeeds even with null ints, since nothing is read. The row starts n at 5 and
   expects 0, so the count must be stored in that case too. */
extern Oop oeCopyCtoOEintArray(Oop array, const int *ints, int count, int start, int *copied);
/* The converted value goes through the pointer and the return value only tells success, so a null
   pointer is an error (1). */
extern Oop oeOEToCint(Oop o, int *value);
extern Oop oeOEToCdouble(Oop o, double *value);
extern Oop oeIndexVarSize(Oop o, int *size);
extern Oop oeByteAt(Oop o, int index, char *value);
extern Oop oeIntegerAt(Oop array, int index, int *value);
extern Oop oeSendMessage1(Oop r, Oop s, Oop a1, uint32_t *io, Oop f);
extern Oop oeSendMessage2(Oop r, Oop s, Oop a1, Oop a2, uint32_t *io, Oop f);
extern Oop oeSendMessage3(Oop r, Oop s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f);
extern Oop oeCSendMessage0(Oop r, const char *s, uint32_t *io, Oop f);
extern Oop oeCSendMessage1(Oop r, const char *s, Oop a1, uint32_t *io, Oop f);
extern Oop oeCSendMessage2(Oop r, const char *s, Oop a1, Oop a2, uint32_t *io, Oop f);
extern Oop oeCSendMessage3(Oop r, const char *s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f);

/* ---- the fixture: slots of the Array the image hands every row ---- */
enum {
  /* Slots start at 1 because UPbasicAt counts from 1. The numbers follow the order of this enum
     and must agree with the Array the image builds, so a slot added in the middle shifts the ones
     after it. */
  FX_BYTES = 1,     /* #[1 2 3 4 5 6 7 8 9 10] */
  FX_STRING,        /* 'hello' */
  FX_INTS,          /* #(10 20 30) */
  /* The float values used in the rows, such as 1.5, 2.5 and 0.25, are exact in binary, so scaling
     by 10 or 100 and truncating to int loses nothing. */
  FX_FLOATS,        /* {1.5 asFloat. 2.5 asFloat} */
  FX_DOUBLES,       /* {0.25 asDouble} */
  FX_POINT,         /* 3 @ 4 */
  /* Must arrive unsignalled: a row signals it once and expects its third instance variable to be
     exactly 1, so running that row twice on one fixture would not match. */
  FX_SEMAPHORE,     /* a new Semaphore */
  FX_FLOAT,         /* 0.5 asFloat */
  FX_DOUBLE,        /* 0.25 asDouble */
  FX_RECEIVER,      /* the program class: the receiver of the sends */
  FX_ADD2,          /* #qmaAdd:to: */
  FX_ADD3,          /* #qmaAdd:to:to: */
  FX_SEVEN,         /* #qmaSeven */
  FX_NEG,           /* #qmaNeg: */
  FX_EMPTY,         /* #() */
  /* The character in second place makes integer reads fail there, while the first element is fine. */
  FX_MIXED,         /* #(1 $a) */
  FX_LARGE_POS,     /* 2 raisedTo: 40 */
  FX_LARGE_NEG,     /* (2 raisedTo: 40) negated */
  FX_TWO_BYTE,      /* TwoByteString new: 2 */
  FX_ARGS,          /* #(10 20): the arguments of a send */
};

/* Works only where a variable named fx is in scope, as in the row functions. Each use fetches the
   element again. */
#define FX(k) UPbasicAt(fx, (k))
#define INT(v) UPCtoSTint(v)
/* Builds the tagged word directly, with the code above two tag bits of 01: CHAR('A') is 65 * 4 + 1
   = 261. The cast to uint8_t keeps codes above 127 from being sign-extended. */
#define CHAR(c) ((Oop)((uint32_t)(uint8_t)(c) * 4 + 1))
#define BAD_REFERENCE ((Oop)0x12345672) /* tag 10: never a valid reference */
/* Differs from what the successful sends answer, so a send that fell back to it cannot pass for
   one that worked. */
#define FAIL_VALUE INT(-999)
/* An oe call's value, or its error code negated when it answered 0. */
#define OE(call, value) ((call) ? (value) : -oeGetErrorCode())
/* The immutable bit of a header's flags word. */
#define IMMUTABLE(o) ((((const uint32_t *)(uintptr_t)(o))[2] & 0x08000000u) != 0)

/* Reset by the row that installs the handler and read by the row after it, so those two must run
   in that order. It is volatile because the handler changes it outside the visible flow of the
   row. */
static volatile int polls;
/* The rows require at least one call, not an exact number, since the engine decides when it polls. */
static void countPoll(void) { polls++; }

/* Nested user primitives, run through the glue's C halves directly. */
static Oop answerSeven(Oop receiver) { (void)receiver; return INT(7); }
/* Converts to a C int and back, because adding to the tagged word itself would change the tag
   bits. */
static Oop addOne(Oop receiver, Oop a) { (void)receiver; return INT(UPSTtoCint(a) + 1); }
static Oop sumTwo(Oop receiver, Oop a, Oop b) { (void)receiver; return INT(UPSTtoCint(a) + UPSTtoCint(b)); }

/* ANSWERS compares the expected number with the answer and FAILS with the failure code; the other
   three ignore it, so their rows give 0. An expression that finishes normally always yields an
   integer, so a row expecting true, false or nil must end the primitive itself, for example with
   UPReturn(oeTrue()). */
enum Outcome { ANSWERS = 'i', FAILS = 'f', TRUE_ = 't', FALSE_ = 'F', NIL_ = 'n' };

/* R(id, outcome, expected, expression): the expression runs with the
   fixture in fx and is the primitive's answer (a C int) unless it ends the
   primitive itself. */
#define ROWS(R) \
  /* control */ \
  R(long_primitive_brackets, ANSWERS, 1, (UPstartLongPrimitive(100), UPfinishLongPrimitive(), 1)) \
  R(long_computation_brackets, ANSWERS, 1, (oeStartLongComputation(), oeFinishLongComputation(), 1)) \
  R(link_registry_hook, ANSWERS, 1, (UPInitLinkRegistry(), 1)) \
  R(return_true, TRUE_, 0, (UPreturnTrue(), 0)) \
  R(return_false, FALSE_, 0, (UPreturnFalse(), 0)) \
  R(return_nil, NIL_, 0, (UPreturnNil(), 0)) \
  R(fail_primitive, FAILS, -10, (UPFailPrimitive(-10), 0)) \
  R(oe_fail, FAILS, -7, (oeFail(-7), 0)) \
  R(return_null_with_a_request_pending, FAILS, -1, (UPpostInterrupt(), UPReturn(0), 0)) \
  R(return_null_after_a_send_committed, FAILS, -1, (UPCSendMessage0(FX(FX_RECEIVER), "qmaSeven", 0, FAIL_VALUE), UPReturn(0), 0)) \
  R(oe_poll_handler_installed_and_posted, ANSWERS, 1, (polls = 0, oeInstallPollHandler(countPoll) == 0 && (oePostInterrupt(), 1))) \
  R(oe_poll_handler_ran, ANSWERS, 1, (UPinstallPollHandler(0) == (void *)countPoll) && polls >= 1) \
  R(glue_half_0, ANSWERS, 7, UPSTtoCint(CrtUPrimGlue0((void *)answerSeven, fx))) \
  R(glue_half_1, ANSWERS, 42, UPSTtoCint(CrtUPrimGlue1((void *)addOne, fx, INT(41)))) \
  R(glue_half_2, ANSWERS, 9, UPSTtoCint(CrtUPrimGlue2((void *)sumTwo, fx, INT(4), INT(5)))) \
  /* tests */ \
  R(isImmediate_character, ANSWERS, 1, UPisImmediate(CHAR('a'))) \
  R(isImmediate_array, ANSWERS, 0, UPisImmediate(fx)) \
  R(isCharacter_character, ANSWERS, 1, UPisCharacter(CHAR('a'))) \
  R(isCharacter_integer, ANSWERS, 0, UPisCharacter(INT(3))) \
  R(isBoolean_true, ANSWERS, 1, UPisBoolean(oeTrue())) \
  R(isBoolean_nil, ANSWERS, 0, UPisBoolean(UPnil())) \
  R(isByteLike_bytes, ANSWERS, 1, UPisByteLike(FX(FX_BYTES))) \
  R(isByteLike_array, ANSWERS, 0, UPisByteLike(fx)) \
  R(isByteLike_bad_reference, FAILS, -3, UPisByteLike(BAD_REFERENCE)) \
  R(isFloat_float, ANSWERS, 1, UPisFloat(FX(FX_FLOAT))) \
  R(isFloat_double, ANSWERS, 0, UPisFloat(FX(FX_DOUBLE))) \
  R(isDouble_double, ANSWERS, 1, UPisDouble(FX(FX_DOUBLE))) \
  R(isDouble_float, ANSWERS, 0, UPisDouble(FX(FX_FLOAT))) \
  R(isByteArray_bytes, ANSWERS, 1, UPisByteArray(FX(FX_BYTES))) \
  R(isByteArray_string, ANSWERS, 0, UPisByteArray(FX(FX_STRING))) \
  R(isString_string, ANSWERS, 1, UPisString(FX(FX_STRING))) \
  R(isString_bytes, ANSWERS, 0, UPisString(FX(FX_BYTES))) \
  R(isArrayOfFloat_floats, ANSWERS, 1, UPisArrayOfFloat(FX(FX_FLOATS))) \
  R(isArrayOfFloat_ints, ANSWERS, 0, UPisArrayOfFloat(FX(FX_INTS))) \
  R(isArrayOfFloat_empty, ANSWERS, 1, UPisArrayOfFloat(FX(FX_EMPTY))) \
  R(isArrayOfInteger_ints, ANSWERS, 1, UPisArrayOfInteger(FX(FX_INTS))) \
  R(isArrayOfInteger_mixed, ANSWERS, 0, UPisArrayOfInteger(FX(FX_MIXED))) \
  R(instVarSize_point, ANSWERS, 2, UPinstVarSize(FX(FX_POINT))) \
  R(instVarSize_integer, ANSWERS, 0, UPinstVarSize(INT(3))) \
  R(mustBeCharacter_character, ANSWERS, 1, (UPmustBeCharacter(CHAR('x')), 1)) \
  R(mustBeCharacter_integer, FAILS, -4, (UPmustBeCharacter(INT(3)), 1)) \
  R(mustBeBoolean_nil, FAILS, -4, (UPmustBeBoolean(UPnil()), 1)) \
  R(mustBeByteLike_array, FAILS, -4, (UPmustBeByteLike(fx), 1)) \
  R(mustBeFloat_double, FAILS, -4, (UPmustBeFloat(FX(FX_DOUBLE)), 1)) \
  R(mustBeString_bytes, FAILS, -4, (UPmustBeString(FX(FX_BYTES)), 1)) \
  R(mustBeByteArray_string, FAILS, -4, (UPmustBeByteArray(FX(FX_STRING)), 1)) \
  R(mustBeArrayOfFloat_ints, FAILS, -4, (UPmustBeArrayOfFloat(FX(FX_INTS)), 1)) \
  /* conversions */ \
  R(CtoSTfloat_value, ANSWERS, 25, (int)(UPSTtoCfloat(UPCtoSTfloat(2.5f)) * 10)) \
  R(CtoSTfloat_immutable, ANSWERS, 1, IMMUTABLE(UPCtoSTfloat(2.5f)) && UPisFloat(UPCtoSTfloat(1.0f))) \
  R(STtoCbool_true, ANSWERS, 1, UPSTtoCbool(oeTrue())) \
  R(STtoCbool_false, ANSWERS, 0, UPSTtoCbool(oeFalse())) \
  R(STtoCbool_nil, FAILS, -4, UPSTtoCbool(UPnil())) \
  R(STtoCchar_A, ANSWERS, 65, UPSTtoCchar(CHAR('A'))) \
  R(STtoCchar_200_is_signed, ANSWERS, -56, UPSTtoCchar(CHAR(200))) \
  R(STtoCchar_integer, FAILS, -4, UPSTtoCchar(INT(65))) \
  R(STtoCfloat_float, ANSWERS, 50, (int)(UPSTtoCfloat(FX(FX_FLOAT)) * 100)) \
  R(STtoCfloat_double, FAILS, -4, (int)UPSTtoCfloat(FX(FX_DOUBLE))) \
  /* element access */ \
  R(instVarAt_x, ANSWERS, 3, UPSTtoCint(UPinstVarAt(FX(FX_POINT), 1))) \
  R(instVarAt_beyond, FAILS, -7, UPinstVarAt(FX(FX_POINT), 3)) \
  R(instVarAt_zero, FAILS, -1, UPinstVarAt(FX(FX_POINT), 0)) \
  R(instVarAt_bytes, FAILS, -4, UPinstVarAt(FX(FX_BYTES), 1)) \
  R(instVarAtPut_y, ANSWERS, 9, ({ Oop p = UPallocFsObject(oePointClass()); UPinstVarAtPut(p, 2, INT(9)); UPSTtoCint(UPinstVarAt(p, 2)); })) \
  R(instVarAtPut_bad_reference, FAILS, -3, UPinstVarAtPut(UPallocFsObject(oePointClass()), 1, BAD_REFERENCE)) \
  R(basicAt_2, ANSWERS, 20, UPSTtoCint(UPbasicAt(FX(FX_INTS), 2))) \
  R(basicAt_beyond, FAILS, -7, UPbasicAt(FX(FX_INTS), 4)) \
  R(basicAt_zero, FAILS, -1, UPbasicAt(FX(FX_INTS), 0)) \
  R(basicAt_bytes, FAILS, -4, UPbasicAt(FX(FX_BYTES), 1)) \
  R(integerAtPut_then_At, ANSWERS, 7, ({ Oop a = UPallocArray(INT(0), 2); UPintegerAtPut(a, 2, 7); UPintegerAt(a, 2); })) \
  R(integerAtPut_out_of_range, FAILS, -1, UPintegerAtPut(UPallocArray(INT(0), 2), 1, 1 << 29)) \
  R(integerAt_character, FAILS, -4, UPintegerAt(FX(FX_MIXED), 2)) \
  R(floatAt_2, ANSWERS, 25, (int)(UPfloatAt(FX(FX_FLOATS), 2) * 10)) \
  R(floatAt_integer, FAILS, -4, (int)UPfloatAt(FX(FX_INTS), 1)) \
  R(floatAt_beyond, FAILS, -7, (int)UPfloatAt(FX(FX_FLOATS), 3)) \
  R(doubleAt_1, ANSWERS, 25, (int)(UPdoubleAt(FX(FX_DOUBLES), 1) * 100)) \
  R(doubleAt_float, FAILS, -4, (int)UPdoubleAt(FX(FX_FLOATS), 1)) \
  R(floatAtPut_then_At, ANSWERS, 45, ({ Oop a = UPallocArray(UPnil(), 1); UPfloatAtPut(a, 1, 4.5f); (int)(UPfloatAt(a, 1) * 10); })) \
  R(floatAtPut_bytes, FAILS, -4, (int)UPfloatAtPut(FX(FX_BYTES), 1, 1.0f)) \
  /* bulk copies */ \
  R(copyCtoSTbytes_cut, ANSWERS, 3120, ({ Oop b = UPallocByteArray(0, 4); int n = UPcopyCtoSTbytes(b, "\x01\x02\x03\x04", 2, 5); n * 1000 + UPbyteAt(b, 2) * 100 + UPbyteAt(b, 3) * 10 + UPbyteAt(b, 1); })) \
  R(copyCtoSTbytes_start_beyond, FAILS, -1, UPcopyCtoSTbytes(UPallocByteArray(0, 4), "x", 5, 1)) \
  R(copyCtoSTbytes_pointers, FAILS, -4, UPcopyCtoSTbytes(fx, "x", 1, 1)) \
  R(copyCtoSTbytes_empty, ANSWERS, 0, UPcopyCtoSTbytes(UPallocByteArray(0, 0), "x", 7, 1)) \
  R(copySTtoCstring_middle, ANSWERS, 3, ({ char c[4] = {0}; int n = UPcopySTtoCstring(FX(FX_STRING), c, 2, 3); strcmp(c, "ell") == 0 ? n : -100; })) \
  R(copySTtoCstring_bytes, FAILS, -4, ({ char c[4]; UPcopySTtoCstring(FX(FX_BYTES), c, 1, 1); })) \
  R(copyCtoSTstring_into_string, ANSWERS, 2, ({ Oop s = UPallocString('-', 3); int n = UPcopyCtoSTstring(s, "ab", 2, 5); UPbyteAt(s, 2) == 'a' ? n : -100; })) \
  R(copyCtoSTintArray_cut, ANSWERS, 3, ({ int v[4] = {1, 2, 3, 4}; Oop a = UPallocArray(UPnil(), 3); int n = UPcopyCtoSTintArray(a, v, 1, 4); UPintegerAt(a, 3) == 3 ? n : -100; })) \
  R(copyCtoSTintArray_start_beyond, FAILS, -1, ({ int v[1] = {1}; UPcopyCtoSTintArray(UPallocArray(UPnil(), 3), v, 4, 1); })) \
  R(copyCtoSTintArray_out_of_range, FAILS, -1, ({ int v[1] = {1 << 29}; UPcopyCtoSTintArray(UPallocArray(UPnil(), 3), v, 1, 1); })) \
  R(copySTtoCintArray_tail, ANSWERS, 2030, ({ int v[5] = {0}; int n = UPcopySTtoCintArray(FX(FX_INTS), v, 2, 5); n * 1000 + v[1]; })) \
  R(copySTtoCintArray_character, FAILS, -4, ({ int v[2]; UPcopySTtoCintArray(FX(FX_MIXED), v, 1, 2); })) \
  /* allocation and the registry */ \
  R(allocVsObject_array, ANSWERS, 3, UPindexVarSize(UPallocVsObject(oeArrayClass(), 3))) \
  R(allocVsObject_fixed_class, FAILS, -4, UPallocVsObject(oePointClass(), 3)) \
  R(allocVsObject_negative, FAILS, -1, UPallocVsObject(oeArrayClass(), -1)) \
  R(allocVsObject_not_a_class, FAILS, -4, UPallocVsObject(INT(3), 1)) \
  R(allocFsObject_point, ANSWERS, 2, UPinstVarSize(UPallocFsObject(oePointClass()))) \
  R(allocFsObject_indexable, FAILS, -4, UPallocFsObject(oeArrayClass())) \
  R(registry_slot_round_trip, ANSWERS, 1, ({ int x = UPallocRegistrySlot(); UPregisteredHandleAtPut(x, fx); x >= 0 && UPregisteredHandleAt(x) == fx; })) \
  R(registeredHandleAt_negative, FAILS, -1, UPregisteredHandleAt(-1)) \
  R(registeredHandleAt_beyond, FAILS, -1, UPregisteredHandleAt(1 << 28)) \
  R(registeredHandleAtPut_beyond, FAILS, -1, UPregisteredHandleAtPut(1 << 28, UPnil())) \
  R(signalSemaphore_semaphore, ANSWERS, 1, UPsignalSemaphore(FX(FX_SEMAPHORE)) && UPSTtoCint(UPinstVarAt(FX(FX_SEMAPHORE), 3)) == 1) \
  R(signalSemaphore_array, ANSWERS, 0, UPsignalSemaphore(fx)) \
  R(signalSemaphore_bad_reference, ANSWERS, 0, UPsignalSemaphore(BAD_REFERENCE)) \
  /* sends: the answer, and the in/out word back */ \
  R(SendMessage0, ANSWERS, 75, ({ uint32_t w = 5; UPSTtoCint(UPSendMessage0(FX(FX_RECEIVER), FX(FX_SEVEN), &w, FAIL_VALUE)) * 10 + (int)w; })) \
  R(SendMessage2, ANSWERS, 7, UPSTtoCint(UPSendMessage2(FX(FX_RECEIVER), FX(FX_ADD2), INT(3), INT(4), 0, FAIL_VALUE))) \
  R(SendMessage3, ANSWERS, 6, UPSTtoCint(UPSendMessage3(FX(FX_RECEIVER), FX(FX_ADD3), INT(1), INT(2), INT(3), 0, FAIL_VALUE))) \
  R(SendMessageMany, ANSWERS, 30, UPSTtoCint(UPSendMessageMany(FX(FX_RECEIVER), FX(FX_ADD2), FX(FX_ARGS), 0, FAIL_VALUE))) \
  R(SendMessage2_not_understood, ANSWERS, -999, UPSTtoCint(UPSendMessage2(FX(FX_RECEIVER), FX(FX_ADD3), INT(1), INT(2), 0, FAIL_VALUE))) \
  R(CSendMessage2, ANSWERS, 7, UPSTtoCint(UPCSendMessage2(FX(FX_RECEIVER), "qmaAdd:to:", INT(3), INT(4), 0, FAIL_VALUE))) \
  R(CSendMessage3, ANSWERS, 6, UPSTtoCint(UPCSendMessage3(FX(FX_RECEIVER), "qmaAdd:to:to:", INT(1), INT(2), INT(3), 0, FAIL_VALUE))) \
  R(CSendMessageMany, ANSWERS, 11, ({ Oop a[2] = {INT(5), INT(6)}; UPSTtoCint(UPCSendMessageMany(FX(FX_RECEIVER), "qmaAdd:to:", a, 2, 0, FAIL_VALUE)); })) \
  R(oeSendMessage1, ANSWERS, -5, UPSTtoCint(oeSendMessage1(FX(FX_RECEIVER), FX(FX_NEG), INT(5), 0, FAIL_VALUE))) \
  R(oeSendMessage2, ANSWERS, 9, UPSTtoCint(oeSendMessage2(FX(FX_RECEIVER), FX(FX_ADD2), INT(4), INT(5), 0, FAIL_VALUE))) \
  R(oeSendMessage3, ANSWERS, 15, UPSTtoCint(oeSendMessage3(FX(FX_RECEIVER), FX(FX_ADD3), INT(4), INT(5), INT(6), 0, FAIL_VALUE))) \
  R(oeCSendMessage0, ANSWERS, 73, ({ uint32_t w = 3; UPSTtoCint(oeCSendMessage0(FX(FX_RECEIVER), "qmaSeven", &w, FAIL_VALUE)) * 10 + (int)w; })) \
  R(oeCSendMessage1, ANSWERS, -8, UPSTtoCint(oeCSendMessage1(FX(FX_RECEIVER), "qmaNeg:", INT(8), 0, FAIL_VALUE))) \
  R(oeCSendMessage2, ANSWERS, 3, UPSTtoCint(oeCSendMessage2(FX(FX_RECEIVER), "qmaAdd:to:", INT(1), INT(2), 0, FAIL_VALUE))) \
  R(oeCSendMessage3, ANSWERS, 3, UPSTtoCint(oeCSendMessage3(FX(FX_RECEIVER), "qmaAdd:to:to:", INT(1), INT(1), INT(1), 0, FAIL_VALUE))) \
  /* oe: well-known objects and classes */ \
  R(oeTrue, TRUE_, 0, (UPReturn(oeTrue()), 0)) \
  R(oeFalse, FALSE_, 0, (UPReturn(oeFalse()), 0)) \
  R(oeSmallIntegerClass, ANSWERS, 1, oeSmallIntegerClass() == UPclass(INT(3))) \
  R(oeCharacterClass, ANSWERS, 1, oeCharacterClass() == UPclass(CHAR('a'))) \
  R(oeFloatClass, ANSWERS, 1, oeFloatClass() == UPclass(FX(FX_FLOAT))) \
  R(oeDoubleClass, ANSWERS, 1, oeDoubleClass() == UPclass(FX(FX_DOUBLE))) \
  R(oePointClass, ANSWERS, 1, oePointClass() == UPclass(FX(FX_POINT))) \
  R(oeArrayClass, ANSWERS, 1, oeArrayClass() == UPclass(fx)) \
  R(oeSemaphoreClass, ANSWERS, 1, oeSemaphoreClass() == UPclass(FX(FX_SEMAPHORE))) \
  R(oeByteStringClass, ANSWERS, 1, oeByteStringClass() == UPclass(FX(FX_STRING))) \
  R(oeByteArrayClass, ANSWERS, 1, oeByteArrayClass() == UPclass(FX(FX_BYTES))) \
  R(oeLargePositiveIntegerClass, ANSWERS, 1, oeLargePositiveIntegerClass() == UPclass(FX(FX_LARGE_POS))) \
  R(oeLargeNegativeIntegerClass, ANSWERS, 1, oeLargeNegativeIntegerClass() == UPclass(FX(FX_LARGE_NEG))) \
  R(oeTwoByteStringClass, ANSWERS, 1, oeTwoByteStringClass() == UPclass(FX(FX_TWO_BYTE))) \
  R(oeTwoByteSymbolClass_is_indexable, ANSWERS, 2, UPclassType(oeTwoByteSymbolClass())) \
  /* oe: conversions and tests (no error codes) */ \
  R(oeCtoOEbool_0, FALSE_, 0, (UPReturn(oeCtoOEbool(0)), 0)) \
  R(oeCtoOEbool_256, TRUE_, 0, (UPReturn(oeCtoOEbool(256)), 0)) \
  R(oeIsCharacter, ANSWERS, 10, oeIsCharacter(CHAR('a')) * 10 + oeIsCharacter(INT(1))) \
  R(oeIsInteger, ANSWERS, 10, oeIsInteger(INT(-1)) * 10 + oeIsInteger(CHAR('a'))) \
  R(oeIsImmediate, ANSWERS, 110, oeIsImmediate(INT(1)) * 100 + oeIsImmediate(CHAR('a')) * 10 + oeIsImmediate(fx)) \
  R(oeIsBoolean, ANSWERS, 110, oeIsBoolean(oeTrue()) * 100 + oeIsBoolean(oeFalse()) * 10 + oeIsBoolean(oeNil())) \
  R(oeIsDouble, ANSWERS, 10, oeIsDouble(FX(FX_DOUBLE)) * 10 + oeIsDouble(FX(FX_FLOAT))) \
  R(oeIsByteLike, ANSWERS, 100, oeIsByteLike(FX(FX_STRING)) * 100 + oeIsByteLike(fx) * 10 + oeIsByteLike(INT(1))) \
  R(oeIsArrayOfFloat, ANSWERS, 101, oeIsArrayOfFloat(FX(FX_FLOATS)) * 100 + oeIsArrayOfFloat(FX(FX_INTS)) * 10 + oeIsArrayOfFloat(FX(FX_EMPTY))) \
  /* oe: bulk copies of floats and strings */ \
  R(oeCopyCtoOEfloatArray_cut, ANSWERS, 2015, ({ float v[3] = {1.5f, 2.5f, 9.0f}; int n = -1; Oop a = oeAllocArray(oeNil(), 2); OE(oeCopyCtoOEfloatArray(a, v, 3, 1, &n), n * 1000 + (int)(UPfloatAt(a, 1) * 10)); })) \
  R(oeCopyCtoOEfloatArray_start_zero, ANSWERS, -1, ({ float v[1] = {1}; int n; OE(oeCopyCtoOEfloatArray(oeAllocArray(oeNil(), 2), v, 1, 0, &n), n); })) \
  R(oeCopyCtoOEfloatArray_bytes, ANSWERS, -3, ({ float v[1] = {1}; int n; OE(oeCopyCtoOEfloatArray(FX(FX_BYTES), v, 1, 1, &n), n); })) \
  R(oeCopyOEtoCfloatArray_tail, ANSWERS, 1025, ({ float v[4] = {0}; int n = -1; OE(oeCopyOEtoCfloatArray(FX(FX_FLOATS), v, 4, 2, &n), n * 1000 + (int)(v[0] * 10)); })) \
  R(oeCopyOEtoCfloatArray_ints, ANSWERS, -3, ({ float v[3]; int n; OE(oeCopyOEtoCfloatArray(FX(FX_INTS), v, 3, 1, &n), n); })) \
  R(oeCopyOEtoCfloatArray_bad_reference, ANSWERS, -2, ({ float v[3]; int n; OE(oeCopyOEtoCfloatArray(BAD_REFERENCE, v, 3, 1, &n), n); })) \
  R(oeCopyCtoOEstring_middle, ANSWERS, 3, ({ int n = -1; Oop s = oeAllocString('-', 5); OE(oeCopyCtoOEstring(s, "abc", 3, 2, &n), UPbyteAt(s, 2) == 'a' && UPbyteAt(s, 5) == '-' ? n : -100); })) \
  R(oeCopyCtoOEstring_start_beyond, ANSWERS, -1, ({ int n; OE(oeCopyCtoOEstring(oeAllocString('-', 5), "abc", 3, 6, &n), n); })) \
  R(oeCopyCtoOEstring_bytes, ANSWERS, -3, ({ int n; OE(oeCopyCtoOEstring(FX(FX_BYTES), "abc", 3, 1, &n), n); })) \
  /* null C pointers: refused (UP -1, oe error 1) where something would go through them */ \
  R(UPcopySTtoCbytes_null, FAILS, -1, UPcopySTtoCbytes(FX(FX_BYTES), 0, 1, 2)) \
  R(UPcopySTtoCbytes_null_nothing_to_copy, ANSWERS, 0, UPcopySTtoCbytes(FX(FX_BYTES), 0, 1, 0)) \
  R(UPcopyCtoSTstring_null, FAILS, -1, UPcopyCtoSTstring(UPallocString('-', 3), 0, 1, 3)) \
  R(UPcopySTtoCintArray_null, FAILS, -1, UPcopySTtoCintArray(FX(FX_INTS), 0, 1, 3)) \
  R(UPcopySTtoCfloatArray_null, FAILS, -1, UPcopySTtoCfloatArray(FX(FX_FLOATS), 0, 2, 1)) \
  R(oeOEToCint_null, ANSWERS, -1, OE(oeOEToCint(INT(3), 0), 1)) \
  R(oeOEToCdouble_null, ANSWERS, -1, OE(oeOEToCdouble(FX(FX_DOUBLE), 0), 1)) \
  R(oeIndexVarSize_null, ANSWERS, -1, OE(oeIndexVarSize(FX(FX_INTS), 0), 1)) \
  R(oeByteAt_null, ANSWERS, -1, OE(oeByteAt(FX(FX_BYTES), 1, 0), 1)) \
  R(oeIntegerAt_null, ANSWERS, -1, OE(oeIntegerAt(FX(FX_INTS), 1, 0), 1)) \
  R(oeCopyOEtoCbytes_null_buffer, ANSWERS, -1, ({ int n = 5; OE(oeCopyOEtoCbytes(FX(FX_BYTES), 0, 3, 1, &n), n); })) \
  R(oeCopyOEtoCbytes_null_count, ANSWERS, -1, ({ char c[3]; OE(oeCopyOEtoCbytes(FX(FX_BYTES), c, 3, 1, 0), 1); })) \
  R(oeCopyCtoOEintArray_null_ints, ANSWERS, -1, ({ int n = 5; OE(oeCopyCtoOEintArray(oeAllocArray(oeNil(), 2), 0, 2, 1, &n), n); })) \
  R(oeCopyCtoOEintArray_null_ints_empty, ANSWERS, 0, ({ int n = 5; OE(oeCopyCtoOEintArray(FX(FX_EMPTY), 0, 2, 1, &n), n); })) \
  R(oeCopyOEtoCfloatArray_null_count, ANSWERS, -1, ({ float v[2]; OE(oeCopyOEtoCfloatArray(FX(FX_FLOATS), v, 2, 1, 0), 1); }))

/* The row_ prefix keeps a row such as oeTrue from clashing with the function of that name. Longer
   rows use the GNU statement expression ({ ... }), whose value is its last expression; its
   parentheses also protect commas inside, as in {1, 2, 3, 4}, from splitting the macro argument.
   The cast lets a row name a call that answers an Oop, which matters only for rows that should
   fail before the value is used. */
#define DEFINE_ROW(id, outcome, expected, expression) \
  static int row_##id(Oop fx) { \
    (void)fx; \
    return (int)(expression); \
  }
/* The functions have to be defined before the table below takes their addresses. */
ROWS(DEFINE_ROW)

typedef struct {
  const char *name;
  /* May not return: a failing or returning UP call inside the row ends the whole primitive. */
  int (*run)(Oop fx);
  /* One of the Outcome values; they are character constants, so they fit a char. */
  char outcome;
  /* A plain C int, tagged only when it is compared with a failure code. */
  int expected;
} Row;

/* Drops the expression and keeps the row's name as text. The comma at the end separates the
   entries, and C allows it after the last one. */
#define ROW_ENTRY(id, outcome, expected, expression) {#id, row_##id, outcome, expected},
/* Built from the same list as the functions, so name, function and expectation cannot drift apart.
   Inserting a row renumbers those after it. */
static const Row rows[] = {ROWS(ROW_ENTRY)};
/* Cast to int so that the range check in rowAt compares signed values; against a size_t, a
   negative index would turn into a huge one. */
static const int rowCount = (int)(sizeof rows / sizeof rows[0]);

/* Turns the image's row number, counted from 1, into a table entry: 1 gives rows[0], and rowCount
   gives the last. */
static const Row *rowAt(Oop index) {
  int i = UPSTtoCint(index);
  /* Does not return, so the access below is reached only with an index in range. The code is one
     that some rows expect themselves, so an index error looks the same as their outcome. */
  if (i < 1 || i > rowCount) UPFailPrimitive(-1);
  return &rows[i - 1];
}

/* 10100: runs a row. */
static Oop qma_row(Oop receiver, Oop index, Oop fx) {
  (void)receiver;
  /* Reached only in part when the row ends the primitive: then neither INT nor this UPReturn runs,
     and the row's own outcome goes to the image. */
  UPReturn(INT(rowAt(index)->run(fx)));
}

/* 10101: whether a row came to its outcome; a failure arrives as {code}. */
static Oop qma_check(Oop receiver, Oop index, Oop answer) {
  (void)receiver;
  const Row *r = rowAt(index);
  int ok;
  switch (r->outcome) {
    /* The integer test comes first so that a failure, which arrives as an Array, is judged wrong
       instead of being converted, which could fail the checking primitive. */
    case ANSWERS: ok = UPisInteger(answer) && UPSTtoCint(answer) == r->expected; break;
    case FAILS:
      /* The order matters: the class is asked only of a non-immediate, and element 1 is read only
         from an Array of size 1. The code is compared as a tagged word, which is enough since
         equal SmallIntegers have equal words. */
      ok = !UPisImmediate(answer) && UPclass(answer) == oeArrayClass() && UPindexVarSize(answer) == 1 &&
           UPbasicAt(answer, 1) == INT(r->expected);
      break;
    /* True, false and nil are single objects, so comparing references decides. */
    case TRUE_: ok = answer == oeTrue(); break;
    case FALSE_: ok = answer == oeFalse(); break;
    /* Stands for NIL_, the one outcome without a case of its own. */
    default: ok = answer == oeNil(); break;
  }
  UPReturn(ok ? oeTrue() : oeFalse());
}

/* 10102: a row's name. */
static Oop qma_name(Oop receiver, Oop index) {
  (void)receiver;
  const char *name = rowAt(index)->name;
  /* Leaves out the terminating zero, so the string has exactly as many characters as the name. */
  int n = (int)strlen(name);
  Oop s = UPallocString(' ', n);
  /* Start 1 is the first character, and the count n fills the string completely, so none of the
     blanks remain. */
  UPcopyCtoSTstring(s, name, 1, n);
  UPReturn(s);
}

/* 10103: the number of rows. */
static Oop qma_rows(Oop receiver) {
  (void)receiver;
  UPReturn(INT(rowCount));
}

/* Adds up the four results without short-circuiting, so a registration is attempted for each
   primitive whatever the others answer. C leaves the order of the calls open, so none may rely on
   another. */
int qma_register(void) {
  /* The argument counts leave out the receiver: qma_row has three C parameters but is registered
     with 2. */
  return UPaddPrimitive(10100, (void *)qma_row, 2) + UPaddPrimitive(10101, (void *)qma_check, 2) +
         UPaddPrimitive(10102, (void *)qma_name, 1) + UPaddPrimitive(10103, (void *)qma_rows, 0);
}
