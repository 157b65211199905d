// The store barrier of translated code: stores into instance variables
// (the inline tests and the store routines) and the translated at:put:
// from every space into every space must leave the remembered tables as the
// object memory's own storeCheck would, and the heap sound.
#include "mman/mmNewSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmVerify.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #T instanceVariableNames: 'a b c d e' classVariableNames: '' package: 'T'!\n"
    "!T methodsFor: 'x'!\n"
    "setA: v\n\ta := v.\n\t^a\n!\n"
    "setD: v\n\td := v.\n\t^d\n!\n"
    "setE: v\n\te := v.\n\t^e\n!\n"
    "in: array put: v\n\t^array at: 2 put: v\n!\n"
    "in: array drop: v\n\tarray at: 2 put: v.\n\t^v\n! !\n";

class StoreCheck : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel(library);
  }
  uint32_t permWords() override { return 4096; }
  enum Space { inNew, inOld, inPerm };
  Oop make(Oop cls, uint32_t slots, Space s) {
    ObjectHeader *h = s == inNew    ? allocInNewSpace(cls, slots, 4 * slots, flagsPointers, nilOop())
                      : s == inOld  ? allocInOldSpace(cls, slots, 4 * slots, flagsPointers, nilOop(), 1)
                                    : allocInPermSpace(cls, slots, 4 * slots, flagsPointers, smi(0));
    EXPECT_NE(h, nullptr);
    return oopOf(h);
  }
};

TEST_F(StoreCheck, EveryStoreFormRemembersAsTheObjectMemoryDoes) {
  struct Form {
    const char *selector;
    bool array;
  } forms[] = {{"setA:", false}, {"setD:", false}, {"setE:", false}, {"in:put:", true}, {"in:drop:", true}};
  const Space spaces[] = {inNew, inOld, inPerm};
  for (const Form &f : forms)
    for (Space holderSpace : spaces)
      for (int valueKind = 0; valueKind < 4; valueKind++) {
        SCOPED_TRACE(std::string(f.selector) + " holder " + std::to_string(holderSpace) + " value " +
                     std::to_string(valueKind));
        Oop holder = f.array ? make(sysOop(arrayClassX), 3, holderSpace) : make(cls("T"), 5, holderSpace);
        Oop value = valueKind == 0 ? smi(7) : make(sysOop(arrayClassX), 1, Space(valueKind - 1));
        Oop receiver = f.array ? instance("T") : holder;
        std::vector<Oop> args = f.array ? std::vector<Oop>{holder, value} : std::vector<Oop>{value};
        // A perm object enters the old table when it is made.
        uint32_t before = hdr(holder)->flags;
        ASSERT_EQ(run("T", f.selector, receiver, args), value);
        uint32_t flags = hdr(holder)->flags;
        bool youngValue = valueKind == 1, oldValue = valueKind == 2;
        EXPECT_EQ((flags & fInRt) != 0, (before & fInRt) || (holderSpace != inNew && youngValue));
        EXPECT_EQ((flags & fInOldRt) != 0, (before & fInOldRt) || (holderSpace == inPerm && oldValue));
        // Once remembered, the same store again needs nothing more.
        ASSERT_EQ(run("T", f.selector, receiver, args), value);
        EXPECT_EQ(hdr(holder)->flags, flags);
      }
  const char *problem = verifyHeap();
  EXPECT_EQ(problem, nullptr) << problem;
}

}  // namespace
