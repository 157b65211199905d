"""The scheduling, finalization and become primitives in the real engine, on
an image the builder makes.

Each primitive is reached through a probe method of Object that names it
(`e85`, `e311: a`, `e172: a b: b`) and answers its result, or #(#fail code)
when it fails: the kernel's failure values are -(k + 1) for entry k (entry 3
is -4, entry 4 -5, entry 5 -6, entry 6 -7, entry 23 -24). The finalization
area installs failure objects {detail. k} first, so that a failure with a
detail shows it.

Scheduling is checked without clocks: processes made at chosen priorities
log what they do, and the main process lets the lower ones run by waiting
on a gate that a process of the lowest priority signals."""
import tempfile
import unittest

from imagefile import primitive_probes, program_image
from qm import run

PROBES = {
    0: [85, 86, 87, 88, 312, 313, 301, 465, 466, 75],
    1: [311, 300, 467, 468, 469, 72, 108, 536, 1064, 403],
    2: [172],
}


PROGRAM = r"""
Object subclass: #LifeChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'LifeChecks'!

Object subclass: #Three
	instanceVariableNames: 'a b c'
	classVariableNames: ''
	package: 'LifeChecks'!

WeakArray weakSubclass: #WeakTriple
	instanceVariableNames: 'a b c'
	classVariableNames: ''
	package: 'LifeChecks'!

!Object methodsFor: 'probes'!
%(probes)s
! !

!Three methodsFor: 'accessing'!
a: x b: y c: z
	a := x. b := y. c := z
!
abc
	^{a. b. c}
! !

!LifeChecks class methodsFor: 'helpers'!
check: label do: aBlock
	| answer |
	answer := [aBlock value] on: Error do: [:e | e return: 'error ' , e messageText].
	Transcript show: label , '=' , answer printString; cr
!
spawn: aBlock at: priority log: log tag: tag
	"A process of that priority, not yet runnable, that logs its tag when it
	 starts and the tag and 'end' when it ends."
	| p |
	p := [log add: tag. aBlock value. log add: tag , 'end'] newProcess.
	p instVarAt: 3 put: priority.
	^p
!
drain
	"Lets every runnable process of lower priority run to its end or wait."
	| gate |
	gate := Semaphore new.
	(self spawn: [gate e85] at: 1 log: OrderedCollection new tag: 'gate') e87.
	gate e86
!
gc
	<primitive: 406>
	^self primitiveFailed
!
setErrorCodes: anArray
	<primitive: 401>
	^self primitiveFailed
!
installErrorObjects
	| codes |
	codes := Array new: 40.
	1 to: 40 do: [:k | codes at: k put: {nil. k - 1}].
	self setErrorCodes: codes
!
dying: n
	"n weak Arrays whose one referent dies at the next collection."
	^(1 to: n) collect: [:i | (WeakArray new: 1) at: 1 put: Object new; yourself]
!
readQueue
	| all x |
	all := OrderedCollection new.
	[(x := nil e301) isNil] whileFalse: [all add: x].
	^all
!
literal
	^#(1 2 3)
! !

!LifeChecks class methodsFor: 'running'!
start
	Smalltalk arguments do: [:area | self perform: area asSymbol].
	Transcript show: 'end'; cr.
	Smalltalk quit
!
scheduling
	| me |
	me := Processor activePriority.
%(scheduling)s
!
brokenLists
	| me |
	me := Processor activePriority.
%(broken)s
!
finalization
%(finalization)s
!
become
%(become)s
! !
"""

