// The object primitives: identity, class, identity hash, immutability and
// changing the class of an object.
#include <gtest/gtest.h>

#include "mman/mmScavenge.h"
#include "primFixture.h"
#include "stack/stackFrame.h"

namespace {

// Calls object primitives by number and checks their answers, failure codes and effects on the
// object. Most tests are tables: a row gives the primitive, receiver, arguments and expected
// outcome, and a loop passes it to callPrimitive. Rows and calls may build on earlier ones, since
// hashes, immutability and class words stay in the objects and lastHash is shared, so their order
// matters. The last test needs a context with a live frame, so it uses another fixture and
// runPrim, and also checks that execution returns to the stack page it started on.
class ObjectPrims : public HeapTest {
 protected:
  // The class change test allocates a class and an instance with bootAllocPerm, so this fixture
  // asks for a perm space for them.
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 4096;
    return s;
  }
};

TEST_F(ObjectPrims, IdentityAndClass) {
  // Equal contents in two separate objects: identity must tell a and b apart, while their class is
  // the same.
  Oop a = byteString("abc"), b = byteString("abc"), nil = nilOop();
  // The class word holds a marker instead of a class oop, so primitive 111 has to translate it to
  // the method context class.
  ObjectHeader *context = allocInOldSpace(hybridMethodContextClassWord, 0, 24, flagsPointers, nil, 1);
  // 110 compares receiver and argument, and 109 gives the opposite answer. 210, 209 and 211 work
  // on their arguments alone: 210 with receiver a and arguments a, b answers false, although the
  // receiver equals the first argument.
  struct Case {
    uint32_t prim;
    Oop receiver;
    std::vector<Oop> args;
    Oop answer;
  } cases[] = {
      {110, si(3), {si(3)}, trueOop()},
      {110, a, {b}, falseOop()},
      {110, a, {a}, trueOop()},
      {109, a, {b}, trueOop()},
      {109, chr(65), {chr(65)}, falseOop()},
      {210, nil, {a, a}, trueOop()},
      {210, a, {a, b}, falseOop()},
      {209, nil, {si(1), si(2)}, trueOop()},
      {111, si(-4), {}, sysOop(smallIntegerClassX)},
      {111, chr(7), {}, sysOop(characterClassX)},
      {111, a, {}, sysOop(byteStringClassX)},
      {111, oopOf(context), {}, sysOop(methodContextClassX)},
      {211, nil, {chr(0)}, sysOop(characterClassX)},
      {211, nil, {nil}, bootClasses.undefinedObject},
  };
  for (const Case &c : cases) {
    // The arguments are spelled out for none, one or two; a row with three would silently lose its
    // third.
    PrimOutcome out = c.args.empty()       ? callPrimitive(c.prim, c.receiver)
                      : c.args.size() == 1 ? callPrimitive(c.prim, c.receiver, {c.args[0]})
                                           : callPrimitive(c.prim, c.receiver, {c.args[0], c.args[1]});
    EXPECT_TRUE(answered(out, c.answer)) << c.prim;
  }
}

