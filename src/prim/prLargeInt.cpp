// Large integer primitives 21-39.
//
// A LargeInteger is a byte object of class LargePositiveInteger or
// LargeNegativeInteger holding its magnitude least significant byte first;
// the class is the sign. Invariants these primitives rely on and keep:
// - operands are normalised: the top byte is not zero, so a longer byte
//   count is a larger magnitude;
// - the bytes between the size and the next whole word are zero, so every
//   loop reads and writes bodies as little-endian 32-bit words;
// - every result is normalised (normalizeLargeInt): a SmallInteger when the
//   value fits, else an immutable object of its sign's class and exact size.
//
// A SmallInteger argument is split into a sign and a magnitude held in a
// static scratch word. Results and temporaries are allocated first and then
// written in place: allocation never moves an object (running out of eden
// only raises the scavenge request), so body pointers stay valid throughout
// a primitive. A primitive that made a result answers through
// commitPrimitiveAndHandleRequests when a request is pending, so that a long
// computation does not hold up timers and input.
#include "prim/prLargeInt.h"

#include <algorithm>
#include <cstring>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

// 2^29: the one four-byte magnitude that still fits a SmallInteger, when negative.
constexpr uint32_t largeIntMinMagnitude = 0x20000000;

struct LargeIntOperand {
  const uint32_t *words;  // the magnitude, least significant word first
  uint32_t bytes;         // its byte count (0 for the value 0)
  bool negative;
  uint32_t wordCount() const { return wordsForBytes(bytes); }
};

uint32_t smallOperandWord;
// The body of an operand of no bytes (the value 0): reads of its low word find 0.
const uint32_t zeroWord = 0;

Oop failGeneric() { return fail(pfGeneric); }
Oop badArgument() { return fail(pfBadArgument); }

Oop positiveClass() { return sysOop(largePositiveIntegerClassX); }
Oop negativeClass() { return sysOop(largeNegativeIntegerClassX); }

bool isLargeInteger(Oop o) {
  if (!isHeapOop(o) || hasPointers(hdr(o))) return false;
  Oop cls = classOf(o);
  return cls == positiveClass() || cls == negativeClass();
}

// The 1-based index of the highest set bit; 0 for 0.
int highBit(uint32_t w) {
  int bits = 0;
  for (int step : {16, 8, 4, 2, 1})
    if (w >> step) {
      w >>= step;
      bits += step;
    }
  return w ? bits + 1 : bits;
}

int trailingZeros(uint32_t w) { return __builtin_ctz(w); }

uint32_t topByte(const LargeIntOperand &op) { return op.bytes ? ((const uint8_t *)op.words)[op.bytes - 1] : 0; }

// A LargeInteger these primitives can work on: the invariants above hold
// (the image can make one that breaks them, through new: or a change of
// class), so loops stay inside the body and a non-zero magnitude has a
// non-zero top byte. No bytes at all is the value 0 (the kernel's
// asLargeInteger of 0).
bool largeOperand(Oop o, LargeIntOperand &op) {
  if (!isLargeInteger(o)) return false;
  ObjectHeader *h = hdr(o);
  uint32_t bytes = byteSize(h);
  if (bytes) {
    const uint8_t *b = bytesOf(h);
    if (!h->dataPtr || !b[bytes - 1]) return false;
    for (uint32_t i = bytes; i < wordsForBytes(bytes) * 4; i++)
      if (b[i]) return false;
  }
  op = {bytes ? bodyOf(h) : &zeroWord, bytes, classOf(o) == negativeClass()};
  return true;
}

LargeIntOperand smallOperand(int32_t v) {
  uint32_t m = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
  smallOperandWord = m;
  return {&smallOperandWord, (uint32_t)(highBit(m) + 7) / 8, v < 0};
}

// A SmallInteger or a LargeInteger argument; false for anything else.
bool argumentOperand(Oop arg, LargeIntOperand &op) {
  if (isSmallInteger(arg)) {
    op = smallOperand(smallIntegerValue(arg));
    return true;
  }
  return largeOperand(arg, op);
}

// A zeroed, immutable LargeInteger to be written in place; null when there is no memory.
ObjectHeader *newLargeInt(bool negative, uint32_t bytes) {
  return allocZeroedBytes(negative ? negativeClass() : positiveClass(), bytes, fImmutable);
}

