"""Threaded calls and callbacks from other threads, on the real engine with
the test library: a C function that blocks on a pipe runs on a worker
thread while another Smalltalk process runs (and unblocks it by writing to
the pipe); a fault on a worker fails only that call; with the default
levels the 33rd simultaneous call is refused; a process is attached to and
detached from its thread; the thread levels are read and a bad setting is
refused; a process terminated while its call computes for ever, or while
its call blocks in read on a pipe, runs its unwind blocks and never resumes:
the computation is abandoned, the read fails with EINTR (it takes no byte),
the worker is idle again and no thread is lost; 16 threads the C library
makes call back 1000 times each and no
call or answer is lost. The same program runs again, with fewer callbacks,
under the allocation stress mode (the heap verifier after every
collection). A process tied to a thread and then dropped is collected, and
its thread goes back to the pool and can be stopped. A callback of a
library's thread waits until the image has a process for it (an object
only shaped like one does not do), and gets all
ones when that process terminates while it runs. The process that runs a
worker's callback calls on that worker again, nested in the callback, also
when it is terminated during the nested call. The pool trimmed
round after round also runs under the i386 emulator without its
thread-pointer fix-up, where every thread start overwrites the engine
thread's thread-local descriptor."""
import os
import tempfile
import unittest

from imagefile import program_image
from qm import command_without_fixup, run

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
wait: aBlock for: what
	"Polls until aBlock answers true (gives up after a minute, and says
	 what it waited for and the thread levels then)."
	| until |
	until := Delay microsecondClock + 60000000.
	[Delay microsecondClock < until] whileTrue: [
		aBlock value ifTrue: [^self].
		Processor yield.
		(Delay forMilliseconds: 5) wait].
	Transcript show: 'gave up waiting for '; show: what; show: ' levels '; print: self levels; cr
