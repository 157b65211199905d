// The Windows C call mechanism and callback thunks.
//
// A call converts its arguments by kind (ext/exCallArgs) into an argument
// block: on the engine thread on the C stack of this frame, for a threaded
// call in the worker's innermost frame block. callCGuarded (ntCallGuard.S)
// copies the block onto an aligned stack and calls the function under an
// exception registration of its own: an exception inside the function is
// recorded and the call fails with -69 {code, address} while
// catchExternalCallErrors is set, else it passes on to the process filter.
//
// Structure results follow one rule (platpc/ntCallLogic.h): sizes 1, 2, 4
// and 8 come back in EDX:EAX, all others through a hidden pointer that
// precedes the arguments. The hidden pointer addresses a buffer of its own
// beside the block (never the block itself: the callee still reads its
// arguments there while it writes the result).
//
// Thunks (platpc/ntCallLogic.h has their bytes) call callbackThunkEntry in
// the glue, which asks callbackThunkEntryC here for the answer. On the
// engine thread the callback is a send; on any other thread it goes through
// the threaded interface. Every failure answers all ones, and 0.0 on the
// floating-point stack for float and double results, so the caller's pop of
// ST(0) always finds a value.
#include "platpc/ntCallC.h"

#include <windows.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "ext/exCallC.h"
#include "ext/exCallback.h"
#include "ext/exCallSup.h"
#include "ext/exConvert.h"
#include "ext/exExecMem.h"
#include "ext/exPrimUtil.h"
#include "ext/exSendMsg.h"
#include "ext/exThapi.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/unx86CallC.h"
#include "platpc/ntCallLogic.h"

static_assert(sizeof(CallbackThunk::code) == winThunkCodeBytes, "thunk code size");
static_assert(offsetof(CallbackThunk, totalArgBytes) == winThunkTotalOffset, "thunk layout");
static_assert(offsetof(CallbackThunk, count) == winThunkCountOffset, "thunk layout");
static_assert(offsetof(CallbackThunk, resultSize) == winThunkResultSizeOffset, "thunk layout");
static_assert(offsetof(CallbackThunk, kinds) == winThunkKindsOffset, "thunk layout");
static_assert(offsetof(CallOut, lastError) == 20 && offsetof(CallOut, exceptionCode) == 24 &&
                  offsetof(CallOut, exceptionAddress) == 28, "CallOut layout (ntCallGuard.S)");

volatile int thunksCreated = 0;

extern "C" void callCGuardRecovery(void);

// The hand-made registration of callCGuarded.
struct GuardRegistration {
  GuardRegistration *previous;
  void *handler;
  uint32_t frame;  // callCGuarded's EBP
  CallOut *out;
};

extern "C" EXCEPTION_DISPOSITION __cdecl ntCallGuardHandler(EXCEPTION_RECORD *record, void *establisher,
                                                            CONTEXT *context, void *) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  if (!catchExternalCallErrors) return ExceptionContinueSearch;
  GuardRegistration *g = (GuardRegistration *)establisher;
  g->out->exceptionCode = record->ExceptionCode;
  g->out->exceptionAddress = (uint32_t)(uintptr_t)record->ExceptionAddress;
  context->Esp = (DWORD)(uintptr_t)g;
  context->Ebp = g->frame;
  context->Eip = (DWORD)(uintptr_t)&callCGuardRecovery;
  return ExceptionContinueExecution;
}

