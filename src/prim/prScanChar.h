// Character-scanning primitives 956 and 972.
#pragma once

extern "C" {
void initScanCharPrimitives(void);
}