!
start
	| lib libc fds readByte write r done buf cb total fault results me levels spin spinner turns p reached ensured workers |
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
	workers := self levels at: 4.
	spinner := lib function: 'qm_spin_forever' returns: #int32 args: #().
	turns := lib function: 'qm_turns' returns: #int32 args: #().
	reached := ensured := false.
	p := [[spinner threadedCallWith: #(). reached := true] ensure: [ensured := true]] fork.
	self wait: [(turns callWith: #()) > 0] for: 'a turn'.
	p terminate.
	self wait: [(self levels at: 3) = 1] for: 'one busy'.
	spin := turns callWith: #().
	(Delay forMilliseconds: 100) wait.
	self show: 'a computing call ended' value: {reached. ensured. spin = (turns callWith: #())}.
	reached := ensured := false.
	p := [[(libc function: 'read' returns: #int32 args: #(#int32 #pointer #int32))
			threadedCallWith: {fds longAt: 1. ByteArray new: 1. 1}.
		reached := true] ensure: [ensured := true]] fork.
	self wait: [(self levels at: 3) = 2] for: 'two busy'.
	p terminate.
	self wait: [(self levels at: 3) = 1] for: 'one busy again'.
	write callWith: {fds longAt: 5. #[66]. 1}.
	self show: 'a blocked read ended' value: {reached. ensured. readByte threadedCallWith: {fds longAt: 1}}.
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


# Run on its own, so that the only workers are the ones it makes.
DROPPED = PROGRAM[:PROGRAM.index("start\n")] + r"""start
	| lib |
	lib := CLibrary open: '%(library)s'.
	self show: 'add' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) threadedCallWith: #(40 2)).
	self attachDroppedProcess.
	self show: 'workers' value: (self levels at: 4) - 1.
	Smalltalk garbageCollect.
	self wait: [self setLevels: 33 low: 1. (self levels at: 4) = 1] for: 'low level 1'.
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


# The pool trimmed to every low level from 0 to 40 (and again to 8): each
# round raises the high level to 40, makes 40 calls wait on a pipe at once,
# lets them end and sets the low level; the idle workers are stopped down to
# it. Prints the rounds that ended with exactly the low level's workers.
TRIM = PROGRAM[:PROGRAM.index("start\n")] + r"""start
	| libc lib fds readByte write done trimmed |
	lib := CLibrary open: '%(library)s'.
	libc := CLibrary open: nil.
	fds := ByteArray new: 8.
	(libc function: 'pipe' returns: #int32 args: #(#pointer)) callWith: {fds}.
	readByte := lib function: 'qm_read_byte' returns: #int32 args: #(#int32).
	write := libc function: 'write' returns: #int32 args: #(#int32 #pointer #int32).
	done := Semaphore new.
	trimmed := 0.
	1 to: 50 do: [:round | | low |
		low := round - 1 \\ 41.
		self setLevels: 41 low: 41.
		40 timesRepeat: [[| r | r := readByte threadedCallWith: {fds longAt: 1}.
			r isInteger ifFalse: [self show: 'call failed' value: r].
			done signal] fork].
		self wait: [(self levels at: 3) = 41] for: '41 busy'.
		write callWith: {fds longAt: 5. ByteArray new: 40 withAll: 1. 40}.
		40 timesRepeat: [done wait].
		self setLevels: 41 low: low + 1.
		self wait: [(self levels at: 4) - 1 = low] for: 'the low level'.
		(self levels at: 4) - 1 = low ifTrue: [trimmed := trimmed + 1]].
	self show: 'trimmed' value: trimmed.
	self show: 'next call' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) threadedCallWith: #(40 2)).
	Smalltalk quit
! !
"""


# Callbacks of threads the library makes, answered late or not at all: one
# that arrives before the image has a process for them waits for one (a
# forged process, whose context is a number, is none); one
# whose process terminates while it runs gets all ones.
LATE = PROGRAM[:PROGRAM.index("start\n")] + r"""start
	| lib got done cb |
	lib := CLibrary open: '%(library)s'.
	done := Semaphore new.
	cb := CCallback block: [:v | got := v. done signal. v + 1] returns: #int32 args: #(#int32).
	(lib function: 'qm_call_later' returns: #int32 args: #(#pointer #int32 #int32)) callWith: {cb address. 20. 7}.
	(Delay forMilliseconds: 300) wait.
	self show: 'before a callback process' value: got.
	self registerForgedProcess.
	(Delay forMilliseconds: 200) wait.
	self show: 'with a forged one' value: got.
	CCallback startForeignCallbacks.
	done wait.
	self show: 'after' value: got.
	cb := CCallback block: [:i | Processor activeProcess terminate. 5] returns: #int32 args: #(#int32).
	self show: 'callback process terminated' value: ((lib function: 'qm_thread_callbacks' returns: #int64 args: #(#pointer #int32 #int32)) threadedCallWith: {cb. 1. 1}).
	self show: 'next call' value: ((lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32)) threadedCallWith: #(40 2)).
	Smalltalk quit
!
registerForgedProcess
	"Registers (1053) an Array shaped like a process that waits alone on a
	Semaphore, in a context that is a number."
	| sem fake |
	sem := Semaphore new.
	fake := Array new: 4.
	fake at: 2 put: 42; at: 4 put: sem.
	sem instVarAt: 1 put: fake; instVarAt: 2 put: fake.
	self primSetForeignProcess: fake
!
primSetForeignProcess: aProcess
	<primitive: 1053 error: ec>
	^ec
! !
"""


# A callback made by a worker's C function runs in the calling process,
# which calls on the same thread again (the call nests in the callback; so
# do calls from the callbacks of threads the library makes); terminated during such a nested call that computes for ever, the process
# runs its unwind blocks, the callback answers C all ones and the worker is
# idle again.
NESTED = PROGRAM[:PROGRAM.index("start\n")] + r"""start
	| lib add apply spinner turns cb p ensured kept |
	lib := CLibrary open: '%(library)s'.
	add := lib function: 'qm_add_i32' returns: #int32 args: #(#int32 #int32).
	apply := lib function: 'qm_apply_i' returns: #int32 args: #(#pointer #int32 #int32).
	cb := CCallback block: [:a :b | (add threadedCallWith: {a. b}) * 10] returns: #int32 args: #(#int32 #int32).
	self show: 'nested' value: (apply threadedCallWith: {cb. 3. 4}).
	self show: 'nested on the engine thread' value: (apply callWith: {cb. 3. 4}).
	cb := CCallback block: [:i | add threadedCallWith: {i. 1}] returns: #int32 args: #(#int32).
	self show: 'nested in callbacks of library threads' value: ((lib function: 'qm_thread_callbacks' returns: #int64 args: #(#pointer #int32 #int32)) threadedCallWith: {cb. 4. 50}).
	spinner := lib function: 'qm_spin_forever' returns: #int32 args: #().
	turns := lib function: 'qm_turns' returns: #int32 args: #().
	ensured := false.
	cb := CCallback block: [:a :b | [spinner threadedCallWith: #()] ensure: [ensured := true]. 5] returns: #int32 args: #(#int32 #int32).
	kept := lib function: 'qm_kept_answer' returns: #int32 args: #().
	p := [(lib function: 'qm_apply_kept' returns: #int32 args: #(#pointer #int32 #int32)) threadedCallWith: {cb. 1. 2}] fork.
	self wait: [(turns callWith: #()) > 0] for: 'a turn'.
	p terminate.
	self wait: [(self levels at: 3) = 1 and: [(kept callWith: #()) = -1]] for: 'the callback answered'.
	self show: 'terminated in a nested call' value: {ensured. (self levels at: 3) - 1. kept callWith: #()}.
	self show: 'next call' value: (add threadedCallWith: #(40 2)).
	Smalltalk quit
! !
"""


class ThreadedCalls(unittest.TestCase):
    def run_text(self, program, count, env, crowd=0, command=None):
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, program.replace("%(library)s", library).replace("%(count)d", str(count)).replace("%(crowd)d", str(crowd)), "ThreadProgram", "threads.im")
            code, out, err = run(["-noherald", image], cwd=tmp, env=env, timeout=900, command=command)
            self.assertEqual(code, 0, out + err)
            return out.splitlines()

    def test_a_dropped_process_frees_its_tied_thread(self):
        self.assertEqual(self.run_text(DROPPED, 0, {}), [
            "add 42", "workers 1", "workers after the collection 0"])

    def test_callbacks_answered_late_or_not_at_all(self):
        self.assertEqual(self.run_text(LATE, 0, {}), [
            "before a callback process nil", "with a forged one nil", "after 7", "callback process terminated -1", "next call 42"])

    def test_calls_nested_in_a_callback_of_a_worker(self):
        self.assertEqual(self.run_text(NESTED, 0, {}), [
            "nested 71", "nested on the engine thread 71", "nested in callbacks of library threads 5100",
            "terminated in a nested call #(true 0 -1)", "next call 42"])

    def test_the_pool_is_trimmed_to_every_low_level(self):
        self.assertEqual(self.run_text(TRIM, 0, {}), ["trimmed 50", "next call 42"])

    def test_the_engine_keeps_its_thread_pointer_under_the_bare_emulator(self):
        # The emulator's one descriptor table: each worker's start wrote its
        # thread pointer where the engine thread's %gs looks, a return from
        # a signal handler loaded it, and once that worker was trimmed and
        # its stack unmapped the engine faulted in every system call, for
        # ever (most runs of this program hung).
        command = command_without_fixup()
        if not command:
            self.skipTest("the engine runs natively here")
        self.assertEqual(self.run_text(TRIM, 0, {}, command=command), ["trimmed 50", "next call 42"])

    def run_program(self, count, env, crowd):
        self.assertEqual(self.run_text(PROGRAM, count, env, crowd), [
            "add 42",
            "another process runs during the call",
            "read 77",
            "fault -18",
            "refused #(-17)",
            "all read %d" % (32 * 5 - 17),
            "a computing call ended #(false true true)",
            "a blocked read ended #(false true 66)",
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
