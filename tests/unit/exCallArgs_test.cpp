// The conversions both i386 C calls share: results of the error-reporting
// kinds (HRESULT, errno, last error), callback answers into registers, and
// a callback's C arguments packed into a byte object.
#include <gtest/gtest.h>

#include <cstring>

#include "ext/exCallArgs.h"
#include "heapFixture.h"
#include "mman/mmRegistry.h"

namespace {

class CallArgs : public HeapTest {};

CallOut registers(uint32_t eax, uint32_t edx = 0) {
  CallOut r{};
  r.eax = eax;
  r.edx = edx;
  return r;
}

TEST_F(CallArgs, ErrorReportingResultKinds) {
  const struct {
    uint32_t kind, eax;
    int32_t code;        // 0: an answer is expected
    uint32_t detail;
    int32_t value;
  } cases[] = {
      {ckHResult, 0x80004005u, ceHResult, 0x80004005u, 0},  // a failed HRESULT carries itself
      {ckHResult, 1, 0, 0, 1},                               // S_FALSE is an answer
      {ckErrnoInt, 0xffffffffu, ceOsError, 77, 0},           // the error word given
      {ckErrnoInt, 5, 0, 0, 5},
      {ckLastErrorInt, 0, ceOsError, 77, 0},
      {ckLastErrorInt, 9, 0, 0, 9},
      {ckSInt8, 0xfff0, 0, 0, -16},
      {ckUInt16, 0x12345, 0, 0, 0x2345},
      {ckUInt8, 0xfff0, 0, 0, 0xf0},       // only the kind's own bytes count
      {ckSInt16, 0x18000, 0, 0, -32768},
      {ckSLong, 0xffffffffu, 0, 0, -1},
  };
  for (const auto &c : cases) {
    CallCError error{};
    Oop answer = convertCallResult(c.kind, registers(c.eax), nullptr, 0, 77, &error);
    if (c.code) {
      EXPECT_EQ(answer, 0u) << c.kind;
      EXPECT_EQ(error.code, c.code) << c.kind;
      EXPECT_EQ(error.detail1, c.detail) << c.kind;
    } else {
      EXPECT_EQ(answer, smallIntegerOop(c.value)) << c.kind;
    }
  }
  CallCError error{};
  EXPECT_EQ(convertCallResult(ckBool64, registers(0, 1), nullptr, 0, 0, &error), trueOop());
  EXPECT_EQ(convertCallResult(ckBool8, registers(0x100), nullptr, 0, 0, &error), falseOop());
  EXPECT_EQ(convertCallResult(ckBool16, registers(0x10000), nullptr, 0, 0, &error), falseOop());
  EXPECT_EQ(convertCallResult(ckBool32, registers(0, 1), nullptr, 0, 0, &error), falseOop());
  EXPECT_EQ(convertCallResult(ckNone, registers(0), nullptr, 0, 0, &error), 0u);
  EXPECT_EQ(error.code, ceUnsupported);
}

TEST_F(CallArgs, CallbackAnswers) {
  CallbackAnswer a;
  EXPECT_EQ(convertCallbackAnswer(ckFloat, 4, nullptr, smallIntegerOop(3), &a), caFloat);
  EXPECT_EQ(a.st0, 3.0);
  // Anything but a number answers 0.0: the caller still pops ST(0).
  EXPECT_EQ(convertCallbackAnswer(ckDouble, 8, nullptr, nilOop(), &a), caDouble);
  EXPECT_EQ(a.st0, 0.0);
  EXPECT_EQ(convertCallbackAnswer(ckSInt64, 8, nullptr, smallIntegerOop(-5), &a), caInteger);
  EXPECT_EQ(a.eax, 0xfffffffbu);
  EXPECT_EQ(a.edx, 0xffffffffu);
  convertCallbackAnswer(ckBool32, 4, nullptr, trueOop(), &a);
  EXPECT_EQ(a.eax, 1u);
  convertCallbackAnswer(ckSInt32, 4, nullptr, nilOop(), &a);
  EXPECT_EQ(a.eax, 0xffffffffu);
  convertCallbackAnswer(ckPointer, 4, nullptr, nilOop(), &a);
  EXPECT_EQ(a.eax, 0u);
  // A structure answer that is no composite leaves the registers zero.
  a.eax = a.edx = 7;
  convertCallbackAnswer(callbackStructInRegisters, 3, nullptr, smallIntegerOop(1), &a);
  EXPECT_EQ(a.eax, 0u);
  EXPECT_EQ(a.edx, 0u);
  uint8_t buffer[12];
  convertCallbackAnswer(ckStruct, 12, buffer, nilOop(), &a);
  EXPECT_EQ(a.eax, (uint32_t)(uintptr_t)buffer);  // the caller's buffer is answered
}

// The C stack of a callback: an int8 in a 4-byte slot, an int32, a double,
// a 6-byte structure in an 8-byte slot, an int64.
struct Stack {
  uint32_t words[8];
  Stack() {
    words[0] = 0xffffff80u;  // -128 as C pushes it
    words[1] = 0x01020304;
    double d = 2.5;
    memcpy(&words[2], &d, 8);
    memcpy(&words[4], "abcdefXY", 8);
    words[6] = 0x0a0b0c0d;
    words[7] = 0x01;
  }
};

TEST_F(CallArgs, CallbackArgumentsArePackedAtTheirDeclaredSizes) {
  Stack s;
  const uint8_t kinds[] = {ckSInt8, ckSInt32, ckDouble, ckStruct, ckSInt64};
  const uint32_t sizes[] = {1, 4, 8, 6, 8};
  Oop bytes = copyCallbackArgBytes(5, kinds, sizes, 27, (uint32_t)(uintptr_t)s.words);
  ASSERT_NE(bytes, nilOop());
  ASSERT_EQ(byteSize(hdr(bytes)), 27u);
  const uint8_t *b = bytesOf(hdr(bytes));
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(0, memcmp(b + 1, &s.words[1], 4));
  EXPECT_EQ(0, memcmp(b + 5, &s.words[2], 8));
  EXPECT_EQ(0, memcmp(b + 13, "abcdef", 6));
  EXPECT_EQ(0, memcmp(b + 19, &s.words[6], 8));
}

TEST_F(CallArgs, CallbackArgumentsOfAWrongSizeOrKindGiveNil) {
  Stack s;
  const struct { uint8_t kind; uint32_t size; } cases[] = {
      {ckSInt8, 4}, {ckUInt16, 4}, {ckDouble, 4}, {ckSInt32, 8}, {ckDouble2, 8}, {ckVoid, 4}, {ckHResult, 4},
  };
  for (const auto &c : cases) {
    const uint8_t kinds[] = {ckSInt32, c.kind};
    const uint32_t sizes[] = {4, c.size};
    EXPECT_EQ(copyCallbackArgBytes(2, kinds, sizes, 4 + c.size, (uint32_t)(uintptr_t)s.words), nilOop())
        << (int)c.kind;
  }
  // A total smaller than the declared sizes is never written past.
  const uint8_t kinds[] = {ckSInt32, ckSInt32};
  const uint32_t sizes[] = {4, 4};
  EXPECT_EQ(copyCallbackArgBytes(2, kinds, sizes, 6, (uint32_t)(uintptr_t)s.words), nilOop());
}

}  // namespace
