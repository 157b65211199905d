// Small libraries for the cases where the layout the engine reads is easy
// to get wrong: method dictionaries around the 128-slot limit, shared
// bindings of class variables and globals, literal arrays, number literals
// as the engine's number objects, and blocks nested in blocks. The classes
// the library does not define (most registry classes) keep their boot
// stand-ins.
#include <cmath>

#include "matFixture.h"
#include "tran/methodHeader.h"

namespace mattest {
namespace {

// Each test compiles its own source on top of the small prelude, so m stays empty until build has
// run. The accessors use at(), which throws on an unknown name; a misspelt key therefore fails the
// test at once instead of passing a zero oop on to slot().
class Small : public MaterializeTest {
 protected:
  mat::Materialized m;
  // One object memory takes only one library. A test that builds several must run TearDown and
  // SetUp between them, as the dictionary test below does.
  void build(const std::string &text) { m = materialize(smallLibrary(text)); }
  Oop cls(const std::string &name) { return m.classes.at(name); }
  Oop sym(const std::string &text) { return m.symbols.at(mat::symbolKey(text)); }
  Oop method(const std::string &key) { return m.methods.at(key); }
  // The index counts from the first literal, because literalsOf steps over the named slots bytes
  // and owner; index 0 is slot 2 of the method.
  Oop literal(const std::string &key, size_t i) { return literalsOf(method(key)).at(i); }
};

// Gives Big the methods m0, m1 and so on, each answering its own number, so that source order is
// known and can be told from hash order. The "!" after each body ends the method, and the last one
// ends the category.
std::string manyMethods(int n) {
  std::string text = "Object subclass: #Big instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
                     "!Big methodsFor: 'many'!\n";
  for (int i = 0; i < n; i++) text += "m" + std::to_string(i) + "\n\t^" + std::to_string(i) + "\n!\n";
  return text + "!\n";
}

// A method takes two indexed slots, so 63 methods fill 126 and 64 fill 128. The cases 63 and 64
// thus stand on either side of the limit, and 1 and 200 well away from it.
TEST_F(Small, MethodDictionariesFromOneHundredTwentyEightSlotsAreSortedByHash) {
  const struct {
    int methods;
    bool sorted;
  } cases[] = {{1, false}, {63, false}, {64, true}, {65, true}, {200, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.methods);
    // The fixture has already booted a memory for this test, and each case needs one without a
    // library. TearDown also runs the heap and layout checks on the case before; the last case is
    // checked when the test itself ends.
    TearDown();
    SetUp();
    build(manyMethods(c.methods));
    Oop dict = slot(cls("Big"), 1);
    uint32_t n;
    // pairsOf skips the tally, so pairs[2 * i] is a selector and pairs[2 * i + 1] its method, and
    // n is twice the tally.
    Oop *pairs = pairsOf(dict, n);
    ASSERT_EQ(n, (uint32_t)c.methods * 2);
    EXPECT_EQ(slot(dict, 0), smallIntegerOop(c.methods));
    bool sourceOrder = true, ascending = true;
    for (int i = 0; i < c.methods; i++) {
      // Both flags are gathered over the whole dictionary and judged after the loop, so a wrong
      // order gives one failure instead of one for each pair.
      sourceOrder &= pairs[2 * i] == sym("m" + std::to_string(i));
      // Neighbours with equal hashes are allowed, since different selectors may share a hash.
      if (i) ascending &= hashOf(pairs[2 * i - 2]) <= hashOf(pairs[2 * i]);
      if (c.sorted) {
        EXPECT_NE(hashOf(pairs[2 * i]), 0u);
      }
    }
    EXPECT_EQ(sourceOrder, !c.sorted);
    // Order is demanded in one direction only: a small dictionary may happen to be ascending, and
    // one with a single method always is.
    EXPECT_TRUE(ascending || !c.sorted);
    for (int i = 0; i < c.methods; i++) {
      std::string sel = "m" + std::to_string(i);
      // The engine's own search must find every selector in both layouts, which also shows that
      // sorting kept each selector next to its method.
      EXPECT_EQ(searchDictionary(dict, sym(sel)), method("Big>>" + sel)) << sel;
    }
  }
}

TEST_F(Small, ClassVariablesAndGlobalsAreOneBindingEach) {
  build("Object subclass: #Foo instanceVariableNames: '' classVariableNames: 'K' package: 'T'!\n"
        "Foo subclass: #Bar instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Smalltalk at: #G put: nil!\n"
        "!Foo methodsFor: 'x'!\nk\n\t^K\n!\ng: v\n\tG := v\n! !\n"
        "!Foo class methodsFor: 'x'!\nk: v\n\tK := v\n! !\n"
        "!Bar methodsFor: 'x'!\nbk\n\t^K\n!\nfoo\n\t^Foo\n! !\n"
        "!Bar class methodsFor: 'x'!\nbg\n\t^G\n! !\n");
  // Class variables are keyed by the defining class and the name, joined with a dot. Bar only
  // inherits K, so there is no separate binding to look for under Bar.
  Oop k = m.classVariables.at("Foo.K");
  EXPECT_EQ(classOf(k), cls("VariableBinding"));
  EXPECT_EQ(slot(k, 0), sym("K"));
  // Each of these methods mentions one variable, so its binding is literal 0. The instance side,
  // the class side and a subclass must all hold the identical object, or an assignment through one
  // would not be seen through another.
  for (const char *key : {"Foo>>k", "Foo class>>k:", "Bar>>bk"}) EXPECT_EQ(literal(key, 0), k) << key;
  Oop pool = slot(cls("Foo"), 6);  // Class: ... name classPool
  ASSERT_EQ(slotCount(hdr(pool)), 1u);
  EXPECT_EQ(slot(pool, 0), k);
  // A class that declares no class variables has nil here, not an empty pool, and inherited ones
  // are not copied into it.
  EXPECT_EQ(slot(cls("Bar"), 6), nilOop());
  Oop g = m.globals.at("G");
  EXPECT_EQ(literal("Foo>>g:", 0), g);
  EXPECT_EQ(literal("Bar class>>bg", 0), g);
  EXPECT_EQ(slot(g, 0), sym("G"));
  // A method refers to a class through its global binding, not directly; the class is the value in
  // slot 1 of that binding.
  Oop foo = literal("Bar>>foo", 0);
  EXPECT_EQ(foo, m.globals.at("Foo"));
  EXPECT_EQ(slot(foo, 1), cls("Foo"));
}

TEST_F(Small, LiteralArraysKeepTheirStructure) {
  build("Object subclass: #L instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "!L methodsFor: 'x'!\n"
        "lits\n\t^#(1 $a #foo 'str' #(2 #bar #(3)) nil true false #[1 2 255] -7)\n!\n"
        "foo\n\t^#foo\n!\n"
        "wide\n\t^#('\u0100b' #'\u0100')\n! !\n");
  // The whole array, nested parts included, is one literal of the method.
  Oop a = literal("L>>lits", 0);
  ASSERT_EQ(classOf(a), sysOop(arrayClassX));
  ASSERT_EQ(slotCount(hdr(a)), 10u);
  EXPECT_EQ(slot(a, 0), smallIntegerOop(1));
  EXPECT_EQ(slot(a, 1), characterOop('a'));
  EXPECT_EQ(slot(a, 2), sym("foo"));
  // Compares oops, not text: #foo inside an array and #foo answered directly by another method are
  // one interned symbol.
  EXPECT_EQ(slot(a, 2), literal("L>>foo", 0));
  EXPECT_EQ(classOf(slot(a, 3)), sysOop(byteStringClassX));
  EXPECT_EQ(textOf(slot(a, 3)), "str");
  // Strings in a literal array stay writable, unlike the number objects checked in the next test.
  EXPECT_FALSE(isImmutableObj(hdr(slot(a, 3))));
  Oop inner = slot(a, 4);
  ASSERT_EQ(slotCount(hdr(inner)), 3u);
  EXPECT_EQ(slot(inner, 0), smallIntegerOop(2));
  EXPECT_EQ(slot(inner, 1), sym("bar"));
  Oop innermost = slot(inner, 2);
  EXPECT_EQ(classOf(innermost), sysOop(arrayClassX));
  ASSERT_EQ(slotCount(hdr(innermost)), 1u);
  EXPECT_EQ(slot(innermost, 0), smallIntegerOop(3));
  EXPECT_EQ(slot(a, 5), nilOop());
  EXPECT_EQ(slot(a, 6), trueOop());
  EXPECT_EQ(slot(a, 7), falseOop());
  EXPECT_EQ(classOf(slot(a, 8)), sysOop(byteArrayClassX));
  EXPECT_EQ(bytesOfObject(slot(a, 8)), (std::vector<uint8_t>{1, 2, 255}));
  EXPECT_EQ(slot(a, 9), smallIntegerOop(-7));

  Oop w = literal("L>>wide", 0);
  Oop ws = slot(w, 0), wsym = slot(w, 1);
  EXPECT_EQ(classOf(ws), sysOop(twoByteStringClassX));
  // Two bytes for each character, low byte first: 0x0100 becomes 00 01 and 'b' becomes 62 00. One
  // wide character makes the whole string two-byte, so 'b' takes two bytes as well.
  EXPECT_EQ(bytesOfObject(ws), (std::vector<uint8_t>{0x00, 0x01, 'b', 0}));
  EXPECT_EQ(classOf(wsym), sysOop(twoByteSymbolClassX));
  // The symbol map is keyed by character codes and not by UTF-8 bytes, so a wide symbol is looked
  // up with a U"" string.
  EXPECT_EQ(wsym, m.symbols.at(U"\u0100"));
}

// The expected float bytes are taken from the host's own memory layout of the value, so the test
// needs no byte patterns written by hand.
std::vector<uint8_t> rawBytes(const void *p, size_t n) {
  return std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + n);
}

TEST_F(Small, NumberLiteralsAreTheEnginesImmutableNumberObjects) {
  float f15 = 1.5f, f01 = 0.1f;
  double d15 = 1.5, d01 = 0.1;
  // A SmallInteger ends at 536870911 and -536870912, and one step past either end gives a large
  // integer. Large integers store only the magnitude, lowest byte first, with the sign in the
  // class: -536870913 has the magnitude 0x20000001, hence 1, 0, 0, 0x20. The length is not rounded
  // up to whole words: the ten-byte and five-byte cases show that.
  const struct {
    const char *source;
    int classSlot;  // 0: a SmallInteger
    std::vector<uint8_t> bytes;
    int32_t small;
  } cases[] = {
      {"536870911", 0, {}, 536870911},
      {"-536870912", 0, {}, -536870912},
      {"536870912", largePositiveIntegerClassX, {0, 0, 0, 0x20}, 0},
      {"-536870913", largeNegativeIntegerClassX, {1, 0, 0, 0x20}, 0},
      {"1073741824", largePositiveIntegerClassX, {0, 0, 0, 0x40}, 0},
      {"16r123456789ABCDEF0123", largePositiveIntegerClassX, {0x23, 0x01, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}, 0},
      {"-16r100000000", largeNegativeIntegerClassX, {0, 0, 0, 0, 1}, 0},
      {"1.5", floatClassX, rawBytes(&f15, 4), 0},
      {"0.1", floatClassX, rawBytes(&f01, 4), 0},
      {"1.5d", doubleClassX, rawBytes(&d15, 8), 0},
      {"0.1d0", doubleClassX, rawBytes(&d01, 8), 0},
  };
  // Case i gets two methods: n followed by i answers a literal array with the number as its one
  // element, and v followed by i answers the number itself.
  std::string text = "Object subclass: #N instanceVariableNames: '' classVariableNames: '' package: 'T'!\n!N methodsFor: 'x'!\n";
  for (size_t i = 0; i < std::size(cases); i++)
    text += "n" + std::to_string(i) + "\n\t^#(" + cases[i].source + ")\n!\nv" + std::to_string(i) + "\n\t^" +
            cases[i].source + "\n!\n";
  build(text + "!\n");
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].source);
    // The same number inside a literal array and, unless the instruction
    // holds it, directly.
    std::vector<Oop> forms = {slot(literal("N>>n" + std::to_string(i), 0), 0)};
    if (cases[i].classSlot) forms.push_back(literal("N>>v" + std::to_string(i), 0));
    for (Oop n : forms) {
      // A SmallInteger is held in the oop itself and has no header, so it is compared by value and
      // the object checks below must not run on it.
      if (!cases[i].classSlot) {
        EXPECT_EQ(n, smallIntegerOop(cases[i].small));
        continue;
      }
      // Stops the test before the header is read if the oop is not a heap object.
      ASSERT_TRUE(isHeapOop(n));
      EXPECT_EQ(classOf(n), sysOop(cases[i].classSlot));
      EXPECT_EQ(bytesOfObject(n), cases[i].bytes);
      EXPECT_TRUE(isImmutableObj(hdr(n)));
      // The body is raw bytes; if it were marked as pointers, the number's bytes would be taken
      // for oops.
      EXPECT_FALSE(hasPointers(hdr(n)));
    }
  }
}

