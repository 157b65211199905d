/* Displacements the glue reads, shared by the assembler source and C++ (where
   src/stack/glue.h checks them against the structures). Plain #defines only:
   the assembler includes this file too. */
#ifndef QUELMAR_GLUE_OFFSETS_H
#define QUELMAR_GLUE_OFFSETS_H

/* StackPage */
#define SP_SAVED_SP 8
#define SP_SAVED_FP 12
#define SP_LIMIT 16
#define SP_NUM_ARGS 20
#define SP_RECEIVER 24
#define SP_SAVED_ESI 28
#define SP_SAVED_EDI 32
#define SP_FAIL_ADDR 36
#define SP_PRIM_ERR 40

/* Frame: the n-method word and the context slot */
#define FRAME_NMETHOD (-8)
#define FRAME_CONTEXT (-4)

/* Object header: data pointer, class word */
#define OBJ_DATA 0
#define OBJ_CLASS 4

#endif
