// The whole execution engine on the kernel class library: Smalltalk source
// compiled and materialised with the kernel in a boot memory, run from C
// through the engine's method lookup, send sites linked and relinked by it,
// the translator, the evaluation and context primitives, and the kernel's own
// methods (arithmetic, comparisons, blocks, exceptions, perform).
#include "tranFixture.h"

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "tran/unaligned.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/primTable.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #Shape instanceVariableNames: 'size' classVariableNames: '' package: 'T'!\n"
    "Shape subclass: #Square instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Shape subclass: #Triangle instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Square subclass: #Cube instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #Ghost instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #Driver instanceVariableNames: 'log' classVariableNames: '' package: 'T'!\n"
    "!Shape methodsFor: 'x'!\n"
    "size: n\n\tsize := n\n!\n"
    "area\n\t^0\n!\n"
    "describe\n\t^self area + 1\n! !\n"
    "!Square methodsFor: 'x'!\narea\n\t^size * size\n! !\n"
    "!Triangle methodsFor: 'x'!\narea\n\t^size * size // 2\n! !\n"
    "!Cube methodsFor: 'x'!\narea\n\t^super area * 6\n!\ndescribe\n\t^super describe negated\n! !\n"
    "!Ghost methodsFor: 'x'!\ndoesNotUnderstand: aMessage\n\t^aMessage\n! !\n"
    "!Driver methodsFor: 'shapes'!\n"
    "shapeFor: i\n"
    "\t| k |\n\tk := i \\\\ 4.\n"
    "\tk = 0 ifTrue: [^Shape new size: i].\n"
    "\tk = 1 ifTrue: [^Square new size: i].\n"
    "\tk = 2 ifTrue: [^Triangle new size: i].\n"
    "\t^Cube new size: i\n!\n"
    "areas: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + (self shapeFor: i) area].\n\t^s\n!\n"
    "areaOf: s\n\t^s area\n!\n"
    "descriptions: n\n\t| s |\n\ts := 0.\n\t1 to: n do: [:i | s := s + (self shapeFor: i) describe].\n\t^s\n! !\n"
    "!Driver methodsFor: 'kernel'!\n"
    "factorial: n\n\t^n factorial\n!\n"
    "gcd: a with: b\n\t^a gcd: b\n!\n"
    "primes: n\n\t| c |\n\tc := 0.\n\t1 to: n do: [:i | i isPrime ifTrue: [c := c + 1]].\n\t^c\n!\n"
    "clamp: x\n\t^(x max: 10) min: 20\n!\n"
    "between: x\n\t^x between: 3 and: 7\n!\n"
    "logic: x\n\t^(x > 3 and: [x < 10]) | (x = 0)\n!\n"
    "repeat: n\n\t| c |\n\tc := 0.\n\tn timesRepeat: [c := c + 2].\n\t^c\n!\n"
    "nilTests: x\n\t^x isNil ifTrue: [1] ifFalse: [x ifNil: [2] ifNotNil: [:y | y + 3]]\n! !\n"
    "!Driver methodsFor: 'blocks'!\n"
    "upTo: n do: aBlock\n\t1 to: n do: [:i | aBlock value: i]\n!\n"
    "firstSquareOver: limit\n\tself upTo: 100 do: [:i | i * i > limit ifTrue: [^i]].\n\t^nil\n!\n"
    "callFirstSquareOver: limit\n\t| r |\n\tr := self firstSquareOver: limit.\n\t^r isNil ifTrue: [-1] ifFalse: [r + 1000]\n!\n"
    "culled\n\t^([:x | x + 1] cull: 41) + ([42] cull: 0)\n!\n"
    "withArguments\n\t^[:a :b :c | a * 100 + (b * 10) + c] valueWithArguments: #(1 2 3)\n!\n"
    "ensureRuns\n\t| r |\n\tr := [log := 1. 5] ensure: [log := log + 10].\n\t^r + log\n!\n"
    "returnThroughEnsure\n\t[^7] ensure: [log := 99].\n\t^0\n!\n"
    "callReturnThroughEnsure\n\t^self returnThroughEnsure + log\n! !\n"
    "!Driver methodsFor: 'errors'!\n"
    "catchDnu\n\t^[nil frobnicate: 3] on: MessageNotUnderstood do: [:e | e message selector]\n!\n"
    "catchDnuReceiver\n\t^[12 frobnicate] on: MessageNotUnderstood do: [:e | e receiver + 1]\n!\n"
    "catchZeroDivide: x\n\t^[10 // x] on: ZeroDivide do: [:e | -1]\n!\n"
    "ghostOne\n\t^Ghost new haunt: 1\n!\n"
    "ghostFour\n\t^Ghost new a: 1 b: 2 c: 3 d: 4\n! !\n"
    "!Driver methodsFor: 'perform'!\n"
    "performs\n"
    "\t^(3 perform: #+ with: 4) * 1000 + ((self perform: #yourself) == self ifTrue: [100] ifFalse: [0])\n"
    "\t\t+ (7 perform: #between:and: with: 1 with: 9) asBit\n!\n"
    "performArray\n\t^self perform: #gcd:with: withArguments: #(12 18)\n!\n"
    "performSuper\n\t^(Cube new size: 2) perform: #area withArguments: #() inSuperclass: Cube\n!\n"
    "performDnu\n\t^[self perform: #nothingHere with: 5] on: MessageNotUnderstood do: [:e | e message selector]\n! !\n"
    "!Driver methodsFor: 'recursion'!\n"
    "depth: n\n\tn = 0 ifTrue: [^0].\n\t^(self depth: n - 1) + 1\n!\n"
    "blockDepth: n\n\tn = 0 ifTrue: [^0].\n\t^[:k | (self blockDepth: k) + 1] value: n - 1\n!\n"
    "compactAt: n\n\tn = 0 ifTrue: [^self compactNow].\n\t^(self compactAt: n - 1) + 1\n!\n"
    "compactNow\n\t<primitive: 9200>\n\t^#failed\n!\n"
    "compactInLoop: n\n\t| s |\n\ts := 0.\n"
    "\t1 to: n do: [:i | s := s + (self shapeFor: i) area + (self compactAt: 2)].\n\t^s\n! !\n"
    "!Boolean methodsFor: 'x'!\nasBit\n\t^self ifTrue: [1] ifFalse: [0]\n! !\n";

