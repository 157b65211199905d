// Polymorphic inline caches through the whole engine on the kernel library:
// one send site meets more and more receiver classes, not-understood sends
// build MNU PICs, and PICs live through compaction, selector flushes and the
// option that turns them off.
#include <cstring>

#include "ext/exOption.h"
#include "mman/mmBecome.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/lookup.h"
#include "stack/send.h"
#include "tran/unaligned.h"
#include "stack/vToNTables.h"
#include "tran/nPIC.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

std::string library() {
  std::string s;
  for (int i = 1; i <= 10; i++) {
    std::string c = "P" + std::to_string(i);
    s += "Object subclass: #" + c + " instanceVariableNames: '' classVariableNames: '' package: 'T'!\n";
    s += "!" + c + " methodsFor: 'x'!\ntag\n\t^" + std::to_string(i) + "\n! !\n";
  }
  s += "!SmallInteger methodsFor: 'x'!\ntag\n\t^100\n! !\n";
  s += "!P1 methodsFor: 'x'!\nspareTag\n\t^42\n! !\n";
  s += "Object subclass: #Holder instanceVariableNames: 'v w' classVariableNames: '' package: 'T'!\n"
       "!Holder methodsFor: 'x'!\ntag\n\t^w\n! !\n";
  // Holder's getter inherited by six classes, one with a spare method that
  // can become its override, and a seventh that overrides it.
  for (int i = 1; i <= 6; i++)
    s += "Holder subclass: #H" + std::to_string(i) + " instanceVariableNames: '' classVariableNames: '' package: 'T'!\n";
  s += "Holder subclass: #HX instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
       "!HX methodsFor: 'x'!\ntag\n\t^55\n! !\n!H3 methodsFor: 'x'!\nspareTag\n\t^99\n! !\n"
       "!P3 methodsFor: 'x'!\nspareTag\n\t^33\n! !\n";
  // A class that SmallInteger comes to inherit from after its method was
  // translated for heap receivers alone.
  s += "Integer subclass: #Between instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
       "!Between methodsFor: 'x'!\nprobe\n\t^#between\n! !\n"
       "!Driver methodsFor: 'x'!\nprobeOf: x\n\t^x probe\n! !\n";
  s += "!Character methodsFor: 'x'!\ntag\n\t^200\n! !\n";
  // Two classes with doesNotUnderstand: methods of their own, one without.
  s += "Object subclass: #Ghost instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
       "Ghost subclass: #Wraith instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
       "Object subclass: #Spook instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
       "Object subclass: #Plain instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
       "!Ghost methodsFor: 'x'!\ndoesNotUnderstand: aMessage\n\t^aMessage\n!\nspare: a\n\t^a + 100\n! !\n"
       "!Spook methodsFor: 'x'!\ndoesNotUnderstand: aMessage\n\t^Array with: #spook with: aMessage\n! !\n"
       "Object subclass: #Driver instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
       "!Driver methodsFor: 'x'!\n"
       "tagOf: x\n\t^x tag\n!\n"
       "tagOfOther: x\n\t^x tag\n!\n"
       "tagOfHeld: x\n\t^x tag\n!\n"
       "haunt: x\n\t^x haunt: 7\n!\n"
       "haunt3: x\n\t^x a: 1 b: 2 c: 3\n!\n"
       "catch: x\n\t^[x haunt: 7] on: MessageNotUnderstood do: [:e | e message selector]\n! !\n";
  return s;
}

enum class SiteState { unlinked, nmethod, closed, open, other };

struct Site {
  SiteState state;
  uint32_t target;  // the n-method or PIC
};

