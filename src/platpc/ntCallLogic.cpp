// The Windows C call's decisions and the callback thunk's bytes (see the
// header). Thunk code, for the record:
//   0  8B C4           mov eax, esp        the stack pointer at entry
//   2  50              push eax
//   3  68 <thunk>      push thunk
//   8  90 90 90
//  11  B8 <entry>      mov eax, entry
//  16  FF D0           call eax
//  18  83 C4 08        add esp, 8
//  21  C3 | C2 <n16>   ret | ret n
#include "platpc/ntCallLogic.h"

#include <cstring>

#include "ext/exCallKinds.h"

WinRegistration *winFirstLiveRegistration(WinRegistration *head, uintptr_t stackAddress) {
  WinRegistration *r = head;
  while (r && r != (WinRegistration *)-1 && (uintptr_t)r < stackAddress) r = r->previous;
  return r;
}

uint32_t winArgumentStackBytes(uint32_t kind, uint32_t structureSize) {
  return argumentStackBytes(kind, structureSize);
}

uint32_t winCallBlockBytes(uint32_t count, int32_t extraBytes, int32_t structureSize) {
  return callAreaBytes(count, extraBytes, structureSize);
}

bool winResultKindRefused(uint32_t kind) { return isRefusedResultKind(kind); }

bool winThreadedResultKindRefused(uint32_t kind) { return kind == ckOop || winResultKindRefused(kind); }

bool winThunkBuild(uint8_t *block, uint32_t count, uint32_t resultKind, uint32_t resultSize, const uint32_t *kinds,
                   const uint32_t *sizes, bool pops, uint32_t entry) {
  uint32_t popBytes = 0, total;
  if (!thunkDescriptionFits(count, resultKind, resultSize, kinds, sizes, winThunkArgumentKindRefused, &total))
    return false;
  for (uint32_t i = 0; i < count; i++) popBytes += winArgumentStackBytes(kinds[i], sizes[i]);
  // A structure answered through the hidden pointer: stdcall callers (and
  // compilers) expect the callee to pop that word with the arguments.
  if (resultKind == ckStruct && !structInRegisters(resultSize)) popBytes += 4;
  if (popBytes > 0xffff) return false;
  static const uint8_t code[winThunkCodeBytes] = {
      0x8b, 0xc4,                    // mov eax, esp
      0x50,                          // push eax
      0x68, 0, 0, 0, 0,              // push thunk
      0x90, 0x90, 0x90,              //
      0xb8, 0, 0, 0, 0,              // mov eax, entry
      0xff, 0xd0,                    // call eax
      0x83, 0xc4, 0x08,              // add esp, 8
      0xc3, 0x00, 0x00,              // ret, or ret n
  };
  memset(block, 0, winThunkBlockBytes(count));
  memcpy(block, code, sizeof code);
  uint32_t self = (uint32_t)(uintptr_t)block;
  memcpy(block + 4, &self, 4);
  memcpy(block + 12, &entry, 4);
  if (pops) {
    uint16_t n = (uint16_t)popBytes;
    block[21] = 0xc2;
    memcpy(block + 22, &n, 2);
  }
  uint8_t recorded = resultKind == 17 && structInRegisters(resultSize) ? thunkStructInRegisters : (uint8_t)resultKind;
  memcpy(block + winThunkTotalOffset, &total, 4);
  memcpy(block + winThunkCountOffset, &count, 4);
  memcpy(block + winThunkResultSizeOffset, &resultSize, 4);
  block[winThunkKindsOffset] = recorded;
  for (uint32_t i = 0; i < count; i++) {
    block[winThunkKindsOffset + 1 + i] = (uint8_t)kinds[i];
    memcpy(block + winThunkSizesOffset(count) + 4 * i, &sizes[i], 4);
  }
  return true;
}

int winWorkerPriority(int enginePriority) {
  constexpr int lowest = -2, highest = 2, timeCritical = 15;
  if (enginePriority >= timeCritical) return timeCritical;
  int p = enginePriority + 1;
  if (p < lowest) return lowest;
  if (p > highest) return highest;
  return p;
}
