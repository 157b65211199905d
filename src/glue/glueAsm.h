/* Object-format directives of the hand-written assembly, so that the same
   sources assemble as ELF (Linux) and as PE/COFF (Windows).

   On Windows C names carry a leading underscore. The assembly keeps the
   plain names; the Windows build prefixes every symbol of the assembled
   objects with an underscore afterwards (objcopy --prefix-symbols), so the
   names agree in both directions without a list of them here. */
#ifndef QUELMAR_GLUE_ASM_H
#define QUELMAR_GLUE_ASM_H

#ifdef _WIN32
#define FUNC_TYPE(name)
#define FUNC_SIZE(name)
#define NO_EXEC_STACK
#else
#define FUNC_TYPE(name) .type name, @function
#define FUNC_SIZE(name) .size name, . - name
#define NO_EXEC_STACK .section .note.GNU-stack, "", @progbits
#endif

#endif
