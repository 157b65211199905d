// The dynamic translator: compiled methods and blocks into n-methods.
//
// nmTranslate answers an n-method address, or 2 (no room in the code zone:
// compact and retry) or 3 (not a compiled method). Everything the frames,
// the glue and the code zone need of it is reached from here; the bytecode
// loop and its emitters are internal (tInternal.h).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The unpacked header of the method being translated.
struct TVInfo {
  Oop method;
  uint8_t contextAccess, block, unwind, handler;
  const uint8_t *firstByte;  // after the header: the primitive marker when there is one
  const uint8_t *end;        // end of the bytecodes
  uint8_t frameSize, numArgs, numTemps, receiverTag, failureTemp;
  Oop *firstLiteral;
  uint32_t numLiterals;
  int32_t primitive;  // -1: none
  bool primReturnPoint;
  uint32_t instVarLimit;  // named slots of the method's class (none without one, and for blocks)
  Oop owner;              // the method's class; 0 for a block
  bool large;             // more bytecode bytes than largeMethodBytes
};

// A method of more bytecode bytes than this gets no send sites that answer
// subscripts or Double arithmetic in line: each such site holds a guarded
// case per class and runs to hundreds of bytes, so that a method of a few
// thousand statements would not fit the code zone, nor twice when a context
// of it is mapped. Their sends stay ordinary sends, about a tenth of the
// code. The kernel's largest method has under 500 bytes; the choice depends
// on the method alone, so that every translation of it has the same code.
constexpr uint32_t largeMethodBytes = 2048;

extern "C" {
extern TVInfo tVInfo;
extern int32_t tsMaxIndex;

extern uint32_t tDebug;
extern int32_t badBytecodePC;
// The end of the code of the last translation (listings and tests).
extern uint32_t tLastCodeEnd;

// Lays out the zone and starts the translator; installs its side of frames.
int initNMethods(uint32_t address, uint32_t bytes);
// Forgets the zone (its memory is about to go): lookup and frames are left
// with no translator, the scavenger with no code zone to update.
void releaseNMethods(void);
// Applies the options that an image may set (inlined special selectors).
void initTranAfter(void);
uint32_t nmTranslate(Oop method, Oop selector, int32_t **pcTableOut);
int unpackVMethod(Oop method, TVInfo *info);
int32_t mapVToNPC(Oop method, int32_t pc);
int32_t mapNToVPC(Oop method, int32_t offset);
void restoreNMethodPostRelocation(uint32_t nm);
int initClearICache(uint32_t address, uint32_t room);
// Fills frameTranslatorHooks with the translator's functions.
void installTranslatorHooks(void);
}
