"""Threaded calls and callbacks from other threads, on the real engine with
the test library: a C function that blocks on a pipe runs on a worker
thread while another Smalltalk process runs (and unblocks it by writing to
the pipe); a fault on a worker fails only that call; with the default
levels the 33rd simultaneous call is refused; a process is attached to and
detached from its thread; the thread levels are read and a bad setting is
refused; 16 threads the C library makes call back 1000 times each and no
call or answer is lost. The same program runs again, with fewer callbacks,
under the allocation stress mode (the heap verifier after every
collection)."""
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
start
	| lib libc fds readByte write r done buf cb total fault results me levels |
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
	Smalltalk garbageCollect.
	Transcript show: 'done'; cr.
	Smalltalk quit
! !
"""


class ThreadedCalls(unittest.TestCase):
    def run_program(self, count, env):
        library = os.environ.get("QUELMAR_QMTEST")
        if not library:
            self.skipTest("QUELMAR_QMTEST is not set")
        with tempfile.TemporaryDirectory() as tmp:
            image = program_image(tmp, PROGRAM.replace("%(library)s", library).replace("%(count)d", str(count)), "ThreadProgram", "threads.im")
            code, out, err = run(["-noherald", image], cwd=tmp, env=env, timeout=900)
            self.assertEqual(code, 0, out + err)
            self.assertEqual(out.splitlines(), [
                "add 42",
                "another process runs during the call",
                "read 77",
                "fault -18",
                "refused #(-17)",
                "all read %d" % (32 * 5 - 17),
                "levels #(33 33 1)",
                "bad levels -4",
                "attach true",
                "attached true",
                "add attached 3",
                "detach true",
                "attached false",
                "detach again -12",
                "callbacks %d" % (16 * count * (count + 1) // 2),
                "done",
            ])

    def test_threaded_calls_and_callbacks_from_other_threads(self):
        self.run_program(1000, {})

    def test_the_same_under_the_allocation_stress_mode(self):
        self.run_program(20, {"QUELMAR_ALLOC_STRESS": "50"})


if __name__ == "__main__":
    unittest.main()