namespace {

Oop failCall(CallCError *error, int32_t code, uint32_t detail = 0) { return failCallWith(error, code, detail); }

// The error word of a finished call: the result itself for an HRESULT, the
// C run-time errno for kind 32, else the thread's last error.
uint32_t errorWordOf(uint32_t kind, const CallOut &out, int savedErrno) {
  if (kind == ckHResult) return out.eax;
  if (kind == ckErrnoInt) return (uint32_t)-savedErrno;
  return out.lastError;
}

struct Layout {
  uint32_t resultKind, structBytes;
  bool hidden, inRegisters;
};

Layout layoutOf(const uint8_t *types, int32_t structureSize) {
  Layout l;
  l.resultKind = types[0];
  bool structure = l.resultKind == ckStruct && structureSize > 0;
  l.structBytes = structure ? roundUpTo4((uint32_t)structureSize) : 0;
  l.inRegisters = structure && structInRegisters((uint32_t)structureSize);
  l.hidden = structure && !l.inRegisters;
  return l;
}

// Fills the block: the hidden pointer, the interface pointer, the arguments.
// Answers 0 or the refused argument's failure.
ArgResult fillBlock(CallArea &area, const Layout &l, uint8_t *structure, const uint32_t *interfacePointer,
                    const uint8_t *types,
                    uint32_t count, uint32_t registerCount, const Oop *words, bool threaded, uint32_t *badIndex) {
  if (l.hidden && !area.putWord((uint32_t)(uintptr_t)structure)) return ArgResult::refused;
  uint32_t first = 1;
  if (interfacePointer) {
    *badIndex = 1;
    if (winArgumentStackBytes(types[1], 0) != 4 || types[1] == ckStruct || !area.putWord(*interfacePointer))
      return ArgResult::refused;
    first = 2;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t kind = types[first + i];
    *badIndex = first + i;
    if (threaded && kind == ckOop) return ArgResult::refused;
    ArgResult r = appendCallArgument(area, kind, callArgumentAt(i, count, registerCount, words));
    if (r != ArgResult::ok) return r;
  }
  return ArgResult::ok;
}

Oop threadedCall(uint32_t flags, const uint32_t *interfacePointer, uint32_t function, const uint8_t *types,
                 uint32_t count, uint32_t registerCount, const Oop *words, int32_t extraBytes, int32_t structureSize,
                 CallCError *error) {
  Layout l = layoutOf(types, structureSize);
  uint32_t total = count + (interfacePointer ? 1 : 0);
  uint32_t block = winCallBlockBytes(total, extraBytes, structureSize);
  if (total > 255 || l.structBytes > maxCallAreaBytes) return failCall(error, ceUnsupported);
  // The objects are read before the thread is taken: taking it may allocate.
  Oop objects[256];
  for (uint32_t i = 0; i < count; i++) objects[i] = callArgumentAt(i, count, registerCount, words);
  TInfo *t = NBAPIThreadForCall(activeProcess(), (block > l.structBytes ? block : l.structBytes) + 40,
                                threadLevelOf(flags));
  if (isThreadError(t)) return failCall(error, (int32_t)(uintptr_t)t);
  TInfoCallFrame *frame = t->frames;
  // The structure result at the start, the block after it.
  CallArea area{frame->args + l.structBytes, 0, frame->capacity - l.structBytes};
  uint32_t bad = 0;
  // The objects were copied: hand them over as plain words (register count 0).
  Oop reversed[257];
  for (uint32_t i = 0; i < count; i++) reversed[count - i] = objects[i];
  ArgResult r = fillBlock(area, l, frame->args, interfacePointer, types, count, 0, reversed, true, &bad);
  if (r != ArgResult::ok) {
    NBAPIReleaseThreadIfUnwound(t);
    return failCall(error, r == ArgResult::immutable ? ceImmutable : ceBadArgument, bad);
  }
  (void)flags;
  frame->function = function;
  // A structure answered in registers is recorded as the register kind.
  frame->resultKind = l.inRegisters ? callbackStructInRegisters : l.resultKind;
  frame->structureSize = l.structBytes;
  frame->argBytes = area.used;
  frame->errorWord = 0;
  NBAPISignalThreadForCallout(t);
  return NBAPISemaphoreOf(t);
}

}  // namespace

