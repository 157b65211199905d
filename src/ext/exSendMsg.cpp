// Sends from C into Smalltalk, on the engine thread.
//
// C code that the image called (a call-out's callee, a callback's thunk, a
// user primitive) sends a message by running the image re-entrantly: the
// send is wrapped in a message object, the running primitive is committed,
// the C stack below this frame is marked as the one the image's own C calls
// use, and translated code performs the registered selector on the message
// object. The image ends the send with primitive 381, which jumps back into
// the waiting C frame with the message object; the sender's context is
// resumed and C gets the answer.
//
// Invariants:
// - the waiting C frame stays live while the image runs: every C call the
//   image makes meanwhile runs on the stack below it;
// - C keeps no oop across the run except through the message object, which
//   the image's running method holds (so it moves with the collector);
// - sends nest: each send has its own message object, record and waiting
//   frame (a WaitingSend on the C stack, linked innermost first), and 381
//   returns to the frame recorded in its message object;
// - 381 trusts nothing the image can write: the record only names a
//   WaitingSend, which must be on the list of frames still waiting (a copy
//   of a message object whose send has ended, or a forged record, names
//   none), and the C stack and frame to go back to are the WaitingSend's
//   own. Returning into a frame gives up every send inside it;
// - the context resumed after the send is the engine's own copy of the
//   sender (a registry slot per nesting level), not the message object's
//   sender slot, which the image may have overwritten.
//
// A send while no process runs (a callback arriving while the engine is
// idle) takes a process from the callback Semaphore (idleSender) and puts
// it back to wait afterwards.
#include "ext/exSendMsg.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include "ext/exCallC.h"
#include "ext/exCallback.h"
#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "ext/exObjApi.h"
#include "ext/exUserPrim.h"
#include "mman/mmNewSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unx86CallC.h"
#include "stack/evalPrims.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/ext/exSendMsg";

int sendMessageClassX = -1, sendMessageSelectorX = -1;
int callbackClassX = -1, callbackSelectorX = -1, nbCallbackSelectorX = -1, callbackSemaphoreX = -1;
int nbForeignCallbackProcessX = -1;
uint32_t sendMessageBase = 0;
SendMessageManyFn delegateForSendMessageMany = nullptr;
int useDelegateForSendMessageMany = 0;

