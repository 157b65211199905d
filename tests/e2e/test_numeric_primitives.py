"""The numeric primitives called by number on the real engine: SmallInteger
arithmetic (1-18, 55-58), LargeIntegers (21-39), Floats and Doubles. Each
case names a primitive, a receiver and an argument; the image prints what
it answers (its class and value, integers' and floats' bytes as hex) or its
failure code, and the expected answers are computed here: integers with
Python's, a Float result rounded once from the exact value, a Double result
as Python's doubles round it.

The image runs four ways: with the translated primitives and with their C
twins alone (-o 0x10), each without and with -ieeefp; all four must give
the same answers (but for the non-finite results that -ieeefp lets
through). A few Double operations also run through the send sites and
runs of Double arithmetic that translated code inlines. LargeIntegers of
up to a few hundred bits, random with a fixed seed, go through every large
integer primitive."""
import math
import os
import random
import struct
import unittest
from fractions import Fraction

from imagefile import program_image
from qm import EngineTestCase, run

SMALL_MIN, SMALL_MAX = -2 ** 29, 2 ** 29 - 1
MIN, MAX = str(SMALL_MIN), str(SMALL_MAX)


def fail(entry):
    """A failure with entry `entry` of the failure codes (-(entry + 1) by default)."""
    return "fail %d" % -(entry + 1)


def integer(v):
    if SMALL_MIN <= v <= SMALL_MAX:
        return "SmallInteger %d" % v
    return large(v)


def large(v, size=None):
    """A LargeInteger of v's sign holding |v| in size bytes (its significant bytes by default)."""
    m = abs(v)
    size = size or (m.bit_length() + 7) // 8
    name = "LargeNegativeInteger" if v < 0 else "LargePositiveInteger"
    return "%s %s" % (name, m.to_bytes(size, "big").hex().upper())


def single_bits(x):
    """The exact value x (a Fraction, or anything Fraction takes) rounded once
    to binary32, ties to even, subnormals and overflow included."""
    x = Fraction(x)
    sign = 0x80000000 if x < 0 else 0
    x = abs(x)
    if x == 0:
        return sign
    e = x.numerator.bit_length() - x.denominator.bit_length()
    if Fraction(2) ** e > x:
        e -= 1
    quantum = max(e - 23, -149)
    whole, rest = divmod(x / Fraction(2) ** quantum, 1)
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2):
        whole += 1
    value = whole * Fraction(2) ** quantum
    if value >= Fraction(2) ** 128:
        return sign | 0x7F800000
    return sign | struct.unpack("<I", struct.pack("<f", float(value)))[0]


def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def dbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def F(x):
    """A Float receiver or argument: x rounded to single, or a bit pattern (int)."""
    bits = x if isinstance(x, int) else fbits(x)
    return "(T f: 16r%X)" % bits


def D(x):
    bits = x if isinstance(x, int) else dbits(x)
    return "(T d: 16r%X)" % bits


def L(v, size=None, negative=None):
    """A LargeInteger built byte by byte: any value, normalised or not."""
    m = abs(v)
    size = (m.bit_length() + 7) // 8 if size is None else size
    neg = v < 0 if negative is None else negative
    return "(T large: #(%s) negative: %s)" % (" ".join(str(b) for b in m.to_bytes(size, "little")),
                                              "true" if neg else "false")


def float_of(bits):
    return "Float %08X" % bits


def double_of(x):
    return "Double %016X" % (x if isinstance(x, int) else dbits(x))


FINF, FNINF, FNAN = 0x7F800000, 0xFF800000, 0x7FC00000
DINF, DNINF, DNAN = 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000


def call(prim, rcvr, arg=None):
    if arg is None:
        return "%s p%d" % (rcvr, prim)
    return "%s p%d: %s" % (rcvr, prim, arg)


# (expression, answer, answer under -ieeefp or None for the same).
CASES = []


def case(expression, answer, ieee=None):
    CASES.append((expression, answer, answer if ieee is None else ieee))


def prim(number, rcvr, arg, answer, ieee=None):
    case(call(number, rcvr, arg), answer, ieee)


# Constant arguments of the send sites (each gets its own method).
SITE_CONSTANTS = [(-1, "//"), (-1, "\\\\"), (-1, "quo:"), (-2, "//"), (2, "\\\\"), (32768, "*"), (1, "+"),
                  (-1, "-"), (29, "bitShift:"), (-2, "bitAnd:")]
SITE_SELECTORS = ["+", "-", "*", "//", "\\\\", "quo:", "rem:", "bitAnd:", "bitOr:", "bitShift:", "<", "="]


def site_methods():
    methods = ["send%d: a with: b\n\t^a %s b" % (i, selector) for i, selector in enumerate(SITE_SELECTORS)]
    for k, (b, selector) in enumerate(SITE_CONSTANTS):
        methods.append("send%dBy%d: a\n\t^a %s %d" % (SITE_SELECTORS.index(selector), k, selector, b))
    return "\n!\n".join(methods)


