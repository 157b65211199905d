// Hash primitives 1700-1702 and 1747.
#pragma once

extern "C" {
void initHashPrimitives(void);
}
