// The primitive table: 256 pointers to sub-tables of 256 entries, made when
// the first number of their range is registered. Every number without a
// sub-table, and every number above 65535, resolves to the default entry
// (no function, kind 3), which makes the method run its failure code.
#include "tran/primTable.h"

#include "tran/nmZone.h"

PrimTable primTable = {};
PrimEntry defaultPrimEntry = {nullptr, 0, pkCVarArg, 0};

void initPrimitiveTable(void) {
  defaultPrimEntry = {nullptr, 0, pkCVarArg, 0};
  for (PrimEntry *&sub : primTable.subTables) sub = nullptr;
}

static PrimEntry *subTableFor(uint32_t number) {
  PrimEntry *&sub = primTable.subTables[number >> 8];
  if (!sub) {
    sub = (PrimEntry *)nMethodPermAlloc(primSubTableEntries * sizeof(PrimEntry));
    if (!sub) TAbortFunc("Can't allocate primitive sub-table", "src/tran/tprim", 60);
    for (int i = 0; i < primSubTableEntries; i++) sub[i] = defaultPrimEntry;
  }
  return sub;
}

void addPrimitiveWithParams(uint32_t number, void *function, int numArgs, int kind, int param) {
  if (number > maxPrimNumber) return;
  subTableFor(number)[number & 0xff] = {function, (uint8_t)numArgs, (uint8_t)kind, (uint8_t)param};
}

void addCPrimitive(uint32_t number, void *function, int numArgs) {
  addPrimitiveWithParams(number, function, numArgs, pkCFixed, 0);
}

void addUPrimitive(uint32_t number, void *function, int numArgs) {
  addPrimitiveWithParams(number, function, numArgs, pkUserFixed, 0);
}

void addVarArgCPrimitive(uint32_t number, void *function) {
  addPrimitiveWithParams(number, function, 0, pkCVarArg, 0);
}

void addVarArgUPrimitive(uint32_t number, void *function) {
  addPrimitiveWithParams(number, function, 0, pkUserVarArg, 0);
}

void addVarArgCPrimitiveForRange(uint32_t first, uint32_t last, void *function) {
  for (uint32_t n = first; n < last; n++) addVarArgCPrimitive(n, function);
}

const PrimEntry *getPrimEntry(uint32_t number) {
  if (number > maxPrimNumber) return &defaultPrimEntry;
  PrimEntry *sub = primTable.subTables[number >> 8];
  return sub ? &sub[number & 0xff] : &defaultPrimEntry;
}
