// Freeing one object at once.
#pragma once
#include "mman/mmObject.h"

extern "C" {
void recycleObj(ObjectHeader *h);
}
