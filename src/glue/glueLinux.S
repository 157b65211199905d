/* The glue between translated code and C, Linux build (GNU as, Intel syntax).

   Translated code runs on stack pages with its own register convention
   (receiver EBX, register arguments ESI and EDI, selector/class/function in
   EDX, argument count in ECX); C runs on the C stack that markStack recorded
   (CStack, CFrame). Every entry here does the same switch:

     1. save ESP and EBP in currentStack (savedSp, savedFp);
     2. load ESP and EBP from CStack and CFrame;
     3. pad the C stack so that padding plus the argument words is a multiple
        of 16 bytes: CStack is 16-byte aligned (it is the stack pointer at a
        call site of C code), so ESP is 16-byte aligned at every call into C,
        as the i386 System V ABI wants;
     4. push the arguments and call the C routine;
     5. read currentStack again (the C routine may have switched pages or
        processes) and reload ESP and EBP from it;
     6. return into whatever word is now on top of the Smalltalk stack.

   C preserves EBX, ESI, EDI and EBP, so translated-code values in them
   survive a call into C unless a routine's result goes to EBX. Nothing here
   touches a stack page below ESP, and no C code ever runs on a stack page.

   With QUELMAR_CHECK_ALIGNMENT every call into C first checks ESP and stops
   the engine when it is not 16-byte aligned. */

#include "glue/glueAsm.h"
#include "glue/glueOffsets.h"

        .intel_syntax noprefix
        .text

/* ---- the switch and its halves ---- */

/* Pad for `words` argument words so that the call sees a 16-byte aligned ESP. */
.macro PAD words
        .if ((\words) % 4) != 0
        sub esp, 16 - 4 * ((\words) % 4)
        .endif
.endm

.macro SAVE_SMALLTALK
        mov eax, DWORD PTR [currentStack]
        mov DWORD PTR [eax + SP_SAVED_SP], esp
        mov DWORD PTR [eax + SP_SAVED_FP], ebp
.endm

.macro TO_C_STACK
        mov esp, DWORD PTR [CStack]
        mov ebp, DWORD PTR [CFrame]
.endm

.macro CALL_C target
#ifdef QUELMAR_CHECK_ALIGNMENT
        test esp, 15
        jnz glueMisaligned
#endif
        call \target
.endm

.macro TO_SMALLTALK
        mov eax, DWORD PTR [currentStack]
        mov esp, DWORD PTR [eax + SP_SAVED_SP]
        mov ebp, DWORD PTR [eax + SP_SAVED_FP]
.endm

/* An entry that switches, calls fn with the given pushes (last argument
   first), optionally moves the result to EBX, and returns to Smalltalk. */
.macro GLUE name, fn, words, toEbx, a1=, a2=, a3=, a4=
        .globl \name
        FUNC_TYPE(\name)
\name:
        SAVE_SMALLTALK
        TO_C_STACK
        PAD \words
        .ifnb \a4
        push \a4
        .endif
        .ifnb \a3
        push \a3
        .endif
        .ifnb \a2
        push \a2
        .endif
        .ifnb \a1
        push \a1
        .endif
        CALL_C \fn
        .if \toEbx
        mov ebx, eax
        .endif
        TO_SMALLTALK
        ret
        FUNC_SIZE(\name)
.endm

        .globl minGlueInstr
minGlueInstr:

/* ---- sends and lookups ---- */

        GLUE unlinkedSend0, CunlinkedSend, 3, 0, ebx, edx, 0
        GLUE unlinkedSend1, CunlinkedSend, 3, 0, ebx, edx, 1
        GLUE unlinkedSend2, CunlinkedSend, 3, 0, ebx, edx, 2
        GLUE unlinkedSend3, CunlinkedSend, 3, 0, ebx, edx, 3
        GLUE unlinkedSendMany, CunlinkedSend, 3, 0, ebx, edx, ecx
        GLUE unlinkedSendNoCheck0, CunlinkedSendNoCheck, 3, 0, ebx, edx, 0
        GLUE unlinkedSendNoCheck1, CunlinkedSendNoCheck, 3, 0, ebx, edx, 1
        GLUE unlinkedSendNoCheck2, CunlinkedSendNoCheck, 3, 0, ebx, edx, 2
        GLUE unlinkedSendNoCheck3, CunlinkedSendNoCheck, 3, 0, ebx, edx, 3
        GLUE unlinkedSendNoCheckMany, CunlinkedSendNoCheck, 3, 0, ebx, edx, ecx
        GLUE unlinkedSendNonImmediate0, CunlinkedSendNonImmediate, 3, 0, ebx, edx, 0
        GLUE unlinkedSendNonImmediate1, CunlinkedSendNonImmediate, 3, 0, ebx, edx, 1
        GLUE unlinkedSendNonImmediate2, CunlinkedSendNonImmediate, 3, 0, ebx, edx, 2
        GLUE unlinkedSendNonImmediate3, CunlinkedSendNonImmediate, 3, 0, ebx, edx, 3
        GLUE unlinkedSendNonImmediateMany, CunlinkedSendNonImmediate, 3, 0, ebx, edx, ecx
