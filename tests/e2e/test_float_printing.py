"""Floats and Doubles print the shortest decimal that reads back to the same
bits: plain between 10^-4 and 10^16, with the format's literal letter in
exponent form outside (1.0e38 for a Float, 1.0d100 for a Double). The
engine prints a table of edge values and random bit patterns given on its
command line; each text is read back here, exactly, and by the kernel's own
reader, and must give the same bits with no shorter text that would."""
import random
import struct
import tempfile
import unittest
from fractions import Fraction

from floattext import kernel_text, nearest_bits
from imagefile import program_image
from qm import run

PROGRAM = """Object subclass: #FloatTable
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!FloatTable class methodsFor: 'running'!
start
	"Each argument is d:HEX or f:HEX, the bits of a Double or Float (most
	 significant byte first): prints the value, and whether the class's
	 reader gives back the same bytes."
	Smalltalk arguments do: [:arg | | cls n x back |
		cls := (arg at: 1) = $d ifTrue: [Double] ifFalse: [Float].
		n := cls == Double ifTrue: [8] ifFalse: [4].
		x := cls basicNew: n.
		1 to: n do: [:i | x basicAt: n + 1 - i put: (Number readFrom: '16r' , (arg copyFrom: 2 * i to: 2 * i + 1))].
		back := cls readFrom: x printString.
		Transcript show: x printString; show: ' ';
			show: ((back class == cls and: [(1 to: n) allSatisfy: [:i | (back basicAt: i) = (x basicAt: i)]])
				ifTrue: ['same'] ifFalse: ['differ']); cr].
	Smalltalk quit
! !
"""

def edge_values():
    doubles = [0x0000000000000001, 0x000FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF,
               0x3FF0000000000000, 0x3FB999999999999A, 0x3FD3333333333334, 0x4340000000000001,
               0x3FD5555555555555, 0x44B52D02C7E14AF6, 0x8000000000000000, 0xBFF8000000000000,
               0x4341C37937E08000, 0x3F1A36E2EB1C432D, 0x3F2A36E2EB1C432D, 0x43E0000000000000]
    doubles += [struct.unpack(">Q", struct.pack(">d", 10.0 ** k))[0] for k in range(-310, 309, 7)]
    floats = [0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x3F800000, 0x3DCCCCCD, 0x4B800000,
              0x4B800001, 0x80000000, 0x0DA24260, 0x7E967699, 0x3EAAAAAB, 0x38D1B717, 0x3727C5AC]
    floats += [nearest_bits("f", Fraction(10) ** k) for k in range(-45, 39, 3)]
    rng = random.Random(34)
    while len(doubles) < 260:
        b = rng.getrandbits(64)
        if (b >> 52) & 0x7FF != 0x7FF:
            doubles.append(b)
    while len(floats) < 220:
        b = rng.getrandbits(32)
        if (b >> 23) & 0xFF != 0xFF:
            floats.append(b)
    return [("d", b) for b in doubles] + [("f", b) for b in floats]


class FloatPrinting(unittest.TestCase):
    def test_every_printed_value_is_the_shortest_that_reads_back(self):
        values = edge_values()
        args = ["%s%0*X" % (kind, 16 if kind == "d" else 8, bits) for kind, bits in values]
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM, "FloatTable")
            code, out, err = run(["-noherald", image] + args, timeout=600)
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), len(values))
        for (kind, bits), line in zip(values, lines):
            with self.subTest(value="%s %x" % (kind, bits), printed=line):
                text, verdict = line.split(" ")
                self.assertEqual(verdict, "same")
                self.assertEqual(text, kernel_text(kind, bits))
                letter = "d" if kind == "d" else "e"
                self.assertEqual(nearest_bits(kind, Fraction(text.replace(letter, "e")), text[0] == "-"), bits)

    def test_printed_forms(self):
        cases = [("d4058C00000000000", "99.0"), ("d3F50624DD2F1A9FC", "0.001"),
                 ("d3EE4F8B588E368F1", "1.0d-5"), ("d3FD3333333333334", "0.30000000000000004"),
                 ("d0000000000000001", "5.0d-324"), ("d7FEFFFFFFFFFFFFF", "1.7976931348623157d308"), ("f7E967699", "1.0e38"),
                 ("f0DA24260", "1.0e-30"), ("f3DCCCCCD", "0.1"), ("d7FF0000000000000", "inf"),
                 ("dFFF0000000000000", "-inf"), ("d7FF8000000000000", "nan"), ("d8000000000000000", "-0.0")]
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM, "FloatTable")
            code, out, err = run(["-noherald", image] + [c[0] for c in cases], timeout=300)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([line.split(" ")[0] for line in out.splitlines()], [c[1] for c in cases])


if __name__ == "__main__":
    unittest.main()
