"""Double arithmetic in translated code rounds each result once, to double
precision, as C with SSE2 does: for the operands below, rounding the exact
result first to the x87 unit's 64-bit significand and then to 53 bits gives
another double than rounding it once. Each is computed in plain code, right
after a call-out to a C function that resets the x87 unit to its default
(64-bit) precision, and inside a callback from C (qsort's comparison). C functions called from Smalltalk, on the engine
thread or on a worker, run with the control word a C program starts with."""
import math
import os
import struct
import tempfile
import unittest
from fractions import Fraction

from imagefile import build_image
from qm import SOURCE, run

# (operator, A, B, e): the operands A asDouble and (B asDouble timesTwoPower: e).
CASES = [
    ("*", 7407389742298665, 8164844057908808, 0),
    ("*", 7811247332398987, 5151209350825295, 0),
    ("/", 5256461513835169, 8544070791316042, 0),
    ("/", 8980703434667873, 6968111547841742, 0),
    ("+", 5301638250133284, 6339937249966079, -12),
    ("+", 5804137084753538, 7384159028963329, -12),
    ("-", 8357844449753912, 7433459973310465, -12),
    ("-", 5877659772874531, 5306514655918081, -12),
]


def exact(op, a, b):
    return {"*": a * b, "/": a / b, "+": a + b, "-": a - b}[op]


def round_to(x, bits):
    """The positive Fraction x rounded to `bits` significant bits, ties to even."""
    e = x.numerator.bit_length() - x.denominator.bit_length()
    if Fraction(2) ** e > x:
        e -= 1
    scale = Fraction(2) ** (bits - 1 - e)
    whole, rest = divmod(x * scale, 1)
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2):
        whole += 1
    return whole / scale


def hex_bits(value):
    return struct.pack(">d", value).hex().upper()


PROGRAM = r"""
Object subclass: #Rounding
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Rounding class methodsFor: 'running'!
hex: aNumber
	| s |
	s := WriteStream on: String new.
	aNumber basicSize to: 1 by: -1 do: [:i | | b |
		b := aNumber basicAt: i.
		s nextPut: (Character digitValue: b // 16); nextPut: (Character digitValue: b \\ 16)].
	^s contents
!
apply: op to: a and: b
	op = #* ifTrue: [^a * b].
	op = #/ ifTrue: [^a / b].
	op = #+ ifTrue: [^a + b].
	^a - b
!
report: label on: out
	#(CASES) do: [:c | | a b |
		a := (c at: 2) asDouble.
		b := (c at: 3) asDouble timesTwoPower: (c at: 4).
		out nextPutAll: label; space; nextPutAll: (self hex: (self apply: (c at: 1) to: a and: b)); cr]
!
start
	| out libm qsort pair cb called |
	out := WriteStream on: String new.
	self report: 'plain' on: out.
	libm := CLibrary open: 'libm.so.6'.
	"FE_DFL_ENV: the default environment, 64-bit precision."
	(libm function: 'fesetenv' returns: #int32 args: #(#int32)) callWith: {-1}.
	self report: 'after' on: out.
	qsort := (CLibrary open: nil) function: 'qsort' returns: #void args: #(#pointer #uint32 #uint32 #pointer).
	pair := ByteArray new: 2.
	pair at: 1 put: 2; at: 2 put: 1.
	called := false.
	cb := CCallback block: [:x :y |
			called ifFalse: [called := true. self report: 'callback' on: out].
			0]
		returns: #int32 args: #(#pointer #pointer).
	qsort callWith: {pair. 2. 1. cb}.
	cb free.
	Transcript show: out contents.
	Smalltalk quit
! !
"""


class DoubleRounding(unittest.TestCase):
    def test_each_operation_rounds_once_everywhere(self):
        expected = []
        for op, a, b, e in CASES:
            x, y = Fraction(a), Fraction(b) * Fraction(2) ** e
            once = round_to(exact(op, x, y), 53)
            # The case matters only if rounding twice would differ.
            self.assertNotEqual(round_to(round_to(exact(op, x, y), 64), 53), once)
            expected.append(hex_bits(float(once)))
        cases = " ".join("#(#%s %d %d %d)" % (op, a, b, e) for op, a, b, e in CASES)
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "program.st"), "w") as f:
                f.write(PROGRAM.replace("CASES", cases))
            image = os.path.join(tmp, "rounding.im")
            build_image("kernel %s\nsource program.st\nstart Rounding\n" % os.path.join(SOURCE, "image", "kernel"),
                        image)
            code, out, err = run(["-noherald", image], cwd=tmp, timeout=300)
            self.assertEqual(code, 0, out + err)
            lines = out.splitlines()
            for label in ("plain", "after", "callback"):
                with self.subTest(label=label):
                    self.assertEqual([l.split()[1] for l in lines if l.startswith(label + " ")], expected)

    def test_c_functions_run_with_the_c_default_control_word(self):
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        program = r"""
Object subclass: #ControlWord
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!ControlWord class methodsFor: 'running'!
start
	| word |
	word := (CLibrary open: '%s') function: 'qm_fpu_control_word' returns: #int32 args: #().
	Transcript print: (word callWith: #()); cr; print: (word threadedCallWith: #()); cr.
	Transcript print: 1.5d * 3.0d; cr.
	Smalltalk quit
! !
""" % library
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "program.st"), "w") as f:
                f.write(program)
            image = os.path.join(tmp, "word.im")
            build_image("kernel %s\nsource program.st\nstart ControlWord\n" % os.path.join(SOURCE, "image", "kernel"),
                        image)
            code, out, err = run(["-noherald", image], cwd=tmp, timeout=300)
            self.assertEqual(code, 0, out + err)
            # 0x37F: 64-bit precision, every exception masked.
            self.assertEqual(out.splitlines(), ["895", "895", "4.5"])


if __name__ == "__main__":
    unittest.main()