TEST_F(Small, BlocksInBlocksBelongToTheirHomeMethod) {
  build("Object subclass: #B instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "!B methodsFor: 'x'!\nadder\n\t^[:x | [:y | x + y]]\n! !\n"
        "!B class methodsFor: 'x'!\nouter\n\t^[[[#deep]]]\n! !\n");
  // Blocks that copy nothing are made once: the literal is their closure,
  // with no outer context and nothing copied.
  auto made = [this](Oop closure) {
    EXPECT_EQ(classOf(closure), sysOop(blockClassX));
    EXPECT_EQ(slot(closure, 1), nilOop());
    EXPECT_EQ(slot(closure, 2), nilOop());
    // Slot 0 of the closure is the compiled block, which is what the checks below go on with.
    return slot(closure, 0);
  };
  Oop home = method("B>>adder");
  Oop outer = made(literal("B>>adder", 0));
  EXPECT_EQ(classOf(outer), cls("CompiledBlock"));
  EXPECT_EQ(slot(outer, 1), home);
  // The inner block uses x of the outer one, so its closure can only be made when the outer block
  // runs. The literal is therefore the compiled block itself, and made() must not be applied to
  // it.
  Oop inner = literalsOf(outer).at(0);
  EXPECT_EQ(classOf(inner), cls("CompiledBlock"));
  // The owner is the method adder, not the enclosing block, however deep the nesting.
  EXPECT_EQ(slot(inner, 1), home);
  for (Oop block : {outer, inner}) {
    MethodHeader h;
    std::vector<uint8_t> bytes = bytesOfObject(slot(block, 0));
    ASSERT_TRUE(mhDecode(bytes.data(), bytes.size(), h));
    EXPECT_TRUE(h.block);
    EXPECT_EQ(h.numArgs, 1);
  }
  Oop classSide = method("B class>>outer");
  // Methods of the class side are owned by the metaclass.
  EXPECT_EQ(slot(classSide, 1), classOf(cls("B")));
  Oop b = made(literal("B class>>outer", 0));
  // None of the three blocks copies anything, so each literal is a ready closure. At depths 0 and
  // 1 the loop unwraps it to reach the next block; at depth 2 no block is left inside and #deep
  // must be among the literals.
  for (int depth = 0; depth < 3; depth++) {
    ASSERT_EQ(classOf(b), cls("CompiledBlock")) << depth;
    EXPECT_EQ(slot(b, 1), classSide) << depth;
    std::vector<Oop> lits = literalsOf(b);
    if (depth < 2) b = made(lits.at(0));
    else EXPECT_NE(std::find(lits.begin(), lits.end(), sym("deep")), lits.end());
  }
  // Nested blocks count one by one: two in adder and three in outer.
  EXPECT_EQ(m.counts.blocks, 5u);
  EXPECT_EQ(m.counts.methods, 2u);
}

