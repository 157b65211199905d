// Byte- and bit-order conversions in place, for image loading, the X11
// image transfer and the in-place byte-order primitives 1750-1753.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// Buffer forms; counts are in bytes and a negative count changes nothing.
void reverseBitsInData(void *buffer, int count);
void swapFourQ2s(void *buffer, int count);
void swapTwoQ4s(void *buffer, int count);
void swapTwoQ8s(void *buffer, int count);
void swapThreeQ8s(void *buffer, int rowLength, int rowCount);
void swapFourQ8s(void *buffer, int count);
// Object forms: over the body's byte size rounded up to whole words.
void objReverseTwoQ16s(ObjectHeader *h);
void objReverseFourQ8s(ObjectHeader *h);
void objSwapTwoQ32s(ObjectHeader *h);
void objReverseEightQ8s(ObjectHeader *h);

void initBytePrimitives(void);
}
