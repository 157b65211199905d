// Registered named objects (primitives 140-142) and the environment
// primitives (302, 340, 341, 400, 401).
#include <gtest/gtest.h>

#include <unistd.h>

#include "ext/exConvert.h"
#include "ext/exEnviron.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmImage.h"
#include "mman/mmKernelNamed.h"
#include "mman/mmScavenge.h"
#include "servicesFixture.h"

namespace {

// Records of the kinds that no engine record has, for the tests.
int testSlot = 0;
int testInt = 0;
int constSetterCalls = 0;
// Answering 0 raises no objection, so the write goes on to the step for the record's kind. The
// count shows whether the setter was reached even when that step refuses.
Oop countingSetter(Oop, RegisteredNamedObject *) {
  constSetterCalls++;
  return 0;
}
// The value word of this record is itself the storage: it starts at 0, which reads as nil, and
// receives a registry index on the first write.
RegisteredNamedObject slotValueRecord = namedObject("testSlotValue", rnSlotValue, namedValue(0), regSemaphoreOrNil);
RegisteredNamedObject flagValueRecord = namedObject("testFlagValue", rnFlagValue, namedValue(1), regNop);
RegisteredNamedObject intVariableRecord = namedObject("testIntVariable", rnIntVariable, &testInt, regOopIntVar);
// A null setter makes the record unwritable before its kind is even considered, unlike testConst,
// whose setter runs first.
RegisteredNamedObject intValueRecord = namedObject("testIntValue", rnIntValue, namedValue(-7), nullptr);
RegisteredNamedObject constRecord = namedObject("testConst", rnConstString, (void *)"constant", countingSetter);
RegisteredNamedObject slotVariableRecord = namedObject("testSlotVariable", rnSlotVariable, &testSlot, regNop);

// Runs each test against the full table of named objects. The records write straight into engine
// globals, so the fixture saves those globals, sets known starting values and puts them back
// afterwards.
class NamedObjects : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The records are globals and SetUp runs for each test; adding a record that is already in the
    // table changes nothing, so repeating this is harmless.
    for (RegisteredNamedObject *r : {&slotValueRecord, &flagValueRecord, &intVariableRecord, &intValueRecord,
                                     &constRecord, &slotVariableRecord})
      addRegisteredNamedObject(r);
    addKernelNamedObjects();
    addHeraldStringNamedObject();
    savedImageFilename = imageFilename;
    // Set directly and not through a record, so imageName reads this text while the raw
    // imageFilename view still answers nil.
    imageFilename = "command-line.im";
    savedHerald = viHeraldString;
    savedIEEE = IEEEInfNaN;
    savedPersistIEEE = persistIEEEInfNaN;
    savedShowHerald = persistShowHerald;
    testSlot = 0;
    testInt = 0;
    constSetterCalls = 0;
    acceptQuitEvents = 0;
  }
  void TearDown() override {
    imageFilename = savedImageFilename;
    // With the capacity at 0 the record no longer claims bytes written by a test, and
    // imageFilename reads as nil again for the next one.
    findRegisteredNamedObject("imageFilename")->capacity = 0;
    // The extra byte copies the terminator, without which the tail of a longer test herald would
    // remain visible.
    memcpy(viHeraldString, savedHerald.data(), savedHerald.size() + 1);
    IEEEInfNaN = savedIEEE;
    persistIEEEInfNaN = savedPersistIEEE;
    persistShowHerald = savedShowHerald;
    // The hooks point at lambdas that count calls for one test; left in place they would also act
    // on later ones.
    mapAllNPCsHook = nullptr;
    reInitNMethodsHook = nullptr;
    ServicesTest::TearDown();
  }
  PrimOutcome read(Oop name) { return callPrimitive(141, nilOop(), {name}); }
  Oop readOk(const char *name) {
    PrimOutcome out = read(string(name));
    EXPECT_FALSE(out.failed) << name;
    return out.value;
  }
  // The value comes before the name in the argument list of primitive 140, while primitive 141
  // takes the name alone.
  PrimOutcome write(const char *name, Oop value) { return runPrimitive(140, receiver, {value, string(name)}); }
  // A successful write answers the receiver, not the value written, so both the failure flag and
  // the answer are checked.
  void expectWritten(const char *name, Oop value) {
    PrimOutcome out = write(name, value);
    EXPECT_FALSE(out.failed) << name << " failed with " << (int32_t)out.value;
    EXPECT_EQ(out.value, receiver) << name;
  }
  // On failure the answer holds the encoded failure kind, which separates a refusal by the setter
  // from a refusal by the record's kind.
  void expectRefused(const char *name, Oop value, int kind) {
    PrimOutcome out = write(name, value);
    EXPECT_TRUE(out.failed) << name;
    EXPECT_EQ(out.value, failure(kind)) << name;
  }

  // Primitive 140 called from a method that is itself called from a method
  // (the catcher), so that both frames may become contexts and be resumed:
  // the catcher hands the answer to the runner instead of returning.
  PrimOutcome writeFromCatcher(const char *name, Oop value) {
    // Each hand-built method gets its own four-slot pointer object in old space to stand as its
    // method oop.
    auto methodOop = [] { return oopOf(allocInOldSpace(sysOop(arrayClassX), 0, 4, flagsPointers, nilOop(), 0)); };
    HandMethodSpec ps;
    ps.args = 2;
    ps.hasPrimitive = true;
    ps.primitive.function = getPrimEntry(140)->function;
    ps.method = methodOop();
    // This body is the fallback that runs when the primitive fails: it raises handFailed and moves
    // the word on top of the stack, the failure value, into EBX as the answer.
    HandMethod p = buildHandMethod(ps, [](Emitter &e, const HandMethod &hm) {
      movRI(e, rEAX, 1);
      movAR(e, (uint32_t)(uintptr_t)&handFailed, rEAX);
      movRM(e, rEBX, rESP, 0);
      emitHandReturn(e, hm.args);
    });
    HandMethodSpec cs;
    cs.method = methodOop();
    // The oops are fetched into locals first because the lambda captures by value; naming the
    // member receiver inside it would capture the fixture pointer instead.
    Oop nameOop = string(name), rcvr = receiver;
    HandMethod c = buildHandMethod(cs, [=](Emitter &e, const HandMethod &) {
      // Calling convention of the send: receiver in EBX, first argument (the value) in ESI, second
      // (the name) in EDI, matching the argument order used by write.
      movRI(e, rEBX, rcvr);
      movRI(e, rESI, value);
      movRI(e, rEDI, nameOop);
      callAbs(e, handEntry(p.nm));
      emitExitToRunner(e);
    });
    // Only the failure path stores to handFailed, so it has to be cleared before the run or an
    // earlier failure would be reported again.
    handFailed = 0;
    Oop answer = runNative(handEntry(c.nm), nilOop());
    return {handFailed != 0, answer};
  }

  // A SmallInteger that no test writes as a value, so an answer equal to it can only be the
  // receiver.
  Oop receiver = smi(77);
  const char *savedImageFilename = nullptr;
  std::string savedHerald;
  int savedIEEE = 0, savedPersistIEEE = 0, savedShowHerald = 0;
};

