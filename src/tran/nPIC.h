// Polymorphic inline caches: closed PICs (up to eight classes compared in
// order, each jumping to its n-method), MNU PICs (closed PICs whose cases
// may lead to doesNotUnderstand:), and the one open PIC per selector that
// probes the method cache inline.
//
// A PIC is a block of the code zone with an n-method header (flags 0x08;
// 0x48 open), chained in vToN table 5 by its selector's hash, aged, moved and
// freed with the n-methods. Its entry offsets line up with an n-method's
// (checked 36, non-immediate 43, no-check 50), so a site re-pointed from an
// n-method to a PIC keeps its kind of entry.
//
// Closed PIC, from its start (P):
//    20  mov ecx, P; push rtMNUFromPIC; ret     MNU stub (with the MNU state)
//    32  MNU slot: 0 look doesNotUnderstand: up per receiver, 1 selector
//        flushed, else the doesNotUnderstand: n-method of every MNU case
//    36  class check of the receiver against EDX; a miss goes to 60 (a heap
//        receiver's class word is loaded at 43; an immediate's tag comes
//        from the immediate part after the tail)
//    50  jmp to the site's own class's target; or, for a getter or constant
//        method, its answer into EBX and ret (6 bytes in all)
//    56  the own class's target (data)
//    60  cases: cmp eax, key; jz target (12 bytes each)
//        tail: mov ecx, P; push rtExtendClosedPIC; ret
//        immediate part: mov eax, ebx; and eax, 3; jmp to the compare
// With five further classes or more (hashed form), from 60:
//    60  imul edx, eax, M; shr edx, 29; cmp eax, [K + edx*4]; jne tail
//    78  jmp [T + edx*4]; or the answer every further case gives; or, when
//        each answers a constant, mov ebx, [V + edx*4]; ret (8 bytes)
//    86  tail; immediate part
//   104  K: eight keys (0 in an empty slot), 136 T: their targets,
//   168  V: their constants
// A closed PIC is 200 bytes.
// Byte 9: count of classes (high nibble), MNU state 4 (bits 2-3); byte 13:
// the selector's argument count; word 4: the selector.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"
#include "tran/tEmit.h"

constexpr uint8_t picMnuState = 4;
constexpr uint8_t picOpenFlags = 0x48;
constexpr uint32_t picMaxClasses = 8;
constexpr uint32_t picFirstOpenBytes = 240;

// The closed PICs' class check tests the tag and loads a heap receiver's
// class word (an immediate's tag comes from after the tail); off, the tag
// goes into EAX first for every receiver.
extern int enableLeanPICCheck;
// A closed PIC of six classes or more finds a further class's case through
// a table indexed by the top bits of its class word times a multiplier
// (hashedPICs counts the PICs written so).
extern int enableHashedPICs;
extern uint32_t hashedPICs;
// A closed PIC answers its site's own class at 50 when that class's method
// only answers a constant or an instance variable, and a hashed one its
// further classes when they all answer alike or all answer constants
// (picAnswers counts the PICs written so).
extern int enablePICAnswers;
extern uint32_t picAnswers;

extern "C" {
extern uint32_t nPICLoadThisPICOffset, nPICMNUMethodOffset, nPICGlueEntry, nPICFirstTargetOffset, nPICTypeCaseSize,
    nPICClosedConstantTableOffset, nPICClosedSize, nPICOpenSize;

// Fixes the layout globals from the closed PIC template; installs the PIC
// routines behind the send hooks and the code zone's relocation hooks.
void initPICs(void);
// Takes the PIC routines out of the hooks again (the zone is going).
void releasePICs(void);

uint32_t registerPIC(uint32_t pic, Oop selector);
uint32_t makeOpenPIC(uint32_t source);
uint32_t nPICMNUNMethod(uint32_t pic);
uint32_t findNPICEnd(uint32_t pic);
// The live open PIC of a selector, or 0.
uint32_t findOpenPIC(Oop selector);
// The number of classes a PIC dispatches (9 for an open PIC).
uint32_t nPICClassCount(uint32_t pic);

int shouldFreePIC(uint32_t pic, int allCases);
void freeStalePICs(int allCases);
void nPICRelocateLinks(uint32_t pic);
uint32_t restoreNPICPostRelocation(uint32_t pic);
int nPICHasLinksToUnmarked(uint32_t pic);
uint32_t nPICUpdateNewLits(uint32_t pic, int *changed);

void printNPIC(uint32_t pic, FILE *file);
void printEntireNPIC(uint32_t pic, FILE *file);
void printPICSelectors(uint32_t n);

// The open PIC's probe of the method cache (the code at its offset 50):
// EDX holds the receiver's class word, or the probe is entered at the
// immediate case, whose address goes into the rel8 before immediateJump.
// The three short jumps to the miss are recorded in missSlots.
uint8_t *tCallMethodForKnownSelector(Oop selector, Reg reg, uint8_t *immediateJump, uint8_t **missSlots,
                                     uint8_t *out);
// Sets the rel8 before each recorded address (last first, zeros skipped) to
// reach the target.
void txFixShortList(uint8_t **list, int count, uint8_t *target);
}
