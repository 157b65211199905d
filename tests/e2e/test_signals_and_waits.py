"""Signals and descriptor waits in the real engine, on images the builder
makes.

Signals:  the image names a Semaphore for each signal it wants (primitive 140
with 'SIGUSR1' and so on), the test sends signals with os.kill, and the
engine must signal the right Semaphore and never end on a signal it took.

The program prints 'ready' once its Semaphores are in place, then waits on
each in the order the test names them on its command line and prints the
name; the test sends a signal only after the line for the one before it,
so nothing depends on timing.

Descriptor waits: primitives 699 (the set-up), 668 and 685 (register or
clear a wait and look once), the idle wait that signals a registered
Semaphore, and a close that drops the waits of its descriptor. A failure
prints as #(#fail kind detail)."""
import os
import resource
import select
import signal
import subprocess
import threading
import time
import unittest

from imagefile import failure_kinds, primitive_probes, program_image
from qm import RUN, EngineTestCase

PROGRAM = r"""
Object subclass: #SignalChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'SignalChecks'!

""" + failure_kinds("SignalChecks") + """
!Object methodsFor: 'probes'!
""" + primitive_probes("o", {2: [140], 1: [141]}, "ec answer") + r""" !

!SignalChecks class methodsFor: 'running'!
start
	| names semaphores |
	self installFailures.
	names := #('SIGCHLD' 'SIGCONT' 'SIGHUP' 'SIGINT' 'SIGIO' 'SIGPIPE' 'SIGQUIT' 'SIGTERM' 'SIGURG' 'SIGUSR1' 'SIGUSR2').
	semaphores := names collect: [:each | Semaphore new].
	names with: semaphores do: [:n :s | nil o140: s b: n].
	Transcript show: 'refused=' , {nil o140: 3 b: 'SIGUSR1'. nil o140: Object new b: 'SIGUSR1'. nil o141: 'SIGUSR1'. nil o141: 'SIGIO'} printString; cr.
	Transcript show: 'ready'; cr.
	Smalltalk arguments do: [:n | | s t |
		n = 'delay'
			ifTrue: [
				Transcript show: 'delaying'; cr.
				t := Delay microsecondClock.
				(Delay forMilliseconds: 300) wait.
				Transcript show: 'delay ' , (Delay microsecondClock - t >= 300000) printString; cr]
			ifFalse: [
				s := semaphores at: (names indexOf: n).
				s wait.
				Transcript show: n , ' ' , (s instVarAt: 3) printString; cr]].
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


class SignalSemaphores(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.image = program_image(self.tmp.name, PROGRAM, "SignalChecks", "signals.im")
        self.pending = {}

    def start(self, names):
        engine = subprocess.Popen([RUN, "-noherald", self.image] + names, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: engine.poll() is None and os.killpg(engine.pid, signal.SIGKILL))
        self.addCleanup(engine.stdout.close)
        return engine

    def line(self, engine, seen, patience=60):
        """The engine's next line; a failure when it ends or says nothing
        for patience seconds (a Semaphore that never wakes)."""
        pending = self.pending.setdefault(engine.pid, b"")
        deadline = time.monotonic() + patience
        while b"\n" not in pending:
            left = deadline - time.monotonic()
            ready = select.select([engine.stdout], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(engine.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                self.fail("no line from the engine after %r%s" % (
                    seen, " (it ended)" if ready else " in %d s" % patience))
            pending += chunk
        text, rest = pending.split(b"\n", 1)
        self.pending[engine.pid] = rest
        seen.append(text.decode("latin-1"))
        return seen[-1]

    def test_each_named_signal_reaches_its_semaphore(self):
        # Each signal the image named, and before each a burst of the
        # signals the engine takes or ignores without a Semaphore (never
        # fatal), and a burst of the named one (its Semaphore wakes once at
        # least). No named signal is sent before its turn, so a Semaphore
        # that wakes did so for its own signal.
        names = ["SIGUSR1", "SIGUSR2", "SIGINT", "SIGTERM", "SIGQUIT", "SIGHUP", "SIGCONT", "SIGPIPE", "SIGURG",
                 "SIGIO", "SIGCHLD"]
        own = [signal.SIGALRM, signal.SIGTTIN, signal.SIGTTOU, signal.SIGXFSZ, signal.SIGXCPU]
        engine = self.start(names)
        seen = []
        self.assertEqual(self.line(engine, seen), "refused=#(#(#fail 5 nil) #(#fail 5 nil) Semaphore () Semaphore ())")
        self.assertEqual(self.line(engine, seen), "ready")
        for name in names:
            for other in own:
                os.kill(engine.pid, other)
            for _ in range(20):
                os.kill(engine.pid, getattr(signal, name))
            answer = self.line(engine, seen)
            self.assertEqual(answer.split(" ")[0], name, seen)
        self.assertEqual(self.line(engine, seen), "end")
        self.assertEqual(engine.wait(60), 0, seen)

    def test_a_delay_under_a_storm_of_signals(self):
        # Signals of every kind while the engine sleeps for a Delay: none
        # ends it early (a SIGALRM is no proof that the deadline passed),
        # none ends the engine.
        engine = self.start(["delay"])
        seen = []
        self.line(engine, seen)
        self.assertEqual(self.line(engine, seen), "ready")
        self.assertEqual(self.line(engine, seen), "delaying")
        stop = threading.Event()

        def storm():
            kinds = [signal.SIGALRM, signal.SIGIO, signal.SIGCHLD, signal.SIGPIPE, signal.SIGURG, signal.SIGUSR1,
                     signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
            while not stop.is_set():
                for kind in kinds:
                    os.kill(engine.pid, kind)
                time.sleep(0.001)

        stormer = threading.Thread(target=storm)
        stormer.start()
        try:
            answer = self.line(engine, seen)
        finally:
            stop.set()
            stormer.join()
        self.assertEqual(answer, "delay true")
        self.assertEqual(self.line(engine, seen), "end")
        self.assertEqual(engine.wait(60), 0, seen)


WAITS = r"""
Object subclass: #WaitChecks
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'WaitChecks'!

