"""The memory policy, scavenge policy, herald and snapshot primitives in the
real engine, called by number with good and hostile arguments.

Every primitive is reached through a probe method of Object that names it
(`m305: a`, `m116: a b: b c: c`) and answers its result, or #(#fail code)
when it fails: the failure values are the kernel's SmallIntegers, -(k + 1)
for entry k (entry 1 is -2, entry 3 -4, entry 4 -5, entry 9 -10). A failure
must change nothing: the settings are read back after each refused call."""
import os
import struct
import unittest

from imagefile import HEADER_SIZE, primitive_probes, program_image
from qm import EngineTestCase, run

NUMBERS = {0: [112, 115, 303, 306, 307, 309, 407], 1: [304, 305, 308, 326, 536], 3: [116]}

PROGRAM = r"""
Object subclass: #MemoryChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'MemoryChecks'!

Semaphore subclass: #OwnSemaphore
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'MemoryChecks'!

SmallInteger variableSubclass: #ShapedInteger
	instanceVariableNames: '%(statsNames)s'
	classVariableNames: ''
	package: 'MemoryChecks'!

!Object methodsFor: 'probes'!
%(probes)s
m405: a
	<primitive: 405 error: ec>
	^{#fail. ec}
! !

!MemoryChecks class methodsFor: 'helpers'!
float: bytes
	"A Float made from its bytes (little-endian), of any size."
	| b |
	b := ByteArray new: bytes size.
	1 to: bytes size do: [:i | b at: i put: (bytes at: i)].
	Float m536: b.
	^b
!
text: n
	^String new: n withAll: $h
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!MemoryChecks class methodsFor: 'running'!
start
%(cases)s
	MemoryPolicy current rearm.
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

CASES = r"""
	self check: 'free' do: [{nil m112. nil m115} collect: [:n | n isInteger and: [n between: 0 and: 16r40000000]]].
	self check: 'defaultSizes' do: [nil m307].
	self check: 'permInPlace' do: [nil m407].
	self check: 'lowSpace' do: [| s | s := Semaphore new. {3 m116: s b: 0 c: 1000. 3 m116: OwnSemaphore new b: 16rFFFFFFFF c: 16rFFFFFFFF.
		3 m116: nil b: 0 c: 1000. 3 m116: s b: -1 c: 0. 3 m116: s b: 0 c: -1. 3 m116: s b: 0 c: 16r100000000.
		3 m116: s b: nil c: 0. 3 m116: s b: 0 c: 1.5. 3 m116: 3 b: 0 c: 0. 3 m116: Object new b: 0 c: 0.
		3 m116: Semaphore b: 0 c: 0}].
	self check: 'factors' do: [nil m306].
	self check: 'factorsImmutable' do: [nil m306 collect: [:f | {f class. f isImmutable}]].
	self check: 'setFactors' do: [{3 m305: #(1.0 nil nil nil nil 2.0). nil m306.
		3 m305: #(0.5 0.25 3.0 1.0 1.0 1.0 1.5). nil m306.
		3 m305: #(nil nil nil nil nil nil nil 7.0 8.0). nil m306}].
	self check: 'refusedFactors' do: [{3 m305: #(1 nil nil nil nil nil). 3 m305: #(-1.0 nil nil nil nil nil).
		3 m305: #(nil nil nil nil nil -1.0). 3 m305: #(nil nil nil nil nil). 3 m305: #(). 3 m305: nil. 3 m305: 7.
		3 m305: (OrderedCollection new: 6). 3 m305: #(1.0d nil nil nil nil nil).
		3 m305: {self float: #(0 0 192 127). nil. nil. nil. nil. nil}.
		3 m305: {self float: #(0 0 128 127). nil. nil. nil. nil. nil}.
		3 m305: {self float: #(0 0 128 63 0 0 0 0). nil. nil. nil. nil. nil}.
		3 m305: {nil. nil. nil. nil. nil. nil. 'x'}.
		3 m305: (ByteArray new: 8). nil m306}].
	self check: 'hugeFactors' do: [{3 m305: #(4.0e5 5.0e5 nil nil nil nil). nil m306.
		3 m305: #(0.5 0.25 3.0 1.0 1.0 1.0 1.5)}].
	self check: 'scavengePolicy' do: [nil m309].
	self check: 'setScavengePolicy' do: [{3 m308: #(nil nil nil). 3 m308: #(0.5 0.5 0.5). nil m309. 3 m308: #(-1.0 -1.0 -1.0).
		3 m308: #(nil nil nil 7). nil m309}].
	self check: 'extremeScavengePolicy' do: [| churn | churn := [| keep | keep := OrderedCollection new.
			1 to: 3000 do: [:i | | a | a := Array new: 100. i \\ 10 = 0 ifTrue: [keep add: a; add: (ByteArray new: 20000)]].
			keep size].
		{3 m308: #(1.0 1.0 1.0). churn value. 3 m308: #(0.0 0.0 0.0). churn value. 3 m308: #(-1.0 -1.0 -1.0). churn value}].
	self check: 'refusedScavengePolicy' do: [{3 m308: #(1.5 nil nil). 3 m308: #(nil nil 1.0d). 3 m308: #(nil nil).
		3 m308: nil. 3 m308: 3. 3 m308: #(nil 1 nil). 3 m308: {nil. nil. self float: #(0 0 192 127)}.
		3 m308: {nil. self float: #(0 0 128 63 0 0 0 0). nil}. 3 m308: (OrderedCollection new: 3). nil m309}].
	self check: 'herald' do: [{nil m303 class. 3 m304: 'Probe Herald'. nil m303. 3 m304: (self text: 100). nil m303 size.
		3 m304: (self text: 101). 3 m304: nil. 3 m304: 3. 3 m304: #(1 2). nil m303 size. 3 m304: ''. nil m303 isEmpty}].
	self check: 'statistics' do: [{(MemoryStatistics m326: false) class. MemoryStatistics m326: 3.
		((Array new: 3) at: 3 put: 16r5000 + 62; yourself) m326: false. ShapedInteger m326: false}].
	self check: 'refusedSnapshots' do: [{3 m405: 0. nil m405: 0. (Array new: 0) m405: 0. (Array with: 3) m405: 0.
		(ByteArray new: 4) m405: 0. (Array with: (self text: 1025)) m405: 0. (Array with: 'x.im') m405: 3.
		(Array with: 'x.im') m405: -1. (Array with: 'x.im') m405: nil. (Array with: 'x.im') m405: 1.0.
		(Array with: 'zero.im' , (String with: (Character value: 0)) , 'rest') m405: 0}].
	self check: 'snapshot' do: [| answer | 3 m304: (self text: 100). 3 m304: 'Saved'.
		3 m305: #(0.5 0.25 3.0 1.0 1.0 1.0 1.5). 3 m308: #(0.25 -1.0 0.75).
		answer := (Array with: 'saved.im') m405: 2.
		answer isNil ifTrue: [#running] ifFalse: [{answer first. nil m303. nil m306. nil m407}]].
"""


def program():
    # The statistics' shape (62 named slots, indexable) below SmallInteger.
    names = " ".join("s%d" % i for i in range(62))
    return PROGRAM % {"probes": primitive_probes("m", NUMBERS), "cases": CASES, "statsNames": names}


FAIL3, FAIL4, FAIL5 = "#(#fail -4)", "#(#fail -5)", "#(#fail -6)"
SET = "#(0.5 0.25 3.0 1.0 1.0 1.0 1.5)"
EXPECTED = {
    "free": "#(true true)",
    "defaultSizes": "#(307200 61440 204800 40960 655360 1048576 204800)",
    "lowSpace": "#(3 3 3 " + " ".join([FAIL3] * 8) + ")",
    "setFactors": "#(3 #(1.0 F1 F2 F3 F4 2.0 F6) 3 %s 3 %s)" % (SET, SET),
    "refusedFactors": "#(" + " ".join([FAIL3] * 14) + " " + SET + ")",
    # 4.0e5 and 5.0e5 give 4000000000 and 5000000000, kept to 32 bits.
    "hugeFactors": "#(3 #(400000.0 70503.27 3.0 1.0 1.0 1.0 1.5) 3)",
    "setScavengePolicy": "#(3 3 P 3 3 P)",
    # The bounds of each setting: allocation goes on under them.
    "extremeScavengePolicy": "#(3 600 3 600 3 600)",
    "refusedScavengePolicy": "#(" + " ".join([FAIL3] * 9) + " P)",
    "herald": "#(ByteString 3 'Probe Herald' 3 100 %s 100 3 false)" % " ".join([FAIL3] * 4),
    # Only a class can be instantiated: an Array shaped like one, or a class
    # below SmallInteger, would make an object that nothing could be sent to.
    "statistics": "#(MemoryStatistics %s %s %s)" % (FAIL3, FAIL5, FAIL5),
    # A name with a zero inside is refused, not cut short at it.
    "refusedSnapshots": "#(" + " ".join([FAIL4] * 6 + [FAIL3] * 4 + [FAIL4]) + ")",
    "snapshot": "#running",
}


def answers(out):
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def word(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


class MemoryPrimitives(EngineTestCase):
    def test_memory_primitives(self):
        directory = self.tmp.name
        image = program_image(directory, program(), "MemoryChecks")
        with open(image, "rb") as f:
            built = f.read(HEADER_SIZE)
        status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        got = answers(out)

        # Right after start the factors are the header's, divided by 10000.
        factors = got.pop("factors")[2:-1].split()
        for value, offset in zip(factors, (0x0a0, 0x0a4, 0x0a8, 0x0ac, 0x0b0, 0x0b4, 0x0e0)):
            self.assertAlmostEqual(float(value), word(built, offset) / 10000, places=4)
        self.assertEqual(got.pop("factorsImmutable"), "#(" + " ".join(["#(Float true)"] * 7) + ")")
        # Reading the scavenge policy answers the defaults as fractions,
        # whatever was set: the same three Floats each time.
        policy = got.pop("scavengePolicy")
        self.assertTrue(all(0 < float(v) < 1 for v in policy[2:-1].split()), policy)
        got.pop("permInPlace")
        expected = dict(EXPECTED)
        for i, value in enumerate(factors):
            expected["setFactors"] = expected["setFactors"].replace("F%d" % i, value)
        for key in ("setScavengePolicy", "refusedScavengePolicy"):
            expected[key] = expected[key].replace("P", policy)
        self.assertEqual(got, expected)

        self.assertFalse(os.path.exists(os.path.join(directory, "zero.im")))
        with open(os.path.join(directory, "saved.im"), "rb") as f:
            saved = f.read(HEADER_SIZE)
        # Policy 2: demote, perm space written as old space.
        self.assertEqual(saved[0x28:0x2c], bytes([9, 4, 2, 0]))
        self.assertEqual(saved[0x2c] & 1, 1)
        self.assertEqual([word(saved, o) for o in (0x038, 0x03c, 0x040)], [2500, 0, 7500])
        self.assertEqual([word(saved, o) for o in (0x0a0, 0x0a4, 0x0a8, 0x0ac, 0x0b0, 0x0b4, 0x0e0)],
                         [5000, 2500, 30000, 10000, 10000, 10000, 15000])
        self.assertEqual([word(saved, o) for o in (0x080, 0x0bc, 0x0c4)], [64, 0, 0])
        # The herald alone, however long the one before it was.
        self.assertEqual(saved[0x136:0x19b], b"Saved".ljust(101, b"\0"))
        self.assertEqual(saved[0x19b], 0x44)
        for start, end in ((0x02e, 0x038), (0x090, 0x094), (0x0c8, 0x0cc), (0x0e4, 0x136), (0x1e0, 0x1fc)):
            self.assertEqual(saved[start:end], bytes(end - start), hex(start))
        checksum = sum(saved[k] + 65536 * saved[k + 1] for k in range(0, 0x1fc, 2)) % 2 ** 32
        self.assertEqual(word(saved, 0x1fc), checksum)

        # Started from the file: the primitive answers its receiver, and
        # the herald and factors are those saved.
        status, out, err = run(["-noherald", "saved.im"], cwd=directory, timeout=300)
        self.assertEqual((status, out), (0, "snapshot=#('saved.im' 'Saved' %s false)\nend\n" % SET), err)


if __name__ == "__main__":
    unittest.main()
