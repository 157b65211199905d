// What the frame and context code asks of the translator: finding or making
// the n-method of a compiled method, mapping between bytecode pcs and native
// pcs, and the primitive points of an n-method (read from its PC map).
//
// The translator fills frameTranslatorHooks when it starts; until then the
// defaults answer "none" everywhere, so that a resumption reports that the
// method cannot be translated. Tests install a stand-in.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct FrameTranslatorHooks {
  // The n-method of a method (flags as the method cache takes them), or 0.
  uint32_t (*vToNMethod)(Oop method, int flags);
  // Translates and enters a method: an n-method (any answer above 4) or a
  // lookup code (2 no room in the code zone, 3 invalid method).
  uint32_t (*addNMethod)(Oop method, Oop selector);
  void (*compactNMethods)(void);
  void (*compactAllNMethods)(void);
  // The native offset at which a context of the method resumes at a bytecode
  // pc; 0 or less when there is none. It leaves in mappedResumeDepth the
  // stack depth (sp) that the code there expects, -1 when it does not know.
  int32_t (*mapVToNPC)(Oop method, int32_t pc);
  // The n-method whose primitive call returns to that address.
  uint32_t (*nmethFromPrimReturn)(uint32_t returnAddress);
  // Addresses in an n-method with a primitive: the restart point, the
  // primitive-return point; and in any n-method the first non-primitive code.
  uint32_t (*mapPrimitiveRestart)(uint32_t nm);
  uint32_t (*mapPrimitiveReturn)(uint32_t nm);
  uint32_t (*nPCofFirstNonPrimitiveVPC)(uint32_t nm);
};

extern "C" {
extern FrameTranslatorHooks frameTranslatorHooks;
// The hooks that answer "none", for restoring after a stand-in.
extern const FrameTranslatorHooks noTranslatorHooks;
extern int32_t mappedResumeDepth;
}

// Lookup results above this are n-methods.
constexpr uint32_t maxLookupCode = 4;
constexpr uint32_t lookupInvalidMethod = 3;
