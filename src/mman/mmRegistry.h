// The registry of well-known objects: an Array that the image owns, whose
// slots 0-63 have fixed roles and whose slots from 64 on are handed out at
// run time to native code that must keep an object alive across allocations.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The fixed slots (40-63 are reserved).
enum SysOopSlot : int {
  nilOopX = 0,
  trueOopX = 1,
  falseOopX = 2,
  schedulerOopX = 3,
  methodContextClassX = 4,
  blockContextClassX = 5,
  blockClassX = 6,
  smallIntegerClassX = 7,
  characterClassX = 8,
  floatClassX = 9,
  pointClassX = 10,
  messageClassX = 11,
  arrayClassX = 12,
  semaphoreClassX = 13,
  dnuSelectorX = 14,
  cannotReturnSelectorX = 15,
  mustBeBooleanSelectorX = 16,
  specialSelectorsX = 17,
  primErrorCodesX = 18,
  byteStringClassX = 19,
  largePositiveIntegerClassX = 20,
  cDataClassX = 21,
  byteSymbolClassX = 22,
  cannotResumeSelectorX = 23,
  byteArrayClassX = 24,
  basicAccessSelector1X = 25,
  basicAccessSelector2X = 26,
  basicAccessSelector3X = 27,
  largeNegativeIntegerClassX = 28,
  twoByteStringClassX = 29,
  twoByteSymbolClassX = 30,
  rtOopX = 31,
  doubleClassX = 32,
  methodReturnSelectorX = 33,
  weakArrayClassX = 34,
  oldRtOopX = 35,
  finalQueueOopX = 36,
  weakTombstoneOopX = 37,
  badBytecodeSelectorX = 38,
  attemptToAssignSelectorX = 39,
  lastUsedFixedSlotX = 39,
  fixedSysOopSlots = 64,
};

constexpr int sysOopRegistryGrowthSlots = 25;

extern "C" {
extern Oop sysOopRegistryOop;   // the registry Array
extern Oop *sysOopRegistry;     // its first slot; reloaded whenever the Array may move
extern int firstFreeSlotX;      // the next slot to hand out
extern int prevFirstFreeSlotX;  // the first free slot that the image header recorded

void initSysOopRegistry(void);
int registerSysOop(Oop oop, int index);
int allocSysOopSlot(void);
int registerNewSysOop(Oop oop);
Oop freeSysOopSlot(int index);
int maxValidSysOopX(void);
void shrinkSysOopRegistry(void);
int growSysOopRegistry(int slots);
void updateSysOopRegistryPtrs(int forwarding);
void sysOopRegistryPostGCChecks(void);
// The registry's slot count.
int sysOopRegistrySize(void);
}

inline Oop sysOop(int index) { return sysOopRegistry[index]; }
inline Oop nilOop() { return sysOopRegistry[nilOopX]; }
inline Oop trueOop() { return sysOopRegistry[trueOopX]; }
inline Oop falseOop() { return sysOopRegistry[falseOopX]; }
inline Oop booleanOop(bool b) { return b ? trueOop() : falseOop(); }