TEST_F(NamedObjects, EachKindReads) {
  Oop registry = sysOopRegistryOop;
  // 2^30 lies beyond the SmallInteger range, so reading testInt has to allocate a large integer.
  Oop large = cSignedToOop(1u << 30, 0);
  testInt = 1 << 30;
  struct {
    const char *name;
    std::string text;  // expected string, or empty for the object below
    Oop object;
  } cases[] = {
      {"ISA", "IA32", 0},
      {"moniker", "linux86", 0},
      {"structLayoutAlgorithm", "twoFourLayout", 0},
      {"imageName", "command-line.im", 0},
      {"imageFilename", "", nilOop()},  // nil until the image writes it
      {"ScavengeSemaphore", "", nilOop()},
      {"sysOopRegistry", "", registry},
      {"acceptQuitEvents", "", falseOop()},
      {"testSlotValue", "", nilOop()},
      {"testFlagValue", "", trueOop()},
      {"testIntValue", "", smi(-7)},
      {"testConst", "constant", 0},
  };
  for (const auto &c : cases) {
    Oop value = readOk(c.name);
    // An object of 0 marks a row that expects text. Nil and false are real oops here, so they can
    // be listed as expected objects.
    if (c.object) {
      EXPECT_EQ(value, c.object) << c.name;
    } else {
      EXPECT_EQ(textOf(value), c.text) << c.name;
      EXPECT_EQ(classOf(value), sysOop(platformStringClassX)) << c.name;
    }
  }
  Oop bigInt = readOk("testIntVariable");
  ASSERT_TRUE(isHeapOop(bigInt));
  // Two large integers of equal value are separate objects, so class and bytes are compared in
  // place of identity.
  EXPECT_EQ(classOf(bigInt), classOf(large));
  EXPECT_EQ(textOf(bigInt), textOf(large));
}

