// The i386 System V C call, callback thunks and their common entry.
//
// A call-out converts every argument by its kind into an argument area
// (words in order: the hidden result pointer of a structure result, then
// the arguments, 4 or 8 bytes each, structures padded to whole words) and
// hands it to callCArea, which copies it onto an aligned stack and calls.
// Every write into the area is checked against its size: the image gives
// the room for structures passed by value (the extra byte count), and a
// structure larger than that room is refused rather than written past it.
//
// A fault inside the called function is caught by the engine's fatal
// signal handler, which hands it to pdAbandonCallC: that jumps back to the
// call's own jump point (restoring the signal mask), the call answers 0 with
// the fault in its error record, and the primitive fails in the ordinary
// way, outside the signal handler.
//
// A threaded call (flag 0x40) converts its arguments into a worker's frame
// block instead (threadedCallOut); NBAPIInnerCall makes the call on the
// worker and NBAPIReapInnerCall converts its result on the engine thread.
#include "plat/unx86CallC.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "ext/exCallArgs.h"
#include "ext/exCallC.h"
#include "ext/exCallback.h"
#include "ext/exCallSup.h"
#include "ext/exConvert.h"
#include "ext/exExecMem.h"
#include "ext/exPrimUtil.h"
#include "ext/exSendMsg.h"
#include "ext/exThapi.h"
#include "ext/exThunkCheck.h"
#include "mman/mmNewSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "prim/prFpu.h"
#include "stack/stackZone.h"

static const char reportedPath[] = "src/plat/unx86CallC";

#ifdef _WIN32
// Windows has no signal masks to restore: the guard is a plain jump buffer.
using sigjmp_buf = jmp_buf;
#define sigsetjmp(buffer, saveMask) setjmp(buffer)
#define siglongjmp longjmp
#endif

namespace {

// The innermost non-threaded call on the engine thread.
struct CallGuard {
  sigjmp_buf jump;
  CallCError *error;
  CallGuard *outer;
};
CallGuard *innermostCall;

uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

uint32_t structureResultBytes(uint32_t resultKind, int32_t structureSize) {
  return resultKind == ckStruct && structureSize > 0 ? roundUp4((uint32_t)structureSize) : 0;
}

Oop failCall(CallCError *error, int32_t code, uint32_t detail = 0) { return failCallWith(error, code, detail); }

// Calls under a guard: a fault inside the function jumps back here. The
// function runs with the x87 control word a C program starts with, and the
// engine's comes back on both ways out.
bool guardedCall(uint32_t function, const void *area, uint32_t bytes, CallOut *out, int *savedErrno,
                 CallCError *error) {
  CDefaultPrecision foreign;
  CallGuard guard;
  guard.error = error;
  guard.outer = innermostCall;
  if (sigsetjmp(guard.jump, 1) != 0) {
    innermostCall = guard.outer;
    return false;
  }
  innermostCall = &guard;
  callCArea(function, area, bytes, out);
  *savedErrno = errno;
  innermostCall = guard.outer;
  return true;
}

// A threaded call: the arguments go into the worker's frame block (kind 15
// is refused: an object reference must not leave the engine thread), the
// worker is woken and the thread's Semaphore answered.
Oop threadedCallOut(uint32_t flags, uint32_t function, const uint8_t *types, uint32_t count, uint32_t registerCount,
                    const Oop *words, int32_t extraBytes, int32_t structureSize, CallCError *error) {
  uint32_t resultKind = types[0];
  uint32_t structBytes = structureResultBytes(resultKind, structureSize);
  if (structBytes > maxCallAreaBytes) return failCall(error, ceUnsupported);
  uint32_t areaSize = callAreaBytes(count, extraBytes, (int32_t)structBytes);
  // The objects are read before the thread is taken: taking it may allocate.
  Oop objects[256];
  if (count > 255) return failCall(error, ceUnsupported);
  for (uint32_t i = 0; i < count; i++) objects[i] = callArgumentAt(i, count, registerCount, words);
  uint32_t blockBytes = (areaSize > structBytes ? areaSize : structBytes) + 208;
  TInfo *t = NBAPIThreadForCall(activeProcess(), blockBytes, threadLevelOf(flags));
  if (isThreadError(t)) return failCall(error, (int32_t)(uintptr_t)t);
  TInfoCallFrame *frame = t->frames;
  // Room for the structure result at the start, the argument area after it.
  uint32_t structRoom = structBytes;
  uint32_t room = frame->capacity - structRoom;
  CallArea area{frame->args + structRoom, 0, room < areaSize ? room : areaSize};
  if (resultKind == ckStruct) area.putWord((uint32_t)(uintptr_t)frame->args);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t kind = types[i + 1];
    ArgResult r = kind == ckOop ? ArgResult::refused : appendCallArgument(area, kind, objects[i]);
    if (r != ArgResult::ok) {
      NBAPIReleaseThreadIfUnwound(t);
      return failCall(error, r == ArgResult::immutable ? ceImmutable : ceBadArgument, i + 1);
    }
  }
  frame->function = function;
  frame->resultKind = resultKind;
  frame->structureSize = structBytes;
  frame->argBytes = area.used;
  frame->errorWord = 0;
  NBAPISignalThreadForCallout(t);
  return NBAPISemaphoreOf(t);
}

}  // namespace