# ---- The scheduler: priorities, run lists and semaphores. The main process
# runs at priority 4 of 8.
SCHEDULING = r"""
	self check: 'priorities' do: [{me. Processor highestPriority}].
	self check: 'excessSignal' do: [| s | s := Semaphore new. {s e85 == s. s excessSignals. s e86 == s. s excessSignals}].
	self check: 'wakingOrder' do: [| s log | s := Semaphore new. log := OrderedCollection new.
		(self spawn: [s e86. log add: #c] at: me - 2 log: log tag: 'C') e87. self drain.
		(self spawn: [s e86. log add: #a] at: me - 1 log: log tag: 'A') e87.
		(self spawn: [s e86. log add: #b] at: me - 1 log: log tag: 'B') e87. self drain.
		3 timesRepeat: [s e85. self drain]. log asArray].
	self check: 'preemption' do: [| s log | s := Semaphore new. log := OrderedCollection new.
		(self spawn: [s e86. log add: #woke] at: me log: log tag: 'A') e87.
		Processor activeProcess e313.
		log add: #signal. s e85. log add: #signalled.
		(self spawn: [] at: me log: log tag: 'B') e87.
		(self spawn: [s e86. log add: #high] at: me + 1 log: log tag: 'C') e87.
		log add: #signal. s e85. log add: #preempted.
		self drain. log asArray].
	self check: 'waitAgain' do: [| s log a | s := Semaphore new. log := OrderedCollection new.
		a := self spawn: [log add: (s e86) class name] at: me + 1 log: log tag: 'A'. a e87.
		{a e88 == a. s isEmpty. a e87 == a. s isEmpty. s e85 == s. log asArray}].
	self check: 'refusals' do: [| s a b log | s := Semaphore new. log := OrderedCollection new.
		a := self spawn: [s e86] at: me + 1 log: log tag: 'A'. a e87.
		b := self spawn: [] at: me - 1 log: log tag: 'B'.
		{Processor activeProcess e87. a e87. b e87; e87. (self spawn: [] at: me log: log tag: 'C') e88.
		(self spawn: [] at: me log: log tag: 'C') e313. b e313. a e312 == a. s isEmpty. a suspendedContext isNil.
		b e312 == b. log asArray}].
	self check: 'priorityArguments' do: [| a | a := self spawn: [] at: me log: nil tag: 'A'.
		{a e311: nil. a e311: 'x'. a e311: 0. a e311: Processor highestPriority + 1. a priority. a e311: 2. a priority}].
	self check: 'runnableMoves' do: [| log | log := OrderedCollection new.
		{self spawn: [] at: me - 1 log: log tag: 'A'. self spawn: [] at: me - 1 log: log tag: 'B'.
		 self spawn: [] at: me - 2 log: log tag: 'C'} do: [:p | p e87].
		{((Processor instVarAt: 1) at: me - 2) first e311: me - 1. ((Processor instVarAt: 1) at: me - 1) first e311: me - 1}.
		self drain. log asArray].
	self check: 'waiterStays' do: [| s log a b | s := Semaphore new. log := OrderedCollection new.
		a := self spawn: [s e86. log add: #a] at: me + 1 log: log tag: 'A'. a e87.
		b := self spawn: [s e86. log add: #b] at: me + 1 log: log tag: 'B'. b e87.
		log add: {a e311: me + 2. a e311: me + 1. s first == a}.
		s e85; e85. log asArray].
	self check: 'lowering' do: [| log | log := OrderedCollection new.
		(self spawn: [] at: me - 1 log: log tag: 'A') e87.
		{(self spawn: [] at: 1 log: log tag: 'X') e311: 2. log size. Processor activeProcess e311: me - 2. log asArray.
		Processor activeProcess e311: me}].
	self check: 'terminatedDropped' do: [| log a | log := OrderedCollection new.
		a := self spawn: [] at: me log: log tag: 'A'. a e87. (self spawn: [] at: me log: log tag: 'B') e87.
		a instVarAt: 2 put: nil. Processor activeProcess e313. log asArray].
"""

SCHEDULING_EXPECTED = {
    "priorities": "#(4 8)",
    # A signal without a waiter is counted; the next wait takes it and goes on.
    "excessSignal": "#(true 1 true 0)",
    # Waiters wake by priority, equals in the order they waited.
    "wakingOrder": "#('C' 'A' 'B' #a 'Aend' #b 'Bend' #c 'Cend')",
    # An equal waiter does not preempt; a higher one does, and the signaller
    # then runs before A and B, which were runnable at its priority before.
    "preemption": "#('A' #signal #signalled 'C' #signal #high 'Cend' #preempted #woke 'Aend' 'B' 'Bend')",
    # Suspended out of its wait and resumed, A waits again; the signal then
    # ends the wait with the Semaphore.
    "waitAgain": "#(true true true false true #('A' #Semaphore 'Aend'))",
    "refusals": "#(#(#fail -6) #(#fail -6) #(#fail -6) #(#fail -6) #(#fail -6) #(#fail -6) true true false true #('A'))",
    # Entry 3 for no SmallInteger, entry 6 out of 1..8; the answer is the
    # active process's priority, not the receiver's.
    "priorityArguments": "#(#(#fail -4) #(#fail -4) #(#fail -7) #(#fail -7) 4 4 2)",
    # A runnable process whose priority is set goes to the end of that run
    # list, even its own.
    "runnableMoves": "#('B' 'Bend' 'C' 'Cend' 'A' 'Aend')",
    # A waiter's place in its Semaphore does not change with its priority.
    "waiterStays": "#('A' 'B' #(4 4 true) #a 'Aend' #b 'Bend')",
    "lowering": "#(4 0 4 #('A' 'Aend') 2)",
    "terminatedDropped": "#('B' 'Bend')",
}