def smallinteger_cases():
    for a, b, r in [(MAX, "1", fail(0)), (MIN, "-1", fail(0)), ("3", "nil", fail(3)), (MIN, MAX, integer(-1)),
                    ("3", "4.5", fail(3))]:
        prim(1, a, b, r)
    for a, b, r in [(MIN, "1", fail(0)), (MAX, "-1", fail(0)), ("0", MIN, fail(0)), ("5", "7", integer(-2))]:
        prim(2, a, b, r)
    pairs = [(SMALL_MIN, SMALL_MAX), (SMALL_MAX, SMALL_MIN), (5, 5), (-1, 0)]
    for number, test in zip(range(3, 9), [lambda a, b: a < b, lambda a, b: a > b, lambda a, b: a <= b,
                                          lambda a, b: a >= b, lambda a, b: a == b, lambda a, b: a != b]):
        for a, b in pairs:
            prim(number, str(a), str(b), "true" if test(a, b) else "false")
        prim(number, "1", "nil", fail(3))
    for a, b in [(16383, 16383), (16384, 32768), (-16384, 32768), (SMALL_MIN, -1), (SMALL_MIN, 1),
                 (46341, 46341), (-23170, 23171), (0, SMALL_MIN)]:
        p = a * b
        prim(9, str(a), str(b), integer(p) if SMALL_MIN <= p <= SMALL_MAX else fail(0))
    prim(9, "3", "nil", fail(3))
    # The division family: 10 exact, 11 floored remainder, 12 floored, 13 truncated.
    trunc = lambda a, b: abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
    divisions = [(SMALL_MIN, -1), (7, 2), (6, -3), (7, -2), (-7, 2), (0, -2), (-8, 2), (SMALL_MIN, SMALL_MAX),
                 (SMALL_MAX, SMALL_MIN), (SMALL_MIN, 2), (-6, 2)]
    for a, b in divisions:
        fits = lambda v: integer(v) if SMALL_MIN <= v <= SMALL_MAX else fail(0)
        prim(10, str(a), str(b), fits(a // b) if a % b == 0 else fail(0))
        prim(11, str(a), str(b), integer(a % b))
        prim(12, str(a), str(b), fits(a // b))
        prim(13, str(a), str(b), fits(trunc(a, b)))
    for number in (10, 11, 12, 13):
        prim(number, "7", "0", fail(3))
        prim(number, "7", "nil", fail(3))
        prim(number, "7", "(1 bitShift: 40)", fail(3))
    for number, op in [(14, lambda a, b: a & b), (15, lambda a, b: a | b), (16, lambda a, b: a ^ b)]:
        for a, b in [(-1, 5), (SMALL_MIN, -1), (SMALL_MIN, SMALL_MAX), (12, 10)]:
            prim(number, str(a), str(b), integer(op(a, b)))
        prim(number, "3", "nil", fail(3))
    for a, n, r in [(1, 28, integer(2 ** 28)), (1, 29, fail(3)), (-1, 29, integer(SMALL_MIN)), (0, 1000, integer(0)),
                    (-1, -30, integer(-1)), (5, -30, integer(0)), (-5, -1, integer(-3)), (SMALL_MAX, -29, integer(0)),
                    (SMALL_MIN, -29, integer(-1)), (SMALL_MIN, -28, integer(-2)), (3, 1000, fail(3)),
                    (-1, -1000, integer(-1)), (1, SMALL_MIN, integer(0)), (1, SMALL_MAX, fail(3)),
                    (-2, 28, integer(SMALL_MIN)), (2, 28, fail(3)), (-3, 28, fail(3)), (3, 27, integer(3 << 27))]:
        prim(17, str(a), str(n), r)
    prim(17, "1", "nil", fail(3))
    case("[:p | p class name , ' ' , p x printString , ' ' , p y printString] value: (3 p18: nil)", "Point 3 nil")
    # 55-57 answer a LargeInteger where 1, 2 and 9 fail; 56 is argument minus receiver.
    for number, op in [(55, lambda a, b: a + b), (56, lambda a, b: b - a), (57, lambda a, b: a * b)]:
        for a, b in [(SMALL_MAX, 1), (SMALL_MIN, -1), (3, 4), (5, 3), (1, SMALL_MIN), (SMALL_MIN, SMALL_MAX),
                     (SMALL_MIN, SMALL_MIN), (16384, 32768), (0, SMALL_MIN)]:
            prim(number, str(a), str(b), integer(op(a, b)))
        prim(number, "3", "nil", fail(3))
    # 58 counts the magnitude's bits: -1 by 29 answers a LargeNegativeInteger
    # holding 2^29 (where 17 answers the SmallInteger).
    for a, n, r in [(1, 29, large(2 ** 29)), (-1, 29, large(-2 ** 29)), (255, 30, large(255 << 30)),
                    (0, 1000, integer(0)), (3, 3, integer(24)), (-3, 40, large(-3 << 40)), (SMALL_MAX, 1, large(SMALL_MAX * 2)),
                    (5, -30, integer(0)), (-5, -30, integer(-1)), (-5, -1, integer(-3)), (1, 100, large(2 ** 100)),
                    (SMALL_MIN, -29, integer(-1)), (-2, 28, large(-2 ** 29))]:
        prim(58, str(a), str(n), r)
    prim(58, "3", "nil", fail(3))
    # Bodies around 2016 bytes, where a size word comes before the body.
    for a, n in [(1, 16119), (1, 16127), (1, 16135), (-255, 16100), (SMALL_MAX, 20000)]:
        prim(58, str(a), str(n), large(a << n))
    # Receivers that are no SmallInteger.
    for number in (1, 9, 11, 17, 55, 58):
        prim(number, "nil", "3", fail(4))
    # The same operations sent (translated code answers them at the send
    # site, the primitive otherwise, the kernel's code where it fails), with
    # a variable argument and with a constant one.
    trunc = lambda a, b: abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
    operations = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b,
                  "//": lambda a, b: a // b, "\\\\": lambda a, b: a % b, "quo:": trunc,
                  "rem:": lambda a, b: a - trunc(a, b) * b, "bitAnd:": lambda a, b: a & b,
                  "bitOr:": lambda a, b: a | b, "bitShift:": lambda a, b: a << b if b >= 0 else a >> -b,
                  "<": lambda a, b: a < b, "=": lambda a, b: a == b}
    assert list(operations) == SITE_SELECTORS
    for i, (selector, op) in enumerate(operations.items()):
        for a, b in [(SMALL_MIN, -1), (SMALL_MAX, 1), (SMALL_MIN, SMALL_MIN), (-7, 2), (7, -2), (0, -2),
                     (SMALL_MIN, SMALL_MAX), (SMALL_MAX, SMALL_MIN), (16384, 32768), (-1, 29), (3, -30)]:
            if selector == "bitShift:" and abs(b) > 100:
                continue
            r = op(a, b)
            answer = ("true" if r else "false") if isinstance(r, bool) else integer(r)
            case("T send%d: %d with: %d" % (i, a, b), answer)
            if (b, selector) in SITE_CONSTANTS:
                case("T send%dBy%d: %d" % (i, SITE_CONSTANTS.index((b, selector)), a), answer)


def large_integer_cases():
    two29, two32, two40 = 2 ** 29, 2 ** 32, 2 ** 40
    prim(22, str(two32), str(two32 - 1), integer(1))
    prim(22, str(two29), "1", integer(SMALL_MAX))
    prim(22, L(-two29), "0", integer(SMALL_MIN))
    prim(21, L(-(two29 + 1)), "0", large(-(two29 + 1)))
    prim(21, L(-(two29 + 1)), "1", integer(SMALL_MIN))
    prim(23, str(-two40), "0", "true")
    prim(24, str(two40), "0", "true")
    prim(23, str(two40), "0", "false")
    prim(27, L(-two29), MIN, "true")
    prim(30, str(two40), "256", large(two32))
    prim(30, str(two40 + 1), "256", fail(0))
    for number in (30, 31, 32, 33):
        prim(number, str(two40), "0", fail(0))
        prim(number, str(two40), L(0), fail(0))
        prim(number, str(two40), L(0, 4), fail(3))
    prim(31, str(two40 + 5), "-3", fail(0))
    prim(32, str(two40 + 5), "-3", fail(0))
    prim(32, str(-(two40 + 5)), "3", fail(0))
    prim(33, str(two40 + 5), "-3", integer(-((two40 + 5) // 3)))
    prim(31, str(-(two40 + 5)), "-3", integer(-((two40 + 5) % 3)))
    prim(31, str(two40 + 5), str(two40), integer(5))
    prim(31, str(two40), str(two40 * 1000), large(two40))
    prim(37, str(-two40), "-1", fail(0))
    prim(37, str(two32), "-40", integer(0))
    prim(37, str(two40), "nil", fail(0))
    prim(37, str(two40), str(two40), fail(0))
    case("[:x | (x p37: 0) == x] value: (1 bitShift: 32)", "true")
    prim(34, str(-(two40 + 1)), "255", integer(-(two40 + 1) & 255))
    prim(34, str(-(two40 + 256)), "255", integer(0))
    prim(34, str(two40 + 0x1234), "255", integer(0x34))
    prim(29, str(two40), "0", integer(0))
    case("[:a | (%s p38: a) == a] value: %d" % (two40 * 3, 2 ** 35 * 3), "true")
    prim(38, str(two40 * 9), "12", integer(12))
    prim(38, str(two40), str(-two40), fail(3))
    for number in list(range(21, 37)) + [38]:
        prim(number, str(two40), "nil", fail(3))
        prim(number, str(two40), "2.5", fail(3))
    for a, b, r in [(12, -18, integer(6)), (SMALL_MIN, 0, fail(0)), (SMALL_MIN, SMALL_MIN, fail(0)), (SMALL_MIN, 2, integer(2)),
                    (0, 0, integer(0)), (0, -5, integer(5)), (5, "nil", fail(3)), ("nil", 5, fail(0))]:
        prim(39, str(a), str(b), r)
    # Results around 2016 bytes, where a size word comes before the body:
    # normalisation shrinks a body in place or copies it.
    p = lambda n: "(1 bitShift: %d)" % n
    for number, a, b, expression_a, expression_b in [
            (22, 2 ** 16200 + 2 ** 16100, 2 ** 16200, "(%s + %s)" % (p(16200), p(16100)), p(16200)),
            (22, 2 ** 16200 - 1, 2 ** 16200 - 2 ** 16120, "(%s - 1)" % p(16200), "(%s - %s)" % (p(16200), p(16120))),
            (21, 2 ** 16127 - 1, 1, "(%s - 1)" % p(16127), "1"),
            (21, -(2 ** 16127), 1, p(16127) + " negated", "1"),
            (29, 2 ** 8000 + 1, 2 ** 8100 + 3, "(%s + 1)" % p(8000), "(%s + 3)" % p(8100)),
            (30, 3 * 2 ** 16200, 3, "(%s * 3)" % p(16200), "3"),
            (33, 2 ** 16200 + 12345, 2 ** 200 + 7, "(%s + 12345)" % p(16200), "(%s + 7)" % p(200)),
            (31, 2 ** 16200 + 12345, 2 ** 16100 + 7, "(%s + 12345)" % p(16200), "(%s + 7)" % p(16100)),
            (36, 2 ** 16200 + 5, 2 ** 16200, "(%s + 5)" % p(16200), p(16200)),
            (37, 2 ** 16200 + 1, -100, "(%s + 1)" % p(16200), "-100"),
            (38, 2 ** 16200 * 15, 2 ** 16000 * 6, "(%s * 15)" % p(16200), "(%s * 6)" % p(16000))]:
        trunc = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
        r = {21: lambda: a + b, 22: lambda: a - b, 29: lambda: a * b, 30: lambda: a // b, 33: lambda: trunc,
             31: lambda: a - trunc * b, 36: lambda: a ^ b, 37: lambda: a >> -b, 38: lambda: math.gcd(a, b)}[number]()
        prim(number, expression_a, expression_b, integer(r))
    # A LargeInteger of no bytes is the value 0 (the kernel makes them).
    prim(34, L(0), "255", integer(0))
    prim(34, L(0), str(SMALL_MAX), integer(0))
    prim(29, L(0), L(0), integer(0))
    prim(29, L(0), "5", integer(0))
    prim(29, str(two40), L(0), integer(0))
    prim(21, L(0), "5", integer(5))
    prim(35, L(0), "-5", integer(-5))
    prim(37, L(0), "40", integer(0))
    prim(23, L(0), "1", "true")
    prim(33, L(0), str(two40), integer(0))
    # Refused: a zero top byte (not normalised), a receiver that is no LargeInteger.
    prim(21, L(5, 6), "1", fail(0))
    prim(21, "'abcd'", "1", fail(0))
    prim(21, str(two40), L(5, 6), fail(3))


def large_random_cases():
    """Long operands of random length and sign through 21-38, against Python."""
    rng = random.Random(3119)

    def draw(min_bits, max_bits):
        bits = rng.randint(min_bits, max_bits)
        m = rng.getrandbits(bits) | 1 << (bits - 1)
        if rng.random() < 0.2:
            m |= (1 << rng.randint(1, bits)) - 1  # a run of ones: carries and borrows
        return m if rng.random() < 0.5 else -m

    trunc = lambda a, b: abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
    for i in range(40):
        a = draw(31, 400)
        b = draw(1, 300) if i % 4 else draw(31, 60)
        A, B = str(a), str(b)
        prim(21, A, B, integer(a + b))
        prim(22, A, B, integer(a - b))
        prim(29, A, B, integer(a * b))
        prim(23, A, B, "true" if a < b else "false")
        prim(27, A, str(a), "true")
        prim(34, A, B, integer(a & b))
        prim(35, A, B, integer(a | b))
        prim(36, A, B, integer(a ^ b))
        q = trunc(a, b)
        prim(33, A, B, integer(q))
        same = (a < 0) == (b < 0)
        prim(32, A, B, integer(q) if same else fail(0))
        prim(31, A, B, integer(a - q * b) if same else fail(0))
        product = a * b
        if abs(product) > SMALL_MAX + 1:
            prim(30, str(product), B, integer(a))
            off = product + (1 if product > 0 else -1)
            prim(30, str(off), B, fail(0) if abs(b) > 1 else integer(off // b))
        n = rng.randint(1, 200)
        prim(37, A, str(n), integer(a << n))
        prim(37, A, str(-n), integer(a >> n) if a > 0 else fail(0))
        # gcd: an argument of the receiver's class and no larger magnitude, or a SmallInteger.
        g = draw(1, 120)
        c, d = a * abs(g), (draw(1, 150) * abs(g))
        if abs(d) > abs(c):
            c, d = d, c
        d = abs(d) if c > 0 else -abs(d)
        if not (SMALL_MIN <= c <= SMALL_MAX):
            prim(38, str(c), str(d), integer(math.gcd(c, d) * (1 if c > 0 else -1)))


def float_cases():
    one, half, two = F(1.0), F(0.5), F(2.0)
    prim(40, "16777217", None, float_of(fbits(16777216.0)))
    prim(40, MAX, None, float_of(single_bits(SMALL_MAX)))
    prim(40, MIN, None, float_of(single_bits(SMALL_MIN)))
    prim(40, "nil", None, fail(0))
    # Non-finite results fail, but for -ieeefp.
    prim(50, one, "0", fail(0), float_of(FINF))
    prim(50, F(-1.0), "0", fail(0), float_of(FNINF))
    prim(50, F(0.0), "0", fail(0), float_of(FNAN))
    prim(41, F(0x7F7FFFFF), F(0x7F7FFFFF), fail(0), float_of(FINF))
    prim(49, F(3e38), "10", fail(0), float_of(FINF))
    prim(41, F(FINF), "1", fail(0), float_of(FINF))
    prim(41, F(FNAN), "1", fail(0), float_of(FNAN))
    # A NaN makes every comparison false but not-equal.
    for number in range(43, 49):
        prim(number, F(FNAN), F(FNAN), "true" if number == 48 else "false")
        prim(number, F(FNAN), "1", "true" if number == 48 else "false")
    # Comparisons with a SmallInteger are exact.
    for number, test in zip(range(43, 49), [lambda a, b: a < b, lambda a, b: a > b, lambda a, b: a <= b,
                                            lambda a, b: a >= b, lambda a, b: a == b, lambda a, b: a != b]):
        prim(number, F(16777216.0), "16777217", "true" if test(16777216, 16777217) else "false")
        prim(number, F(-0.0), F(0.0), "true" if test(0, 0) else "false")
    # Sums and products round once from the exact value: an integer beyond
    # 2^24 halfway between two singles with a tiny Float beside it.
    tiny = 2.0 ** -40
    for number, a, b in [(41, 1e-9, 268435472), (42, 1e-9, -268435472), (42, -1e-9, 268435472),
                         (41, tiny, 268435472), (41, -tiny, 268435472), (41, 2.5, 16777217), (41, tiny, -268435472),
                         (42, tiny, SMALL_MIN), (41, 1.0, SMALL_MAX), (49, 1 / 3, SMALL_MAX), (50, 1.0, 3),
                         (50, 1 / 3, SMALL_MAX), (49, 3.0, SMALL_MIN), (41, 0.1, 0.2), (42, 1e-45, 1e-45),
                         (49, 2.0 ** -149 * 3, 0.5), (49, 2.0 ** -149, 0.5), (50, 2.0 ** -126, 3),
                         (41, 2.0 ** -149, 2.0 ** -149), (50, 1.0, 3.0)]:
        x = Fraction(struct.unpack("<f", struct.pack("<f", a))[0])
        y = Fraction(b) if isinstance(b, int) else Fraction(struct.unpack("<f", struct.pack("<f", b))[0])
        exact = {41: x + y, 42: x - y, 49: x * y, 50: x / y}[number]
        prim(number, F(a), str(b) if isinstance(b, int) else F(b), float_of(single_bits(exact)))
    # Signed zeros.
    for number, a, b, r in [(41, -0.0, -0.0, 0x80000000), (41, 0.0, -0.0, 0), (42, 0.0, 0.0, 0), (49, -0.0, "5", 0x80000000),
                            (49, -1.0, "0", 0x80000000), (42, -0.0, "0", 0x80000000), (42, 0.0, "0", 0)]:
        prim(number, F(a), b if isinstance(b, str) else F(b), float_of(r))
    # A Double argument is refused.
    for number in (41, 43, 47, 50, 606):
        prim(number, F(1.5), "0.5d", fail(0))
    for v, r in [(3.7, 3), (-3.7, -3), (2.0 ** 29, None), (536870880.0, 536870880), (FNAN, None), (FINF, None),
                 (-0.0, 0), (2.0 ** -149, 0), (-(2.0 ** 29), None)]:
        prim(51, F(v), None, integer(r) if r is not None else fail(0))
    for v, r in [(2.5, 3), (-2.5, -3), (0.49, 0), (8388609.0, 8388609), (0.5, 1), (-0.5, -1), (1.4999999, 1),
                 (536870880.0, 536870880), (-(2.0 ** 29), None), (FNAN, None), (2.0 ** -149, 0)]:
        prim(590, F(v), None, integer(r) if r is not None else fail(0))
    case("[:x | (x p52) == x] value: %s" % F(0.75), "true")
    for v, r in [(1.75, 0.75), (-1.75, -0.75), (2.0 ** 30, 0.0), (FNAN, 0.0), (FINF, 0.0), (-3.0, 0.0),
                 (2.0 ** 28, 0.0)]:
        prim(52, F(v), None, float_of(fbits(r)))
    for v, r in [(0.0, 0), (-0.0, 0), (1.0, 0), (0.5, -1), (1, -127), (FINF, 128), (FNAN, 128), (3.0, 1)]:
        prim(53, F(v), None, integer(r))
    for v, n, r, ieee in [(1.0, "3", 0x41000000, None), (1.0, "-149", 1, None), (1.5, "-149", 2, None),
                          (1.0, "-150", 0, None), (1.0, "128", None, FINF), (1.0, MIN, 0, None), (1.0, MAX, None, FINF),
                          (1.0, "nil", None, None), (-1.0, "-150", 0x80000000, None)]:
        prim(54, F(v), n, float_of(r) if r is not None else fail(0), float_of(ieee) if ieee is not None else None)
    prim(606, F(-2.0), "2", fail(0))
    prim(606, F(-2.0), F(0.5), fail(0))
    prim(606, two, F(0.5), float_of(fbits(math.sqrt(2))))
    prim(606, two, "10", float_of(fbits(1024.0)))
    prim(606, F(0.0), "-1", fail(0), float_of(FINF))
    prim(609, F(1000.0), None, integer(3))
    prim(609, F(999.0), None, integer(2))
    prim(609, F(0.0), None, fail(0), float_of(FNINF))
    prim(609, F(-5.0), None, fail(0), float_of(FNAN))
    case("[:x | (x p609) == x] value: %s" % F(FINF), "false", "true")
    # Elementary functions at points where the answer is exact.
    for number, v, r, ieee in [(603, 4.0, 2.0, None), (603, -1.0, None, FNAN), (603, -0.0, -0.0, None),
                               (604, 1.0, 0.0, None), (604, 0.0, None, FNINF), (605, 0.0, 1.0, None),
                               (605, 100.0, None, FINF), (591, 0.0, 1.0, None), (600, -0.0, -0.0, None),
                               (601, 0.0, 0.0, None), (602, 0.0, 0.0, None), (592, 2.0, None, FNAN),
                               (593, 1.0, 0.0, None), (603, FINF, None, FINF)]:
        prim(number, F(v), None, float_of(fbits(r)) if r is not None else fail(0),
             float_of(ieee) if ieee is not None else None)


def bodiless_cases():
    """Float's and Double's own methods on an instance without a body (of a
    subclass, which inherits them): the primitive fails (the kernel's method
    then reports an error) rather than reading whatever lies beyond it."""
    for expression in ["Float basicNew + 1.0", "Double basicNew * 2.0d", "(Double basicNew: 4) - 1.0d",
                       "TFloat basicNew + 1.0", "TFloat basicNew < 1.0", "TDouble basicNew * 2.0d",
                       "TDouble basicNew = 1.0d", "TDouble basicNew - 1.0d"]:
        case(expression, "error")
    # A Double of 4 bytes is refused as such, not for want of room.
    case("[Double basicNew: 4] on: LowSpaceError do: [:e | e return: 'low space']", "error")


def double_cases():
    prim(560, "Double", "3", double_of(3.0))
    prim(560, "Double", "2.5d", fail(0))
    prim(560, "Double", F(0.1), double_of(float(struct.unpack("<f", struct.pack("<f", 0.1))[0])))
    prim(560, "Double", "nil", fail(0))
    f01 = struct.unpack("<f", struct.pack("<f", 0.1))[0]
    prim(561, D(1.0), F(0.5), double_of(1.5))
    prim(561, D(0.1), F(0.1), double_of(0.1 + f01))
    prim(569, D(0.1), F(0.1), double_of(0.1 * f01))
    prim(563, D(0.1), F(0.1), "true")
    prim(567, D(0.5), F(0.5), "true")
    prim(567, D(0.1), F(0.1), "false")
    prim(563, D(3.0), "4", "true")
    prim(561, D(1.0), "nil", fail(0))
    prim(563, D(1.0), "nil", fail(0))
    for number in range(563, 569):
        prim(number, D(DNAN), D(DNAN), "true" if number == 568 else "false")
    prim(585, D(-2.0), "2", double_of(4.0))
    prim(585, D(-2.0), D(0.5), fail(0), double_of(DNAN))
    prim(585, D(2.0), F(0.5), double_of(math.sqrt(2)))
    case("[:x | (x p572) == x] value: %s" % D(0.75), "true")
    for v, r in [(2.0 ** 40 + 0.5, None), (2.0 ** 60, 0.0), (1.75, 0.75), (-1.75, -0.75), (DINF, 0.0), (DNAN, 0.0),
                 (2.0 ** 52, None), (2.0 ** 53, 0.0), (2.0 ** 28 + 0.25, 0.25)]:
        prim(572, D(v), None, double_of(r) if r is not None else fail(0))
    for v, r, ieee in [(1e300, None, FINF), (0.1, fbits(0.1), None), (1e-40, single_bits(Fraction(1e-40)), None),
                       (DNAN, None, FNAN), (-0.0, 0x80000000, None), (2.0 ** -150, 0, None), (3 * 2.0 ** -150, 2, None),
                       (-1e300, None, FNINF), (3.4028235677973366e38, None, FINF)]:
        prim(588, D(v), None, float_of(r) if r is not None else fail(0), float_of(ieee) if ieee is not None else None)
    prim(589, MAX, None, double_of(float(SMALL_MAX)))
    prim(589, MIN, None, double_of(float(SMALL_MIN)))
    prim(589, "nil", None, fail(0))
    for v, r in [(3.7, 3), (-3.7, -3), (536870911.9, SMALL_MAX), (2.0 ** 29, None), (DNAN, None), (-536870911.9, -SMALL_MAX)]:
        prim(571, D(v), None, integer(r) if r is not None else fail(0))
    for v, r in [(2.5, 3), (-2.5, -3), (0.49999999999999994, 0), (536870910.5, SMALL_MAX), (536870911.5, None),
                 (-536870911.5, None), (DINF, None), (5e-324, 0)]:
        prim(575, D(v), None, integer(r) if r is not None else fail(0))
    for v, r in [(-0.0, 0), (5e-324, -1023), (DINF, 1024), (0.5, -1), (DNAN, 1024)]:
        prim(573, D(v), None, integer(r))
    for v, n, r, ieee in [(1.0, "-1074", 1, None), (1.0, "-1075", 0, None), (1.5, "-1074", 2, None),
                          (1.0, "1024", None, DINF), (1.0, "nil", None, None), (0.75, "-1072", 3, None)]:
        prim(574, D(v), n, double_of(r) if r is not None else fail(0), double_of(ieee) if ieee is not None else None)
    prim(587, D(1000.0), None, integer(3))
    prim(587, D(0.001), None, integer(-3))
    prim(587, D(0.0), None, fail(0), double_of(DNINF))
    case("[:x | (x p587) == x] value: %s" % D(DINF), "false", "true")
    prim(583, D(-1.0), None, fail(0), double_of(DNAN))
    prim(582, D(2.0), None, double_of(math.sqrt(2)))
    prim(584, D(0.0), None, double_of(1.0))
    # Results below the smallest normal Double: the translated forms round
    # them once, as the C twins do.
    tiny = [(569, 1.9672107090383397, 0x81F9C6C0F3459), (569, 1.8399520120033381, 0x5EDA964AC5DB9),
            (570, 0x0008000000000001, 1.9999999999999998), (569, 2.0 ** -1022, 0.5), (562, 1.0, 1.0),
            (569, -1.0, 0.0), (561, -0.0, -0.0), (569, 2.0 ** -1000, 2.0 ** -100)]
    for number, a, b in tiny:
        x = a if isinstance(a, float) else struct.unpack("<d", struct.pack("<Q", a))[0]
        y = b if isinstance(b, float) else struct.unpack("<d", struct.pack("<Q", b))[0]
        r = {561: x + y, 562: x - y, 569: x * y, 570: x / y if y else 0}[number]
        prim(number, D(x), D(y), double_of(r))
        # The same through a send site and a run of Double arithmetic (the
        # run's own product by 1.0d changes nothing).
        selector = {561: "plus", 562: "minus", 569: "times", 570: "divide"}[number]
        case("T %s: %s with: %s" % (selector, D(x), D(y)), double_of(r))
        case("T %sRun: %s with: %s" % (selector, D(x), D(y)), double_of(r))
    prim(569, D(1e300), D(1e10), fail(0), double_of(DINF))
    prim(570, D(1.0), "0", fail(0), double_of(DINF))
    prim(570, D(0.0), "0", fail(0), double_of(DNAN))
    case("T times: %s with: %s" % (D(1e300), D(1e10)), "error", double_of(DINF))


PROGRAM = """
Object subclass: #T
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

Float subclass: #TFloat instanceVariableNames: '' classVariableNames: '' package: 'Test'!
Double subclass: #TDouble instanceVariableNames: '' classVariableNames: '' package: 'Test'!

!Object methodsFor: 'probes'!
%(probes)s
! !

!T class methodsFor: 'values'!
f: bits
	| x |
	x := Float basicNew: 4.
	1 to: 4 do: [:i | x basicAt: i put: ((bits bitShift: 8 - (8 * i)) bitAnd: 255)].
	^x
!
d: bits
	| x |
	x := Double basicNew: 8.
	1 to: 8 do: [:i | x basicAt: i put: ((bits bitShift: 8 - (8 * i)) bitAnd: 255)].
	^x
!
large: bytes negative: aBoolean
	| x |
	x := (aBoolean ifTrue: [LargeNegativeInteger] ifFalse: [LargePositiveInteger]) basicNew: bytes size.
	bytes doWithIndex: [:b :i | x basicAt: i put: b].
	^x
!
plus: a with: b
	^a + b
!
minus: a with: b
	^a - b
!
times: a with: b
	^a * b
!
divide: a with: b
	^a / b
!
plusRun: a with: b
	| x y r |
	x := a. y := b.
	r := x + y * 1.0d.
	^r
!
minusRun: a with: b
	| x y r |
	x := a. y := b.
	r := x - y * 1.0d.
	^r
!
timesRun: a with: b
	| x y r |
	x := a. y := b.
	r := x * y * 1.0d.
	^r
!
divideRun: a with: b
	| x y r |
	x := a. y := b.
	r := x / y * 1.0d.
	^r
! !

!T class methodsFor: 'sends'!
%(sends)s
! !

!T class methodsFor: 'running'!
hex: x
	| s |
	s := WriteStream on: String new.
	x basicSize to: 1 by: -1 do: [:i | | b |
		b := x basicAt: i.
		s nextPut: (Character digitValue: b // 16); nextPut: (Character digitValue: b \\\\ 16)].
	^s contents
!
describe: x
	| c |
	x isString ifTrue: [^x].
	c := x class.
	c == SmallInteger ifTrue: [^'SmallInteger ' , x printString].
	(c == LargePositiveInteger or: [c == LargeNegativeInteger or: [c == Float or: [c == Double]]])
		ifTrue: [^c name , ' ' , (self hex: x) , (x isImmutable ifTrue: [''] ifFalse: [' mutable'])].
	^x printString
!
show: n of: aBlock
	| answer |
	answer := [self describe: aBlock value] on: Error do: [:e | e return: 'error'].
	Transcript show: n printString , '=' , answer; cr
!
%(runs)s
!
start
%(calls)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


def program():
    numbers = {}
    for expression, _, _ in CASES:
        for word in expression.replace("(", " ").replace(")", " ").split():
            if word[:1] == "p" and word[1:].rstrip(":").isdigit():
                numbers[int(word[1:].rstrip(":"))] = word.endswith(":")
    probes = []
    for n, takes in sorted(numbers.items()):
        pattern = "p%d: a" % n if takes else "p%d" % n
        probes.append("%s\n\t<primitive: %d error: ec>\n\t^'fail ' , ec printString\n!" % (pattern, n))
    runs, calls = [], []
    for start in range(0, len(CASES), 25):
        body = "\n".join("\tself show: %d of: [%s]." % (i, CASES[i][0])
                         for i in range(start, min(start + 25, len(CASES))))
        runs.append("run%d\n%s" % (start, body))
        calls.append("\tself run%d." % start)
    return PROGRAM % {"probes": "\n!\n".join(p.rstrip("!\n") for p in probes), "runs": "\n!\n".join(runs),
                      "calls": "\n".join(calls), "sends": site_methods()}


def canonical(answer):
    """NaNs of any payload and sign read the same."""
    words = answer.split()
    if len(words) >= 2 and words[0] in ("Float", "Double"):
        bits = int(words[1], 16)
        nan = (bits & 0x7FFFFFFF) > 0x7F800000 if words[0] == "Float" else (bits & ~(1 << 63)) > DINF
        if nan:
            return " ".join([words[0], "NaN"] + words[2:])
    return answer


smallinteger_cases()
large_integer_cases()
large_random_cases()
float_cases()
double_cases()
bodiless_cases()


class NumericPrimitives(EngineTestCase):
    def test_each_primitive_answers_as_computed_here_in_every_mode(self):
        directory = self.tmp.name
        image = program_image(directory, program(), "T")
        for options, ieee in [([], False), (["-o", "0x10"], False), (["-ieeefp"], True),
                              (["-ieeefp", "-o", "0x10"], True)]:
            with self.subTest(options=" ".join(options)):
                status, out, err = run(options + ["-noherald", image], cwd=directory, timeout=600)
                self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out[-2000:] + err)
                answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
                wrong = {}
                for i, (expression, answer, ieee_answer) in enumerate(CASES):
                    got = canonical(answers.get(str(i), "missing"))
                    want = canonical(ieee_answer if ieee else answer)
                    if got != want:
                        wrong[expression] = "%s, expected %s" % (got, want)
                self.assertEqual(wrong, {})


if __name__ == "__main__":
    unittest.main()
