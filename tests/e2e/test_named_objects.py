"""Named engine values (primitives 140-142), the engine's identification and
string encoding (302, 340, 341), the image's failure table (400, 401) and
the link registry's primitive (333) on the real engine, called by number.

The program first installs a failure table of its own (401): entry k is the
Array {nil. k}, so every failure prints as its entry and detail."""
import os
import unittest

from imagefile import program_image
from qm import EngineTestCase, run

PROGRAM = r"""
Object subclass: #NamedChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'NamedChecks'!

!Object methodsFor: 'probes'!
p140: a b: b
	<primitive: 140 error: ec>
	^{#fail. ec}
!
p141: a
	<primitive: 141 error: ec>
	^{#fail. ec}
!
p142
	<primitive: 142 error: ec>
	^{#fail. ec}
!
p302
	<primitive: 302 error: ec>
	^{#fail. ec}
!
p340
	<primitive: 340 error: ec>
	^{#fail. ec}
!
p341: a
	<primitive: 341 error: ec>
	^{#fail. ec}
!
p400
	<primitive: 400 error: ec>
	^{#fail. ec}
!
p401: a
	<primitive: 401 error: ec>
	^{#fail. ec}
!
p333: a
	<primitive: 333 error: ec>
	^{#fail. ec}
! !

!NamedChecks class methodsFor: 'helpers'!
show: x
	| ec |
	(x class == Array and: [x size = 2 and: [x first == #fail]]) ifFalse: [^x].
	ec := x at: 2.
	^'fail ' , (ec at: 2) printString , ' ' , (ec at: 1) printString
!
table: n
	| codes |
	codes := Array new: n.
	1 to: n do: [:i | codes at: i put: (Array with: nil with: i - 1)].
	^codes
!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!NamedChecks class methodsFor: 'running'!
start
	nil p401: (self table: 30).
	self check: 'table' do: [{nil p401: (self table: 26). nil p401: (self table: 27). nil p401: (self table: 30)}
		collect: [:x | self show: x]].
	self check: 'copyOfTable' do: [| t | t := nil p400. {t size. t == (nil p400)}].
	self check: 'reads' do: [{nil p141: 'ISA'. nil p141: #ISA. nil p141: 'moniker'. nil p141: 'structLayoutAlgorithm'.
		nil p141: 'imageFilename'. nil p141: 'imageName'. nil p141: 'acceptQuitEvents'. nil p141: 'isa'. nil p141: 3.
		nil p141: #(1 2). (nil p141: 'sysOopRegistry') class} collect: [:x | self show: x]].
	self check: 'refusedWrites' do: [{nil p140: 'x' b: 'ISA'. nil p140: 'x' b: 'sysOopRegistry'. nil p140: 3 b: 'acceptQuitEvents'.
		nil p140: 3 b: 'ScavengeSemaphore'. nil p140: 'x' b: 'ExternalMethodInstVarOffset'. nil p140: #name b: 'imageFilename'.
		nil p140: 3 b: 'imageName'. nil p140: (String new: 101 withAll: $h) b: 'heraldString'. nil p140: 1 b: 'nothing'}
		collect: [:x | self show: x]].
	self check: 'writes' do: [{nil p140: true b: 'acceptQuitEvents'. nil p141: 'acceptQuitEvents'.
		nil p140: 5 b: 'ExternalMethodInstVarOffset'. nil p141: 'ExternalMethodInstVarOffset'.
		nil p140: 'new.im' b: 'imageFilename'. nil p141: 'imageFilename'. nil p141: 'imageName'.
		nil p140: (String new: 100 withAll: $h) b: 'heraldString'. (nil p141: 'heraldString') size.
		nil p140: nil b: 'heraldString'. nil p141: 'heraldString'}].
	self check: 'semaphoreSlot' do: [| s1 s2 registry |
		s1 := Semaphore new. s2 := Semaphore new.
		nil p140: s1 b: 'ScavengeSemaphore'.
		nil p140: s2 b: 'ScavengeSemaphore'.
		registry := nil p141: 'sysOopRegistry'.
		{(nil p141: 'ScavengeSemaphore') == s2. registry includes: s1. (registry select: [:x | x == s2]) size.
		nil p140: nil b: 'ScavengeSemaphore'. nil p141: 'ScavengeSemaphore'}].
	self check: 'names' do: [(nil p142 copyFrom: 1 to: 8) asArray].
	self check: 'identification' do: [| id | id := nil p302. {id class. id size}].
	self check: 'encoding' do: [| e | e := nil p340. {e size. (e at: 1) class. (e at: 2) class. (e at: 2) size.
		self show: (ByteString p341: 'x'). self show: (ByteString p341: (TwoByteString new: 255)).
		self show: (nil p341: (e at: 2)). self show: (3 p341: (e at: 2)). ByteString p341: (e at: 2)}].
	self check: 'linkRegistry' do: [{(nil p333: 'crc32') > 0. nil p333: 'no such name'. nil p333: (String new: 1024 withAll: $a).
		nil p333: nil. nil p333: 3} collect: [:x | self show: x]].
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


def expected(image):
    return {
        "table": "#('fail 3 nil' nil nil)",
        "copyOfTable": "#(30 false)",
        "reads": "#('IA32' 'IA32' 'linux86' 'twoFourLayout' nil '%s' false 'fail 10 nil' 'fail 3 nil' 'fail 3 nil' Array)"
                 % image,
        "refusedWrites": "#(%s)" % " ".join("'%s'" % x for x in [
            "fail 12 nil", "fail 12 nil", "fail 5 nil", "fail 5 nil", "fail 3 nil", "fail 5 nil", "fail 5 nil",
            "fail 3 nil", "fail 10 nil"]),
        "writes": "#(nil true nil 5 nil 'new.im' 'new.im' nil 100 nil '')",
        "semaphoreSlot": "#(true false 1 nil nil)",
        "names": "#('ISA' 'moniker' 'ScavengeSemaphore' 'imageName' 'imageFilename' 'sysOopRegistry' "
                 "'acceptQuitEvents' 'structLayoutAlgorithm')",
        "identification": "#(ByteArray 12)",
        "encoding": "#(2 ByteString TwoByteString 256 'fail 3 nil' 'fail 3 nil' 'fail 4 nil' 'fail 4 nil' ByteString)",
        "linkRegistry": "#(true 'fail 3 nil' 'fail 3 nil' 'fail 3 nil' 'fail 3 nil')",
    }


class NamedObjects(EngineTestCase):
    def test_named_objects_and_environment(self):
        directory = self.tmp.name
        image = program_image(directory, PROGRAM, "NamedChecks")
        status, out, err = run(["-noherald", image], cwd=directory, timeout=300)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.assertEqual(answers, expected(image))


if __name__ == "__main__":
    unittest.main()
