// The Linux side of the operating-system primitives' conventions
// (ext/exOsPrim.h): the path limits and the descriptor check.
#pragma once
#include <cstdint>

#include "ext/exOsPrim.h"

constexpr uint32_t maxPathBytes = 4095;
constexpr uint32_t maxOpenPathBytes = 4096;

extern "C" {
// The SmallInteger in the receiver's second slot, unless it is one of the
// engine's own descriptors (an X server connection): the image may hold a
// stale number that the engine reused, or any number at all, and reading,
// writing or closing the engine's connection through it ends the engine.
bool osImageDescriptorOf(Oop receiver, int *fd);
// The same, 0 or more and below max_fds.
bool osValidDescriptorOf(Oop receiver, int *fd);
}
