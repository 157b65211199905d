// The glue between translated code and C (src/glue/glueLinux.S): its entry
// points, its tables, and the C routines it calls.
//
// Glue entries follow the translated-code register convention, not C's: they
// are declared as functions only so that C can take their addresses (to
// plant them as return addresses or emit calls to them). The re-entry
// routines (backToNcode, inToNcode and their Pop variants) are the exception:
// C calls them to leave for translated code, and they never return.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

constexpr int sendTableSize = 20;
constexpr int primGlueTableSize = 5;

using GlueEntry = void (*)(void);

extern "C" {
// ---- entries (translated-code convention) ----
void minGlueInstr(void);
void maxGlueInstr(void);
void unlinkedSend0(void), unlinkedSend1(void), unlinkedSend2(void), unlinkedSend3(void), unlinkedSendMany(void);
void unlinkedSendNoCheck0(void), unlinkedSendNoCheck1(void), unlinkedSendNoCheck2(void), unlinkedSendNoCheck3(void),
    unlinkedSendNoCheckMany(void);
void unlinkedSendNonImmediate0(void), unlinkedSendNonImmediate1(void), unlinkedSendNonImmediate2(void),
    unlinkedSendNonImmediate3(void), unlinkedSendNonImmediateMany(void);
void unlinkedSendSuper0(void), unlinkedSendSuper1(void), unlinkedSendSuper2(void), unlinkedSendSuper3(void),
    unlinkedSendSuperMany(void);
void rtExtendClosedPIC(void), rtOpenPICSendMiss(void), rtMNUFromPIC(void), rtPICAbortSendMiss(void),
    rtAbortRelinkSendToUnlinked(void);
void dnu0(void), dnu1(void), dnu2(void), dnu3(void), dnuMany(void);
void rtBadBytecode(void), rtCarefulCallPrim(void), LoadThisContext(void), rtLoadThisContext(void),
    rtAbortSend(void), rtAbortPrimFail(void), rtEndLoop(void), rtNotBoolean(void), rtNotBooleanTrue(void),
    rtNotBooleanFalse(void), rtMakeFullBlock(void), rtMakeFullCopyingBlock(void), rtMakeCopyingBlock(void),
    rtMakeCopyingBlock1(void), rtConsArray(void), rtCreateArray(void), rtMethodReturn(void),
    LoadContextInstVar(void), rtLoadContextInstVar(void), rtStoreContextInstVar(void), rtCheckStore(void),
    rtAttemptToAssign(void), rtCannotResume(void), rtStoreClassSlot(void);
void rtPrimGlue0(void), rtPrimGlue1(void), rtPrimGlue2(void), rtPrimGlue3(void), rtPrimGlueMany(void),
    rtPrimGlueVarArgMany(void);
void rtUPrimGlue0(void), rtUPrimGlue1(void), rtUPrimGlue2(void), rtUPrimGlue3(void), rtUPrimGlueMany(void);
void primFailGlue(void);
void glueReturnOnly(void);
// rootReturn, cantReturn (stack/stackZone.h) and primFailShort (tran/primCall.h)
// are entries too.

// ---- re-entry from C: never return ----
[[noreturn]] void backToNcode(void);
[[noreturn]] void inToNcode(void);
[[noreturn]] void backToNcodePop0(void);
[[noreturn]] void backToNcodePopResult(void);
[[noreturn]] void inToNcodePopResult(void);
[[noreturn]] void backToNcodePop1(void);
[[noreturn]] void backToNcodePop2(void);
[[noreturn]] void backToNcodePopping(void);

// Records the caller's stack as the C stack of every later switch; stores
// the caller's return address into *returnSlot and answers 0.
int markStack(uint32_t *returnSlot);

// ---- tables ----
extern GlueEntry SendTable[sendTableSize];
extern GlueEntry PrimGlueTable[primGlueTableSize];
extern GlueEntry UserPrimGlueTable[primGlueTableSize];
extern GlueEntry dnuPChAddr[primGlueTableSize];
extern uint32_t minGluePC, maxGluePC, rootReturnPC, cantReturnPC, primFailGlueShort, primFailGlueLong;
// The instruction-cache flush that emitters call after writing code.
extern GlueEntry rtFlushICache;
// The class a super-send site stores before calling its unlinked entry.
extern Oop superForSend;

// A call into C with a misaligned stack (QUELMAR_CHECK_ALIGNMENT builds).
[[noreturn]] void glueAlignmentFault(void);
}

inline uint32_t glueAddress(GlueEntry entry) { return (uint32_t)(uintptr_t)entry; }
inline bool isGluePC(uint32_t pc) { return pc >= minGluePC && pc < maxGluePC; }
