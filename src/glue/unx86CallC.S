/* The i386 C call and the common entry of callback thunks (GNU as, Intel
   syntax).

   callCArea(function, area, bytes, out) copies the argument area (bytes, a
   multiple of 4) to the top of a 16-byte aligned stack, so that the callee
   finds it as its incoming arguments, calls the function and stores EAX,
   EDX and, when out->floating is set, the x87 result (popping it, so the
   register stack stays balanced). The stack is restored from EBP, so a
   callee that pops its hidden result pointer is fine.

   callbackThunkEntry(thunk, entrySp) is called by every thunk with an
   aligned or unaligned stack; it aligns, asks callbackThunkEntryC for the
   answer and returns it the way the convention wants: EAX, EDX:EAX, or
   st(0) for float and double results. */

#include "glue/glueAsm.h"

        .intel_syntax noprefix
        .text

/* struct CallOut { uint32_t eax, edx; double st0; uint32_t floating; } */
        .globl callCArea
        FUNC_TYPE(callCArea)
callCArea:
        push ebp
        mov ebp, esp
        push esi
        push edi
        push ebx
        mov ecx, DWORD PTR [ebp + 16]
        sub esp, ecx
        and esp, -16
        mov edi, esp
        mov esi, DWORD PTR [ebp + 12]
        shr ecx, 2
        cld
        rep movsd
        call DWORD PTR [ebp + 8]
        mov ecx, DWORD PTR [ebp + 20]
        mov DWORD PTR [ecx], eax
        mov DWORD PTR [ecx + 4], edx
        cmp DWORD PTR [ecx + 16], 0
        je 1f
        fstp QWORD PTR [ecx + 8]
1:
        lea esp, [ebp - 12]
        pop ebx
        pop edi
        pop esi
        pop ebp
        ret
        FUNC_SIZE(callCArea)

/* struct CallbackAnswer { uint32_t eax, edx; double st0; } ;
   callbackThunkEntryC answers 0 (integer), 1 (float) or 2 (double). */
        .globl callbackThunkEntry
        FUNC_TYPE(callbackThunkEntry)
callbackThunkEntry:
        push ebp
        mov ebp, esp
        and esp, -16
        sub esp, 32
        lea eax, [esp + 16]
        mov DWORD PTR [esp + 8], eax
        mov eax, DWORD PTR [ebp + 12]
        mov DWORD PTR [esp + 4], eax
        mov eax, DWORD PTR [ebp + 8]
        mov DWORD PTR [esp], eax
        call callbackThunkEntryC
        mov ecx, eax
        mov eax, DWORD PTR [esp + 16]
        mov edx, DWORD PTR [esp + 20]
        cmp ecx, 1
        jne 1f
        fld QWORD PTR [esp + 24]
        fstp DWORD PTR [esp + 24]
        fld DWORD PTR [esp + 24]
        jmp 2f
1:
        cmp ecx, 2
        jne 2f
        fld QWORD PTR [esp + 24]
2:
        leave
        ret
        FUNC_SIZE(callbackThunkEntry)

/* getfp: the caller's frame pointer; getsp: the caller's stack pointer as
   it was before the call. */
        .globl getfp
        FUNC_TYPE(getfp)
getfp:
        mov eax, ebp
        ret
        FUNC_SIZE(getfp)

        .globl getsp
        FUNC_TYPE(getsp)
getsp:
        lea eax, [esp + 4]
        ret
        FUNC_SIZE(getsp)

/* pun64BitReturn(low, high): the two words as one 64-bit result. */
        .globl pun64BitReturn
        FUNC_TYPE(pun64BitReturn)
pun64BitReturn:
        mov eax, DWORD PTR [esp + 4]
        mov edx, DWORD PTR [esp + 8]
        ret
        FUNC_SIZE(pun64BitReturn)

/* pushDouble(x): x as a floating-point result. */
        .globl pushDouble
        FUNC_TYPE(pushDouble)
pushDouble:
        fld QWORD PTR [esp + 4]
        ret
        FUNC_SIZE(pushDouble)

/* fstenv(buffer): the 28-byte x87 environment. */
        .globl fstenv
        FUNC_TYPE(fstenv)
fstenv:
        mov eax, DWORD PTR [esp + 4]
        fnstenv [eax]
        fldenv [eax]
        ret
        FUNC_SIZE(fstenv)

        NO_EXEC_STACK
