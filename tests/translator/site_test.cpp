// Send sites that answer in line against ordinary sends: the same methods
// run on the kernel with the specialisation on and off, over receivers that
// the sites answer for (small and large Arrays, ByteArrays, ByteStrings,
// young and old, immutable) and receivers they must send for (subclasses
// that redefine the selector, other indexable classes, immediates), with
// good and bad indices and values. Answers, failure codes, the receivers
// afterwards and their remembered-table bits must agree. Then: a site stops
// answering in line when the method it stands for changes and its
// selector, the method or the whole lookup cache is flushed, and when its
// class is exchanged.
#include <cstring>
#include <functional>

#include "mman/mmAllocStress.h"
#include "mman/mmBecome.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmVerify.h"
#include "prim/prFloat.h"
#include "stack/lookup.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/primTable.h"
#include "tran/pcMap.h"
#include "tran/tInternal.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #TSite instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Array variableSubclass: #TArray instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #TSlots instanceVariableNames: 'a b' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #TGet instanceVariableNames: 'a b' classVariableNames: '' package: 'T'!\n"
    "TGet subclass: #TGetSub instanceVariableNames: 'c' classVariableNames: '' package: 'T'!\n"
    "!TGet methodsFor: 'x'!\na\n\t^a\n!\nb\n\t^b\n!\nme\n\t^self\n!\nseven\n\t^7\n!\nbig\n\t^200\n!\n"
    "none\n\t^nil\n!\nyes\n\t^true\n!\nno\n\tfalse\n!\nother\n\t^#other\n! !\n"
    "!TGetSub methodsFor: 'x'!\na\n\t^#sub\n!\nc\n\t^c\n! !\n"
    "!TArray methodsFor: 'x'!\nat: i\n\t^#mine\n!\nat: i put: v\n\t^#mine\n!\nsize\n\t^#mine\n! !\n"
    "!TSite methodsFor: 'x'!\n"
    "safe: aSelector with: args\n\t^[self perform: aSelector withArguments: args] on: Error do: [:e | #error]\n!\n"
    "at: r i: i\n\t^r at: i\n!\n"
    "at: r i: i put: v\n\t^r at: i put: v\n!\n"
    "drop: r i: i put: v\n\tr at: i put: v.\n\t^r\n!\n"
    "first: r\n\t^r at: 1\n!\n"
    "third: r\n\t^r at: 3\n!\n"
    "put7: r\n\t^r at: 2 put: 7\n!\n"
    "putNil: r i: i\n\t^r at: i put: nil\n!\n"
    "putChar: r i: i\n\t^r at: i put: $z\n!\n"
    "putSym: r i: i\n\t^r at: i put: #sym\n!\n"
    "size: r\n\t^r size\n!\n"
    "fill: r from: i\n\t| k |\n\tk := i.\n\t[k <= 3] whileTrue: [r at: k put: #sym. k := k + 1].\n\t^k\n!\n"
    "fill: r from: i with: v\n\t| k |\n\tk := i.\n\t[k <= 3] whileTrue: [r at: k put: v. k := k + 1].\n\t^k\n!\n"
    "read: r from: i\n\t| k e |\n\tk := i.\n\t[k <= 3] whileTrue: [e := r at: k. k := k + 1].\n\t^e\n!\n"
    "sum: r\n\t| s |\n\ts := 0.\n\t1 to: r size do: [:i | s := s + (r at: i)].\n\t^s\n!\n"
    "times: a by: b\n\t^a * b\n!\ntimes3: a\n\t^a * 3\n!\n"
    "loop: k0 to: n\n\t| k s t |\n\tk := k0.\n\ts := 0.\n\t[k <= n] whileTrue: [\n"
    "\t\tt := k \\\\ 7. s := s + t. t := k * 3. s := s + t. t := k bitAnd: 12. s := s + t. t := k // 7. s := s + t.\n"
    "\t\tk := k + 1].\n\t^s\n!\n"
    "quo: a by: b\n\t^a // b\n!\nquo7: a\n\t^a // 7\n!\n"
    "mod: a by: b\n\t^a \\\\ b\n!\nmod7: a\n\t^a \\\\ 7\n!\n"
    "and: a with: b\n\t^a bitAnd: b\n!\nor: a with: b\n\t^a bitOr: b\n!\nand12: a\n\t^a bitAnd: 12\n!\n"
    "eq: a with: b\n\t^a = b\n!\nne: a with: b\n\t^a ~= b\n!\n"
    "eqJump: a with: b\n\t^(a = b) ifTrue: [1] ifFalse: [2]\n!\n"
    "chain: a with: b\n\t^(a * b) // 3 + (a \\\\ 5 * 2)\n!\n"
    "plus: a with: b\n\t^a + b\n!\nminus: a with: b\n\t^a - b\n!\n"
    "over: a with: b\n\t^a / b\n!\n"
    "lt: a with: b\n\t^a < b\n!\ngt: a with: b\n\t^a > b\n!\n"
    "le: a with: b\n\t^a <= b\n!\nge: a with: b\n\t^a >= b\n!\n"
    "leJump: a with: b\n\t^(a <= b) ifTrue: [1] ifFalse: [2]\n!\n"
    "gtJump: a with: b\n\t^(a > b) ifFalse: [1] ifTrue: [2]\n!\n"
    "step: a with: b\n\t^(a * a) - (b * b) + a\n!\n"
    "twice: a with: b\n\t^2.0d * a / b - 1.5d\n!\n"
    "bounded: a with: b\n\t^(a * a) + (b * b) <= 4.0d\n!\n"
    "halfOf: a with: b\n\t^(b / 2.0d) < a\n!\n"
    "stepD: a with: b\n\t| x |\n\tx := 0.0d.\n\tx := a.\n\t^(b * b) - (x * x) + x\n!\n"
    "flush: aSelector\n\t<primitive: 522>\n\t^self\n!\n"
    "stepTwice: a with: b flushing: aSelector\n\t| x first |\n\tx := 0.0d.\n\tx := a.\n\t1 to: 2 do: [:i |\n"
    "\t\tfirst := (b * b) - (x * x) + x.\n\t\t(i = 1 and: [aSelector notNil]) ifTrue: [self flush: aSelector]].\n\t^first\n!\n"
    "poly: a with: b\n\t| p |\n\tp := 0.0d.\n\tp := a.\n\t^(b * p) + (b / p) - (p - b) * b\n!\n"
    "nested: a with: b\n\t^a - (b * (a + (b / 3.0d)))\n!\n"
    "cmpRun: a with: b\n\t| p |\n\tp := 0.0d.\n\tp := a.\n\t^(b * p) < (b - p)\n!\n"
    "many: a with: b\n\t| c d e |\n\tc := a + 1.0d. d := b - 2.0d. e := a * 0.5d.\n\t^(a * b) + (c * d) - (e / a) + b\n!\n"
    "twoRuns: a with: b\n\t| x y |\n\tx := 0.0d.\n\tx := a.\n\ty := (b * x) + x.\n\t^(x * b) - y\n!\n"
    "twoRuns: a with: b flushing: aSelector\n\t| x y r |\n\tx := 0.0d.\n\tx := a.\n\t1 to: 2 do: [:i |\n"
    "\t\ty := (b * x) + x.\n\t\tr := (x * b) - y.\n\t\t(i = 1 and: [aSelector notNil]) ifTrue: [self flush: aSelector]].\n\t^r\n!\n"
    "storeRead: a with: b\n\t| x y |\n\tx := 0.0d.\n\tx := a * b.\n\ty := x + a.\n\t^(y / x) - (b / y)\n!\n"
    "overDrop: a with: b\n\t| x |\n\tx := 1.0d.\n\tx := a / (b * b).\n\t^x + (a * 0.0d)\n!\n"
    "boundedIf: a with: b\n\t^((a * a) + (b * b) <= 4.0d) ifTrue: [1] ifFalse: [2]\n!\n"
    "overIf: a with: b\n\t| p |\n\tp := 0.0d.\n\tp := a.\n\t^((p * b) > (b - p)) ifFalse: [1] ifTrue: [2]\n!\n"
    "boundedAnd: a with: b\n\t| n |\n\tn := 0.\n\t[n < 3 and: [(a * a) + (b * b) < (a / b)]] whileTrue: [n := n + 1].\n\t^n\n!\n"
    "mandel: a with: b\n\t| zr zi tr n |\n\tzr := 0.0d. zi := 0.0d. n := 0.\n"
    "\t[n < 20 and: [(zr * zr) + (zi * zi) <= 4.0d]] whileTrue: [\n"
    "\t\ttr := (zr * zr) - (zi * zi) + a.\n\t\tzi := (2.0d * zr * zi) + b.\n\t\tzr := tr.\n\t\tn := n + 1].\n"
    "\t^{n. zr. zi}\n!\n"
    "loopD: a with: b\n\t| x n |\n\tx := a.\n\tn := 0.\n\t[n < 12] whileTrue: [x := (x * b) - 0.5d. n := n + 1].\n"
    "\t^{n. x}\n!\n"
    "countFrom: a with: b\n\t| x n |\n\tx := 0.5d.\n\tn := b.\n"
    "\t[n <= 40] whileTrue: [x := (x * a) + 0.25d. n := n + 3].\n\t^{n. x}\n!\n"
    "getA: r\n\t^r a\n!\ngetB: r\n\t^r b\n!\ngetC: r\n\t^r c\n!\nme: r\n\t^r me\n!\nseven: r\n\t^r seven\n!\n"
    "big: r\n\t^r big\n!\nnone: r\n\t^r none\n!\nyes: r\n\t^r yes\n!\nno: r\n\t^r no\n!\n"
    "sumAB: r\n\t^r a + r b\n!\n"
    "notOf: r\n\t^r not\n!\n"
    "countNot: n\n\t| done i |\n\tdone := false.\n\ti := 0.\n\t[done not] whileTrue: [i := i + 1. done := i >= n].\n\t^i\n!\n"
    "untilNot: r\n\t(r not and: [r == false]) ifTrue: [^1].\n\t^2\n! !\n"
    "!TGet methodsFor: 'x'!\nnot\n\t^#getNot\n! !\n"
    "!False methodsFor: 'x'!\nnotChanged\n\t^false\n! !\n"
    "!Double methodsFor: 'x'!\nmine: x\n\t^#mine\n! !\n";

