"""The memory policy with incremental collection, in real runs: old space is
churned while the program pauses now and then; cycles complete and the heap
stays bounded. With every cycle made to abort the policy falls back to global
collections and the program still completes. Without any policy the scavenger
grows old space rather than failing, and the sizes that once failed in the
benchmarks (deep binary trees, a 1.3 MB string, a Dictionary of 100000 keys
and large copies) run under the default options."""
import os
import tempfile
import unittest

from imagefile import ENGINE_SPACE_SIZES, build_image
from qm import SOURCE, run

PROGRAM = r"""
Object subclass: #IncProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

MemoryPolicy subclass: #AbortingPolicy
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!AbortingPolicy methodsFor: 'primitives'!
primIncrementalCollectServing: aBoolean count: objectCount budget: byteCount
	"Every marking that lasts beyond one step is given up."
	self statistics incState = $m ifTrue: [self primAbortIncrementalMark].
	^super primIncrementalCollectServing: aBoolean count: objectCount budget: byteCount
! !

!Object methodsFor: 'storm probes'!
stormStep: serve count: count budget: budget
	<primitive: 449 error: ec>
	^ec
!
stormFixed: n
	<primitive: 1040 error: ec>
	^ec
!
stormCollect
	<primitive: 138 error: ec>
	^ec
!
stormCollectAll
	<primitive: 406 error: ec>
	^ec
!
stormFlush
	<primitive: 322 error: ec>
	^ec
!
stormScavenge
	<primitive: 448 error: ec>
	^ec
!
stormCompact
	<primitive: 325 error: ec>
	^ec
!
stormAbort
	<primitive: 327 error: ec>
	^ec
! !

!IncProgram class methodsFor: 'running'!
churn
	"About 20 MB kept; 300 rounds of 1 MB of Arrays that live one round
	(long enough to be tenured), with a short wait every ten rounds. Prints
	the checksum of what was kept, then: incremental cycles completed,
	cycles aborted, global collections, the largest old space seen,
	warnings."
	| keep junk peak sum s |
	peak := 0.
	keep := Array new: 200.
	1 to: 200 do: [:i | keep at: i put: (Array new: 25000)].
	1 to: 300 do: [:round |
		junk := Array new: 1000.
		1 to: 1000 do: [:i | junk at: i put: (Array new: 250)].
		(keep at: round \\ 200 + 1) at: 1 put: junk.
		(keep at: round - 1 \\ 200 + 1) at: 1 put: nil.
		(keep at: round \\ 200 + 1) at: 2 put: round.
		round \\ 10 = 0 ifTrue: [(Delay forMilliseconds: 1) wait].
		peak := peak max: Smalltalk memoryStatistics oldBytes].
	sum := 0.
	keep do: [:a | sum := sum + ((a at: 2) ifNil: [0])].
	s := Smalltalk memoryStatistics.
	Transcript print: sum; cr; print: s incrementalCollections; space; print: s incAborts;
		space; print: s collections; space; print: peak; space; print: MemoryPolicy current warnings; cr.
	Smalltalk quit
!
aborting
	MemoryPolicy current: AbortingPolicy new initialize.
	self churn
!
withoutIncremental
	MemoryPolicy current incrementalCollection: false.
	self churn
!
idleEnd
	"A cycle left to idle time when the program's last process returns: the
	engine ends quietly once it is done."
	| keep |
	keep := (1 to: 2000) collect: [:i | Array new: 100].
	MemoryPolicy current stepIncrementally; continueInIdleTime.
	Transcript show: (Smalltalk memoryStatistics incState = $r) printString; cr
!
noPolicy
	"No memory policy runs: a million-node list is tenured all the same."
	| head n |
	MemoryPolicy current stop.
	head := nil.
	1 to: 1000000 do: [:i | head := Array with: head with: i].
	n := 0.
	[head notNil] whileTrue: [n := n + 1. head := head at: 1].
	Transcript print: n; cr.
	Smalltalk quit
!
trees
	Transcript print: (BenchTree run: 14); cr. Smalltalk quit
!
string
	Transcript print: (BenchString run: 200000); cr. Smalltalk quit
!
hashed
	Transcript print: (BenchHashed run: 100000); cr. Smalltalk quit
!
copies
	"Copies larger than free old space, then one beyond the maximum heap."
	| a b |
	a := Array new: 4000000.
	a at: 4000000 put: 7.
	b := a shallowCopy.
	Transcript print: b size; space; print: (b at: 4000000); cr.
	a := b := nil.
	a := (String new: 20000000) shallowCopy.
	Transcript print: a size; cr.
	Smalltalk quit
!
storm
	"Weak Arrays, ephemerons, becomes, large and fixed bodies and stores
	made between small steps of incremental cycles, with scavenges,
	flushes, compactions, global collections and aborts among them; then
	every survivor is checked. Prints BAD lines for what changed, then the
	steps that found a marking in progress and the cycles completed."
	| keep weaks ephs larges fixeds marking stats |
	marking := 0.
	keep := OrderedCollection new. weaks := OrderedCollection new. ephs := OrderedCollection new.
	larges := OrderedCollection new. fixeds := OrderedCollection new.
	1 to: 3000 do: [:i | | a w f x y |
		nil stormStep: false count: i \\ 7 + 1 * 300 budget: nil.
		MemoryStatistics current incState = $m ifTrue: [marking := marking + 1].
		a := {i. i printString. Array with: i}.
		keep add: a.
		w := WeakArray new: 3.
		w at: 1 put: a; at: 2 put: (Array with: i); at: 3 put: (keep at: i + 1 // 2).
		weaks add: w.
		ephs add: (Ephemeron new key: (i even ifTrue: [a] ifFalse: [Array with: i]) value: (Array with: i negated)).
		i \\ 3 = 0 ifTrue: [
			larges add: (ByteArray new: 3000 + i withAll: i \\ 256).
			f := ByteArray stormFixed: 100 + (i \\ 50).
			f isInteger ifFalse: [f atAllPut: i \\ 251. fixeds add: f]].
		i \\ 11 = 0 ifTrue: [
			x := Array with: i with: 'x'. y := Array with: i negated. x become: y.
			((y at: 1) = i and: [(x at: 1) = i negated]) ifFalse: [Transcript show: 'BAD become'; cr]].
		i \\ 37 = 0 ifTrue: [nil stormScavenge].
		i \\ 53 = 0 ifTrue: [nil stormFlush].
		i \\ 211 = 0 ifTrue: [nil stormCompact].
		i \\ 997 = 0 ifTrue: [nil stormCollect].
		i \\ 1301 = 0 ifTrue: [nil stormCollectAll].
		i \\ 1401 = 0 ifTrue: [nil stormAbort].
		1 to: 20 do: [:k | Array new: 30]].
	nil stormCollect.
	keep doWithIndex: [:a :i | ((a at: 1) = i and: [(a at: 2) = i printString and: [(a at: 3) first = i]])
		ifFalse: [Transcript show: 'BAD keep '; print: i; cr]].
	weaks doWithIndex: [:w :i | ((w at: 1) == (keep at: i) and: [(w at: 2) isArray not and: [(w at: 3) == (keep at: i + 1 // 2)]])
		ifFalse: [Transcript show: 'BAD weak '; print: i; cr]].
	ephs doWithIndex: [:e :i | (e value isNil or: [e value first = i negated])
		ifFalse: [Transcript show: 'BAD ephemeron '; print: i; cr]].
	larges do: [:l | (l allSatisfy: [:b | b = l first]) ifFalse: [Transcript show: 'BAD large'; cr]].
	fixeds do: [:f | (f allSatisfy: [:b | b = f first]) ifFalse: [Transcript show: 'BAD fixed'; cr]].
	stats := MemoryStatistics current.
	Transcript print: marking; space; print: stats incrementalCollections; space; print: fixeds size; cr.
	Smalltalk quit
!
copyBeyondMaximum
	| a b |
	MemoryPolicy current maximumHeapBytes: 16 * 1024 * 1024.
	a := Array new: 2500000.
	b := [a shallowCopy] on: LowSpaceError do: [:e | Transcript show: e messageText; cr. 0].
	Transcript print: b; cr.
	Smalltalk quit
! !
"""