extern "C" {

Oop pdCallC(uint32_t flags, Oop function, const uint8_t *types, uint32_t count, uint32_t registerCount,
            const Oop *argumentWords, Oop, int32_t extraBytes, int32_t structureSize, CallCError *error) {
  uint32_t address;
  if (!oopToQ32(function, &address)) return failCall(error, ceNotAnAddress);
  uint32_t resultKind = types[0];
  if (flags & cfThreaded) {
    // The threaded form of the kind checks comes before a thread is taken.
    if (isLinuxRefusedResultKind(resultKind) || resultKind == ckOop)
      return failCall(error, ceUnsupported);
    return threadedCallOut(flags, address, types, count, registerCount, argumentWords, extraBytes, structureSize,
                           error);
  }
  uint32_t structBytes = structureResultBytes(resultKind, structureSize);
  // The structure result is written by the callee into the C stack too.
  if (structBytes > maxCallAreaBytes) return failCall(error, ceUnsupported);
  CallArea area{nullptr, 0, callAreaBytes(count, extraBytes, (int32_t)structBytes)};
  area.base = (uint8_t *)__builtin_alloca(area.size);
  uint8_t *structure = (uint8_t *)__builtin_alloca(structBytes + 4);
  if (resultKind == ckStruct) area.putWord((uint32_t)(uintptr_t)structure);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t kind = types[i + 1];
    Oop o = callArgumentAt(i, count, registerCount, argumentWords);
    ArgResult r = appendCallArgument(area, kind, o);
    if (r == ArgResult::immutable) return failCall(error, ceImmutable, i + 1);
    if (r == ArgResult::refused) return failCall(error, ceBadArgument, i + 1);
  }
  if (isLinuxRefusedResultKind(resultKind)) return failCall(error, ceUnsupported);
  CallOut out{};
  out.floating = isFloatingKind(resultKind);
  int savedErrno = 0;
  if (!guardedCall(address, area.base, area.used, &out, &savedErrno, error)) return 0;
  return convertCallResult(resultKind, out, structure, structBytes, (uint32_t)savedErrno, error);
}

void pdAbandonCallC(int32_t code, uint32_t detail1, uint32_t detail2) {
  CallGuard *guard = innermostCall;
  if (!guard || !pdOnEngineThread()) return;
  guard->error->code = code;
  guard->error->detail1 = detail1;
  guard->error->detail2 = detail2;
  siglongjmp(guard->jump, 1);
}

