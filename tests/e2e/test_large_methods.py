"""A method of thousands of statements runs with the default code zone,
goes on after a global collection made while it is active (its context is
then mapped from a second translation), and computes what a small method
computes: subscripts, SmallInteger and Double arithmetic, and an error
handled inside it. A chain of large methods active at once, whose code
together is larger than the code zone, runs too: the callers of the
running method become contexts and are translated again when resumed."""
import random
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

CALL_FORMS = {
    "send": "\ta := self {next} a.",
    "three": "\ta := self t{n}: a with: {k} with: {k2}.",
    "perform": "\ta := self perform: #{next} with: a.",
    "performArgs": "\ta := self perform: #{next} withArguments: (Array with: a).",
    "do": "\t#(1) do: [:x | a := self {next} a].",
    "inject": "\ta := #(1) inject: a into: [:acc :x | self {next} acc].",
    "ensure": "\t[a := self {next} a] ensure: [a at: 1 put: (a at: 1) + 7].",
    "handler": "\ta := [self {next} a] on: ZeroDivide do: [:e | e return: a].",
    "nlr": "\t#(1) do: [:x | ^self {next} a].",
    "curtailed": "\ta := [self {next} a] ifCurtailed: [a at: 2 put: 0].",
    "valueArgs": "\ta := [:x | self {next} x] valueWithArguments: (Array with: a).",
    "yield": "\tProcessor yield.\n\ta := self {next} a.",
    "signal": "\ta := self {next} a.\n\ta at: 3 put: (a at: 3) + ([1 // 0] on: ZeroDivide do: [:e | e return: 5]).",
    "sender": "\ta := self {next} a.\n\ta at: 4 put: (a at: 4) + (thisContext sender == nil ifTrue: [1] ifFalse: [2]).",
}


def mixed_chain_program(seed, links):
    """Two processes each run a chain of ordinary methods (their in-line
    subscripts make each a few KB of code) that call the next in one of
    many ways, so that the running frame, when the zone is full, is a
    block's, a handler's, one under perform: or ensure:, and so on."""
    r = random.Random(seed)
    methods = []
    for k in range(links):
        statements = ["\ta at: %d put: ((a at: %d) + %d) \\\\ 1000003." % (i % 10 + 1, (i + 3) % 10 + 1, r.randint(0, 99))
                      for i in range(r.randint(8, 30))]
        half = len(statements) // 2
        if k + 1 < links:
            call = CALL_FORMS[r.choice(sorted(CALL_FORMS))].format(next="m%d:" % (k + 1), n=k + 1, k=k, k2=k + 2)
        else:
            call = "\tSmalltalk garbageCollect.\n\ta at: 5 put: (a at: 5) + (Notification signal: 'deep')."
        methods.append("m%d: arg\n\t| a |\n\ta := arg copy.\n%s\n%s\n%s\n\t^a\n!" % (
            k, "\n".join(statements[:half]), call, "\n".join(statements[half:])))
        methods.append("t%d: arg with: b with: c\n\t^self m%d: (arg copy at: 6 put: (arg at: 6) + b - c; yourself)\n!" % (k, k))
    return """Object subclass: #Mixed
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Mixed class methodsFor: 'running'!
%s
run
	^[self m0: (Array new: 10 withAll: 0)] on: Notification do: [:e | e resume: 1000]
!
start
	| other done |
	done := Semaphore new.
	[other := self run. done signal] forkAt: Processor activePriority.
	Transcript show: self run printString; cr.
	done wait.
	Transcript show: other printString; cr.
	Smalltalk quit
! !
""" % "\n".join(methods)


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

    def test_chains_of_many_call_forms_answer_alike_in_a_small_zone(self):
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, mixed_chain_program(7, 160), "Mixed")
            answers = [run(["-noherald", "-m5", zone, image], cwd=directory, timeout=300) for zone in ("4m", "100000")]
        (status, out, err), small = answers[0], answers[1]
        self.assertEqual((status, len(out.splitlines())), (0, 2), err)
        self.assertEqual(small, answers[0])


if __name__ == "__main__":
    unittest.main()