// The normalised form of a magnitude of at most one word.
Oop integerOfWord(uint32_t m, bool negative) {
  if (m < largeIntMinMagnitude) return smallIntegerOop(negative ? -(int32_t)m : (int32_t)m);
  if (negative && m == largeIntMinMagnitude) return smallIntegerOop(smallIntegerMin);
  ObjectHeader *h = newLargeInt(negative, 4);
  if (!h) return 0;
  bodyOf(h)[0] = m;
  return oopOf(h);
}

}  // namespace

extern "C" Oop normalizeLargeInt(ObjectHeader *h) {
  bool negative = classOf(oopOf(h)) == negativeClass();
  uint32_t old = byteSize(h);
  const uint8_t *b = bytesOf(h);
  uint32_t n = old;
  while (n && !b[n - 1]) n--;
  if (n <= 4) {
    uint32_t m = n ? bodyOf(h)[0] : 0;
    if (m < largeIntMinMagnitude || (negative && m == largeIntMinMagnitude)) return integerOfWord(m, negative);
  }
  if (n == old) return oopOf(h);
  if (wordsForBytes(n) < wordsForBytes(old) || (old > maxInlineSize && n <= maxInlineSize)) {
    ObjectHeader *copy = newLargeInt(negative, n);
    if (!copy) return 0;
    memcpy(bodyOf(copy), bodyOf(h), wordsForBytes(n) * 4);
    return oopOf(copy);
  }
  // Same words: the body keeps its block, only the recorded size changes.
  if (old <= maxInlineSize)
    h->flags = withSizeCode(h->flags, n);
  else
    bodyOf(h)[-1] = n;
  return oopOf(h);
}

namespace {

// The end of every primitive that makes a result: 0 (no memory) fails.
Oop answer(Oop result) {
  if (!result) return failGeneric();
  if (anyRequests()) return commitPrimitiveAndHandleRequests(result);
  return result;
}

Oop answerNormalized(ObjectHeader *h) { return answer(h ? normalizeLargeInt(h) : 0); }

int compareMagnitudes(const LargeIntOperand &a, const LargeIntOperand &b) {
  if (a.bytes != b.bytes) return a.bytes < b.bytes ? -1 : 1;
  for (uint32_t i = a.wordCount(); i-- > 0;)
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i] ? -1 : 1;
  return 0;
}

// -1, 0 or 1 as the signed values compare.
int compareValues(const LargeIntOperand &a, const LargeIntOperand &b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int c = compareMagnitudes(a, b);
  return a.negative ? -c : c;
}

// |a| + |b| with a's sign.
ObjectHeader *addMagnitudes(const LargeIntOperand &a, const LargeIntOperand &b) {
  const LargeIntOperand &longer = a.bytes >= b.bytes ? a : b;
  const LargeIntOperand &shorter = a.bytes >= b.bytes ? b : a;
  ObjectHeader *r = newLargeInt(a.negative, longer.bytes + 1);
  if (!r) return nullptr;
  uint32_t *w = bodyOf(r);
  uint32_t nl = longer.wordCount(), ns = shorter.wordCount();
  uint64_t carry = 0;
  for (uint32_t i = 0; i < nl; i++) {
    carry += (uint64_t)longer.words[i] + (i < ns ? shorter.words[i] : 0);
    w[i] = (uint32_t)carry;
    carry >>= 32;
  }
  if (carry) w[nl] = (uint32_t)carry;  // only when the longer top word is full, so word nl exists
  return r;
}

// |a| - |b| or |b| - |a|, the smaller from the larger: a's sign when |a| >= |b|.
ObjectHeader *subtractMagnitudes(const LargeIntOperand &a, const LargeIntOperand &b) {
  bool aLarger = compareMagnitudes(a, b) >= 0;
  const LargeIntOperand &larger = aLarger ? a : b;
  const LargeIntOperand &smaller = aLarger ? b : a;
  ObjectHeader *r = newLargeInt(aLarger ? a.negative : !a.negative, larger.wordCount() * 4);
  if (!r) return nullptr;
  uint32_t *w = bodyOf(r);
  uint32_t nl = larger.wordCount(), ns = smaller.wordCount();
  int64_t borrow = 0;
  for (uint32_t i = 0; i < nl; i++) {
    int64_t t = (int64_t)larger.words[i] - (i < ns ? smaller.words[i] : 0) - borrow;
    w[i] = (uint32_t)t;
    borrow = t < 0;
  }
  return r;
}