class PICs : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel(library());
    driver = instance("Driver");
    savedOptions = qvtOptions;
  }
  void TearDown() override {
    qvtOptions = savedOptions;
    TranslatorTest::TearDown();
  }
  Oop go(const std::string &selector, Oop arg) { return run("Driver", selector, driver, {arg}); }

  // The state of the send site of `selector` in Driver>>method.
  Site site(const std::string &method, const std::string &selector) {
    uint32_t nm = nmethodFor(this->method("Driver>>" + method), symbol(method));
    Site found{SiteState::other, 0};
    forEachMapRecord(nm, [&](const PCMapRecord &r) {
      if (r.sendType < 0 || found.state != SiteState::other) return;
      uint32_t target = r.position + codeI32(r.position - 4);
      if (target < minNZonePC || target >= minNZoneRTPC) {
        if ((Oop)codeU32(r.position - 9) == symbol(selector)) found = {SiteState::unlinked, 0};
        return;
      }
      uint32_t callee = target - sendTypeTable[r.sendType].entryOffset;
      NMethod *m = nmAt(callee);
      if (m->selector != symbol(selector)) return;
      if (!(m->flags & nmfPIC)) found = {SiteState::nmethod, callee};
      else found = {(m->flags & 0x40) ? SiteState::open : SiteState::closed, callee};
    });
    return found;
  }
  Oop p(int i) { return instance("P" + std::to_string(i)); }
  // The keys of a closed PIC's further cases, in order.
  static std::vector<Oop> caseKeys(uint32_t pic) {
    std::vector<Oop> keys;
    for (uint32_t i = 0; i + 1 < nPICClassCount(pic); i++) keys.push_back(zoneWord(pic + 60 + 12 * i + 2));
    return keys;
  }
  // Renames a method of a class: from becomes to and the other way round.
  void swapSelectors(const char *className, const char *from, const char *to) {
    Oop dictionary = slotsOf(hdr(cls(className)))[1];
    int renamed = 0;
    for (uint32_t i = 0; i + 1 < slotCount(hdr(dictionary)); i++) {
      Oop &key = slotsOf(hdr(dictionary))[i];
      if (key == symbol(from)) key = symbol(to), renamed++;
      else if (key == symbol(to)) key = symbol(from), renamed++;
    }
    ASSERT_GE(renamed, 1);
  }
  // Condemns the n-methods (and only them) that are given, then compacts.
  static void compactFreeing(const std::vector<uint32_t> &condemned) {
    for (uint32_t nm : condemned) nmAt(nm)->age = 0;
    nmCompact(nmZoneBytes);
  }

  Oop driver = 0;
  uint64_t savedOptions = 0;
};

TEST_F(PICs, ASiteGrowsFromLinkedToClosedToOpen) {
  struct {
    int classes;
    SiteState state;
    uint32_t count;
  } cases[] = {{1, SiteState::nmethod, 0}, {2, SiteState::closed, 2}, {3, SiteState::closed, 3},
               {8, SiteState::closed, 8},  {9, SiteState::open, 9},   {10, SiteState::open, 9}};
  std::vector<Oop> receivers;
  for (int i = 1; i <= 10; i++) receivers.push_back(p(i));
  int seen = 0;
  for (const auto &c : cases) {
    for (; seen < c.classes; seen++) ASSERT_EQ(go("tagOf:", receivers[seen]), smi(seen + 1)) << c.classes;
    // Every class seen so far still answers right, twice (miss, then hit).
    for (int round = 0; round < 2; round++)
      for (int i = 0; i < c.classes; i++) ASSERT_EQ(go("tagOf:", receivers[i]), smi(i + 1)) << c.classes;
    Site s = site("tagOf:", "tag");
    EXPECT_EQ(s.state, c.state) << c.classes;
    if (c.count) {
      EXPECT_EQ(nPICClassCount(s.target), c.count) << c.classes;
    }
  }
  // Other sites of the selector reuse its open PIC.
  Site open = site("tagOf:", "tag");
  EXPECT_EQ(findOpenPIC(symbol("tag")), open.target);
}

TEST_F(PICs, ImmediateReceiversAreCasesOfTheirTags) {
  EXPECT_EQ(go("tagOf:", smi(5)), smi(100));
  Site s = site("tagOf:", "tag");
  ASSERT_EQ(s.state, SiteState::nmethod);
  EXPECT_EQ(go("tagOf:", characterOop('a')), smi(200));
  EXPECT_EQ(go("tagOf:", p(1)), smi(1));
  s = site("tagOf:", "tag");
  ASSERT_EQ(s.state, SiteState::closed);
  EXPECT_EQ(caseKeys(s.target), (std::vector<Oop>{1, cls("P1")}));
  struct {
    Oop receiver;
    int tag;
  } again[] = {{smi(-3), 100}, {characterOop('z'), 200}, {p(1), 1}};
  for (const auto &c : again) EXPECT_EQ(go("tagOf:", c.receiver), smi(c.tag));
}

