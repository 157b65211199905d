// The x87 control word of the engine thread.
//
// Invariant: while Smalltalk runs, the engine thread's x87 unit rounds to
// 53 bits (`fpuEnginePrecision`, all exceptions masked, round to nearest).
// Translated Float and Double arithmetic then rounds every result exactly as
// the C twins do with SSE2, without switching the control word around each
// operation. Windows sets that word at start-up; on Linux the translator
// sets it when it makes its primitives (before any translated code runs).
//
// C code of the engine computes with SSE2 and does not care, except where it
// uses the x87 unit itself: long double arithmetic and the C library's
// elementary functions, which on i386 compute on the x87 unit and assume its
// default 64-bit precision. Those run inside a `CDefaultPrecision` scope, and
// so do calls out to foreign C functions (restored on every way back, also
// after a fault); a callback from C into Smalltalk sets the engine's word for
// the time of the send and gives C its own back.
#ifndef QUELMAR_PRIM_PRFPU_H
#define QUELMAR_PRIM_PRFPU_H

#include <cstdint>

constexpr uint16_t fpuEnginePrecision = 0x027F;  // 53 bits, exceptions masked
constexpr uint16_t fpuDefaultPrecision = 0x037F; // what fninit leaves: 64 bits

inline uint16_t fpuControlWord() {
  uint16_t word;
  __asm__ volatile("fnstcw %0" : "=m"(word) : : "memory");
  return word;
}

inline void fpuSetControlWord(uint16_t word) { __asm__ volatile("fldcw %0" : : "m"(word) : "memory"); }

// Runs its scope with the given control word and restores the one it found.
struct FpuControlScope {
  uint16_t saved;
  explicit FpuControlScope(uint16_t word) : saved(fpuControlWord()) { fpuSetControlWord(word); }
  ~FpuControlScope() { fpuSetControlWord(saved); }
  FpuControlScope(const FpuControlScope &) = delete;
  FpuControlScope &operator=(const FpuControlScope &) = delete;
};

struct CDefaultPrecision : FpuControlScope {
  CDefaultPrecision() : FpuControlScope(fpuDefaultPrecision) {}
};

// The value of f() computed under the C default precision.
template <class F>
inline auto withCDefaultPrecision(F f) {
  CDefaultPrecision scope;
  return f();
}

#endif