namespace {

constexpr int resumedLongComputation = 100000;
// Sends that wait at once. Each one holds its C frames; a run method that
// returns without 381 leaves its send waiting for ever, and without a bound
// such sends would use up the C stack.
constexpr uint32_t maxWaitingSends = 1024;

// The C-stack record: six words in a ByteArray.
enum CStackRecordWord : int {
  crRunStack = 0,
  crRunFrame = 1,
  crCallerStack = 2,
  crCallerFrame = 3,
  crJumpBuffer = 4,
  crLongComp = 5,
  crWords = 6,
};

bool onEngineThread() { return pdOnEngineThread(); }

bool isMessageObject(Oop m) {
  return sendMessageClassX >= 0 && isHeapOop(m) && hasPointers(hdr(m)) &&
         slotCount(hdr(m)) >= sendMessageBase + smSlotsPastN;
}

Oop &messageSlot(Oop m, uint32_t k) { return slotsOf(hdr(m))[sendMessageBase + k]; }
void storeMessageSlot(Oop m, uint32_t k, Oop v) { storeSlot(hdr(m), sendMessageBase + k, v, reportedPath, __LINE__); }

uint32_t *recordWords(Oop record) { return bodyOf(hdr(record)); }

// A send while no process runs (a poll handler or a callback served while
// the engine is idle): the highest-priority process waiting on the callback
// Semaphore runs it. Its context goes into a 1-element Array, the sender
// the image sees; *context is the context itself. 0 when no such process
// can be had.
Oop idleSender(Oop *context) {
  if (callbackSemaphoreX < 0) return 0;
  Oop sem = sysOop(callbackSemaphoreX), nil = nilOop();
  if (!isHeapOop(sem) || !isSemaphore(sem)) return 0;
  ObjectHeader *holder = allocVSObj(sysOop(arrayClassX), 1);
  if (!holder) return 0;
  Oop process = removeHighestPriorityProcess(sem);
  if (!process || process == nil) return 0;
  *context = processSlot(process, suspendedCtxX);
  if (*context == nil) return 0;
  storeSlot(hdr(schedulerOop()), schedActiveProcessSlot, process, reportedPath, __LINE__);
  storeSlot(hdr(process), suspendedCtxX, nil, reportedPath, __LINE__);
  resumeContext(*context);
  storeSlot(holder, 0, *context, reportedPath, __LINE__);
  return oopOf(holder);
}

// The process that ran an idle send waits on the callback Semaphore again,
// in the wait it was taken from; no process runs any more.
void putIdleSenderBack(Oop context) {
  Oop sem = sysOop(callbackSemaphoreX), nil = nilOop();
  Oop process = activeProcess();
  storeSlot(hdr(schedulerOop()), schedActiveProcessSlot, nil, reportedPath, __LINE__);
  storeSlot(hdr(process), suspendedCtxX, context, reportedPath, __LINE__);
  appendProcessToList(sem, process);
  resumeContext(context);
  commitPrimitiveWithRestart(sem);
  // The context is suspended again: it leaves the page it was resumed on.
  storeSlot(hdr(process), suspendedCtxX, suspendTopContext(), reportedPath, __LINE__);
  currentStack = nullptr;
  slotsOf(hdr(sem))[semExcessSignalsSlot] = smallIntegerOop(0);
}

Oop newArray(const Oop *args, uint32_t count) {
  ObjectHeader *a = allocVSObj(sysOop(arrayClassX), count);
  if (!a) return 0;
  for (uint32_t i = 0; i < count; i++) storeSlot(a, i, args[i], reportedPath, __LINE__);
  return oopOf(a);
}

// A C frame waiting for the image to end its send. The record's jump word
// holds its address; everything 381 restores comes from here.
struct WaitingSend {
  jmp_buf jump;
  WaitingSend *outer;
  uint32_t runStack, runFrame, callerStack, callerFrame;
  int longComp;
};
WaitingSend *innermostSend = nullptr;

// The C frames below that stack address are given up: the user primitives
// and the call-outs that ran there have ended.
void giveUpCallsBelow(uintptr_t stackAddress) {
  upGiveUpCallsBelow(stackAddress);
  pdGiveUpCallsBelow(stackAddress);
  callbackGiveUpBelow(stackAddress);
}

// The waiting send a record names, or null when none still waits.
WaitingSend *waitingSendOf(uint32_t word) {
  for (WaitingSend *w = innermostSend; w; w = w->outer)
    if ((uint32_t)(uintptr_t)w == word) return w;
  return nullptr;
}

// The registry slots that hold the sender of each waiting send, by nesting
// level (the outermost send's first).
std::vector<int> senderSlots;

uint32_t waitingDepth(const WaitingSend *w) {
  uint32_t n = 0;
  for (; w; w = w->outer) n++;
  return n;
}

// The slot for the sender of a send at that nesting level; -1 when no
// registry slot can be had.
int senderSlotAt(uint32_t depth) {
  while (senderSlots.size() <= depth) {
    int x = allocSysOopSlot();
    if (x < 0) return -1;
    senderSlots.push_back(x);
  }
  return senderSlots[depth];
}

// Sends from that nesting level on are over (returned, or given up):
// their senders are no longer held.
void releaseSendersFrom(uint32_t depth) {
  for (uint32_t d = depth; d < senderSlots.size(); d++) registerSysOop(nilOop(), senderSlots[d]);
}

// Leaves for the image with the send laid out on the current page; comes
// back with the message object when the image ends the send (primitive
// 381), the caller's C stack and frame restored, or answers 0 when the
// record cannot be made.
Oop runImage(Oop message) {
  ObjectHeader *record = allocZeroedBytes(sysOop(byteArrayClassX), 4 * crWords, 0);
  if (!record) return 0;
  storeMessageSlot(message, smCStackRecord, oopOf(record));
  WaitingSend waiting;
  waiting.outer = innermostSend;
  waiting.callerStack = CStack;
  waiting.callerFrame = CFrame;
  waiting.longComp = calloutIsLongComp;
  Oop back = (Oop)setjmp(waiting.jump);
  if (back) {
    // 381 has unlinked this frame (and any inside it).
    CStack = waiting.callerStack;
    CFrame = waiting.callerFrame;
    calloutIsLongComp = waiting.longComp;
    giveUpCallsBelow((uintptr_t)&waiting);
    return back;
  }
  uint32_t returnSlot;
  markStack(&returnSlot);
  waiting.runStack = CStack;
  waiting.runFrame = CFrame;
  uint32_t *w = recordWords(messageSlot(message, smCStackRecord));
  w[crRunStack] = CStack;
  w[crRunFrame] = CFrame;
  w[crCallerStack] = waiting.callerStack;
  w[crCallerFrame] = waiting.callerFrame;
  w[crJumpBuffer] = (uint32_t)(uintptr_t)&waiting;
  w[crLongComp] = (uint32_t)calloutIsLongComp;
  innermostSend = &waiting;
  if (calloutIsLongComp && pdFinishLongComp) pdFinishLongComp();
  calloutResult = 0;
  backToNcodePopping();
}

}  // namespace

