"""The n-method primitives in a running image: the translation options and
the inlining switch discard all translated code from a real process (every
stack becomes contexts, their pcs mapped, and the process resumes in new
translations), with translated primitives on and off; and the profiler,
whose samples count the program counters that its ticks interrupted."""
import os
import subprocess
import tempfile
import unittest

from qm import BUILD, SOURCE, run

PROGRAM = r'''
Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Main'!

!Main class methodsFor: 'primitives'!
options: n
	<primitive: 1009 error: ec>
	^{#failed. ec}
!
inlineAll: b
	<primitive: 537 error: ec>
	^{#failed. ec}
!
layout
	<primitive: 1003 error: ec>
	^{#failed. ec}
! !

!Main class methodsFor: 'running'!
work
	"Sends, blocks, arithmetic and a float: code that each setting translates anew."
	| s |
	s := 0.
	1 to: 10 do: [:i | s := s + (i * 2 // 2)].
	^s + (#(1 2 3) inject: 0 into: [:a :b | a + b]) + ((3 perform: #+ with: 4) - 7)
!
check: aBoolean code: n
	aBoolean ifFalse: [Smalltalk quit: n]
!
start
	"Quits with the number of the first check that fails, or 0."
	| initial |
	initial := self options: nil.
	self check: (initial = 27) | (initial = 24) | (initial = 11) code: 1.
	self check: self work = 61 code: 2.
	self check: (self options: 31) = 31 code: 3.
	self check: self work = 61 code: 4.
	self check: (self options: 8) = 8 code: 5.
	self check: self work = 61 code: 6.
	self check: (self inlineAll: nil) = false code: 7.
	self check: (self inlineAll: true) = false code: 8.
	self check: (self inlineAll: nil) = true code: 9.
	self check: (self inlineAll: true) = true code: 10.
	self check: self work = 61 code: 11.
	self check: ((self options: 32) at: 1) = #failed code: 12.
	self check: ((self inlineAll: 3) at: 1) = #failed code: 13.
	self check: (self options: initial) = initial code: 14.
	self check: self work = 61 code: 15.
	self check: self layout size = 26 code: 16.
	Smalltalk quit: 0
! !
'''

# The profiler's primitives, a busy method and a sum of sample counters.
PROFILER = r'''
Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Main'!

!ByteArray class methodsFor: 'primitives'!
newFixed: n
	<primitive: 1040 error: ec>
	^{#failed. ec}
! !

!Main class methodsFor: 'primitives'!
ranges
	<primitive: 1001 error: ec>
	^{#failed. ec}
!
profile: on engine: e zone: z
	<primitive: 1002 error: ec>
	^{#failed. ec}
! !

!Main class methodsFor: 'running'!
work
	| x |
	x := 0.
	1 to: 20000 do: [:i | x := x + (i \\ 7)].
	^x
!
samplesIn: buffer from: start to: end
	| sum |
	sum := 0.
	start // 4 + 1 to: end // 4 do: [:i | sum := sum + (buffer unsignedLongAt: i - 1 * 4 + 1)].
	^sum
!
'''

# Profiles a busy method until 50 samples have landed in the code zone (the
# ticks count processor time, so no wall-clock bound is involved), stops,
# and prints where they fell: in the busy method's n-method (found through
# the zone map that the stop answers), in the rest of the translated code,
# and in the area that holds the samples of neither range.
PROFILED = PROFILER + r'''
start
	| r e z rounds map low work next code other |
	r := self ranges.
	e := ByteArray newFixed: (r at: 2) - (r at: 1).
	z := ByteArray newFixed: (r at: 4) - (r at: 3).
	(self profile: true engine: e zone: z) isNil ifFalse: [^Transcript show: 'no start'; cr].
	rounds := 0.
	[(self samplesIn: z from: 0 to: z size) < 50 and: [rounds < 200]]
		whileTrue: [50 timesRepeat: [self work]. rounds := rounds + 1].
	map := self profile: false engine: e zone: z.
	low := r at: 3.
	work := map indexOf: (Main class compiledMethodAt: #work).
	next := map at: work + 1.
	code := self samplesIn: z from: 0 to: (map at: (map indexOf: '.NMethodEnd') - 1) - low.
	other := self samplesIn: z from: (map at: (map indexOf: 'OtherCode') - 1) - low to: z size.
	Transcript show: 'work ', ((self samplesIn: z from: (map at: work - 1) - low to: next - low) * 2 >= code) printString;
		show: ' code ', (code >= 50) printString; show: ' other ', other printString; cr
! !
'''

