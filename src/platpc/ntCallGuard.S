/* The guarded C call of the Windows build (GNU as, Intel syntax; the build
   prefixes every symbol with an underscore, as C names are on this target).

   callCGuarded(function, area, bytes, out) copies the argument area (bytes,
   a multiple of 4) to the top of a 16-byte aligned stack, calls the
   function with an exception registration of its own at the head of the
   thread's chain (FS:[0]), and stores EAX, EDX, the x87 result when
   out->floating is set, and the thread's last error (read from the thread
   block at FS:[0x34] before any other code can change it). It answers 0.

   GCC has no structured exception handling, so the registration is made by
   hand: { previous, ntCallGuardHandler, the frame's EBP, out }. When the
   handler takes an exception it records it in out and resumes at
   callCGuardRecovery with ESP at the registration and EBP restored; the
   registration is unlinked there (with any the callee left above it) and 1
   answered. The stack pointer is always restored from EBP, so callee-pops
   and caller-pops conventions both work. */

#include "glue/glueAsm.h"

        .intel_syntax noprefix
        .text

/* struct CallOut { eax 0, edx 4, st0 8, floating 16, lastError 20,
   exceptionCode 24, exceptionAddress 28 } */
        .globl callCGuarded
callCGuarded:
        push ebp
        mov ebp, esp
        push esi
        push edi
        push ebx
        push DWORD PTR [ebp + 20]        /* out                  [ebp - 16] */
        push ebp                         /* the frame            [ebp - 20] */
        push OFFSET ntCallGuardHandler   /* handler              [ebp - 24] */
        push DWORD PTR fs:0              /* previous             [ebp - 28] */
        mov DWORD PTR fs:0, esp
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
        mov eax, DWORD PTR fs:0x34
        mov DWORD PTR [ecx + 20], eax
        cmp DWORD PTR [ecx + 16], 0
        je 1f
        fstp QWORD PTR [ecx + 8]
1:
        mov eax, DWORD PTR [ebp - 28]
        mov DWORD PTR fs:0, eax
        xor eax, eax
2:
        lea esp, [ebp - 12]
        pop ebx
        pop edi
        pop esi
        pop ebp
        ret

        .globl callCGuardRecovery
callCGuardRecovery:
        mov eax, DWORD PTR [esp]
        mov DWORD PTR fs:0, eax
        fnclex
        mov eax, 1
        jmp 2b

/* comMethodEntry: what every thunk of a Smalltalk-implemented COM method
   calls, with the stack pointer at the thunk's entry pushed and its own
   return address inside the thunk (platpc/ntComLogic.h). It aligns the
   stack, asks comMethodEntryC(entrySp, returnAddress, &answer) and returns
   the answer as the convention wants: EAX, EDX:EAX, or st(0) for float (1)
   and double (2) results. */
        .globl comMethodEntry
comMethodEntry:
        push ebp
        mov ebp, esp
        and esp, -16
        sub esp, 32
        lea eax, [esp + 16]
        mov DWORD PTR [esp + 8], eax
        mov eax, DWORD PTR [ebp + 4]
        mov DWORD PTR [esp + 4], eax
        mov eax, DWORD PTR [ebp + 8]
        mov DWORD PTR [esp], eax
        call comMethodEntryC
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