extern "C" {

Oop basicOeSendMessageMany(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue) {
  if (!onEngineThread()) return 0;
  asm volatile("fnclex");
  if (sendMessageClassX < 0 || sendMessageSelectorX < 0) return failValue;
  Oop rememberedResult = calloutResult;
  // The message object first: a failure here leaves the running process
  // as it was. Allocation moves nothing until the next safe point.
  ObjectHeader *m = allocFSObj(sysOop(sendMessageClassX));
  if (!m) return failValue;
  Oop message = oopOf(m);
  if (!isMessageObject(message)) return failValue;
  uint32_t depth = waitingDepth(innermostSend);
  if (depth >= maxWaitingSends) return failValue;
  int senderSlot = senderSlotAt(depth);
  if (senderSlot < 0) return failValue;
  Oop sender, context = 0;
  bool idle = !currentStack;
  if (!idle) {
    if (currentStack->receiver) commitPrimitive(currentStack->receiver);
    sender = context = suspendTopContext();
  } else {
    sender = idleSender(&context);
  }
  if (!sender) return failValue;
  registerSysOop(context, senderSlot);
  storeSlot(m, smSelector, selector, reportedPath, __LINE__);
  storeSlot(m, smArguments, arguments, reportedPath, __LINE__);
  storeMessageSlot(message, smReceiver, receiver);
  storeMessageSlot(message, smSender, sender);
  if (inOut) storeMessageSlot(message, smInOut, (Oop)*inOut);
  if (failValue) storeMessageSlot(message, smFailValue, failValue);
  if (!buildSendWithArgs(message, sysOop(sendMessageSelectorX), nullptr, 0)) return failValue;
  // The image runs the send at the highest priority; a memory without a
  // running process (a test world) has no priority to change.
  if (activeProcess() != nilOop())
    storeMessageSlot(message, smPriority, requestActiveProcessPriority(highestProcessPriority()));
  if (rememberedResult) storeMessageSlot(message, smCalloutResult, rememberedResult);

  Oop back = runImage(message);
  if (!back) return failValue;
  message = back;
  storeMessageSlot(message, smCStackRecord, nilOop());

  context = sysOop(senderSlot);
  releaseSendersFrom(depth);
  if (idle) putIdleSenderBack(context);
  else resumeContext(context);
  calloutResult = rememberedResult ? messageSlot(message, smCalloutResult) : 0;
  if (calloutIsLongComp && pdStartLongComp) pdStartLongComp(resumedLongComputation);
  if (inOut) *inOut = messageSlot(message, smInOut);
  Oop succeeded = messageSlot(message, smFailValue);
  return succeeded == trueOop() ? messageSlot(message, smAnswer) : succeeded;
}

Oop oeSendMessageMany(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue) {
  if (delegateForSendMessageMany && useDelegateForSendMessageMany)
    return delegateForSendMessageMany(receiver, selector, arguments, inOut, failValue);
  return basicOeSendMessageMany(receiver, selector, arguments, inOut, failValue);
}

static Oop sendWith(Oop receiver, Oop selector, const Oop *args, uint32_t count, uint32_t *inOut, Oop failValue) {
  if (!onEngineThread()) return 0;
  Oop array = newArray(args, count);
  if (!array) return 0;
  return oeSendMessageMany(receiver, selector, array, inOut, failValue);
}

Oop oeSendMessage0(Oop r, Oop s, uint32_t *io, Oop f) { return sendWith(r, s, nullptr, 0, io, f); }
Oop oeSendMessage1(Oop r, Oop s, Oop a1, uint32_t *io, Oop f) { return sendWith(r, s, &a1, 1, io, f); }
Oop oeSendMessage2(Oop r, Oop s, Oop a1, Oop a2, uint32_t *io, Oop f) {
  Oop args[2] = {a1, a2};
  return sendWith(r, s, args, 2, io, f);
}
Oop oeSendMessage3(Oop r, Oop s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f) {
  Oop args[3] = {a1, a2, a3};
  return sendWith(r, s, args, 3, io, f);
}

Oop oeCSendMessageMany(Oop receiver, const char *selector, const Oop *args, int count, uint32_t *inOut,
                       Oop failValue) {
  if (!onEngineThread() || !selector || count < 0 || (!args && count > 0)) return 0;
  Oop string = STStringWithSize(selector, (uint32_t)strlen(selector));
  if (!string) return 0;
  Oop array = newArray(args, (uint32_t)count);
  if (!array) return 0;
  return oeSendMessageMany(receiver, string, array, inOut, failValue);
}
Oop oeCSendMessage0(Oop r, const char *s, uint32_t *io, Oop f) { return oeCSendMessageMany(r, s, nullptr, 0, io, f); }
Oop oeCSendMessage1(Oop r, const char *s, Oop a1, uint32_t *io, Oop f) {
  return oeCSendMessageMany(r, s, &a1, 1, io, f);
}
Oop oeCSendMessage2(Oop r, const char *s, Oop a1, Oop a2, uint32_t *io, Oop f) {
  Oop args[2] = {a1, a2};
  return oeCSendMessageMany(r, s, args, 2, io, f);
}
Oop oeCSendMessage3(Oop r, const char *s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f) {
  Oop args[3] = {a1, a2, a3};
  return oeCSendMessageMany(r, s, args, 3, io, f);
}

Oop UPSendMessageMany(Oop r, Oop s, Oop a, uint32_t *io, Oop f) { return oeSendMessageMany(r, s, a, io, f); }
Oop UPSendMessage0(Oop r, Oop s, uint32_t *io, Oop f) { return oeSendMessage0(r, s, io, f); }
Oop UPSendMessage1(Oop r, Oop s, Oop a1, uint32_t *io, Oop f) { return oeSendMessage1(r, s, a1, io, f); }
Oop UPSendMessage2(Oop r, Oop s, Oop a1, Oop a2, uint32_t *io, Oop f) { return oeSendMessage2(r, s, a1, a2, io, f); }
Oop UPSendMessage3(Oop r, Oop s, Oop a1, Oop a2, Oop a3, uint32_t *io, Oop f) {
  return oeSendMessage3(r, s, a1, a2, a3, io, f);
}
Oop UPCSendMessageMany(Oop r, const char *s, const Oop *args, int count, uint32_t *io, Oop f) {
  return oeCSendMessageMany(r, s, args, count, io, f);
}

SendMessageManyFn oeInstallDelegateForSendMessageMany(SendMessageManyFn function) {
  delegateForSendMessageMany = function;
  return function;
}
void oeReleaseDelegateForSendMessageMany(void) { delegateForSendMessageMany = nullptr; }
void oeActivateDelegateForSendMessageMany(void) { useDelegateForSendMessageMany = 1; }
void oeDeactivateDelegateForSendMessageMany(void) { useDelegateForSendMessageMany = 0; }
int oeIsDelegateActivatedForSendMessageMany(void) { return useDelegateForSendMessageMany; }

}  // extern "C"

