"""A runaway recursion ends in the process that recursed, with a
RecursionError a handler can take, its unwind blocks run and a report of the
innermost and outermost frames; deep recursion within the memory policy's
limit still works, and the limit holds after collections and unwinds."""
import re
import tempfile
import unittest

from imagefile import program_image
from qm import run

PROGRAM = """Object subclass: #Deep
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Deep methodsFor: 'recursing'!
down: n
	^(self down: n + 1) + 1
!
depth: n
	n = 0 ifTrue: [^0].
	^(self depth: n - 1) + 1
!
depth: n collectingAt: k
	n = k ifTrue: [Smalltalk garbageCollect].
	n = 0 ifTrue: [^0].
	^(self depth: n - 1 collectingAt: k) + 1
!
depth: n unwindingAt: k
	n = k ifTrue: [
		1 to: 50 do: [:i | [self depth: 300] ensure: [i]. [1 / 0] on: ZeroDivide do: [:e | e return: 0]]].
	n = 0 ifTrue: [^0].
	^(self depth: n - 1 unwindingAt: k) + 1
!
depth: n waitingOn: aSemaphore
	n = 0 ifTrue: [aSemaphore wait. ^0].
	^(self depth: n - 1 waitingOn: aSemaphore) + 1
! !

!Deep class methodsFor: 'running'!
start
	| case |
	case := Smalltalk arguments first.
	Smalltalk arguments size > 1 ifTrue: [MemoryPolicy current maximumDepth: (Smalltalk arguments at: 2) asNumber].
	self perform: case asSymbol
!
stopped: aBlock
	"The depth at which aBlock was stopped, or what it answered."
	^aBlock on: RecursionError do: [:e | 'stopped at ' , e depth printString]
!
handled
	Transcript show: (self stopped: [Deep new down: 1]); cr.
	Transcript show: ([Deep new down: 1] on: Error do: [:e | e messageText]); cr.
	Transcript show: (self stopped: [Deep new depth: 19900]) printString; cr.
	Transcript show: (self stopped: [Deep new depth: 20200]); cr.
	Transcript show: (self stopped: [Deep new depth: 19900 collectingAt: 10000]) printString; cr.
	Transcript show: (self stopped: [Deep new depth: 20200 collectingAt: 10000]); cr.
	Transcript show: (self stopped: [Deep new depth: 20200 unwindingAt: 15000]); cr
!
unhandled
	[Deep new down: 1] ensure: [Transcript show: 'unwound'; cr]
!
forked
	| done |
	done := Semaphore new.
	[[Deep new down: 1] ensure: [done signal]] fork.
	done wait.
	Transcript show: 'the first process goes on'; cr.
	Smalltalk quit: 3
!
deep
	Transcript show: (Deep new depth: 100000) printString; cr
!
processes
	"Many processes suspended at many depths, more than the stack pages
	hold: they are resumed in an order that steals pages from the others,
	with a collection between."
	| semaphores results done |
	semaphores := (1 to: 150) collect: [:i | Semaphore new].
	results := Array new: 150.
	done := Semaphore new.
	1 to: 150 do: [:i | [results at: i put: (Deep new depth: i * 3 waitingOn: (semaphores at: i)). done signal] fork].
	Processor yield.
	150 to: 1 by: -2 do: [:i | (semaphores at: i) signal].
	Smalltalk garbageCollect.
	1 to: 150 by: 2 do: [:i | (semaphores at: i) signal].
	150 timesRepeat: [done wait].
	Transcript show: ((1 to: 150) allSatisfy: [:i | (results at: i) = (i * 3)]) printString; show: ' ';
		show: (Deep new depth: 30000) printString; cr
! !
"""


class Recursion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = program_image(cls.tmp.name, PROGRAM, "Deep")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_case(self, *args, timeout=600):
        return run(["-noherald", self.image] + list(args), timeout=timeout)

    def test_a_handler_takes_the_error_and_the_limit_holds_after_collections_and_unwinds(self):
        code, out, err = self.run_case("handled", "20000")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 7, out)
        # Stopped within a stack page's worth of frames past the limit, each
        # time: the limit is armed again after every report.
        for i in (0, 3, 5, 6):
            depth = int(re.fullmatch(r"stopped at (\d+)", lines[i]).group(1))
            self.assertTrue(20000 < depth <= 20200, lines[i])
        self.assertEqual(lines[1], "Deep>>down: recursed deeper than 20000 activations")
        self.assertEqual(lines[2], "19900")
        self.assertEqual(lines[4], "19900")

    def test_unhandled_it_reports_both_ends_of_the_stack_and_unwinds(self):
        code, out, err = self.run_case("unhandled", "20000")
        self.assertEqual((code, out), (1, "unwound\n"))
        lines = err.splitlines()
        self.assertEqual(lines[0], "RecursionError: Deep>>down: recursed deeper than 20000 activations")
        self.assertEqual(lines[1:21], ["    Deep>>down:"] * 20)
        left_out = int(re.fullmatch(r"    \.\.\. (\d+) more \.\.\.", lines[21]).group(1))
        self.assertEqual(lines[22:], ["    [] in Deep class>>unhandled", "    BlockClosure>>ensure:",
                                      "    Deep class>>unhandled", "    Deep class>>start", "    SystemDictionary>>startUp"])
        self.assertTrue(20000 < 20 + left_out + 5 <= 20200, left_out)

    def test_the_error_ends_only_the_process_that_recursed(self):
        code, out, err = self.run_case("forked", "20000")
        self.assertEqual((code, out), (3, "the first process goes on\n"))
        self.assertTrue(err.startswith("RecursionError: Deep>>down: recursed deeper than 20000 activations\n"), err[:300])

    def test_many_processes_at_many_depths_on_the_fewest_stack_pages(self):
        code, out, err = run(["-noherald", "-m4", "100000", self.image, "processes"], timeout=600)
        self.assertEqual((code, out, err), (0, "true 30000\n", ""))

    def test_the_default_limit_leaves_room_for_deep_recursion(self):
        code, out, err = self.run_case("deep")
        self.assertEqual((code, out, err), (0, "100000\n", ""))


if __name__ == "__main__":
    unittest.main()