TEST_F(NamedObjects, NamesAreExactBytesOfAnyByteObject) {
  // A Symbol works as a name because the lookup compares bytes and does not ask for a particular
  // string class.
  EXPECT_EQ(textOf(callPrimitive(141, nilOop(), {symbol("ISA")}).value), "IA32");
  struct {
    const char *what;
    Oop name;
    int kind;
  } cases[] = {
      {"other case", string("isa"), pfUnknownName},
      {"a prefix", string("IS"), pfUnknownName},
      {"a SmallInteger", smi(3), pfBadArgument},
      {"an Array", newArray(1), pfBadArgument},
  };
  // Reading and writing share the same name checks, so each bad name must give the same failure
  // kind through both primitives.
  for (const auto &c : cases) {
    PrimOutcome out = read(c.name);
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.value, failure(c.kind)) << c.what;
    out = runPrimitive(140, receiver, {nilOop(), c.name});
    EXPECT_EQ(out.value, failure(c.kind)) << c.what;
  }
}

TEST_F(NamedObjects, WritesGoThroughTheSetterThenByKind) {
  expectWritten("acceptQuitEvents", trueOop());
  EXPECT_EQ(acceptQuitEvents, 1);
  EXPECT_EQ(readOk("acceptQuitEvents"), trueOop());
  // The setter accepts only Booleans here, and its refusal must come before the variable is
  // touched, as the unchanged 1 shows.
  expectRefused("acceptQuitEvents", smi(1), pfWrongClass);
  EXPECT_EQ(acceptQuitEvents, 1);

  expectWritten("testIntVariable", smi(-12));
  EXPECT_EQ(testInt, -12);
  expectRefused("testIntVariable", nilOop(), pfBadArgument);

  expectWritten("showHerald", falseOop());
  EXPECT_EQ(persistShowHerald, 0);

  // A write serves the requests that are pending.
  static int polls;
  // Being static, the counter can be used by a lambda without captures, which is what a plain
  // handler needs.
  polls = 0;
  userPollHandler = [] { polls++; };
  setRequest(reqUserPoll);
  expectWritten("acceptQuitEvents", falseOop());
  userPollHandler = nullptr;
  EXPECT_EQ(polls, 1);
  // Serving the request must also clear it, otherwise the next poll would run the handler a second
  // time.
  EXPECT_FALSE(isRequested(reqUserPoll));

  // Read-only kinds: the setter runs, then the write is refused.
  expectRefused("testConst", smi(1), pfUnsupported);
  // The count of 1 proves the order: the setter was called, and the refusal came afterwards from
  // the kind.
  EXPECT_EQ(constSetterCalls, 1);
  expectRefused("ISA", string("x86"), pfUnsupported);
  expectRefused("testFlagValue", falseOop(), pfUnsupported);
  // No setter: refused before anything runs.
  expectRefused("sysOopRegistry", newArray(2), pfUnsupported);
  expectRefused("testIntValue", smi(1), pfUnsupported);
  EXPECT_EQ(readOk("sysOopRegistry"), sysOopRegistryOop);
}

