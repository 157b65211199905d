// Translated primitives against their C twins: every translated primitive
// runs a table of inputs (successes, failures, overflows) from real methods
// on the kernel library, once with translated primitives on and once with
// them off (every primitive then a C primitive), and the answers, failure
// codes and the receivers' contents afterwards must be the same. Each
// primitive is reached through two methods: one that names the failure
// code (the inline code's failures call the C twin) and one whose fallback
// drops it (failures may go straight to the Smalltalk code).
#include <cstring>
#include <functional>
#include <map>

#include "ext/exOption.h"
#include "ext/exStart.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "prim/prFloat.h"
#include "stack/lookup.h"
#include "mman/mmNewSpace.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"
#include "tran/txPrims.h"
#include "nativeRunner.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

struct PrimMethods {
  const char *cls;
  std::vector<int> numbers;
  int args;
};

const PrimMethods primMethods[] = {
    {"SmallInteger", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 1},
    {"SmallInteger", {40, 589, 1747}, 0},
    {"Float", {41, 42, 43, 44, 45, 46, 47, 48, 49, 50}, 1},
    {"Double", {561, 562, 563, 564, 565, 566, 567, 568, 569, 570}, 1},
    {"Object", {60, 109, 110, 411, 511}, 1},
    {"Object", {61, 512}, 2},
    {"Object", {62, 75, 111, 1065}, 0},
    {"Object", {105}, 4},
    {"Character", {410}, 0},
    {"ByteString", {63}, 1},
    {"ByteString", {64}, 2},
    {"TwoByteString", {412}, 1},
    {"TwoByteString", {413}, 2},
    {"ByteArray", {420, 423, 540, 544, 548, 550}, 1},
    {"ByteArray", {421, 424, 549, 551}, 2},
    {"TStream", {65, 67}, 0},
    {"TStream", {66}, 1},
    {"Behavior", {70}, 0},
    {"Behavior", {71}, 1},
    {"BlockClosure", {501}, 0},
    {"BlockClosure", {502}, 1},
    {"BlockClosure", {503}, 2},
};

std::string library() {
  std::string s =
      "Object subclass: #TStream instanceVariableNames: 'collection position readLimit writeLimit' "
      "classVariableNames: '' package: 'T'!\n"
      "Object subclass: #TPair instanceVariableNames: 'a b' classVariableNames: '' package: 'T'!\n"
      "Object variableSubclass: #TSlots instanceVariableNames: 'a b' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #TWide instanceVariableNames: '" +
      [] {
        std::string v;
        for (int i = 0; i < 257; i++) v += "v" + std::to_string(i) + " ";
        return v;
      }() +
      "' classVariableNames: '' package: 'T'!\n"
      "Object subclass: #TDriver instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      // Classes the image may make whose instances are not what their
      // superclass promises: pointer objects below byte classes.
      "ByteArray variableSubclass: #TPtrBytes instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "ByteString variableSubclass: #TPtrString instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "TwoByteString variableSubclass: #TPtrTwo instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
      "!SmallInteger class methodsFor: 'x'!\nm70\n\t<primitive: 70 error: ec>\n\t^{#failed. ec}\n!\n"
      "m71: n\n\t<primitive: 71 error: ec>\n\t^{#failed. ec}\n! !\n"
      "!Object methodsFor: 'x'!\none\n\t^1\n!\nplus: x\n\t^x + 1\n! !\n"
      "!TDriver methodsFor: 'x'!\n"
      "blocks\n\t| k |\n\tk := 10.\n"
      "\t^{[3] t501. [:x | x + k] t502: 4. [:x :y | x * y] t503: 3 with: 4. [:x :y | x] t502: 1.\n"
      "\t\t[:x | x] t501. [k] t503: 1 with: 2. [3] u501. [:x :y | x] u502: 1. [k + 1] t501. [^5] t501}\n!\n"
      "callBlocks\n\t^self blocks\n!\n"
      "performs\n"
      "\t^{3 t512: #+ with: 4. nil t511: #isNil. 3 t511: #+. 3 t512: #isNil with: 1.\n"
      "\t\tnil t511: #one. 5 t512: #plus: with: 6. $a t511: #one. 3 t511: #isNil. 3 u511: #+.\n"
      "\t\t(3 t511: #one) + (3 t511: #one)}\n! !\n";
  const char *argNames[] = {"", " a", " a with: b", "", " a with: b with: c with: d"};
  for (const PrimMethods &m : primMethods) {
    s += std::string("!") + m.cls + " methodsFor: 'prims'!\n";
    for (int n : m.numbers) {
      std::string head = std::to_string(n) + (m.args ? ":" : "") + argNames[m.args];
      s += "t" + head + "\n\t<primitive: " + std::to_string(n) + " error: ec>\n\t^{#failed. ec}\n!\n";
      s += "u" + head + "\n\t<primitive: " + std::to_string(n) + ">\n\t^#fallback\n!\n";
    }
    s += "! !\n";
  }
  return s;
}

using Inputs = std::vector<Oop>;  // receiver, then the arguments

// The x87 tag word: 0xFFFF when every register is empty, as the C ABI
// expects at every call; a float primitive that left a register in use
// would make C code's own x87 pushes overflow.
uint16_t fpuTagWord() {
  struct {
    uint32_t control, status, tags, rest[4];
  } env;
  __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(env));
  return (uint16_t)env.tags;
}
struct Case {
  int number;
  std::function<Inputs()> make;
};

class TxPrims : public TranslatorTest {
 protected:
  void SetUp() override {
    savedTP = enableTP;
    savedTFP = enableTFP;
    savedIEEE = IEEEInfNaN;
  }
  void TearDown() override {
    enableTP = savedTP;
    enableTFP = savedTFP;
    IEEEInfNaN = savedIEEE;
    enableTranslatedByteCopy = 1;
  }
  void boot(bool translated) {
    enableTP = enableTFP = translated ? 1 : 0;
    TranslatorTest::SetUp();
    loadOnKernel(library());
    for (const auto &[name, cls] : lib.classes) classNames[cls] = name;
  }
  void shutDown() {
    TranslatorTest::TearDown();
    classNames.clear();
  }

