"""Threaded calls and callbacks from other threads, on the real engine with
the test library: a C function that blocks on a pipe runs on a worker
thread while another Smalltalk process runs (and unblocks it by writing to
the pipe); a fault on a worker fails only that call; with the default
levels the 33rd simultaneous call is refused; a process is attached to and
detached from its thread; the thread levels are read and a bad setting is
refused; a process terminated while its call computes and then blocks on a
pipe runs its unwind blocks and never resumes, the call's read fails with
EINTR (the computation before it is undisturbed), the worker is idle again
and no thread is lost; 16 threads the C library makes call back 1000 times each and no
call or answer is lost. The same program runs again, with fewer callbacks,
under the allocation stress mode (the heap verifier after every
collection). A process tied to a thread and then dropped is collected, and
its thread goes back to the pool and can be stopped."""
import os
import tempfile
import unittest

from imagefile import program_image
from qm import run

PROGRAM = r"""
Object subclass: #ThreadProgram
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Process methodsFor: 'threads'!
attachThread: aBooleanOrNil
	<primitive: 1054 error: ec>
	^ec
! !

!ThreadProgram class methodsFor: 'running'!
levels
	<primitive: 1055 error: ec>
	^ec
!
setLevels: high low: low
	<primitive: 1056 error: ec>
	^ec
!
show: label value: v
	Transcript show: label; show: ' '; print: v; cr
!
wait: aBlock
	"Polls until aBlock answers true (gives up after a minute)."
	| until |
	until := Delay microsecondClock + 60000000.
	[Delay microsecondClock < until] whileTrue: [
		aBlock value ifTrue: [^self].
		Processor yield.
		(Delay forMilliseconds: 5) wait].
	Transcript show: 'gave up waiting'; cr
!
start
	| lib libc fds readByte write r done buf cb total fault results me levels spin watched watch p reached ensured workers |
	lib := CLibrary open: '%(library)s'.
	libc := CLibrary open: nil.
	self show: 'add' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) threadedCallWith: #(40 2)).
	fds := ByteArray new: 8.
	(libc function: 'pipe' returns: #int32 args: #(#pointer)) callWith: {fds}.
	readByte := lib function: 'qm_read_byte' returns: #int32 args: #(#int32).
	write := libc function: 'write' returns: #int32 args: #(#int32 #pointer #int32).
	done := Semaphore new.
	[r := readByte threadedCallWith: {fds longAt: 1}. done signal] fork.
	Processor yield.
	Transcript show: 'another process runs during the call'; cr.
	buf := ByteArray new: 1 withAll: 77.
	write callWith: {fds longAt: 5. buf. 1}.
	done wait.
	self show: 'read' value: r.
	fault := [(lib function: 'qm_crash' returns: #int32 args: #(#int32)) threadedCallWith: #(0)]
		on: CCallError do: [:e | e code].
	self show: 'fault' value: fault.
	results := OrderedCollection new.
	1 to: 33 do: [:i |
		[| v | v := [readByte threadedCallWith: {fds longAt: 1}] on: CCallError do: [:e | e code].
		results add: v. done signal] fork.
		Processor yield].
	done wait.
	self show: 'refused' value: results asArray.
	buf := ByteArray new: 32 withAll: 5.
	write callWith: {fds longAt: 5. buf. 32}.
	32 timesRepeat: [done wait].
	self show: 'all read' value: (results inject: 0 into: [:a :b | a + b]).
	spin := (lib function: 'qm_spin' returns: #int32 args: #(#int32)) callWith: #(20000000).
	watched := lib function: 'qm_spin_then_read' returns: #int32 args: #(#int32 #int32).
	watch := lib function: 'qm_watch' returns: #int32 args: #().
	workers := self levels at: 4.
	reached := ensured := false.
	p := [[watched threadedCallWith: {fds longAt: 1. 20000000}. reached := true] ensure: [ensured := true]] fork.
	self wait: [(watch callWith: #()) >= 100].
	p terminate.
	self wait: [(watch callWith: #()) >= 110].
	self show: 'terminated during a call' value: {watch callWith: #(). reached. ensured.
		spin = ((lib function: 'qm_last_spin' returns: #int32 args: #()) callWith: #())}.
	self wait: [(self levels at: 3) = 1].
	self show: 'next call' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) threadedCallWith: #(40 2)).
	self show: 'workers lost' value: workers - (self levels at: 4).
	levels := self levels.
	self show: 'levels' value: {levels at: 1. levels at: 2. levels at: 3}.
	self show: 'bad levels' value: (self setLevels: 11 low: 21).
	me := Processor activeProcess.
	self show: 'attach' value: ((me attachThread: true) == me).
	self show: 'attached' value: (me attachThread: nil).
	self show: 'add attached' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) threadedCallWith: #(1 2)).
	self show: 'detach' value: ((me attachThread: false) == me).
	self show: 'attached' value: (me attachThread: nil).
	self show: 'detach again' value: (me attachThread: false).
	cb := CCallback block: [:i | i + 1] returns: #int32 args: #(#int32).
	total := (lib function: 'qm_thread_callbacks' returns: #int64 args: #(#pointer #int32 #int32))
		threadedCallWith: {cb. 16. %(count)d}.
	self show: 'callbacks' value: total.
	total := (lib function: 'qm_crowd_callbacks' returns: #int64 args: #(#pointer #int32))
		threadedCallWith: {cb. %(crowd)d}.
	self show: 'callbacks at once' value: {total. (self levels at: 5)}.
	Smalltalk garbageCollect.
	Transcript show: 'done'; cr.
	Smalltalk quit
! !
"""