""" + failure_kinds("WaitChecks") + """
!Object methodsFor: 'probes'!
""" + primitive_probes("o", {2: [668, 685], 1: [699]}, "ec answer") + r""" !

!WaitChecks class methodsFor: 'running'!
check: label do: aBlock
	Transcript show: label , '=' , aBlock value printString; cr
!
start
	| p max |
	self installFailures.
	max := (Smalltalk arguments at: 1) asNumber.
	p := IOAccessor pipe.
	self check: 'beforeSetUp' do: [(p at: 1) o668: Semaphore new b: false].
	self check: 'setUp' do: [{nil o699: 3. nil o699: #(1 2). nil o699: (Array new: 4). nil o699: 'abc'. (nil o699: {nil. nil. IOAccessor}) class}].
	AsyncIO ensureReady.
	self check: 'arguments' do: [{(p at: 1) o668: 3 b: false. (p at: 1) o668: Object new b: false.
		(p at: 1) o668: nil b: 3. (p at: 1) o668: nil b: nil. (p at: 1) o685: Semaphore b: true}].
	self check: 'receivers' do: [{-1. 'x'. nil. max. max + 1. 1 bitShift: 28. max - 1} collect: [:d |
		(IOAccessor on: d name: 'x') o668: nil b: false]].
	self check: 'ready' do: [| s row |
		s := Semaphore new.
		row := OrderedCollection new.
		row add: ((p at: 1) o668: s b: false).
		(p at: 2) nextPutAllWaiting: 'x'.
		s wait.
		row add: (s instVarAt: 3).
		row add: ((p at: 1) o668: s b: false); add: (s instVarAt: 3).
		row add: ((p at: 1) o668: nil b: false).
		row add: ((p at: 2) o685: s b: true); add: (s instVarAt: 3).
		row asArray].
	self check: 'closed' do: [| s q r row d |
		"The new pipe takes the closed descriptor: its data must not wake the
		 Semaphore registered before the close."
		s := Semaphore new.
		q := IOAccessor pipe.
		row := OrderedCollection new.
		row add: ((q at: 1) o668: s b: false).
		d := q first descriptor.
		q do: [:each | each close].
		r := IOAccessor pipe.
		row add: (r first descriptor = d).
		(r at: 2) nextPutAllWaiting: 'y'.
		(Delay forMilliseconds: 100) wait.
		row add: (s instVarAt: 3).
		r do: [:each | each close].
		row asArray].
	Transcript show: 'end'; cr.
	Smalltalk quit
! !
"""


class DescriptorWaits(EngineTestCase):
    def test_waits_table(self):
        image = program_image(self.tmp.name, WAITS, "WaitChecks", "waits.im")
        # A small descriptor limit puts the highest descriptor in reach.
        limit = 64
        done = subprocess.run([RUN, "-noherald", image, str(limit)], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        out = done.stdout.decode("latin-1")
        self.assertEqual((done.returncode, out.splitlines()[-1:]), (0, ["end"]), out + done.stderr.decode("latin-1"))
        answers = dict(line.split("=", 1) for line in out.splitlines()[:-1])
        self.assertEqual(answers, {
            # Before the set-up there is no Array of waiting Semaphores.
            "beforeSetUp": "#(#fail 24 nil)",
            # Only an Array of exactly three slots is taken.
            "setUp": "#(#(#fail 3 nil) #(#fail 3 nil) #(#fail 3 nil) #(#fail 3 nil) ByteString)",
            # A Semaphore or nil, then a Boolean.
            "arguments": "#(#(#fail 3 nil) #(#fail 3 nil) #(#fail 3 nil) #(#fail 3 nil) #(#fail 3 nil))",
            # No SmallInteger, negative, at or past the limit: refused. The
            # highest descriptor is taken; not open, it polls as invalid and
            # so counts as ready.
            "receivers": "#(%s true)" % " ".join(["#(#fail 4 nil)"] * 6),
            # An empty pipe waits; the idle wait signals once data comes; a
            # ready descriptor signals at once and keeps no registration.
            "ready": "#(false 0 true 1 true true 2)",
            "closed": "#(false true 0)",
        })


if __name__ == "__main__":
    unittest.main()