TEST_F(NamedObjects, SlotKindsTakeARegistrySlotOnceAndReuseIt) {
  Oop first = newSemaphore(), second = newSemaphore();
  // -1 means that no registry slot has been taken yet; the first write takes one past the fixed
  // slots.
  EXPECT_EQ(scavengeSemaphoreX, -1);
  expectWritten("ScavengeSemaphore", first);
  int slot = scavengeSemaphoreX;
  EXPECT_GE(slot, fixedSysOopSlots);
  EXPECT_EQ(sysOop(slot), first);
  EXPECT_EQ(readOk("ScavengeSemaphore"), first);
  scavengeNewSpace();  // the scavenger signals it
  // With no process waiting, the signal is kept as an excess signal, which makes the scavenger's
  // action visible.
  EXPECT_EQ(excessSignals(first), 1);
  expectWritten("ScavengeSemaphore", second);
  EXPECT_EQ(scavengeSemaphoreX, slot);
  EXPECT_EQ(sysOop(slot), second);
  expectWritten("ScavengeSemaphore", nilOop());
  // Writing nil empties the slot but keeps it assigned, so later writes do not use up further
  // registry slots.
  EXPECT_EQ(scavengeSemaphoreX, slot);
  EXPECT_EQ(sysOop(slot), nilOop());
  expectRefused("ScavengeSemaphore", string("no"), pfWrongClass);
  // A subclass instance is no Semaphore for this setter.
  Oop subclass = bootMakeClass("MySemaphore", sysOop(semaphoreClassX), cfPointers | 3);
  expectRefused("ScavengeSemaphore", newSemaphore(subclass), pfWrongClass);

  // The slot in the record's value word.
  expectWritten("testSlotValue", first);
  // For this kind the index is stored in the record itself, not in a separate variable, so the
  // record has to be inspected to see that the slot is reused.
  int valueSlot = (int)namedValueWord(&slotValueRecord);
  EXPECT_GE(valueSlot, fixedSysOopSlots);
  EXPECT_EQ(readOk("testSlotValue"), first);
  expectWritten("testSlotValue", second);
  EXPECT_EQ((int)namedValueWord(&slotValueRecord), valueSlot);
  EXPECT_EQ(readOk("testSlotValue"), second);

  // Any object, when the setter lets it through.
  expectWritten("testSlotVariable", smi(5));
  EXPECT_EQ(readOk("testSlotVariable"), smi(5));
}

TEST_F(NamedObjects, ImageFilenameBytesAndImageNameShareTheVariable) {
  expectWritten("imageFilename", string("raw.im"));
  EXPECT_EQ(textOf(readOk("imageFilename")), "raw.im");
  // The C string view of the same variable ends where the bytes end.
  EXPECT_STREQ(imageFilename, "raw.im");
  // Both names read one C variable, so a write through the raw view shows up here at once.
  EXPECT_EQ(textOf(readOk("imageName")), "raw.im");
  // A Symbol is refused as a value although it is accepted as a name: the setter checks the class,
  // not just for bytes.
  expectRefused("imageFilename", symbol("sym.im"), pfWrongClass);
  expectRefused("imageFilename", smi(3), pfWrongClass);

  // A new name through imageName: the raw view no longer describes it.
  expectWritten("imageName", string("other.im"));
  EXPECT_STREQ(imageFilename, "other.im");
  EXPECT_EQ(readOk("imageFilename"), nilOop());
  expectRefused("imageName", newArray(1), pfWrongClass);
  expectWritten("imageName", nilOop());
  // Nil clears the C variable to a null pointer, and a null pointer in turn reads back as nil.
  EXPECT_EQ(imageFilename, nullptr);
  EXPECT_EQ(readOk("imageName"), nilOop());

  expectWritten("imageFilename", string("again.im"));
  expectWritten("imageFilename", nilOop());
  EXPECT_EQ(imageFilename, nullptr);
  EXPECT_EQ(readOk("imageFilename"), nilOop());
}

TEST_F(NamedObjects, TheHeraldStringHoldsAtMost100Characters) {
  // Exactly 100 characters is the largest herald accepted; 101 is refused whole, not cut short,
  // and the previous text stays.
  std::string hundred(100, 'h');
  expectWritten("heraldString", string(hundred.c_str()));
  EXPECT_EQ(std::string(viHeraldString), hundred);
  EXPECT_EQ(textOf(readOk("heraldString")), hundred);
  expectRefused("heraldString", string(std::string(101, 'x').c_str()), pfBadArgument);
  EXPECT_EQ(std::string(viHeraldString), hundred);
  expectWritten("heraldString", string("short"));
  EXPECT_STREQ(viHeraldString, "short");
  expectWritten("heraldString", nilOop());
  EXPECT_STREQ(viHeraldString, "");
  // Nil stores an empty herald, so unlike imageName it reads back as an empty string and not as
  // nil.
  EXPECT_EQ(textOf(readOk("heraldString")), "");
}