Oop addOrSubtract(Oop rcvr, Oop arg, bool subtract) {
  LargeIntOperand a, b;
  if (!largeOperand(rcvr, a)) return failGeneric();
  if (!argumentOperand(arg, b)) return badArgument();
  bool sameSigns = a.negative == (b.negative != subtract);
  return answerNormalized(sameSigns ? addMagnitudes(a, b) : subtractMagnitudes(a, b));
}

Oop primLargeAdd(Oop rcvr, Oop arg) { return addOrSubtract(rcvr, arg, false); }
Oop primLargeSubtract(Oop rcvr, Oop arg) { return addOrSubtract(rcvr, arg, true); }

// Comparisons allocate nothing and leave requests alone.
template <bool (*test)(int)>
Oop primLargeCompare(Oop rcvr, Oop arg) {
  LargeIntOperand a, b;
  if (!largeOperand(rcvr, a)) return failGeneric();
  if (!argumentOperand(arg, b)) return badArgument();
  return booleanOop(test(compareValues(a, b)));
}
bool lessThan(int c) { return c < 0; }
bool greaterThan(int c) { return c > 0; }
bool atMost(int c) { return c <= 0; }
bool atLeast(int c) { return c >= 0; }
bool equal(int c) { return c == 0; }
bool notEqual(int c) { return c != 0; }

Oop primLargeMultiply(Oop rcvr, Oop arg) {
  LargeIntOperand a, b;
  if (!largeOperand(rcvr, a)) return failGeneric();
  if (arg == smallIntegerOop(0)) return smallIntegerOop(0);
  if (!argumentOperand(arg, b)) return badArgument();
  // A factor of no bytes (the value 0): the byte count below would wrap.
  if (!a.bytes || !b.bytes) return answer(smallIntegerOop(0));
  uint32_t bytes = a.bytes + b.bytes;
  if ((topByte(a) + 1) * (topByte(b) + 1) < 256) bytes--;
  ObjectHeader *r = newLargeInt(a.negative != b.negative, bytes);
  if (!r) return failGeneric();
  uint32_t *w = bodyOf(r);
  uint32_t na = a.wordCount(), nb = b.wordCount(), nr = wordsForBytes(bytes);
  for (uint32_t i = 0; i < na; i++) {
    uint32_t ai = a.words[i];
    if (!ai) continue;
    uint64_t carry = 0;
    for (uint32_t j = 0; j < nb; j++) {
      uint64_t t = (uint64_t)ai * b.words[j] + w[i + j] + carry;
      w[i + j] = (uint32_t)t;
      carry = t >> 32;
    }
    // The product fits its byte count, so a carry past the last word is 0.
    if (i + nb < nr) w[i + nb] = (uint32_t)carry;
  }
  return answerNormalized(r);
}


// An operand read word by word in two's complement, sign-extended past its
// words: a negative magnitude m reads as ~m + 1, the carry running upwards.
struct TwosComplementReader {
  const LargeIntOperand &op;
  uint64_t carry;
  explicit TwosComplementReader(const LargeIntOperand &o) : op(o), carry(o.negative ? 1 : 0) {}
  uint32_t next(uint32_t i) {
    uint32_t m = i < op.wordCount() ? op.words[i] : 0;
    if (!op.negative) return m;
    carry += (uint32_t)~m;
    uint32_t w = (uint32_t)carry;
    carry >>= 32;
    return w;
  }
};

enum BitOp { bitAnd, bitOr, bitXor };

