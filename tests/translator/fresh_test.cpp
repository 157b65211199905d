// Fresh objects: `self new` answered at the send site and setters that run
// without a frame on young receivers, against the ordinary sends: the same
// methods on the kernel with both on and both off make the same objects
// (class, slots, flags, space) and leave receivers of every kind (young,
// old, immutable) as the ordinary code leaves them, remembered-table bits
// included. Then: the site sends for a subclass with its own `new`, for a
// class whose format slot changed, with eden full, and once `new`'s method
// changed and was flushed.
#include "mman/mmAllocStress.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmVerify.h"
#include "stack/lookup.h"
#include "tran/nmZone.h"
#include "tran/tInternal.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #FPair instanceVariableNames: 'left right' classVariableNames: '' package: 'T'!\n"
    "FPair subclass: #FTriple instanceVariableNames: 'third' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #FWide instanceVariableNames: 'a b c d e f g h i j k l m n o p q' classVariableNames: '' "
    "package: 'T'!\n"
    "Object subclass: #FMaker instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!FPair methodsFor: 'x'!\n"
    "left: l right: r\n\tleft := l.\n\tright := r\n!\n"
    "mixed\n\tleft := self.\n\tright := #(1 2)\n!\n"
    "constants\n\tleft := nil.\n\tright := 2\n!\n"
    "swap: l\n\tright := l.\n\tleft := true\n! !\n"
    "!FTriple methodsFor: 'x'!\nthird: t\n\tthird := t\n! !\n"
    "!FPair class methodsFor: 'x'!\n"
    "make: x\n\t^self new left: x right: 3\n!\n"
    "fresh\n\t^self new\n!\n"
    "basic\n\t^self basicNew\n!\n"
    "made\n\t^#made\n! !\n"
    "!FTriple class methodsFor: 'x'!\nnew\n\t^super new third: 9\n! !\n"
    "!FWide class methodsFor: 'x'!\nfresh\n\t^self new\n! !\n"
    "!FMaker methodsFor: 'x'!\n"
    "pair: x\n\t^FPair make: x\n!\n"
    "triple: x\n\t^FTriple make: x\n!\n"
    "fresh\n\t^FPair fresh\n!\n"
    "basic\n\t^FPair basic\n!\n"
    "wide\n\t^FWide fresh\n!\n"
    "safe: aPair left: l\n\t^{[aPair left: l right: 4] on: Error do: [:e | #error]. aPair}\n!\n"
    "mixed: aPair\n\t^{[aPair mixed] on: Error do: [:e | #error]. aPair}\n!\n"
    "constants: aPair\n\t^{[aPair constants] on: Error do: [:e | #error]. aPair}\n!\n"
    "swap: aPair with: l\n\t^{[aPair swap: l] on: Error do: [:e | #error]. aPair}\n! !\n";

class Fresh : public TranslatorTest {
 protected:
  void SetUp() override {}
  void TearDown() override {
    if (booted) {
      const char *problem = verifyHeap();
      EXPECT_EQ(problem, nullptr) << problem;
      TranslatorTest::TearDown();
    }
    enableSiteNew = enableYoungSetters = 1;
  }
  void boot(bool on) {
    if (booted) TearDown();
    enableSiteNew = enableYoungSetters = on ? 1 : 0;
    TranslatorTest::SetUp();
    loadOnKernel(library);
    booted = true;
    maker = instance("FMaker");
  }
  Oop make(const char *selector, std::vector<Oop> args = {}) { return run("FMaker", selector, maker, args); }
  Oop young(const char *className) {
    Oop c = cls(className);
    uint32_t named = namedSlotsOfFormat(classFormat(c));
    return oopOf(allocInNewSpace(c, named, 4 * named, flagsPointers, nilOop()));
  }
  // The class, the space, the flags but for the hash, and the slots.
  std::string describe(Oop o) {
    if (isSmallInteger(o)) return std::to_string(smallIntegerValue(o));
    if (o == nilOop()) return "nil";
    if (o == trueOop()) return "true";
    if (!isHeapOop(o)) return "?";
    ObjectHeader *h = hdr(o);
    std::string s;
    for (const auto &[name, c] : lib.classes)
      if (c == h->classWord) s = name;
    if (h->classWord == sysOop(byteSymbolClassX)) return "#" + std::string((const char *)bytesOf(h), byteSize(h));
    char flags[16];
    snprintf(flags, sizeof flags, "%08x", h->flags & ~fHashMask);
    s += std::string(isNewOop(o) ? " young " : " old ") + flags + (isInRt(h) ? " rt(" : "(");
    for (uint32_t i = 0; hasPointers(h) && i < slotCount(h) && i < 4; i++)
      s += (i ? " " : "") + (slotsOf(h)[i] == o ? std::string("self") : describe(slotsOf(h)[i]));
    return s + ")";
  }
  bool booted = false;
  Oop maker = 0;
};

