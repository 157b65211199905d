// Object-memory inspection printers, for a developer in a native debugger and
// for the engine's own diagnostics. Apart from dbSetObjDataField they never
// change object memory.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

constexpr int debugPrimCount = 30;

extern "C" {
extern int classNameX;        // slot of a class's name; -1 until initDebugPrims finds it
extern int thisClassX;        // slot of a metaclass that refers back to its class; -1 until found
extern int metaclassInstSize;  // slot count of a metaclass; 0 until found

// Finds the three slot numbers in the Array class and answers the table of
// every printer's address, so that none is left out of the program.
void *const *initDebugPrims(void);

// Field readers.
uint32_t dbObjDataField(Oop oop, uint32_t index);
uint32_t dbSetObjDataField(Oop oop, uint32_t index, uint32_t value);
uint32_t dbObjDataPtr(Oop oop);
uint32_t dbObjClass(Oop oop);
uint32_t dbObjDataSize(Oop oop);
uint32_t dbObjHasPtrs(Oop oop);
uint32_t dbObjInOldRt(Oop oop);
uint32_t dbObjIsMarked(Oop oop);
uint32_t dbObjIsForwarded(Oop oop);
uint32_t dbObjInRt(Oop oop);
uint32_t dbObjHash(Oop oop);

// Printers to debugLog.
uint32_t dbObjHeader(Oop oop);
uint32_t dbxHeader(Oop oop);
void dbObjData(Oop oop);
void dbxData(Oop oop);
void dbfObjClassName(Oop oop, const char *terminator, FILE *stream);
void dbObjClassName(Oop oop);
void dbxClassName(Oop oop);
void dbSelectorName(Oop oop);
void dbxSelectorName(Oop oop);
void dbResidence(Oop oop);
void dbxResidence(Oop oop);
void dbObjOwners(Oop oop);
void dbxOwners(Oop oop);
void dbObjWhichOwnsData(uint32_t address);

// Printers to standard output; the two printIf functions answer 0 so that
// they can serve as visitors of an object scan.
void dbPrintIndicesOfIn(Oop oop, Oop object);
int printIfObjClassNameIs(const char *name, Oop object);
int printIfClassNameIs(const char *name, Oop cls);

// Predicates (1 or 0).
int dbClassNameIs(const char *name, Oop classWord);
int dbObjClassNameIs(const char *name, Oop oop);
int dbObjMayBeClass(uint32_t word);

// New space, object by object: "eden:", "futureSpace:" and "pastSpace:" with
// their objects; a null stream means the platform's diagnostic stream.
void printNewSpace(int quiet, FILE *stream);
long printSomeNewSpace(uint32_t from, uint32_t to, uint32_t end, int quiet, FILE *stream);

// Where the code zone, the glue and the stack zone lie (0 until they exist);
// the residence printer names them.
extern uint32_t minGluePC, maxGluePC, minNZonePC, maxNZonePC, startOfStackZone, endOfStackZone;
}
