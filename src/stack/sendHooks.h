// The C halves of the send glue, and the seam through which method lookup
// fills them.
//
// Unlinked sends, PIC misses, doesNotUnderstand, the cannot-return and
// cannot-resume paths belong to method lookup and its neighbours. Until they
// exist each C half calls through sendHooks, whose null entries stop the
// engine with a report naming the routine; the lookup task installs its
// functions there (or replaces the C halves outright and drops this file).
//
// methodForSend is what the run-time routines need to send a message from C
// (attempt-to-assign, must-be-Boolean, bad bytecode, method return): the
// n-method that runs for the receiver and selector, after the lookup has
// dealt with not-understood and translation failures.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct SendHooks {
  void (*unlinkedSend)(Oop receiver, Oop selector, uint32_t numArgs);
  void (*unlinkedSendNoCheck)(Oop receiver, Oop selector, uint32_t numArgs);
  void (*unlinkedSendNonImmediate)(Oop receiver, Oop selector, uint32_t numArgs);
  void (*unlinkedSendSuper)(Oop receiver, Oop selector, Oop superclass, uint32_t numArgs);
  void (*extendClosedPIC)(Oop receiver, uint32_t pic);
  void (*openPICSendMiss)(Oop receiver, uint32_t pic);
  void (*mnuFromPIC)(Oop receiver, Oop esi, Oop edi, uint32_t pic);
  void (*picAbortSendMiss)(Oop receiver);
  void (*abortRelinkSendToUnlinked)(Oop receiver);
  // doesNotUnderstand by argument count (0, 1, 2, 3, many).
  void (*dnu[5])(Oop receiver, Oop esi, Oop edi);
  void (*cantReturn)(Oop value);
  void (*cannotResume)(void);
  uint32_t (*methodForSend)(Oop receiver, Oop selector, uint32_t numArgs);
};

extern "C" {
extern SendHooks sendHooks;

void CunlinkedSend(Oop receiver, Oop selector, uint32_t numArgs);
void CunlinkedSendNoCheck(Oop receiver, Oop selector, uint32_t numArgs);
void CunlinkedSendNonImmediate(Oop receiver, Oop selector, uint32_t numArgs);
void CunlinkedSendSuper(Oop receiver, Oop selector, Oop superclass, uint32_t numArgs);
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
}

// The n-method that a send from a run-time routine enters.
uint32_t methodForSend(Oop receiver, Oop selector, uint32_t numArgs);