using Inputs = std::vector<Oop>;  // the arguments of a TSite method
struct Case {
  const char *selector;
  std::function<Inputs()> make;
};

class Site : public TranslatorTest {
 protected:
  void SetUp() override {
    saved = enableSiteSubscripts;
    savedIntegers = enableSiteIntegers;
    savedDoubles = enableSiteDoubles;
    savedAccessors = enableSiteAccessors;
  }
  void TearDown() override {
    enableSiteSubscripts = saved;
    enableSiteIntegers = savedIntegers;
    enableSiteDoubles = savedDoubles;
    enableSiteAccessors = savedAccessors;
  }
  void boot(bool site) {
    enableSiteSubscripts = enableSiteIntegers = enableSiteDoubles = enableSiteAccessors = site ? 1 : 0;
    TranslatorTest::SetUp();
    loadOnKernel(library);
    for (const auto &[name, c] : lib.classes) classNames[c] = name;
  }
  // Every case makes its receivers afresh (some of 600 slots or 3000 bytes).
  uint32_t oldRegionWords() override { return 4 * 1024 * 1024; }
  uint32_t permWords() override { return 4096; }
  void shutDown() {
    const char *problem = verifyHeap();
    EXPECT_EQ(problem, nullptr) << problem;
    TranslatorTest::TearDown();
    classNames.clear();
  }

  Oop pointers(Oop c, uint32_t n, Oop fill, bool young = false) {
    ObjectHeader *h = young ? allocInNewSpace(c, 0, 4 * n, flagsPointers, fill)
                            : allocInOldSpace(c, 0, 4 * n, flagsPointers, fill, 1);
    return oopOf(h);
  }
  Oop array(const std::vector<Oop> &slots, bool young = false) {
    Oop a = pointers(sysOop(arrayClassX), (uint32_t)slots.size(), nilOop(), young);
    for (size_t i = 0; i < slots.size(); i++) slotsOf(hdr(a))[i] = slots[i];
    return a;
  }
  Oop bytes(Oop c, const std::vector<uint8_t> &data, bool young = false) {
    ObjectHeader *h = young ? allocInNewSpace(c, 0, (uint32_t)data.size(), 0, 0)
                            : allocInOldSpace(c, 0, (uint32_t)data.size(), 0, 0, 1);
    memcpy(::bytesOf(h), data.data(), data.size());
    return oopOf(h);
  }
  static Oop immutable(Oop o) {
    hdr(o)->flags |= fImmutable;
    return o;
  }

  std::string describe(Oop o, int depth = 0) {
    if (isSmallInteger(o)) return "i" + std::to_string(smallIntegerValue(o));
    if (isCharacter(o)) return "c" + std::to_string(characterValue(o));
    if (o == nilOop()) return "nil";
    if (!isHeapOop(o)) return "?";
    ObjectHeader *h = hdr(o);
    Oop c = classOf(o);
    if (c == sysOop(largePositiveIntegerClassX) || c == sysOop(largeNegativeIntegerClassX)) {
      std::string hex = c == sysOop(largeNegativeIntegerClassX) ? "-0x" : "0x";
      char b[4];
      for (uint32_t i = byteSize(h); i-- > 0;) {
        snprintf(b, sizeof b, "%02x", ::bytesOf(h)[i]);
        hex += b;
      }
      return hex;
    }
    if (c == sysOop(byteSymbolClassX)) return "#" + std::string((const char *)::bytesOf(h), byteSize(h));
    std::string text = (classNames.count(c) ? classNames[c] : "?") + (isImmutableObj(h) ? "!" : "") +
                       (isInRt(h) ? "^" : "") + "(";
    if (depth > 1) return text + "...)";
    if (hasPointers(h)) {
      for (uint32_t i = 0; i < slotCount(h) && i < 8; i++) text += (i ? " " : "") + describe(slotsOf(h)[i], depth + 1);
    } else {
      char b[4];
      for (uint32_t i = 0; i < byteSize(h) && i < 8; i++) {
        snprintf(b, sizeof b, "%02x", ::bytesOf(h)[i]);
        text += b;
      }
    }
    return text + ")";
  }

  std::vector<std::string> runAll(const std::vector<Case> &cases) {
    std::vector<std::string> out;
    for (const Case &k : cases) {
      Inputs in = k.make();
      // Errors (a bad index, a zero divisor) answer #error.
      // The arguments stay reachable through a registry slot: a scavenge
      // moves the young ones.
      int slot = registerNewSysOop(array(in, true));
      Oop answer = run("TSite", "safe:with:", instance("TSite"), {symbol(k.selector), sysOop(slot)});
      Oop args = freeSysOopSlot(slot);
      for (size_t i = 0; i < in.size(); i++) in[i] = slotsOf(hdr(args))[i];
      std::string line = std::string(k.selector) + " -> " + describe(answer);
      for (Oop o : in) line += " | " + describe(o);
      out.push_back(line);
    }
    return out;
  }

