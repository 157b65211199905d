// The seam through which the polymorphic inline caches will join the send
// machinery.
//
// Until PICs exist, the routines that only a PIC can reach (extending a
// closed PIC, an open PIC's miss, the MNU stub) stop the engine with a
// report naming the routine, and the others fall back to monomorphic
// behaviour, as with qvtOptions bit 32: a class miss at a linked site
// relinks the site to the new class's n-method, and a not-understood send
// goes straight to doesNotUnderstand:. The PIC code fills these hooks.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct SendHooks {
  void (*extendClosedPIC)(Oop receiver, uint32_t pic);
  void (*openPICSendMiss)(Oop receiver, uint32_t pic);
  void (*mnuFromPIC)(Oop receiver, Oop esi, Oop edi, uint32_t pic);
  // Null: the site is relinked to the receiver's class.
  void (*picAbortSendMiss)(Oop receiver);
  // An MNU PIC for an unlinked send, or 1. Null: 1.
  uint32_t (*bindToMNUPIC)(Oop receiver, Oop selector, uint32_t numArgs);
  void (*flushCachedMNUMethodEntriesForMethod)(Oop method);
  void (*flushPICEntriesForSelector)(Oop selector);
  // An n-method was unlinked: whatever answers in its place stops.
  void (*nmethodUnlinked)(uint32_t nm);
};

extern "C" {
extern SendHooks sendHooks;

void CunlinkedSend(Oop receiver, Oop selector, uint32_t numArgs);
void CunlinkedSendNoCheck(Oop receiver, Oop selector, uint32_t numArgs);
void CunlinkedSendNonImmediate(Oop receiver, Oop selector, uint32_t numArgs);
void CunlinkedSendSuper(Oop receiver, Oop selector, Oop methodClass, uint32_t numArgs);
void CrtExtendClosedPIC(Oop receiver, uint32_t pic);
void CrtOpenPICSendMiss(Oop receiver, uint32_t pic);
void CrtMNUFromPIC(Oop receiver, Oop esi, Oop edi, uint32_t pic);
void CrtPICAbortSendMiss(Oop receiver);
void CrtAbortRelinkSendToUnlinked(Oop receiver);
void Cdnu0(Oop receiver);
void Cdnu1(Oop receiver, Oop esi);
void Cdnu2(Oop receiver, Oop esi, Oop edi);
void Cdnu3(Oop receiver, Oop esi, Oop edi);
void CdnuMany(Oop receiver, Oop esi, Oop edi);
void CcantReturn(Oop value);
void CrtCannotResume(void);

uint32_t bindToMNUPIC(Oop receiver, Oop selector, uint32_t numArgs);
void flushCachedMNUMethodEntriesForMethod(Oop method);
void flushPICEntriesForSelector(Oop selector);
}