int mapCalls, flushCalls;
bool framesLeft;

TEST_F(NamedObjects, TheFloatingPointModeChangesWithEveryFrameMadeStable) {
  // Starting from 0 makes the write of true a real change of mode, which is what triggers the
  // mapping and flushing.
  IEEEInfNaN = persistIEEEInfNaN = 0;
  // Every frame is a context by the time the pcs are mapped.
  mapAllNPCsHook = [] {
    mapCalls++;
    // Samples the stack at the moment of mapping; a null currentStack means no native frame is
    // left whose pc could go stale.
    framesLeft = currentStack != nullptr;
    return 1;
  };
  reInitNMethodsHook = [] { flushCalls++; };
  mapCalls = flushCalls = 0;
  // Starts as true so that the later check fails if the hook is never called.
  framesLeft = true;
  PrimOutcome out = writeFromCatcher("IEEEFloatingPointPrimitives", trueOop());
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.value, receiver);
  EXPECT_EQ(IEEEInfNaN, 1);
  EXPECT_EQ(persistIEEEInfNaN, 1);
  EXPECT_EQ(mapCalls, 1);
  EXPECT_FALSE(framesLeft);
  // Compiled methods are flushed once, after the mapping succeeded; the failing write further down
  // leaves this count at 1.
  EXPECT_EQ(flushCalls, 1);
  // The temporary registry slot must be nil again on success and on failure alike, or it would
  // keep its object alive.
  EXPECT_EQ(sysOop(temp1RegisteredOopX), nilOop());
  EXPECT_EQ(readOk("IEEEFloatingPointPrimitives"), trueOop());

  expectRefused("IEEEFloatingPointPrimitives", smi(0), pfWrongClass);
  EXPECT_EQ(IEEEInfNaN, 1);

  // When the pcs cannot be mapped nothing changes and the write fails.
  mapAllNPCsHook = [] { return 0; };
  // Goes through the catcher again, since this failure too must come back to frames that were
  // turned into contexts.
  out = writeFromCatcher("IEEEFloatingPointPrimitives", falseOop());
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.value, failure(pfGeneric));
  EXPECT_EQ(IEEEInfNaN, 1);
  EXPECT_EQ(flushCalls, 1);
  EXPECT_EQ(sysOop(temp1RegisteredOopX), nilOop());
}

TEST_F(NamedObjects, TheNamesAreListedInTableOrder) {
  PrimOutcome out = callPrimitive(142, nilOop());
  ASSERT_FALSE(out.failed);
  ObjectHeader *names = hdr(out.value);
  // maxRegNameIndex is the index of the last record, so the array has one slot more than that.
  ASSERT_EQ(slotCount(names), (uint32_t)maxRegNameIndex + 1);
  const char *first[] = {"ISA", "moniker", "ScavengeSemaphore", "imageName", "imageFilename", "sysOopRegistry",
                         "acceptQuitEvents", "structLayoutAlgorithm"};
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(textOf(slotsOf(names)[i]), first[i]);
  // The first eight are pinned by literal name; this pass checks that the rest, including the
  // records added by SetUp, follow the table one for one.
  for (int i = 0; i <= maxRegNameIndex; i++) EXPECT_EQ(textOf(slotsOf(names)[i]), regNames[i]->name);
}

