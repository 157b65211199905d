// Number literals. Integers of any size are accumulated in a little-endian
// byte magnitude so that large literals need no host integer type; floats go
// through strtod for radix 10 (correctly rounded) and are accumulated in
// long double for other radixes.
#include "numbers.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "engineConstants.h"

namespace stc {

// Turns the text of a number into a Literal, and builds or negates number literals. scanNumber
// collects integer digits, fraction digits and exponent as it moves along the text, and only then
// chooses between an integer and a float. Integers grow digit by digit in a byte vector, lowest
// byte first, and integerLiteral alone decides whether the result is a SmallInteger or a
// LargeInteger, for scanned and negated integers alike.
static void mulAdd(std::vector<uint8_t> &mag, unsigned factor, unsigned add) {
  unsigned carry = add;
  // For bytes [200], factor 10 and add 5: 2005 leaves 213 here and carries 7, giving [213, 7].
  for (uint8_t &b : mag) {
    unsigned v = b * factor + carry;
    b = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // Nothing is appended for a zero carry, so leading zeros leave the magnitude empty, which
  // integerLiteral reads as 0.
  while (carry) {
    mag.push_back(static_cast<uint8_t>(carry));
    carry >>= 8;
  }
}

// High zero bytes sit at the back. Left in place, they would spoil the size test in integerLiteral
// and make equal LargeIntegers compare as different.
static void normalise(std::vector<uint8_t> &mag) {
  while (!mag.empty() && mag.back() == 0) mag.pop_back();
}

Literal integerLiteral(std::vector<uint8_t> magnitude, bool negative) {
  normalise(magnitude);
  Literal lit;
  // Four bytes stay below 2^32, so the signed 64-bit value cannot overflow when negated.
  if (magnitude.size() <= 4) {
    uint64_t v = 0;
    for (size_t i = magnitude.size(); i-- > 0;) v = (v << 8) | magnitude[i];
    int64_t s = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (s >= smallIntegerMin && s <= smallIntegerMax) {
      lit.kind = LitKind::SmallInteger;
      lit.smallInt = static_cast<int32_t>(s);
      return lit;
    }
  }
  lit.kind = LitKind::LargeInteger;
  lit.negative = negative;
  lit.bytes = std::move(magnitude);
  return lit;
}

// Integers are rebuilt through integerLiteral because the sign can change the kind: a magnitude
// just above smallIntegerMax is a LargeInteger, yet its negative may still be within
// smallIntegerMin.
Literal negateNumber(const Literal &lit) {
  Literal out = lit;
  switch (lit.kind) {
  case LitKind::SmallInteger: {
    std::vector<uint8_t> mag;
    int64_t v = lit.smallInt;
    bool neg = v > 0; // the result's sign
    uint64_t m = static_cast<uint64_t>(v < 0 ? -v : v);
    while (m) {
      mag.push_back(static_cast<uint8_t>(m));
      m >>= 8;
    }
    return integerLiteral(mag, neg);
  }
  case LitKind::LargeInteger: return integerLiteral(lit.bytes, !lit.negative);
  case LitKind::Float:
  case LitKind::Double: out.number = -lit.number; return out;
  default: return out;
  }
}

// 99 is above any radix, so a test against the radix also ends a digit run. Lower-case letters are
// not digits, which keeps e free for the exponent: 16r1E2 is 482, but 16r1e2 is 1 * 16^2 = 256.
static int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool scanNumber(const char *text, size_t size, size_t &length, Literal &out, std::string &error) {
  size_t i = 0;
  // Reading past the end gives a zero character, which is no digit or letter, so lookahead needs
  // no bounds checks.
  auto at = [&](size_t k) { return k < size ? text[k] : '\0'; };
  std::string intDigits;
  while (std::isdigit(static_cast<unsigned char>(at(i)))) intDigits += text[i++];
  unsigned radix = 10;
  bool negativeRadix = false;
  if (at(i) == 'r') {
    unsigned long r = std::strtoul(intDigits.c_str(), nullptr, 10);
    // The length test comes first in effect: a long digit run is refused whatever strtoul made of
    // it.
    if (intDigits.size() > 2 || r < 2 || r > 36) {
      error = "radix must be 2 to 36";
      return false;
    }
    radix = static_cast<unsigned>(r);
    i++;
    if (at(i) == '-') {
      negativeRadix = true;
      i++;
    }
    intDigits.clear();
    while (digitValue(at(i)) < static_cast<int>(radix)) intDigits += text[i++];
    if (intDigits.empty()) {
      error = "digits expected after the radix";
      return false;
    }
  }
  std::string fracDigits;
  // The period belongs to the number only if a digit follows; otherwise it is left to end the
  // statement.
  if (at(i) == '.' && digitValue(at(i + 1)) < static_cast<int>(radix)) {
    i++;
    while (digitValue(at(i)) < static_cast<int>(radix)) fracDigits += text[i++];
  }
  char expLetter = 0;
  long exponent = 0;
  char c = at(i);
  if (c == 'e' || c == 'd' || c == 'q') {
    // k looks ahead while i stays put, so a letter that turns out not to be an exponent is left
    // for the next token, as in 1.5day.
    size_t k = i + 1;
    bool neg = false;
    if (at(k) == '-') {
      neg = true;
      k++;
    }
    if (std::isdigit(static_cast<unsigned char>(at(k)))) {
      std::string e;
      while (std::isdigit(static_cast<unsigned char>(at(k)))) e += text[k++];
      // Four digits at most keep the multiplication loop for integers within 9999 rounds.
      if (e.size() > 4) {
        error = "exponent too large";
        return false;
      }
      exponent = std::strtol(e.c_str(), nullptr, 10) * (neg ? -1 : 1);
      expLetter = c;
      i = k;
    } else if (c != 'e' && !neg && !std::isalnum(static_cast<unsigned char>(at(k))) && at(k) != ':' &&
               at(k) != '_') {
      expLetter = c; // 1.5d: a Double without exponent
      i = k;
    }
  }
  if (at(i) == 's' && !std::isalpha(static_cast<unsigned char>(at(i + 1)))) {
    error = "scaled decimals are not supported";
    return false;
  }
  length = i;
  bool isDouble = expLetter == 'd' || expLetter == 'q';
  // 1e3 is the integer 1000, while 1e-3, 1.0e3 and 1d3 are floats.
  if (fracDigits.empty() && exponent >= 0 && !isDouble) {
    std::vector<uint8_t> mag;
    for (char d : intDigits) mulAdd(mag, radix, static_cast<unsigned>(digitValue(d)));
    for (long k = 0; k < exponent; k++) mulAdd(mag, radix, 0);
    out = integerLiteral(mag, negativeRadix);
    return true;
  }
  double value;
  if (radix == 10) {
    // A Float is rounded once, from the decimal: through a double first,
    // a value near the middle between two Floats could round twice.
    std::string s = intDigits + (fracDigits.empty() ? "" : "." + fracDigits) + "e" + std::to_string(exponent);
    value = isDouble ? std::strtod(s.c_str(), nullptr) : static_cast<double>(std::strtof(s.c_str(), nullptr));
  } else {
    // The exponent scales by the radix: 2r1.1e2 is 1.5 * 4 = 6.
    long double v = 0;
    for (char d : intDigits) v = v * radix + digitValue(d);
    long double scale = 1;
    for (char d : fracDigits) {
      scale /= radix;
      v += digitValue(d) * scale;
    }
    value = static_cast<double>(v * std::pow(static_cast<long double>(radix), exponent));
  }
  if (negativeRadix) value = -value;
  // 1.0e39 is too large for a Float and is refused, but 1.0d39 passes as a Double. out is still
  // untouched at this point.
  if (!std::isfinite(value) || (!isDouble && std::isinf(static_cast<float>(value)))) {
    error = "float literal out of range";
    return false;
  }
  out = Literal{};
  out.kind = isDouble ? LitKind::Double : LitKind::Float;
  out.number = isDouble ? value : static_cast<double>(static_cast<float>(value));
  return true;
}

} // namespace stc
