"""The engine's own storage stays out of the image's reach through every
enumeration primitive: the segments of the oop stacks (the oldRt's, and the
incremental collector's work lists while it marks) and the rt's table are
byte objects whose words the collectors read as references, so scribbling on
one would end the engine at the next collection. Each route is walked, every
4012-byte ByteArray it hands out that the program did not make is
overwritten, and the collectors then run."""

import unittest

from imagefile import FAILED_CHECK, primitive_probes, program_image
from qm import EngineTestCase, run

NUMBERS = {
    0: [77, 78, 530, 531, 138],
    1: [163, 402, 404, 141],
    2: [440],
    3: [449],
}

PROGRAM = r"""
Object subclass: #StorageChecks
	instanceVariableNames: ''
	classVariableNames: 'Mine'
	package: 'StorageChecks'!

!Object methodsFor: 'probes'!
%(probes)s
! !

%(failed)s

!StorageChecks class methodsFor: 'routes'!
stepping: first with: aBlock
	"Every object from first on that aBlock steps to, until it fails."
	| found o |
	found := OrderedCollection new.
	o := first.
	[o failed] whileFalse: [found add: o. o := aBlock value: o].
	^found
!
routes
	^{
	'allInstances' -> [ByteArray s402: false].
	'allInstancesWeakly' -> [ByteArray s402: true].
	'instancesOfAny' -> [nil s440: {ByteArray} b: false].
	'allObjects' -> [nil s404: false].
	'someInstance' -> [self stepping: ByteArray s77 with: [:o | o s78]].
	'someObject' -> [self stepping: nil s530 with: [:o | o s531]].
	'objectAfter' -> [self stepping: nil s530 with: [:o | nil s163: o]]}
! !

!StorageChecks class methodsFor: 'running'!
state
	^MemoryStatistics current incState
!
startMarking
	"One bounded step starts a cycle: its work lists exist while it marks."
	nil s449: false b: 1 c: 16.
	^self state
!
finishCycle
	| steps |
	steps := 0.
	[self state = $r or: [steps > 1000]] whileFalse: [nil s449: false b: nil c: nil. steps := steps + 1].
	^self state
!
try: route
	"Whether the route finds the program's own segment-sized ByteArray, whether
	 it hands out the rt's table or the oldRt, how many other segment-sized
	 ByteArrays it hands out; these are scribbled on."
	| registry found bytes foreign |
	registry := nil s141: 'sysOopRegistry'.
	found := route value.
	found failed ifTrue: [^found].
	bytes := found select: [:o | o class == ByteArray].
	foreign := bytes select: [:b | b size = 4012 and: [b ~~ Mine]].
	foreign do: [:s | s atAllPut: 255].
	^{bytes includes: Mine.
	bytes anySatisfy: [:b | b == (registry at: 32) or: [b == (registry at: 36)]].
	foreign size}
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
!
start
	Mine := ByteArray new: 4012.
	nil s138.
	self routes do: [:r |
		self check: r key do: [| seen | seen := self try: r value. {seen. (nil s138) failed}]].
	self routes do: [:r |
		self check: r key , 'WhileMarking' do: [| before seen |
			before := self startMarking.
			seen := self try: r value.
			{before. seen. self finishCycle. (nil s138) failed}]].
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


def program():
    return PROGRAM % {"probes": primitive_probes("s", NUMBERS), "failed": FAILED_CHECK}


ROUTES = ["allInstances", "allInstancesWeakly", "instancesOfAny", "allObjects", "someInstance", "someObject",
          "objectAfter"]


def expected():
    answers = {}
    for route in ROUTES:
        answers[route] = "#(#(true false 0) false)"
        answers[route + "WhileMarking"] = "#($m #(true false 0) $r false)"
    return answers


class EngineStorage(EngineTestCase):
    def test_enumeration_hides_engine_storage(self):
        directory = self.tmp.name
        image = program_image(directory, program(), "StorageChecks")
        status, out, err = run(["-noherald", image], cwd=directory, timeout=600)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.assertEqual(answers, expected())


if __name__ == "__main__":
    unittest.main()
