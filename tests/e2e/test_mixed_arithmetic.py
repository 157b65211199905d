"""Mixed arithmetic over every pair of SmallInteger, LargePositiveInteger,
LargeNegativeInteger, Float and Double: an image prints the answer of each
operation (its class and value; Float and Double as their IEEE bits), and
the expected answers are computed here with Python integers and floats
rounded to single precision through struct.

The rules mirrored: a primitive answers when it takes the operand (integers
exactly; a Float or Double with a SmallInteger computes in double precision,
a Float result rounded once to single; a Double takes a Float widened);
otherwise the operand of lower generality (SmallInteger < LargeInteger <
Float < Double) is converted to the class of the other and the operation is
sent again. // \\ quo: rem: of a Float or Double are built from / with
floor or truncation; an integer / is exact when it divides, else the Double
of both operands divided; max: and min: answer an operand."""
import math
import os
import struct
import tempfile
import unittest

from floattext import kernel_text
from imagefile import build_image
from qm import SOURCE, run

SMALL_MIN, SMALL_MAX = -2 ** 29, 2 ** 29 - 1

# (Smalltalk literal, value): ints, ("F", float) and ("D", float).
VALUES = [
    ("7", 7), ("-3", -3), ("536870911", 2 ** 29 - 1), ("-536870912", -2 ** 29),
    ("536870912", 2 ** 29), ("1073741824", 2 ** 30), ("2147483648", 2 ** 31), ("4294967296", 2 ** 32),
    ("18446744073709551616", 2 ** 64),
    ("-536870913", -2 ** 29 - 1), ("-1073741824", -2 ** 30), ("-2147483648", -2 ** 31),
    ("-4294967296", -2 ** 32), ("-18446744073709551613", -2 ** 64 + 3),
    ("2.5", ("F", 2.5)), ("-0.375", ("F", -0.375)), ("1.0e10", ("F", 1.0e10)),
    ("0.1d", ("D", 0.1)), ("-2.5d", ("D", -2.5)), ("3.0d20", ("D", 3.0e20)), ("1234.5678d", ("D", 1234.5678)),
]
OPS = ["+", "-", "*", "/", "//", "\\\\", "rem:", "quo:", "=", "~=", "<", "<=", ">", ">=", "max:", "min:"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def is_int(x):
    return isinstance(x, int) and not isinstance(x, bool)


def kind(x):
    return "I" if is_int(x) else x[0]


def generality(x):
    if is_int(x):
        return 20 if SMALL_MIN <= x <= SMALL_MAX else 40
    return 80 if x[0] == "F" else 90


def convert(x, target):
    if is_int(x):
        return (target, f32(float(x)) if target == "F" else float(x))
    return (target, x[1])  # a Float widened to Double


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def int_op(a, op, b):
    if op == "+": return a + b
    if op == "-": return a - b
    if op == "*": return a * b
    if op == "/": return a // b if a % b == 0 else ("D", float(a) / float(b))
    if op == "//": return a // b
    if op == "\\\\": return a % b
    if op == "quo:": return trunc_div(a, b)
    if op == "rem:": return a - trunc_div(a, b) * b
    return compare(a, op, b)


def compare(a, op, b):
    return {"=": a == b, "~=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def float_prim(k, x, op, y):
    if op in ("=", "~=", "<", "<=", ">", ">="):
        return compare(x, op, y)
    r = {"+": lambda: x + y, "-": lambda: x - y, "*": lambda: x * y, "/": lambda: x / y}[op]()
    return (k, f32(r) if k == "F" else r)


def send(a, op, b):
    if op == "max:":
        return a if send(a, ">", b) else b
    if op == "min:":
        return a if send(a, "<", b) else b
    if op == "~=":
        return not send(a, "=", b)
    if is_int(a) and is_int(b):
        return int_op(a, op, b)
    if op in ("//", "\\\\", "quo:", "rem:") and not is_int(a):
        if op == "//": return math.floor(send(a, "/", b)[1])
        if op == "quo:": return math.trunc(send(a, "/", b)[1])
        if op == "\\\\": return send(a, "-", send(send(a, "//", b), "*", b))
        return send(a, "-", send(send(a, "quo:", b), "*", b))
    if not is_int(a) and op not in ("//", "\\\\", "quo:", "rem:"):
        if (is_int(b) and SMALL_MIN <= b <= SMALL_MAX) or kind(b) == a[0] or (a[0] == "D" and kind(b) == "F"):
            return float_prim(a[0], a[1], op, b if is_int(b) else b[1])
    if generality(a) < generality(b):
        return send(convert(a, kind(b)), op, b)
    return send(a, op, convert(b, kind(a)))


def class_name(x):
    if is_int(x):
        if SMALL_MIN <= x <= SMALL_MAX: return "SmallInteger"
        return "LargePositiveInteger" if x > 0 else "LargeNegativeInteger"
    return "Float" if x[0] == "F" else "Double"


def describe(x):
    if isinstance(x, bool):
        return "true" if x else "false"
    if is_int(x):
        return "%s %d" % (class_name(x), x)
    if x[0] == "F":
        return "Float " + struct.pack(">f", x[1]).hex().upper()
    return "Double " + struct.pack(">d", x[1]).hex().upper()


def print_string(x):
    """The kernel's printString of a number: integers in decimal; a Float or
    Double as the shortest decimal that reads back to it (floattext)."""
    if is_int(x):
        return str(x)
    if x[0] == "F":
        return kernel_text("f", struct.unpack(">I", struct.pack(">f", x[1]))[0])
    return kernel_text("d", struct.unpack(">Q", struct.pack(">d", x[1]))[0])


def expected_lines():
    lines = []
    for i, (_, a) in enumerate(VALUES, 1):
        lines.append("%d printString %s" % (i, print_string(a)))
        lines.append("%d negated %s" % (i, describe(send(a, "*", -1))))
        lines.append("%d abs %s" % (i, describe(send(a, "*", -1) if send(a, "<", 0) else a)))
        for j, (_, b) in enumerate(VALUES, 1):
            for op in OPS:
                lines.append("%d %s %d %s" % (i, op, j, describe(send(a, op, b))))
    return lines


PROGRAM = r"""
Object subclass: #Table
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Table class methodsFor: 'running'!
hex: aNumber
	| s |
	s := WriteStream on: String new.
	aNumber basicSize to: 1 by: -1 do: [:i | | b |
		b := aNumber basicAt: i.
		s nextPut: (Character digitValue: b // 16); nextPut: (Character digitValue: b \\ 16)].
	^s contents
!
describe: aBlock
	| x |
	x := aBlock on: Error do: [:e | e return: 'error ' , e description].
	x isString ifTrue: [^x].
	x isNumber ifFalse: [^x printString].
	(x isKindOf: Float) ifTrue: [^'Float ' , (self hex: x)].
	(x isKindOf: Double) ifTrue: [^'Double ' , (self hex: x)].
	^x class name , ' ' , x printString
!
start
	| values ops out |
	values := {VALUES}.
	ops := #(OPS).
	out := WriteStream on: (String new: 400000).
	values doWithIndex: [:a :i |
		out print: i; nextPutAll: ' printString '; nextPutAll: ([a printString] on: Error do: [:e | 'error']); cr.
		out print: i; nextPutAll: ' negated '; nextPutAll: (self describe: [a negated]); cr.
		out print: i; nextPutAll: ' abs '; nextPutAll: (self describe: [a abs]); cr.
		values doWithIndex: [:b :j |
			ops do: [:op |
				out print: i; space; nextPutAll: op; space; print: j; space;
					nextPutAll: (self describe: [a perform: op with: b]); cr]]].
	Transcript show: out contents.
	Smalltalk quit
! !
"""


class MixedArithmetic(unittest.TestCase):
    def test_every_pair_of_number_classes(self):
        program = PROGRAM.replace("VALUES", ". ".join(v for v, _ in VALUES)).replace(
            "OPS", " ".join("#" + op for op in OPS))
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "table.st"), "w") as f:
                f.write(program)
            image = os.path.join(tmp, "table.im")
            build_image("kernel %s\nsource table.st\nstart Table\n" % os.path.join(SOURCE, "image", "kernel"), image)
            code, out, err = run(["-noherald", image], timeout=600)
        self.assertEqual((code, err), (0, ""))
        got = out.splitlines()
        want = expected_lines()
        self.assertEqual(len(got), len(want))
        # all 25 pairs of classes appear
        classes = {class_name(v) for _, v in VALUES}
        self.assertEqual(len(classes), 5)
        wrong = [(w, g) for w, g in zip(want, got) if w != g]
        self.assertEqual(wrong[:20], [], "%d of %d answers differ" % (len(wrong), len(want)))


if __name__ == "__main__":
    unittest.main()