  void compare(const std::vector<Case> &cases) {
    uint32_t before = siteSpecialisations;
    boot(true);
    std::vector<std::string> site = runAll(cases);
    shutDown();
    EXPECT_GT(siteSpecialisations, before);
    before = siteSpecialisations;
    boot(false);
    std::vector<std::string> plain = runAll(cases);
    shutDown();
    EXPECT_EQ(siteSpecialisations, before);
    ASSERT_EQ(site.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(site[i], plain[i]);
  }

  // Where countFrom:with: starts counting: SmallIntegers below, at and past
  // its limit, and counters that are none (the head's test sends).
  static std::vector<std::function<Oop()>> counterStarts() {
    return {[] { return smallIntegerOop(0); },
            [] { return smallIntegerOop(40); },
            [] { return smallIntegerOop(41); },
            [] { return smallIntegerOop(-300); },
            [] { return newDoubleObject(sysOop(doubleClassX), 1.5); },
            [] { return nilOop(); },
            [] { return newFloatObject(sysOop(floatClassX), 2.5f); }};
  }

  std::map<Oop, std::string> classNames;
  int saved = 1, savedIntegers = 1, savedDoubles = 1, savedAccessors = 1;
};

TEST_F(Site, SubscriptsAnswerAsTheirSends) {
  std::vector<Case> cases;
  auto add = [&](const char *selector, std::function<Inputs()> f) { cases.push_back({selector, f}); };
  std::vector<std::function<Oop()>> receivers = {
      [this] { return array({smi(7), smi(8), smi(9)}); },
      [this] { return array({smi(7), smi(8), smi(9)}, true); },
      [this] { return immutable(array({smi(1), smi(2), smi(3)})); },
      [this] { return pointers(sysOop(arrayClassX), 600, smi(6)); },
      [this] { return immutable(pointers(sysOop(arrayClassX), 600, smi(6))); },
      [this] { return bytes(sysOop(byteArrayClassX), {1, 2, 0xFF}); },
      [this] { return bytes(sysOop(byteArrayClassX), std::vector<uint8_t>(2400, 5), true); },
      [this] { return immutable(bytes(sysOop(byteArrayClassX), {1, 2, 3})); },
      [this] { return bytes(sysOop(byteStringClassX), {'a', 'b', 'c'}); },
      [this] { return bytes(sysOop(byteStringClassX), std::vector<uint8_t>(3000, 'q')); },
      [this] { return bytes(sysOop(byteSymbolClassX), {'x', 'y', 'z'}); },
      [this] { return pointers(cls("TArray"), 3, smi(1)); },
      [this] { return pointers(cls("TSlots"), 5, smi(2)); },
      // Around the size code's limit: 503 slots keep their size in the
      // header, 504 and an indexed class with named slots in the word before.
      [this] { return pointers(sysOop(arrayClassX), 503, smi(3)); },
      [this] { return pointers(sysOop(arrayClassX), 504, smi(4)); },
      [this] { return pointers(cls("TSlots"), 600, smi(2)); },
      [this] { return bytes(sysOop(byteStringClassX), std::vector<uint8_t>(2016, 'r')); },
      [] { return smallIntegerOop(3); },
      [] { return characterOop('a'); },
      [] { return nilOop(); },
  };
  // 0 stands for nil (the registry exists only once the test boots).
  const std::vector<Oop> indices = {smi(0),    smi(1),    smi(3),    smi(4),          smi(-1),
                                    smi(503),  smi(504),  smi(505),  smi(600),        smi(601),
                                    smi(2016), smi(2017), smi(3000), smi(536870911),  smi(-536870912),
                                    0,         characterOop(1)};
  auto orNil = [](Oop o) { return o ? o : nilOop(); };
  auto dbl = [](double v) {
    ObjectHeader *h = allocInNewSpace(sysOop(doubleClassX), 0, 8, 0, 0);
    memcpy(::bytesOf(h), &v, 8);
    return oopOf(h);
  };
  const std::vector<std::function<Oop()>> loopStarts = {
      [] { return smallIntegerOop(1); }, [] { return smallIntegerOop(0); }, [] { return smallIntegerOop(-5); },
      [dbl] { return dbl(1.5); },        [] { return nilOop(); }};
  std::vector<std::function<Oop()>> values = {
      [] { return smallIntegerOop(42); }, [] { return smallIntegerOop(255); }, [] { return smallIntegerOop(256); },
      [] { return smallIntegerOop(-1); }, [] { return characterOop('z'); },  [] { return characterOop(256); },
      [] { return nilOop(); },             [this] { return array({}, true); }, [this] { return array({}); },
  };
  for (auto &r : receivers) {
    for (Oop i : indices) {
      add("at:i:", [r, i, orNil] { return Inputs{r(), orNil(i)}; });
      for (auto &v : values) {
        add("at:i:put:", [r, i, v, orNil] { return Inputs{r(), orNil(i), v()}; });
        add("drop:i:put:", [r, i, v, orNil] { return Inputs{r(), orNil(i), v()}; });
      }
      for (const char *constant : {"putNil:i:", "putChar:i:", "putSym:i:"})
        add(constant, [r, i, orNil] { return Inputs{r(), orNil(i)}; });
    }
    for (const char *one : {"first:", "third:", "put7:", "size:"}) add(one, [r] { return Inputs{r()}; });
    // Loops whose test proved the index a SmallInteger, and loop variables
    // that are none (the test sends, and so does the subscript).
    for (std::function<Oop()> i : loopStarts) {
      add("fill:from:", [r, i] { return Inputs{r(), i()}; });
      add("read:from:", [r, i] { return Inputs{r(), i()}; });
      for (Oop v : {smallIntegerOop(200), characterOop('y')})
        add("fill:from:with:", [r, i, v] { return Inputs{r(), i(), v}; });
    }
  }
  add("sum:", [this] { return Inputs{array({smi(1), smi(2), smi(3), smi(4)})}; });
  add("sum:", [this] { return Inputs{bytes(sysOop(byteArrayClassX), {10, 20, 30})}; });
  uint32_t known = siteKnownOperands;
  compare(cases);
  EXPECT_GT(siteKnownOperands, known);
}

// A constant in old space that the fast path stores as an immediate: a perm
// receiver enters the old table, and while the incremental collector marks,
// a marked receiver marks the constant, as the primitive's check does.
TEST_F(Site, OldConstantsStoredAsTheStoreCheckWants) {
  boot(true);
  Oop sym = symbol("sym"), site = instance("TSite");
  ASSERT_TRUE(isHeapOop(sym) && !isNewOop(sym) && !isPermAddress(sym));
  incMarkSweep(0, 1, 1);
  ASSERT_EQ(currentIncGCState, incMarking);
  Oop unmarked = array({nilOop(), nilOop(), nilOop()}), marked = array({nilOop(), nilOop(), nilOop()});
  incMarkObj(hdr(marked));
  ASSERT_FALSE(isMarked(hdr(sym)));
  EXPECT_EQ(run("TSite", "fill:from:", site, {unmarked, smi(1)}), smi(4));
  EXPECT_FALSE(isMarked(hdr(sym)));
  EXPECT_EQ(run("TSite", "fill:from:", site, {marked, smi(2)}), smi(4));
  EXPECT_TRUE(isMarked(hdr(sym)));
  EXPECT_EQ(slotsOf(hdr(marked))[1], sym);
  blowAwayIncGC();
  Oop perm = oopOf(allocInPermSpace(sysOop(arrayClassX), 0, 12, flagsPointers, nilOop()));
  EXPECT_EQ(run("TSite", "fill:from:", site, {perm, smi(1)}), smi(4));
  EXPECT_EQ(slotsOf(hdr(perm))[2], sym);
  EXPECT_TRUE(isInOldRt(hdr(perm)));
  shutDown();
}

TEST_F(Site, SmallIntegerOperationsAnswerAsTheirSends) {
  std::vector<Case> cases;
  const int values[] = {0, 1, -1, 2, 3, -3, 7, -7, 12, 1000, -1000, 65536, 536870911, -536870912, 268435456, 23170,
                        46341};
  std::vector<std::function<Oop()>> others = {[] { return nilOop(); }, [] { return characterOop('a'); },
                                              [] { return newDoubleObject(sysOop(doubleClassX), 2.5); }};
  for (const char *two : {"times:by:", "quo:by:", "mod:by:", "and:with:", "or:with:", "eq:with:", "ne:with:",
                          "eqJump:with:", "chain:with:"}) {
    for (int x : values)
      for (int y : values) cases.push_back({two, [x, y] { return Inputs{smallIntegerOop(x), smallIntegerOop(y)}; }});
    for (auto &o : others) {
      cases.push_back({two, [o] { return Inputs{smallIntegerOop(5), o()}; }});
      cases.push_back({two, [o] { return Inputs{o(), smallIntegerOop(5)}; }});
    }
  }
  for (const char *one : {"times3:", "quo7:", "mod7:", "and12:"}) {
    for (int x : values) cases.push_back({one, [x] { return Inputs{smallIntegerOop(x)}; }});
    for (auto &o : others) cases.push_back({one, [o] { return Inputs{o()}; }});
  }
  // Receivers that the loop's test proved SmallIntegers, overflowing
  // products, and loop variables that are none (the test sends).
  const std::pair<int, int> ranges[] = {{-20, 20}, {178956960, 178956980}, {536870900, 536870911}};
  for (auto [from, to] : ranges)
    cases.push_back({"loop:to:", [from, to] { return Inputs{smallIntegerOop(from), smallIntegerOop(to)}; }});
  cases.push_back({"loop:to:", [] { return Inputs{newDoubleObject(sysOop(doubleClassX), 0.5), smallIntegerOop(3)}; }});
  cases.push_back({"loop:to:", [] { return Inputs{nilOop(), smallIntegerOop(3)}; }});
  uint32_t known = siteKnownOperands;
  compare(cases);
  EXPECT_GT(siteKnownOperands, known);
}

// Doubles answer bit for bit as the primitives do: signed zeros,
// subnormals, results that overflow or are not numbers (the primitive
// fails and the method's fallback answers), comparisons with NaN, and
// operands that are no Doubles (SmallIntegers, Floats, nil). Runs that
// store into temps and read them again, an overflow that a division would
// make finite again, comparisons that decide jumps, a loop whose test
// and body are one run (mandel:with:), and counted loops whose run takes
// the next step itself: an infinity or NaN that arises in a later step, a
// temp that holds no Double before the first step, a counter that is no
// SmallInteger (countFrom:with: counts from its second argument).
TEST_F(Site, DoubleOperationsAnswerAsTheirSends) {
  std::vector<Case> cases;
  const double inf = __builtin_inf(), nan = __builtin_nan("");
  const double values[] = {0.0, -0.0, 1.5, -2.5, 3.0, 0.1, 1e308, -1e308, 1e-310, 5e-324, 2.2250738585072014e-308,
                           inf, -inf, nan};
  std::vector<std::function<Oop()>> others = {
      [] { return smallIntegerOop(5); }, [] { return nilOop(); },
      [] { return newFloatObject(sysOop(floatClassX), 2.5f); }};
  auto d = [](double v) { return [v] { return newDoubleObject(sysOop(doubleClassX), v); }; };
  for (const char *two : {"plus:with:", "minus:with:", "times:by:", "over:with:", "lt:with:", "gt:with:", "le:with:",
                          "ge:with:", "leJump:with:", "gtJump:with:", "step:with:", "twice:with:", "bounded:with:",
                          "halfOf:with:", "stepD:with:", "poly:with:", "nested:with:", "cmpRun:with:", "many:with:",
                          "twoRuns:with:", "storeRead:with:", "overDrop:with:", "boundedIf:with:", "overIf:with:",
                          "boundedAnd:with:", "mandel:with:"}) {
    for (double x : values)
      for (double y : values) cases.push_back({two, [x, y, d] { return Inputs{d(x)(), d(y)()}; }});
    for (auto &o : others) {
      cases.push_back({two, [o, d] { return Inputs{d(1.5)(), o()}; }});
      cases.push_back({two, [o, d] { return Inputs{o(), d(1.5)()}; }});
    }
  }
  for (double x : {1.5, -2.5, -0.0, 1e300, nan})
    for (std::function<Oop()> from : counterStarts())
      cases.push_back({"countFrom:with:", [x, from, d] { return Inputs{d(x)(), from()}; }});
  // Runs of operations keep their intermediate results unboxed.
  uint32_t chainsBefore = doubleChains, loopsBefore = doubleLoops;
  compare(cases);
  EXPECT_GE(doubleChains - chainsBefore, 7u);
  EXPECT_GE(doubleLoops - loopsBefore, 3u);
}

namespace {

int pollsServed;

// Served at every safe point, it asks for itself again (the loop's next
// step always finds a request) and for a scavenge now and then, which
// moves the young Doubles that the temps hold.
void servePollAndScavenge() {
  if (++pollsServed % 3 == 0) setRequest(reqScavenge);
  setRequest(reqUserPoll);
}

}  // namespace

// A counted loop whose run takes the next step itself finds a request
// pending after every step: it goes on in the ordinary code, which serves
// the request at the back-edge (a scavenge among them) with the temps as
// the plain translation has them, and the loop goes on from its head. The
// requests are served as often as with the loops' own steps switched off.
TEST_F(Site, DoubleLoopsServeRequestsAtTheBackEdge) {
  std::vector<Case> cases;
  auto d = [](double v) { return [v] { return newDoubleObject(sysOop(doubleClassX), v); }; };
  for (const char *two : {"mandel:with:", "loopD:with:"})
    for (double x : {0.25, -1.5, 3.0})
      for (double y : {0.5, -0.75, 1e300}) cases.push_back({two, [x, y, d] { return Inputs{d(x)(), d(y)()}; }});
  for (std::function<Oop()> from : counterStarts())
    cases.push_back({"countFrom:with:", [from, d] { return Inputs{d(1.25)(), from()}; }});
  auto serving = [&](bool loops, int &served) {
    int saved = enableDoubleLoops;
    enableDoubleLoops = loops;
    boot(true);
    pollsServed = 0;
    void (*handler)(void) = userPollHandler;
    userPollHandler = servePollAndScavenge;
    setRequest(reqUserPoll);
    std::vector<std::string> out = runAll(cases);
    userPollHandler = handler;
    clearRequest(reqUserPoll);
    shutDown();
    enableDoubleLoops = saved;
    served = pollsServed;
    return out;
  };
  uint32_t loopsBefore = doubleLoops;
  int servedWith = 0, servedWithout = 0;
  std::vector<std::string> with = serving(true, servedWith);
  EXPECT_GT(doubleLoops, loopsBefore);
  loopsBefore = doubleLoops;
  std::vector<std::string> without = serving(false, servedWithout);
  EXPECT_EQ(doubleLoops, loopsBefore);
  // At least one request a step (mandel:with: alone takes hundreds).
  EXPECT_GT(servedWith, 500);
  EXPECT_EQ(servedWith, servedWithout);
  boot(false);
  std::vector<std::string> plain = runAll(cases);
  shutDown();
  ASSERT_EQ(with.size(), plain.size());
  ASSERT_EQ(without.size(), plain.size());
  for (size_t i = 0; i < plain.size(); i++) {
    EXPECT_EQ(with[i], plain[i]);
    EXPECT_EQ(without[i], plain[i]);
  }
}

// Runs that store and box find eden without room (the stress mode keeps
// eden's limit at its beginning): the fast path drops its x87 registers and
// gives way to the ordinary code, which answers as the plain translation.
TEST_F(Site, DoubleRunsFindingEdenFull) {
  std::vector<Case> cases;
  auto d = [](double v) { return [v] { return newDoubleObject(sysOop(doubleClassX), v); }; };
  for (const char *two : {"mandel:with:", "storeRead:with:", "many:with:", "step:with:", "twoRuns:with:"})
    for (double x : {0.25, -1.5, 3.0})
      for (double y : {0.5, -0.75, 1e308}) cases.push_back({two, [x, y, d] { return Inputs{d(x)(), d(y)()}; }});
  uint32_t chainsBefore = doubleChains;
  boot(true);
  bool started = !allocStress;
  if (started) {
    ASSERT_TRUE(startAllocStress("0"));
  }
  std::vector<std::string> stressed = runAll(cases);
  if (started) stopAllocStress();
  shutDown();
  EXPECT_GT(doubleChains, chainsBefore);
  boot(false);
  std::vector<std::string> plain = runAll(cases);
  shutDown();
  ASSERT_EQ(stressed.size(), plain.size());
  for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(stressed[i], plain[i]);
}

// Getters: each site is armed by its first link for the class of that
// receiver, then answers in line for that class and sends for the others
// (a subclass that overrides or inherits the getter, immediates, nil).
TEST_F(Site, GettersAnswerAsTheirSends) {
  std::vector<Case> cases;
  auto get = [this](const char *name, int a, int b) {
    return [this, name, a, b] {
      Oop o = pointers(cls(name), std::string(name) == "TGet" ? 2 : 3, smi(0));
      slotsOf(hdr(o))[0] = smi(a);
      slotsOf(hdr(o))[1] = smi(b);
      return o;
    };
  };
  std::vector<std::function<Oop()>> receivers = {
      get("TGet", 1, 2), get("TGet", 3, 4),     get("TGetSub", 5, 6), [] { return smallIntegerOop(3); },
      [] { return nilOop(); }, get("TGetSub", 7, 8), get("TGet", 9, 10)};
  uint32_t armedBefore = accessorSitesArmed;
  for (const char *one : {"getA:", "getB:", "getC:", "me:", "seven:", "big:", "none:", "yes:", "no:", "sumAB:"})
    for (auto &r : receivers) cases.push_back({one, [r] { return Inputs{r()}; }});
  compare(cases);
  // getC: is armed by no TGet, and no: is no getter (it answers self).
  EXPECT_GE(accessorSitesArmed - armedBefore, 9u);
}

}  // namespace

