// Unlinked sends, inline-cache patching and relinking.
//
// Each C half runs under the send glue with the site's return address R on
// top of the Smalltalk stack and the send's registers (EBX, ESI, EDI)
// untouched, since C preserves them. It leaves the address to continue at
// on top: an n-method's glue entry (R then is its return address), or a
// dnu glue routine through doesNotUnderstand.
//
// Invariants:
// - a site is linked only to an immediate's tag or to a class word that no
//   scavenge moves (odd, or at or above oldNewSpaceBoundary), so that code
//   never holds a new-space oop;
// - a relinked site keeps its entry offset: its displacement moves by the
//   distance between the old and the new target;
// - every patch of code is followed by rtFlushICache.
#include "stack/send.h"

#include <cstdio>
#include <cstring>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "stack/dnu.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/lookup.h"
#include "stack/sendHooks.h"
#include "stack/stackFrame.h"
#include "stack/vToNTables.h"
#include "tran/methodCheck.h"
#include "tran/unaligned.h"

SendTypeRecord *sendTypeTable;
int32_t superLookupClassLoadOffset = -16;

namespace {

SendTypeRecord sendTypes[sendTypeCount];

Unaligned<uint32_t> codeWord(uint32_t address) { return codeU32(address); }
Unaligned<int32_t> codeDisplacement(uint32_t returnAddress) { return codeI32(returnAddress - 4); }
Unaligned<uint32_t> codeImmediate(uint32_t returnAddress) { return codeWord(returnAddress - 9); }

void flushICache() { rtFlushICache(); }

uint32_t &topWord() { return stackWord(currentStack->savedSp); }

void pushWord(uint32_t value) {
  currentStack->savedSp -= 4;
  topWord() = value;
}

uint32_t popWord() {
  uint32_t value = topWord();
  currentStack->savedSp += 4;
  return value;
}

bool keyIsStable(Oop receiver, Oop cls) {
  return isImmediate(receiver) || (cls & 1) || cls >= oldNewSpaceBoundary;
}

// The n-method for an unlinked send, or 0 after arranging doesNotUnderstand
// (lookupClass: the class where the lookup started, null for the
// receiver's class); linkNow says whether the lookup answered at once.
uint32_t methodOrDnu(Oop cls, Oop selector, uint32_t numArgs, Oop lookupClass, bool &linkNow) {
  uint32_t nm = findMethod(selector, cls);
  linkNow = nm > maxLookupCode;
  if (nm > lookupNotUnderstood && nm <= maxLookupCode) nm = handleTranFailure(cls, selector, nm);
  if (nm == lookupNotUnderstood) {
    doesNotUnderstand(numArgs, selector, lookupClass);
    return 0;
  }
  return nm;
}

// The common part of the three receiver-class sends.
void unlinkedSendTo(Oop receiver, Oop cls, Oop selector, uint32_t numArgs, uint32_t entryOffset) {
  uint32_t nm = findMethod(selector, cls);
  bool linkNow = nm > maxLookupCode;
  if (nm == lookupNotUnderstood) {
    if (!(qvtOptions & qoNoMnuPics)) {
      uint32_t pic = bindToMNUPIC(receiver, selector, numArgs);
      if (pic > maxLookupCode) {
        nm = pic;
        linkNow = true;
      }
    }
    if (nm == lookupNotUnderstood) {
      doesNotUnderstand(numArgs, selector, 0);
      return;
    }
  } else if (nm <= maxLookupCode) {
    nm = handleTranFailure(cls, selector, nm);
    if (nm == lookupNotUnderstood) {
      doesNotUnderstand(numArgs, selector, 0);
      return;
    }
  }
  if (linkNow && keyIsStable(receiver, cls)) {
    // A site without arguments may answer a getter in line.
    if (numArgs == 0 && (entryOffset == nMethodEntry || entryOffset == nMethodEntryNonImmediate) &&
        !isImmediate(receiver) && !(cls & 1))
      lookupTranslatorHooks.siteLinked(frameNMethodWord(currentStack->savedFp) & ~3u, topWord(), cls, nm);
    smashInlineCache(topWord(), inlineCacheKey(receiver), nm + entryOffset);
  }
  pushWord(nm + nMethodGlueEntry);
}

// The selector text of a report: the bytes of a byte object in a known
// place, else "<unknown>".
void selectorText(Oop selector, char *out, size_t size) {
  snprintf(out, size, "<unknown>");
  if (!isHeapOop(selector) || !selector) return;
  bool known = (selector >= eden.begin && selector < eden.cur) ||
               (selector >= pastSpace.start && selector < pastSpace.top) ||
               (selector >= futureSpace.start && selector < futureSpace.top);
  if (!known) {
    OldSegment *s = addressInAnyOt(selector);
    known = s && (s->highestHeader - selector) % headerBytes == 0;
  }
  ObjectHeader *h = hdr(selector);
  if (!known || hasPointers(h) || !h->dataPtr) return;
  uint32_t n = byteSize(h);
  if (n > 127) n = 127;
  if (n >= size) n = (uint32_t)size - 1;
  memcpy(out, bytesOf(h), n);
  out[n] = 0;
}

// The class a super site's code holds, and the lookup class: its superclass.
Oop superSiteMethodClass(uint32_t returnAddress) { return codeWord(returnAddress + superLookupClassLoadOffset - 4); }
Oop superSiteLookupClass(uint32_t returnAddress) {
  return slotsOf(hdr(superSiteMethodClass(returnAddress)))[classSuperclassSlot];
}

// A super send's receiver is an instance of the sending method's class, not
// of the class the lookup started in: the method found must run on that
// class too. (A method of SmallInteger found above a subclass of it would
// take a heap receiver for an integer.) Refused as lookup refuses a method
// its receiver's class may not run.
uint32_t admittedForSuper(uint32_t nm, Oop methodClass, Oop superclass, Oop selector) {
  if (nm > maxLookupCode && !methodRunsOn(nmAt(nm)->method, methodClass))
    return handleTranFailure(superclass, selector, lookupInvalidMethod);
  return nm;
}

}  // namespace

