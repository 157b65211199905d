// A 32-bit word of machine code at any address. Instruction fields (call
// displacements, immediates) need not be 4-byte aligned, so they are read
// and written through memcpy, which compiles to one plain move on x86 but
// is defined wherever the field lies.
#pragma once
#include <cstdint>
#include <cstring>

template <typename T>
struct Unaligned {
  static_assert(sizeof(T) == 4);
  uintptr_t address;
  operator T() const {
    T v;
    memcpy(&v, (const void *)address, sizeof v);
    return v;
  }
  Unaligned &operator=(T v) {
    memcpy((void *)address, &v, sizeof v);
    return *this;
  }
  Unaligned &operator=(const Unaligned &other) { return *this = (T)other; }
  Unaligned &operator+=(T v) { return *this = (T)(*this + v); }
  Unaligned &operator-=(T v) { return *this = (T)(*this - v); }
};

inline Unaligned<uint32_t> codeU32(uintptr_t address) { return {address}; }
inline Unaligned<int32_t> codeI32(uintptr_t address) { return {address}; }