namespace {

// The method slot of a selector in a class's method dictionary.
Oop *dictionaryEntry(Oop c, Oop selector) {
  ObjectHeader *d = hdr(slotsOf(hdr(c))[1]);
  for (uint32_t i = 1; i + 1 < slotCount(d); i += 2)
    if (slotsOf(d)[i] == selector) return &slotsOf(d)[i + 1];
  return nullptr;
}

// Object>>at: is replaced in Object's method dictionary by TArray>>at:
// (which answers #mine); each way of telling the engine must make the site
// of TSite>>first: send again.
class SiteInvalidation : public Site {
 protected:
  void SetUp() override {
    Site::SetUp();
    boot(true);
    receiver = instance("TSite");
    a = array({smi(7), smi(8)});
    original = dictionaryEntry(cls("Object"), symbol("at:"));
    ASSERT_NE(original, nullptr);
    saved = *original;
  }
  void TearDown() override {
    *original = saved;
    shutDown();
    Site::TearDown();
  }
  Oop first() { return run("TSite", "first:", receiver, {a}); }
  // The method changes without a flush: the site still answers in line,
  // as a linked send would still call the old method.
  void change() {
    ASSERT_EQ(first(), smi(7));
    *original = method("TArray>>at:");
    ASSERT_EQ(first(), smi(7));
  }
  Oop receiver = 0, a = 0, saved = 0;
  Oop *original = nullptr;
};

TEST_F(SiteInvalidation, FlushingTheSelector) {
  change();
  nmFlushLookupEntriesForSelector(symbol("at:"));
  EXPECT_EQ(first(), symbol("mine"));
}

TEST_F(SiteInvalidation, FlushingTheMethodNowFound) {
  change();
  nmFlushCachedCodeForMethod(method("TArray>>at:"));
  EXPECT_EQ(first(), symbol("mine"));
}

TEST_F(SiteInvalidation, FlushingTheLookupCache) {
  change();
  nmFlushLookupCache();
  EXPECT_EQ(first(), symbol("mine"));
}

TEST_F(SiteInvalidation, ExchangingTheClass) {
  change();
  becomeHooks.objectsExchanged(sysOop(arrayClassX), cls("TSlots"));
  EXPECT_EQ(first(), symbol("mine"));
}

TEST_F(SiteInvalidation, TheClassFoundUnmarked) {
  change();
  // No marking has run: every old class is unmarked, as a dead one would be.
  EXPECT_EQ(nmInvalidateLinksToUnmarked(nmethodFor(method("TSite>>first:"), symbol("first:"))), 1);
  EXPECT_EQ(first(), symbol("mine"));
}

TEST_F(SiteInvalidation, OtherSelectorsKeepTheirGuards) {
  change();
  nmFlushLookupEntriesForSelector(symbol("size"));
  EXPECT_EQ(first(), smi(7));
}

// Double>>+ is replaced by Double>>mine: (which answers #mine) while the run
// (b * b) - (x * x) + x of TSite>>stepD:with: keeps its intermediate results
// unboxed; + is its last operation, and the selector of none of the sites
// before it.
class ChainInvalidation : public Site {
 protected:
  void SetUp() override {
    Site::SetUp();
    boot(true);
    receiver = instance("TSite");
    original = dictionaryEntry(sysOop(doubleClassX), symbol("+"));
    ASSERT_NE(original, nullptr);
    saved = *original;
  }
  void TearDown() override {
    *original = saved;
    shutDown();
    Site::TearDown();
  }
  Oop step() {
    return run("TSite", "stepD:with:", receiver,
               {newDoubleObject(sysOop(doubleClassX), 3.0), newDoubleObject(sysOop(doubleClassX), 2.0)});
  }
  void change() {
    uint32_t before = doubleChains;
    Oop answer = step();
    ASSERT_GT(doubleChains, before);
    ASSERT_EQ(floatValueOf(answer), -2.0);
    *original = method("Double>>mine:");
    ASSERT_EQ(floatValueOf(step()), -2.0);
  }
  static double floatValueOf(Oop o) {
    if (!isHeapOop(o) || classOf(o) != sysOop(doubleClassX)) return -1;
    double v;
    memcpy(&v, ::bytesOf(hdr(o)), 8);
    return v;
  }
  Oop receiver = 0, saved = 0;
  Oop *original = nullptr;
};

TEST_F(ChainInvalidation, FlushingTheSelector) {
  change();
  nmFlushLookupEntriesForSelector(symbol("+"));
  EXPECT_EQ(step(), symbol("mine"));
}

TEST_F(ChainInvalidation, FlushingTheLookupCache) {
  change();
  nmFlushLookupCache();
  EXPECT_EQ(step(), symbol("mine"));
}

// The method's n-method is unlinked when its guards are cleared, but a
// frame that runs in it goes on there: its run must then send.
TEST_F(ChainInvalidation, AFrameGoingOnInTheOldCodeSends) {
  auto d = [](double v) { return newDoubleObject(sysOop(doubleClassX), v); };
  uint32_t before = doubleChains;
  ASSERT_EQ(floatValueOf(run("TSite", "stepTwice:with:flushing:", receiver, {d(3.0), d(2.0), nilOop()})), -2.0);
  ASSERT_GT(doubleChains, before);
  *original = method("Double>>mine:");
  EXPECT_EQ(run("TSite", "stepTwice:with:flushing:", receiver, {d(3.0), d(2.0), symbol("+")}), symbol("mine"));
}

// Each run checks the guards of its own selectors: in the old code of
// twoRuns:with:flushing:, the second run (whose - is not among the first
// run's selectors) must send once Double>>- is replaced and flushed.
TEST_F(ChainInvalidation, EachRunChecksItsOwnSelectors) {
  auto d = [](double v) { return newDoubleObject(sysOop(doubleClassX), v); };
  Oop *minus = dictionaryEntry(sysOop(doubleClassX), symbol("-"));
  ASSERT_NE(minus, nullptr);
  Oop keep = *minus;
  uint32_t before = doubleChains;
  ASSERT_EQ(floatValueOf(run("TSite", "twoRuns:with:flushing:", receiver, {d(3.0), d(2.0), nilOop()})), -3.0);
  ASSERT_GE(doubleChains - before, 2u);
  *minus = method("Double>>mine:");
  Oop answer = run("TSite", "twoRuns:with:flushing:", receiver, {d(3.0), d(2.0), symbol("-")});
  *minus = keep;
  EXPECT_EQ(answer, symbol("mine"));
}

TEST_F(ChainInvalidation, OtherSelectorsKeepTheirGuards) {
  change();
  nmFlushLookupEntriesForSelector(symbol("/"));
  EXPECT_EQ(floatValueOf(step()), -2.0);
}

}  // namespace