namespace {

bool ensureSlot(int &x) { return x >= 0 || (x = allocSysOopSlot()) >= 0; }

Oop primSystemReady(Oop receiver) {
  if (pdInformSystemReady) pdInformSystemReady();
  return receiver;
}

// 380: the receiver must be a class whose instances hold every slot the
// engine writes (n + 11 named ones); a refused class leaves the one
// registered before in place.
Oop primSetSendMessageClass(Oop receiver, Oop selector) {
  if (!classType(receiver)) return fail(pfBadReceiver);
  Oop super = slotsOf(hdr(receiver))[classSuperclassSlot];
  if (super != nilOop() && !classType(super)) return fail(pfBadReceiver);
  uint32_t base = super == nilOop() ? 0 : namedSlotsOfFormat(classFormat(super));
  if (namedSlotsOfFormat(classFormat(receiver)) < base + smSlotsPastN) return fail(pfBadReceiver);
  if (!ensureSlot(sendMessageClassX) || !ensureSlot(sendMessageSelectorX)) return fail(pfGeneric);
  sendMessageBase = base;
  registerSysOop(receiver, sendMessageClassX);
  registerSysOop(selector, sendMessageSelectorX);
  return receiver;
}

// 381: ends a send from C, jumping back into the waiting C frame.
Oop primReturnToC(Oop message) {
  if (!isMessageObject(message)) return fail(pfBadReceiver);
  // Only a priority the scheduler has (the image may have written the slot).
  Oop priority = messageSlot(message, smPriority);
  if (isSmallInteger(priority) && smallIntegerValue(priority) >= 1 &&
      smallIntegerValue(priority) <= smallIntegerValue(highestProcessPriority()) && activeProcess() != nilOop())
    requestActiveProcessPriority(priority);
  Oop record = messageSlot(message, smCStackRecord);
  if (record == nilOop()) return message;
  if (!isHeapOop(record) || hasPointers(hdr(record)) || byteSize(hdr(record)) < 4 * crWords)
    return fail(pfBadReceiver);
  WaitingSend *waiting = waitingSendOf(recordWords(record)[crJumpBuffer]);
  if (!waiting) return fail(pfBadReceiver);
  innermostSend = waiting->outer;
  if (messageSlot(message, smFailValue) == nilOop()) {
    // Abandoned: the waiting C frames are given up.
    releaseSendersFrom(waitingDepth(innermostSend));
    calloutIsLongComp = waiting->longComp;
    CStack = waiting->callerStack;
    CFrame = waiting->callerFrame;
    giveUpCallsBelow(waiting->callerStack);
    return message;
  }
  currentStack->receiver = 0;
  CStack = waiting->runStack;
  CFrame = waiting->runFrame;
  longjmp(waiting->jump, (int)message);
}

Oop primSetCallbacks(Oop receiver, Oop selectors, Oop semaphore) {
  if (!isHeapOop(semaphore) || !isKindOf(semaphore, sysOop(semaphoreClassX))) return fail(pfBadArgument);
  Oop plain = selectors, threaded = 0;
  if (isHeapOop(selectors) && classOf(selectors) == sysOop(arrayClassX)) {
    if (slotCount(hdr(selectors)) != 2) return fail(pfBadArgument);
    plain = slotsOf(hdr(selectors))[0];
    threaded = slotsOf(hdr(selectors))[1];
  }
  if (!ensureSlot(callbackClassX) || !ensureSlot(callbackSelectorX) || !ensureSlot(nbCallbackSelectorX) ||
      !ensureSlot(callbackSemaphoreX))
    return fail(pfNoMemory);
  registerSysOop(receiver, callbackClassX);
  registerSysOop(plain, callbackSelectorX);
  if (threaded) registerSysOop(threaded, nbCallbackSelectorX);
  registerSysOop(semaphore, callbackSemaphoreX);
  return receiver;
}

}  // namespace

extern "C" {

void forgetMessageSlots(void) {
  sendMessageClassX = sendMessageSelectorX = -1;
  callbackClassX = callbackSelectorX = nbCallbackSelectorX = callbackSemaphoreX = -1;
  nbForeignCallbackProcessX = -1;
  sendMessageBase = 0;
  innermostSend = nullptr;
  senderSlots.clear();
}

void initMessagePrimitives(void) {
  forgetMessageSlots();
  addCPrimitive(370, (void *)primSystemReady, 0);
  addCPrimitive(380, (void *)primSetSendMessageClass, 1);
  addCPrimitive(381, (void *)primReturnToC, 0);
  addCPrimitive(383, (void *)primSetCallbacks, 2);
  addCPrimitive(1050, (void *)primSetCallbacks, 2);
  initThreadPrimitives();
  initCallbackPrimitives();
}

}  // extern "C"
