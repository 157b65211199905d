"""A method of thousands of statements runs with the default code zone,
goes on after a global collection made while it is active (its context is
then mapped from a second translation), and computes what a small method
computes: subscripts, SmallInteger and Double arithmetic, and an error
handled inside it. A chain of large methods active at once, whose code
together is larger than the code zone, runs too: the callers of the
running method become contexts and are translated again when resumed."""
import tempfile
import unittest

from imagefile import program_image
from qm import run

HALF = 1600  # statements on each side of the collection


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


LINKS = 40  # methods in the chain
LINK_STATEMENTS = 300


def link_statements(k, half):
    return ["\ta at: %d put: (a at: %d) + %d." % (i % 10 + 1, (i + 3) % 10 + 1, i + k)
            for i in range(half * LINK_STATEMENTS // 2, (half + 1) * LINK_STATEMENTS // 2)]


def call_kind(k):
    """How link k calls link k + 1: a send with three arguments (every third
    link takes them: its receiver and arguments go on the stack), perform:
    (the primitive in progress moves with the frame), a non-local return
    from a block that do: evaluates (the link's second half does not run),
    or a plain send."""
    if (k + 1) % 3 == 2:
        return "three"
    if k % 5 == 4:
        return "perform"
    if k % 7 == 5:
        return "block"
    return "send"


def chain_program():
    """m0 .. m39, each calling the next between its two halves; the last
    collects garbage and signals a Notification that start resumes."""
    methods = []
    for k in range(LINKS):
        head = "m%d: arg with: b with: c" % k if k % 3 == 2 else "m%d: arg" % k
        kind = call_kind(k)
        if k + 1 == LINKS:
            call = "\tSmalltalk garbageCollect.\n\ta at: 1 put: (a at: 1) + (Notification signal: 'deep')."
        elif kind == "three":
            call = "\ta := self m%d: a with: %d with: %d." % (k + 1, k, k + 1)
        elif kind == "perform":
            call = "\ta := self perform: #m%d: with: a." % (k + 1)
        elif kind == "block":
            call = "\t#(1) do: [:x | ^self m%d: a]." % (k + 1)
        else:
            call = "\ta := self m%d: a." % (k + 1)
        extra = "\ta at: 2 put: (a at: 2) + b - c." if k % 3 == 2 else ""
        methods.append("%s\n\t| a |\n\ta := arg.\n%s\n%s\n%s\n%s\n\t^a\n!" % (
            head, "\n".join(link_statements(k, 0)), call, extra, "\n".join(link_statements(k, 1))))
    return """Object subclass: #Chain
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Chain class methodsFor: 'running'!
%s
start
	| answer |
	answer := [self m0: (Array new: 10 withAll: 0)] on: Notification do: [:e | e resume: 1000].
	Transcript show: answer printString; cr.
	Smalltalk quit
! !
""" % "\n".join(methods)


def chain_expected():
    def apply(a, line):
        words = line.replace("(", " ").replace(")", " ").replace(".", " ").split()
        a[int(words[2]) - 1] = a[int(words[6]) - 1] + int(words[8])

    def run(k, a):
        for line in link_statements(k, 0):
            apply(a, line)
        if k + 1 == LINKS:
            a[0] += 1000
        else:
            a = run(k + 1, a)
            if call_kind(k) == "block":
                return a
        if k % 3 == 2:
            a[1] += -1  # b - c: the caller passed k - 1 and k
        for line in link_statements(k, 1):
            apply(a, line)
        return a

    return ["#(" + " ".join(str(v) for v in run(0, [0] * 10)) + ")"]


class LargeMethods(unittest.TestCase):
    def test_a_method_of_thousands_of_statements_runs_and_resumes_after_a_collection(self):
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, program(), "Large")
            status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()), (0, expected()), err)

    def test_a_chain_of_large_methods_larger_than_the_code_zone_runs(self):
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, chain_program(), "Chain")
            status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()), (0, chain_expected()), err)


if __name__ == "__main__":
    unittest.main()
