"""Block evaluation, the perform family and running a method on a receiver
(primitives 500-504, 510-513, 515, 184, 185 and 523) in the real engine, on
an image the builder makes, with whatever the image may pass them: wrong
argument counts, selectors that are not Symbols, argument Arrays of another
class or of any size, immediates as receivers, blocks of another arity,
methods of another hierarchy, selectors not understood, and recursion
through perform.

Every primitive is reached through a probe method of Object that names it
(`v500: a`) and answers its result, or #(#fail code) when it fails: the
failure values are the kernel's SmallIntegers, -(k + 1) for entry k (entry
3 is -4, entry 4 -5, entry 5 -6, entry 7 -8). A not-understood perform
reaches Catcher's doesNotUnderstand:, which answers the Message's selector,
arguments and lookup class. The program runs as it comes and with no
translated primitives (-o 0x10): the answers must be the same."""
import unittest

from imagefile import primitive_probes, program_image
from qm import EngineTestCase, run

NUMBERS = {0: [501], 1: [500, 502, 511], 2: [503, 510, 512, 523], 3: [504, 513, 515, 184], 4: [185]}

PROGRAM = r"""
Object subclass: #EvalChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'EvalChecks'!

Object subclass: #Upper
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'EvalChecks'!

Upper subclass: #Lower
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'EvalChecks'!

Object subclass: #Catcher
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'EvalChecks'!

nil subclass: #Rootless
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'EvalChecks'!

nil subclass: #Bare
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'EvalChecks'!

!Object methodsFor: 'probes'!
%(probes)s
! !

!Upper methodsFor: 'answers'!
who
	^'upper'
!
sum: a with: b with: c
	^a + b + c
! !

!Lower methodsFor: 'answers'!
who
	^'lower'
!
down: n
	^n = 0 ifTrue: [#bottom] ifFalse: [self v512: #down: b: n - 1]
!
downMany: n
	^n = 0 ifTrue: [#bottom] ifFalse: [self v510: #downMany: b: {n - 1}]
!
loop
	^self v511: #loop
!
loopWith
	^self v510: #loopWith b: #()
!
loopBlock
	^[:x | self loopBlock] v500: #(1)
!
loopRun
	^(Lower compiledMethodAt: #loopRun) v523: self b: #()
!
loopObject
	^nil v184: self b: #loopObject c: #()
!
loopSuper
	^self v515: #loopSuper b: #() c: Lower
! !

!Upper methodsFor: 'answers'!
loopSuper
	^self v515: #loopSuper b: #() c: Lower
! !

!Catcher methodsFor: 'errors'!
doesNotUnderstand: aMessage
	^{aMessage selector. aMessage arguments. aMessage lookupClass}
! !

!Rootless methodsFor: 'errors'!
doesNotUnderstand: aMessage
	^{aMessage selector. aMessage arguments size. aMessage lookupClass}
! !

!EvalChecks class methodsFor: 'checks'!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
! !

!EvalChecks class methodsFor: 'running'!
start
	MemoryPolicy current maximumDepth: 20000.
%(cases)s
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""

# label, expression, expected answer (printString).
CASES = [
    # Block evaluation: the right arity, the wrong one, receivers that are no closure.
    ("value", "[7] v501", "7"),
    ("value1", "[:x | x + 1] v502: 1", "2"),
    ("value2", "[:x :y | x - y] v503: 5 b: 2", "3"),
    ("value3", "[:x :y :z | x - y - z] v504: 10 b: 2 c: 3", "5"),
    ("arityBelow", "{[:x | x] v501. [:x :y | x] v502: 1. [:x :y :z | x] v503: 1 b: 2}",
     "#(#(#fail -8) #(#fail -8) #(#fail -8))"),
    ("arityAbove", "{[] v502: 1. [:x | x] v503: 1 b: 2. [:x | x] v504: 1 b: 2 c: 3}",
     "#(#(#fail -8) #(#fail -8) #(#fail -8))"),
    ("notClosures", "{3 v501. nil v501. 'ab' v501. Array new v501. #(1 2) v501. {'ab'. 2} v501. {#(1). 2} v501. "
     "(Upper compiledMethodAt: #who) v501. 3.5 v502: 1. $a v503: 1 b: 2}",
     "#(#(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) "
     "#(#fail -5) #(#fail -5))"),
    ("valueWithArguments", "{[] v500: #(). [:a :b :c :d :e | a + b + c + d + e] v500: #(1 2 3 4 5)}", "#(nil 15)"),
    ("valueWithNoArray", "{[] v500: 3. [] v500: nil. [:a | a] v500: OrderedCollection new. "
     "[:a | a] v500: (WeakArray new: 1)}",
     "#(#(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4))"),
    ("valueWithWrongSize", "{[:a | a] v500: #(). [] v500: #(1). [:a | a] v500: (Array new: 300000)}",
     "#(#(#fail -8) #(#fail -8) #(#fail -8))"),
    ("valueWithNoClosure", "{3 v500: #(). nil v500: #(1)}", "#(#(#fail -5) #(#fail -5))"),
    ("valueWithImmutable", "[:a :b | a + b] v500: ((Array with: 3 with: 4) beImmutable; yourself)", "7"),
    # Perform with fixed arguments.
    ("perform", "{3 v511: #printString. 3 v512: #+ b: 4. 3 v513: #between:and: b: 1 c: 5}", "#('3' 7 true)"),
    ("performWrongCount", "{3 v511: #+. 3 v512: #printString b: 1. 3 v513: #+ b: 1 c: 2. "
     "3 v512: #between:and: b: 1}",
     "#(#(#fail -8) #(#fail -8) #(#fail -8) #(#fail -8))"),
    ("performNotUnderstood", "{Catcher new v511: #zork. Catcher new v512: #zork: b: 1. "
     "Catcher new v513: #zork:with: b: 1 c: 2}",
     "#(#(#zork #() nil) #(#zork: #(1) nil) #(#zork:with: #(1 2) nil))"),
    ("performNoSymbol", "{Catcher new v511: 'who'. Catcher new v511: 42. Catcher new v512: nil b: 3. "
     "Catcher new v513: 3.5 b: 1 c: 2}",
     "#(#('who' #() nil) #(42 #() nil) #(nil #(3) nil) #(3.5 #(1 2) nil))"),
    ("performOnImmediates", "{nil v511: #isNil. $a v511: #isCharacter. 3.5 v512: #+ b: 1}", "#(true true 4.5)"),
    # Perform with an Array of arguments, with and without a lookup class.
    ("performWith", "{Lower new v510: #who b: #(). Lower new v510: #sum:with:with: b: #(1 2 3). "
     "Lower new v510: #sum:with:with: b: ({1. 2. 3} beImmutable; yourself)}",
     "#('lower' 6 6)"),
    ("performWithNoArray", "{3 v510: #+ b: 4. 3 v510: #+ b: nil. 3 v510: #+ b: OrderedCollection new. "
     "3 v510: #+ b: (WeakArray new: 1)}",
     "#(#(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4))"),
    ("performWithWrongSize", "{3 v510: #+ b: #(). 3 v510: #+ b: #(1 2). 3 v510: #+ b: (Array new: 300000)}",
     "#(#(#fail -8) #(#fail -8) #(#fail -8))"),
    ("performWithNotUnderstood", "{Catcher new v510: #a:b:c:d:e: b: #(1 2 3 4 5). Catcher new v510: 42 b: #(). "
     "(Catcher new v510: #zork b: (Array new: 300000)) collect: [:e | e isArray ifTrue: [e size] ifFalse: [e]]}",
     "#(#(#a:b:c:d:e: #(1 2 3 4 5) nil) #(42 #() nil) #(#zork 300000 nil))"),
    ("performInSuperclass", "{Lower new v515: #who b: #() c: Lower. Lower new v515: #sum:with:with: b: #(1 2 3) c: Lower}",
     "#('upper' 6)"),
    ("performAboveTheMethod", "Lower new v515: #who b: #() c: Upper", "'error a Lower doesNotUnderstand: #who'"),
    ("performInSuperclassRefused", "{Upper new v515: #who b: #() c: Lower. Lower new v515: #who b: #() c: 3. "
     "Lower new v515: #who b: #() c: nil. Lower new v515: #who b: #() c: Lower new. "
     "Lower new v515: #who b: 3 c: Lower. 3 v515: #printString b: #() c: Upper}",
     "#(#(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4) #(#fail -4))"),
    ("performInSuperclassNotUnderstood", "{Catcher new v515: #zork: b: #(1) c: Catcher. "
     "nil v185: Rootless new b: #zork c: #() d: Rootless}",
     "#(#(#zork: #(1) Catcher) #(#zork 0 Rootless))"),
    ("objectPerform", "{nil v184: Lower new b: #who c: #(). 3 v184: Lower new b: #sum:with:with: c: #(1 2 3). "
     "nil v184: 3 b: #+ c: #(). nil v184: 3 b: #+ c: 4. nil v184: Catcher new b: #zork c: #(1)}",
     "#('lower' 6 #(#fail -8) #(#fail -4) #(#zork #(1) nil))"),
    ("objectPerformInSuperclass", "{nil v185: Lower new b: #who c: #() d: Lower. "
     "nil v185: Upper new b: #who c: #() d: Lower. nil v185: Catcher new b: #zork c: #() d: Catcher}",
     "#('upper' #(#fail -4) #(#zork #() Catcher))"),
    ("performWithoutDoesNotUnderstand", "{nil v184: Bare new b: #zork c: #(1). "
     "nil v185: Bare new b: #zork c: #() d: Bare}", "#(#(#fail -9) #(#fail -9))"),
    # A method run on a receiver.
    ("runMethod", "{(Lower compiledMethodAt: #who) v523: Lower new b: #(). (Upper compiledMethodAt: #who) v523: Lower new b: #(). "
     "(Upper compiledMethodAt: #sum:with:with:) v523: Lower new b: #(1 2 3)}",
     "#('lower' 'upper' 6)"),
    ("runMethodRefused", "{(Lower compiledMethodAt: #who) v523: Upper new b: #(). (Lower compiledMethodAt: #who) v523: 3 b: #(). "
     "(Lower compiledMethodAt: #who) v523: Lower new b: #(1). (Upper compiledMethodAt: #sum:with:with:) v523: Lower new b: #(1). "
     "(Lower compiledMethodAt: #who) v523: Lower new b: 3. (Lower compiledMethodAt: #who) v523: Lower new b: (OrderedCollection new)}",
     "#(#(#fail -6) #(#fail -6) #(#fail -8) #(#fail -8) #(#fail -4) #(#fail -4))"),
    ("runNoMethod", "{3 v523: Lower new b: #(). nil v523: Lower new b: #(). 'who' v523: Lower new b: #(). "
     "#(1 2) v523: Lower new b: #(). [] v523: Lower new b: #(). ([3] instVarAt: 1) v523: Lower new b: #()} collect: [:e | e isArray and: [e first == #fail]]",
     "#(true true true true true true)"),
    ("onContexts", "{(thisContext v511: #method) == thisContext method. "
     "((Context compiledMethodAt: #method) v523: thisContext b: #()) == thisContext method}", "#(true true)"),
    # Recursion through perform: deep, and the engine's requests still served.
    ("deepPerform", "{Lower new down: 15000. Lower new downMany: 15000}", "#(#bottom #bottom)"),
    ("runaway", "{#loop. #loopWith. #loopBlock. #loopRun. #loopObject. #loopSuper} collect: [:s | "
     "[Lower new perform: s. #returned] on: RecursionError do: [:e | e return: e depth > 20000]]", "#(true true true true true true)"),
    ("afterDeepPerform", "[:x | x * 2] v502: 21", "42"),
]


def program():
    cases = "".join("\tself check: '%s' do: [%s].\n" % (label, expression) for label, expression, _ in CASES)
    return PROGRAM % {"probes": primitive_probes("v", NUMBERS), "cases": cases}


MODES = [[], ["-o", "0x10"]]


class EvaluationPrimitives(EngineTestCase):
    def test_evaluation_primitives(self):
        expected = {label: answer for label, _, answer in CASES}
        directory = self.tmp.name
        image = program_image(directory, program(), "EvalChecks")
        for mode in MODES:
            status, out, err = run(mode + ["-noherald", image], cwd=directory, timeout=300)
            self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), " ".join(mode) + "\n" + out + err)
            answers = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
            self.assertEqual(answers, expected, " ".join(mode))


if __name__ == "__main__":
    unittest.main()