/* A super send: CunlinkedSendSuper(receiver, selector, superForSend, count). */
.macro SUPER_SEND name, count
        .globl \name
        FUNC_TYPE(\name)
\name:
        SAVE_SMALLTALK
        TO_C_STACK
        push \count
        push DWORD PTR [superForSend]
        push edx
        push ebx
        CALL_C CunlinkedSendSuper
        TO_SMALLTALK
        ret
        FUNC_SIZE(\name)
.endm
        SUPER_SEND unlinkedSendSuper0, 0
        SUPER_SEND unlinkedSendSuper1, 1
        SUPER_SEND unlinkedSendSuper2, 2
        SUPER_SEND unlinkedSendSuper3, 3
        SUPER_SEND unlinkedSendSuperMany, ecx

        /* Re-dispatching through the PIC's entry must not find the
           receiver's class in EDX: it is cleared on the way back. */
        .globl rtExtendClosedPIC
        FUNC_TYPE(rtExtendClosedPIC)
rtExtendClosedPIC:
        SAVE_SMALLTALK
        TO_C_STACK
        PAD 2
        push ecx
        push ebx
        CALL_C CrtExtendClosedPIC
        TO_SMALLTALK
        xor edx, edx
        ret
        FUNC_SIZE(rtExtendClosedPIC)
        GLUE rtOpenPICSendMiss, CrtOpenPICSendMiss, 2, 0, ebx, ecx
        GLUE rtMNUFromPIC, CrtMNUFromPIC, 4, 0, ebx, esi, edi, ecx
        GLUE rtAbortRelinkSendToUnlinked, CrtAbortRelinkSendToUnlinked, 1, 0, ebx

        /* Afterwards the word on top is popped and jumped to with EDX = 0. */
        .globl rtPICAbortSendMiss
        FUNC_TYPE(rtPICAbortSendMiss)
rtPICAbortSendMiss:
        SAVE_SMALLTALK
        TO_C_STACK
        PAD 1
        push ebx
        CALL_C CrtPICAbortSendMiss
        TO_SMALLTALK
        pop eax
        xor edx, edx
        jmp eax
        FUNC_SIZE(rtPICAbortSendMiss)

        GLUE dnu0, Cdnu0, 1, 0, ebx
        GLUE dnu1, Cdnu1, 2, 0, ebx, esi
        GLUE dnu2, Cdnu2, 3, 0, ebx, esi, edi
        GLUE dnu3, Cdnu3, 3, 0, ebx, esi, edi
        GLUE dnuMany, CdnuMany, 3, 0, ebx, esi, edi
        GLUE cantReturn, CcantReturn, 1, 0, ebx
        /* The bottom frame of a page returns here; EBX (its result) survives. */
        GLUE rootReturn, CrootReturn, 0, 0

