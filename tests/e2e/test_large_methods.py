"""A method of thousands of statements runs with the default code zone,
goes on after a global collection made while it is active (its context is
then mapped from a second translation), and computes what a small method
computes: subscripts, SmallInteger and Double arithmetic, and an error
handled inside it."""
import tempfile
import unittest

from imagefile import program_image
from qm import run

HALF = 1200  # statements on each side of the collection


def program():
    lines = []
    for i in range(HALF):
        lines.append("\ta at: %d put: (a at: %d) + %d." % (i % 10 + 1, (i + 3) % 10 + 1, i))
        if i % 100 == 0:
            lines.append("\tx := x * 1.5d + 0.25d. x := x / 3.0d.")
    body = "\n".join(lines)
    return """Object subclass: #Large
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Large class methodsFor: 'running'!
huge
	| a x caught |
	a := Array new: 10 withAll: 0.
	x := 1.0d.
%s
	Smalltalk garbageCollect.
	caught := [a at: 11] on: Error do: [:e | e return: e messageText].
%s
	^{a. x. caught}
!
start
	| answer |
	answer := self huge.
	Transcript show: (answer at: 1) printString; cr.
	Transcript show: ((answer at: 2) * 1000000000000) rounded printString; cr.
	Transcript show: (answer at: 3); cr.
	Smalltalk quit
! !
""" % (body, body)


def expected():
    a = [0] * 10
    x = 1.0
    for _ in range(2):
        for i in range(HALF):
            a[i % 10] = a[(i + 3) % 10] + i
            if i % 100 == 0:
                x = (x * 1.5 + 0.25) / 3.0
    return ["#(" + " ".join(str(v) for v in a) + ")", str(round(x * 1.0e12)), "index 11 out of bounds 1 to 10"]


class LargeMethods(unittest.TestCase):
    def test_a_method_of_thousands_of_statements_runs_and_resumes_after_a_collection(self):
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, program(), "Large")
            status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()), (0, expected()), err)


if __name__ == "__main__":
    unittest.main()
