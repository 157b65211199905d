// The layout of the blocks that carry COM interfaces implemented in
// Smalltalk, free of system calls so that the Linux tests check it and run
// its method thunks.
//
// A block (executable memory), in 32-bit words:
//   the method count n;
//   n virtual-table entries, each the address of its method's thunk (the
//   address of the first entry is the virtual table);
//   per method: the call flags; the thunk (4 words of code); the selector's
//   object-table index; the argument count a (this included); the kinds,
//   a + 1 bytes (result first) padded to (a + 4) / 4 words; the descriptor
//   words of the kinds in the same order: two (class index, referent-type
//   index) for kinds 11-13 and 19-22, three (class, referent type, size) for
//   kind 17, none for the others.
// Every reader walks it through comMethodAt, result kind included.
//
// Method thunk (16 bytes):
//   0  8B D4        mov edx, esp        the stack pointer at entry
//   2  B8 <entry>   mov eax, entry
//   7  52           push edx
//   8  FF D0        call eax            entry's return address: thunk + 10
//  10  83 C4 04     add esp, 4
//  13  C2 <n16>     ret n               n = 0 unless the method pops its arguments
//                                       (and then a hidden structure pointer too)
#pragma once
#include <cstdint>

constexpr uint32_t comThunkWords = 4;
constexpr uint32_t comThunkReturnOffset = 10;
constexpr uint32_t comFlagPops = 0x20;

// A method as the image describes it; `words` are its descriptor words in
// layout order.
struct ComMethodSpec {
  uint32_t selector, flags, argCount;
  const uint8_t *kinds;  // argCount + 1
  const uint32_t *words;
  uint32_t wordCount;
};

// A method read back from a block.
struct ComMethodView {
  uint32_t flags, selector, argCount;
  const uint8_t *kinds;
  const uint32_t *words;  // the descriptor words
  const uint32_t *thunk;
  const uint32_t *next;   // where the next method starts
};

// The thunk size in words when the call flags are acceptable (0x01 and 0x04
// clear, 0x02 or 0x20 set), else 0.
uint32_t comMethodThunkSize(uint32_t flags);
// Descriptor words of one kind.
uint32_t comDescriptorWords(uint32_t kind);
// Bytes the method's arguments take on the stack (the structure sizes read
// from the descriptor words), or -1 when an argument kind cannot be taken
// (14, 18, 23, above 30).
int32_t comArgumentBytes(uint32_t argCount, const uint8_t *kinds, const uint32_t *words);

// Bytes a method that pops its arguments pops: theirs, and the hidden
// pointer of a structure result not answered in EDX:EAX; -1 when an
// argument cannot be taken or the count does not fit in 16 bits.
int32_t comPopBytes(const ComMethodSpec &m);

// Bytes of the block for these methods, or 0 when any is refused (no
// methods, unacceptable flags, kinds 14, 16 or 23 anywhere, too few
// descriptor words, arguments that cannot be popped).
uint32_t comBlockBytes(const ComMethodSpec *methods, uint32_t n);
// Lays the methods out in a block of comBlockBytes and builds each thunk to
// call `entry`. Answers false when a method is refused.
bool comBlockBuild(uint32_t *block, const ComMethodSpec *methods, uint32_t n, uint32_t entry);

// The virtual table of a built block and back.
inline uint32_t *comVTableOf(uint32_t *block) { return block + 1; }
inline uint32_t *comBlockOfVTable(uint32_t *vtable) { return vtable - 1; }
// The first method of a block.
const uint32_t *comFirstMethod(const uint32_t *block);
// A method read from its start (the flags word).
ComMethodView comMethodAt(const uint32_t *start);
// The method whose thunk called the entry, from the entry's return address.
ComMethodView comMethodOfReturnAddress(uint32_t returnAddress);
// The descriptor words of the i-th kind (0 the result) of a method.
const uint32_t *comKindWords(const ComMethodView &m, uint32_t i);