  // ---- making inputs ----
  Oop bytesOf(const char *cls, const std::vector<uint8_t> &data, bool young = false) {
    Oop c = this->cls(cls);
    ObjectHeader *h = young ? allocInNewSpace(c, 0, (uint32_t)data.size(), 0, 0)
                            : allocInOldSpace(c, 0, (uint32_t)data.size(), 0, 0, 1);
    memcpy(::bytesOf(h), data.data(), data.size());
    return oopOf(h);
  }
  Oop array(const std::vector<Oop> &slots, bool young = false) {
    Oop c = sysOop(arrayClassX);
    uint32_t n = (uint32_t)slots.size();
    ObjectHeader *h = young ? allocInNewSpace(c, 0, 4 * n, flagsPointers, nilOop())
                            : allocInOldSpace(c, 0, 4 * n, flagsPointers, nilOop(), 1);
    for (uint32_t i = 0; i < n; i++) slotsOf(h)[i] = slots[i];
    return oopOf(h);
  }
  // Named slots, then indexed ones, as the class TSlots has them.
  Oop slotted(const std::vector<Oop> &slots) {
    uint32_t n = (uint32_t)slots.size();
    ObjectHeader *h = allocInOldSpace(cls("TSlots"), 0, 4 * n, flagsPointers, nilOop(), 1);
    for (uint32_t i = 0; i < n; i++) slotsOf(h)[i] = slots[i];
    return oopOf(h);
  }
  static Oop immutable(Oop o) {
    hdr(o)->flags |= fImmutable;
    return o;
  }
  static Oop f(float v) { return newFloatObject(sysOop(floatClassX), v); }
  static Oop d(double v) { return newDoubleObject(sysOop(doubleClassX), v); }
  static Oop c(int code) { return characterOop((uint32_t)code); }
  Oop sym(const char *text) { return symbol(text); }
  Oop stream(Oop collection, int position, int readLimit, int writeLimit) {
    Oop s = instance("TStream");
    Oop *slots = slotsOf(hdr(s));
    slots[0] = collection;
    slots[1] = smi(position);
    slots[2] = smi(readLimit);
    slots[3] = smi(writeLimit);
    return s;
  }

  // ---- describing answers ----
  std::string describe(Oop o, int depth = 0) {
    if (isSmallInteger(o)) return "i" + std::to_string(smallIntegerValue(o));
    if (isCharacter(o)) return "c" + std::to_string(characterValue(o));
    if (o == nilOop()) return "nil";
    if (o == trueOop()) return "true";
    if (o == falseOop()) return "false";
    if (!isHeapOop(o)) return "?";
    ObjectHeader *h = hdr(o);
    Oop cls = classOf(o);
    std::string name = classNames.count(cls) ? classNames[cls] : "?";
    if (cls == sysOop(byteSymbolClassX)) return "#" + std::string((const char *)::bytesOf(h), byteSize(h));
    char buffer[32];
    std::string text = name + (isImmutableObj(h) ? "!" : "") + "(";
    if (hasPointers(h)) {
      if (depth > 1) return text + "...)";
      for (uint32_t i = 0; i < slotCount(h); i++) text += (i ? " " : "") + describe(slotsOf(h)[i], depth + 1);
    } else {
      for (uint32_t i = 0; i < byteSize(h); i++) {
        snprintf(buffer, sizeof buffer, "%02x", ::bytesOf(h)[i]);
        text += buffer;
      }
    }
    return text + ")";
  }

  // Runs every case through both methods of its primitive; each answer is
  // described with the receiver and arguments as they are afterwards.
  std::vector<std::string> runAll(const std::vector<Case> &cases) {
    std::vector<std::string> out;
    for (const Case &k : cases) {
      const PrimMethods *pm = nullptr;
      for (const PrimMethods &m : primMethods)
        for (int n : m.numbers)
          if (n == k.number) pm = &m;
      EXPECT_NE(pm, nullptr) << k.number;
      if (!pm) continue;
      for (const char *prefix : {"t", "u"}) {
        Inputs in = k.make();
        std::string selector = prefix + std::to_string(k.number) + (pm->args ? ":" : "");
        for (int i = 1; i < pm->args; i++) selector += "with:";
        Oop answer = run(pm->cls, selector, in[0], Inputs(in.begin() + 1, in.end()));
        std::string line = std::to_string(k.number) + " " + selector + " -> " + describe(answer);
        for (Oop o : in) line += " | " + describe(o);
        EXPECT_EQ(fpuTagWord(), 0xFFFF) << line;
        out.push_back(line);
      }
    }
    return out;
  }

