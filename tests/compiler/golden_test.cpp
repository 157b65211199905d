// Golden bytecode tables: small methods and the exact bytes (header
// included) the compiler must produce for them, group by group.
#include <gtest/gtest.h>

#include <cstdio>

#include "compiler.h"
#include "disasm.h"
#include "library.h"
#include "testSupport.h"
#include "verify.h"

namespace stc {
namespace {

struct Golden {
  const char *source;
  const char *bytes; // whole bytecode object, hex
};

void expectGolden(const Golden *cases, size_t n, const char *className = "Foo") {
  for (size_t i = 0; i < n; i++) {
    MethodModel m = compileIn(className, cases[i].source);
    EXPECT_EQ(hex(m.bytes), cases[i].bytes) << cases[i].source << "\n" << disassemble(m);
    for (const std::string &p : verifyMethod(m, &testLibrary())) ADD_FAILURE() << cases[i].source << ": " << p;
  }
}

TEST(Golden, PushesConstantsAndReturns) {
  const Golden cases[] = {
      {"m ^a", "00 00 65"},
      {"m ^c", "00 02 65"},
      {"m: x ^x", "04 10 65"},
      {"m ^self", "00 60"},
      {"m ^nil", "00 62"},
      {"m ^true", "00 63"},
      {"m ^false", "00 64"},
      {"m ^0", "00 49 65"},
      {"m ^2", "00 4b 65"},
      {"m ^3", "00 d8 03 65"},
      {"m ^255", "00 d8 ff 65"},
      {"m ^256", "00 f9 01 00 65"},
      {"m ^-1", "00 f9 ff ff 65"},
      {"m ^32767", "00 f9 7f ff 65"},
      {"m ^100000", "10 c9 03 f9 06 a0 65"},
      {"m ^-32769", "10 c9 01 f9 ff ff 65"},
      {"m ^536870911", "10 f8 3f ff f9 7f ff 65"},
      {"m ^-536870912", "10 f8 3f ff f9 80 00 65"},
      {"m ^$a", "00 d7 61 65"},
      {"m ^$\xc4\xac", "10 c9 01 d7 2c 65"}, // U+012C
      {"m ^#(1 $a 'x' #foo nil)", "00 1c 65"},
      {"m ^thisContext", "10 54 65"},
      {"m ^K", "10 34 65"},
      {"m ^Global", "10 34 65"},
      {"m a. ^self", "00 60"}, // a variable for effect emits nothing
  };
  expectGolden(cases, std::size(cases));
}

TEST(Golden, StoresIntoEveryKindOfVariable) {
  const Golden cases[] = {
      {"m a := 3", "10 d8 03 58 60"},
      {"m ^a := 5", "10 d8 05 68 58 65"},
      {"m | t | t := a. ^t", "11 00 4c 10 65"},
      {"m | t | ^t := 5", "11 d8 05 4c 10 65"},
      {"m K := 1", "10 1c 4a ce 18 66 60"},
      {"m ^Global := 1", "10 1c 4a ce 18 65"},
      {"m | t1 t2 t3 t4 t5 t6 t7 t8 t9 | t9 := 1. ^t9", "80 00 09 10 4a db 08 18 65"},
  };
  expectGolden(cases, std::size(cases));
}

TEST(Golden, SendsOfEveryForm) {
  const Golden cases[] = {
      {"m ^self foo", "10 98 65"},
      {"m ^a foo", "10 00 70 65"},
      {"m ^a foo: 1 bar: 2", "10 00 4a 4b 90 65"},
      {"m ^a x: 1 y: 2 z: 3", "10 00 4a 4b d8 03 f1 60 65"},
      {"m: x ^x + 1", "14 10 c8 65"},
      {"m: x ^x + 2", "14 10 4b a0 65"},
      {"m: x ^x == nil", "14 10 46 b6 65"},
      {"m: x ^x ~~ nil", "14 10 46 b3 65"},
      {"m ^a at: 1 put: 2", "10 00 4a 4b b1 65"},
      {"m ^'abc' size", "10 1c ce 12 65"},
      {"m ^'abc' foo", "10 1c cd 01 65"},
      {"m ^self foo: 1", "10 44 4a cd 20 65"},
      {"m ^[:x | x] value: 3", "10 1c d8 03 ce 18 65"},
      {"m ^super foo", "10 44 1c f2 01 65"},
      {"m: x ^super foo: x", "14 44 10 1c f2 21 65"},
  };
  expectGolden(cases, std::size(cases));
}

TEST(Golden, SelfSendsInClassesWithImmediateInstancesStayOrdinary) {
  // SmallInteger's self may be immediate: the send keeps the receiver test.
  EXPECT_EQ(hex(compileIn("SmallInteger", "m ^self foo: 1").bytes), "10 44 4a 80 65");
  EXPECT_EQ(hex(compileIn("Object", "m ^self foo: 1").bytes), "10 44 4a 80 65");
  // On the class side self is a class, never immediate.
  EXPECT_EQ(hex(compileIn("SmallInteger", "m ^self foo: 1", true).bytes), "10 44 4a cd 20 65");
}

TEST(Golden, SuperSendPushesTheMethodsClassOrMetaclass) {
  MethodModel inst = compileIn("Foo", "m ^super foo");
  MethodModel meta = compileIn("Foo", "m ^super foo", true);
  ASSERT_EQ(inst.literals.size(), 2u);
  EXPECT_EQ(inst.literals[0].kind, LitKind::ClassObject);
  EXPECT_EQ(inst.literals[0].name, "Foo");
  EXPECT_FALSE(inst.literals[0].meta);
  EXPECT_TRUE(meta.literals[0].meta);
  // in a block the receiver comes from the copied self, the class from the block's own literals
  MethodModel blk = compileIn("Foo", "m ^[super foo]");
  const MethodModel &b = *blk.literals[0].block;
  EXPECT_EQ(hex(b.bytes), "30 cb 01 10 1c f2 01 65");
  EXPECT_EQ(b.literals[0].kind, LitKind::ClassObject);
}

TEST(Golden, Cascades) {
  const Golden cases[] = {
      {"m a foo; bar: 1; baz", "10 00 68 70 66 68 4a 81 66 72 66 60"},
      {"m ^a foo; bar", "10 00 68 70 66 71 65"},
      {"m ^super foo; bar", "10 44 68 1c f2 01 66 1c f2 02 65"},
      {"m ^self foo; bar", "10 44 68 cd 00 66 cd 01 65"},
      {"m ^a foo; bar baz", "10 00 68 70 66 71 72 65"},
  };
  expectGolden(cases, std::size(cases));
}

struct BlockGolden {
  const char *source;
  const char *method;
  const char *block; // the first block literal
  bool clean = false; // made once: pushed as a literal closure
};

void expectBlocks(const BlockGolden *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    MethodModel m = compileIn("Foo", cases[i].source);
    EXPECT_EQ(hex(m.bytes), cases[i].method) << cases[i].source << "\n" << disassemble(m);
    for (const std::string &p : verifyMethod(m, &testLibrary())) ADD_FAILURE() << cases[i].source << ": " << p;
    const MethodModel *b = nullptr;
    for (const Literal &l : m.literals)
      if (l.kind == LitKind::Block && !b) b = l.block.get();
    ASSERT_NE(b, nullptr) << cases[i].source;
    EXPECT_EQ(hex(b->bytes), cases[i].block) << cases[i].source << "\n" << disassemble(m);
    EXPECT_TRUE(b->header.block);
    for (const Literal &l : m.literals) {
      if (l.kind == LitKind::Block && l.block.get() == b) {
        EXPECT_EQ(l.clean, cases[i].clean) << cases[i].source;
      }
    }
  }
}

// A block that copies nothing and has no ^ is made once: the method pushes
// its closure as a literal (and needs no frame for that).
TEST(Golden, CopyingBlocksWithNoneOneAndSeveralCopiedValues) {
  const BlockGolden cases[] = {
      {"m ^[3]", "00 1c 65", "20 d8 03 65", true},
      {"m ^[]", "00 1c 65", "20 62", true},
      {"m ^[:x | ]", "00 1c 65", "24 62", true},
      {"m: x ^[x]", "14 10 fa 00 01 65", "30 cb 01 10 65"},
      {"m: x ^[:y | x + y + a]", "14 44 10 fa 00 02 65", "34 cb 02 12 10 a0 d9 10 a0 65"},
      {"m: x ^[a := x]", "14 44 10 fa 00 02 65", "30 cb 02 11 68 dc 00 65"},
      {"m ^[:x :y | | t | t := x. t + y]", "00 1c 65", "39 10 4e 12 11 a0 65", true},
  };
  expectBlocks(cases, std::size(cases));
}

TEST(Golden, FullBlocksForNonLocalReturns) {
  const BlockGolden cases[] = {
      {"m: coll coll do: [:e | ^e]", "14 10 cf 00 81 66 60", "34 10 de 01"},
      {"m: coll coll do: [:e | ^a]", "14 10 44 f7 00 01 81 66 60", "34 cb 01 d9 10 de 01"},
      {"m: coll with: d coll do: [:e | e = d ifTrue: [^a]]", "18 10 44 11 f7 00 02 81 66 60",
       "34 cb 02 10 12 a6 c3 d9 10 de 01 46 65"},
      {"m: coll coll do: [:e | e do: [:f | ^f]]", "14 10 cf 00 81 66 60", "34 10 cf 00 81 65"},
  };
  expectBlocks(cases, std::size(cases));
  // the inner block of the nested case walks two outer-context links
  MethodModel m = compileIn("Foo", cases[3].source);
  const MethodModel &outer = *m.literals[0].block;
  EXPECT_EQ(hex(outer.literals[0].block->bytes), "34 10 de 02");
  // a block that only nests a returning block is full too, and copies what the inner one needs
  MethodModel n = compileIn("Foo", "m: coll coll do: [:e | e do: [:f | ^a]]");
  EXPECT_EQ(hex(n.bytes), "14 10 44 f7 00 01 81 66 60");
  EXPECT_EQ(hex(n.literals[0].block->bytes), "34 cb 01 10 11 f7 00 01 81 65");
  EXPECT_EQ(hex(n.literals[0].block->literals[0].block->bytes), "34 cb 01 d9 10 de 02");
}

TEST(Golden, CapturedVariablesThatAreWrittenLiveInATempVector) {
  const BlockGolden cases[] = {
      {"m | t | t := 0. #(1 2) do: [:e | t := t + e]. ^t", "11 d4 00 4c 49 dc 00 1c 10 fa 01 01 cd 22 66 d9 00 65",
       "34 cb 01 d9 10 10 a0 68 dc 10 65"},
      // written after the block is made
      {"m | t | t := 0. a := [t]. t := 1", "11 d4 00 4c 49 dc 00 10 fa 00 01 58 4a dc 00 60", "30 cb 01 d9 00 65"},
      // written in a loop that also makes the block
      {"m | t | 1 to: 3 do: [:i | t := i. a := [t]]",
       "12 d4 00 4d 4a 4c 67 10 d8 03 a4 e8 0d 10 dc 10 11 fa 00 01 58 10 c8 4c e3 ec 60", "30 cb 01 d9 00 65"},
      // declared in a loop body: a fresh vector at each iteration
      {"m 1 to: 2 do: [:i | | t | a := [t]. t := i]",
       "12 4a 4c 67 10 4b a4 e8 10 d4 00 4d 11 fa 00 01 58 10 dc 10 10 c8 4c e3 ea 60", "30 cb 01 d9 00 65"},
  };
  expectBlocks(cases, std::size(cases));
}

TEST(Golden, CapturedVariablesThatDoNotChangeAreCopied) {
  const BlockGolden cases[] = {
      // written only before the block is made
      {"m | t | t := 0. ^[t]", "11 49 4c 10 fa 00 01 65", "30 cb 01 10 65"},
      // the index of an inlined loop: each iteration's block keeps its own value
      {"m 1 to: 3 do: [:i | a := [i]]", "11 4a 4c 67 10 d8 03 a4 e8 0a 10 fa 00 01 58 10 c8 4c e3 ef 60",
       "30 cb 01 10 65"},
      // the argument of ifNotNil: is stored once, before its block runs
      {"m: x ^x ifNotNil: [:y | [y]]", "15 10 68 46 b6 ec 05 4d 11 fa 00 01 65", "30 cb 01 10 65"},
  };
  expectBlocks(cases, std::size(cases));
}

TEST(Golden, InlinedConditionals) {
  const Golden cases[] = {
      {"m: x ^x ifTrue: [1]", "14 10 c1 4a 6b 46 65"},
      {"m: x ^x ifFalse: [1]", "14 10 ec 02 4a 6b 46 65"},
      {"m: x x ifFalse: [a := 1]", "14 10 ec 02 4a 58 60"},
      {"m: x x ifTrue: [a := 1]", "14 10 c1 4a 58 60"},
      {"m: x ^x ifTrue: [1] ifFalse: [2]", "14 10 c1 4a 6b 4b 65"},
      {"m: x ^x ifFalse: [1] ifTrue: [2]", "14 10 ec 02 4a 6b 4b 65"},
      {"m: x x ifTrue: [^1] ifFalse: [^2]", "14 10 c1 4a 65 4b 65"},
      {"m: x x ifTrue: [^1]. ^2", "14 10 c1 4a 65 4b 65"},
      {"m: x ^x and: [a]", "14 10 c1 00 6b 48 65"},
      {"m: x ^x or: [a]", "14 10 ec 02 00 6b 47 65"},
      {"m: x x and: [a foo]", "14 10 c2 00 70 66 60"},
      {"m: x ^x < 3 ifTrue: [a]", "14 10 d8 03 a2 c1 00 6b 46 65"},
  };
  expectGolden(cases, std::size(cases));
}

TEST(Golden, InlinedNilTests) {
  const Golden cases[] = {
      {"m: x ^x ifNil: [1]", "14 10 68 46 b6 c1 66 4a 65"},
      {"m: x ^x ifNotNil: [:y | y foo]", "15 10 68 46 b6 ec 03 4d 11 70 65"},
      {"m: x ^x ifNotNil: [a]", "14 10 68 46 b6 ec 02 66 00 65"},
      {"m: x ^x ifNil: [0] ifNotNil: [:y | y]", "15 10 4d 11 46 b6 c1 49 6b 11 65"},
      {"m: x ^x ifNotNil: [:y | y] ifNil: [0]", "15 10 4d 11 46 b6 ec 02 11 6b 49 65"},
      {"m: x x ifNil: [a := 1]", "14 10 46 b6 c1 4a 58 60"},
      {"m: x x ifNotNil: [:y | a := y]", "15 10 4d 11 46 b6 ec 02 11 58 60"},
  };
  expectGolden(cases, std::size(cases));
}

TEST(Golden, InlinedLoops) {
  const Golden cases[] = {
      {"m [a] whileTrue: [a := nil]", "10 67 00 c3 46 58 e3 f9 60"},
      {"m [a] whileFalse: [a := nil]", "10 67 00 ec 04 46 58 e3 f8 60"},
      {"m [a] whileTrue", "10 67 00 c1 e3 fb 60"},
      {"m [a] whileFalse", "10 67 00 ec 02 e3 fa 60"},
      {"m ^[a] whileTrue", "10 67 00 c1 e3 fb 46 65"},
      {"m [a foo] repeat", "10 67 00 70 66 e3 fa"},
      {"m 1 to: 10 do: [:i | a := i]", "11 4a 4c 67 10 d8 0a a4 c6 10 58 10 c8 4c e3 f3 60"},
      {"m 10 to: 1 by: -2 do: [:i | a := i]", "11 d8 0a 4c 67 10 4a a5 e8 0a 10 58 10 f9 ff fe a0 4c e3 f0 60"},
      {"m: n 1 to: n do: [:i | a := i]", "16 4a 4e 10 4d 67 12 11 a4 c6 12 58 12 c8 4e e3 f4 60"},
      {"m 3 timesRepeat: [a foo]", "11 4a 4c 67 10 d8 03 a4 c7 00 70 66 10 c8 4c e3 f2 60"},
      {"m: n n timesRepeat: [a foo]", "16 10 4e 4a 4d 67 11 12 a4 c7 00 70 66 11 c8 4d e3 f3 60"},
      // a loop that cannot come round again needs no loop head
      {"m [^a] whileTrue", "00 00 65"},
      {"m: x [x] whileTrue: [^a]. ^nil", "14 10 c1 00 65 62"},
      {"m [^a] repeat", "00 00 65"},
      // temporaries of a block inlined in a loop are nil at each iteration
      {"m 1 to: 2 do: [:i | | t | t isNil ifTrue: [t := i]. a := t]",
       "12 4a 4c 67 10 4b a4 e8 0e 46 4d 11 b5 c1 10 4d 11 58 10 c8 4c e3 ec 60"},
      // nested loops: the inner jump back comes before the outer one
      {"m [a] whileTrue: [[b] whileTrue: [b := nil]]", "10 67 00 e8 09 67 01 c3 46 59 e3 f9 e3 f3 60"},
  };
  expectGolden(cases, std::size(cases));
}

TEST(Golden, NonInlinedFormsStaySends) {
  // a variable instead of a literal block is sent
  EXPECT_EQ(hex(compileIn("Foo", "m: blk ^a ifTrue: blk").bytes), "14 00 10 80 65");
  // to:by:do: with a step that is not a literal is sent
  MethodModel m = compileIn("Foo", "m: s 1 to: 5 by: s do: [:i | a := i]");
  EXPECT_EQ(m.literals.back().text, U"to:by:do:");
}

TEST(Golden, PrimitivesWithAndWithoutReturnPoint) {
  const Golden cases[] = {
      {"m <primitive: 60> ^nil", "10 fe 00 3c 43 66 62"},
      {"m <leafPrimitive: 60> ^nil", "10 fe 00 3c 66 62"},
      {"m: i <primitive: 60 error: ec> ^ec", "15 fe 00 3c 43 4d 11 65"},
      {"m: i <leafPrimitive: 1000 error: ec> ^ec", "15 fe 03 e8 4d 11 65"},
      {"m <primitive: 65535>", "10 fe ff ff 43 66 60"},
  };
  expectGolden(cases, std::size(cases));
  MethodModel m = compileIn("Foo", "m: i <primitive: 60 error: ec> ^ec");
  EXPECT_EQ(m.header.primitive, 60);
  EXPECT_TRUE(m.header.primReturnPoint);
  MethodHeader h;
  ASSERT_TRUE(mhDecode(m.bytes.data(), m.bytes.size(), h));
  EXPECT_EQ(h.primitive, 60);
  EXPECT_TRUE(h.primReturnPoint);
  EXPECT_EQ(h.failureTemp, 1);
  EXPECT_EQ(h.headerSize, 5);
}

TEST(Golden, HeaderForms) {
  const Golden cases[] = {
      // short form: frameless when the method only answers a value
      {"m: p ^p", "04 10 65"},
      {"m: p1 m: p2 m: p3 ^p3", "1c 12 65"},
      {"m: p1 m: p2 m: p3 ^a", "0c 00 65"},
      // long form: four arguments or temporaries, or a flag
      {"m: p1 m: p2 m: p3 m: p4 ^p4", "80 04 00 0c 13 65"},
      {"m | t1 t2 t3 t4 | t4 := 1. ^t4", "80 00 04 0c 4a 4f 13 65"},
      {"m <unwind> ^a", "88 00 00 0c 00 65"},
      {"m <handler> ^a", "84 00 00 0c 00 65"},
      // a frame beyond the standard 12 words is stated exactly
      {"m ^a foo: (a foo: (a foo: (a foo: (a foo: (a foo: (a foo: 1))))))",
       "80 00 00 0e 00 00 00 00 00 00 00 4a 80 80 80 80 80 80 80 65"},
  };
  expectGolden(cases, std::size(cases));
}

TEST(Golden, ContextClassesReadInstanceVariablesThroughTheEngine) {
  // methods of context classes that touch instance variables carry the context-access flag
  EXPECT_EQ(hex(compileIn("MyContext", "m ^sender").bytes), "90 00 00 0c 02 65");
  EXPECT_EQ(hex(compileIn("MyContext", "m ^self foo").bytes), "10 98 65");
  MethodModel b = compileIn("MyContext", "m ^[sender]");
  EXPECT_EQ(hex(b.bytes), "10 44 fa 00 01 65");
  EXPECT_EQ(hex(b.literals[0].block->bytes), "b0 00 00 0c cb 01 d9 02 65");
}

TEST(Golden, MethodHeaderRoundTrip) {
  MethodHeader cases[] = {
      {},
      {3, 3, 12, true, false, false, false, false, -1, false, 255, 0},
      {4, 0, 0, false, false, false, false, false, 60, true, 255, 0},
      {1, 200, 230, true, true, true, true, false, 65535, false, 255, 0},
      {0, 0, 0, false, true, false, false, false, -1, false, 255, 0},
  };
  for (const MethodHeader &h : cases) {
    uint8_t buf[8];
    int n = mhEncode(h, buf);
    ASSERT_GT(n, 0);
    MethodHeader d;
    ASSERT_TRUE(mhDecode(buf, static_cast<size_t>(n), d));
    EXPECT_EQ(d.numArgs, h.numArgs);
    EXPECT_EQ(d.numTemps, h.numTemps);
    EXPECT_EQ(d.frameSize, h.contextAccess && !h.frameSize ? 12 : h.frameSize);
    EXPECT_EQ(d.block, h.block);
    EXPECT_EQ(d.contextAccess, h.contextAccess);
    EXPECT_EQ(d.unwind, h.unwind);
    EXPECT_EQ(d.handler, h.handler);
    EXPECT_EQ(d.primitive, h.primitive);
    EXPECT_EQ(d.primReturnPoint, h.primReturnPoint);
    EXPECT_EQ(d.headerSize, n);
  }
  MethodHeader bad;
  bad.numTemps = 256;
  uint8_t buf[8];
  EXPECT_EQ(mhEncode(bad, buf), 0);
  const uint8_t truncated[] = {0x80, 1};
  MethodHeader d;
  EXPECT_FALSE(mhDecode(truncated, 2, d));
}

} // namespace
} // namespace stc