# ---- Lists, processes and contexts that the image broke: the primitives
# fail with entry 4 before anything changes, the scheduler drops what it
# cannot run, and the engine goes on.
BROKEN = r"""
	self check: 'waiterNoProcess' do: [| s | s := Semaphore new. s instVarAt: 1 put: 3. {s e85. s e86. s excessSignals}].
	self check: 'lastLinkOffChain' do: [| s p | s := Semaphore new. p := self spawn: [] at: 1 log: nil tag: 'P'.
		s instVarAt: 1 put: p; instVarAt: 2 put: 3. {s e86. s e85. p instVarAt: 1}].
	self check: 'waitersInACycle' do: [| s p q | s := Semaphore new.
		p := self spawn: [] at: 1 log: nil tag: 'P'. q := self spawn: [] at: 1 log: nil tag: 'Q'.
		p instVarAt: 1 put: q. q instVarAt: 1 put: p. s instVarAt: 1 put: p; instVarAt: 2 put: q. {s e85. s e86}].
	self check: 'myListBroken' do: [| p | p := self spawn: [] at: 1 log: nil tag: 'P'. p instVarAt: 4 put: (Array with: 3 with: 3).
		{p e311: 3. p e88. p e312. p e87}].
	self check: 'noContext' do: [| log c | log := OrderedCollection new. c := MethodContext new. c instVarAt: 1 put: 3.
		{(Process new setContext: 3 priority: me + 1) e87. (Process new setContext: 'abc' priority: me + 1) e87.
		(Process new setContext: MethodContext new priority: me + 1) e87. (Process new setContext: c priority: me + 1) e87.
		(self spawn: [] at: me + 1 log: log tag: 'A') e87 class. log asArray}].
	self check: 'contextLostWhileWaiting' do: [| s p log | s := Semaphore new. log := OrderedCollection new.
		p := self spawn: [s e86. log add: #woke] at: me - 1 log: log tag: 'P'. p e87. self drain.
		p instVarAt: 2 put: 3. s e85. self drain. log asArray].
	self check: 'contextLostWhileRunnable' do: [| p log | log := OrderedCollection new.
		p := self spawn: [] at: me log: log tag: 'P'. p e87. p instVarAt: 2 put: 'abc'.
		Processor activeProcess e313. self drain. log asArray].
	self check: 'runListBroken' do: [| lists list log low answers | lists := Processor instVarAt: 1. list := lists at: me.
		log := OrderedCollection new. low := self spawn: [] at: 1 log: log tag: 'L'. low e87.
		list instVarAt: 1 put: 3.
		answers := {Processor activeProcess e313. (self spawn: [] at: me log: log tag: 'P') e87. low e311: me}.
		list instVarAt: 1 put: nil. lists at: me put: 3.
		answers := answers , {Processor activeProcess e313. low e311: me}.
		lists at: me put: list. self drain.
		answers , {Processor activeProcess e313 == Processor activeProcess. log asArray}].
	self check: 'runListsNotAnArray' do: [| lists answers | lists := Processor instVarAt: 1. Processor instVarAt: 1 put: 3.
		answers := {(self spawn: [] at: me log: nil tag: 'P') e87. Processor activeProcess e313. Semaphore new e85 class}.
		Processor instVarAt: 1 put: lists. answers].
	self check: 'runListHeadLost' do: [| log p list | log := OrderedCollection new.
		p := self spawn: [] at: me - 1 log: log tag: 'P'. p e87. list := (Processor instVarAt: 1) at: me - 1.
		list instVarAt: 1 put: 3. self drain. {list isEmpty. log asArray}].
	self check: 'stillRuns' do: [| s log | s := Semaphore new. log := OrderedCollection new.
		(self spawn: [s e86. log add: #woke] at: me + 1 log: log tag: 'A') e87. s e85. log asArray].
"""

BROKEN_EXPECTED = {
    "waiterNoProcess": "#(#(#fail -5) #(#fail -5) 0)",
    "lastLinkOffChain": "#(#(#fail -5) #(#fail -5) nil)",
    "waitersInACycle": "#(#(#fail -5) #(#fail -5))",
    "myListBroken": "#(#(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5))",
    "noContext": "#(#(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) Process #('A' 'Aend'))",
    # A process left without a context it can run in is dropped when its
    # turn comes.
    "contextLostWhileWaiting": "#('P')",
    "contextLostWhileRunnable": "#()",
    "runListBroken": "#(#(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) #(#fail -5) true #('L' 'Lend'))",
    "runListsNotAnArray": "#(#(#fail -5) #(#fail -5) Semaphore)",
    # A run list whose first link is no process ends there.
    "runListHeadLost": "#(true #())",
    "stillRuns": "#('A' #woke 'Aend')",
}

