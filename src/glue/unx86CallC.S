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

        .intel_syntax noprefix
        .text

/* struct CallOut { uint32_t eax, edx; double st0; uint32_t floating; } */
        .globl callCArea
        .type callCArea, @function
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
        .size callCArea, . - callCArea

/* struct CallbackAnswer { uint32_t eax, edx; double st0; } ;
   callbackThunkEntryC answers 0 (integer), 1 (float) or 2 (double). */
        .globl callbackThunkEntry
        .type callbackThunkEntry, @function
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
        .size callbackThunkEntry, . - callbackThunkEntry

/* getfp: the caller's frame pointer; getsp: the caller's stack pointer as
   it was before the call. */
        .globl getfp
        .type getfp, @function
getfp:
        mov eax, ebp
        ret
        .size getfp, . - getfp

        .globl getsp
        .type getsp, @function
getsp:
        lea eax, [esp + 4]
        ret
        .size getsp, . - getsp

/* pun64BitReturn(low, high): the two words as one 64-bit result. */
        .globl pun64BitReturn
        .type pun64BitReturn, @function
pun64BitReturn:
        mov eax, DWORD PTR [esp + 4]
        mov edx, DWORD PTR [esp + 8]
        ret
        .size pun64BitReturn, . - pun64BitReturn

/* pushDouble(x): x as a floating-point result. */
        .globl pushDouble
        .type pushDouble, @function
pushDouble:
        fld QWORD PTR [esp + 4]
        ret
        .size pushDouble, . - pushDouble

/* fstenv(buffer): the 28-byte x87 environment. */
        .globl fstenv
        .type fstenv, @function
fstenv:
        mov eax, DWORD PTR [esp + 4]
        fnstenv [eax]
        fldenv [eax]
        ret
        .size fstenv, . - fstenv

        .section .note.GNU-stack, "", @progbits
