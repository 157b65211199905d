// The primitive table: every subsystem registers its primitives here by
// number, and the translator reads the entry when it emits a prologue.
#pragma once
#include <cstdint>

enum PrimKind : uint8_t {
  pkCFixed = 0,
  pkTranslated = 1,
  pkUserFixed = 2,
  pkCVarArg = 3,
  pkUserVarArg = 4,
};

struct PrimEntry {
  void *function;  // the C function; for kind 1 the TxPrimDescriptor; null when absent
  uint8_t numArgs;
  uint8_t kind;
  uint8_t param;
};

constexpr int primSubTableEntries = 256;
constexpr int primTableEntries = 256;
constexpr uint32_t maxPrimNumber = 65535;

struct PrimTable {
  PrimEntry *subTables[primTableEntries];
};

extern "C" {
extern PrimTable primTable;
extern PrimEntry defaultPrimEntry;

void initPrimitiveTable(void);
void addPrimitiveWithParams(uint32_t number, void *function, int numArgs, int kind, int param);
void addCPrimitive(uint32_t number, void *function, int numArgs);
void addUPrimitive(uint32_t number, void *function, int numArgs);
void addVarArgCPrimitive(uint32_t number, void *function);
void addVarArgUPrimitive(uint32_t number, void *function);
void addVarArgCPrimitiveForRange(uint32_t first, uint32_t last, void *function);
const PrimEntry *getPrimEntry(uint32_t number);
}

// Typed registration, so that registrars need no casts.
template <typename Fn>
inline void addCPrimitive(uint32_t number, Fn *function, int numArgs) {
  addCPrimitive(number, (void *)function, numArgs);
}
template <typename Fn>
inline void addVarArgCPrimitive(uint32_t number, Fn *function) {
  addVarArgCPrimitive(number, (void *)function);
}
