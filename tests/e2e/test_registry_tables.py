"""The engine's own tables in the registry's fixed slots, replaced by the
image: the registry Array is an ordinary Array that the image reaches (the
named object "sysOopRegistry") and may store anything into. The engine keeps
working: the remembered table (slot 31) is the engine's and goes back into
its slot before a collection reads it; the failure table (18) counts as none
while the slot holds no pointer object (the failures are the default
entries) and primitive 400 gets a fresh default table; a finalization queue
(36) that is no old weak object counts as none; a new object stored as the
weak tombstone (37) is not stored into weak objects by a scavenge (nil
stands in for it until it is old).

Each case breaks one slot, runs scavenges of old objects that refer to new
ones, global collections, a failing primitive, 400 and the finalization of
a weak Array's dead referents, and puts the slot back."""
import unittest

from imagefile import primitive_probes, program_image
from qm import EngineTestCase, run

PROGRAM = r"""
Object subclass: #RegistryTables
	instanceVariableNames: ''
	classVariableNames: 'Keep'
	package: 'RegistryTables'!

!Object methodsFor: 'probes'!
PROBES
! !

!RegistryTables class methodsFor: 'running'!
finalized
	| n e |
	n := 0.
	[(e := nil p301) notNil] whileTrue: [n := n + 1].
	^n
!
exercise
	| old weak answers |
	old := Array new: 100.
	weak := WeakArray new: 10.
	Keep := {old. weak}.
	nil p138.
	self finalized.
	1 to: 10 do: [:i | weak at: i put: Object new].
	1 to: 150000 do: [:i | old at: i \\ 100 + 1 put: (Array new: 10)].
	nil p138.
	1 to: 10 do: [:i | weak at: i put: (Array new: 2)].
	1 to: 150000 do: [:i | old at: i \\ 100 + 1 put: (Array new: 10)].
	answers := {(3 p60: 1) last. nil p400 class. self finalized > 0. weak allSatisfy: [:x | x == (weak at: 1)]}.
	nil p138.
	^answers
!
start
	| registry |
	registry := nil p141: 'sysOopRegistry'.
	nil p300: Semaphore new.
	#(#(31 3) #(31 'text') #(31 #array) #(18 3) #(18 'a byte object of more bytes than entries here') #(18 nil)
	  #(36 3) #(36 'text') #(36 #array) #(37 #new)) do: [:case | | slot saved answer |
		slot := case first + 1.
		saved := registry at: slot.
		registry at: slot put: (case last == #array
			ifTrue: [Array new: 5]
			ifFalse: [case last == #new ifTrue: [Object new] ifFalse: [case last]]).
		answer := self exercise.
		registry at: slot put: saved.
		Transcript show: case printString , '=' , answer printString , ' ' , self exercise printString; cr].
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""
PROGRAM = PROGRAM.replace("PROBES", primitive_probes("p", {0: [138, 301, 400], 1: [60, 141, 300]}))


class RegistryTables(EngineTestCase):
    def test_tables_the_image_replaced(self):
        directory = self.tmp.name
        image = program_image(directory, PROGRAM, "RegistryTables")
        status, out, err = run(["-noherald", image], cwd=directory, timeout=600)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        answers = dict(line.split("=", 1) for line in out.splitlines()[:-1])
        # The failure is the default entry 6 (out of bounds), 400 answers an
        # Array, and the weak Array is finalized (except while the queue's
        # slot holds no queue) with one tombstone in all its slots; all of it
        # again once the slot is put back.
        expected = {case: "#(-6 Array %s true) #(-6 Array true true)" % ("false" if case.startswith("#(36") else "true")
                    for case in ["#(31 3)", "#(31 'text')", "#(31 #array)", "#(18 3)",
                                 "#(18 'a byte object of more bytes than entries here')", "#(18 nil)",
                                 "#(36 3)", "#(36 'text')", "#(36 #array)", "#(37 #new)"]}
        self.assertEqual(answers, expected)


if __name__ == "__main__":
    unittest.main()
