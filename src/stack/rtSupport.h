// Run-time support routines: the C halves of the glue's run-time entries
// (src/glue/glueLinux.S) that translated code calls for what it does not do
// inline, and the stack-overflow handler they share with the primitive
// protocol.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "stack/stackZone.h"
#include "tran/primTable.h"

extern "C" {
extern StackPage *lastOverflowPage;
extern uint32_t overflowRepeatCount;
// The C fallback of a translated primitive's descriptor; null until the
// translated primitives exist (a careful call of one then fails).
extern void *(*translatedPrimFallback)(const PrimEntry *entry);

void CrtEndLoop(void);
void CrtAbortSend(void);
void CrtAbortPrimFail(Oop error);
void handleStackOverflow(void);
// handleStackOverflow for a routine that makes room for a send before the
// callee's prologue (perform, block evaluation, sends from C): that
// prologue then finds room and would never test the recursion limit, so
// its stack check is made to trap and test it.
void handleStackOverflowBeforeSend(void);

Oop CrtCreateArray(uint32_t bytes);
Oop CrtConsArray(uint32_t n);
Oop CrtMakeFullBlock(Oop block);
Oop CrtMakeFullCopyingBlock(Oop block, uint32_t n);
Oop CrtMakeCopyingBlock(Oop block, uint32_t n);
Oop CrtMakeCopyingBlock1(Oop block, Oop value);
void CrtCheckStore(Oop object, Oop value);
Oop CrtCarefulCallPrim(const PrimEntry *entry);

void CrtAttemptToAssign(Oop object, Oop value, uint32_t index);
void CrtNotBoolean(Oop value, uint32_t distance);
void CrtNotBooleanTrue(Oop value, uint32_t distance);
void CrtNotBooleanFalse(Oop value, uint32_t distance);
void CrtBadBytecode(uint32_t pc);
void CrtStoreClassSlot(Oop object, Oop value, uint32_t slot);
Oop CrtMethodReturn(Oop value, uint32_t levels);

[[noreturn]] void reportAllocFailure(const char *purpose, const char *sourcePath, int line);
}