extern "C" {

Oop ntCallC(uint32_t flags, const uint32_t *interfacePointer, uint32_t function, const uint8_t *types, uint32_t count,
            uint32_t registerCount, const Oop *argumentWords, int32_t extraBytes, int32_t structureSize,
            CallCError *error) {
  if (flags & 0x01) return failCall(error, ceUnsupported);
  Layout l = layoutOf(types, structureSize);
  if (flags & cfThreaded) {
    if (winThreadedResultKindRefused(l.resultKind)) return failCall(error, ceUnsupported);
    return threadedCall(flags, interfacePointer, function, types, count, registerCount, argumentWords, extraBytes,
                        structureSize, error);
  }
  uint32_t total = count + (interfacePointer ? 1 : 0);
  // The structure result is written by the callee onto the stack too.
  if (l.structBytes > maxCallAreaBytes) return failCall(error, ceUnsupported);
  CallArea area{nullptr, 0, winCallBlockBytes(total, extraBytes, structureSize)};
  area.base = (uint8_t *)__builtin_alloca(area.size);
  uint8_t *structure = (uint8_t *)__builtin_alloca(l.structBytes + 8);
  memset(structure, 0, l.structBytes + 8);
  uint32_t bad = 0;
  ArgResult r =
      fillBlock(area, l, structure, interfacePointer, types, count, registerCount, argumentWords, false, &bad);
  if (r == ArgResult::immutable) return failCall(error, ceImmutable, bad);
  if (r == ArgResult::refused) return failCall(error, ceBadArgument, bad);
  if (winResultKindRefused(l.resultKind)) return failCall(error, ceUnsupported);
  CallOut out{};
  out.floating = isFloatingKind(l.resultKind);
  errno = 0;
  if (callCGuarded(function, area.base, area.used, &out)) {
    error->code = ceFault;
    error->detail1 = out.exceptionCode;
    error->detail2 = out.exceptionAddress;
    return 0;
  }
  int savedErrno = errno;
  if (l.inRegisters) {
    memcpy(structure, &out.eax, 4);
    memcpy(structure + 4, &out.edx, 4);
  }
  return convertCallResult(l.resultKind, out, structure, l.structBytes,
                           errorWordOf(l.resultKind, out, savedErrno), error);
}

Oop pdCallC(uint32_t flags, Oop function, const uint8_t *types, uint32_t count, uint32_t registerCount,
            const Oop *argumentWords, Oop, int32_t extraBytes, int32_t structureSize, CallCError *error) {
  uint32_t address;
  if (flags & 0x01) return failCall(error, ceUnsupported);
  if (!oopToQ32(function, &address)) return failCall(error, ceNotAnAddress);
  return ntCallC(flags, nullptr, address, types, count, registerCount, argumentWords, extraBytes, structureSize, error);
}

// No signal path reaches a call on Windows: the guard is the registration.
void pdAbandonCallC(int32_t, uint32_t, uint32_t) {}

// The exception registrations of the calls made in the given-up frames
// would otherwise stay at the head of the engine thread's chain, pointing
// into stack that later calls reuse.
void pdGiveUpCallsBelow(uintptr_t stackAddress) {
  WinRegistration *head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  WinRegistration *live = winFirstLiveRegistration(head, stackAddress);
  asm volatile("movl %0, %%fs:0" : : "r"(live) : "memory");
}

void pdSetNumBytesForKind(uint8_t *table) {
  for (int k = 0; k < numCTypeKinds; k++)
    if (cTypeKindInfo[k].windowsBytes != cTypeKindInfo[k].bytes) table[k] = cTypeKindInfo[k].windowsBytes;
}

int pdMustFlushICache(void) { return 1; }

// ---- threaded calls: the worker's call and the engine's reaping ----

TInfoCallFrame *NBAPIInnerCall(TInfo *t) {
  TInfoCallFrame *f = t->frames;
  uint32_t kind = f->resultKind;
  CallOut out{};
  out.floating = isFloatingKind(kind);
  errno = 0;
  if (callCGuarded(f->function, f->args + f->structureSize, f->argBytes, &out)) {
    f->error.code = ceFault;
    f->error.detail1 = out.exceptionCode;
    f->error.detail2 = out.exceptionAddress;
    return f;
  }
  int savedErrno = errno;
  storeWorkerResult(kind, out, f->args);
  f->errorWord = (int32_t)errorWordOf(kind, out, savedErrno);
  return f;
}

Oop NBAPIReapInnerCall(TInfo *t, CallCError *error, Oop holder) {
  uint32_t kind = t->frames->resultKind;
  return reapInnerCallAs(t, kind == callbackStructInRegisters ? (uint32_t)ckStruct : kind, error, holder);
}

int NBAPICallbackArgsInto(TInfo *t, Oop *out) {
  CallbackThunk *thunk = (CallbackThunk *)t->callbackThunk;
  if (!thunk) return 0;
  out[0] = cUnsignedToOop((uint32_t)(uintptr_t)thunk, 0);
  if (!out[0]) return 0;
  out[1] = copyCallbackArgs(thunk, t->callbackWord);
  return 1;
}

// ---- thunks ----

uint32_t *thunkArgSizes(CallbackThunk *t) {
  return (uint32_t *)((uint8_t *)t + winThunkSizesOffset(t->count));
}

CallbackThunk *pdThunkCreate(uint32_t flags, uint32_t count, uint32_t resultKind, uint32_t resultSize,
                             const uint32_t *sizes, const uint32_t *kinds) {
  if (flags & 0x08) return nullptr;
  uint8_t *block = (uint8_t *)oeExecAlloc(winThunkBlockBytes(count));
  if (!block) return nullptr;
  if (!winThunkBuild(block, count, resultKind, resultSize, kinds, sizes, (flags & 0x04) != 0,
                     (uint32_t)(uintptr_t)&callbackThunkEntry)) {
    oeExecFree(block);
    return nullptr;
  }
  FlushInstructionCache(GetCurrentProcess(), block, winThunkCodeBytes);
  thunksCreated = 1;
  return (CallbackThunk *)block;
}

void pdThunkDestroy(CallbackThunk *thunk, uint32_t) { oeExecFree(thunk); }

Oop copyCallbackArgs(CallbackThunk *t, uint32_t arguments) {
  return copyCallbackArgBytes(t->count, t->kinds + 1, thunkArgSizes(t), t->totalArgBytes, arguments);
}

}  // extern "C"