namespace {

// TGet>>a is replaced in TGet's method dictionary by TGet>>other (which
// answers #other) after the site of TSite>>getA: was armed for TGet; each
// way of telling the engine must clear the site's guard, and the site then
// answers as its send does (which may still be linked to the old method, as
// any linked send would be until the selector is flushed). The receiver's
// own become and a subclass instance are checked by the guard at every run.
class GetterInvalidation : public Site {
 protected:
  void SetUp() override {
    Site::SetUp();
    boot(true);
    receiver = instance("TSite");
    getter = pointers(cls("TGet"), 2, smi(4));
    keep = registerNewSysOop(getter);
    original = dictionaryEntry(cls("TGet"), symbol("a"));
    ASSERT_NE(original, nullptr);
    saved = *original;
  }
  void TearDown() override {
    *original = saved;
    freeSysOopSlot(keep);
    shutDown();
    Site::TearDown();
  }
  Oop getA(Oop r) { return run("TSite", "getA:", receiver, {r}); }
  // The class word of the getA: site's guard (0: cleared).
  Oop guard() {
    Oop word = 0;
    forEachMapRecord(nmethodFor(method("TSite>>getA:"), symbol("getA:")), [&](const PCMapRecord &r) {
      if (r.byte == pmGuard) word = zoneWord(r.position);
    });
    return word;
  }
  // Armed by the first run; the method changes without a flush: the site
  // still answers in line, as a linked send would still call the old one.
  void change() {
    uint32_t armed = accessorSitesArmed;
    ASSERT_EQ(getA(getter), smi(4));
    ASSERT_EQ(accessorSitesArmed, armed + 1);
    ASSERT_EQ(guard(), cls("TGet"));
    ASSERT_EQ(getA(getter), smi(4));
    *original = method("TGet>>other");
    ASSERT_EQ(getA(getter), smi(4));
  }
  Oop receiver = 0, getter = 0, saved = 0;
  int keep = -1;
  Oop *original = nullptr;
};

TEST_F(GetterInvalidation, FlushingTheSelector) {
  change();
  nmFlushLookupEntriesForSelector(symbol("a"));
  EXPECT_EQ(guard(), 0u);
  EXPECT_EQ(getA(getter), symbol("other"));
  EXPECT_EQ(getA(getter), symbol("other"));
}

TEST_F(GetterInvalidation, FlushingTheMethodNowFound) {
  change();
  nmFlushCachedCodeForMethod(method("TGet>>other"));
  EXPECT_EQ(guard(), 0u);
  EXPECT_EQ(getA(getter), smi(4));  // the linked send's old method
  nmFlushLookupEntriesForSelector(symbol("a"));
  EXPECT_EQ(getA(getter), symbol("other"));
}

TEST_F(GetterInvalidation, FlushingTheLookupCache) {
  change();
  nmFlushLookupCache();
  EXPECT_EQ(getA(getter), symbol("other"));
}

// An exchange of classes changes their layouts: the links go too, and the
// send finds the method now in the dictionary.
TEST_F(GetterInvalidation, ExchangingTheClass) {
  change();
  becomeHooks.objectsExchanged(cls("TGet"), cls("TSite"));
  EXPECT_EQ(guard(), 0u);
  EXPECT_EQ(getA(getter), symbol("other"));
}

TEST_F(GetterInvalidation, TheClassFoundUnmarked) {
  change();
  EXPECT_EQ(nmInvalidateLinksToUnmarked(nmethodFor(method("TSite>>getA:"), symbol("getA:"))), 1);
  EXPECT_EQ(guard(), 0u);
  EXPECT_EQ(getA(getter), smi(4));  // the method cache still holds the old method
}

TEST_F(GetterInvalidation, OtherSelectorsKeepTheirGuards) {
  change();
  nmFlushLookupEntriesForSelector(symbol("b"));
  EXPECT_EQ(guard(), cls("TGet"));
  EXPECT_EQ(getA(getter), smi(4));
}

// Re-armed after a flush with what the lookup then finds: a getter of
// another slot answers that slot in line.
TEST_F(GetterInvalidation, ArmedAgainWithTheNewGetter) {
  change();
  *original = method("TGet>>b");
  slotsOf(hdr(getter))[1] = smi(9);
  nmFlushLookupEntriesForSelector(symbol("a"));
  uint32_t armed = accessorSitesArmed;
  EXPECT_EQ(getA(getter), smi(9));
  EXPECT_EQ(getA(getter), smi(9));
  EXPECT_EQ(accessorSitesArmed, armed + 1);
  EXPECT_EQ(guard(), cls("TGet"));
}

// The receiver becomes an instance of the subclass (which overrides a):
// the guard sends; then another TGet answers in line again.
TEST_F(GetterInvalidation, TheReceiverBecomesAnotherClass) {
  ASSERT_EQ(getA(getter), smi(4));
  ASSERT_EQ(getA(getter), smi(4));
  Oop sub = pointers(cls("TGetSub"), 3, smi(5));
  ASSERT_EQ(tryBecome(getter, sub), 1);
  getter = sysOop(keep);
  EXPECT_EQ(classOf(getter), cls("TGetSub"));
  EXPECT_EQ(getA(getter), symbol("sub"));
  EXPECT_EQ(getA(pointers(cls("TGet"), 2, smi(6))), smi(6));
}

}  // namespace

