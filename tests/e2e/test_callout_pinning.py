"""Objects whose bytes a C function is given by address stay put while it
runs, even when it calls back into Smalltalk and the callback collects:
libc's qsort sorts a ByteArray with a Smalltalk comparison that allocates
and collects the whole heap, and functions read a string and a ByteArray
after a callback that collected. Run plainly and under the allocation
stress mode (a scavenge at every allocation, the heap verifier after each).
Fixed space, where such bytes are moved, grows in steps and gives emptied
segments back."""
import os
import tempfile
import unittest

from imagefile import program_image
from qm import run

PROGRAM = r"""
Object subclass: #PinProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!PinProgram class methodsFor: 'running'!
byteAt: anAddress
	^self primLoad: anAddress kind: 1 kind: 1 class: nil type: nil
!
primLoad: anAddress kind: kindA kind: kindB class: resultClass type: referentType
	<primitive: 482 error: ec>
	^CCallError signal: 'cannot load' code: ec
!
churn
	| junk |
	1 to: 20 do: [:i | junk := Array new: 500].
	Smalltalk garbageCollect.
	^0
!
start
	| lib qsort bytes cb calls sorted collect r s |
	lib := CLibrary open: nil.
	qsort := lib function: 'qsort' returns: #void args: #(#pointer #uint32 #uint32 #pointer).
	bytes := ByteArray new: 200.
	1 to: 200 do: [:i | bytes at: i put: (i * 37 + 11) \\ 256].
	calls := 0.
	cb := CCallback block: [:a :b | | junk |
			calls := calls + 1.
			junk := Array new: 2000.
			calls \\ 100 = 0 ifTrue: [Smalltalk garbageCollect].
			(self byteAt: a) - (self byteAt: b)]
		returns: #int32 args: #(#pointer #pointer).
	qsort callWith: {bytes. 200. 1. cb}.
	cb free.
	sorted := true.
	1 to: 199 do: [:i | (bytes at: i) > (bytes at: i + 1) ifTrue: [sorted := false]].
	Transcript show: 'sorted '; print: sorted; show: ' '; print: (bytes at: 1); show: ' '; print: (bytes at: 200); cr.
	collect := CCallback block: [:x | self churn] returns: #int32 args: #(#int32).
	s := String new: 37 withAll: $q.
	r := CLibrary open: '%(library)s'.
	Transcript show: 'string '; print: ((r function: 'qm_strlen_after' returns: #int32 args: #(#string #pointer)) callWith: {s. collect}); cr.
	bytes := ByteArray new: 300.
	1 to: 300 do: [:i | bytes at: i put: i \\ 7].
	Transcript show: 'bytes '; print: ((r function: 'qm_sum_after' returns: #int32 args: #(#pointer #int32 #pointer)) callWith: {bytes. 300. collect}); cr.
	collect free.
	Smalltalk garbageCollect.
	Transcript show: 'done'; cr.
	Smalltalk quit
! !
"""


# 20000 calls, each given a fresh 200-byte ByteArray by address: fixed
# space grows in a few large steps and gives its emptied segments back at
# the next global collection; an old ByteArray passed 1000 times is moved
# once.
SEGMENTS = r"""
Object subclass: #SegmentProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!MemoryStatistics methodsFor: 'test'!
fixedSegments
	^fixedSegments
!
fixedUsed
	^fixedUsed
! !

!SegmentProgram class methodsFor: 'running'!
start
	| memset grown old used |
	memset := (CLibrary open: nil) function: 'memset' returns: #pointer args: #(#pointer #int32 #uint32).
	20000 timesRepeat: [memset callWith: {ByteArray new: 200. 1. 200}].
	grown := MemoryStatistics current fixedSegments.
	Smalltalk garbageCollect.
	Transcript show: 'grown to at most 16 segments '; print: grown <= 16; cr.
	Transcript show: 'after a collection '; print: MemoryStatistics current fixedSegments; cr.
	old := ByteArray new: 200.
	Smalltalk garbageCollect.
	memset callWith: {old. 2. 200}.
	used := MemoryStatistics current fixedUsed.
	1000 timesRepeat: [memset callWith: {old. 3. 200}].
	Transcript show: 'an old body moved once '; print: MemoryStatistics current fixedUsed = used; show: ' '; print: (old at: 200); cr.
	Smalltalk quit
! !
"""


class CallOutPinning(unittest.TestCase):
    def test_fixed_space_grows_in_steps_and_gives_segments_back(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, SEGMENTS, "SegmentProgram", "segments.im")
            code, out, err = run(["-noherald", image], cwd=tmp, timeout=600)
        self.assertEqual((code, out.splitlines()), (0, ["grown to at most 16 segments true", "after a collection 1",
                                                        "an old body moved once true 3"]), out + err)

    def test_bytes_given_to_c_do_not_move_while_it_calls_back(self):
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM.replace("%(library)s", library), "PinProgram", "pin.im")
            expected = ["sorted true 0 254", "string 37113", "bytes %d" % sum(i % 7 for i in range(1, 301)), "done"]
            for env in ({}, {"QUELMAR_ALLOC_STRESS": "50"}):
                with self.subTest(env=env):
                    code, out, err = run(["-noherald", image], cwd=tmp, env=env, timeout=600)
                    self.assertEqual(code, 0, out + err)
                    self.assertEqual(out.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()