int compactions;
// Condemns every n-method without a frame and compacts the zone.
Oop primCompactNow(Oop) {
  for (uint32_t a = nmZone.begin; a < nmZone.top; a += nmAt(a)->usedSize ? nmAt(a)->usedSize : zoneWord(a + 12))
    if (nmAt(a)->usedSize) nmAt(a)->age = 0;
  compactAllNMethods();
  compactions++;
  return smallIntegerOop(1000);
}

class Engine : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel(library);
    addCPrimitive(9200, primCompactNow, 0);
    compactions = 0;
    driver = instance("Driver");
  }
  Oop go(const std::string &selector, const std::vector<Oop> &args = {}) { return run("Driver", selector, driver, args); }
  // The shapes 1..n answer these areas: i mod 4 = 0 Shape, 1 Square,
  // 2 Triangle, 3 Cube.
  static int expectedArea(int i) {
    switch (i % 4) {
      case 0: return 0;
      case 1: return i * i;
      case 2: return i * i / 2;
      default: return i * i * 6;
    }
  }
  Oop driver = 0;
};

TEST_F(Engine, PolymorphicSendsRelinkTheirSitesAcrossClasses) {
  int areas = 0, descriptions = 0;
  for (int i = 1; i <= 40; i++) {
    areas += expectedArea(i);
    descriptions += i % 4 == 3 ? -(expectedArea(i) + 1) : expectedArea(i) + 1;
  }
  EXPECT_EQ(go("areas:", {smi(40)}), smi(areas));
  EXPECT_EQ(go("descriptions:", {smi(40)}), smi(descriptions));
  // Once more from linked sites and a warm method cache.
  EXPECT_EQ(go("areas:", {smi(40)}), smi(areas));
  // The site of `area` in areas: is linked to one target for the selector
  // (the PIC of the four classes it met).
  uint32_t nm = vToNMethod(method("Driver>>areas:"), symbol("areas:"));
  ASSERT_NE(nm, 0u);
  int linked = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType < 0) return;
    uint32_t target = r.position + codeI32(r.position - 4);
    if (target < minNZonePC || target >= minNZoneRTPC) return;
    uint32_t callee = target - sendTypeTable[r.sendType].entryOffset;
    if (nmAt(callee)->selector == symbol("area")) linked++;
  });
  EXPECT_EQ(linked, 1);
}