TEST_F(Fresh, NewAtTheSiteAndYoungSettersMakeWhatTheSendsMake) {
  std::vector<std::string> answers[2];
  for (int on : {0, 1}) {
    uint32_t sitesBefore = siteNews, settersBefore = youngSetters;
    boot(on);
    auto &out = answers[on];
    out.push_back(describe(make("pair:", {smi(5)})));
    out.push_back(describe(make("triple:", {smi(6)})));  // FTriple's own new sends
    out.push_back(describe(make("fresh")));
    out.push_back(describe(make("basic")));
    out.push_back(describe(make("wide")));  // beyond the site's slots: the primitive
    // Setters on young, old and immutable receivers, with young and old
    // values (each run is given objects made just before it: a young one
    // held here across a run could have moved).
    for (int kind = 0; kind < 4; kind++) {
      auto receiver = [&] {
        Oop p = kind < 2 ? young("FPair") : instance("FPair");
        if (kind == 1 || kind == 3) hdr(p)->flags |= fImmutable;
        return p;
      };
      // Each answers what the setter answered (or #error) and the receiver.
      auto both = [&](Oop pair) { return describe(slotsOf(hdr(pair))[0]) + " " + describe(slotsOf(hdr(pair))[1]); };
      out.push_back(both(make("safe:left:", {receiver(), young("FPair")})));
      out.push_back(both(make("mixed:", {receiver()})));
      out.push_back(both(make("constants:", {receiver()})));
      out.push_back(both(make("swap:with:", {receiver(), smi(kind)})));
    }
    if (on) {
      // make:, fresh and basic of FPair class (and the kernel's own); the
      // setters of FPair and FTriple.
      EXPECT_GE(siteNews - sitesBefore, 3u);
      EXPECT_GE(youngSetters - settersBefore, 5u);
    } else {
      EXPECT_EQ(siteNews, sitesBefore);
      EXPECT_EQ(youngSetters, settersBefore);
    }
  }
  ASSERT_EQ(answers[0].size(), answers[1].size());
  for (size_t i = 0; i < answers[0].size(); i++) EXPECT_EQ(answers[1][i], answers[0][i]) << "case " << i;
  EXPECT_EQ(answers[1][0], "FPair young 80080000(5 3)");
  EXPECT_EQ(answers[1][1], "FTriple young 800c0000(6 3 9)");
  // An old receiver given a young value is remembered; an immutable one is
  // left as it was.
  EXPECT_NE(answers[1][5 + 2 * 4].find(" rt("), std::string::npos) << answers[1][5 + 2 * 4];
  EXPECT_EQ(answers[1][5 + 1 * 4].find("#error"), 0u) << answers[1][5 + 1 * 4];
  EXPECT_EQ(answers[1][5 + 3 * 4].find("#error"), 0u) << answers[1][5 + 3 * 4];
}

TEST_F(Fresh, TheSiteSendsWhenTheFormatChangesOrEdenIsFull) {
  boot(true);
  ASSERT_EQ(describe(make("fresh")), "FPair young 80080000(nil nil)");
  Oop &format = slotsOf(hdr(cls("FPair")))[classFormatSlot];
  Oop saved = format;
  format = smi(classFormat(cls("FPair")) + 1);  // three named slots
  EXPECT_EQ(describe(make("fresh")), "FPair young 800c0000(nil nil nil)");
  format = saved;
  EXPECT_EQ(describe(make("fresh")), "FPair young 80080000(nil nil)");
  // The stress mode moves eden's limit to its start: every bump fails, and
  // the primitive's C twin makes room.
  bool started = !allocStress;  // the stress run of the tests has it on already
  if (started) {
    ASSERT_TRUE(startAllocStress("0"));
  }
  uint32_t scavenges = allocStressScavenges;
  EXPECT_EQ(describe(make("pair:", {smi(7)})), "FPair young 80080000(7 3)");
  EXPECT_EQ(describe(make("fresh")), "FPair young 80080000(nil nil)");
  EXPECT_GT(allocStressScavenges, scavenges);
  if (started) stopAllocStress();
}

// The method slot of a selector in a class's method dictionary.
Oop *dictionaryEntry(Oop c, Oop selector) {
  ObjectHeader *d = hdr(slotsOf(hdr(c))[1]);
  for (uint32_t i = 1; i + 1 < slotCount(d); i += 2)
    if (slotsOf(d)[i] == selector) return &slotsOf(d)[i + 1];
  return nullptr;
}

TEST_F(Fresh, TheSiteSendsOnceNewChangedAndWasFlushed) {
  boot(true);
  Oop *entry = dictionaryEntry(classOf(cls("Object")), symbol("new"));
  ASSERT_NE(entry, nullptr);
  Oop saved = *entry;
  ASSERT_EQ(describe(make("fresh")), "FPair young 80080000(nil nil)");
  // Changed without a flush: the site still makes the object, as a linked
  // send would still call the old method.
  *entry = method("FPair class>>made");
  EXPECT_EQ(describe(make("fresh")), "FPair young 80080000(nil nil)");
  nmFlushLookupEntriesForSelector(symbol("new"));
  EXPECT_EQ(make("fresh"), symbol("made"));
  EXPECT_EQ(describe(make("basic")), "FPair young 80080000(nil nil)");  // basicNew is unchanged
  *entry = saved;
  nmFlushLookupEntriesForSelector(symbol("new"));
  EXPECT_EQ(describe(make("fresh")), "FPair young 80080000(nil nil)");
}

}  // namespace
