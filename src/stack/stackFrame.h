// Native frames and the context objects bound to them.
//
// A NativeFrame (EBP-relative, n = argument count of its method):
//   fp + 4n, fp + 4(n-k)  receiver and arguments 1..n-2, pushed by the caller (n > 2)
//   fp + 4                return address into the caller (or rootReturn, cantReturn)
//   fp                    caller's fp; the page's rootMarker for its bottom frame
//   fp - 4                the frame's context (valid while bit 0 of fp - 8 is set)
//   fp - 8                n-method address | 1 when the frame has a context
//   fp - 12               receiver
//   fp - 16, fp - 20      arguments 1, 2 (n <= 2) or n-1, n (n > 2): ESI, EDI
//   below                 temporaries, then the operand stack down to ESP
//
// A context has six slots: method, pc, sender, receiver, sp, stack Array. A
// hybrid context (class word 19, or 23 for blocks) is bound to a live frame:
// slot 1 holds the caller's fp + 1, slot 2 its own fp + 1 (Character tags,
// which every collector skips), and pc, sender and sp live in the frame. A
// stable context is an ordinary heap object with real values in its slots.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "stack/stackZone.h"
#include "tran/nmLayout.h"

enum ContextSlot : uint32_t {
  ctxMethod = 0,
  ctxPc = 1,
  ctxSender = 2,
  ctxReceiver = 3,
  ctxSp = 4,
  ctxStack = 5,
  contextSlotCount = 6,
};
constexpr uint32_t contextBodyBytes = contextSlotCount * 4;
constexpr uint32_t minContextStackSize = 12;
// The flags word of a hybrid context made by bumping eden.
constexpr uint32_t hybridContextFlags = 0x80180000;

// Frame offsets from fp.
constexpr int32_t frameReturnOffset = 4;
constexpr int32_t frameContextOffset = -4;
constexpr int32_t frameNMethodOffset = -8;
constexpr int32_t frameReceiverOffset = -12;
constexpr int32_t frameFirstArgOffset = -16;
// Words of the fixed part of a frame: caller fp, context, n-method, receiver.
constexpr uint32_t frameHeaderWords = 3;

extern "C" {
// The context that cantReturn reports.
extern Oop contextOnTop;

int isLiveHybrid(Oop context);
Oop frameMakeHybrid(uint32_t fp, int failSoftly);
Oop frameEnsureStack(uint32_t fp, uint32_t lowestStackWord);
Oop suspendTopContext(void);
Oop CLoadThisContext(void);
int stackReify(StackPage *page);
int stackStabilize(StackPage *page);
int stabilizeThisContext(Oop context, int failSoftly);
int stabilizeContextsWithMethod(Oop method);
StackPage *stableToHybrid(Oop context);
void resumeContext(Oop context);
void CrootReturn(void);
int relocateDownTo(uint32_t fp, int failSoftly, int fromPrimitive);
int stabilizeCallersOfRunningFrame(void);
uint32_t mustAddNMethod(Oop method);
int32_t mustMapVToNPC(Oop context, int32_t pc, uint32_t nm);
int32_t mustMapNToVPC(Oop method, int32_t offset);
}

// Frame words.
inline uint32_t frameCallerFp(uint32_t fp) { return stackWord(fp); }
inline uint32_t frameNMethodWord(uint32_t fp) { return stackWord(fp + frameNMethodOffset); }
inline NMethod *frameNMethod(uint32_t fp) { return nmAt(frameNMethodWord(fp) & ~3u); }
inline bool frameHasContext(uint32_t fp) { return (frameNMethodWord(fp) & 1) != 0; }
inline Oop frameContext(uint32_t fp) { return stackWord(fp + frameContextOffset); }
inline Oop frameReceiver(uint32_t fp) { return stackWord(fp + frameReceiverOffset); }
inline uint32_t frameNumArgs(uint32_t fp) { return nmNumArgs(frameNMethod(fp)); }
inline bool isBottomFrame(uint32_t fp) { return frameCallerFp(fp) == rootMarkerOf(pageOf(fp)); }
// The slot of a frame that holds its return address as seen from its caller's
// stack: fp + 4 (n <= 2) or its pushed receiver fp + 4n (n > 2).
inline uint32_t frameCallerTop(uint32_t fp, uint32_t n) { return n > 2 ? fp + 4 * n : fp + 4; }
// The caller's lowest stack word just above what a callee of n arguments occupies.
inline uint32_t frameCallerLowest(uint32_t calleeFp, uint32_t n) {
  return n > 2 ? calleeFp + 4 * (n + 1) : calleeFp + 8;
}
// The frame just newer than fp on its page (whose caller is fp), or 0 when fp
// is the page's newest frame.
uint32_t frameCallee(uint32_t fp);
// The lowest stack word of a frame: above its callee, or savedSp + 4.
uint32_t frameLowestStackWord(uint32_t fp);
// The address holding a frame's suspension address: savedSp or callee fp + 4.
uint32_t frameSuspensionSlot(uint32_t fp);

// Context words.
inline Oop *contextSlots(Oop context) { return slotsOf(hdr(context)); }
inline bool isHybridClassWord(Oop classWord) { return (classWord & 2) != 0; }
inline bool isHybridContext(Oop context) { return isHeapOop(context) && isHybridClassWord(hdr(context)->classWord); }
inline uint32_t hybridFp(Oop context) { return contextSlots(context)[ctxSender] - 1; }
// The real class of a hybrid class word (registry slot 4 or 5).
Oop realContextClass(Oop classWord);
