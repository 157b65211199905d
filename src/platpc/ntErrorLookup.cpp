// Lookup in the OS error table: a binary search by code. Codes lie between
// -99 and 11004, so comparing by subtraction cannot overflow; compared
// directly all the same.
#include "platpc/ntErrorTable.h"

const OSErrorRow *findOSErrorRow(int32_t code) {
  int low = 0, high = osErrorTableSize - 1;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    int32_t here = osErrorTable[middle].code;
    if (here == code) return &osErrorTable[middle];
    if (here < code)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return nullptr;
}