/* ---- run-time routines ---- */

        GLUE rtBadBytecode, CrtBadBytecode, 1, 0, ebx
        GLUE rtCarefulCallPrim, CrtCarefulCallPrim, 1, 1, ebx
        GLUE rtAbortSend, CrtAbortSend, 0, 0
        GLUE rtAbortPrimFail, CrtAbortPrimFail, 1, 0, edx
        GLUE rtEndLoop, CrtEndLoop, 0, 0
        GLUE rtNotBoolean, CrtNotBoolean, 2, 0, ebx, ecx
        GLUE rtNotBooleanTrue, CrtNotBooleanTrue, 2, 0, ebx, ecx
        GLUE rtNotBooleanFalse, CrtNotBooleanFalse, 2, 0, ebx, ecx
        GLUE rtMakeFullBlock, CrtMakeFullBlock, 1, 1, ebx
        GLUE rtMakeFullCopyingBlock, CrtMakeFullCopyingBlock, 2, 1, ebx, esi
        GLUE rtMakeCopyingBlock, CrtMakeCopyingBlock, 2, 1, ebx, esi
        GLUE rtMakeCopyingBlock1, CrtMakeCopyingBlock1, 2, 1, ebx, esi
        GLUE rtConsArray, CrtConsArray, 1, 1, ebx
        GLUE rtCreateArray, CrtCreateArray, 1, 1, esi
        GLUE rtMethodReturn, CrtMethodReturn, 2, 1, ebx, esi
        /* The stored value is already in EBX; the C half answers nothing. */
        GLUE rtStoreContextInstVar, CrtStoreContextInstVar, 3, 0, esi, ebx, ecx
        GLUE rtCheckStore, CrtCheckStore, 2, 0, esi, ebx
        GLUE rtAttemptToAssign, CrtAttemptToAssign, 3, 0, esi, ebx, ecx
        GLUE rtCannotResume, CrtCannotResume, 0, 0
        GLUE rtStoreClassSlot, CrtStoreClassSlot, 3, 0, esi, ebx, ecx

        /* thisContext: the frame's context when bit 0 of its n-method word
           says it has one, else made in C. */
        .globl rtLoadThisContext
        FUNC_TYPE(rtLoadThisContext)
rtLoadThisContext:
        test BYTE PTR [ebp + FRAME_NMETHOD], 1
        jz LoadThisContext
        mov ebx, DWORD PTR [ebp + FRAME_CONTEXT]
        ret
        FUNC_SIZE(rtLoadThisContext)
        GLUE LoadThisContext, CLoadThisContext, 0, 1

        /* A context instance variable (EBX context, ECX byte offset): read
           in place unless the class word marks a hybrid context. */
        .globl rtLoadContextInstVar
        FUNC_TYPE(rtLoadContextInstVar)
rtLoadContextInstVar:
        test BYTE PTR [ebx + OBJ_CLASS], 1
        jnz LoadContextInstVar
        mov eax, DWORD PTR [ebx + OBJ_DATA]
        mov ebx, DWORD PTR [eax + ecx]
        ret
        FUNC_SIZE(rtLoadContextInstVar)
        GLUE LoadContextInstVar, CLoadContextInstVar, 2, 1, ebx, ecx

/* ---- primitives ----

   The prologue of a method with a primitive calls one of these with EDX the
   C function. The return address (the failure continuation) goes to the
   page's failAddr, so the sender's return address is on top while the
   primitive runs; the receiver goes to the page's receiver word, which stays
   non-zero until the primitive commits. After the call: committed (receiver
   0) means the result goes into the value slot above the continuation that
   the commit left on top; otherwise the result goes straight back to the
   sender. Every entry records the call's argument count in the page's
   numArgs, so that a failing primitive's C code need not be told it. */

.macro PRIM_ENTER
        mov eax, DWORD PTR [currentStack]
        pop DWORD PTR [eax + SP_FAIL_ADDR]
        mov DWORD PTR [eax + SP_SAVED_SP], esp
        mov DWORD PTR [eax + SP_SAVED_FP], ebp
        mov DWORD PTR [eax + SP_RECEIVER], ebx
        mov DWORD PTR [eax + SP_SAVED_ESI], esi
        mov DWORD PTR [eax + SP_SAVED_EDI], edi
.endm

/* Fixed-argument C primitives of 0-2 arguments: no test of the result; a
   failure returns through the primFailShort address that failPrimitive
   planted on top of the Smalltalk stack. */
.macro PRIM_SHORT name, n, words, a1=, a2=
        .globl \name
        FUNC_TYPE(\name)
\name:
        PRIM_ENTER
        mov DWORD PTR [eax + SP_NUM_ARGS], \n
        TO_C_STACK
        PAD \words
        .ifnb \a2
        push \a2
        .endif
        .ifnb \a1
        push \a1
        .endif
        push ebx
        CALL_C edx
        mov ebx, eax
        TO_SMALLTALK
        cmp DWORD PTR [eax + SP_RECEIVER], 0
        jne 1f
        mov DWORD PTR [esp + 4], ebx
        mov DWORD PTR [eax + SP_NUM_ARGS], 0