// The class check in both of its forms (the tag tested and the heap
// receiver's class loaded, the tag in EAX first): heap and immediate
// receivers find their cases, whether the site's own class is a heap class
// or SmallInteger's tag.
TEST_F(PICs, TheClassCheckFindsHeapAndImmediateReceiversInBothForms) {
  for (int lean : {0, 1}) {
    TearDown();
    enableLeanPICCheck = lean;
    SetUp();
    struct {
      const char *method;
      Oop receiver;
      int tag;
    } calls[] = {{"tagOf:", p(1), 1},          {"tagOf:", smi(5), 100},           {"tagOf:", characterOop('a'), 200},
                 {"tagOf:", p(2), 2},          {"tagOfOther:", smi(7), 100},      {"tagOfOther:", p(3), 3},
                 {"tagOfOther:", characterOop('b'), 200}};
    for (int round = 0; round < 2; round++)
      for (const auto &c : calls) EXPECT_EQ(go(c.method, c.receiver), smi(c.tag)) << c.method << " " << lean;
    for (const char *method : {"tagOf:", "tagOfOther:"}) {
      Site s = site(method, "tag");
      ASSERT_EQ(s.state, SiteState::closed) << method;
      EXPECT_EQ(nPICClassCount(s.target), std::string(method) == "tagOf:" ? 4u : 3u) << method;
      EXPECT_EQ(*(uint8_t *)(uintptr_t)(s.target + 36), lean ? 0xF6 : 0x89) << method;
    }
  }
  enableLeanPICCheck = 1;
}

// Six classes or more: the further classes are found through the table
// indexed by their hashed class words (the linear cases with the switch
// off), heap, immediate and not-understood receivers alike, in any order;
// compaction that frees some cases' n-methods rewrites the PIC in the form
// that its remaining cases take.
TEST_F(PICs, ManyClassesFindTheirCasesThroughTheHashedTable) {
  struct {
    int hashed;
    std::vector<const char *> freed;  // the cases' n-methods that compaction frees
    uint8_t formAfter;                // the first byte at 60 after it
  } runs[] = {{0, {"P3>>tag", "P4>>tag"}, 0x81},
              {1, {"P3>>tag", "P4>>tag"}, 0x69},
              {1, {"P2>>tag", "P3>>tag", "P5>>tag"}, 0x81}};
  for (const auto &run : runs) {
    TearDown();
    enableHashedPICs = run.hashed;
    SetUp();
    Oop ghost = instance("Ghost");
    std::vector<Oop> receivers{p(1), p(2), smi(5), p(3), characterOop('a'), p(4), ghost, p(5)};
    const int tags[] = {1, 2, 100, 3, 200, 4, 0, 5};
    auto check = [&](const char *when) {
      for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < receivers.size(); i++) {
          size_t k = round ? receivers.size() - 1 - i : i;
          Oop answer = go("tagOf:", receivers[k]);
          if (receivers[k] == ghost) {
            ASSERT_TRUE(isHeapOop(answer)) << when;
            EXPECT_EQ(slotsOf(hdr(answer))[0], symbol("tag")) << when;
          } else {
            EXPECT_EQ(answer, smi(tags[k])) << when << " " << k << " hashed " << run.hashed;
          }
        }
    };
    auto form = [&]() { return *(uint8_t *)(uintptr_t)(site("tagOf:", "tag").target + 60); };
    // Something below the PIC that compaction frees, so that the PIC moves
    // (its tables hold absolute addresses).
    uint32_t early = nmethodFor(method("P10>>tag"), symbol("tag"));
    check("built");
    Site s = site("tagOf:", "tag");
    ASSERT_EQ(s.state, SiteState::closed);
    EXPECT_EQ(nPICClassCount(s.target), 8u);
    EXPECT_EQ(form(), run.hashed ? 0x69 : 0x81);
    std::vector<uint32_t> condemned{early};
    for (const char *m : run.freed) condemned.push_back(nmethodFor(method(m), symbol("tag")));
    compactFreeing(condemned);
    ASSERT_EQ(site("tagOf:", "tag").state, SiteState::closed);
    EXPECT_LT(site("tagOf:", "tag").target, s.target);
    EXPECT_EQ(nPICClassCount(site("tagOf:", "tag").target), 8 - run.freed.size());
    EXPECT_EQ(form(), run.formAfter);
    // The classes whose cases went come back as new cases.
    check("after compaction");
    EXPECT_EQ(nPICClassCount(site("tagOf:", "tag").target), 8u);
    EXPECT_EQ(form(), run.hashed ? 0x69 : 0x81);
  }
  enableHashedPICs = 1;
}

