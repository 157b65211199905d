"""The kernel's texts of Floats and Doubles, computed independently of it:
exact values as Fractions, correct rounding of a decimal to either format,
and the shortest decimal that reads back, found by search rather than by the
kernel's digit generation."""
from fractions import Fraction

# (significand bits, least exponent, exponent bits, literal letter)
FORMATS = {"d": (53, -1074, 11, "d"), "f": (24, -149, 8, "e")}


def bits_to_fraction(kind, bits):
    p, min_e, ebits, _ = FORMATS[kind]
    sign = bits >> (p + ebits - 1)
    biased = (bits >> (p - 1)) & ((1 << ebits) - 1)
    fraction = bits & ((1 << (p - 1)) - 1)
    if biased == 0:
        value = Fraction(fraction) * Fraction(2) ** min_e
    else:
        value = Fraction(fraction | (1 << (p - 1))) * Fraction(2) ** (biased - 1 + min_e)
    return -value if sign else value


def nearest_bits(kind, x, negative=False):
    """The bits of the value of the format nearest to the Fraction x, ties to
    even (negative: the sign of a zero); None beyond the largest finite."""
    p, min_e, ebits, _ = FORMATS[kind]
    width = p + ebits
    sign = 1 if x < 0 or negative else 0
    x = abs(x)
    if x == 0:
        return sign << (width - 1)
    e = x.numerator.bit_length() - x.denominator.bit_length() - p
    while True:
        e = max(e, min_e)
        scaled = x / Fraction(2) ** e
        q = scaled.numerator // scaled.denominator
        if q.bit_length() > p:
            e += 1
        elif q.bit_length() < p and e > min_e:
            e -= 1
        else:
            break
    rest = scaled - q
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and q % 2):
        q += 1
    if q.bit_length() > p:
        q >>= 1
        e += 1
    if q < (1 << (p - 1)):
        return (sign << (width - 1)) | q
    biased = e - min_e + 1
    if biased >= (1 << ebits) - 1:
        return None
    return (sign << (width - 1)) | (biased << (p - 1)) | (q - (1 << (p - 1)))


def shortest_digits(kind, bits):
    """(digits, k): the fewest digits d1..dn with 0.d1..dn * 10^k reading back
    to the non-zero value of bits; of two such, the nearer (the upper on a tie)."""
    p, _, ebits, _ = FORMATS[kind]
    magnitude = bits & ((1 << (p + ebits - 1)) - 1)
    x = abs(bits_to_fraction(kind, bits))
    e10 = len(str(x.numerator)) - len(str(x.denominator))
    while Fraction(10) ** e10 > x:
        e10 -= 1
    while Fraction(10) ** (e10 + 1) <= x:
        e10 += 1
    for n in range(1, 18):
        unit = Fraction(10) ** (e10 + 1 - n)
        low = (x / unit).numerator // (x / unit).denominator
        fits = [m for m in (low, low + 1) if nearest_bits(kind, m * unit) == magnitude]
        if fits:
            m = min(fits, key=lambda m: (abs(m * unit - x), -m))
            digits, k = str(m), e10 + 1 + len(str(m)) - n
            return digits.rstrip("0"), k
    raise AssertionError("no decimal reads back")


def kernel_text(kind, bits):
    """What printString answers for the Float ("f") or Double ("d") of bits."""
    p, _, ebits, letter = FORMATS[kind]
    sign = "-" if bits >> (p + ebits - 1) else ""
    if bits_to_fraction(kind, bits) == 0:
        return sign + "0.0"
    digits, k = shortest_digits(kind, bits)
    n = len(digits)
    if not -3 <= k <= 16:
        return sign + digits[0] + "." + (digits[1:] or "0") + letter + str(k - 1)
    if k <= 0:
        return sign + "0." + "0" * -k + digits
    if k >= n:
        return sign + digits + "0" * (k - n) + ".0"
    return sign + digits[:k] + "." + digits[k:]