void pdGiveUpCallsBelow(uintptr_t stackAddress) {
  while (innermostCall && (uintptr_t)innermostCall < stackAddress) innermostCall = innermostCall->outer;
}

int pdCallDepth(void) {
  int n = 0;
  for (CallGuard *g = innermostCall; g; g = g->outer) n++;
  return n;
}

void pdSetNumBytesForKind(uint8_t *table) {
  for (int k = 0; k < numCTypeKinds; k++)
    if (cTypeKindInfo[k].linuxBytes != cTypeKindInfo[k].bytes) table[k] = cTypeKindInfo[k].linuxBytes;
}

int pdMustFlushICache(void) { return 1; }

// ---- threaded calls: the worker's call and the engine's reaping ----

TInfoCallFrame *NBAPIInnerCall(TInfo *t) {
  TInfoCallFrame *f = t->frames;
  uint32_t kind = f->resultKind;
  CallOut out{};
  out.floating = isFloatingKind(kind);
  {
    // A worker starts with the engine thread's control word (threads inherit
    // it); the function gets the one a C program starts with, as on the
    // engine thread.
    CDefaultPrecision foreign;
    callCArea(f->function, f->args + f->structureSize, f->argBytes, &out);
  }
  int savedErrno = errno;
  storeWorkerResult(kind, out, f->args);
  f->errorWord = savedErrno;
  return f;
}

Oop NBAPIReapInnerCall(TInfo *t, CallCError *error, Oop holder) {
  return reapInnerCallAs(t, t->frames->resultKind, error, holder);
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
  return (uint32_t *)((uint8_t *)t + thunkDescriptionOffset + roundUp4(1 + t->count));
}

CallbackThunk *pdThunkCreate(uint32_t, uint32_t count, uint32_t resultKind, uint32_t resultSize, const uint32_t *sizes,
                             const uint32_t *kinds) {
  uint32_t total;
  if (!thunkDescriptionFits(count, resultKind, resultSize, kinds, sizes, thunkArgumentKindRefused, &total))
    return nullptr;
  uint32_t bytes = 48 + 4 * count + 4 * (count / 4);
  CallbackThunk *t = (CallbackThunk *)oeExecAlloc(bytes);
  if (!t) return nullptr;
  t->count = count;
  t->kinds[0] = (uint8_t)resultKind;
  uint32_t *argSizes = thunkArgSizes(t);
  for (uint32_t i = 0; i < count; i++) {
    t->kinds[1 + i] = (uint8_t)kinds[i];
    argSizes[i] = sizes[i];
  }
  static const uint8_t code[thunkCodeBytes] = {
      0x89, 0xe0,                    // mov eax, esp
      0x83, 0xec, 0x04,              // sub esp, 4
      0x50,                          // push eax
      0x90,                          // nop
      0x68, 0, 0, 0, 0,              // push thunk
      0x90, 0x90, 0x90,              // nop nop nop
      0xb8, 0, 0, 0, 0,              // mov eax, callbackThunkEntry
      0xff, 0xd0,                    // call eax
      0x83, 0xc4, 0x0c,              // add esp, 12
      0xc3, 0x00, 0x00,              // ret (ret 4 for a structure result)
  };
  memcpy(t->code, code, sizeof code);
  uint32_t self = (uint32_t)(uintptr_t)t, entry = (uint32_t)(uintptr_t)&callbackThunkEntry;
  memcpy(t->code + 8, &self, 4);
  memcpy(t->code + 16, &entry, 4);
  if (resultKind == ckStruct) {
    t->code[25] = 0xc2;
    t->code[26] = 0x04;
  }
  t->totalArgBytes = total;
  t->resultSize = resultSize;
  __builtin___clear_cache((char *)t, (char *)t + thunkCodeBytes);
  return t;
}

void pdThunkDestroy(CallbackThunk *thunk, uint32_t) { oeExecFree(thunk); }

