// The store barrier of translated code: stores into instance variables
// (the inline tests and the store routines) and the translated at:put:
// from every space into every space must leave the remembered tables as the
// object memory's own storeCheck would, and the heap sound.
#include "mman/mmNewSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmVerify.h"
#include "tran/tInternal.h"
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
    "in: array drop: v\n\tarray at: 2 put: v.\n\t^v\n!\n"
    "bump: v\n\ta := a + v.\n\t^a\n!\n"
    "step\n\tb := b + 1.\n\tc := b - 2.\n\t^{b. c. a}\n!\n"
    "safeBump: v\n\t^[self bump: v] on: Error do: [:x | #error]\n!\n"
    "safeStep\n\t^[self step] on: Error do: [:x | #error]\n! !\n";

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

// A sum stored into an instance variable: on the sum's fast path the
// store has no barrier (the value is a SmallInteger), and every store into
// self leaves self's body for what follows. Against the plain stores: the
// same answers, slots and remembered bits from every space, with overflows
// that store a LargeInteger (the barrier's path), immutable receivers (the
// store's error) and a value that is no SmallInteger before the sum.
TEST_F(StoreCheck, SumsStoreAsThePlainStoresDo) {
  struct Case {
    Oop a, b, v;
  };
  auto describe = [&](Oop o) {
    return describeValue(o, [&](Oop x) { return std::string(x == symbol("error") ? "#error" : "<object>"); });
  };
  std::vector<std::string> out[2];
  for (int on : {0, 1}) {
    TranslatorTest::TearDown();
    enableIntegerStores = enableStoreKeepsBody = on;
    TranslatorTest::SetUp();
    loadOnKernel(library);
    uint32_t copies = integerStores;
    const Case cases[] = {{smi(5), smi(1), smi(7)},
                          {smi(smallIntegerMax), smi(smallIntegerMax), smi(1)},
                          {smi(smallIntegerMin), smi(-7), smi(-1)},
                          {smi(3), nilOop(), smi(-3)}};
    for (Space space : {inNew, inOld, inPerm})
      for (bool immutable : {false, true})
        for (const Case &c : cases) {
          Oop t = make(cls("T"), 5, space);
          slotsOf(hdr(t))[0] = c.a;
          slotsOf(hdr(t))[1] = c.b;
          if (immutable) hdr(t)->flags |= fImmutable;
          std::string line = describe(run("T", "safeBump:", t, {c.v}));
          line += " " + describe(run("T", "safeStep", t, {}));
          for (int i = 0; i < 3; i++) line += " " + describe(slotsOf(hdr(t))[i]);
          line += (hdr(t)->flags & fInRt) ? " rt" : "";
          line += (hdr(t)->flags & fInOldRt) ? " oldrt" : "";
          out[on].push_back(line);
        }
    if (on) {
      EXPECT_GE(integerStores - copies, 3u);  // bump:'s and step's
    } else {
      EXPECT_EQ(integerStores, copies);
    }
    const char *problem = verifyHeap();
    EXPECT_EQ(problem, nullptr) << problem;
  }
  enableIntegerStores = enableStoreKeepsBody = 1;
  ASSERT_EQ(out[0].size(), out[1].size());
  for (size_t i = 0; i < out[0].size(); i++) EXPECT_EQ(out[1][i], out[0][i]) << "case " << i;
  EXPECT_EQ(out[1][0], "12 {2 0 12} 12 2 0");
  // An old receiver given the overflow's LargeInteger is remembered.
  EXPECT_NE(out[1][8 + 1].find(" rt"), std::string::npos) << out[1][8 + 1];
  EXPECT_EQ(out[1][4].find("#error #error 5 1 nil"), 0u) << out[1][4];
}

}  // namespace
