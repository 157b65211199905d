// Byte- and bit-order conversions, and the in-place byte-order primitives
// 1750-1753.
//
// The three table-driven conversions map every byte through a 256-entry
// table built at compile time from its rule, four bytes per step and then
// the rest one by one. Word and unit swaps go through memcpy, so a buffer
// needs no particular alignment.
#include "prim/prByteOrder.h"

#include <array>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

using ByteTable = std::array<uint8_t, 256>;

template <uint8_t (*rule)(uint32_t)>
constexpr ByteTable makeTable() {
  ByteTable t{};
  for (uint32_t i = 0; i < 256; i++) t[i] = rule(i);
  return t;
}

// Bit i becomes bit 7 - i.
constexpr uint8_t reversedBits(uint32_t b) {
  uint32_t r = 0;
  for (int i = 0; i < 8; i++)
    if (b & (1u << i)) r |= 0x80u >> i;
  return (uint8_t)r;
}
// The four 2-bit fields in reverse order.
constexpr uint8_t reversedPairs(uint32_t b) {
  return (uint8_t)((b & 3) << 6 | (b >> 2 & 3) << 4 | (b >> 4 & 3) << 2 | (b >> 6 & 3));
}
// The two nibbles exchanged.
constexpr uint8_t exchangedNibbles(uint32_t b) { return (uint8_t)((b & 0xF) << 4 | b >> 4); }

constexpr ByteTable bitReversal = makeTable<reversedBits>();
constexpr ByteTable pairReversal = makeTable<reversedPairs>();
constexpr ByteTable nibbleExchange = makeTable<exchangedNibbles>();

static_assert(bitReversal[0x01] == 0x80 && bitReversal[0xC4] == 0x23);
static_assert(pairReversal[0x1B] == 0xE4 && nibbleExchange[0x12] == 0x21);

void translate(void *buffer, int count, const ByteTable &table) {
  if (count <= 0) return;
  uint8_t *p = (uint8_t *)buffer;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    p[i] = table[p[i]];
    p[i + 1] = table[p[i + 1]];
    p[i + 2] = table[p[i + 2]];
    p[i + 3] = table[p[i + 3]];
  }
  for (; i < count; i++) p[i] = table[p[i]];
}

// Byte-reverses every whole unit of unitBytes in the first count bytes.
void reverseUnits(uint8_t *p, uint32_t count, uint32_t unitBytes) {
  for (uint32_t u = 0; u + unitBytes <= count; u += unitBytes)
    for (uint32_t i = 0, j = unitBytes - 1; i < j; i++, j--) {
      uint8_t t = p[u + i];
      p[u + i] = p[u + j];
      p[u + j] = t;
    }
}

uint32_t paddedBytes(ObjectHeader *h) { return wordSize(h) * 4; }

}  // namespace

extern "C" {

void reverseBitsInData(void *buffer, int count) { translate(buffer, count, bitReversal); }
void swapFourQ2s(void *buffer, int count) { translate(buffer, count, pairReversal); }
void swapTwoQ4s(void *buffer, int count) { translate(buffer, count, nibbleExchange); }

void swapTwoQ8s(void *buffer, int count) {
  if (count > 0) reverseUnits((uint8_t *)buffer, (uint32_t)count, 2);
}

void swapThreeQ8s(void *buffer, int rowLength, int rowCount) {
  if (rowLength <= 0 || rowCount <= 0) return;
  uint8_t *row = (uint8_t *)buffer;
  for (int r = 0; r < rowCount; r++, row += rowLength)
    for (int g = 0; g + 3 <= rowLength; g += 3) {
      uint8_t t = row[g];
      row[g] = row[g + 2];
      row[g + 2] = t;
    }
}

void swapFourQ8s(void *buffer, int count) {
  if (count <= 0) return;
  uint8_t *p = (uint8_t *)buffer;
  for (int i = 0; i + 4 <= count; i += 4) {
    uint32_t w;
    memcpy(&w, p + i, 4);
    w = __builtin_bswap32(w);
    memcpy(p + i, &w, 4);
  }
}

void objReverseTwoQ16s(ObjectHeader *h) {
  uint32_t *w = bodyOf(h);
  for (uint32_t i = 0, n = wordSize(h); i < n; i++) w[i] = w[i] << 16 | w[i] >> 16;
}

void objReverseFourQ8s(ObjectHeader *h) { swapFourQ8s(bodyOf(h), (int)paddedBytes(h)); }

void objSwapTwoQ32s(ObjectHeader *h) {
  uint32_t *w = bodyOf(h);
  for (uint32_t i = 0, n = wordSize(h) & ~1u; i < n; i += 2) {
    uint32_t t = w[i];
    w[i] = w[i + 1];
    w[i + 1] = t;
  }
}

void objReverseEightQ8s(ObjectHeader *h) { reverseUnits(bytesOf(h), paddedBytes(h), 8); }

}  // extern "C"

namespace {

// The receiver must hold bytes: reversing a pointer object's words would
// corrupt its references, so pointer objects and immediates fail (entry 4).
template <uint32_t unitBytes>
Oop primReverseUnits(Oop rcvr) {
  if (!isHeapOop(rcvr) || hasPointers(hdr(rcvr))) return failPrimitive(PrimitiveErrorCodes(pfBadReceiver));
  ObjectHeader *h = hdr(rcvr);
  uint32_t bytes = byteSize(h);
  if (bytes < unitBytes) return rcvr;
  if (isImmutableObj(h)) return failPrimitive(PrimitiveErrorCodes(pfImmutable));
  reverseUnits(bytesOf(h), bytes, unitBytes);
  return rcvr;
}

}  // namespace

extern "C" void initBytePrimitives(void) {
  addCPrimitive(1750, primReverseUnits<2>, 0);
  addCPrimitive(1751, primReverseUnits<4>, 0);
  addCPrimitive(1752, primReverseUnits<8>, 0);
  addCPrimitive(1753, primReverseUnits<16>, 0);
}
