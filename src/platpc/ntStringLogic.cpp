// Platform strings and UTF-16 (see ntString.h), free of system calls.
//
// Invariants: nothing is written past a destination's stated size; a
// converted file name never carries a unit the caller did not ask for (the
// buffer is cleared first, so a raw string of an odd byte count ends in a
// unit whose high byte is 0).
#include "platpc/ntString.h"

#include <cstring>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"

namespace {

int latin1ToWide(const char *source, int bytes, uint16_t *destination, int units) {
  if (!destination) return bytes;
  if (bytes > units) return 0;
  for (int i = 0; i < bytes; i++) destination[i] = (uint8_t)source[i];
  return bytes;
}

int latin1ToAnsi(const uint16_t *source, int units, char *destination, int bytes) {
  for (int i = 0; i < units; i++)
    if (source[i] > 0xFF) return 0;
  if (!destination) return units;
  if (units > bytes) return 0;
  for (int i = 0; i < units; i++) destination[i] = (char)source[i];
  return units;
}

bool isPlatformString(Oop string) {
  return isHeapOop(string) && string != nilOop() && !hasPointers(hdr(string)) &&
         classOf(string) == sysOop(platformStringClassX);
}

}  // namespace

extern "C" int ansiToWide(uint16_t *, const char *, int, int);

namespace {

// The units of a platform string converted into buffer (capacity + 1 units,
// cleared first, so a zero unit follows the text); -1 when it is no
// platform string, does not fit or converts to nothing.
int convertedUnits(Oop string, uint16_t *buffer, uint32_t capacity) {
  if (!isPlatformString(string)) return -1;
  uint32_t bytes = byteSize(hdr(string));
  if (bytes > capacity * 2) return -1;
  memset(buffer, 0, (capacity + 1) * sizeof(uint16_t));
  if (bytes == 0) return 0;
  int produced = ansiToWide(buffer, reinterpret_cast<const char *>(bytesOf(hdr(string))), (int)bytes, (int)capacity);
  return produced > 0 ? (produced + 1) / 2 : -1;
}

}  // namespace

extern "C" {

int rawStringMode = 0;
AnsiCodePage ansiCodePage = {latin1ToWide, latin1ToAnsi};

int wideToAnsi(char *destination, const uint16_t *source, int byteCount, int destinationSize) {
  if (byteCount <= 0) return 0;
  if (rawStringMode) {
    if (byteCount > destinationSize) return 0;
    memcpy(destination, source, (size_t)byteCount);
    return byteCount;
  }
  return ansiCodePage.toAnsi(source, byteCount / 2, destination, destinationSize);
}

int wideToAnsiLength(const uint16_t *source, int byteCount) {
  if (byteCount <= 0) return 0;
  if (rawStringMode) return byteCount;
  return ansiCodePage.toAnsi(source, byteCount / 2, nullptr, 0);
}

int ansiToWide(uint16_t *destination, const char *source, int byteCount, int destinationUnits) {
  if (byteCount <= 0) return 0;
  if (rawStringMode) {
    if (byteCount > destinationUnits * 2) return 0;
    memcpy(destination, source, (size_t)byteCount);
    return byteCount;
  }
  return 2 * ansiCodePage.toWide(source, byteCount, destination, destinationUnits);
}

int ansiToWideLength(const char *source, int byteCount) {
  if (byteCount <= 0) return 0;
  if (rawStringMode) return byteCount;
  return 2 * ansiCodePage.toWide(source, byteCount, nullptr, 0);
}

uint16_t *copyPlatformStringToWide(Oop string, uint16_t *buffer, uint32_t capacity) {
  return convertedUnits(string, buffer, capacity) >= 0 ? buffer : nullptr;
}

uint16_t *copyPlatformNameToWide(Oop string, uint16_t *buffer, uint32_t capacity) {
  int units = convertedUnits(string, buffer, capacity);
  if (units < 0) return nullptr;
  for (int i = 0; i < units; i++)
    if (!buffer[i]) return nullptr;
  return buffer;
}

Oop newWideStringFromPlatformString(Oop string) {
  if (!isPlatformString(string)) return 0;
  uint32_t bytes = byteSize(hdr(string));
  const char *text = reinterpret_cast<const char *>(bytesOf(hdr(string)));
  int wideBytes = ansiToWideLength(text, (int)bytes);
  if (bytes && wideBytes <= 0) return 0;
  int units = (wideBytes + 1) / 2;
  std::vector<uint16_t> wide((size_t)units + 1, 0);
  if (bytes && ansiToWide(wide.data(), text, (int)bytes, units) != wideBytes) return 0;
  ObjectHeader *h = allocVSObj(sysOop(platformStringClassX), (uint32_t)wideBytes + 2);
  if (!h) return 0;
  memcpy(bytesOf(h), wide.data(), (size_t)wideBytes);
  memset(bytesOf(h) + wideBytes, 0, 2);
  return oopOf(h);
}

Oop platformStringFromWide(const uint16_t *source, uint32_t unitCount) {
  if (!source) return 0;
  int byteCount = (int)(unitCount * 2);
  int length = wideToAnsiLength(source, byteCount);
  if (unitCount && length <= 0) return 0;
  // The text is converted before the allocation: source may lie in object
  // memory, which stays where it is until the next safe point all the same.
  std::vector<char> text((size_t)length + 1);
  if (unitCount && wideToAnsi(text.data(), source, byteCount, length) != length) return 0;
  return STStringWithSize(text.data(), (uint32_t)length);
}

Oop platformStringFromWideText(const uint16_t *source) {
  if (!source) return 0;
  uint32_t units = 0;
  while (source[units]) units++;
  return platformStringFromWide(source, units);
}

}  // extern "C"

const uint16_t *wideOriginOf(const char *narrow, const WideOrigin *origins, int count) {
  if (!narrow) return nullptr;
  for (int i = 0; i < count; i++) {
    const WideOrigin &o = origins[i];
    size_t length = strlen(o.narrow);
    if (narrow < o.narrow || narrow > o.narrow + length) continue;
    size_t prefix = (size_t)(narrow - o.narrow);
    size_t units = 0;
    while (o.wide[units]) units++;
    for (size_t k = 0; k < prefix; k++)
      if ((uint8_t)o.narrow[k] >= 0x80 || k >= units || o.wide[k] != (uint8_t)o.narrow[k])
        return nullptr;  // units and bytes no longer line up
    return o.wide + prefix;
  }
  return nullptr;
}