namespace {

// A getter site that goes polymorphic (its first PIC) jumps to its send
// again: every class is answered through the PIC.
TEST_F(GetterInvalidation, APolymorphicSiteSendsThroughItsPIC) {
  ASSERT_EQ(getA(getter), smi(4));
  ASSERT_EQ(getA(getter), smi(4));
  uint32_t disarmed = accessorSitesDisarmed;
  Oop sub = pointers(cls("TGetSub"), 3, smi(5));
  EXPECT_EQ(getA(sub), symbol("sub"));
  EXPECT_EQ(accessorSitesDisarmed, disarmed + 1);
  EXPECT_EQ(getA(getter), smi(4));
  EXPECT_EQ(getA(sub), symbol("sub"));
  EXPECT_EQ(guard(), cls("TGet"));
}

}  // namespace

namespace {

// Loops whose back-edge enters the head past its tag test (the store that
// ends the body proved the value a SmallInteger on the increment's fast
// path): the same answers with that skip and the lean return on and off,
// over increments that overflow into large integers, loop variables and
// variable limits that are no SmallIntegers (from the start, or put there
// through the context),
// a context that reads the variable inside the loop, and a request served
// at the back-edge of the skipping path.
const char *const loopLibrary =
    "Object subclass: #TLoop instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!TLoop methodsFor: 'x'!\n"
    "safe: aSelector with: args\n\t^[self perform: aSelector withArguments: args] on: Error do: [:e | #error]\n!\n"
    "from: k0 by: n\n\t| k s |\n\tk := k0.\n\ts := 0.\n\t[k <= 1000] whileTrue: [s := s + 1. k := k + n].\n"
    "\t^{k. s}\n!\n"
    "count: k0 to: n\n\t| k s |\n\tk := k0.\n\ts := 0.\n\t[k <= n] whileTrue: [s := s + 1. k := k + 1].\n"
    "\t^{k. s}\n!\n"
    "upTo: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + i].\n\t^s\n!\n"
    "sum\n\t| s |\n\ts := 0.\n\t1 to: 1000 do: [:i | s := s + i].\n\t^s\n!\n"
    "top\n\t| s |\n\ts := 0.\n\t536870900 to: 536870911 do: [:i | s := s + 1].\n\t^s\n!\n"
    "probe\n\t| k s |\n\tk := 0.\n\ts := 0.\n\t[k <= 20] whileTrue: [s := s + (thisContext tempAt: 1). k := k + 1].\n"
    "\t^{k. s}\n!\n"
    "jumpTo: v\n\t| k s |\n\tk := 0.\n\ts := 0.\n"
    "\t[k <= 20] whileTrue: [s := s + 1. k = 5 ifTrue: [thisContext tempAt: 2 put: v]. k := k + 1].\n\t^{k. s}\n!\n"
    "serve\n\t| k a |\n\tk := 0.\n\t[k <= 50] whileTrue: [a := self young. k := k + 1].\n\t^{k. a size}\n!\n"
    "young\n\t<primitive: 9310>\n\t^nil\n! !\n";

int loopRequests;
// An empty Array in new space, with a scavenge request left pending for the
// next safe point: the loop's back-edge.
Oop primYoungWithRequest(Oop) {
  ObjectHeader *h = allocInNewSpace(sysOop(arrayClassX), 0, 0, flagsPointers, nilOop());
  setRequest(reqScavenge);
  loopRequests++;
  return oopOf(h);
}

class LoopHead : public TranslatorTest {
 protected:
  void SetUp() override {}
  void TearDown() override {
    enableLoopHeadSkip = enableLeanReturn = 1;
  }
  std::vector<std::string> runAll(bool on) {
    enableLoopHeadSkip = enableLeanReturn = on ? 1 : 0;
    TranslatorTest::SetUp();
    loadOnKernel(loopLibrary);
    addCPrimitive(9310, primYoungWithRequest, 0);
    uint32_t skips = loopHeadSkips;
    std::vector<std::string> out;
    Oop loop = instance("TLoop");
    auto call = [&](const char *selector, const std::vector<Oop> &args) {
      Oop a = oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 4 * (uint32_t)args.size(), flagsPointers, nilOop(), 1));
      for (size_t i = 0; i < args.size(); i++) slotsOf(hdr(a))[i] = args[i];
      out.push_back(std::string(selector) + " -> " + show(run("TLoop", "safe:with:", loop, {symbol(selector), a})));
    };
    Oop big = oopOf(allocInOldSpace(sysOop(largePositiveIntegerClassX), 0, 4, 0, 0, 1));
    ::bytesOf(hdr(big))[3] = 0x40;  // 2^30
    // Every argument lies in old space: C++ keeps them across scavenges.
    auto dbl = [](double v) {
      ObjectHeader *h = allocInOldSpace(sysOop(doubleClassX), 0, 8, 0, 0, 1);
      memcpy(::bytesOf(h), &v, 8);
      return oopOf(h);
    };
    Oop half = dbl(0.5);
    const std::pair<Oop, Oop> steps[] = {
        {smi(0), smi(1)},        {smi(0), smi(7)},          {smi(995), smi(1)},   {smi(1000), smi(536870911)},
        {smi(1001), smi(1)},     {smi(-536870912), smi(536870911)}, {big, smi(1)}, {nilOop(), smi(1)},
        {half, smi(7)},          {smi(3), dbl(250.25)}, {smi(3), nilOop()},
        {smi(-1000), smi(1000)}, {smi(536870911), smi(1)}};
    for (auto &[k0, n] : steps) call("from:by:", {k0, n});
    // A variable limit: the head tests the variable, then the limit.
    const std::pair<Oop, Oop> limits[] = {
        {smi(0), smi(1000)}, {smi(536870909), smi(536870911)}, {smi(0), dbl(10.5)},
        {smi(0), nilOop()},  {big, smi(3)},                    {smi(-3), smi(-5)},
        {half, smi(4)}};
    for (auto &[k0, n] : limits) call("count:to:", {k0, n});
    for (Oop n : {smi(1000), smi(0), nilOop(), dbl(7.5)}) call("upTo:", {n});
    for (const char *none : {"sum", "top", "probe", "serve"}) call(none, {});
    for (Oop v : {smi(15), smi(6), smi(536870911), big, dbl(18.5), nilOop()})
      call("jumpTo:", {v});
    if (on) {
      EXPECT_GT(loopHeadSkips, skips);
    } else {
      EXPECT_EQ(loopHeadSkips, skips);
    }
    TranslatorTest::TearDown();
    return out;
  }
  // SmallIntegers, Arrays of them, and anything else by its class.
  std::string show(Oop o) {
    if (isSmallInteger(o)) return std::to_string(smallIntegerValue(o));
    if (o == nilOop()) return "nil";
    if (!isHeapOop(o)) return "?";
    Oop c = classOf(o);
    if (c == sysOop(arrayClassX)) {
      std::string s = "{";
      for (uint32_t i = 0; i < slotCount(hdr(o)); i++) s += (i ? " " : "") + show(slotsOf(hdr(o))[i]);
      return s + "}";
    }
    if (c == sysOop(doubleClassX)) return std::to_string(*(const double *)::bytesOf(hdr(o)));
    if (c == sysOop(byteSymbolClassX)) return "#" + std::string((const char *)::bytesOf(hdr(o)), byteSize(hdr(o)));
    std::string bytes = c == sysOop(largePositiveIntegerClassX) ? "L" : c == sysOop(largeNegativeIntegerClassX) ? "-L" : "<object>";
    if (bytes[0] != '<')
      for (uint32_t i = byteSize(hdr(o)); i-- > 0;) bytes += std::to_string(::bytesOf(hdr(o))[i]) + ".";
    return bytes;
  }
};