TEST_F(ObjectPrims, IdentityHashes) {
  // Fixes the start of the sequence, so the hashes below are exact: 0 + 10125 = 10125 for o, then
  // 20250 - 16384 = 3866 for p.
  lastHash = 0;
  Oop o = byteString("x"), p = byteString("y"), q = byteString("z");
  // Hashes are assigned on demand from the lastHash sequence.
  EXPECT_TRUE(failedWith(callPrimitive(1061, o), err(pfWrongClass)));
  // The refused 1061 just before must not have assigned a hash; 75 on the next line is what
  // assigns it.
  EXPECT_TRUE(answered(callPrimitive(1060, o), falseOop()));
  EXPECT_TRUE(answered(callPrimitive(75, o), si(10125)));
  EXPECT_TRUE(answered(callPrimitive(1075, o), si(10125)));
  // 175 hashes its argument, not its receiver. p takes the second value of the sequence because
  // asking o again with 1075 did not advance it.
  EXPECT_TRUE(answered(callPrimitive(175, nilOop(), {p}), si(3866)));
  EXPECT_TRUE(answered(callPrimitive(1061, o), si(10125)));
  EXPECT_TRUE(answered(callPrimitive(1060, o), trueOop()));
  // Immediates have no stored hash.
  EXPECT_TRUE(failedWith(callPrimitive(75, si(7)), err(pfWrongClass)));
  PrimOutcome of = callPrimitive(175, nilOop(), {chr(1)});
  EXPECT_TRUE(failedWith(of, err(pfWrongClass)));
  EXPECT_EQ(of.failNumArgs, 1u);
  // Unlike 75, 1061 accepts immediates and answers their value, here the integer itself or the
  // character's code.
  EXPECT_TRUE(answered(callPrimitive(1061, si(7)), si(7)));
  EXPECT_TRUE(answered(callPrimitive(1061, chr(65)), si(65)));
  EXPECT_TRUE(answered(callPrimitive(1060, si(-1)), trueOop()));
  // 16383 is 0x3fff, the largest value that fits the 14 hash bits.
  EXPECT_TRUE(answered(callPrimitive(1065, nilOop()), si(16383)));

  // Setting: the low 14 bits; 0 there assigns a fresh hash; bits 14 and 15 stay.
  hdr(q)->flags |= fGCSpecial;
  EXPECT_TRUE(answered(callPrimitive(1062, q, {si(100)}), si(100)));
  EXPECT_TRUE(answered(callPrimitive(75, q), si(100)));
  // Read just before the call, so the expected hash follows from the current lastHash whatever the
  // earlier calls did to it. 16384 has its low 14 bits clear, which asks for a fresh hash, while
  // 16384 + 5 below stores 5.
  uint32_t before = lastHash;
  PrimOutcome fresh = callPrimitive(1062, q, {si(16384)});
  EXPECT_TRUE(answered(fresh, si((int32_t)((before + 10125) & 0x3fff))));
  EXPECT_EQ(hdr(q)->flags & fGCSpecial, fGCSpecial);
  EXPECT_TRUE(answered(callPrimitive(1062, q, {si(16384 + 5)}), si(5)));
  EXPECT_TRUE(failedWith(callPrimitive(1062, si(3), {si(1)}), err(pfWrongClass)));
  EXPECT_TRUE(failedWith(callPrimitive(1062, q, {nilOop()}), err(pfBadArgument)));
  // The refused nil argument left the stored hash at 5.
  EXPECT_TRUE(answered(callPrimitive(75, q), si(5)));
}

