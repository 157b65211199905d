// Debugging printers and dumps of the execution engine: plausibility tests
// for stack pages and frame pointers, printers of frames, contexts, classes,
// selectors and stack pages, a ring log of sends, and the diagnostic dump
// written to the report file. Every printer writes to debugLog (standard
// error when it is null) and checks a pointer before it follows it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"
#include "stack/stackZone.h"

constexpr int checkFunctionCount = 30;
constexpr int sendLogSize = 100;

extern "C" {
// The printers' addresses, kept reachable for a native debugger.
extern void *const _CheckFunctions[checkFunctionCount];

// Predicates and walkers.
int isAllocatedStack(StackPage *page);
int isFP(uint32_t address);
int isStack(StackPage *page);
StackPage *stackOfFrameFunc(uint32_t address);
uint32_t frameAbove(uint32_t fp);
// One step of the sender walk: 1 a heap context (in *contextOut), 2 a frame
// (in *fpOut), 3 the end. Start from a frame (fp) or else from a context.
int checkGetSender(uint32_t fp, Oop context, uint32_t *fpOut, Oop *contextOut);

// Printers.
void printStackHeader(StackPage *page);
void printFrame(uint32_t fp, uint32_t sp);
void rawPrintFrame(uint32_t fp, uint32_t sp);
void briefPrintFrame(uint32_t fp);
void printClassName(Oop oop);
void printNameOfClass(FILE *stream, Oop cls);
void printSelector(FILE *stream, Oop selector);
const char *className(Oop oop);
const char *selectorNameFor(Oop selector);
void printChain(void);
void printCurrent(void);
void printStack(StackPage *page);
void printTopFrame(StackPage *page);
void printAllFrames(StackPage *page);
void printNFrames(StackPage *page, int count, int brief);
void printThisFrame(uint32_t fp);
void rawPrintThisFrame(uint32_t fp);
void briefPrintFrames(StackPage *page);
void briefPrintAllFrames(StackPage *page);
void printContext(Oop context);
void printAllFramesAndContexts(int brief);
void printAllFramesAndContextsFrom(uint32_t fp, uint32_t sp, int brief);
void printNFramesAndContextsFrom(uint32_t fp, uint32_t sp, int count, int brief);
void printNFramesAndContexts(StackPage *page, int count, int brief);
void printAllFramesAndContextsFromContext(Oop context, int brief);
void dPrintNFramesAndContextsFrom(uint32_t fp, uint32_t sp, int count, int brief);
void dPrintAllFramesAndContextsFrom(uint32_t fp, uint32_t sp, int brief);

// The send log: a ring of the last 100 (receiver, selector) pairs.
void logSend(Oop receiver, Oop selector);
void printSendLogFor(int count);
void printSendLog(void);

// Dumps.
void dumpVMID(void);
void dumpAll(int brief);
void dumpAllProcesses(int brief);
int dumpAllProcessesToFile(int brief);
int dumpAllToFileCalling(int brief, int allProcesses, void (*heading)(const void *), const void *argument);
int dumpAllToFileWithChars(int brief, int allProcesses, const char *heading);
// The heading is a String (a byte object), or null for none.
int dumpAllToFileWithString(int brief, int allProcesses, Oop heading);
int dumpAllToFile(int brief, int allProcesses);

// Fatal reports.
[[noreturn]] void _doPanic(const char *sourcePath, int line);
}