  // The answers with translated primitives and with C primitives only.
  void compare(const std::vector<Case> &cases) {
    boot(true);
    std::vector<std::string> translated = runAll(cases);
    for (const Case &k : cases) EXPECT_EQ(getPrimEntry((uint32_t)k.number)->kind, pkTranslated) << k.number;
    shutDown();
    boot(false);
    std::vector<std::string> plain = runAll(cases);
    for (const Case &k : cases) EXPECT_NE(getPrimEntry((uint32_t)k.number)->kind, pkTranslated) << k.number;
    shutDown();
    ASSERT_EQ(translated.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(translated[i], plain[i]);
  }

  std::map<Oop, std::string> classNames;
  int savedTP = 1, savedTFP = 1, savedIEEE = 0;
};

Inputs ints(int r, int a) { return {smallIntegerOop(r), smallIntegerOop(a)}; }
constexpr int maxSmall = 536870911, minSmall = -536870912;

std::vector<Case> binaryIntCases(int number, const std::vector<std::pair<int, int>> &pairs) {
  std::vector<Case> cases;
  for (auto [r, a] : pairs) cases.push_back({number, [r, a] { return ints(r, a); }});
  cases.push_back({number, [] { return Inputs{smallIntegerOop(5), nilOop()}; }});
  cases.push_back({number, [] { return Inputs{smallIntegerOop(5), characterOop(3)}; }});
  return cases;
}

TEST_F(TxPrims, SmallIntegerArithmeticAnswersAsItsCTwins) {
  std::vector<Case> cases;
  auto add = [&](std::vector<Case> more) { cases.insert(cases.end(), more.begin(), more.end()); };
  add(binaryIntCases(1, {{3, 4}, {maxSmall, 1}, {minSmall, -1}, {-7, 7}}));
  add(binaryIntCases(2, {{3, 4}, {minSmall, 1}, {maxSmall, -1}, {0, minSmall}}));
  for (int n = 3; n <= 8; n++) add(binaryIntCases(n, {{3, 4}, {4, 3}, {4, 4}, {-1, 1}, {minSmall, maxSmall}}));
  add(binaryIntCases(9, {{6, 7}, {65536, 65536}, {-3, 5}, {0, maxSmall}, {minSmall, -1}, {-16384, 32768}}));
  std::vector<std::pair<int, int>> division = {{12, 4}, {7, 2},  {-7, 2}, {7, -2}, {-7, -2},
                                               {6, 3},  {5, 0},  {0, 5},  {minSmall, -1}, {minSmall, 1}};
  for (int n = 10; n <= 13; n++) add(binaryIntCases(n, division));
  for (int n = 14; n <= 16; n++) add(binaryIntCases(n, {{12, 10}, {-1, 255}, {minSmall, maxSmall}, {0, -1}}));
  add(binaryIntCases(17, {{1, 0},   {1, 28},   {1, 29},   {-1, 29},  {0, 30},  {0, 100}, {3, 30},
                          {5, -1},  {-5, -1},  {5, -40},  {-5, -40}, {maxSmall, 1}, {-1, -29}}));
  // Arguments of other classes: a LargeInteger (2^30, -2^30 - 1) and a Float.
  for (int n = 1; n <= 17; n++) {
    cases.push_back({n, [this] { return Inputs{smi(6), bytesOf("LargePositiveInteger", {0, 0, 0, 0x40})}; }});
    cases.push_back({n, [this] { return Inputs{smi(-6), bytesOf("LargeNegativeInteger", {1, 0, 0, 0x40})}; }});
    cases.push_back({n, [] { return Inputs{smallIntegerOop(6), newFloatObject(sysOop(floatClassX), 1.5f)}; }});
  }
  for (int r : {0, 1, 12345, -7, maxSmall})
    cases.push_back({1747, [r] { return Inputs{smallIntegerOop(r)}; }});
  compare(cases);
}

TEST_F(TxPrims, FloatAndDoubleArithmeticAnswersAsItsCTwins) {
  std::vector<Case> cases;
  auto fl = [](float v) { return [v] { return newFloatObject(sysOop(floatClassX), v); }; };
  auto db = [](double v) { return [v] { return newDoubleObject(sysOop(doubleClassX), v); }; };
  std::vector<std::function<Oop()>> floatArgs = {fl(2.25f), fl(0.0f), fl(-1.5f), fl(__builtin_nanf("")),
                                                 [] { return smallIntegerOop(16777217); },
                                                 [] { return smallIntegerOop(3); },
                                                 [] { return nilOop(); },
                                                 [] { return newDoubleObject(sysOop(doubleClassX), 2.25); }};
  std::vector<std::function<Oop()>> doubleArgs = {db(2.25), db(0.0), db(-1.5), db(__builtin_nan("")),
                                                  [] { return smallIntegerOop(16777217); },
                                                  [] { return nilOop(); },
                                                  [] { return newFloatObject(sysOop(floatClassX), 2.25f); },
                                                  db(1e308)};
  for (int n = 41; n <= 50; n++)
    for (float r : {1.5f, -0.0f, 3.0e38f})
      for (auto &a : floatArgs) cases.push_back({n, [r, a] { return Inputs{newFloatObject(sysOop(floatClassX), r), a()}; }});
  for (int n = 561; n <= 570; n++)
    for (double r : {1.5, -0.0, 1e308})
      for (auto &a : doubleArgs) cases.push_back({n, [r, a] { return Inputs{newDoubleObject(sysOop(doubleClassX), r), a()}; }});
  // Results and operands below the smallest normal value: the x87 unit's
  // wide exponent must not round such a result twice.
  for (int n : {41, 42, 49, 50})
    for (float r : {1.17549435e-38f, 1.4e-45f, 3.0e-39f})
      for (float a : {0.3f, 3.0f, 1.0e-10f, -1.17549435e-38f})
        cases.push_back({n, [r, a] { return Inputs{newFloatObject(sysOop(floatClassX), r), newFloatObject(sysOop(floatClassX), a)}; }});
  for (int n : {561, 562, 569, 570})
    for (double r : {2.2250738585072014e-308, 4.9e-324, 3.0e-308, 1.0e-300})
      for (double a : {0.3, 3.0, 1.0e-10, -2.2250738585072014e-308, 1.0e-9})
        cases.push_back({n, [r, a] { return Inputs{newDoubleObject(sysOop(doubleClassX), r), newDoubleObject(sysOop(doubleClassX), a)}; }});
  for (int v : {0, 3, -7, maxSmall, minSmall}) {
    cases.push_back({40, [v] { return Inputs{smallIntegerOop(v)}; }});
    cases.push_back({589, [v] { return Inputs{smallIntegerOop(v)}; }});
  }
  compare(cases);
  // Infinities and NaNs are answered when IEEEInfNaN is set.
  IEEEInfNaN = 1;
  std::vector<Case> open = {
      {50, [] { return Inputs{newFloatObject(sysOop(floatClassX), 1.0f), newFloatObject(sysOop(floatClassX), 0.0f)}; }},
      {569, [] { return Inputs{newDoubleObject(sysOop(doubleClassX), 1e308), newDoubleObject(sysOop(doubleClassX), 10.0)}; }}};
  // NaNs of different payloads on both sides, and an invalid operation: the
  // NaN answered is the one the C twin answers.
  auto floatBits = [](uint32_t bits) {
    return [bits] {
      float v;
      memcpy(&v, &bits, 4);
      return newFloatObject(sysOop(floatClassX), v);
    };
  };
  auto doubleBits = [](uint64_t bits) {
    return [bits] {
      double v;
      memcpy(&v, &bits, 8);
      return newDoubleObject(sysOop(doubleClassX), v);
    };
  };
  auto infinity = floatBits(0x7F800000), smallNaN = floatBits(0x7FC00001), bigNaN = floatBits(0xFFC12345);
  auto dInfinity = doubleBits(0x7FF0000000000000ull), dSmallNaN = doubleBits(0x7FF8000000000001ull),
       dBigNaN = doubleBits(0xFFF8123456789ABCull);
  for (int n : {41, 42, 49, 50})
    for (auto [r, a] : std::vector<std::pair<std::function<Oop()>, std::function<Oop()>>>{
             {smallNaN, bigNaN}, {bigNaN, smallNaN}, {infinity, infinity}, {smallNaN, [] { return smallIntegerOop(3); }}})
      open.push_back({n, [r, a] { return Inputs{r(), a()}; }});
  for (int n : {561, 562, 569, 570})
    for (auto [r, a] : std::vector<std::pair<std::function<Oop()>, std::function<Oop()>>>{
             {dSmallNaN, dBigNaN}, {dBigNaN, dSmallNaN}, {dInfinity, dInfinity}})
      open.push_back({n, [r, a] { return Inputs{r(), a()}; }});
  compare(open);
}

TEST_F(TxPrims, ObjectAndAllocationPrimitivesAnswerAsTheirCTwins) {
  std::vector<Case> cases;
  auto one = [&](int n, std::function<Inputs()> f) { cases.push_back({n, f}); };
  one(18, [] { return ints(3, 4); });
  one(18, [this] { return Inputs{smi(3), sym("x")}; });
  for (int n : {109, 110}) {
    one(n, [] { return ints(3, 3); });
    one(n, [] { return ints(3, 4); });
    one(n, [this] { return Inputs{sym("x"), sym("x")}; });
    one(n, [this] { return Inputs{instance("TPair"), instance("TPair")}; });
  }
  one(111, [] { return Inputs{smallIntegerOop(3)}; });
  one(111, [] { return Inputs{characterOop(65)}; });
  one(111, [this] { return Inputs{instance("TPair")}; });
  one(111, [this] { return Inputs{sym("x")}; });
  one(410, [] { return Inputs{characterOop(97)}; });
  one(410, [] { return Inputs{characterOop(0x10FFFF)}; });
  one(410, [] { return Inputs{smallIntegerOop(-5)}; });
  for (int v : {97, 0, -1, 0x10FFFF, 0x110000}) one(411, [v] { return Inputs{nilOop(), smallIntegerOop(v)}; });
  one(411, [] { return Inputs{nilOop(), characterOop(3)}; });
  one(1065, [] { return Inputs{nilOop()}; });
  // Allocation: plain classes, indexable ones of both kinds, sizes at the
  // edges of the inline forms.
  one(70, [this] { return Inputs{cls("TPair")}; });
  one(70, [this] { return Inputs{cls("TWide")}; });
  one(70, [this] { return Inputs{cls("Array")}; });
  // The classes of immediates make no heap instances.
  one(70, [] { return Inputs{sysOop(smallIntegerClassX)}; });
  one(70, [] { return Inputs{sysOop(characterClassX)}; });
  for (int n : {0, 3, 254, 255, -1})
    one(71, [this, n] { return Inputs{cls("Array"), smi(n)}; });
  for (int n : {0, 5, 1021, 1022})
    one(71, [this, n] { return Inputs{cls("ByteArray"), smi(n)}; });
  one(71, [this] { return Inputs{cls("TPair"), smi(2)}; });
  one(71, [this] { return Inputs{cls("Array"), nilOop()}; });
  compare(cases);
}

// A heap object can be an instance of Character too (basicNew, a class
// change): the code primitive answers its word with the tag bits set, as
// the C twin does, also in Character's own methods.
TEST_F(TxPrims, CodeOfAHeapObjectInACharacterMethodIsItsWordTagged) {
  for (bool translated : {true, false}) {
    boot(translated);
    Oop heap = instance("TPair");
    EXPECT_EQ(run("Character", "t410", heap), heap | 3) << translated;
    EXPECT_EQ(run("Character", "u410", heap), heap | 3) << translated;
    shutDown();
  }
}

TEST_F(TxPrims, IdentityHashAnswersTheHashTheObjectKeeps) {
  for (bool translated : {true, false}) {
    boot(translated);
    Oop fresh = oopOf(allocInNewSpace(cls("TPair"), 2, 8, flagsPointers, nilOop()));
    Oop first = run("Object", "t75", fresh);
    ASSERT_TRUE(isSmallInteger(first));
    EXPECT_NE(smallIntegerValue(first), 0);
    EXPECT_EQ(run("Object", "u75", fresh), first);
    EXPECT_EQ((uint32_t)smallIntegerValue(first), hdr(fresh)->flags & fHashMask);
    Oop failed = run("Object", "t75", smi(3));
    EXPECT_TRUE(isHeapOop(failed) && hasPointers(hdr(failed))) << translated;
    shutDown();
  }
}

// The inline store leaves the barrier's slow case to the C twin: a new
// object stored into an old one that is not yet remembered is stored and
// the holder remembered, as with the C primitive alone.
TEST_F(TxPrims, StoringANewObjectIntoAnOldOneRemembersTheHolder) {
  for (bool translated : {true, false}) {
    boot(translated);
    Oop holder = array({smi(1), smi(2)}), young = array({smi(3)}, true);
    ASSERT_FALSE(hdr(holder)->flags & fInRt);
    EXPECT_EQ(run("Object", "t61:with:", holder, {smi(2), young}), young);
    EXPECT_EQ(slotsOf(hdr(holder))[1], young);
    EXPECT_TRUE(hdr(holder)->flags & fInRt) << translated;
    shutDown();
  }
}

TEST_F(TxPrims, SubscriptPrimitivesAnswerAsTheirCTwins) {
  std::vector<Case> cases;
  auto one = [&](int n, std::function<Inputs()> f) { cases.push_back({n, f}); };
  std::vector<uint8_t> data = {1, 2, 3, 0xFF, 0x80, 0x7F, 0x00, 0x40, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0xF0, 0x7F};
  // Slots and bytes of any object.
  for (int i : {0, 1, 3, 4, -1}) {
    one(60, [this, i] { return Inputs{array({smi(7), sym("x"), nilOop()}), smi(i)}; });
    one(60, [this, i, data] { return Inputs{bytesOf("ByteArray", data), smi(i)}; });
    one(61, [this, i] { return Inputs{array({smi(7), smi(8), smi(9)}), smi(i), smi(42)}; });
    one(61, [this, i, data] { return Inputs{bytesOf("ByteArray", data), smi(i), smi(200)}; });
  }
  one(60, [this] { return Inputs{instance("TPair"), smi(1)}; });
  // Indexed slots after named ones; bodies whose size is in the word before
  // them; indices at the ends of the SmallInteger range.
  for (int i : {0, 1, 3, 4, -1, (1 << 29) - 1, -(1 << 29)}) {
    one(60, [this, i] { return Inputs{slotted({smi(1), smi(2), smi(3), smi(4), smi(5)}), smi(i)}; });
    one(61, [this, i] { return Inputs{slotted({smi(1), smi(2), smi(3), smi(4), smi(5)}), smi(i), sym("y")}; });
  }
  for (int i : {599, 600, 601, 2400, 2401}) {
    one(60, [this, i] { return Inputs{array(std::vector<Oop>(600, smallIntegerOop(6))), smi(i)}; });
    one(61, [this, i] { return Inputs{array(std::vector<Oop>(600, smallIntegerOop(6))), smi(i), smi(9)}; });
    one(60, [this, i] { return Inputs{bytesOf("ByteArray", std::vector<uint8_t>(2400, 5)), smi(i)}; });
    one(61, [this, i] { return Inputs{bytesOf("ByteArray", std::vector<uint8_t>(2400, 5)), smi(i), smi(7)}; });
  }
  // Byte bodies on both sides of the largest size the header holds (2015):
  // the last element, the one after it, and the size.
  for (int bytes : {2015, 2016}) {
    auto body = [this, bytes](const char *cls) { return bytesOf(cls, std::vector<uint8_t>((size_t)bytes, 9)); };
    for (int i : {bytes, bytes + 1}) {
      one(60, [body, i] { return Inputs{body("ByteArray"), smi(i)}; });
      one(61, [body, i] { return Inputs{body("ByteArray"), smi(i), smi(1)}; });
      one(63, [body, i] { return Inputs{body("ByteString"), smi(i)}; });
      one(64, [body, i] { return Inputs{body("ByteString"), smi(i), c('q')}; });
      one(420, [body, i] { return Inputs{body("ByteArray"), smi(i)}; });
      one(421, [body, i] { return Inputs{body("ByteArray"), smi(i), smi(2)}; });
      one(540, [body, i] { return Inputs{body("ByteArray"), smi(i - 1)}; });
      one(544, [body, i] { return Inputs{body("ByteArray"), smi(i - 3)}; });
    }
    one(62, [body] { return Inputs{body("ByteArray")}; });
    one(61, [body, bytes] { return Inputs{immutable(body("ByteArray")), smi(bytes), smi(1)}; });
  }
  one(60, [this] { return Inputs{smi(3), smi(1)}; });
  one(60, [this] { return Inputs{array({smi(1)}), nilOop()}; });
  one(61, [this] { return Inputs{array({smi(1)}), smi(1), sym("x")}; });
  one(61, [this] { return Inputs{array({smi(1)}, true), smi(1), sym("x")}; });
  one(61, [this] { return Inputs{immutable(array({smi(1)})), smi(1), smi(2)}; });
  one(61, [this, data] { return Inputs{bytesOf("ByteArray", data), smi(1), smi(256)}; });
  one(61, [this, data] { return Inputs{bytesOf("ByteArray", data), smi(1), c(3)}; });
  one(61, [this, data] { return Inputs{immutable(bytesOf("ByteArray", data)), smi(1), smi(2)}; });
  for (auto make : std::vector<std::function<Oop()>>{[this] { return array({smi(1), smi(2)}); },
                                                     [this] { return array({}); },
                                                     [this, data] { return bytesOf("ByteArray", data); },
                                                     [this] { return instance("TPair"); },
                                                     [] { return smallIntegerOop(4); }})
    one(62, [make] { return Inputs{make()}; });
  // Characters and units of strings and byte arrays.
  for (int i : {0, 1, 3, 4}) {
    one(63, [this, i] { return Inputs{bytesOf("ByteString", {'a', 'b', 'c'}), smi(i)}; });
    one(64, [this, i] { return Inputs{bytesOf("ByteString", {'a', 'b', 'c'}), smi(i), c('z')}; });
    one(412, [this, i] { return Inputs{bytesOf("TwoByteString", {'a', 0, 0x34, 0x12, 'c', 0}), smi(i)}; });
    one(413, [this, i] { return Inputs{bytesOf("TwoByteString", {'a', 0, 'b', 0, 'c', 0}), smi(i), c(0x1234)}; });
  }
  for (Oop v : {c(255), c(256), smallIntegerOop(5), Oop(0)})
    one(64, [this, v] { return Inputs{bytesOf("ByteString", {'a', 'b'}), smi(1), v ? v : nilOop()}; });
  one(64, [this] { return Inputs{immutable(bytesOf("ByteString", {'a'})), smi(1), c('q')}; });
  for (Oop v : {c(0xFFFF), c(0x10000), smallIntegerOop(5)})
    one(413, [this, v] { return Inputs{bytesOf("TwoByteString", {'a', 0}), smi(1), v}; });
  // An odd byte size: the last byte is no whole unit.
  for (int i : {1, 2, 3}) {
    one(412, [this, i] { return Inputs{bytesOf("TwoByteString", {'a', 0, 'b'}), smi(i)}; });
    one(413, [this, i] { return Inputs{bytesOf("TwoByteString", {'a', 0, 'b'}), smi(i), c('z')}; });
    one(423, [this, i] { return Inputs{bytesOf("ByteArray", {1, 2, 3}), smi(i)}; });
    one(424, [this, i] { return Inputs{bytesOf("ByteArray", {1, 2, 3}), smi(i), smi(0x4142)}; });
  }
  for (int i : {0, 1, 8, 15, 16, 17}) {
    one(420, [this, i, data] { return Inputs{bytesOf("ByteArray", data), smi(i)}; });
    one(423, [this, i, data] { return Inputs{bytesOf("ByteArray", data), smi(i)}; });
    for (int n : {540, 544, 548, 550}) one(n, [this, i, n, data] { return Inputs{bytesOf("ByteArray", data), smi(i)}; });
  }
  for (Oop v : {smallIntegerOop(0), smallIntegerOop(255), smallIntegerOop(256), smallIntegerOop(-1), c(3)})
    for (int i : {1, 16, 17}) one(421, [this, i, v, data] { return Inputs{bytesOf("ByteArray", data), smi(i), v}; });
  for (Oop v : {smallIntegerOop(0), smallIntegerOop(65535), smallIntegerOop(65536), smallIntegerOop(-1)})
    for (int i : {1, 8, 9}) one(424, [this, i, v, data] { return Inputs{bytesOf("ByteArray", data), smi(i), v}; });
  for (int i : {1, 9, 13, 14}) {
    one(549, [this, i, data] { return Inputs{bytesOf("ByteArray", data), smi(i), f(2.5f)}; });
    one(551, [this, i, data] { return Inputs{bytesOf("ByteArray", data), smi(i), d(-2.5)}; });
  }
  one(549, [this, data] { return Inputs{bytesOf("ByteArray", data), smi(1), d(2.5)}; });
  one(551, [this, data] { return Inputs{bytesOf("ByteArray", data), smi(1), smi(3)}; });
  one(549, [this, data] { return Inputs{immutable(bytesOf("ByteArray", data)), smi(1), f(1.0f)}; });
  // Streams over ByteStrings.
  auto str = [this] { return bytesOf("ByteString", {'a', 'b', 'c', 'd'}); };
  for (auto [p, r, w] : std::vector<std::tuple<int, int, int>>{{0, 4, 4}, {3, 4, 4}, {4, 4, 4}, {2, 1, 1}, {5, 9, 9}}) {
    one(65, [this, str, p, r, w] { return Inputs{stream(str(), p, r, w)}; });
    one(67, [this, str, p, r, w] { return Inputs{stream(str(), p, r, w)}; });
    one(66, [this, str, p, r, w] { return Inputs{stream(str(), p, r, w), c('z')}; });
  }
  one(66, [this, str] { return Inputs{stream(str(), 0, 4, 4), c(300)}; });
  one(66, [this, str] { return Inputs{stream(immutable(str()), 0, 4, 4), c('y')}; });
  one(66, [this] { return Inputs{stream(array({}), 0, 4, 4), c('y')}; });
  one(66, [this, str] { return Inputs{immutable(stream(str(), 0, 4, 4)), c('y')}; });
  one(67, [this, str] { return Inputs{stream(str(), 0, 4, 4)}; });
  compare(cases);
}

// The byte copy takes start and stop from the stack. Its ranges at the
// edges (empty, at the ends, beyond them, SmallInteger extremes), every
// failure row, bodies whose size lies before them, and copies within one
// body both ways; then the same with the inline copy switched off.
TEST_F(TxPrims, ByteCopyAnswersAsItsCTwin) {
  std::vector<Case> cases;
  auto one = [&](int start, int stop, std::function<Oop()> rep, int repStart, std::function<Oop()> rcv) {
    cases.push_back({105, [=] { return Inputs{rcv(), smi(start), smi(stop), rep(), smi(repStart)}; }});
  };
  auto text = [this](const char *t, bool young = false) {
    return [this, t, young] { return bytesOf("ByteString", std::vector<uint8_t>(t, t + strlen(t)), young); };
  };
  auto eight = text("abcdefgh"), wxyz = text("WXYZ");
  for (auto [start, stop, repStart] : std::vector<std::tuple<int, int, int>>{
           {2, 4, 1}, {1, 4, 1}, {5, 8, 1}, {8, 8, 4}, {1, 3, 2}, {1, 4, 2}, {6, 9, 1}, {2, 1, 4}, {2, 1, 5}, {1, 0, 1},
           {9, 8, 1}, {10, 9, 1}, {3, 1, 1}, {0, 2, 1}, {-1, 2, 1}, {1, 2, 0}, {1, 2, -1}, {maxSmall, maxSmall, 1},
           {1, maxSmall, 1}, {2, minSmall, 1}, {1, 1, maxSmall}, {minSmall, 1, 1}})
    one(start, stop, wxyz, repStart, eight);
  one(3, 6, text("WXYZ", true), 1, text("abcdefgh", true));
  // Another class, immediates, pointers; indices that are no SmallIntegers.
  Oop (*const nothing)() = [] { return nilOop(); };
  one(1, 2, [this] { return bytesOf("ByteArray", {1, 2, 3}); }, 1, eight);
  one(1, 1, [this] { return sym("x"); }, 1, eight);
  one(1, 2, [] { return smallIntegerOop(3); }, 1, eight);
  one(1, 2, [] { return characterOop('a'); }, 1, eight);
  one(1, 2, [this] { return array({smi(1), smi(2)}); }, 1, [this] { return array({smi(3), smi(4)}); });
  one(1, 2, wxyz, 1, [] { return smallIntegerOop(7); });
  one(1, 2, nothing, 1, eight);
  for (int k = 0; k < 3; k++)
    cases.push_back({105, [=] {
                       Inputs in{eight(), smi(1), smi(2), wxyz(), smi(1)};
                       in[k == 2 ? 4 : k + 1] = k == 1 ? characterOop(2) : nilOop();
                       return in;
                     }});
  // Immutable: an empty range still answers the receiver.
  one(1, 2, wxyz, 1, [eight] { return immutable(eight()); });
  one(2, 1, wxyz, 1, [eight] { return immutable(eight()); });
  one(1, 2, [wxyz] { return immutable(wxyz()); }, 1, eight);
  // Bytes into a pointer object and pointers into bytes; a Symbol receiver.
  one(1, 2, wxyz, 1, [this] { return array({smi(3), smi(4)}); });
  one(1, 2, [this] { return array({smi(3), smi(4)}); }, 1, eight);
  one(1, 1, wxyz, 1, [this] { return sym("x"); });
  // Bodies pinned in fixed space (as a call-out leaves them): the receiver,
  // the replacement, both, and a move within one.
  auto pinned = [](std::function<Oop()> make) {
    return [make] {
      Oop o = make();
      if (!moveBodyToFixedSpace(hdr(o))) {
        growFixedSpace(1024);
        EXPECT_TRUE(moveBodyToFixedSpace(hdr(o)));
      }
      EXPECT_TRUE(isImmovableBody(hdr(o)));
      return o;
    };
  };
  one(2, 4, wxyz, 1, pinned(eight));
  one(2, 4, pinned(wxyz), 2, eight);
  one(5, 8, pinned(wxyz), 1, pinned(text("abcdefgh", true)));
  one(6, 9, pinned(wxyz), 1, pinned(eight));
  one(2, 3, pinned(wxyz), 3, [eight] { return immutable(eight()); });
  cases.push_back({105, [=] {
                     Oop s = pinned(eight)();
                     return Inputs{s, smi(1), smi(6), s, smi(3)};
                   }});
  // Bodies of more than 2015 bytes (their size in the word before them).
  std::vector<uint8_t> big(2400);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 7);
  auto large = [this, big] { return bytesOf("ByteString", big); };
  one(2390, 2400, large, 1, large);
  one(2390, 2401, large, 1, large);
  one(1, 2400, large, 1, [this] { return bytesOf("ByteString", std::vector<uint8_t>(2400, 'q')); });
  one(1, 4, eight, 2397, large);
  one(1, 4, eight, 2398, large);
  // Within one body: downwards in line, upwards through the twin.
  for (auto [start, stop, repStart] : std::vector<std::tuple<int, int, int>>{{1, 7, 2}, {2, 8, 1}, {1, 8, 1}, {3, 5, 6}, {6, 8, 1}})
    cases.push_back({105, [=] {
                       Oop s = eight();
                       return Inputs{s, smi(start), smi(stop), s, smi(repStart)};
                     }});
  uint32_t before = translatedByteCopies;
  compare(cases);
  EXPECT_GT(translatedByteCopies, before);
  enableTranslatedByteCopy = 0;
  before = translatedByteCopies;
  compare(cases);
  EXPECT_EQ(translatedByteCopies, before);
  enableTranslatedByteCopy = 1;
}