// The site's own class is answered in the PIC when its method only answers
// a constant or an instance variable: the same answers with the switch on
// and off, across a move of the PIC, and the new method's answer once the
// method is changed (its n-method unlinked) or the selector flushed.
TEST_F(PICs, TheSiteOwnClassIsAnsweredInThePICUntilItsMethodChanges) {
  for (int on : {0, 1}) {
    TearDown();
    enablePICAnswers = on;
    SetUp();
    uint32_t early = nmethodFor(method("P10>>tag"), symbol("tag"));
    Oop holder = instance("Holder");
    slotsOf(hdr(holder))[1] = smi(9);
    for (int round = 0; round < 2; round++) {
      EXPECT_EQ(go("tagOf:", p(1)), smi(1));
      EXPECT_EQ(go("tagOf:", p(2)), smi(2));
      EXPECT_EQ(go("tagOfOther:", holder), smi(9));
      EXPECT_EQ(go("tagOfOther:", p(3)), smi(3));
    }
    auto own = [&](const char *m) { return *(uint8_t *)(uintptr_t)(site(m, "tag").target + 50); };
    ASSERT_EQ(site("tagOf:", "tag").state, SiteState::closed);
    ASSERT_EQ(site("tagOfOther:", "tag").state, SiteState::closed);
    EXPECT_EQ(own("tagOf:"), on ? 0xBB : 0xE9);       // mov ebx, 1 (tagged)
    EXPECT_EQ(own("tagOfOther:"), on ? 0x8B : 0xE9);  // mov ebx, [ebx]
    slotsOf(hdr(holder))[1] = smi(10);
    EXPECT_EQ(go("tagOfOther:", holder), smi(10));
    // The PIC moves and still answers.
    uint32_t before = site("tagOf:", "tag").target;
    compactFreeing({early});
    EXPECT_LT(site("tagOf:", "tag").target, before);
    EXPECT_EQ(own("tagOf:"), on ? 0xBB : 0xE9);
    EXPECT_EQ(go("tagOf:", p(1)), smi(1));
    EXPECT_EQ(go("tagOfOther:", holder), smi(10));
    // P1's tag and spareTag change places: tag now answers 42.
    Oop dictionary = slotsOf(hdr(cls("P1")))[1];
    int renamed = 0;
    for (uint32_t i = 0; i + 1 < slotCount(hdr(dictionary)); i++) {
      Oop &key = slotsOf(hdr(dictionary))[i];
      if (key == symbol("tag")) key = symbol("spareTag"), renamed++;
      else if (key == symbol("spareTag")) key = symbol("tag"), renamed++;
    }
    ASSERT_EQ(renamed, 2);
    nmFlushLookupEntriesForSelector(symbol("tag"));
    for (int round = 0; round < 2; round++) {
      EXPECT_EQ(go("tagOf:", p(1)), smi(42)) << on;
      EXPECT_EQ(go("tagOf:", p(2)), smi(2)) << on;
      EXPECT_EQ(go("tagOfOther:", holder), smi(10)) << on;
    }
  }
  enablePICAnswers = 1;
}