TEST_F(Engine, KernelArithmeticComparisonsAndLogic) {
  EXPECT_EQ(go("factorial:", {smi(10)}), smi(3628800));
  EXPECT_EQ(go("gcd:with:", {smi(84), smi(-36)}), smi(12));
  EXPECT_EQ(go("primes:", {smi(100)}), smi(25));
  struct {
    int x, clamp;
    Oop between, logic;
  } cases[] = {
      {0, 10, falseOop(), trueOop()},  {5, 10, trueOop(), trueOop()},   {7, 10, trueOop(), trueOop()},
      {15, 15, falseOop(), falseOop()}, {25, 20, falseOop(), falseOop()}, {-3, 10, falseOop(), falseOop()},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(go("clamp:", {smi(c.x)}), smi(c.clamp)) << c.x;
    EXPECT_EQ(go("between:", {smi(c.x)}), c.between) << c.x;
    EXPECT_EQ(go("logic:", {smi(c.x)}), c.logic) << c.x;
  }
  EXPECT_EQ(go("repeat:", {smi(21)}), smi(42));
  EXPECT_EQ(go("nilTests:", {nilOop()}), smi(1));
  EXPECT_EQ(go("nilTests:", {smi(4)}), smi(7));
  // A SmallInteger product that overflows goes to the large-integer primitive.
  Oop big = go("factorial:", {smi(20)});
  ASSERT_TRUE(isHeapOop(big));
  EXPECT_EQ(classOf(big), cls("LargePositiveInteger"));
}

TEST_F(Engine, BlocksNonLocalReturnAndUnwinding) {
  // (A method run straight from C has no sender to return to: the homes
  // of these returns are called from Smalltalk.)
  EXPECT_EQ(go("callFirstSquareOver:", {smi(50)}), smi(1008));
  EXPECT_EQ(go("callFirstSquareOver:", {smi(100000)}), smi(-1));
  EXPECT_EQ(go("culled"), smi(84));
  EXPECT_EQ(go("withArguments"), smi(123));
  EXPECT_EQ(go("ensureRuns"), smi(16));
  // ^ through an unwind-marked frame: the engine sends return:through:, the
  // kernel runs the ensure block and returns from the home.
  EXPECT_EQ(go("callReturnThroughEnsure"), smi(7 + 99));
  EXPECT_EQ(cantReturnCount, 0);
}

TEST_F(Engine, DoesNotUnderstandReachesTheKernelsHandler) {
  EXPECT_EQ(go("catchDnu"), symbol("frobnicate:"));
  EXPECT_EQ(go("catchDnuReceiver"), smi(13));
  EXPECT_EQ(go("catchZeroDivide:", {smi(0)}), smi(-1));
  EXPECT_EQ(go("catchZeroDivide:", {smi(3)}), smi(3));
  // A class's own doesNotUnderstand: gets a Message with the arguments,
  // from registers and from the stack.
  struct {
    const char *method, *selector;
    std::vector<int> args;
  } cases[] = {{"ghostOne", "haunt:", {1}}, {"ghostFour", "a:b:c:d:", {1, 2, 3, 4}}};
  for (const auto &c : cases) {
    Oop message = go(c.method);
    ASSERT_TRUE(isHeapOop(message)) << c.method;
    EXPECT_EQ(classOf(message), sysOop(messageClassX));
    EXPECT_EQ(slotsOf(hdr(message))[0], symbol(c.selector));
    Oop args = slotsOf(hdr(message))[1];
    ASSERT_EQ(slotCount(hdr(args)), c.args.size());
    for (size_t i = 0; i < c.args.size(); i++) EXPECT_EQ(slotsOf(hdr(args))[i], smi(c.args[i])) << c.method;
  }
}