// Receivers the image can make that the method's class does not promise:
// pointer objects of a class below a byte class (the byte primitives refuse
// them; a byte stored inline into a slot broke a reference), and a class
// without instances whose format is no SmallInteger (the allocation
// primitives refuse it). Each is sent the message as the image sends it, so
// that lookup admits the inherited method first.
TEST_F(TxPrims, InstancesTheSuperclassDoesNotPromiseAnswerAsTheCTwins) {
  auto send = [this](Oop receiver, const std::string &selector, const std::vector<Oop> &args) {
    uint32_t nm = lookupForSend(classOf(receiver), symbol(selector));
    EXPECT_GT(nm, maxLookupCode) << selector;
    return nm > maxLookupCode ? runNative(nm + nMethodGlueEntry, receiver, args) : 0;
  };
  auto pointers = [this](const char *name) {
    ObjectHeader *h = allocInOldSpace(cls(name), 0, 12, flagsPointers, nilOop(), 1);
    for (int i = 0; i < 3; i++) slotsOf(h)[i] = smi(i + 1);
    return oopOf(h);
  };
  std::vector<std::string> answers[2];
  for (int mode = 0; mode < 2; mode++) {
    boot(mode == 0);
    // A pointer receiver's slots as words: a byte stored into one leaves no
    // reference there to describe.
    auto note = [&](const std::string &what, Oop answer, Oop receiver) {
      std::string line = what + " -> " + describe(answer);
      if (receiver != nilOop())
        for (uint32_t i = 0; i < 3; i++) line += " " + std::to_string(slotsOf(hdr(receiver))[i]);
      answers[mode].push_back(line);
    };
    // A class made by the image without instances may hold any format; a
    // Character whose word has the bits of a plain class of two slots (70)
    // or of a byte class (71) is still no format.
    for (auto [selector, format] : std::vector<std::pair<const char *, Oop>>{
             {"m70", characterOop(0x4002)}, {"m71:", characterOop(0x1000)}}) {
      Oop meta = classOf(sysOop(smallIntegerClassX));
      uint32_t named = namedSlotsOfFormat(classFormat(meta));
      Oop bare = oopOf(allocInOldSpace(meta, named, 4 * named, flagsPointers, nilOop(), 1));
      slotsOf(hdr(bare))[classFormatSlot] = format;
      Oop answer = send(bare, selector, selector[3] ? std::vector<Oop>{smi(3)} : std::vector<Oop>{});
      note(std::string(selector) + " bare", isHeapOop(answer) && classOf(answer) == bare ? smi(-99) : answer, nilOop());
    }
    for (const char *p : {"t", "u"}) {
      std::string t = p;
      Oop r = pointers("TPtrBytes");
      for (auto [sel, args] : std::vector<std::pair<std::string, std::vector<Oop>>>{
               {"420:", {smi(1)}}, {"423:", {smi(1)}}, {"540:", {smi(1)}}, {"544:", {smi(1)}},
               {"548:", {smi(1)}}, {"550:", {smi(1)}}, {"421:with:", {smi(1), smi(200)}},
               {"424:with:", {smi(1), smi(200)}}, {"549:with:", {smi(1), f(2.5f)}}, {"551:with:", {smi(1), d(2.5)}}})
        note(t + sel + " TPtrBytes", send(r, t + sel, args), r);
      r = pointers("TPtrString");
      note(t + "63: TPtrString", send(r, t + "63:", {smi(1)}), r);
      note(t + "64:with: TPtrString", send(r, t + "64:with:", {smi(1), c('z')}), r);
      r = pointers("TPtrTwo");
      note(t + "412: TPtrTwo", send(r, t + "412:", {smi(1)}), r);
      note(t + "413:with: TPtrTwo", send(r, t + "413:with:", {smi(1), c('z')}), r);
    }
    shutDown();
  }
  EXPECT_EQ(answers[0], answers[1]);
}