uint32_t lookupForSend(Oop cls, Oop selector) {
  uint32_t nm = findMethod(selector, cls);
  if (nm > lookupNotUnderstood && nm <= maxLookupCode) nm = handleTranFailure(cls, selector, nm);
  return nm;
}

uint32_t methodForSend(Oop receiver, Oop selector, uint32_t numArgs, const Oop *args) {
  uint32_t nm = lookupForSend(lookupClassOf(receiver), selector);
  if (nm == lookupNotUnderstood) doesNotUnderstandWA(numArgs, receiver, selector, 0, args);
  return nm;
}

extern "C" {

void smashInlineCache(uint32_t returnAddress, Oop key, uint32_t entry) {
  codeImmediate(returnAddress) = key;
  codeDisplacement(returnAddress) = (int32_t)(entry - returnAddress);
  flushICache();
}

void updateInlineCache(uint32_t returnAddress, Oop key, uint32_t oldTarget, uint32_t newTarget) {
  codeDisplacement(returnAddress) += (int32_t)(newTarget - oldTarget);
  codeImmediate(returnAddress) = key;
  flushICache();
}

void updateInlineCacheToPIC(uint32_t returnAddress, uint32_t oldTarget, uint32_t newTarget) {
  codeDisplacement(returnAddress) += (int32_t)(newTarget - oldTarget);
  flushICache();
}

void CunlinkedSend(Oop receiver, Oop selector, uint32_t numArgs) {
  unlinkedSendTo(receiver, lookupClassOf(receiver), selector, numArgs, nMethodEntry);
}

void CunlinkedSendNoCheck(Oop receiver, Oop selector, uint32_t numArgs) {
  unlinkedSendTo(receiver, lookupClassOf(receiver), selector, numArgs, nMethodEntryNoCheck);
}

// The receiver is known to be a heap object: no tag test.
void CunlinkedSendNonImmediate(Oop receiver, Oop selector, uint32_t numArgs) {
  unlinkedSendTo(receiver, hdr(receiver)->classWord, selector, numArgs, nMethodEntryNonImmediate);
}

// No MNU PIC for super sends; the site links to the no-check entry with
// the superclass as its immediate (the receiver's tag for an immediate).
void CunlinkedSendSuper(Oop receiver, Oop selector, Oop methodClass, uint32_t numArgs) {
  // The translator takes only a class; a become can make it something else.
  if (!isClassLike(methodClass)) lookupDamagedChain(methodClass);
  Oop superclass = slotsOf(hdr(methodClass))[classSuperclassSlot];
  if (superclass == nilOop()) {
    doesNotUnderstand(numArgs, selector, methodClass);
    return;
  }
  bool linkNow;
  uint32_t nm = methodOrDnu(superclass, selector, numArgs, methodClass, linkNow);
  if (!nm) return;
  nm = admittedForSuper(nm, methodClass, superclass, selector);
  if (linkNow && keyIsStable(receiver, superclass)) {
    Oop key = isImmediate(receiver) ? (receiver & 3) : superclass;
    smashInlineCache(topWord(), key, nm + nMethodEntryNoCheck);
  }
  pushWord(nm + nMethodGlueEntry);
}

// The stack holds, from the top, A (the return address of the call in the
// n-method's entry) and R (the site's). An n-method found replaces A, so
// the send continues in it; otherwise A goes and doesNotUnderstand or the
// answer of handleTranFailure takes its place.
uint32_t relinkSend(Oop receiver, Oop cls, Oop selector, uint32_t oldTarget, Oop superMethodClass) {
  uint32_t nm = findMethod(selector, cls);
  if (superMethodClass) nm = admittedForSuper(nm, superMethodClass, cls, selector);
  if (nm > maxLookupCode) {
    if (keyIsStable(receiver, cls)) {
      uint32_t returnAddress = stackWord(currentStack->savedSp + 4);
      Oop key = isImmediate(receiver) ? (receiver & 3) : cls;
      updateInlineCache(returnAddress, key, oldTarget, nm);
    }
    topWord() = nm + nMethodGlueEntry;
    return topWord();
  }
  popWord();
  if (nm == lookupNotUnderstood) return doesNotUnderstand(nmNumArgs(nmAt(oldTarget)), selector, 0);
  nm = handleTranFailure(cls, selector, nm);
  if (nm == lookupNotUnderstood) return doesNotUnderstand(nmNumArgs(nmAt(oldTarget)), selector, 0);
  pushWord(nm + nMethodGlueEntry);
  return topWord();
}

int relinkSendToUnlinked(Oop receiver) {
  StackPage *page = currentStack;
  uint32_t abortReturn = stackWord(page->savedSp);
  uint32_t returnAddress = stackWord(page->savedSp + 4);
  uint32_t caller = nmAddress(frameNMethod(page->savedFp));
  int type = lookupTranslatorHooks.sendTypeAt(caller, returnAddress);
  if (type < 0 || type >= (int)sendTypeCount || !sendTypeTable)
    reportFatal("relinking a send whose site is not in its n-method's map", esFatal | esCauseVMBug,
                "src/stack/send.c", __LINE__);
  uint32_t target = returnAddress + codeDisplacement(returnAddress);
  uint32_t oldTarget = target - sendTypeTable[type].entryOffset;
  Oop selector = nmAt(abortReturn - nMethodAbortSendMissReturnOffset)->selector;
  bool super = sendKindOfType((uint32_t)type) == skSuper;
  Oop cls = super ? superSiteLookupClass(returnAddress) : lookupClassOf(receiver);
  // Not understood leaves a dnu glue routine on top instead of an n-method.
  return !isGluePC(relinkSend(receiver, cls, selector, oldTarget, super ? superSiteMethodClass(returnAddress) : 0));
}

void CrtAbortRelinkSendToUnlinked(Oop receiver) { relinkSendToUnlinked(receiver); }

// Without PICs a class miss relinks the site to the new class's n-method:
// the site called the n-method that missed directly, so that is the old
// target, whatever the site's kind.
void CrtPICAbortSendMiss(Oop receiver) {
  uint32_t abortReturn = topWord();
  uint32_t missed = abortReturn - nMethodAbortSendMissReturnOffset;
  if (sendHooks.picAbortSendMiss && !(qvtOptions & qoNoMnuPics)) {
    sendHooks.picAbortSendMiss(receiver);
    return;
  }
  relinkSend(receiver, lookupClassOf(receiver), nmAt(missed)->selector, missed);
}

uint32_t nMethodUnlink(uint32_t nm) {
  uint8_t *code = (uint8_t *)(uintptr_t)nm;
  uint32_t call = nm + nMethodAbortSendMissOffset;
  code[nMethodAbortSendMissOffset] = sendSiteCall;
  int32_t rel = (int32_t)(glueAddress(rtAbortRelinkSendToUnlinked) - (call + 5));
  memcpy(code + nMethodAbortSendMissOffset + 1, &rel, 4);
  code[nMethodEntryNoCheck] = 0xEB;
  code[nMethodEntryNoCheck + 1] = (uint8_t)(int8_t)(nMethodAbortSendMissOffset - nMethodEntryNoCheck - 2);
  flushICache();
  NMethod *m = nmAt(nm);
  m->age &= (uint8_t)~nmAgeBits;
  m->flags |= nmfUnlinked;
  if (sendHooks.nmethodUnlinked) sendHooks.nmethodUnlinked(nm);
  return moveToChainEnd(nm);
}

void initSendTypeTable(void) {
  for (uint32_t t = 0; t < sendTypeCount; t++) {
    sendTypes[t].glue = glueAddress(SendTable[t]);
    switch (sendKindOfType(t)) {
      case skOrdinary: sendTypes[t].entryOffset = nMethodEntry; break;
      case skNoCheck: sendTypes[t].entryOffset = nMethodEntryNoCheck; break;
      case skNonImmediate: sendTypes[t].entryOffset = nMethodEntryNonImmediate; break;
      case skSuper: sendTypes[t].entryOffset = nMethodEntryNoCheck; break;
    }
  }
  sendTypeTable = sendTypes;
}

uint32_t handleTranFailure(Oop cls, Oop selector, uint32_t code) {
  if (code == lookupNoRoom) {
    frameTranslatorHooks.compactNMethods();
    code = findMethod(selector, cls);
    if (code == lookupNoRoom) {
      stabilizeMostStacks();
      frameTranslatorHooks.compactAllNMethods();
      code = findMethod(selector, cls);
    }
    if (code == lookupNoRoom && stabilizeCallersOfRunningFrame()) {
      frameTranslatorHooks.compactAllNMethods();
      code = findMethod(selector, cls);
    }
  }
  if (code > maxLookupCode || code == lookupNotUnderstood) return code;
  char text[128];
  selectorText(selector, text, sizeof text);
  reportFatalf(esFatal | esCauseVMBug | 6, "src/stack/send.c", 335,
               "unexpected translation failure (selector '%s'), code = %d\n", text, (int)code);
}

}  // extern "C"