TEST_F(ObjectPrims, Immutability) {
  Oop o = byteString("abc");
  // Rows run in order on the same o. 1063 and 176 ask for the state; 1064 and 177 set it and
  // answer the state before the call. 176 and 177 take the object as an argument, so a failing 177
  // reports two arguments and a failing 1064 one. The 177 row on o answers false, which also shows
  // that the refused 1064 with nil changed nothing.
  struct Case {
    uint32_t prim;
    Oop receiver;
    std::vector<Oop> args;
    bool failed;
    Oop value;
    uint32_t failArgs;
  } cases[] = {
      {1063, si(1), {}, false, trueOop(), 0},
      {1063, o, {}, false, falseOop(), 0},
      {176, nilOop(), {chr(3)}, false, trueOop(), 0},
      {1064, o, {trueOop()}, false, falseOop(), 0},   // former state
      {1063, o, {}, false, trueOop(), 0},
      {1064, o, {trueOop()}, false, trueOop(), 0},
      {1064, o, {falseOop()}, false, trueOop(), 0},
      {1063, o, {}, false, falseOop(), 0},
      {1064, si(5), {trueOop()}, false, trueOop(), 0},  // immediates are immutable already
      {1064, si(5), {falseOop()}, true, err(pfWrongClass), 1},
      {1064, o, {nilOop()}, true, err(pfBadArgument), 1},
      {177, nilOop(), {o, trueOop()}, false, falseOop(), 0},
      {176, nilOop(), {o}, false, trueOop(), 0},
      {177, nilOop(), {chr(1), falseOop()}, true, err(pfWrongClass), 2},
      {177, nilOop(), {o, si(1)}, true, err(pfBadArgument), 2},
  };
  for (const Case &c : cases) {
    PrimOutcome out = c.args.size() == 0   ? callPrimitive(c.prim, c.receiver)
                      : c.args.size() == 1 ? callPrimitive(c.prim, c.receiver, {c.args[0]})
                                           : callPrimitive(c.prim, c.receiver, {c.args[0], c.args[1]});
    EXPECT_EQ(out.failed, c.failed) << c.prim;
    EXPECT_EQ(out.value, c.value) << c.prim;
    if (c.failed) {
      EXPECT_EQ(out.failNumArgs, c.failArgs) << c.prim;
    }
  }
  // A dead frame-bound context needs no frame: it becomes stable on the way.
  ObjectHeader *dead = allocInOldSpace(hybridMethodContextClassWord, 0, 24, flagsPointers, nilOop(), 1);
  // The Character 0 in both the pc and the sender slot makes this context a dead one, with no
  // frame behind it.
  slotsOf(dead)[ctxPc] = chr(0);
  slotsOf(dead)[ctxSender] = chr(0);
  EXPECT_TRUE(answered(callPrimitive(1064, oopOf(dead), {trueOop()}), falseOop()));
  // The marker in the class word has been replaced by the real class, as for any stable context.
  EXPECT_EQ(dead->classWord, sysOop(methodContextClassX));
  EXPECT_TRUE(isImmutableObj(dead));
}