Oop bitOperation(Oop rcvr, Oop arg, BitOp op) {
  LargeIntOperand a, b;
  if (!largeOperand(rcvr, a)) return failGeneric();
  if (!argumentOperand(arg, b)) return badArgument();
  // A non-negative SmallInteger masks the low word of a positive receiver.
  if (op == bitAnd && isSmallInteger(arg) && !b.negative && !a.negative)
    return smallIntegerOop((int32_t)(b.words[0] & a.words[0]));
  bool negative = op == bitAnd ? a.negative && b.negative : op == bitOr ? a.negative || b.negative : a.negative != b.negative;
  uint32_t bytes = std::max(a.bytes, b.bytes) + 1;
  ObjectHeader *r = newLargeInt(negative, bytes);
  if (!r) return failGeneric();
  uint32_t *w = bodyOf(r);
  TwosComplementReader x(a), y(b);
  uint64_t carry = negative ? 1 : 0;  // turns a negative result back into its magnitude
  for (uint32_t i = 0, n = wordsForBytes(bytes); i < n; i++) {
    uint32_t u = x.next(i), v = y.next(i);
    uint32_t c = op == bitAnd ? u & v : op == bitOr ? u | v : u ^ v;
    if (negative) {
      carry += (uint32_t)~c;
      c = (uint32_t)carry;
      carry >>= 32;
    }
    w[i] = c;
  }
  return answerNormalized(r);
}

Oop primLargeBitAnd(Oop rcvr, Oop arg) { return bitOperation(rcvr, arg, bitAnd); }
Oop primLargeBitOr(Oop rcvr, Oop arg) { return bitOperation(rcvr, arg, bitOr); }
Oop primLargeBitXor(Oop rcvr, Oop arg) { return bitOperation(rcvr, arg, bitXor); }

// Shifts words[0, n) left by bits (< 32) into out, which must hold n + 1
// words when the top bits spill; outWords bounds the writes.
void shiftWordsLeft(const uint32_t *words, uint32_t n, uint32_t bits, uint32_t *out, uint32_t outWords) {
  uint32_t spill = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t w = words[i];
    if (i < outWords) out[i] = bits ? (w << bits) | spill : w;
    spill = bits ? w >> (32 - bits) : 0;
  }
  if (n < outWords) out[n] = spill;
}

// Shifts words[0, n) right by bits (< 32) in place.
void shiftWordsRight(uint32_t *words, uint32_t n, uint32_t bits) {
  if (!bits) return;
  for (uint32_t i = 0; i < n; i++) words[i] = (words[i] >> bits) | (i + 1 < n ? words[i + 1] << (32 - bits) : 0);
}

Oop primLargeShift(Oop rcvr, Oop arg) {
  if (!isSmallInteger(arg)) return failGeneric();
  int32_t n = smallIntegerValue(arg);
  LargeIntOperand a;
  if (!largeOperand(rcvr, a)) return failGeneric();
  if (n == 0) return rcvr;
  uint32_t na = a.wordCount();
  if (n < 0) {
    if (a.negative) return failGeneric();
    uint32_t count = (uint32_t)-n;
    if ((uint64_t)count >= (uint64_t)a.bytes * 8) return answer(smallIntegerOop(0));
    uint32_t skip = count / 32, bits = count % 32;
    ObjectHeader *r = newLargeInt(false, a.bytes - count / 8);
    if (!r) return failGeneric();
    uint32_t *w = bodyOf(r);
    for (uint32_t i = 0, nr = wordSize(r); i < nr; i++) {
      uint32_t lo = a.words[i + skip];
      uint32_t hi = i + skip + 1 < na ? a.words[i + skip + 1] : 0;
      w[i] = bits ? (lo >> bits) | (hi << (32 - bits)) : lo;
    }
    return answerNormalized(r);
  }
  uint32_t count = (uint32_t)n;
  uint64_t bytes = (uint64_t)a.bytes + count / 8 + 1;
  if ((topByte(a) << (count % 8)) < 256) bytes--;
  if (bytes > maxIndexedCount) return failGeneric();
  ObjectHeader *r = newLargeInt(a.negative, (uint32_t)bytes);
  if (!r) return failGeneric();
  uint32_t skip = count / 32;
  shiftWordsLeft(a.words, na, count % 32, bodyOf(r) + skip, wordSize(r) - skip);
  return answerNormalized(r);
}