# Run on its own: with a handful of workers (stopping many at once under the
# i386 emulator can take the engine thread with them; see docs/capi.md).
DROPPED = PROGRAM[:PROGRAM.index("start\n")] + r"""start
	| lib |
	lib := CLibrary open: '%(library)s'.
	self show: 'add' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) threadedCallWith: #(40 2)).
	self attachDroppedProcess.
	self show: 'workers' value: (self levels at: 4) - 1.
	Smalltalk garbageCollect.
	self wait: [self setLevels: 33 low: 1. (self levels at: 4) = 1].
	self show: 'workers after the collection' value: (self levels at: 4) - 1.
	Smalltalk quit
!
attachDroppedProcess
	"Ties a thread to a process that is then dropped."
	| p |
	p := [] newProcess.
	(p attachThread: true) == p ifFalse: [Transcript show: 'not attached'; cr]
! !
"""


class ThreadedCalls(unittest.TestCase):
    def run_text(self, program, count, env, crowd=0):
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, program.replace("%(library)s", library).replace("%(count)d", str(count)).replace("%(crowd)d", str(crowd)), "ThreadProgram", "threads.im")
            code, out, err = run(["-noherald", image], cwd=tmp, env=env, timeout=900)
            self.assertEqual(code, 0, out + err)
            return out.splitlines()

    def test_a_dropped_process_frees_its_tied_thread(self):
        self.assertEqual(self.run_text(DROPPED, 0, {}), [
            "add 42", "workers 1", "workers after the collection 0"])

    def run_program(self, count, env, crowd):
        self.assertEqual(self.run_text(PROGRAM, count, env, crowd), [
            "add 42",
            "another process runs during the call",
            "read 77",
            "fault -18",
            "refused #(-17)",
            "all read %d" % (32 * 5 - 17),
            "terminated during a call #(111 false true true)",
            "next call 42",
            "workers lost 0",
            "levels #(33 33 1)",
            "bad levels -4",
            "attach true",
            "attached true",
            "add attached 3",
            "detach true",
            "attached false",
            "detach again -12",
            "callbacks %d" % (16 * count * (count + 1) // 2),
            "callbacks at once #(%d 0)" % (crowd * (crowd + 1) // 2),
            "done",
        ])

    def test_threaded_calls_and_callbacks_from_other_threads(self):
        # More threads calling back at once than the thread tables first
        # hold (high level 32 + 1000): the tables grow.
        self.run_program(1000, {}, 1100)

    def test_the_same_under_the_allocation_stress_mode(self):
        self.run_program(20, {"QUELMAR_ALLOC_STRESS": "50"}, 40)


if __name__ == "__main__":
    unittest.main()