TEST_F(NamedObjects, ARecordIsAddedOnceAndThe33rdIsFatal) {
  int before = maxRegNameIndex;
  addRegisteredNamedObject(&constRecord);
  EXPECT_EQ(maxRegNameIndex, before);
  // The table already holds the engine's and the fixture's records, so adding as many new ones as
  // it has room for in total must overflow it.
  static RegisteredNamedObject extra[maxRegisteredNamedObjects];
  // The statement runs in a child process, so neither the exit nor the filled table affects this
  // one.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        for (RegisteredNamedObject &r : extra) {
          // All of these share one name, yet the overflow is still reached: a record counts as
          // already added by its identity, not by its name.
          r = namedObject("extra", rnIntValue, namedValue(0), nullptr);
          addRegisteredNamedObject(&r);
        }
      },
      testing::ExitedWithCode(9), "Fatal error: RegisteredObjectTable overflow");
}

// ---- The environment primitives.

using Environment = NamedObjects;

TEST_F(Environment, IdentificationBytes) {
  // The two ranges do not overlap, so swapped or shifted fields in the answer would show. viSig
  // must fill bytes 4 to 7 and vmThumb bytes 8 to 11.
  for (int i = 0; i < 4; i++) {
    viSig[i] = (uint8_t)(1 + i);
    vmThumb[i] = (uint8_t)(10 + i);
  }
  PrimOutcome out = callPrimitive(302, nilOop());
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(classOf(out.value), sysOop(byteArrayClassX));
  const uint8_t expected[12] = {172, 40, 76, 0xB0, 1, 2, 3, 4, 10, 11, 12, 13};
  ASSERT_EQ(byteSize(hdr(out.value)), 12u);
  EXPECT_EQ(memcmp(bytesOf(hdr(out.value)), expected, 12), 0);
}

// Builds a table of two-byte codes that is the identity only below 128. Higher entries are shifted
// by 0x100, so entry 200 holds 456 and the table can be told from the default one.
Oop identityTable(uint32_t codes) {
  ObjectHeader *t = allocZeroedBytes(sysOop(twoByteStringClassX), 2 * codes, flagsBytes);
  for (uint32_t i = 0; i < codes; i++) {
    uint16_t code = (uint16_t)(i == 0 ? 0 : (i < 128 ? i : 0x100 + i));
    memcpy(bytesOf(t) + 2 * i, &code, 2);
  }
  return oopOf(t);
}

TEST_F(Environment, TheStringEncodingIsReadAndInstalled) {
  PrimOutcome out = callPrimitive(340, nilOop());
  ASSERT_FALSE(out.failed);
  ObjectHeader *pair = hdr(out.value);
  ASSERT_EQ(slotCount(pair), 2u);
  EXPECT_EQ(textOf(slotsOf(pair)[0]), "ISO8859L1");
  EXPECT_EQ(classOf(slotsOf(pair)[0]), sysOop(byteStringClassX));
  Oop codes = slotsOf(pair)[1];
  EXPECT_EQ(classOf(codes), sysOop(twoByteStringClassX));
  // 256 codes of two bytes each; before any installation, code i stands for itself.
  ASSERT_EQ(byteSize(hdr(codes)), 512u);
  for (int i = 0; i < 256; i++) {
    uint16_t code;
    memcpy(&code, bytesOf(hdr(codes)) + 2 * i, 2);
    ASSERT_EQ(code, i);
  }

  // Each row breaks one requirement: 255 entries are one too few, 256 one-byte characters have the
  // right count but the wrong width, and the last has a receiver whose instances hold no bytes.
  Oop byteString = sysOop(byteStringClassX);
  struct {
    const char *what;
    Oop receiver, table;
    int kind;
  } refused[] = {
      {"a short table", byteString, identityTable(255), pfBadArgument},
      {"a ByteString table", byteString, string(std::string(256, 'a').c_str()), pfBadArgument},
      {"a receiver of Arrays", sysOop(arrayClassX), identityTable(256), pfBadReceiver},
  };
  for (const auto &c : refused) {
    PrimOutcome r = callPrimitive(341, c.receiver, {c.table});
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.value, failure(c.kind)) << c.what;
  }
  PrimOutcome installed = callPrimitive(341, byteString, {identityTable(256)});
  EXPECT_FALSE(installed.failed);
  EXPECT_EQ(installed.value, byteString);
  // Installing an encoding moves platform strings to a class index of their own, apart from plain
  // byte strings.
  EXPECT_NE(platformStringClassX, byteStringClassX);
  uint8_t b;
  // The inverse mapping has to follow the new table: code 456 was placed at entry 200, so 200
  // comes back.
  EXPECT_TRUE(charCodeToPlatformByte(0x100 + 200, &b));
  EXPECT_EQ(b, 200);
}