// Knuth's Algorithm D on 32-bit words: u[0, m) / v[0, n), n >= 2, m >= n,
// v[n - 1] != 0. q receives m - n + 1 words, of which the first qWords are
// stored (the rest are zero); r, when given, receives n words. un (m + 1
// words) and vn (n words) are scratch.
void divideWords(const uint32_t *u, uint32_t m, const uint32_t *v, uint32_t n, uint32_t *q, uint32_t qWords,
                 uint32_t *r, uint32_t *un, uint32_t *vn) {
  constexpr uint64_t base = 1ull << 32;
  uint32_t s = 32 - highBit(v[n - 1]);
  shiftWordsLeft(v, n, s, vn, n);
  shiftWordsLeft(u, m, s, un, m + 1);
  for (uint32_t j = m - n + 1; j-- > 0;) {
    uint64_t top = (uint64_t)un[j + n] << 32 | un[j + n - 1];
    uint64_t qhat = un[j + n] == vn[n - 1] ? base - 1 : top / vn[n - 1];
    uint64_t rhat = top - qhat * vn[n - 1];
    while (rhat < base && qhat * vn[n - 2] > (rhat << 32 | un[j + n - 2])) {
      qhat--;
      rhat += vn[n - 1];
    }
    // Multiply and subtract; add back once when that went negative.
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t p = qhat * vn[i] + carry;
      carry = p >> 32;
      int64_t t = (int64_t)un[i + j] - (uint32_t)p - borrow;
      un[i + j] = (uint32_t)t;
      borrow = t < 0;
    }
    int64_t t = (int64_t)un[j + n] - (int64_t)carry - borrow;
    un[j + n] = (uint32_t)t;
    if (t < 0) {
      qhat--;
      uint64_t c = 0;
      for (uint32_t i = 0; i < n; i++) {
        c += (uint64_t)un[i + j] + vn[i];
        un[i + j] = (uint32_t)c;
        c >>= 32;
      }
      un[j + n] += (uint32_t)c;
    }
    if (q && j < qWords) q[j] = (uint32_t)qhat;
  }
  if (r) {
    shiftWordsRight(un, n + 1, s);
    memcpy(r, un, n * 4);
  }
}

// Divides a by a non-zero b. The quotient (sign: exclusive or of the signs)
// and the remainder (the dividend's sign) are answered normalised where asked
// for; false when an allocation failed.
bool largeIntDivide(Oop dividend, const LargeIntOperand &a, const LargeIntOperand &b, Oop *quotient,
                    Oop *remainder) {
  if (a.bytes < b.bytes) {
    if (quotient) *quotient = smallIntegerOop(0);
    if (remainder) {
      // The dividend itself, but never a LargeInteger whose value fits a
      // SmallInteger (the image may pass one: the kernel's large form of a
      // SmallInteger operand).
      uint32_t m = a.bytes ? a.words[0] : 0;
      bool fits = a.bytes <= 4 && (m < largeIntMinMagnitude || (a.negative && m == largeIntMinMagnitude));
      *remainder = fits ? integerOfWord(m, a.negative) : dividend;
    }
    return true;
  }
  uint32_t na = a.wordCount(), nb = b.wordCount();
  ObjectHeader *q = nullptr;
  if (quotient) {
    q = newLargeInt(a.negative != b.negative, a.bytes - b.bytes + 1);
    if (!q) return false;
  }
  uint32_t *qw = q ? bodyOf(q) : nullptr;
  uint32_t qWords = q ? wordSize(q) : 0;
  if (nb == 1) {
    // Word by word from the top, the remainder carried into the next step.
    uint32_t d = b.words[0];
    uint64_t rem = 0;
    for (uint32_t i = na; i-- > 0;) {
      uint64_t t = rem << 32 | a.words[i];
      if (i < qWords) qw[i] = (uint32_t)(t / d);
      rem = t % d;
    }
    if (remainder && !(*remainder = integerOfWord((uint32_t)rem, a.negative))) return false;
  } else {
    ObjectHeader *r = remainder ? newLargeInt(a.negative, b.bytes) : nullptr;
    ObjectHeader *un = allocZeroedBytes(positiveClass(), (na + 1) * 4, flagsBytes);
    ObjectHeader *vn = allocZeroedBytes(positiveClass(), nb * 4, flagsBytes);
    if ((remainder && !r) || !un || !vn) return false;
    divideWords(a.words, na, b.words, nb, qw, qWords, r ? bodyOf(r) : nullptr, bodyOf(un), bodyOf(vn));
    if (remainder && !(*remainder = normalizeLargeInt(r))) return false;
  }
  if (quotient && !(*quotient = normalizeLargeInt(q))) return false;
  return true;
}

enum DivisionKind { exactQuotient, remainderOnly, quotientOnly, truncatedQuotient };

