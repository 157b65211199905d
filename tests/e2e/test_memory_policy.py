"""The kernel's memory policy in real runs: programs that keep tens of MB
alive and churn through hundreds run under the default options, old space
grows and gives memory back, and a program that keeps more than the maximum
heap it set ends with a LowSpaceError, never a Fatal report; when the
policy itself stops acting, the engine's out-of-memory report ends the run
near the maximum."""
import os
import subprocess
import tempfile
import threading
import unittest

from imagefile import ENGINE_SPACE_SIZES, build_image
from qm import RUN, SOURCE, run

PROGRAM = r"""
Object subclass: #MemoryProgram
	instanceVariableNames: 'next value'
	classVariableNames: ''
	package: 'Test'!

!MemoryProgram methodsFor: 'list'!
next: aNode value: anObject
	next := aNode.
	value := anObject
!
next
	^next
! !

!MemoryProgram class methodsFor: 'running'!
report: label
	| s |
	s := Smalltalk memoryStatistics.
	Transcript show: label; space; print: s oldBytes; space; print: s oldSegments;
		space; print: s lowSpaceLimit; space; print: s collections;
		space; print: MemoryPolicy current warnings; space; print: s incrementalCollections; cr
!
churn
	"About 50 MB kept, about 300 MB allocated and dropped around it."
	| keep junk |
	self report: 'start'.
	keep := Array new: 500.
	1 to: 500 do: [:i | keep at: i put: (Array new: 25000)].
	self report: 'kept'.
	1 to: 300 do: [:round |
		junk := Array new: 1000.
		1 to: 1000 do: [:i | junk at: i put: (Array new: 250)].
		(keep at: round \\ 500 + 1) at: 1 put: junk.
		(keep at: round - 1 \\ 500 + 1) at: 1 put: nil].
	self report: 'churned'.
	keep := junk := nil.
	Smalltalk garbageCollect.
	self report: 'dropped'.
	Smalltalk quit
!
overMaximum
	| keep |
	MemoryPolicy current maximumHeapBytes: 16 * 1024 * 1024.
	keep := OrderedCollection new.
	1 to: 100000 do: [:i | keep add: (Array new: 100)].
	Transcript show: 'kept all'; cr.
	Smalltalk quit
!
runawayReport
	"Run with SmallInteger>>printString made an invalid bytecode: its report
	 prints the pc with printString, so every process that prints a number
	 recurses without end, the memory policy's own LowSpaceError report
	 at the maximum among them."
	MemoryPolicy current maximumHeapBytes: 16 * 1024 * 1024.
	Transcript show: 3 printString; cr.
	Smalltalk quit
!
runawayWithoutPolicy
	"The policy stopped: a list that grows without end."
	| head |
	MemoryPolicy current stop.
	head := nil.
	[head := Array with: head] repeat
!
bigArrays
	| a |
	MemoryPolicy current maximumHeapBytes: 16 * 1024 * 1024.
	a := [Array new: 10000000] on: LowSpaceError do: [:e | Transcript show: e messageText; cr. nil].
	a := Array new: 1000000.
	Transcript show: 'allocated '; print: a size; cr.
	a := String new: 20000000.
	Transcript show: 'not reached'; cr.
	Smalltalk quit
!
bigArray
	Transcript print: (Array new: 1000000) size; cr.
	Smalltalk quit
!
depth: n
	^n = 0 ifTrue: [0] ifFalse: [(self depth: n - 1) + 1]
!
deepRecursion
	Transcript print: (self depth: 100000); cr.
	Smalltalk quit
!
manyProcesses
	| go done count |
	go := Semaphore new.
	done := Semaphore new.
	count := 0.
	1 to: 20000 do: [:i | [go wait. count := count + 1. done signal] fork].
	20000 timesRepeat: [go signal].
	20000 timesRepeat: [done wait].
	Transcript print: count; cr.
	Smalltalk quit
!
longList
	| head n |
	head := nil.
	1 to: 1000000 do: [:i | head := self new next: head value: i].
	n := 0.
	[head notNil] whileTrue: [n := n + 1. head := head next].
	Transcript print: n; cr.
	Smalltalk quit
!
longListTenuringAll
	"Every survivor of a scavenge tenured at once: old space must still grow
	before a scavenge finds no room."
	MemoryPolicy current scavengeThresholds: #(nil 0.0 nil).
	^self longList
!
savedAndStarted
	"The policy is armed again in an image started from a snapshot."
	(Smalltalk snapshotAs: 'saved.im')
		ifTrue: [Transcript show: 'armed '; print: Smalltalk memoryStatistics lowSpaceLimit > 0; cr].
	Smalltalk quit
!
shortLived
	"About 50 MB of objects that die young, Arrays and Doubles: many
	scavenges, and neither a low-space warning nor a collection."
	| s d n |
	d := 0.0d.
	n := 0.
	1 to: 1000000 do: [:i | n := n + (Array new: 8) size. d := d + 1.0d].
	s := Smalltalk memoryStatistics.
	Transcript print: n; space; print: d; space; print: s scavenges > 5; space; print: MemoryPolicy current warnings;
		space; print: s collections; space; print: s incrementalCollections; cr.
	Smalltalk quit
!
bigIntegers
	"The policy's process stopped, only a large-integer primitive that
	 fails makes room: 30 MB results of a 30 MB integer, each dropped
	 before the next. Then, with the maximum heap below the heap and the
	 heap filled with such results, each fails with a LowSpaceError and
	 the program goes on."
	| x kept |
	MemoryPolicy current stop.
	x := 1 bitShift: 240000000.
	#(#+ #- #* #bitOr: #bitXor: #quo:) do: [:sel |
		Transcript show: sel; space; print: (x perform: sel with: 3) highBit; cr].
	MemoryPolicy current maximumHeapBytes: 16 * 1024 * 1024.
	kept := OrderedCollection new.
	[[kept add: x + kept size] repeat] on: LowSpaceError do: [:e | Transcript show: e messageText; cr].
	#(#- #* #bitOr: #bitXor: #quo: #bitShift:) do: [:sel |
		Transcript show: ([(x perform: sel with: 3) highBit] on: LowSpaceError do: [:e | e messageText]); cr].
	Transcript print: x \\ 3; space; print: kept size > 0; cr.
	Smalltalk quit
!
reallocate
	"A 4 MB Array dropped and another made, ten times over."
	| a |
	1 to: 10 do: [:i | a := Array new: 1000000. a at: 1 put: i].
	Transcript print: (a at: 1); cr.
	Smalltalk quit
! !
"""


class MemoryPolicyImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.tmp.name, "program.st"), "w") as f:
            f.write(PROGRAM)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def image_for(self, selector, sizes=ENGINE_SPACE_SIZES, extra=""):
        image = os.path.join(self.tmp.name, selector + ".im")
        if not os.path.exists(image):
            build_image(sizes + "kernel %s\nsource program.st\nstart MemoryProgram %s\n%s"
                        % (os.path.join(SOURCE, "image", "kernel"), selector, extra), image)
        return image

    def run_program(self, selector, options=(), sizes=ENGINE_SPACE_SIZES):
        image = self.image_for(selector, sizes)
        return run(["-noherald"] + list(options) + [image], cwd=self.tmp.name, timeout=600)

    def test_old_space_grows_under_load_and_shrinks_after(self):
        code, out, err = self.run_program("churn")
        self.assertEqual(code, 0, out + err)
        rows = {}
        for line in out.splitlines():
            label, *figures = line.split()
            rows[label] = [int(f) for f in figures]
        self.assertEqual(list(rows), ["start", "kept", "churned", "dropped"], out)
        start, kept, churned, dropped = (rows[k] for k in ("start", "kept", "churned", "dropped"))
        old, segments, limit, collections, warnings, cycles = range(6)
        # Armed at start-up, before the program ran.
        self.assertGreater(start[limit], 0)
        self.assertGreater(kept[old], 50_000_000)
        self.assertGreater(churned[segments], start[segments])
        self.assertGreater(churned[warnings], kept[warnings])
        # Collected, globally or by incremental cycles.
        self.assertGreater(churned[collections] + churned[cycles], kept[collections] + kept[cycles])
        # The collection after the drop gives empty segments back.
        self.assertLess(dropped[old], churned[old] // 2)
        self.assertLess(dropped[segments], churned[segments])

    def test_more_than_the_maximum_heap_ends_with_a_low_space_error(self):
        code, out, err = self.run_program("overMaximum")
        self.assertEqual(code, 1, out + err)
        self.assertNotIn("kept all", out)
        self.assertNotIn("Fatal", out + err)
        self.assertEqual(err.strip(), "LowSpaceError: the objects in use fill the maximum heap of 16777216 bytes")

    def test_a_runaway_without_a_working_policy_ends_out_of_memory(self):
        # The scavenger grows old space by itself only so far between the
        # policy's actions. Unbounded, these runs went past a gigabyte
        # resident, for minutes, before the address space ran out.
        # runawayReport: the policy turns its warning off at the maximum and
        # then recurses in its report (offset 4 is the first bytecode after
        # the method's long header); after that only a few reserves.
        # runawayWithoutPolicy: the program stopped the policy and keeps
        # everything it makes; at most the unattended bound (64 MB).
        if not RUN:
            self.skipTest("QUELMAR_RUN is not set (run through ctest)")
        for selector, extra in [("runawayReport", "patch SmallInteger>>printString 4 97\n"),
                                ("runawayWithoutPolicy", "")]:
            with self.subTest(selector):
                image = self.image_for(selector, extra=extra)
                with tempfile.TemporaryFile() as out:
                    engine = subprocess.Popen([RUN, "-noherald", image], stdin=subprocess.DEVNULL, stdout=out,
                                              stderr=subprocess.STDOUT)
                    watchdog = threading.Timer(600, engine.kill)
                    watchdog.start()
                    try:
                        _, status, usage = os.wait4(engine.pid, 0)
                        engine.returncode = os.waitstatus_to_exitcode(status)
                    finally:
                        watchdog.cancel()
                    out.seek(0)
                    text = out.read().decode("latin-1")
                self.assertEqual(engine.returncode, 5, text[-2000:])
                self.assertIn("Fatal error: Cannot tenure object.\nOut of memory.", text)
                self.assertLess(usage.ru_maxrss, 256 * 1024, text[-2000:])

    def test_an_allocation_beyond_the_maximum_fails_in_the_allocating_process(self):
        code, out, err = self.run_program("bigArrays")
        self.assertEqual(code, 1, out + err)
        self.assertEqual(out.splitlines(), [
            "no room for Array new: 10000000 within the maximum heap of 16777216 bytes",
            "allocated 1000000"])
        self.assertEqual(err.strip(),
                         "LowSpaceError: no room for ByteString new: 20000000 within the maximum heap of 16777216 bytes")

    def test_large_integer_results_make_room_or_fail_for_want_of_it(self):
        code, out, err = self.run_program("bigIntegers")
        self.assertEqual((code, err), (0, ""), out + err)
        room = "no room for the result of %s within the maximum heap of 16777216 bytes"
        self.assertEqual(out.splitlines(), [
            "+ 240000001", "- 240000000", "* 240000002", "bitOr: 240000001", "bitXor: 240000001",
            "quo: 239999999", room % "+"] + [room % s for s in ("-", "*", "bitOr:", "bitXor:", "quo:", "bitShift:")]
            + ["1 true"])

    def test_an_image_started_from_a_snapshot_is_armed_again(self):
        code, out, err = self.run_program("savedAndStarted")
        self.assertEqual((code, out, err), (0, "", ""))
        code, out, err = run(["-noherald", "saved.im"], cwd=self.tmp.name, timeout=600)
        self.assertEqual((code, out, err), (0, "armed true\n", ""))

    def test_short_lived_objects_cost_no_collection(self):
        # With the builder's space sizes a fresh image has less old space
        # free than the warning's level (two scavenges' worth): the policy
        # grows it at start-up, so the first scavenge brings no warning and
        # no collection of a heap with nothing to free.
        code, out, err = self.run_program("shortLived", sizes="")
        self.assertEqual((code, out, err), (0, "8000000 1000000.0 true 0 0 0\n", ""))

    def test_ordinary_programs_run_under_the_default_options(self):
        for selector, options, answer in [
                ("bigArray", (), "1000000"),
                ("deepRecursion", (), "100000"),
                ("manyProcesses", (), "20000"),
                ("longList", (), "1000000"),
                ("longListTenuringAll", (), "1000000"),
                ("reallocate", ("-m1", "16m"), "10")]:
            with self.subTest(selector):
                code, out, err = self.run_program(selector, options)
                self.assertEqual((code, out, err), (0, answer + "\n", ""))


if __name__ == "__main__":
    unittest.main()