// A hashed PIC's further classes answer in it when each answers a constant
// (read from its table of values) or all answer alike (Holder's getter,
// inherited): the same answers with the switch on and off, in either order,
// across a move of the PIC and a compaction that frees one case's n-method
// (the case comes back through the extension, which answers it again).
TEST_F(PICs, HashedCasesAnswerInThePIC) {
  for (int on : {0, 1}) {
    TearDown();
    enablePICAnswers = on;
    SetUp();
    uint32_t early = nmethodFor(method("P10>>tag"), symbol("tag"));
    std::vector<Oop> held{instance("Holder")};
    for (int i = 1; i <= 6; i++) held.push_back(instance("H" + std::to_string(i)));
    for (size_t i = 0; i < held.size(); i++) slotsOf(hdr(held[i]))[1] = smi(10 + (int)i);
    struct {
      const char *method;
      std::vector<Oop> receivers;
      std::vector<int> answers;
      uint8_t form[2];      // the bytes at 78 with answers on
      const char *freed;    // a case whose n-method compaction frees
    } sites[] = {{"tagOf:", {p(1), p(2), p(3), p(4), p(5), p(6), p(7), p(8)}, {1, 2, 3, 4, 5, 6, 7, 8},
                  {0x8B, 0x1C}, "P5>>tag"},  // mov ebx, [V + edx*4]
                 {"tagOfHeld:", held, {10, 11, 12, 13, 14, 15, 16}, {0x8B, 0x1B}, nullptr}};  // mov ebx, [ebx]
    for (const auto &t : sites) {
      auto check = [&](const char *when) {
        for (int round = 0; round < 2; round++)
          for (size_t i = 0; i < t.receivers.size(); i++) {
            size_t k = round ? t.receivers.size() - 1 - i : i;
            EXPECT_EQ(go(t.method, t.receivers[k]), smi(t.answers[k])) << t.method << " " << when << " " << k;
          }
      };
      auto form = [&]() {
        Site s = site(t.method, "tag");
        EXPECT_EQ(s.state, SiteState::closed) << t.method;
        const uint8_t *code = (const uint8_t *)(uintptr_t)(s.target + 78);
        return on ? code[0] == t.form[0] && code[1] == t.form[1] : code[0] == 0xFF;
      };
      check("built");
      EXPECT_TRUE(form()) << t.method << " on " << on;
      uint32_t before = site(t.method, "tag").target;
      std::vector<uint32_t> condemned{early};
      if (t.freed) condemned.push_back(nmethodFor(method(t.freed), symbol("tag")));
      compactFreeing(condemned);
      EXPECT_LT(site(t.method, "tag").target, before);
      EXPECT_TRUE(form()) << t.method << " moved, on " << on;
      check("moved");
      EXPECT_EQ(nPICClassCount(site(t.method, "tag").target), t.receivers.size());
      EXPECT_TRUE(form()) << t.method << " extended, on " << on;
      early = nmethodFor(method("P9>>tag"), symbol("tag"));
    }
  }
  enablePICAnswers = 1;
}