TEST_F(Engine, Perform) {
  EXPECT_EQ(go("performs"), smi(7101));
  EXPECT_EQ(go("performArray"), smi(6));
  EXPECT_EQ(go("performSuper"), smi(4));
  EXPECT_EQ(go("performDnu"), symbol("nothingHere"));
}

// Deep enough to cross most of the 32 pages, not so deep that the runner's
// own page is stolen: its bottom frame returns into C, which no context can
// stand for.
TEST_F(Engine, RecursionAcrossStackPages) {
  EXPECT_EQ(go("depth:", {smi(2000)}), smi(2000));
  EXPECT_EQ(go("blockDepth:", {smi(900)}), smi(900));
}

TEST_F(Engine, CompactionInTheMiddleOfARun) {
  int expected = 0;
  for (int i = 1; i <= 12; i++) expected += expectedArea(i) + 1002;
  EXPECT_EQ(go("compactAt:", {smi(50)}), smi(1050));
  EXPECT_EQ(go("compactInLoop:", {smi(12)}), smi(expected));
  EXPECT_EQ(compactions, 13);
  // Everything still runs afterwards, translated again where it was freed.
  EXPECT_EQ(go("catchDnu"), symbol("frobnicate:"));
  EXPECT_EQ(go("factorial:", {smi(6)}), smi(720));
}

TEST_F(Engine, UnlinkedNMethodsRelinkTheirCallersToTheReplacement) {
  int areas = 0;
  for (int i = 1; i <= 12; i++) areas += expectedArea(i);
  ASSERT_EQ(go("areas:", {smi(12)}), smi(areas));
  // Square>>area is replaced by Triangle's (a dictionary write and the
  // flush the image does after it): every caller linked to the old n-method,
  // the polymorphic site and Cube's super site, reaches the new one.
  Oop oldMethod = method("Square>>area");
  uint32_t old = vToNMethod(oldMethod, symbol("area"));
  ASSERT_NE(old, 0u);
  Oop dictionary = slotsOf(hdr(cls("Square")))[1];
  bool replaced = false;
  for (uint32_t i = 0; i + 1 < slotCount(hdr(dictionary)); i++)
    if (slotsOf(hdr(dictionary))[i] == symbol("area") && slotsOf(hdr(dictionary))[i + 1] == oldMethod) {
      slotsOf(hdr(dictionary))[i + 1] = method("Triangle>>area");
      replaced = true;
    }
  ASSERT_TRUE(replaced);
  nmFlushCachedCodeForMethod(oldMethod);
  EXPECT_TRUE(nmAt(old)->flags & nmfUnlinked);
  int expected = 0;
  for (int i = 1; i <= 12; i++) expected += i % 4 == 1 ? i * i / 2 : i % 4 == 3 ? i * i / 2 * 6 : expectedArea(i);
  EXPECT_EQ(go("areas:", {smi(12)}), smi(expected));
  EXPECT_EQ(go("areas:", {smi(12)}), smi(expected));
  // A flushed selector: every n-method bound to it is unlinked, and the
  // sends find their methods again.
  nmFlushLookupEntriesForSelector(symbol("area"));
  EXPECT_EQ(go("areas:", {smi(12)}), smi(expected));
}

