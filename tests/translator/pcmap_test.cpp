// The PC map writer's encodings, and the mappings between bytecode pcs and
// native offsets of real methods.
#include "tranFixture.h"

#include <algorithm>
#include <vector>

#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/translator.h"

using namespace trantest;

namespace {

std::vector<uint8_t> written(uint8_t *area) { return std::vector<uint8_t>(area, area + genMapLength()); }

TEST(PCMapWriter, Encodings) {
  uint8_t area[64];
  uint8_t code[128];
  uint32_t nm = (uint32_t)(uintptr_t)code;
  const uint8_t bytecodes[4] = {};
  genMapAlloc(area, area + sizeof area, nullptr, nullptr);
  genMapInit(bytecodes, nm);
  genMapSend(smallIntegerOop(1), bytecodes + 1, nm + 20 + 5, 1);
  EXPECT_EQ(written(area), std::vector<uint8_t>({0x25}));
  genMapSend(smallIntegerOop(1), bytecodes + 2, nm + 25 + 40, 2);
  EXPECT_EQ(written(area), std::vector<uint8_t>({0x25, 0x9F, 0x89, 0xC2}));
  genMapRelCall(nm + 65 + 4);
  EXPECT_EQ(written(area).back(), pmRelCall);
  EXPECT_EQ(genMapTest(bytecodes + 2), nm + 65);
  EXPECT_EQ(genMapTest(bytecodes + 1), 0u);
  // An immediate literal writes nothing.
  uint32_t before = genMapLength();
  genMapLit(smallIntegerOop(5), nm + 80, -4);
  EXPECT_EQ(genMapLength(), before);
}

TEST(PCMapWriter, OverflowIsReportedAtClosingAndNothingPassesTheLimit) {
  uint8_t area[8] = {};
  uint8_t guard[8];
  memset(guard, 0x55, sizeof guard);
  uint8_t code[512];
  uint32_t nm = (uint32_t)(uintptr_t)code;
  const uint8_t bytecodes[4] = {};
  genMapAlloc(area, area + 6, nullptr, nullptr);
  genMapInit(bytecodes, nm);
  for (int i = 0; i < 10; i++) genMapRelCall(nm + 24 + 40 * (uint32_t)i);
  EXPECT_EQ(genMapClose(0), nullptr);
  EXPECT_EQ(area[6], 0);
  EXPECT_EQ(area[7], 0);
}

class PCMapping : public TranslatorTest {};

TEST_F(PCMapping, EveryResumablePcMapsToNativeAndBack) {
  load("Object subclass: #T instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n"
       "!T methodsFor: 'x'!\n"
       "m: x\n\t| s |\n\ts := 0.\n\t1 to: x do: [:i | s := s + (self foo: i)].\n\t^s\n!\n"
       "foo: i\n\t^i\n! !\n");
  Oop m = method("T>>m:");
  uint32_t nm = nmethodFor(m, symbol("m:"));
  int32_t *table = nullptr;
  uint32_t temp = nmTranslate(m, 0, &table);
  ASSERT_GT(temp, 4u);
  int32_t n = (int32_t)(tVInfo.end - tVInfo.firstByte);
  std::vector<int32_t> entries(table, table + n + 1);
  nMethodDealloc(temp);
  int mapped = 0;
  for (int32_t pc = 1; pc <= n + 1; pc++) {
    int32_t offset = mapVToNPC(m, pc);
    EXPECT_EQ(offset, entries[pc - 1] ? entries[pc - 1] : -1) << "pc " << pc;
    if (offset <= 0 || offset == (int32_t)nMethodCannotResumeEntry) continue;
    mapped++;
    EXPECT_LT((uint32_t)offset, nmAt(nm)->usedSize);
    int32_t back = mapNToVPC(m, offset);
    EXPECT_EQ(entries[back - 1], offset) << "pc " << pc << " maps back to " << back;
  }
  EXPECT_GE(mapped, 3);
  EXPECT_EQ(mapVToNPC(m, 0), -1);
  EXPECT_EQ(mapVToNPC(m, n + 2), -1);
  EXPECT_EQ(mapVToNPC(m, n + 1), (int32_t)nMethodCannotResumeEntry);
  // The map of the live n-method names its send sites at their return addresses.
  int sends = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType < 0) return;
    sends++;
    EXPECT_EQ(*(const uint8_t *)(uintptr_t)(r.position - 10), 0xBA);
    EXPECT_EQ(*(const uint8_t *)(uintptr_t)(r.position - 5), 0xE8);
  });
  EXPECT_GE(sends, 2);
}

// The map data at a native pc: the bytes that stand there (an advance that
// reaches it too), cut at the buffer's length with the first byte left out
// counted; with a type out, the first byte alone and its send type.
TEST_F(PCMapping, MapDataAtASendSiteNamesItsBytesAndItsSendType) {
  load("Object subclass: #T instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n"
       "!T methodsFor: 'x'!\n"
       "m: x\n\t^(self foo: x) + (self foo: x + 1)\n!\n"
       "foo: i\n\t^i\n! !\n");
  uint32_t nm = nmethodFor(method("T>>m:"), symbol("m:"));
  int sites = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType < 0) return;
    sites++;
    uint8_t buffer[16];
    int n = mapDataForNpc(nm, r.position, buffer, sizeof buffer, nullptr);
    ASSERT_GE(n, 1);
    EXPECT_NE(std::find(buffer, buffer + n, r.byte), buffer + n);
    uint8_t none[1] = {0x55};
    EXPECT_EQ(mapDataForNpc(nm, r.position, none, 0, nullptr), 1);
    EXPECT_EQ(none[0], 0x55);
    const SendTypeRecord *type = nullptr;
    EXPECT_EQ(mapDataForNpc(nm, r.position, none, 1, &type), 1);
    EXPECT_EQ(none[0], buffer[0]);
    EXPECT_EQ(type, mapSendType(buffer[0]) >= 0 ? &sendTypeTable[mapSendType(buffer[0])] : nullptr);
    if (buffer[0] == r.byte) {
      EXPECT_EQ(type, &sendTypeTable[r.sendType]);
    }
  });
  EXPECT_GE(sites, 3);
  const SendTypeRecord *type = &sendTypeTable[0];
  uint8_t buffer[4];
  EXPECT_EQ(mapDataForNpc(nm, nm + 1, buffer, sizeof buffer, &type), 0);
  EXPECT_EQ(type, nullptr);
}

// A temp-slot instruction checks its holder and reports a bad one from a
// path of its own. A context stopped after the send before it (or at a
// block's start) resumes at the instruction, not at that report; the
// report's return still maps back to the instruction.
TEST_F(PCMapping, ASendBeforeATempSlotAccessResumesAtTheAccess) {
  load("Object subclass: #T instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n"
       "!T methodsFor: 'x'!\n"
       "m: x\n\t| s b |\n\ts := 0.\n\tb := [:i | s := (self foo: i) + s].\n"
       "\t1 to: x do: [:i | s := (self foo: i) + s. b value: i].\n\t^s\n!\n"
       "foo: i\n\t^i\n! !\n");
  Oop m = method("T>>m:");
  uint32_t nm = nmethodFor(m, symbol("m:"));
  int checked = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType < 0) return;
    int32_t offset = (int32_t)(r.position - nm);
    int32_t pc = mapNToVPC(m, offset);
    ASSERT_GT(pc, 0);
    EXPECT_EQ(mapVToNPC(m, pc), offset) << "the send returning to pc " << pc;
    checked++;
  });
  EXPECT_GE(checked, 2);
}

}  // namespace
