"""Primitives that allocate, run in loops long enough that new space is
scavenged many times while they run (the results are new objects, and an
allocation that raises the scavenge request makes the primitive serve it
before it answers)."""
import os
import tempfile
import unittest

from imagefile import program_image
from qm import run

# Long enough for many scavenges in a normal run; under the allocation
# stress mode every iteration has its scavenges anyway.
LOOPS = 200 if os.environ.get("QUELMAR_ALLOC_STRESS") else 200000

# (Smalltalk expression, expected printString). Negative results are
# printed multiplied by -1: printing is not what is tested here.
LARGE = [
    ("3974739053858533 + 1", str(3974739053858533 + 1)),
    ("3974739053858533 - 1", str(3974739053858533 - 1)),
    ("3974739053858533 * 3", str(3974739053858533 * 3)),
    ("3974739053858533 // 7", str(3974739053858533 // 7)),
    ("3974739053858533 \\\\ 7", str(3974739053858533 % 7)),
    ("(3974739053858533 quo: -3) * -1", str(3974739053858533 // 3)),
    ("-3974739053858533 * 5 * -1", str(3974739053858533 * 5)),
    ("-3974739053858533 - 3974739053858533 * -1", str(2 * 3974739053858533)),
    ("3974739053858533 bitShift: 40", str(3974739053858533 << 40)),
    ("3974739053858533 bitXor: 1234567", str(3974739053858533 ^ 1234567)),
    ("1073741823 + 1", str(1073741824)),
    ("3974739053858533 printString", "'3974739053858533'"),
]

PROGRAM = r"""
Object subclass: #AllocProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!LargePositiveInteger methodsFor: 'test'!
leafPlus: aNumber
	"The large sum in a method without the primitive return point."
	<leafPrimitive: 21>
	^#failed
! !

!Semaphore methodsFor: 'test'!
leafWait
	"A primitive that commits and switches processes, in the same form."
	<leafPrimitive: 86>
	^#failed
! !

!AllocProgram class methodsFor: 'running'!
start
	| x sem done results |
%(loops)s
	1 to: %(n)d do: [:i | x := 3974739053858533 leafPlus: i].
	Transcript print: x; cr.
	sem := Semaphore new.
	done := Semaphore new.
	results := Array new: 300.
	1 to: 300 do: [:i |
		[results at: i put: (sem leafWait == sem).
		 1 to: 50 do: [:k | x := 3974739053858533 leafPlus: k].
		 done signal] fork].
	Processor yield.
	1 to: 300 do: [:i | sem signal].
	1 to: 300 do: [:i | done wait].
	Transcript print: (results select: [:r | r == true]) size; cr.
	Smalltalk quit
! !
"""


class AllocatingPrimitivesUnderScavenges(unittest.TestCase):
    def test_large_integers_and_committing_primitives_in_every_method_form(self):
        loops = "\n".join("\t1 to: %d do: [:i | x := %s].\n\tTranscript print: x; cr." % (LOOPS, e)
                          for e, _ in LARGE)
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM % {"loops": loops, "n": LOOPS}, "AllocProgram", "alloc.im")
            # A small stack zone: the 300 waiting processes take pages from
            # one another, so suspended leaf-form frames become contexts and
            # are resumed from them.
            for options in ([], ["-m4", "100000"]):
                code, out, err = run(["-noherald"] + options + [image], timeout=300)
                self.assertEqual(code, 0, out + err)
                self.assertEqual(out.splitlines(),
                                 [want for _, want in LARGE] + [str(3974739053858533 + LOOPS), "300"])


if __name__ == "__main__":
    unittest.main()