// The shapes that a class change accepts and refuses.
TEST_F(ObjectPrims, ChangeClassChecksShapes) {
  // The number in a format is the count of fixed slots. A fixed class needs exactly that many, so
  // 3 slots do not fit Four; an indexable class needs at least that many, so 3 slots fit Two.
  Oop four = bootMakeClass("Four", bootClasses.object, cfPointers | 4);
  Oop three = bootMakeClass("Three", bootClasses.object, cfPointers | 3);
  Oop indexable2 = bootMakeClass("Two", bootClasses.object, cfPointers | cfIndexable | 2);
  Oop weak = bootMakeClass("Weak", bootClasses.object, cfPointers | cfIndexable | cfWeak | 1);
  Oop eph = bootMakeClass("Eph", bootClasses.object, cfPointers | cfEphemeron | 3);
  Oop bytes = bootMakeClass("Bytes", bootClasses.object, cfIndexable);
  // These build a new object at each use, because a successful change would alter an object shared
  // between rows.
  auto pointers3 = [&] { return objectOfClass(three, {si(1), si(2), si(3)}); };
  // The class is the plain Three; only the header flags make this an ephemeron. Moving it to Three
  // therefore succeeds and has to clear those flags.
  auto ephemeron3 = [&] { return objectOfClass(three, {si(1), si(2), si(3)}, flagsPointers | fGCSpecial | fEphemeronNotWeak); };
  auto bytes3 = [&] { return byteArray({1, 2, 3}); };
  Oop frameBound = oopOf(allocInOldSpace(hybridMethodContextClassWord, 0, 24, flagsPointers, nilOop(), 1));
  // specialBits is what must remain under fWeakMask after a successful change; it is compared only
  // for objects with pointers.
  struct Case {
    const char *what;
    Oop cls;
    Oop object;
    Oop failure;  // 0: succeeds
    uint32_t specialBits;
  } cases[] = {
      {"3 slots into a fixed class of 4", four, pointers3(), err(pfBadArgument), 0},
      {"3 slots into a fixed class of 3", three, pointers3(), 0, 0},
      {"3 slots into an indexable class of 2", indexable2, pointers3(), 0, 0},
      {"an ephemeron into an indexable class", indexable2, ephemeron3(), err(pfBadArgument), 0},
      {"an ephemeron into a fixed class of 3", three, ephemeron3(), 0, 0},
      {"pointers into an indexable weak class", weak, pointers3(), 0, fGCSpecial},
      {"pointers into an ephemeron class", eph, pointers3(), 0, fGCSpecial | fEphemeronNotWeak},
      {"pointers into a byte class", bytes, pointers3(), err(pfBadArgument), 0},
      {"bytes into a byte class", bytes, bytes3(), 0, 0},
      {"bytes into a pointer class", indexable2, bytes3(), err(pfBadArgument), 0},
      {"an immediate", three, si(3), err(pfBadArgument), 0},
      {"a frame-bound context", sysOop(methodContextClassX), frameBound, err(pfBadArgument), 0},
      {"a receiver that is no class", si(3), pointers3(), err(pfWrongClass), 0},
      {"SmallInteger, whose instances are immediates", sysOop(smallIntegerClassX), objectOfClass(four, {}),
       err(pfWrongClass), 0},
      {"Character, whose instances are immediates", sysOop(characterClassX), objectOfClass(four, {}),
       err(pfWrongClass), 0},
  };
  for (const Case &c : cases) {
    // Immediates have no header to read, so 0 stands for them and skips the check that a refused
    // change kept the class word.
    Oop before = isHeapOop(c.object) ? hdr(c.object)->classWord : 0;
    // 536 has the class as receiver and the object as argument, and answers the class. 535 below
    // has the object as receiver and answers it.
    PrimOutcome out = callPrimitive(536, c.cls, {c.object});
    if (c.failure) {
      EXPECT_TRUE(failedWith(out, c.failure)) << c.what;
      if (before) {
        EXPECT_EQ(hdr(c.object)->classWord, before) << c.what;
      }
    } else {
      EXPECT_TRUE(answered(out, c.cls)) << c.what;
      EXPECT_EQ(hdr(c.object)->classWord, c.cls) << c.what;
      if (hasPointers(hdr(c.object))) {
        EXPECT_EQ(hdr(c.object)->flags & fWeakMask, c.specialBits) << c.what;
      }
    }
  }

  // 535 takes the class, and the GC-special bits, of a model object.
  Oop model = objectOfClass(weak, {si(0), si(0), si(0)}, flagsWeakPointers);
  // Kept in a variable because the refusals below use it again, by then as a weak object.
  Oop o = pointers3();
  EXPECT_TRUE(answered(callPrimitive(535, o, {model}), o));
  EXPECT_EQ(hdr(o)->classWord, weak);
  EXPECT_TRUE(isWeak(hdr(o)));
  struct Refusal {
    const char *what;
    Oop object, model, failure;
  } refusals[] = {
      {"an immediate receiver", si(1), model, err(pfWrongClass)},
      {"a frame-bound receiver", frameBound, model, err(pfWrongClass)},
      {"an immediate model", o, chr(1), err(pfBadArgument)},
      {"a frame-bound model", o, frameBound, err(pfBadArgument)},
      {"pointers after bytes", o, bytes3(), err(pfBadArgument)},
      {"bytes after pointers", bytes3(), model, err(pfBadArgument)},
      {"another word count, fixed class", objectOfClass(three, {si(1), si(2)}), pointers3(), err(pfBadArgument)},
      {"an ephemeron after an indexable model", ephemeron3(), model, err(pfBadArgument)},
  };
  for (const Refusal &r : refusals) EXPECT_TRUE(failedWith(callPrimitive(535, r.object, {r.model}), r.failure)) << r.what;
  // Any byte object takes any byte class.
  Oop s = byteString("ab");
  // The model has three bytes and s has two: byte lengths need not agree.
  EXPECT_TRUE(answered(callPrimitive(535, s, {bytes3()}), s));
  EXPECT_EQ(hdr(s)->classWord, sysOop(byteArrayClassX));
}