TEST_F(TxPrims, RegisteringATableAgainKeepsTheCapturedCTwins) {
  boot(true);
  ASSERT_EQ(run("SmallInteger", "t1:", smi(3), {smi(4)}), smi(7));
  TxPrimDescriptor *add = (TxPrimDescriptor *)getPrimEntry(1)->function;
  void *twin = add->cFallback;
  ASSERT_NE(twin, nullptr);
  // Every translated primitive but 820 found its C twin at registration.
  for (TxPrimDescriptor *table : {txArithPrims, txControlPrims, txAllocPrims, txSubscriptPrims})
    for (TxPrimDescriptor *d = table; d->number; d++) {
      EXPECT_EQ(getPrimEntry(d->number)->function, (void *)d) << d->number;
      EXPECT_EQ(d->cFallback == nullptr, d->number == 820) << d->number;
    }
  txRegisterPrimTable(txArithPrims, txPrimMode, pkTranslated);
  EXPECT_EQ(getPrimEntry(1)->function, add);
  EXPECT_EQ(add->cFallback, twin);
  EXPECT_EQ(run("SmallInteger", "t1:", smi(3), {smi(4)}), smi(7));
  // Mode 0 registers nothing.
  addCPrimitive(2, twin, 1);
  txRegisterPrimTable(txArithPrims, 0, pkTranslated);
  EXPECT_EQ(getPrimEntry(2)->kind, pkCFixed);
  shutDown();
}

