// Translated primitives: primitives whose code the translator writes into
// the prologue of every n-method that names them, in place of the call of a
// C function through the primitive glue.
//
// Each is described by a TxPrimDescriptor in one of four static tables
// (arithmetic, control, allocation, subscript). Registration puts the
// descriptor into the primitive table as an entry of kind 1 and records the
// C function then registered for the same number (its C twin) and the glue
// that calls it. The inline code answers the common cases with `ret` before
// any frame exists; every case it declines goes to the C twin (or, when the
// method's fallback code drops the failure code, straight to that code), so
// the translated form answers exactly what the C twin answers.
//
// Emitters work at the translator's emission pointer and keep its register
// convention: receiver EBX, arguments ESI and EDI, restored before every
// failure exit; EAX, ECX and EDX are free.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "tran/tEmit.h"

struct TxPrimDescriptor;
// Writes the primitive's code at out; answers the address after it.
using TxEmitter = uint8_t *(*)(uint8_t *out, TxPrimDescriptor *d, int ignoresFailureCode);

struct TxPrimDescriptor {
  uint16_t number;      // 0 ends a table
  uint8_t argsAndMask;  // bits 0-4 argument count, bits 5-7 variant mask
  uint8_t param;        // the primitive-table entry's parameter byte
  TxEmitter emitter;
  void *glue;           // set at registration
  void *cFallback;      // the C twin, captured once at registration
};
static_assert(sizeof(TxPrimDescriptor) == 16);

inline uint32_t txArgCount(const TxPrimDescriptor *d) { return d->argsAndMask & 0x1F; }

using TxRegisterFn = void (*)(TxPrimDescriptor *table, int mode, int kind);

extern "C" {
extern int enableXTP;
// The mode computed by makeTranslatedPrimitives (0 off, 5 or 7).
extern int txPrimMode;
extern TxPrimDescriptor txArithPrims[], txControlPrims[], txAllocPrims[], txSubscriptPrims[];
// The entries of the array-creation and copying-block routines that
// translated code calls: the glue's, or the generated ones.
extern uint32_t CreateArray, MakeCopyingBlock1;
// The generated routines that make a closure with its outer context (the
// full blocks), by [copied values 0 or 1][the creating frame is a block's];
// 0 when there are none (the glue's rtMakeFullBlock and
// rtMakeFullCopyingBlock serve then).
extern uint32_t MakeFullBlock[2][2];
// The routines that fill a block-value cache, by argument count (0 when
// there are none: no site then gets a cache); emitted with the block
// routines.
extern uint32_t BlockValueArm[3];
void emitBlockValueArms(void);
// The cmp instructions of the generated routines that embed eden's limit.
constexpr uint32_t thresholdRefsMax = 12;
extern uint32_t threshold_refs[thresholdRefsMax];
extern uint32_t threshold_count;
// The engine thread's x87 control word (prim/prFpu.h), reloaded after the
// fninit of a float primitive's failure exit.
extern const uint16_t txFPUDoublePrecision;

void makeTranslatedPrimitives(void);
void txRegisterPrimTable(TxPrimDescriptor *table, int mode, int kind);
void initTxArithPrims(int mode, TxRegisterFn reg);
void initTxControlPrims(int mode, TxRegisterFn reg);
void initTxMemPrims(int mode, TxRegisterFn reg);
void initTxSubscriptPrims(int mode, TxRegisterFn reg);
// Forgets the captured C twins (a new engine registers its primitives anew).
void resetTranslatedPrimitives(void);
// Eden's limit moved: discards all translated code and re-patches the
// generated routines' comparisons.
void tranNoteEdenWarningThresholdChanged(void);

uint8_t *txUseCPrim(TxPrimDescriptor *d, uint8_t *out, int marker);
uint8_t *txGetClassTag(Reg reg, uint8_t *out);
}
