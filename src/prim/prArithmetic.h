// SmallInteger arithmetic primitives and the registration of the numeric sets.
#pragma once

extern "C" {
void initArithmeticPrims(void);
// Registers the numeric, link-registry, hash and byte primitive sets at start-up.
void initPrimitives(void);
}