# ---- Finalization: the queue, weakness and ephemeronness. Failures are
# {detail. entry} here.
FINALIZATION = r"""
	self installErrorObjects.
	self check: 'noSemaphore' do: [{nil e301. nil e300: 3. nil e300: Object new}].
	self check: 'kinds' do: [{3 e465. $a e466. (WeakArray new: 2) e465. (WeakArray new: 2) e466. Array new e465.
		Ephemeron new e466. Ephemeron new e465. nil e466}].
	self check: 'setWeak' do: [| w f | w := WeakArray new: 2. f := WeakArray new: 1. f e1064: true.
		{3 e467: true. 'abc' copy e467: true. (Array new: 2) e467: false. Ephemeron new e467: true. w e467: 3.
		w e467: false. w e467: false. w e465. w e467: true. w e465. f e467: false. f e467: true. f e465}].
	self check: 'setEphemeron' do: [| e f | e := Ephemeron new. f := Ephemeron new. f e1064: true.
		{3 e468: true. (WeakArray new: 1) e468: true. (Array new: 2) e468: true. Object new e468: true. e e468: nil.
		e e468: false. e e468: false. e e466. e e468: true. e e468: true. e e466. f e468: false. f e468: true}].
	self check: 'growArguments' do: [{3 e469: nil. 3 e469: 1. 3 e469: -5}].
	self check: 'queue' do: [| s keep w e q |
		s := Semaphore new. keep := Object new.
		w := WeakArray new: 2. w at: 1 put: Object new; at: 2 put: keep.
		e := Ephemeron new key: Object new value: 'v'.
		{(nil e300: s) isNil. self gc. s excessSignals. (q := self readQueue) size. q includes: w. q includes: e. e e466.
		(w at: 2) == keep. (w at: 1) == nil. nil e301}].
	self check: 'overflow' do: [| e ws |
		e := Ephemeron new key: Object new value: 'v'. self gc.
		nil e300: nil.
		ws := self dying: 60. self gc.
		{nil e301. nil e301 == e. nil e301}].
	self check: 'grown' do: [| s ws | s := Semaphore new. nil e300: s. nil e469: 500.
		ws := self dying: 300. self gc. {self readQueue size. ws size}].
	self check: 'growsItself' do: [| ws | ws := self dying: 1000. self gc. self readQueue size].
	self check: 'queueReshaped' do: [| ws q n | nil e300: Semaphore new.
		ws := self dying: 1. self gc.
		q := ((ws at: 1) e403: false) detect: [:o | o class == WeakArray and: [o ~~ ws]].
		self readQueue. n := q size.
		ws := self dying: n. self gc.
		{(WeakTriple e536: q) == WeakTriple. nil e469: n + 1. self readQueue size - n}].
"""

FINALIZATION_EXPECTED = {
    # No Semaphore slot yet: nothing to read; entry 3 for no Semaphore.
    "noSemaphore": "#(nil #(#fail #(nil 3)) #(#fail #(nil 3)))",
    "kinds": "#(false false true false false true false false)",
    # Entry 4 for no weak indexable class, 3 for no Boolean, 23 to change an
    # immutable object's state; the answer is the state before.
    "setWeak": "#(#(#fail #(nil 4)) #(#fail #(nil 4)) #(#fail #(nil 4)) #(#fail #(nil 4)) #(#fail #(nil 3)) "
               "true false false false true #(#fail #(nil 23)) true true)",
    "setEphemeron": "#(#(#fail #(nil 4)) #(#fail #(nil 4)) #(#fail #(nil 4)) #(#fail #(nil 4)) #(#fail #(nil 3)) "
                    "true false false false true true #(#fail #(nil 23)) true)",
    "growArguments": "#(#(#fail #(nil 3)) 3 3)",
    # The weak Array that lost a referent and the ephemeron whose key died
    # are queued; the ephemeron is an ordinary object once read.
    "queue": "#(true LifeChecks 1 2 true true false true false nil)",
    # A queue of 25 slots that may not grow (the Semaphore slot holds nil)
    # keeps the ephemeron and 24 of the 60 weak Arrays: the first read fails
    # with 36 lost plus 25 slots, keeps the ephemeron, drops the weak Arrays.
    "overflow": "#(#(#fail #(61 26)) true nil)",
    "grown": "#(300 300)",
    "growsItself": "1000",
    # A full queue adopted by a class with three named slots: its first
    # three entries become named slots, and after a growth the reads stay
    # inside the body.
    "queueReshaped": "#(true nil -3)",
}