Oop division(Oop rcvr, Oop arg, DivisionKind kind) {
  LargeIntOperand a, b;
  if (!largeOperand(rcvr, a)) return failGeneric();
  if (!argumentOperand(arg, b)) return badArgument();
  if (!b.bytes) return failGeneric();
  if ((kind == remainderOnly || kind == quotientOnly) && a.negative != b.negative) return failGeneric();
  Oop q = 0, r = 0;
  bool wantQ = kind != remainderOnly, wantR = kind == exactQuotient || kind == remainderOnly;
  if (!largeIntDivide(rcvr, a, b, wantQ ? &q : nullptr, wantR ? &r : nullptr)) return failGeneric();
  if (kind == exactQuotient && r != smallIntegerOop(0)) return failGeneric();
  return answer(kind == remainderOnly ? r : q);
}

Oop primLargeExactQuotient(Oop rcvr, Oop arg) { return division(rcvr, arg, exactQuotient); }
Oop primLargeRemainder(Oop rcvr, Oop arg) { return division(rcvr, arg, remainderOnly); }
Oop primLargeQuotient(Oop rcvr, Oop arg) { return division(rcvr, arg, quotientOnly); }
Oop primLargeTruncatedQuotient(Oop rcvr, Oop arg) { return division(rcvr, arg, truncatedQuotient); }

// A magnitude being reduced in place: words[0, n) with words[n - 1] != 0, or n = 0.
struct Magnitude {
  uint32_t *words;
  uint32_t n;
  void trim() {
    while (n && !words[n - 1]) n--;
  }
  uint32_t trailingZeroBits() const {
    uint32_t i = 0;
    while (!words[i]) i++;
    return i * 32 + trailingZeros(words[i]);
  }
  void shiftRight(uint32_t count) {
    uint32_t skip = count / 32;
    if (skip) {
      memmove(words, words + skip, (n - skip) * 4);
      memset(words + n - skip, 0, skip * 4);
      n -= skip;
    }
    shiftWordsRight(words, n, count % 32);
    trim();
  }
  int compare(const Magnitude &o) const {
    if (n != o.n) return n < o.n ? -1 : 1;
    for (uint32_t i = n; i-- > 0;)
      if (words[i] != o.words[i]) return words[i] < o.words[i] ? -1 : 1;
    return 0;
  }
  // this -= o, for this >= o.
  void subtract(const Magnitude &o) {
    int64_t borrow = 0;
    for (uint32_t i = 0; i < n; i++) {
      int64_t t = (int64_t)words[i] - (i < o.n ? o.words[i] : 0) - borrow;
      words[i] = (uint32_t)t;
      borrow = t < 0;
    }
    trim();
  }
  // this mod d for a one-word d.
  uint32_t moduloWord(uint32_t d) const {
    uint64_t rem = 0;
    for (uint32_t i = n; i-- > 0;) rem = (rem << 32 | words[i]) % d;
    return rem;
  }
};

uint32_t wordGcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

ObjectHeader *copyOfLargeInt(const LargeIntOperand &op) {
  ObjectHeader *h = newLargeInt(op.negative, op.bytes);
  if (h) memcpy(bodyOf(h), op.words, op.wordCount() * 4);
  return h;
}

// Binary reduction of two odd magnitudes, with a division step whenever A is
// two or more words longer than B and a word Euclid once B is a single word.
// Leaves the odd part of the gcd in a.
bool reduceToGcd(Magnitude &a, Magnitude &b) {
  for (;;) {
    if (a.compare(b) < 0) std::swap(a, b);
    if (!b.n) return true;
    if (b.n == 1) {
      a.words[0] = wordGcd(b.words[0], a.moduloWord(b.words[0]));
      memset(a.words + 1, 0, (a.n - 1) * 4);
      a.n = 1;
      return true;
    }
    if (a.n >= b.n + 2) {
      ObjectHeader *un = allocZeroedBytes(positiveClass(), (a.n + 1) * 4, flagsBytes);
      ObjectHeader *vn = allocZeroedBytes(positiveClass(), b.n * 4, flagsBytes);
      ObjectHeader *r = allocZeroedBytes(positiveClass(), b.n * 4, flagsBytes);
      if (!un || !vn || !r) return false;
      divideWords(a.words, a.n, b.words, b.n, nullptr, 0, bodyOf(r), bodyOf(un), bodyOf(vn));
      memset(a.words, 0, a.n * 4);
      memcpy(a.words, bodyOf(r), b.n * 4);
      a.n = b.n;
      a.trim();
      if (!a.n) {
        std::swap(a, b);
        return true;
      }
      a.shiftRight(a.trailingZeroBits());
      continue;
    }
    a.subtract(b);
    if (!a.n) {
      std::swap(a, b);
      return true;
    }
    a.shiftRight(a.trailingZeroBits());
  }
}