TEST_F(LoopHead, LoopsAnswerTheSameWithTheHeadTestSkippedOrNot) {
  loopRequests = 0;
  std::vector<std::string> on = runAll(true);
  EXPECT_GE(loopRequests, 51);
  std::vector<std::string> off = runAll(false);
  ASSERT_EQ(on.size(), off.size());
  for (size_t i = 0; i < on.size(); i++) EXPECT_EQ(on[i], off[i]);
  // The cases reach what they are about.
  auto answer = [&](const std::string &prefix) {
    for (const std::string &line : on)
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    return std::string();
  };
  EXPECT_EQ(answer("sum"), "sum -> 500500");
  EXPECT_EQ(answer("top"), "top -> 12");
  EXPECT_EQ(answer("probe"), "probe -> {21 210}");
  EXPECT_EQ(answer("serve"), "serve -> {51 0}");
  EXPECT_NE(answer("from:by: -> {L"), "");
}

}  // namespace

namespace {

// Subscripts hoisted out of loops: a loop that sends nothing on its fast
// paths keeps the body and size of its Array in a slot that every call in
// it clears. A send on a slow path (the + of a TBump) or a request served
// at the back-edge changes the Array under the loop: it becomes another
// object, its temporary is written through the context, it becomes
// immutable, a scavenge moves it. Every answer is the same with the slots
// and without, and as written here.
const char *const hoistLibrary =
    "Object subclass: #THoist instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #TBump instanceVariableNames: 'what a b' classVariableNames: '' package: 'T'!\n"
    "Array variableSubclass: #TArray instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!TArray methodsFor: 'x'!\nat: i put: v\n\t^#mine\n! !\n"
    "!TBump methodsFor: 'x'!\n"
    "what: w a: x b: y\n\twhat := w. a := x. b := y\n!\n"
    "+ n\n\twhat = #become ifTrue: [a become: b].\n"
    "\twhat = #context ifTrue: [thisContext sender tempAt: 1 put: b].\n"
    "\twhat = #immutable ifTrue: [a beImmutable].\n"
    "\twhat = #scavenge ifTrue: [self young].\n\t^0\n!\n"
    "young\n\t<primitive: 9310>\n\t^nil\n!\n"
    "mustBeBoolean\n\tself + 1.\n\t^true\n! !\n"
    "!THoist methodsFor: 'x'!\n"
    "safe: aSelector with: args\n\t^[self perform: aSelector withArguments: args] on: Error do: [:e | #error]\n!\n"
    "fill: a to: n\n\t| k |\n\tk := 1.\n\t[k <= n] whileTrue: [a at: k put: #x. k := k + 1].\n\t^a\n!\n"
    "sum: a to: n\n\t| k s |\n\tk := 1.\n\ts := 0.\n\t[k <= n] whileTrue: [s := s + (a at: k). k := k + 1].\n\t^s\n!\n"
    "count: a\n\t| s |\n\ts := 0.\n\t1 to: 4 do: [:i | (a at: i) == #x ifTrue: [s := s + 1]].\n\t^s\n!\n"
    "fill: a bump: t other: b\n\t| k u |\n\tk := 1.\n\tu := 0.\n"
    "\t[k <= 4] whileTrue: [k = 3 ifTrue: [u := t + 1]. a at: k put: #x. k := k + 1].\n"
    "\t^{self count: a. self count: b}\n!\n"
    "truths: a\n\t| k s |\n\tk := 1.\n\ts := 0.\n"
    "\t[k <= 4] whileTrue: [(a at: k) ifTrue: [s := s + 1]. k := k + 1].\n\t^s\n!\n"
    "moved: what\n\t| a k u t |\n\ta := Array new: 4.\n\tt := TBump new what: what a: nil b: nil.\n"
    "\tk := 1.\n\tu := 0.\n"
    "\t[k <= 4] whileTrue: [k = 2 ifTrue: [u := t + 1]. a at: k put: #x. k := k + 1].\n"
    "\t^self count: a\n! !\n";

class HoistedSubscripts : public LoopHead {
 protected:
  void TearDown() override { enableHoistedSubscripts = 1; }
  std::vector<std::string> runAll(bool on) {
    enableHoistedSubscripts = on ? 1 : 0;
    TranslatorTest::SetUp();
    loadOnKernel(hoistLibrary);
    addCPrimitive(9310, primYoungWithRequest, 0);
    uint32_t hoisted = hoistedSubscripts;
    std::vector<std::string> out;
    Oop hoist = instance("THoist");
    auto array = [&](uint32_t n, Oop v) {
      Oop a = oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 4 * n, flagsPointers, nilOop(), 1));
      for (uint32_t i = 0; i < n; i++) slotsOf(hdr(a))[i] = v;
      return a;
    };
    auto call = [&](const char *selector, const std::vector<Oop> &args) {
      Oop a = array((uint32_t)args.size(), nilOop());
      for (size_t i = 0; i < args.size(); i++) slotsOf(hdr(a))[i] = args[i];
      out.push_back(std::string(selector) + " -> " + show(run("THoist", "safe:with:", hoist, {symbol(selector), a})));
    };
    // Bounds and receivers: an index past the end sends (and fails), a
    // subclass that answers at:put: itself, a String, nil.
    Oop sub = oopOf(allocInOldSpace(cls("TArray"), 0, 16, flagsPointers, nilOop(), 1));
    Oop string = oopOf(allocInOldSpace(sysOop(byteStringClassX), 0, 4, 0, 0, 1));
    for (auto [r, n] : {std::pair{array(4, nilOop()), 4}, {array(3, nilOop()), 4}, {array(4, nilOop()), 0},
                        {sub, 4}, {string, 4}, {nilOop(), 2}})
      call("fill:to:", {r, smi(n)});
    for (auto [r, n] : {std::pair{array(5, smi(7)), 5}, {array(5, smi(7)), 6}, {array(2, nilOop()), 2}})
      call("sum:to:", {r, smi(n)});
    auto bump = [&](const char *what, Oop a, Oop b) {
      Oop t = instance("TBump");
      slotsOf(hdr(t))[0] = symbol(what);
      slotsOf(hdr(t))[1] = a;
      slotsOf(hdr(t))[2] = b;
      return t;
    };
    for (const char *what : {"x", "become", "context", "immutable"}) {
      Oop a = array(4, nilOop()), b = array(4, nilOop());
      call("fill:bump:other:", {a, bump(what, a, b), b});
    }
    for (const char *what : {"x", "scavenge"}) call("moved:", {symbol(what)});
    // A value that is no Boolean: the not-Boolean send's method makes the
    // Array another before the test runs again.
    for (const char *what : {"x", "become"}) {
      Oop a = array(4, trueOop()), b = array(4, falseOop());
      slotsOf(hdr(a))[1] = bump(what, a, b);
      call("truths:", {a});
    }
    if (on) {
      EXPECT_GT(hoistedSubscripts, hoisted);
    } else {
      EXPECT_EQ(hoistedSubscripts, hoisted);
    }
    TranslatorTest::TearDown();
    return out;
  }
};

