// The glue's tables and the checks that tie its displacements to the C
// structures it reads.
#include "stack/glue.h"

#include "ext/exError.h"
#include "glue/glueOffsets.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"

// Ties the assembly glue to C at build time and at run time. The assertions stop the build when a
// stack-page, frame or object-header displacement used by the glue differs from the C side, where
// a mismatch would otherwise make it read the wrong word. The tables and address words then let C
// pick glue entries by index or compare and plant them as 32-bit values.
static_assert(SP_SAVED_SP == spSavedSp && SP_SAVED_FP == spSavedFp && SP_LIMIT == spLimit);
static_assert(SP_NUM_ARGS == spNumArgs && SP_RECEIVER == spReceiver && SP_SAVED_ESI == spSavedEsi);
static_assert(SP_SAVED_EDI == spSavedEdi && SP_FAIL_ADDR == spFailAddr && SP_PRIM_ERR == spPrimErr);
static_assert(FRAME_NMETHOD == frameNMethodOffset && FRAME_CONTEXT == frameContextOffset);
static_assert(OBJ_DATA == offsetof(ObjectHeader, dataPtr) && OBJ_CLASS == offsetof(ObjectHeader, classWord));

static const char reportedPath[] = "src/stack/gluetables";

// Four send kinds in rows of five, by argument count with the last column for more than three:
// kind * 5 + column. A NonImmediate send (row 2) with two arguments is at 2 * 5 + 2 = 12.
// Reordering entries changes what an index selects.
GlueEntry SendTable[sendTableSize] = {
    unlinkedSend0,          unlinkedSend1,          unlinkedSend2,          unlinkedSend3,
    unlinkedSendMany,       unlinkedSendNoCheck0,   unlinkedSendNoCheck1,   unlinkedSendNoCheck2,
    unlinkedSendNoCheck3,   unlinkedSendNoCheckMany, unlinkedSendNonImmediate0, unlinkedSendNonImmediate1,
    unlinkedSendNonImmediate2, unlinkedSendNonImmediate3, unlinkedSendNonImmediateMany, unlinkedSendSuper0,
    unlinkedSendSuper1,     unlinkedSendSuper2,     unlinkedSendSuper3,     unlinkedSendSuperMany,
};
GlueEntry PrimGlueTable[primGlueTableSize] = {rtPrimGlue0, rtPrimGlue1, rtPrimGlue2, rtPrimGlue3, rtPrimGlueMany};
GlueEntry UserPrimGlueTable[primGlueTableSize] = {rtUPrimGlue0, rtUPrimGlue1, rtUPrimGlue2, rtUPrimGlue3,
                                                   rtUPrimGlueMany};
GlueEntry dnuPChAddr[primGlueTableSize] = {dnu0, dnu1, dnu2, dnu3, dnuMany};
// isGluePC takes these two as a half-open range: the address of minGlueInstr counts as glue, that
// of maxGlueInstr does not.
uint32_t minGluePC = glueAddress(minGlueInstr);
uint32_t maxGluePC = glueAddress(maxGlueInstr);
uint32_t rootReturnPC = glueAddress(rootReturn);
uint32_t cantReturnPC = glueAddress(cantReturn);
uint32_t primFailGlueShort = glueAddress(primFailShort);
uint32_t primFailGlueLong = glueAddress(primFailGlue);
GlueEntry rtFlushICache = glueReturnOnly;
// One word shared by all super-send sites, so a site's store must reach its unlinked entry before
// another site stores.
Oop superForSend;

void glueAlignmentFault(void) {
  reportFatal("C called with a misaligned stack", esFatal | esCauseVMBug, reportedPath, __LINE__);
}
