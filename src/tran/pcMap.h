// The PC map at the end of every n-method, its writer and its readers (the
// map walkers).
//
// The map is a byte-coded list of places in the code, stored backwards from
// the n-method's end (below the 3-byte trailer when there is one) down to the
// terminator E0. Reading starts with a running pc at the code start
// (n-method + 20) that only moves forwards:
//   00-1F, 20-3F, 40-5F, 60-7F  advance by the low 5 bits, then a send site of
//                               type 0, 1, 10, 11 at the running pc
//   81-9F  advance by the low 5 bits        C0-D3  a send site of type b-C0
//   E0 end   E1 new-space literal word   E2 relative call displacement
//   E3 absolute pointer to the n-method   E4 the site just recorded has a
//   new-space selector   E5 the class word of a site's guard (the next
//   send site is the site's send)   E6 a block-value cache (below)
// A send site's position is its return address R: selector or inline-cache
// tag at R-9, call displacement at R-4.
//
// For a method with a primitive the code ends with two words at P-8 and P-4,
// P being the terminator's address rounded down to 4: the offsets of the
// primitive restart and return points (-1: none).
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"
#include "stack/send.h"
#include "tran/nmLayout.h"

constexpr uint8_t pmEnd = 0xE0, pmNewLit = 0xE1, pmRelCall = 0xE2, pmLocProg = 0xE3, pmNewSel = 0xE4;
// A site's class guard: the 32-bit word at the running pc is a class that
// the site answers in line for; the next send site recorded is its send.
constexpr uint8_t pmGuard = 0xE5;
constexpr uint8_t pmDelta = 0x80, pmSend = 0xC0;
// A block-value cache (tBlockValueSite): the record's position D is the
// displacement of `jmp rel32` whose next instruction is at D+4; the cached
// compiled block is the immediate of `cmp eax, imm32` at D-12 (0: empty, the
// jump is then never taken) and the return address that the hit pushes is
// the immediate of `push imm32` at D-5. When the block is not 0 the jump
// leads to a block n-method's entry.
constexpr uint8_t pmBlockCache = 0xE6;
constexpr uint32_t blockCacheBlockBefore = 12, blockCacheReturnBefore = 5;
// The arming path after the jump (mov ecx, imm32; jmp rel32), which the
// site's send follows.
constexpr uint32_t blockCacheArmBytes = 10;

extern "C" {
// The PIC side of compaction, filled by the PIC code when it exists.
extern void (*nPICRelocateLinksHook)(uint32_t pic);
extern void (*restoreNPICPostRelocationHook)(uint32_t pic);

// ---- writer ----
// pcTable and reports: n + 2 entries each in pc-mapping mode, else null.
void genMapAlloc(uint8_t *start, uint8_t *end, int32_t *pcTable, int32_t *reports);
void genMapInit(const uint8_t *firstBytecode, uint32_t nm);
void genMapSend(Oop selector, const uint8_t *nextPc, uint32_t returnAddress, int sendType);
void genMapRelCall(uint32_t afterDisplacement);
void genMapLocProg(uint32_t address, int32_t length);
void genMapLit(Oop oop, uint32_t address, int32_t length);
void genMapGuard(uint32_t classWordAddress);
void genMapBlockCache(uint32_t displacementAddress);
void genMapOnly(const uint8_t *pc, uint32_t nativePc);
// In pc-mapping mode, a table of the stack depths the mapped native pcs
// expect (n + 2 entries: 1 + the depth, 0 unknown), set after genMapAlloc;
// genMapNextDepth gives the depth of the next mapping only.
void genMapDepths(int32_t *depths);
void genMapNextDepth(int32_t depth);
// A report point: native to bytecode pc only (see pcMap.cpp).
void genMapReport(const uint8_t *pc, uint32_t nativePc);
uint32_t genMapTest(const uint8_t *pc);
void genMapMark(void);
void genMapBackToMark(void);
uint8_t *genMapClose(uint32_t roomAfter);
uint32_t genMapLength(void);
uint8_t *genMapStart(void);
// The map is moved behind the code before the block shrinks, then placed
// (reversed) to end at the block's end once its size is known.
void genMapMove(uint8_t *codeEnd, uint32_t length);
void genMapPlace(uint8_t *codeEnd, uint8_t *placeEnd, uint32_t length);

// ---- readers ----
uint32_t getPrimMap(uint32_t nm);
uint32_t mapPrimitiveRestart(uint32_t nm);
uint32_t mapPrimitiveReturn(uint32_t nm);
uint32_t nmethFromPrimReturn(uint32_t failAddr);
uint32_t nPCofFirstNonPrimitiveVPC(uint32_t nm);
uint32_t lastValidNPCOf(uint32_t nm);
uint32_t findPCMapStart(uint32_t address);
int mapDataForNpc(uint32_t nm, uint32_t pc, uint8_t *buffer, int length, const SendTypeRecord **typeOut);
// The send type of the site whose return address is pc, or -1.
int mapSendTypeAt(uint32_t nm, uint32_t pc);
void nmInvalidateLinks(uint32_t nm);
// Guards that stop answering in line: those of a site sending selector (0:
// every guard), those of a class, those a predicate picks; 1 when any.
int nmInvalidateGuards(uint32_t nm, Oop selector);
int nmInvalidateGuardsOfClass(uint32_t nm, Oop cls);
int nmInvalidateGuardsWhere(uint32_t nm, int (*pred)(Oop cls, Oop selector, void *data), void *data);
void nmInvalidateLinksToFree(uint32_t nm);
int nmInvalidateLinksToUnmarked(uint32_t nm);
void nMethodRelocateLinks(uint32_t nm);
// Empties the block-value caches of the n-method that hold block (0: all);
// 1 when any.
int nmClearBlockCaches(uint32_t nm, Oop block);
int nMethodRefersTo(uint32_t nm, Oop object, int scanSends);
int nMethodRefersToMustScanNMethod(Oop object);
int nmUpdateNewLiterals(void);
void fprintPCMapByte(FILE *file, uint8_t byte);
void fprintPCMap(FILE *file, uint32_t mapStart);
}

// A decoded record, for tests and listings.
struct PCMapRecord {
  uint8_t byte;
  uint32_t position;  // absolute address
  int sendType;       // -1 for records that are not send sites
};
// Calls fn for every record of the n-method's map, in order.
template <typename Fn>
void forEachMapRecord(uint32_t nm, Fn fn);

// The first byte of an n-method's map (its highest address).
inline uint32_t pcMapFirstByte(uint32_t nm) {
  const NMethod *m = nmAt(nm);
  return nm + m->usedSize - 1 - (nmHasTrailer(m) ? 3 : 0);
}

inline int mapSendType(uint8_t b) {
  if (b < 0x80) return (int)((b >> 5) < 2 ? (b >> 5) : (b >> 5) == 2 ? 10 : 11);
  if (b >= 0xC0 && b < 0xE0) return b & 0x1F;
  return -1;
}

template <typename Fn>
void forEachMapRecord(uint32_t nm, Fn fn) {
  uint32_t position = nm + nmHeaderBytes;
  for (const uint8_t *p = (const uint8_t *)(uintptr_t)pcMapFirstByte(nm);; p--) {
    uint8_t b = *p;
    if (b == pmEnd) {
      fn(PCMapRecord{b, position, -1});
      return;
    }
    if (b < 0xA0) position += b & 0x1F;
    if (b >= 0x80 && b < 0xA0) continue;
    fn(PCMapRecord{b, position, mapSendType(b)});
  }
}