TEST_F(Environment, TheErrorCodesAreCopiedBothWays) {
  Oop codes = sysOop(primErrorCodesX);
  PrimOutcome out = callPrimitive(400, nilOop());
  ASSERT_FALSE(out.failed);
  // The answer must be a copy; handing out the live table would let image code change the error
  // codes without primitive 401.
  EXPECT_NE(out.value, codes);
  ASSERT_EQ(byteSize(hdr(out.value)), byteSize(hdr(codes)));
  EXPECT_EQ(memcmp(bodyOf(hdr(out.value)), bodyOf(hdr(codes)), byteSize(hdr(codes))), 0);

  auto table = [](uint32_t n) {
    ObjectHeader *a = allocVSObj(sysOop(arrayClassX), n);
    // Entry i holds -100 - i, so an entry read back later tells both its table and its index.
    for (uint32_t i = 0; i < n; i++) slotsOf(a)[i] = smallIntegerOop(-100 - (int)i);
    return oopOf(a);
  };
  Oop bytes = oopOf(allocVSObj(sysOop(byteArrayClassX), 200));
  // 26 entries is one short of the minimum. The 200-byte object is large enough in size but holds
  // no pointers, so the kind of object has to be checked too.
  for (Oop refused : {table(26), bytes, smi(3)}) {
    PrimOutcome r = callPrimitive(401, nilOop(), {refused});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.value, failure(pfBadArgument));
    EXPECT_EQ(sysOop(primErrorCodesX), codes);
  }
  Oop accepted = table(27);
  PrimOutcome r = callPrimitive(401, smi(5), {accepted});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.value, smi(5));
  EXPECT_NE(sysOop(primErrorCodesX), accepted);  // a copy
  // Reads the last of the 27 entries, -100 - 26, which shows that the copy is complete and is the
  // table now in use.
  EXPECT_EQ(PrimitiveErrorCodes(26), smallIntegerOop(-126));
}

}  // namespace

// Start-up keeps an image's own table of 27 entries or more and replaces a
// smaller one (26 entries), nil or a byte object with the 37 SmallIntegers.
TEST(StartUpErrorCodes, TheImagesTableNeedsMoreThan26Entries) {
  // No fixture is used here, so the test boots object memory itself and must release it at the
  // end.
  ASSERT_TRUE(bootObjectMemory(SpaceSizes()));
  auto table = [](uint32_t n) {
    ObjectHeader *a = allocVSObj(sysOop(arrayClassX), n);
    for (uint32_t i = 0; i < n; i++) slotsOf(a)[i] = smallIntegerOop(-100 - (int)i);
    return oopOf(a);
  };
  struct Case {
    const char *what;
    Oop installed;
    bool kept;
  };
  const Case cases[] = {
      {"27 entries", table(27), true},
      {"26 entries", table(26), false},
      {"nil", nilOop(), false},
      {"a byte object", oopOf(allocVSObj(sysOop(byteArrayClassX), 200)), false},
  };
  for (const Case &c : cases) {
    // Puts the candidate where a loaded image would have its table, so that the start-up step
    // finds it there.
    registerSysOop(c.installed, primErrorCodesX);
    installDefaultErrorCodes();
    Oop now = sysOop(primErrorCodesX);
    if (c.kept) {
      EXPECT_EQ(now, c.installed) << c.what;
      // A kept table is judged by identity alone; the checks below apply only to replacements.
      continue;
    }
    ASSERT_TRUE(isHeapOop(now) && hasPointers(hdr(now))) << c.what;
    EXPECT_EQ(slotCount(hdr(now)), 37u) << c.what;
    // Default entry i is -(i + 1), so index 0 gives -1 and index 36 gives -37.
    EXPECT_EQ(PrimitiveErrorCodes(0), smallIntegerOop(-1)) << c.what;
    EXPECT_EQ(PrimitiveErrorCodes(36), smallIntegerOop(-37)) << c.what;
  }
  releaseBootMemory();
}