1:
        mov DWORD PTR [eax + SP_RECEIVER], 0
        ret
        FUNC_SIZE(\name)
.endm

        PRIM_SHORT rtPrimGlue0, 0, 1
        PRIM_SHORT rtPrimGlue1, 1, 2, esi
        PRIM_SHORT rtPrimGlue2, 2, 3, esi, edi

        .globl rtPrimGlue3
        FUNC_TYPE(rtPrimGlue3)
rtPrimGlue3:
        mov ecx, 3
        jmp rtPrimGlueMany
        FUNC_SIZE(rtPrimGlue3)

/* The common tail of the entries that test the result: 0 is a failure;
   otherwise the sender's return address is popped, the receiver and the
   pushed arguments are dropped (numArgs > 2) and control returns. */
primResultTail:
        TO_SMALLTALK
        cmp DWORD PTR [eax + SP_RECEIVER], 0
        jne 1f
        mov DWORD PTR [esp + 4], ebx
        mov DWORD PTR [eax + SP_NUM_ARGS], 0
        ret
1:
        test ebx, ebx
        jz primFailGlue
        mov DWORD PTR [eax + SP_RECEIVER], 0
        pop ecx
        mov edx, DWORD PTR [eax + SP_NUM_ARGS]
        cmp edx, 2
        jbe 2f
        lea esp, [esp + 4 * edx - 4]
2:
        jmp ecx

/* C primitives of n >= 3 fixed arguments (ECX = n): function(receiver,
   argument 1, ..., argument n), arguments 1 to n-2 from the Smalltalk stack
   (argument n-2 just above the sender's return address), n-1 and n from ESI
   and EDI. Pads 4 - ((n + 1) mod 4) words. */
        .globl rtPrimGlueMany
        FUNC_TYPE(rtPrimGlueMany)
rtPrimGlueMany:
        PRIM_ENTER
        mov DWORD PTR [eax + SP_NUM_ARGS], ecx
        TO_C_STACK
        lea eax, [ecx + 1]
        and eax, 3
        lea esp, [esp + 4 * eax - 16]
        push edi
        push esi
        mov eax, DWORD PTR [currentStack]
        mov eax, DWORD PTR [eax + SP_SAVED_SP]
        sub ecx, 2
1:
        add eax, 4
        push DWORD PTR [eax]
        dec ecx
        jnz 1b
        push ebx
        CALL_C edx
        mov ebx, eax
        jmp primResultTail
        FUNC_SIZE(rtPrimGlueMany)

/* Variable-argument C and user primitives (ECX = n, any count):
   function(receiver, n, address of the sender's return address). */
        .globl rtPrimGlueVarArgMany
        FUNC_TYPE(rtPrimGlueVarArgMany)
rtPrimGlueVarArgMany:
        PRIM_ENTER
        mov DWORD PTR [eax + SP_NUM_ARGS], ecx
        TO_C_STACK
        PAD 3
        push DWORD PTR [eax + SP_SAVED_SP]
        push ecx
        push ebx
        CALL_C edx
        mov ebx, eax
        jmp primResultTail
        FUNC_SIZE(rtPrimGlueVarArgMany)

/* User primitives: the C halves take the user function first and answer
   as C primitives do (0 or the receiver after a failure), so they share
   primResultTail. Three or more arguments go through the many entry. */
.macro UPRIM name, fn, n, words, a1=, a2=
        .globl \name
        FUNC_TYPE(\name)
\name:
        PRIM_ENTER
        mov DWORD PTR [eax + SP_NUM_ARGS], \n
        TO_C_STACK
        PAD \words
        .ifnb \a2
        push \a2
        .endif
        .ifnb \a1
        push \a1
        .endif
        push ebx
        push edx
        CALL_C \fn
        mov ebx, eax
        jmp primResultTail
        FUNC_SIZE(\name)
.endm

        UPRIM rtUPrimGlue0, CrtUPrimGlue0, 0, 2
        UPRIM rtUPrimGlue1, CrtUPrimGlue1, 1, 3, esi
        UPRIM rtUPrimGlue2, CrtUPrimGlue2, 2, 4, esi, edi

        .globl rtUPrimGlue3
        FUNC_TYPE(rtUPrimGlue3)