class IncrementalPolicy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.tmp.name, "program.st"), "w") as f:
            f.write(PROGRAM)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_program(self, selector):
        image = os.path.join(self.tmp.name, selector + ".im")
        build_image(ENGINE_SPACE_SIZES + "kernel %s\nsource %s\nsource program.st\nstart IncProgram %s\n"
                    % (os.path.join(SOURCE, "image", "kernel"),
                       os.path.join(SOURCE, "bench", "st", "benchmarks.st"), selector), image)
        return run(["-noherald", image], cwd=self.tmp.name, timeout=900)

    def churn(self, selector):
        code, out, err = self.run_program(selector)
        self.assertEqual((code, err), (0, ""), out)
        lines = out.splitlines()
        # Every kept Array holds the last round that wrote it: 101..300.
        self.assertEqual(lines[0], str(sum(range(101, 301))))
        cycles, aborts, collections, peak, warnings = (int(f) for f in lines[1].split())
        # About 20 MB kept and 1 MB of garbage per round: old space stays
        # within a few times what is kept, never near the 300 MB churned.
        self.assertLess(peak, 160_000_000, out)
        return cycles, aborts, collections, warnings

    def test_cycles_complete_while_the_program_churns_old_space(self):
        cycles, aborts, collections, warnings = self.churn("churn")
        self.assertGreater(cycles, 1)
        self.assertGreater(warnings, 1)

    def test_cycles_that_keep_aborting_fall_back_to_global_collections(self):
        cycles, aborts, collections, warnings = self.churn("aborting")
        self.assertGreaterEqual(aborts, 2)
        self.assertGreater(collections, 0)

    def test_incremental_collection_switched_off(self):
        cycles, aborts, collections, warnings = self.churn("withoutIncremental")
        self.assertEqual((cycles, aborts), (0, 0))
        self.assertGreater(collections, 1)

    def test_a_cycle_left_to_idle_time_ends_with_the_program(self):
        code, out, err = self.run_program("idleEnd")
        self.assertEqual((code, out, err), (0, "false\n", ""))

    def test_without_a_policy_the_scavenger_grows_old_space(self):
        code, out, err = self.run_program("noPolicy")
        self.assertEqual((code, out, err), (0, "1000000\n", ""))

    def test_sizes_the_benchmarks_once_could_not_take(self):
        # Checksums as the C versions of the programs compute them.
        for selector, answer in [("trees", "3156655"), ("string", "955857"), ("hashed", "150000")]:
            with self.subTest(selector):
                code, out, err = self.run_program(selector)
                self.assertEqual((code, out, err), (0, answer + "\n", ""))

    def test_copies_make_room_or_signal_a_low_space_error(self):
        code, out, err = self.run_program("copies")
        self.assertEqual((code, out, err), (0, "4000000 7\n20000000\n", ""))
        code, out, err = self.run_program("copyBeyondMaximum")
        self.assertEqual((code, err), (0, ""), out[:200])
        self.assertEqual(out.splitlines(), [
            "no room for a copy of Array of size 2500000 within the maximum heap of 16777216 bytes", "0"])


    def test_a_storm_of_weak_objects_becomes_and_collections_between_small_steps(self):
        code, out, err = self.run_program("storm")
        self.assertEqual((code, err), (0, ""), out)
        marking, cycles, fixed = (int(f) for f in out.splitlines()[-1].split())
        self.assertNotIn("BAD", out)
        self.assertGreater(marking, 100, out)
        self.assertGreater(cycles, 10, out)
        self.assertGreater(fixed, 100, out)

if __name__ == "__main__":
    unittest.main()
