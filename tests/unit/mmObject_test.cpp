// The object model: tags, identity hashes, size codes, class words.
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"

namespace {

// Checks how oops and object headers encode their contents. The first two tests need no heap: they
// use plain numbers and a header in a local variable. The others allocate through the heap fixture
// or read its classes and spaces. The hash test depends on its order, because lastHash is shared
// and moves on when an object gets its first hash.
TEST(ObjectModel, TagsAndImmediates) {
  // The low two bits are the tag: 11 for a SmallInteger, 01 for a Character. So 7 is the integer 1
  // and 5 the character with code 1.
  EXPECT_EQ(smallIntegerOop(-1), 0xffffffffu);
  EXPECT_EQ(smallIntegerValue(smallIntegerOop(smallIntegerMin)), smallIntegerMin);
  EXPECT_EQ(smallIntegerValue(smallIntegerOop(smallIntegerMax)), smallIntegerMax);
  EXPECT_EQ(characterValue(characterOop(65)), 65u);
  EXPECT_TRUE(isSmallInteger(7) && isImmediate(5) && isCharacter(5) && !isHeapOop(6));
  EXPECT_FALSE(isImmediate(6));  // tag 10 is not an immediate, nor a heap oop
}

TEST(ObjectModel, FlagsTests) {
  ObjectHeader h = {0, 0, 0};
  h.flags = 0x80000000;
  EXPECT_TRUE(hasPointers(&h));
  // 0x4000 marks a pointer object as special to the collector; 0x40000000 beside it selects
  // ephemeron instead of weak.
  h.flags = 0x80004000;
  EXPECT_TRUE(isWeak(&h));
  EXPECT_FALSE(isEphemeron(&h));
  h.flags = 0xc0004000;
  EXPECT_TRUE(isEphemeron(&h));
  EXPECT_FALSE(isWeak(&h));
}

class ObjectModelHeap : public HeapTest {};

TEST_F(ObjectModelHeap, HashSequenceFromZero) {
  lastHash = 0;
  ObjectHeader *a = allocFSObj(sysOop(pointClassX));
  ObjectHeader *b = allocFSObj(sysOop(pointClassX));
  EXPECT_EQ(getObjHash(a), 10125u);
  EXPECT_EQ(getObjHash(b), 3866u);
  EXPECT_EQ(getObjHash(a), 10125u);  // kept, and the sequence does not move
  EXPECT_EQ(lastHash, 3866u);
  // A sum of 0 is replaced by 10125, which lastHash also keeps.
  lastHash = 16384 - 10125;
  ObjectHeader *c = allocFSObj(sysOop(pointClassX));
  EXPECT_EQ(getObjHash(c), 10125u);
  EXPECT_EQ(lastHash, 10125u);
  // Bits 14 and 15 are left alone.
  ObjectHeader *d = allocInNewSpace(sysOop(arrayClassX), 0, 8, flagsWeakPointers, nilOop());
  EXPECT_EQ(getObjHash(d), 3866u);
  EXPECT_TRUE(isWeak(d));
  EXPECT_EQ(maximumIdentityHashValue(), 0xffffu);
}

TEST_F(ObjectModelHeap, SizeCodesAroundTheSizeWord) {
  // Up to 2015 bytes the code is the size itself and the body follows the 12-byte header. From
  // 2016 on the code stays 2016 and a length word precedes the body, which moves it to offset 16.
  struct Case {
    uint32_t bytes, code, dataOffset;
  } cases[] = {{0, 0, 12}, {2012, 2012, 12}, {2015, 2015, 12}, {2016, 2016, 16}, {5000, 2016, 16}};
  for (const Case &c : cases) {
    ObjectHeader *h = allocInNewSpace(sysOop(byteArrayClassX), 0, c.bytes, flagsBytes, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sizeCode(h), c.code) << c.bytes;
    EXPECT_EQ(h->dataPtr, oopOf(h) + c.dataOffset) << c.bytes;
    EXPECT_EQ(byteSize(h), c.bytes);
    if (c.code == sizeCodeExtended) {
      EXPECT_EQ(bodyOf(h)[-1], c.bytes);
    }
    ObjectHeader *o = allocInOldSpace(sysOop(byteArrayClassX), 0, c.bytes, flagsBytes, 0, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(sizeCode(o), c.code);
    EXPECT_EQ(byteSize(o), c.bytes);
  }
}

TEST_F(ObjectModelHeap, ClassOfEveryForm) {
  EXPECT_EQ(classOf(smallIntegerOop(3)), sysOop(smallIntegerClassX));
  EXPECT_EQ(classOf(characterOop(65)), sysOop(characterClassX));
  ObjectHeader h = {0, hybridMethodContextClassWord, 0};
  EXPECT_EQ(classOf(oopOf(&h)), sysOop(methodContextClassX));
  h.classWord = hybridBlockContextClassWord;
  EXPECT_EQ(classOf(oopOf(&h)), sysOop(blockContextClassX));
  EXPECT_EQ(classOf(nilOop()), bootClasses.undefinedObject);
  EXPECT_EQ(classOf(classOf(nilOop())), classOf(bootClasses.undefinedObject));
  EXPECT_EQ(classOf(classOf(classOf(nilOop()))), bootClasses.metaclass);
  EXPECT_EQ(classFormat(sysOop(arrayClassX)), cfPointers | cfIndexable);
  EXPECT_TRUE(formatIsByteIndexable(classFormat(sysOop(byteStringClassX))));
}

TEST_F(ObjectModelHeap, SpaceOrder) {
  EXPECT_TRUE(isNewAddress(eden.begin) && isNewAddress(pastSpace.start));
  // The end is exclusive: eden.end is already outside new space.
  EXPECT_FALSE(isNewAddress(eden.end));
  EXPECT_TRUE(isOldObj(hdr(nilOop())));
  EXPECT_LE(oldNewSpaceBoundary, oldPermSpaceBoundary);
}

}  // namespace