// What the engine is told after a change reaches the answers in a hashed
// PIC: a flushed method puts the table's jump back at once (P3's tag
// answers 33 from then on), an override added in a subclass and the flush
// of its selector are answered (H3 answers 99), and after a become of a
// class the site answers as its send does, with the switch on as off, and
// the method of the class's new body once the selector is flushed.
TEST_F(PICs, HashedAnswersFollowChangedMethodsOverridesAndBecome) {
  std::vector<std::vector<Oop>> seen(2);
  for (int on : {0, 1}) {
    TearDown();
    enablePICAnswers = on;
    SetUp();
    std::vector<Oop> shapes;
    for (int i = 1; i <= 8; i++) shapes.push_back(p(i));
    std::vector<Oop> held{instance("Holder")};
    for (int i = 1; i <= 6; i++) held.push_back(instance("H" + std::to_string(i)));
    for (size_t i = 0; i < held.size(); i++) slotsOf(hdr(held[i]))[1] = smi(10 + (int)i);
    auto all = [&](const char *m, const std::vector<Oop> &receivers) {
      std::vector<Oop> answers;
      for (int round = 0; round < 2; round++)
        for (Oop r : receivers) answers.push_back(go(m, r));
      seen[on].insert(seen[on].end(), answers.begin(), answers.end());
      return answers;
    };
    auto dispatch = [&](const char *m) { return *(uint8_t *)(uintptr_t)(site(m, "tag").target + 78); };
    all("tagOf:", shapes);
    all("tagOfHeld:", held);
    ASSERT_EQ(site("tagOf:", "tag").state, SiteState::closed);
    ASSERT_EQ(site("tagOfHeld:", "tag").state, SiteState::closed);
    EXPECT_EQ(dispatch("tagOf:"), on ? 0x8B : 0xFF);
    // P3's tag changes; the flush of the old method unlinks its n-method.
    Oop old = method("P3>>tag");
    swapSelectors("P3", "tag", "spareTag");
    nmFlushCachedCodeForMethod(old);
    EXPECT_EQ(dispatch("tagOf:"), 0xFF);
    std::vector<Oop> a = all("tagOf:", shapes);
    EXPECT_EQ(a[2], smi(33)) << on;
    EXPECT_EQ(a[10], smi(33)) << on;
    EXPECT_EQ(a[3], smi(4)) << on;
    a = all("tagOf:", shapes);
    EXPECT_EQ(a[2], smi(33)) << on;
    // H3 overrides Holder's getter.
    swapSelectors("H3", "spareTag", "tag");
    nmFlushLookupEntriesForSelector(symbol("tag"));
    a = all("tagOfHeld:", held);
    EXPECT_EQ(a[3], smi(99)) << on;
    EXPECT_EQ(a[4], smi(14)) << on;
    a = all("tagOfHeld:", held);
    EXPECT_EQ(a[3], smi(99)) << on;
    EXPECT_EQ(a[7 + 3], smi(99)) << on;
    // H4 and HX exchange bodies: H4's instance now has HX's methods.
    ASSERT_EQ(exchangeObjects(cls("H4"), cls("HX")), 1);
    all("tagOfHeld:", held);
    nmFlushLookupEntriesForSelector(symbol("tag"));
    a = all("tagOfHeld:", held);
    EXPECT_EQ(a[4], smi(55)) << on;
    EXPECT_EQ(a[5], smi(15)) << on;
    a = all("tagOfHeld:", held);
    EXPECT_EQ(a[4], smi(55)) << on;
  }
  EXPECT_EQ(seen[0], seen[1]);
  enablePICAnswers = 1;
}

// A method whose owner no immediate class inherits from compares the class
// alone at its entry; when the hierarchy changes after its translation, an
// immediate that reaches it misses and is answered through the miss path.
TEST_F(PICs, AnImmediateReachesAMethodTranslatedForHeapReceiversAfterTheHierarchyChanged) {
  Oop between = instance("Between");
  ASSERT_EQ(go("probeOf:", between), symbol("between"));
  ASSERT_EQ(site("probeOf:", "probe").state, SiteState::nmethod);
  Oop smallInteger = cls("SmallInteger");
  Oop &superclass = slotsOf(hdr(smallInteger))[classSuperclassSlot];
  Oop saved = superclass;
  superclass = cls("Between");
  nmFlushLookupCache();
  for (uint64_t options : {qvtOptions, qvtOptions | qoNoMnuPics}) {
    qvtOptions = options;
    for (int round = 0; round < 3; round++) {
      EXPECT_EQ(go("probeOf:", smi(round)), symbol("between")) << round;
      EXPECT_EQ(go("probeOf:", between), symbol("between")) << round;
    }
  }
  superclass = saved;
  nmFlushLookupCache();
}

TEST_F(PICs, AClassInNewSpaceSendsTheSiteToAnOpenPIC) {
  Oop p1 = cls("P1");
  ObjectHeader *c = allocInNewSpace(hdr(p1)->classWord, 0, 4 * slotCount(hdr(p1)), flagsPointers, noFill);
  ASSERT_NE(c, nullptr);
  for (uint32_t i = 0; i < slotCount(hdr(p1)); i++) slotsOf(c)[i] = slotsOf(hdr(p1))[i];
  ObjectHeader *young = allocInNewSpace(oopOf(c), 0, 0, flagsPointers, noFill);
  ASSERT_EQ(go("tagOf:", p(2)), smi(2));
  ASSERT_EQ(site("tagOf:", "tag").state, SiteState::nmethod);
  EXPECT_EQ(go("tagOf:", oopOf(young)), smi(1));
  Site s = site("tagOf:", "tag");
  ASSERT_EQ(s.state, SiteState::open);
  // The miss filled the method cache: the next sends hit inline.
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(go("tagOf:", oopOf(young)), smi(1));
    EXPECT_EQ(go("tagOf:", p(2)), smi(2));
    EXPECT_EQ(go("tagOf:", smi(1)), smi(100));
  }
}

