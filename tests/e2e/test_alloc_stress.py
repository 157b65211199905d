"""The allocation stress mode (QUELMAR_ALLOC_STRESS): every allocating
primitive, run in loops through the kernel library, answers under the stress
mode exactly what it answers without it, and the heap passes the verifier
after every collection (a failure would end the engine with a report)."""
import os
import tempfile
import unittest

from imagefile import build_image, program_image
from qm import SOURCE, run

BIG = 3974739053858533
BIG2 = 1234567890123456789

# (label, Smalltalk expression answering the object to show, expected text or
# None when only the comparison with the unstressed run counts).
INTEGERS = [
    ("lpi+si", "%d + 7" % BIG, BIG + 7),
    ("lpi+lpi", "%d + %d" % (BIG, BIG2), BIG + BIG2),
    ("lpi-lpi", "%d - %d" % (BIG, BIG2), BIG - BIG2),
    ("lni+si", "-%d + 7" % BIG, -BIG + 7),
    ("lni-lni", "-%d - %d" % (BIG, BIG), -2 * BIG),
    ("lpi*lni", "%d * -%d" % (BIG, BIG2), BIG * -BIG2),
    ("lni*si", "-%d * -3" % BIG, BIG * 3),
    ("lpi//si", "%d // 7" % BIG, BIG // 7),
    ("lpi//lpi", "%d // %d" % (BIG2, BIG), BIG2 // BIG),
    ("lpi\\\\si", "%d \\\\ 7" % BIG, BIG % 7),
    ("lpi quo", "%d quo: -7" % BIG, -(BIG // 7)),
    ("lpi and", "%d bitAnd: %d" % (BIG2, BIG), BIG2 & BIG),
    ("lni and", "-%d bitAnd: 65535" % BIG, -BIG & 65535),
    ("lpi or", "%d bitOr: -%d" % (BIG, BIG2), BIG | -BIG2),
    ("lni xor", "-%d bitXor: %d" % (BIG, BIG2), -BIG ^ BIG2),
    ("lpi shl", "%d bitShift: 77" % BIG, BIG << 77),
    ("lpi shr", "%d bitShift: -20" % BIG, BIG >> 20),
    ("si shl", "12345 bitShift: 50", 12345 << 50),
    ("si+ overflow", "536870911 + 536870911", 2 * 536870911),
    ("si- overflow", "-536870912 - 536870911", -536870912 - 536870911),
    ("si* overflow", "536870911 * -536870911", -536870911 * 536870911),
    ("gcd", "%d gcd: %d" % (BIG * 6, BIG2 * 4), None),
    ("factorial", "30 factorial", 265252859812191058636308480000000),
    ("print", "%d printString size" % BIG2, len(str(BIG2))),
    ("lni shr", "-%d bitShift: -20" % BIG, -BIG >> 20),
]

# Brace arrays of more elements than a body without a size word holds
# (504 slots on): the size, and the elements' sum, answered as one number.
for n in (503, 504, 1100):
    INTEGERS.append(("brace%d" % n, "| a | a := {%s}. a size * 1000000000 + (a inject: 0 into: [:s :e | s + e])"
                     % ". ".join(str(i) for i in range(1, n + 1)), n * 1000000000 + n * (n + 1) // 2))

OTHERS = [
    ("float+", "1.5 + 2.25"),
    ("float*", "3.0 * 1.5"),
    ("float/", "7.0 / 2.0"),
    ("float sqrt", "2.0 sqrt"),
    ("double+", "1.5d + 2.25d"),
    ("double*", "3.0d * 0.5d"),
    ("double sqrt", "2.0d sqrt"),
    ("si asFloat", "3 asFloat"),
    ("si asDouble", "3 asDouble"),
    ("float asDouble", "2.5 asDouble"),
    ("lpi asDouble", "(%d asDouble / 1000000000.0d) truncated" % BIG),
    ("truncated", "7.9 truncated"),
    ("rounded", "7.5d rounded"),
    ("point", "3 @ 4"),
    ("concat", "'abc' , 'def'"),
    ("copyFrom", "'hello world' copyFrom: 3 to: 7"),
    ("upper", "'abc' asUppercase"),
    ("reversed", "'abc' reversed"),
    ("symbol", "('ab' , 'c') asSymbol == #abc"),
    ("new symbol", "('stress' , 'Symbol') asSymbol printString"),
    ("string new", "(String new: 5) size"),
    ("large string", "(String new: 3000) size"),
    ("large bytes", "(ByteArray new: 2000) size"),
    ("large array", "(Array new: 600) size"),
    ("array", "(Array new: 3) at: 2 put: 'two'; at: 3 put: #three; yourself"),
    ("brace", "{1. 2 @ 3. 'x'}"),
    ("shallowCopy", "#(1 2 3) shallowCopy"),
    ("copy", "'text' copy"),
    ("object", "Object new class"),
    ("ordered", "(OrderedCollection new add: 3; add: 4; yourself) asArray"),
    ("interval", "(1 to: 5) asArray"),
    ("stream", "(WriteStream on: (String new: 2)) nextPutAll: 'grown beyond'; print: 42; contents"),
    ("char", "(Character value: 65) printString"),
    ("file", "(Filename named: 'data.txt') contents"),
    ("file size", "(Filename named: 'data.txt') fileSize"),
    ("directory", "(Filename named: '.') directoryContents size"),
    ("cwd", "Filename currentDirectoryPath size > 0"),
    ("address", "(SocketAddress host: '127.0.0.1' port: '8080') printString"),
]

PROGRAM = r"""
Object subclass: #StressProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!StressProgram class methodsFor: 'running'!
show: label value: aBlock
	"Evaluates aBlock %(loops)d times and prints the last answer."
	| x |
	1 to: %(loops)d do: [:i | x := aBlock value].
	Transcript show: label; show: ' '.
	(x isInteger and: [x < 0])
		ifTrue: [Transcript show: '-'; print: x * -1]
		ifFalse: [Transcript print: x].
	Transcript cr
!
start
	(Filename named: 'data.txt') contents: 'some data for the file primitives'.
%(body)s
	Smalltalk quit
! !
"""


def program(loops):
    body = "\n".join("\tself show: '%s' value: [%s]." % (label, expr)
                     for label, expr in [(l, e) for l, e, _ in INTEGERS] + OTHERS)
    return PROGRAM % {"loops": loops, "body": body}


class AllocationStress(unittest.TestCase):
    def run_image(self, tmp, image, stress):
        env = {"QUELMAR_ALLOC_STRESS": stress} if stress is not None else None
        code, out, err = run(["-noherald", image], env=env, cwd=tmp, timeout=600)
        self.assertEqual(code, 0, "stress %s:\n%s%s" % (stress, out, err))
        return out.splitlines()

    def test_every_allocating_primitive_answers_the_same_under_stress(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, program(3), "StressProgram", "stress.im")
            plain = self.run_image(tmp, image, None)
            labels = [l for l, _, _ in INTEGERS] + [l for l, _ in OTHERS]
            self.assertEqual([line.split(" ")[0] for line in plain], [l.split(" ")[0] for l in labels], plain)
            for (label, _, want), line in zip(INTEGERS, plain):
                if want is not None:
                    self.assertEqual(line, "%s %d" % (label, want))
            # Scavenges only; then a global collection after every 25 allocations.
            for stress in ("0", "25"):
                self.assertEqual(self.run_image(tmp, image, stress), plain, "stress " + stress)

    def test_malformed_setting_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "default.im")
            build_image("kernel %s\nsource %s\nstart Main\n" % (os.path.join(SOURCE, "image", "kernel"),
                                                                 os.path.join(SOURCE, "image", "main.st")), image)
            code, out, err = run(["-noherald", image], env={"QUELMAR_ALLOC_STRESS": "often"})
            self.assertNotEqual(code, 0)
            self.assertIn("QUELMAR_ALLOC_STRESS must be a number of allocations", out + err)


if __name__ == "__main__":
    unittest.main()