TEST_F(ObjectPrims, ChangeClassOfImmutablePermAndOldObjects) {
  Oop three = bootMakeClass("Three", bootClasses.object, cfPointers | 3);
  // Same shape as Three, so nothing but immutability can make the changes of frozen fail.
  Oop other = bootMakeClass("Other", bootClasses.object, cfPointers | 3);
  Oop frozen = objectOfClass(three, {si(1), si(2), si(3)}, flagsPointers | fImmutable);
  EXPECT_TRUE(failedWith(callPrimitive(536, other, {frozen}), err(pfImmutable)));
  EXPECT_TRUE(failedWith(callPrimitive(535, frozen, {objectOfClass(other, {si(1), si(2), si(3)})}), err(pfImmutable)));
  EXPECT_EQ(hdr(frozen)->classWord, three);

  // A perm object that takes an old class enters the oldRt; an old object
  // that takes a new class enters the rt.
  // A perm object of a perm class refers to no old object yet.
  ObjectHeader *permClass = bootAllocPerm(classOf(three), 16, flagsPointers, si(0));
  ASSERT_NE(permClass, nullptr);
  // The format must say 3 fixed slots, to match the 12-byte body of the instance allocated next.
  slotsOf(permClass)[classFormatSlot] = si(cfPointers | 3);
  ObjectHeader *perm = bootAllocPerm(oopOf(permClass), 12, flagsPointers, si(0));
  ASSERT_NE(perm, nullptr);
  EXPECT_FALSE(isInOldRt(perm));
  EXPECT_TRUE(answered(callPrimitive(536, three, {oopOf(perm)}), three));
  EXPECT_TRUE(isInOldRt(perm));
  EXPECT_EQ(heapProblems(), "");

  // A copy of Three's slots, format included, gives a usable class in new space. The slots of old
  // hold SmallIntegers, so its new class word alone must bring it into the rt.
  Oop newClass = objectOfClass(classOf(three), slotValues(three));
  Oop old = oldObjectOfClass(three, {si(1), si(2), si(3)});
  EXPECT_FALSE(isInRt(hdr(old)));
  EXPECT_TRUE(answered(callPrimitive(536, newClass, {old}), newClass));
  EXPECT_TRUE(isInRt(hdr(old)));
  EXPECT_EQ(heapProblems(), "");
  // The scavenge that follows keeps the class alive through the rt.
  ASSERT_EQ(flushEden(), 1);
  EXPECT_EQ(heapProblems(), "");
  // Reached through old's class word, since newClass may still hold the address from before the
  // scavenge.
  EXPECT_EQ(slotsOf(hdr(hdr(old)->classWord))[classFormatSlot], si(cfPointers | 3));
}

// Making a context immutable that is bound to a live frame: the primitive
// commits, makes the context stable and answers from its own activation. The
// frame lies on a page of its own (an activation that is frozen can no
// longer be resumed, so it must not be on the primitive's return path).
class LiveContextImmutability : public NativePrimTest {};

TEST_F(LiveContextImmutability, AContextOfALiveFrameBecomesStableAndImmutable) {
  StackPage *runPage = currentStack;
  FrameSpec f;
  f.receiver = si(1);
  f.args = {si(2)};
  f.temps = {si(3)};
  f.operands = {si(4)};
  Oop context = liveContextOnOwnPage(f);
  // Without a live frame the call below would only repeat the dead context case.
  ASSERT_TRUE(isLiveHybrid(context));

  PrimOutcome out = runPrim(177, nilOop(), {context, trueOop()});
  EXPECT_TRUE(answered(out, falseOop()));
  EXPECT_FALSE(isHybridContext(context));
  EXPECT_TRUE(isImmutableObj(hdr(context)));
  // The receiver given to the frame is now found in the context's own slot.
  EXPECT_EQ(contextSlots(context)[ctxReceiver], si(1));
  EXPECT_EQ(currentStack, runPage);
  // Asked again: already immutable, and no frame is involved.
  EXPECT_TRUE(answered(runPrim(1064, context, {trueOop()}), trueOop()));
  // The answer is the former state, true, although this call makes the context mutable again.
  EXPECT_TRUE(answered(runPrim(1064, context, {falseOop()}), trueOop()));
  EXPECT_FALSE(isImmutableObj(hdr(context)));
}

}  // namespace