Oop primLargeGcd(Oop rcvr, Oop arg) {
  LargeIntOperand a, b;
  // A zero receiver (no bytes) has no lowest set bit for the scan below:
  // the image's code answers it.
  if (!largeOperand(rcvr, a) || !a.bytes) return failGeneric();
  if (isSmallInteger(arg)) {
    b = smallOperand(smallIntegerValue(arg));
  } else if (classOf(arg) != classOf(rcvr) || !largeOperand(arg, b)) {
    return badArgument();
  }
  if (!b.bytes) return answer(rcvr);
  // Working copies, reduced in place; the SmallInteger's is the scratch word.
  ObjectHeader *argCopy = isSmallInteger(arg) ? nullptr : copyOfLargeInt(b);
  if (!isSmallInteger(arg) && !argCopy) return fail(pfNoMemory);
  ObjectHeader *rcvrCopy = copyOfLargeInt(a);
  if (!rcvrCopy) return fail(pfNoMemory);
  Magnitude x{bodyOf(rcvrCopy), a.wordCount()}, y{argCopy ? bodyOf(argCopy) : &smallOperandWord, b.wordCount()};
  x.trim();
  y.trim();
  uint32_t zx = x.trailingZeroBits(), zy = y.trailingZeroBits();
  uint32_t k = std::min(zx, zy);
  x.shiftRight(zx);
  y.shiftRight(zy);
  if (zy < zx && x.compare(y) == 0) return answer(arg);
  if (!reduceToGcd(x, y)) return failGeneric();
  uint64_t bytes = (uint64_t)x.n * 4 + k / 8 + 1;
  ObjectHeader *r = newLargeInt(a.negative, (uint32_t)bytes);
  if (!r) return failGeneric();
  shiftWordsLeft(x.words, x.n, k % 32, bodyOf(r) + k / 32, wordSize(r) - k / 32);
  return answerNormalized(r);
}

Oop primSmallGcd(Oop rcvr, Oop arg) {
  if (!isSmallInteger(rcvr)) return failGeneric();
  if (!isSmallInteger(arg)) return badArgument();
  int32_t a = smallIntegerValue(rcvr), b = smallIntegerValue(arg);
  uint32_t g = wordGcd(a < 0 ? 0u - (uint32_t)a : (uint32_t)a, b < 0 ? 0u - (uint32_t)b : (uint32_t)b);
  if (g > (uint32_t)smallIntegerMax) return failGeneric();
  return smallIntegerOop((int32_t)g);
}

}  // namespace

extern "C" void initLargeIntPrims(void) {
  addCPrimitive(21, primLargeAdd, 1);
  addCPrimitive(22, primLargeSubtract, 1);
  addCPrimitive(23, primLargeCompare<lessThan>, 1);
  addCPrimitive(24, primLargeCompare<greaterThan>, 1);
  addCPrimitive(25, primLargeCompare<atMost>, 1);
  addCPrimitive(26, primLargeCompare<atLeast>, 1);
  addCPrimitive(27, primLargeCompare<equal>, 1);
  addCPrimitive(28, primLargeCompare<notEqual>, 1);
  addCPrimitive(29, primLargeMultiply, 1);
  addCPrimitive(30, primLargeExactQuotient, 1);
  addCPrimitive(31, primLargeRemainder, 1);
  addCPrimitive(32, primLargeQuotient, 1);
  addCPrimitive(33, primLargeTruncatedQuotient, 1);
  addCPrimitive(34, primLargeBitAnd, 1);
  addCPrimitive(35, primLargeBitOr, 1);
  addCPrimitive(36, primLargeBitXor, 1);
  addCPrimitive(37, primLargeShift, 1);
  addCPrimitive(38, primLargeGcd, 1);
  addCPrimitive(39, primSmallGcd, 1);
}