TEST_F(Engine, AScavengeMovesTheNewSpaceClassesOfCacheEntries) {
  // A copy of Square in new space and an instance of it, kept in registry
  // slots (the cache is no root: it follows what survives).
  Oop square = cls("Square");
  ObjectHeader *c = allocInNewSpace(hdr(square)->classWord, 0, 4 * slotCount(hdr(square)), flagsPointers, noFill);
  ASSERT_NE(c, nullptr);
  for (uint32_t i = 0; i < slotCount(hdr(square)); i++) slotsOf(c)[i] = slotsOf(hdr(square))[i];
  ObjectHeader *shape = allocInNewSpace(oopOf(c), 0, 4, flagsPointers, smi(3));
  int classSlot = allocSysOopSlot(), shapeSlot = allocSysOopSlot();
  ASSERT_GE(classSlot, 0);
  registerSysOop(oopOf(c), classSlot);
  registerSysOop(oopOf(shape), shapeSlot);
  auto entryOf = [](Oop cls) {
    for (uint32_t i = 0; i < mCacheEntries; i++)
      if (mCache[i].cls == cls) return (int)i;
    return -1;
  };
  auto newBit = [](int i) { return (mCacheNewBits[i / 8] >> (i % 8)) & 1; };

  EXPECT_EQ(go("areaOf:", {oopOf(shape)}), smi(9));
  int entry = entryOf(oopOf(c));
  ASSERT_GE(entry, 0);
  EXPECT_EQ(newBit(entry), 1);
  // Survived into a survivor space: the entry follows the class.
  ASSERT_TRUE(scavengeNewSpace());
  Oop moved = sysOop(classSlot);
  ASSERT_NE(moved, oopOf(c));
  ASSERT_TRUE(isNewOop(moved));
  EXPECT_EQ(entryOf(oopOf(c)), -1);
  entry = entryOf(moved);
  ASSERT_GE(entry, 0);
  EXPECT_EQ(newBit(entry), 1);
  EXPECT_EQ(go("areaOf:", {sysOop(shapeSlot)}), smi(9));
  // Tenured: the entry keeps its n-method and loses its bit.
  ASSERT_TRUE(flushNewSpace());
  Oop tenured = sysOop(classSlot);
  ASSERT_FALSE(isNewOop(tenured));
  entry = entryOf(tenured);
  ASSERT_GE(entry, 0);
  EXPECT_EQ(newBit(entry), 0);
  EXPECT_EQ(go("areaOf:", {sysOop(shapeSlot)}), smi(9));
  // A class that died empties its entry.
  registerSysOop(nilOop(), classSlot);
  registerSysOop(nilOop(), shapeSlot);
  ObjectHeader *doomed = allocInNewSpace(hdr(square)->classWord, 0, 4 * slotCount(hdr(square)), flagsPointers, noFill);
  for (uint32_t i = 0; i < slotCount(hdr(square)); i++) slotsOf(doomed)[i] = slotsOf(hdr(square))[i];
  ObjectHeader *orphan = allocInNewSpace(oopOf(doomed), 0, 4, flagsPointers, smi(2));
  EXPECT_EQ(go("areaOf:", {oopOf(orphan)}), smi(4));
  entry = entryOf(oopOf(doomed));
  ASSERT_GE(entry, 0);
  ASSERT_TRUE(scavengeNewSpace());
  EXPECT_EQ(mCache[entry].cls, 0u);
  EXPECT_EQ(newBit(entry), 0);
}

// A zone so small that the kernel's methods do not fit together: lookups
// meet "no room", compact and go on.
class SmallZone : public Engine {
 protected:
  uint32_t codeWords() override { return 7000; }
};

TEST_F(SmallZone, TranslationsThatDoNotFitCompactTheZone) {
  uint32_t before = numCompactNMethods;
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(go("factorial:", {smi(10)}), smi(3628800));
    EXPECT_EQ(go("primes:", {smi(60)}), smi(17));
    EXPECT_EQ(go("catchDnu"), symbol("frobnicate:"));
    EXPECT_EQ(go("performs"), smi(7101));
    EXPECT_EQ(go("callReturnThroughEnsure"), smi(106));
  }
  EXPECT_GT(numCompactNMethods, before);
}

}  // namespace