namespace {

// A failed callback: all ones, and 0.0 on the floating-point stack.
int answerFailure(uint32_t resultKind, CallbackAnswer *a) {
  a->eax = a->edx = 0xffffffffu;
  a->st0 = 0.0;
  if (resultKind == ckFloat) return caFloat;
  if (resultKind == ckDouble) return caDouble;
  return caInteger;
}

uint32_t hiddenPointerAt(uint32_t entrySp) { return *(uint32_t *)(uintptr_t)(entrySp + 4); }

// A callback on a thread other than the engine's, through the threaded
// interface.
int foreignCallback(CallbackThunk *t, uint32_t entrySp, CallbackAnswer *a) {
  uint32_t kind = t->kinds[0];
  uint32_t larger = t->totalArgBytes > t->resultSize ? t->totalArgBytes : t->resultSize;
  uint32_t room = (larger + 167) & ~127u;
  TInfoCallFrame *frame = (TInfoCallFrame *)calloc(1, sizeof(TInfoCallFrame) + room);
  if (!frame) return answerFailure(kind, a);
  frame->capacity = room;
  uint32_t arguments = entrySp + (kind == ckStruct ? 8 : 4);
  if (!NBAPIInvokeCallback(t, frame, arguments)) {
    free(frame);
    return answerFailure(kind, a);
  }
  int cls = caInteger;
  a->st0 = 0;
  a->eax = a->edx = 0;
  const uint8_t *r = frame->args;
  switch (kind) {
    case ckFloat: { float v; memcpy(&v, r, 4); a->st0 = v; cls = caFloat; break; }
    case ckDouble: memcpy(&a->st0, r, 8); cls = caDouble; break;
    case ckStruct: {
      uint32_t hidden = hiddenPointerAt(entrySp);
      memcpy((void *)(uintptr_t)hidden, r, t->resultSize);
      a->eax = hidden;
      break;
    }
    case ckSInt64: case ckUInt64: case ckBool64: case callbackStructInRegisters:
      memcpy(&a->eax, r, 4);
      memcpy(&a->edx, r + 4, 4);
      break;
    default: memcpy(&a->eax, r, 4); break;
  }
  free(frame);
  return cls;
}

}  // namespace

extern "C" void NBAPIReapCallbackReturn(TInfo *t, Oop answer) {
  TInfoCallFrame *f = t->frames;
  CallbackThunk *thunk = (CallbackThunk *)f->callbackThunk;
  uint32_t kind = thunk->kinds[0];
  CallbackAnswer a{};
  // A structure's bytes go to the start of the block (its room is at least
  // the result size); the thread copies them through its hidden pointer.
  int cls = convertCallbackAnswer(kind, thunk->resultSize, kind == ckStruct ? f->args : nullptr, answer, &a);
  if (kind == ckStruct) return;
  if (cls == caFloat) {
    float v = (float)a.st0;
    memcpy(f->args, &v, 4);
  } else if (cls == caDouble) {
    memcpy(f->args, &a.st0, 8);
  } else {
    memcpy(f->args, &a.eax, 4);
    memcpy(f->args + 4, &a.edx, 4);
  }
}

extern "C" int callbackThunkEntryC(CallbackThunk *t, uint32_t entrySp, CallbackAnswer *a) {
  uint32_t kind = t->kinds[0];
  if (callbackClassX < 0) return answerFailure(kind, a);
  if (!pdOnEngineThread()) return foreignCallback(t, entrySp, a);
  _clearfp();
  uint32_t arguments = entrySp + (kind == ckStruct ? 8 : 4);
  Oop key = cUnsignedToOop((uint32_t)(uintptr_t)t, 0);
  Oop args = key ? copyCallbackArgs(t, arguments) : nilOop();
  if (!key) key = nilOop();
  CallbackThunkUse use;
  callbackThunkEnter(&use, t);
  Oop answer = UPSendMessage2(sysOop(callbackClassX), sysOop(callbackSelectorX), key, args, nullptr, 0);
  void *hidden = kind == ckStruct ? (void *)(uintptr_t)hiddenPointerAt(entrySp) : nullptr;
  int cls = answer ? convertCallbackAnswer(kind, t->resultSize, hidden, answer, a) : answerFailure(kind, a);
  callbackThunkLeave(&use);
  return cls;
}
