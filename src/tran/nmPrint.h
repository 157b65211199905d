// Printers of n-methods and the code zone, and the native-code listing:
// every instruction through the disassembler, with the n-method's entry
// labels, the bytecode pcs that map to it and its map bytes.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

// tDebug bits the listing reads.
constexpr uint32_t tDebugRoleNames = 0x40;
constexpr uint32_t tDebugRelativeLabels = 0x1000;

extern "C" {
void printNMethod(uint32_t block, FILE *file);
void printNM(uint32_t block);
void dbPrintNMethod(uint32_t block);
void printNMAtPC(uint32_t pc);
void printNMZone(void);
void printUnlinkedNMethods(void);
void printNMethodsForVMethod(Oop method);

// The role name of a register of translated code (with tDebug's 0x40), or null.
const char *regProc(long reg);
// Lists [start, end); nm (or 0) gives the labels, table (or null, indexed
// by bytecode offset) the bytecode pcs. A null stream is standard output.
void fprintNCode(FILE *stream, uint32_t start, uint32_t end, uint32_t nm, const int32_t *table);
// The header, the code and the PC map of an n-method (or a PIC); a null
// stream is standard error.
void printEntireNMethod(uint32_t nm, const int32_t *table, FILE *stream, int roleNames, int relativeLabels);
// " #selector" of the send site whose return address is pc, when known.
void printSelectorIfExists(FILE *file, uint32_t nm, uint32_t pc);

// The translator's fault report (standard output), then a Fatal report.
[[noreturn]] void tAbortReport(const char *message, const uint8_t *bytecode, uint32_t codeEnd, const char *sourcePath,
                               int line);
}
