// The entry offsets and the trailer readers of the n-method layout.
#include "tran/nmLayout.h"

// These start as the values for 4-byte aligned n-methods. Block n-methods use 32 for both their
// entries, while a method's glue entry shares 50 with its no-check entry.
uint32_t nMethodCannotResumeEntry = 20;
uint32_t nMethodAbortOffsetOffset = 27;
uint32_t nMethodAbortSendMissOffset = 29;
uint32_t nMethodAbortSendMissReturnOffset = 34;
uint32_t nMethodEntry = 36;
uint32_t nMethodEntryNonImmediate = 43;
uint32_t nMethodGlueEntry = 50;
uint32_t nMethodEntryNoCheck = 50;
uint32_t nMethodBlockEntry = 32;
uint32_t nMethodBlockGlueEntry = 32;
uint32_t nMethodPrimitiveJumpSize = 6;

// usedSize counts the trailer, so an n-method at 0x1000 with usedSize 0x80 keeps its argument
// count at 0x107F.
static const uint8_t *nmEnd(const NMethod *nm) { return (const uint8_t *)nm + nm->usedSize; }

uint32_t nmGetXNumArgs(const NMethod *nm) { return nmEnd(nm)[-1]; }
uint32_t nmGetXNumTemps(const NMethod *nm) { return nmEnd(nm)[-2]; }
uint32_t nmGetXFrameSize(const NMethod *nm) { return nmEnd(nm)[-3]; }