TEST_F(HoistedSubscripts, LoopsAnswerTheSameWithSubscriptsHoistedOrNot) {
  loopRequests = 0;
  std::vector<std::string> on = runAll(true);
  EXPECT_EQ(loopRequests, 1);
  std::vector<std::string> off = runAll(false);
  ASSERT_EQ(on.size(), off.size());
  for (size_t i = 0; i < on.size(); i++) EXPECT_EQ(on[i], off[i]);
  const std::vector<std::string> expected = {
      "fill:to: -> {#x #x #x #x}", "fill:to: -> #error", "fill:to: -> {nil nil nil nil}",
      "fill:to: -> <object>", "fill:to: -> #error", "fill:to: -> #error",
      "sum:to: -> 35", "sum:to: -> #error", "sum:to: -> #error",
      // The first two stores went into a, the last two into what a is
      // after the send: b's object (become), or b itself (context).
      "fill:bump:other: -> {4 0}", "fill:bump:other: -> {2 2}", "fill:bump:other: -> {2 2}",
      "fill:bump:other: -> #error", "moved: -> 4", "moved: -> 4",
      // After the become, a's name reads b's falses.
      "truths: -> 4", "truths: -> 2"};
  EXPECT_EQ(on, expected);
}

}  // namespace

// not of true and false is answered in line while their methods answer
// their constants, also where the answer decides a jump; any other
// receiver sends, and a change of False>>not (to answer false) makes the
// site send once the selector is flushed.
TEST_F(Site, NotIsAnsweredInLineUntilItsMethodChanges) {
  for (int on : {0, 1}) {
    enableSiteNot = on;
    boot(true);
    Oop receiver = instance("TSite");
    Oop *original = dictionaryEntry(classOf(falseOop()), symbol("not"));
    ASSERT_NE(original, nullptr);
    Oop saved = *original;
    uint32_t before = notSites;
    EXPECT_EQ(run("TSite", "notOf:", receiver, {trueOop()}), falseOop()) << on;
    EXPECT_EQ(run("TSite", "notOf:", receiver, {falseOop()}), trueOop()) << on;
    EXPECT_EQ(run("TSite", "notOf:", receiver, {pointers(cls("TGet"), 2, smi(0))}), symbol("getNot")) << on;
    EXPECT_EQ(run("TSite", "countNot:", receiver, {smi(5)}), smi(5)) << on;
    EXPECT_EQ(run("TSite", "untilNot:", receiver, {falseOop()}), smi(1)) << on;
    EXPECT_EQ(run("TSite", "untilNot:", receiver, {trueOop()}), smi(2)) << on;
    EXPECT_EQ(notSites > before, on == 1) << on;
    *original = method("False>>notChanged");
    nmFlushLookupEntriesForSelector(symbol("not"));
    EXPECT_EQ(run("TSite", "notOf:", receiver, {falseOop()}), falseOop()) << on;
    EXPECT_EQ(run("TSite", "notOf:", receiver, {trueOop()}), falseOop()) << on;
    EXPECT_EQ(run("TSite", "countNot:", receiver, {smi(5)}), smi(0)) << on;
    EXPECT_EQ(run("TSite", "untilNot:", receiver, {falseOop()}), smi(2)) << on;
    *original = saved;
    shutDown();
  }
  enableSiteNot = 1;
}