TEST_F(Small, SuperSendsNameTheirMethodsClass) {
  build("Object subclass: #P instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "P subclass: #Q instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "!P methodsFor: 'x'!\nm\n\t^1\n! !\n!P class methodsFor: 'x'!\nm\n\t^2\n! !\n"
        "!Q methodsFor: 'x'!\nm\n\t^super m\n! !\n!Q class methodsFor: 'x'!\nm\n\t^super m\n! !\n");
  std::vector<Oop> inst = literalsOf(method("Q>>m")), meta = literalsOf(method("Q class>>m"));
  // The literal frame holds the class in which the method is defined, so that the search for m can
  // begin at its superclass. On the class side that is the metaclass, so neither method may hold
  // the other's class.
  EXPECT_NE(std::find(inst.begin(), inst.end(), cls("Q")), inst.end());
  EXPECT_NE(std::find(meta.begin(), meta.end(), classOf(cls("Q"))), meta.end());
}

TEST_F(Small, StandInsTheLibraryLacksStayConsistent) {
  build("Object subclass: #X instanceVariableNames: '' classVariableNames: '' package: 'T'!\n");
  // A class missing from the library is reported as a note, not as a problem: materialize has
  // already checked that the result is ok.
  EXPECT_FALSE(m.notes.empty());
  // The boot's Array stays the registry's, in the library's class layout.
  Oop array = sysOop(arrayClassX);
  EXPECT_EQ(slot(array, classSuperclassSlot), cls("Object"));
  // Slot 5 is the first slot after the five that classes and metaclasses share. In a class it is
  // the name, in a metaclass the class it belongs to, as checked three lines down.
  EXPECT_EQ(textOf(slot(array, 5)), "Array");
  EXPECT_EQ(classOf(classOf(array)), cls("Metaclass"));
  EXPECT_EQ(slot(classOf(array), classSuperclassSlot), classOf(cls("Object")));
  EXPECT_EQ(slot(classOf(array), 5), array);
  EXPECT_EQ(slot(classOf(cls("Object")), classSuperclassSlot), cls("Class"));
}

}  // namespace
}  // namespace mattest

namespace mattest {
namespace {

// Classes of just the three slots the engine reads: the boot's stand-ins
// (four slots) shrink to that layout, and nothing is named.
TEST_F(MaterializeTest, TheSmallestClassLayoutShrinksTheStandIns) {
  mat::Materialized m = materialize(compileLibrary(
      {{"t.st",
        "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Object subclass: #Behavior instanceVariableNames: 'superclass methodDict format' classVariableNames: '' package: 'T'!\n"
        "Behavior subclass: #Class instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
        "Behavior subclass: #Metaclass instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"}}));
  for (Oop c : {sysOop(arrayClassX), m.classes.at("Object"), m.classes.at("Metaclass")}) {
    EXPECT_EQ(slotCount(hdr(c)), 3u);
    EXPECT_EQ(slotCount(hdr(classOf(c))), 3u);
  }
  EXPECT_EQ(slot(sysOop(arrayClassX), 1), nilOop());  // no MethodDictionary class: no dictionaries
}

}  // namespace
}  // namespace mattest