TEST_F(PICs, NotUnderstoodSendsBuildMNUPICs) {
  Oop ghost = instance("Ghost"), wraith = instance("Wraith"), spook = instance("Spook");
  auto checkMessage = [&](Oop message, const char *selector, std::vector<int> args) {
    ASSERT_TRUE(isHeapOop(message));
    ASSERT_EQ(classOf(message), sysOop(messageClassX));
    EXPECT_EQ(slotsOf(hdr(message))[0], symbol(selector));
    Oop array = slotsOf(hdr(message))[1];
    ASSERT_EQ(slotCount(hdr(array)), args.size());
    for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(slotsOf(hdr(array))[i], smi(args[i]));
    if (namedSlotsOfFormat(classFormat(classOf(message))) == 3) {
      EXPECT_EQ(slotsOf(hdr(message))[2], nilOop());
    }
  };
  // The first not-understood send links the site to an MNU PIC of one class.
  checkMessage(go("haunt:", ghost), "haunt:", {7});
  Site s = site("haunt:", "haunt:");
  ASSERT_EQ(s.state, SiteState::closed);
  uint32_t pic = s.target;
  EXPECT_EQ(nPICClassCount(pic), 1u);
  uint32_t slot = nPICMNUNMethod(pic);
  EXPECT_GE(slot, 5u);
  EXPECT_EQ(nmAt(slot)->method, method("Ghost>>doesNotUnderstand:"));
  checkMessage(go("haunt:", ghost), "haunt:", {7});
  // A subclass with the same doesNotUnderstand: method keeps the slot; one
  // with another method makes it 0 (looked up per receiver).
  checkMessage(go("haunt:", wraith), "haunt:", {7});
  EXPECT_EQ(nPICMNUNMethod(pic), slot);
  Oop spooked = go("haunt:", spook);
  ASSERT_TRUE(isHeapOop(spooked));
  EXPECT_EQ(slotsOf(hdr(spooked))[0], symbol("spook"));
  checkMessage(slotsOf(hdr(spooked))[1], "haunt:", {7});
  EXPECT_EQ(nPICMNUNMethod(pic), 0u);
  EXPECT_EQ(site("haunt:", "haunt:").target, pic);
  EXPECT_EQ(nPICClassCount(pic), 3u);
  for (Oop r : {ghost, wraith}) checkMessage(go("haunt:", r), "haunt:", {7});
  // The kernel's own handler, from a class without a method of its own.
  EXPECT_EQ(go("catch:", instance("Plain")), symbol("haunt:"));
  // Three arguments: one from the stack, two from registers.
  checkMessage(go("haunt3:", ghost), "a:b:c:", {1, 2, 3});
  checkMessage(go("haunt3:", ghost), "a:b:c:", {1, 2, 3});
  EXPECT_EQ(site("haunt3:", "a:b:c:").state, SiteState::closed);
}

TEST_F(PICs, AFlushedSelectorIsLookedUpAgainByItsMNUPIC) {
  Oop ghost = instance("Ghost");
  ASSERT_TRUE(isHeapOop(go("haunt:", ghost)));
  uint32_t pic = site("haunt:", "haunt:").target;
  ASSERT_NE(pic, 0u);
  // Ghost now understands haunt: (its spare: method under that selector).
  Oop dictionary = slotsOf(hdr(cls("Ghost")))[1];
  bool renamed = false;
  for (uint32_t i = 0; i + 1 < slotCount(hdr(dictionary)); i++)
    if (slotsOf(hdr(dictionary))[i] == symbol("spare:")) {
      slotsOf(hdr(dictionary))[i] = symbol("haunt:");
      renamed = true;
    }
  ASSERT_TRUE(renamed);
  nmFlushLookupEntriesForSelector(symbol("haunt:"));
  EXPECT_EQ(nPICMNUNMethod(pic), 1u);
  EXPECT_EQ(go("haunt:", ghost), smi(107));
  Site s = site("haunt:", "haunt:");
  EXPECT_EQ(s.state, SiteState::nmethod);
  EXPECT_EQ(nmAt(s.target)->method, method("Ghost>>spare:"));
  EXPECT_EQ(go("haunt:", ghost), smi(107));
}