rtUPrimGlue3:
        mov ecx, 3
        jmp rtUPrimGlueMany
        FUNC_SIZE(rtUPrimGlue3)

        /* Four argument words: aligned without padding. */
        .globl rtUPrimGlueMany
        FUNC_TYPE(rtUPrimGlueMany)
rtUPrimGlueMany:
        PRIM_ENTER
        mov DWORD PTR [eax + SP_NUM_ARGS], ecx
        TO_C_STACK
        push ecx
        push edi
        push esi
        push edx
        CALL_C CrtUPrimGlueMany
        mov ebx, eax
        jmp primResultTail
        FUNC_SIZE(rtUPrimGlueMany)

/* Failure (EAX = the page): the failure continuation with EBX the receiver,
   EDX the error object and ESI, EDI as at the call. */
        .globl primFailGlue
        FUNC_TYPE(primFailGlue)
primFailGlue:
        mov ebx, DWORD PTR [eax + SP_RECEIVER]
        mov DWORD PTR [eax + SP_RECEIVER], 0
        .globl primFailShort
        FUNC_TYPE(primFailShort)
primFailShort:
        mov edx, DWORD PTR [eax + SP_PRIM_ERR]
        mov esi, DWORD PTR [eax + SP_SAVED_ESI]
        mov edi, DWORD PTR [eax + SP_SAVED_EDI]
        jmp DWORD PTR [eax + SP_FAIL_ADDR]
        FUNC_SIZE(primFailShort)
        FUNC_SIZE(primFailGlue)

/* ---- re-entry from C ----

   C prepares the current page's stack and leaves through one of these; the
   C frames it abandons are reused by the next switch. */

        .globl backToNcode
        FUNC_TYPE(backToNcode)
        .globl inToNcode
        FUNC_TYPE(inToNcode)
backToNcode:
inToNcode:
        TO_SMALLTALK
        mov ebx, DWORD PTR [esp + 4]
        ret
        FUNC_SIZE(backToNcode)
        FUNC_SIZE(inToNcode)

        .globl backToNcodePop0
        FUNC_TYPE(backToNcodePop0)
        .globl backToNcodePopResult
        FUNC_TYPE(backToNcodePopResult)
        .globl inToNcodePopResult
        FUNC_TYPE(inToNcodePopResult)
backToNcodePop0:
backToNcodePopResult:
inToNcodePopResult:
        TO_SMALLTALK
        pop ebx
        ret
        FUNC_SIZE(backToNcodePop0)
        FUNC_SIZE(backToNcodePopResult)
        FUNC_SIZE(inToNcodePopResult)

        .globl backToNcodePop1
        FUNC_TYPE(backToNcodePop1)
backToNcodePop1:
        TO_SMALLTALK
        pop ebx
        pop esi
        ret
        FUNC_SIZE(backToNcodePop1)

        .globl backToNcodePop2
        FUNC_TYPE(backToNcodePop2)
        .globl backToNcodePopping
        FUNC_TYPE(backToNcodePopping)
backToNcodePop2:
backToNcodePopping:
        TO_SMALLTALK
        pop ebx
        pop esi
        pop edi
        ret
        FUNC_SIZE(backToNcodePop2)
        FUNC_SIZE(backToNcodePopping)

/* markStack(word pointer): records the caller's stack as the C stack of
   every later switch (ESP as it was at the call, so 16-byte aligned), stores
   the return address into *argument and answers 0. */
        .globl markStack
        FUNC_TYPE(markStack)
markStack:
        pop edx
        mov DWORD PTR [CFrame], ebp
        mov DWORD PTR [CStack], esp
        mov ecx, DWORD PTR [esp]
        mov DWORD PTR [ecx], edx
        xor eax, eax
        jmp edx
        FUNC_SIZE(markStack)

/* The instruction-cache flush until the translator installs its own. */
        .globl glueReturnOnly
        FUNC_TYPE(glueReturnOnly)
glueReturnOnly:
        ret
        FUNC_SIZE(glueReturnOnly)

/* A misaligned call into C: report it on an aligned stack. */
glueMisaligned:
        and esp, -16
        call glueAlignmentFault
        ud2

        .globl maxGlueInstr
maxGlueInstr:

        NO_EXEC_STACK