# Profiles the busy method with two pairs of buffers, handing one back and
# binding the other between runs of it, until 200 samples have landed in
# its n-method (the ticks come while the buffers change). Prints whether a
# buffer handed back held still (its samples of the busy method and its
# other-sample area) while the other counted, whether 200 samples came,
# whether the busy method has most of the samples of translated code, and
# whether the buffers changed more than once.
SWAPPED = PROFILER + r'''
counts: pair at: range
	"The samples of the busy method and of the other-sample area."
	^{self samplesIn: pair last from: (range at: 1) to: (range at: 2).
		self samplesIn: pair last from: (range at: 3) to: pair last size}
!
start
	| r buffers map low work range bound other before still rounds hot code |
	r := self ranges.
	buffers := (1 to: 2) collect: [:i |
		{ByteArray newFixed: (r at: 2) - (r at: 1). ByteArray newFixed: (r at: 4) - (r at: 3)}].
	self work.
	(self profile: true engine: buffers first first zone: buffers first last) isNil
		ifFalse: [^Transcript show: 'no start'; cr].
	map := self profile: false engine: buffers first first zone: buffers first last.
	low := r at: 3.
	work := map indexOf: (Main class compiledMethodAt: #work).
	range := {(map at: work - 1) - low. (map at: work + 1) - low. (map at: (map indexOf: 'OtherCode') - 1) - low}.
	self profile: true engine: buffers first first zone: buffers first last.
	bound := 1.
	still := true.
	rounds := 0.
	[rounds < 2000 and: [(buffers inject: 0 into: [:s :b | s + (self counts: b at: range) first]) < 200]] whileTrue: [
		20 timesRepeat: [self work].
		other := 3 - bound.
		(self profile: true engine: (buffers at: other) first zone: (buffers at: other) last) isNil
			ifFalse: [still := false].
		before := self counts: (buffers at: bound) at: range.
		20 timesRepeat: [self work].
		(self counts: (buffers at: bound) at: range) = before ifFalse: [still := false].
		bound := other.
		rounds := rounds + 1].
	self profile: false engine: (buffers at: bound) first zone: (buffers at: bound) last.
	hot := buffers inject: 0 into: [:s :b | s + (self counts: b at: range) first].
	code := buffers inject: 0 into: [:s :b |
		s + (self samplesIn: b last from: 0 to: (map at: (map indexOf: '.NMethodEnd') - 1) - low)].
	Transcript show: 'still ', still printString; show: ' hot ', (hot >= 200) printString;
		show: ' most ', (hot * 2 >= code) printString; show: ' rounds ', (rounds > 1) printString; cr
! !
'''


def build_image(d, program):
    source = os.path.join(d, "main.st")
    with open(source, "w") as f:
        f.write(program)
    desc = os.path.join(d, "test.desc")
    with open(desc, "w") as f:
        f.write("kernel %s\nsource %s\nstart Main\n" % (os.path.join(SOURCE, "image", "kernel"), source))
    image = os.path.join(d, "test.im")
    done = subprocess.run([os.path.join(BUILD, "quelmar-build-run"), desc, image],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(done.stderr + done.stdout)
    return image


class NMethodPrimitivesInARunningImage(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")

    def test_settings_discard_the_code_of_a_running_process(self):
        with tempfile.TemporaryDirectory() as d:
            image = build_image(d, PROGRAM)
            for options in ([], ["-o", "0x10"], ["-o", "0x100000"]):
                with self.subTest(options=options):
                    self.assertEqual(run(options + [image]), (0, "", ""))

    def test_profile_counts_the_interrupted_code(self):
        # Most samples fall in the busy method, none is lost to the
        # other-sample area while only translated code runs (fixed space
        # is made room for the two buffers).
        with tempfile.TemporaryDirectory() as d:
            image = build_image(d, PROFILED)
            status, out, err = run(["-m7", "8000000", image])
            self.assertEqual((status, err), (0, ""))
            self.assertRegex(out, r"^work true code true other \d+\n$")

    def test_profile_buffers_change_while_samples_come(self):
        with tempfile.TemporaryDirectory() as d:
            image = build_image(d, SWAPPED)
            status, out, err = run(["-m7", "8000000", image])
            self.assertEqual((status, out, err), (0, "still true hot true most true rounds true\n", ""))


if __name__ == "__main__":
    unittest.main()
