// SmallInteger arithmetic primitives and the registration of the numeric sets.
#pragma once

extern "C" {
void initArithmeticPrims(void);
}
