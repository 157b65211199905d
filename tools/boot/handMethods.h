// Hand-written n-methods for tests and tools, before the translator exists.
//
// buildHandMethod lays out a real n-method in executable memory: the 20-byte
// header, the fixed entry sequence (cannot-resume entry, abort offset field,
// receiver checks for methods, the single entry of blocks), the prologue of a
// method with a C primitive (the glue call, the jump with its offset word,
// the primitive-return point), the frame build with its stack check, the
// temporaries, then a body that the caller emits, and for a primitive the
// restart point and the primitive map. The abort routines that a failed
// stack check enters are hand-written here too.
//
// installHandTranslatorHooks puts the translator's side of frames in place
// for these methods, reading the same fixed layout the translator will write.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "mman/mmObject.h"
#include "tran/primTable.h"
#include "tran/tEmit.h"

struct HandPrimitive {
  PrimKind kind = pkCFixed;
  void *function = nullptr;
  bool returnPoint = true;  // the method has a primitive-return point
};

struct HandMethodSpec {
  uint32_t args = 0;
  uint32_t temps = 0;
  uint32_t frameSize = 12;  // 0: frameless (no frame build, no stack check)
  bool block = false;
  bool hasPrimitive = false;
  HandPrimitive primitive;
  Oop method = 0;
  Oop selector = 0;
};

// What the body emitter may need.
struct HandMethod {
  uint32_t nm = 0;
  uint32_t args = 0, temps = 0;
  uint32_t primReturn = 0;   // address of the primitive-return point, or 0
  uint32_t primRestart = 0;  // address of the restart point, or 0
  uint32_t firstNonPrimitive = 0;
  // Frame offsets from EBP.
  int32_t tempOffset(uint32_t i) const { return -12 - 4 * (int32_t)(args < 2 ? args : 2) - 4 * (int32_t)(i + 1); }
};

using HandBody = std::function<void(Emitter &, const HandMethod &)>;

constexpr uint32_t handMethodBytes = 768;

// Builds the n-method; the body runs after the prologue (with a primitive,
// the failure code is the operand on top). A listing, when given, receives
// every instruction with its objdump text (offsets from the n-method).
HandMethod buildHandMethod(const HandMethodSpec &spec, const HandBody &body,
                           std::vector<ListingLine> *listing = nullptr);
// The method's return: mov esp, ebp; pop ebp; ret (4n-4 bytes for n > 2).
void emitHandReturn(Emitter &e, uint32_t args);
// A call of an n-method's entry (the glue entry of a method, or a block's).
uint32_t handEntry(uint32_t nm);

// The abort routines of the entry sequence: by register-argument count, for
// methods without and with a primitive; frameless methods share one.
struct HandAborts {
  uint32_t send[3], primFail[3], noFrame;
};
const HandAborts &handAborts(std::vector<ListingLine> *listing = nullptr);

// The translator's side of frames for hand methods (and none for others).
void installHandTranslatorHooks(void);