# ---- Become.
BECOME = r"""
	self check: 'exchangeKeepsHashes' do: [| x y hx hy holder | x := Three new a: 1 b: 2 c: 3. y := 'hello' copy. self gc.
		hx := x e75. hy := y e75. holder := {x. y}.
		{(x e72: y) == y. holder first. holder first class. holder first size. (holder at: 2) abc. holder first e75 = hx.
		(holder at: 2) e75 = hy}].
	self check: 'exchangeNewWithOld' do: [| x y holder | x := Three new a: 1 b: 'two' c: 3. self gc. y := (1 to: 10) asArray.
		holder := {x. y}. x e72: y. 1 to: 3000 do: [:i | Array new: 20]. self gc. {holder first. (holder at: 2) abc}].
	self check: 'exchangeLarge' do: [| x y holder | x := ByteArray new: 3000 withAll: 7. y := String new: 5000 withAll: $q.
		holder := {x. y}. x e72: y. self gc. nil e172: x b: y. self gc. nil e172: x b: y.
		{holder first class. holder first size. holder first at: 4999. (holder at: 2) size. (holder at: 2) at: 2999}].
	self check: 'exchangeOldLarge' do: [| x y holder | self gc. x := ByteArray new: 2000 withAll: 9. self gc. y := 'abc' copy.
		holder := {x. y}. y e72: x. 1 to: 3000 do: [:i | Array new: 20]. {holder first. (holder at: 2) size. (holder at: 2) at: 2000}].
	self check: 'immutable' do: [| x y | x := 'abc' copy. y := Three new. x e1064: true.
		{x e72: y. y e72: x. nil e172: x b: y. nil e172: y b: x. x. y class}].
	self check: 'immediates' do: [| x holder | x := 'abc' copy. holder := Array with: x.
		{x e72: 3. 3 e72: x. nil e172: x b: 3. nil e172: $a b: x. thisContext e72: x. x e72: thisContext.
		nil e172: x b: thisContext. thisContext e108: x. 3 e108: x. holder first e108: 4. holder first. x}].
	self check: 'oneWay' do: [| x y holder | x := 'abc' copy. y := Three new. holder := {x. x. y}.
		{(x e108: x) == x. holder first == x. (x e108: y) == y. holder first == y. (holder at: 2) == y. x. x class}].
	self check: 'oneWayLiteral' do: [| lit | lit := self literal. self literal. lit e108: #(4 5 6) copy. self literal].
"""

BECOME_EXPECTED = {
    # References to A see B's class, size and contents with A's own hash.
    "exchangeKeepsHashes": "#(true 'hello' ByteString 5 #(1 2 3) true true)",
    "exchangeNewWithOld": "#(#(1 2 3 4 5 6 7 8 9 10) #(1 'two' 3))",
    "exchangeLarge": "#(ByteString 5000 $q 3000 7)",
    "exchangeOldLarge": "#('abc' 2000 9)",
    "immutable": "#(#(#fail -24) #(#fail -24) #(#fail -24) #(#fail -24) 'abc' Three)",
    # An immediate is refused by an exchange (entry 4 as receiver, 3 as
    # argument) and accepted as the argument of a one-way become.
    # So is a context bound to a frame.
    "immediates": "#(#(#fail -4) #(#fail -5) #(#fail -4) #(#fail -4) #(#fail -5) #(#fail -4) #(#fail -4) #(#fail -5) "
                  "#(#fail -5) 4 4 4)",
    "oneWay": "#(true true true true true a Three Three)",
    "oneWayLiteral": "#(4 5 6)",
}


class ProcessWeakBecome(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        text = PROGRAM % {"probes": primitive_probes("e", PROBES), "scheduling": SCHEDULING, "broken": BROKEN,
                          "finalization": FINALIZATION, "become": BECOME}
        cls.image = program_image(cls.directory.name, text, "LifeChecks")

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def answers(self, area):
        status, out, err = run(["-noherald", self.image, area], cwd=self.directory.name, timeout=120)
        self.assertEqual((status, out.splitlines()[-1:]), (0, ["end"]), out + err)
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def test_scheduling(self):
        self.assertEqual(self.answers("scheduling"), SCHEDULING_EXPECTED)

    def test_broken_lists_and_contexts(self):
        self.assertEqual(self.answers("brokenLists"), BROKEN_EXPECTED)

    def test_finalization(self):
        self.assertEqual(self.answers("finalization"), FINALIZATION_EXPECTED)

    def test_become(self):
        self.assertEqual(self.answers("become"), BECOME_EXPECTED)


if __name__ == "__main__":
    unittest.main()