Oop copyCallbackArgs(CallbackThunk *t, uint32_t arguments) {
  return copyCallbackArgBytes(t->count, t->kinds + 1, thunkArgSizes(t), t->totalArgBytes, arguments);
}

}  // extern "C"

namespace {

// The answer for a thunk, its structure through the hidden pointer.
int convertAnswer(CallbackThunk *t, uint32_t entrySp, Oop answer, CallbackAnswer *a) {
  uint32_t kind = t->kinds[0];
  void *hidden = kind == ckStruct ? (void *)(uintptr_t)*(uint32_t *)(uintptr_t)(entrySp + 4) : nullptr;
  return convertCallbackAnswer(kind, t->resultSize, hidden, answer, a);
}

}  // namespace

// The answer of a callback made by another thread, into the first words of
// its frame block, where callbackThunkEntryC reads it.
extern "C" void NBAPIReapCallbackReturn(TInfo *t, Oop answer) {
  TInfoCallFrame *f = t->frames;
  CallbackThunk *thunk = (CallbackThunk *)f->callbackThunk;
  uint32_t kind = thunk->kinds[0];
  uint32_t entrySp = t->callbackWord - (kind == ckStruct ? 8 : 4);
  CallbackAnswer a{};
  int cls = convertAnswer(thunk, entrySp, answer, &a);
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

namespace {

// A callback on a thread other than the engine's: handed to the engine
// thread through the threaded interface; all ones when that fails.
int foreignCallback(CallbackThunk *t, uint32_t entrySp, CallbackAnswer *a) {
  uint32_t resultKind = t->kinds[0];
  uint32_t room = ((t->totalArgBytes > t->resultSize ? t->totalArgBytes : t->resultSize) + 335) & ~127u;
  TInfoCallFrame *frame = (TInfoCallFrame *)calloc(1, sizeof(TInfoCallFrame) + room);
  if (!frame) return answerAllOnes(resultKind, a);
  frame->capacity = room;
  uint32_t arguments = entrySp + (resultKind == ckStruct ? 8 : 4);
  if (!NBAPIInvokeCallback(t, frame, arguments)) {
    free(frame);
    return answerAllOnes(resultKind, a);
  }
  int cls = caInteger;
  a->st0 = 0;
  if (resultKind == ckFloat) {
    float v;
    memcpy(&v, frame->args, 4);
    a->st0 = v;
    cls = caFloat;
  } else if (resultKind == ckDouble) {
    memcpy(&a->st0, frame->args, 8);
    cls = caDouble;
  } else {
    memcpy(&a->eax, frame->args, 4);
    memcpy(&a->edx, frame->args + 4, 4);
  }
  free(frame);
  return cls;
}

}  // namespace

extern "C" int callbackThunkEntryC(CallbackThunk *t, uint32_t entrySp, CallbackAnswer *a) {
  uint32_t resultKind = t->kinds[0];
  if (callbackClassX < 0) return answerAllOnes(resultKind, a);
  // Other threads reach Smalltalk through the threaded interface.
  if (!pdOnEngineThread()) return foreignCallback(t, entrySp, a);
  FpuControlScope engine(fpuEnginePrecision);  // Smalltalk's word for the send; C's back after
  uint32_t arguments = entrySp + (resultKind == ckStruct ? 8 : 4);
  Oop key = cUnsignedToOop((uint32_t)(uintptr_t)t, 0);
  Oop args = key ? copyCallbackArgs(t, arguments) : nilOop();
  if (!key) key = nilOop();
  CallbackThunkUse use;
  callbackThunkEnter(&use, t);
  Oop answer = UPSendMessage2(sysOop(callbackClassX), sysOop(callbackSelectorX), key, args, nullptr, 0);
  int cls = answer ? convertAnswer(t, entrySp, answer, a) : answerAllOnes(resultKind, a);
  callbackThunkLeave(&use);
  return cls;
}