TEST_F(PICs, UnlinkedCasesRelinkTheSiteDirectly) {
  for (int i = 1; i <= 3; i++) ASSERT_EQ(go("tagOf:", p(i)), smi(i));
  ASSERT_EQ(site("tagOf:", "tag").state, SiteState::closed);
  nmFlushLookupEntriesForSelector(symbol("tag"));
  EXPECT_EQ(go("tagOf:", p(2)), smi(2));
  Site s = site("tagOf:", "tag");
  EXPECT_EQ(s.state, SiteState::nmethod);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(go("tagOf:", p(i)), smi(i));
}

TEST_F(PICs, CompactionMovesPICsAndDropsTheCasesOfFreedNMethods) {
  // Something below the PIC that compaction frees, so that the PIC moves.
  uint32_t early = nmethodFor(method("P10>>tag"), symbol("tag"));
  for (int i = 1; i <= 4; i++) ASSERT_EQ(go("tagOf:", p(i)), smi(i));
  Site before = site("tagOf:", "tag");
  ASSERT_EQ(before.state, SiteState::closed);
  ASSERT_EQ(caseKeys(before.target), (std::vector<Oop>{cls("P2"), cls("P3"), cls("P4")}));
  // P3's n-method of tag goes; its case goes with it and the others keep
  // their order.
  compactFreeing({early, nmethodFor(method("P3>>tag"), symbol("tag"))});
  Site after = site("tagOf:", "tag");
  ASSERT_EQ(after.state, SiteState::closed);
  EXPECT_LT(after.target, before.target);
  EXPECT_EQ(nPICClassCount(after.target), 3u);
  EXPECT_EQ(caseKeys(after.target), (std::vector<Oop>{cls("P2"), cls("P4")}));
  EXPECT_TRUE(isNMethod(after.target));
  for (int round = 0; round < 2; round++)
    for (int i = 1; i <= 4; i++) EXPECT_EQ(go("tagOf:", p(i)), smi(i));
  // P3 came back as a new case, at the end.
  EXPECT_EQ(caseKeys(site("tagOf:", "tag").target), (std::vector<Oop>{cls("P2"), cls("P4"), cls("P3")}));
  // An MNU PIC keeps its slot across a move.
  Oop ghost = instance("Ghost");
  ASSERT_TRUE(isHeapOop(go("haunt:", ghost)));
  uint32_t mnu = site("haunt:", "haunt:").target;
  compactFreeing({nmethodFor(method("P4>>tag"), symbol("tag"))});
  uint32_t moved = site("haunt:", "haunt:").target;
  EXPECT_LT(moved, mnu);
  EXPECT_EQ(nmAt(nPICMNUNMethod(moved))->method, method("Ghost>>doesNotUnderstand:"));
  EXPECT_EQ(slotsOf(hdr(go("haunt:", ghost)))[0], symbol("haunt:"));
  // The site's own n-method gone: the PIC goes too and the site starts over.
  uint32_t own = nmethodFor(method("P1>>tag"), symbol("tag"));
  compactFreeing({own});
  EXPECT_EQ(site("tagOf:", "tag").state, SiteState::unlinked);
  for (int i = 1; i <= 4; i++) EXPECT_EQ(go("tagOf:", p(i)), smi(i));
}

TEST_F(PICs, WithoutPICsSitesRelinkAndNotUnderstoodGoesStraightToDoesNotUnderstand) {
  qvtOptions |= qoNoMnuPics;
  for (int i = 1; i <= 10; i++) {
    ASSERT_EQ(go("tagOf:", p(i)), smi(i));
    Site s = site("tagOf:", "tag");
    ASSERT_EQ(s.state, SiteState::nmethod);
    EXPECT_EQ(nmAt(s.target)->method, method("P" + std::to_string(i) + ">>tag"));
  }
  Oop message = go("haunt:", instance("Ghost"));
  ASSERT_TRUE(isHeapOop(message));
  EXPECT_EQ(slotsOf(hdr(message))[0], symbol("haunt:"));
  EXPECT_EQ(site("haunt:", "haunt:").state, SiteState::unlinked);
  for (uint32_t i = 0; i <= allVToNTables[vtPICs].mask; i++) EXPECT_EQ(allVToNTables[vtPICs].buckets[i], 0u);
}

}  // namespace