TEST_F(TxPrims, MovingEdensLimitDiscardsTheCodeAndRepatchesTheRoutines) {
  boot(true);
  ASSERT_TRUE(isHeapOop(run("SmallInteger", "t18:", smi(3), {smi(4)})));
  ASSERT_EQ(threshold_count, 10u);  // create array 1, the block routines 1 + 4 * 2
  ASSERT_GT(nmZone.top, nmZone.begin);
  uint32_t saved = eden.limit;
  for (uint32_t limit : {saved - 64, saved}) {
    eden.limit = limit;
    tranNoteEdenWarningThresholdChanged();
    EXPECT_EQ(nmZone.top, nmZone.begin);
    for (uint32_t i = 0; i < threshold_count; i++) {
      const uint8_t *cmp = (const uint8_t *)(uintptr_t)threshold_refs[i];
      EXPECT_EQ(cmp[0], 0x81);
      EXPECT_EQ(cmp[1], 0xFF);  // cmp edi, imm32
      uint32_t imm;
      memcpy(&imm, cmp + 2, 4);
      EXPECT_EQ(imm, limit);
    }
    // New translations embed the new limit and run.
    Oop point = run("SmallInteger", "t18:", smi(3), {smi(4)});
    ASSERT_TRUE(isHeapOop(point));
    EXPECT_EQ(slotsOf(hdr(point))[1], smi(4));
  }
  shutDown();
}

TEST_F(TxPrims, BlockEvaluationAndPerformAnswerAsTheirCTwins) {
  std::vector<std::string> answers[2];
  for (int mode = 0; mode < 2; mode++) {
    boot(mode == 0);
    Oop driver = instance("TDriver");
    // Twice: the second time the blocks' and methods' n-methods exist.
    for (int round = 0; round < 2; round++) {
      answers[mode].push_back(describe(run("TDriver", "callBlocks", driver)));
      answers[mode].push_back(describe(run("TDriver", "performs", driver)));
    }
    EXPECT_EQ(getPrimEntry(501)->kind, mode == 0 ? pkTranslated : pkCFixed);
    shutDown();
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0][2], answers[0][0]);
}

}  // namespace
