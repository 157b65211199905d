// Sends from C into Smalltalk on the engine thread, and the message
// primitives with which the image sets them up (370, 380, 381, 383, 1050,
// 1052, 1053).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// Slots of a message object past the superclass's n named slots.
enum SendMessageSlot : uint32_t {
  smSelector = 0,
  smArguments = 1,
  smReceiver = 0,     // n + 0
  smCStackRecord = 1, // n + 1
  smInOut = 2,        // n + 2
  smSender = 3,       // n + 3
  smCalloutResult = 5,
  smPriority = 8,
  smAnswer = 9,
  smFailValue = 10,
  smSlotsPastN = 11,
};

extern "C" {
// Registry slots (-1 until the image sets them).
extern int sendMessageClassX, sendMessageSelectorX;
extern int callbackClassX, callbackSelectorX, nbCallbackSelectorX, callbackSemaphoreX;
extern int nbForeignCallbackProcessX;
// Named instance variables of the message class's superclass.
extern uint32_t sendMessageBase;

using SendMessageManyFn = Oop (*)(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue);
extern SendMessageManyFn delegateForSendMessageMany;
extern int useDelegateForSendMessageMany;

Oop basicOeSendMessageMany(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue);
Oop oeSendMessageMany(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue);
Oop oeSendMessage0(Oop receiver, Oop selector, uint32_t *inOut, Oop failValue);
Oop oeSendMessage1(Oop receiver, Oop selector, Oop a1, uint32_t *inOut, Oop failValue);
Oop oeSendMessage2(Oop receiver, Oop selector, Oop a1, Oop a2, uint32_t *inOut, Oop failValue);
Oop oeSendMessage3(Oop receiver, Oop selector, Oop a1, Oop a2, Oop a3, uint32_t *inOut, Oop failValue);
Oop oeCSendMessageMany(Oop receiver, const char *selector, const Oop *args, int count, uint32_t *inOut, Oop failValue);
Oop oeCSendMessage0(Oop receiver, const char *selector, uint32_t *inOut, Oop failValue);
Oop oeCSendMessage1(Oop receiver, const char *selector, Oop a1, uint32_t *inOut, Oop failValue);
Oop oeCSendMessage2(Oop receiver, const char *selector, Oop a1, Oop a2, uint32_t *inOut, Oop failValue);
Oop oeCSendMessage3(Oop receiver, const char *selector, Oop a1, Oop a2, Oop a3, uint32_t *inOut, Oop failValue);
Oop UPSendMessageMany(Oop receiver, Oop selector, Oop arguments, uint32_t *inOut, Oop failValue);
Oop UPSendMessage0(Oop receiver, Oop selector, uint32_t *inOut, Oop failValue);
Oop UPSendMessage1(Oop receiver, Oop selector, Oop a1, uint32_t *inOut, Oop failValue);
Oop UPSendMessage2(Oop receiver, Oop selector, Oop a1, Oop a2, uint32_t *inOut, Oop failValue);
Oop UPSendMessage3(Oop receiver, Oop selector, Oop a1, Oop a2, Oop a3, uint32_t *inOut, Oop failValue);
Oop UPCSendMessageMany(Oop receiver, const char *selector, const Oop *args, int count, uint32_t *inOut,
                       Oop failValue);
SendMessageManyFn oeInstallDelegateForSendMessageMany(SendMessageManyFn function);
void oeReleaseDelegateForSendMessageMany(void);
void oeActivateDelegateForSendMessageMany(void);
void oeDeactivateDelegateForSendMessageMany(void);
int oeIsDelegateActivatedForSendMessageMany(void);

void initMessagePrimitives(void);
// Registry slots of a new object memory start unset.
void forgetMessageSlots(void);
}
