// The COM block layout and method thunks (see the header).
#include "platpc/ntComLogic.h"

#include <cstring>

#include "ext/exCallKinds.h"
#include "platpc/ntCallLogic.h"

namespace {

// The argCount + 1 kind bytes rounded up to whole words: three arguments need one word (7 / 4),
// four need two (8 / 4).
uint32_t kindWords(uint32_t argCount) { return (argCount + 4) / 4; }

// COM blocks take no unsized address and neither kind that only has a holder.
bool refusedAnywhere(uint32_t kind) {
  return resultClassOf(kind) == CResultClass::refusedAddress || kind == ckUnsizedAddress;
}

uint32_t descriptorTotal(uint32_t argCount, const uint8_t *kinds) {
  uint32_t n = 0;
  for (uint32_t i = 0; i <= argCount; i++) n += comDescriptorWords(kinds[i]);
  return n;
}

// The method's words besides its virtual-table entry, or 0 when refused.
uint32_t methodWords(const ComMethodSpec &m) {
  uint32_t thunk = comMethodThunkSize(m.flags);
  if (!thunk || m.argCount > 0xffff) return 0;
  for (uint32_t i = 0; i <= m.argCount; i++)
    if (refusedAnywhere(m.kinds[i])) return 0;
  uint32_t descriptors = descriptorTotal(m.argCount, m.kinds);
  // Has to precede comPopBytes, which takes structure sizes from the descriptor words and would
  // read past the end of a list that is too short.
  if (m.wordCount < descriptors) return 0;
  if (comPopBytes(m) < 0) return 0;
  // The 3 stands for the flags, selector and argument count words.
  return thunk + 3 + kindWords(m.argCount) + descriptors;
}

}  // namespace

uint32_t comMethodThunkSize(uint32_t flags) {
  if (flags & 0x05) return 0;
  return (flags & (0x02 | comFlagPops)) ? comThunkWords : 0;
}

uint32_t comDescriptorWords(uint32_t kind) {
  if (kind == ckStruct) return 3;
  return isAddressKind(kind) && kind != ckUnsizedAddress ? 2 : 0;
}

// Both pointers start at the first argument, past the result's entries; words advances in step
// with kinds, so words[2] is the current structure's size.
int32_t comArgumentBytes(uint32_t argCount, const uint8_t *kinds, const uint32_t *words) {
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < argCount; i++) {
    uint32_t k = kinds[i];
    if (argClassOf(k) == CArgClass::refused) return -1;
    bytes += winArgumentStackBytes(k, k == ckStruct ? words[2] : 0);
    if (bytes > 0xffff) return -1;
    words += comDescriptorWords(k);
  }
  return (int32_t)bytes;
}

int32_t comPopBytes(const ComMethodSpec &m) {
  int32_t bytes = comArgumentBytes(m.argCount, m.kinds + 1, m.words + comDescriptorWords(m.kinds[0]));
  // A structure answered through the hidden pointer: that word is popped too.
  if (bytes >= 0 && m.kinds[0] == ckStruct && !structInRegisters(m.words[2])) bytes += 4;
  // The hidden pointer is added after comArgumentBytes applied its own limit: 0xfffc argument
  // bytes plus 4 make 0x10000, too much for the 16-bit operand of ret.
  return bytes > 0xffff ? -1 : bytes;
}

uint32_t comBlockBytes(const ComMethodSpec *methods, uint32_t n) {
  if (n == 0) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t w = methodWords(methods[i]);
    if (!w) return 0;
    total += w;
  }
  // Beyond the methods' own words the block needs the count word and n table entries; 2n words
  // cover these 1 + n exactly for one method and with n - 1 to spare for more.
  total = (total + 2 * (uint64_t)n) * 4 + 1;
  return total > 0x7fffffff ? 0 : (uint32_t)total;
}

bool comBlockBuild(uint32_t *block, const ComMethodSpec *methods, uint32_t n, uint32_t entry) {
  block[0] = n;
  uint32_t *vtable = comVTableOf(block);
  uint32_t *p = vtable + n;
  for (uint32_t i = 0; i < n; i++) {
    const ComMethodSpec &m = methods[i];
    // On false the block is left partly written and still belongs to the caller, as
    // primBuildVTable shows by freeing it.
    if (!methodWords(m)) return false;
    uint32_t descriptors = descriptorTotal(m.argCount, m.kinds);
    int32_t pop = comPopBytes(m);
    p[0] = m.flags;
    uint8_t *thunk = (uint8_t *)(p + 1);
    static const uint8_t code[16] = {0x8b, 0xd4, 0xb8, 0, 0, 0, 0, 0x52, 0xff, 0xd0, 0x83, 0xc4, 0x04, 0xc2, 0, 0};
    memcpy(thunk, code, sizeof code);
    // Copied bytewise because the operand of mov eax lies at offset 3, not on a word boundary.
    memcpy(thunk + 3, &entry, 4);
    uint16_t popped = (m.flags & comFlagPops) ? (uint16_t)pop : 0;
    memcpy(thunk + 14, &popped, 2);
    p[5] = m.selector;
    p[6] = m.argCount;
    uint32_t kw = kindWords(m.argCount);
    memset(p + 7, 0, 4 * kw);
    memcpy(p + 7, m.kinds, m.argCount + 1);
    memcpy(p + 7 + kw, m.words, 4 * descriptors);
    vtable[i] = (uint32_t)(uintptr_t)thunk;
    p += 7 + kw + descriptors;
  }
  return true;
}

const uint32_t *comFirstMethod(const uint32_t *block) { return block + 1 + block[0]; }

ComMethodView comMethodAt(const uint32_t *start) {
  ComMethodView v;
  v.flags = start[0];
  v.thunk = start + 1;
  v.selector = start[5];
  v.argCount = start[6];
  v.kinds = (const uint8_t *)(start + 7);
  v.words = start + 7 + kindWords(v.argCount);
  // After the last method this points past the data, so a walk must be bounded by the count in
  // block[0].
  v.next = v.words + descriptorTotal(v.argCount, v.kinds);
  return v;
}

ComMethodView comMethodOfReturnAddress(uint32_t returnAddress) {
  // With a thunk at 0x1004 the return address is 0x100E; taking off 10 gives the thunk, and one
  // word less gives the flags word at 0x1000.
  return comMethodAt((const uint32_t *)(uintptr_t)(returnAddress - comThunkReturnOffset) - 1);
}

const uint32_t *comKindWords(const ComMethodView &m, uint32_t i) {
  const uint32_t *w = m.words;
  // Descriptor words are packed without an index, so the preceding kinds are summed: after a
  // structure (3) and an address (2), kind 2 starts at word 5.
  for (uint32_t k = 0; k < i; k++) w += comDescriptorWords(m.kinds[k]);
  return w;
}
