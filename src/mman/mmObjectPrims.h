// The object primitives: identity, class, identity hash, immutability and
// changing the class of an existing object.
#pragma once

#include "mman/mmObject.h"

extern "C" {
void initObjectPrims(void);
}
