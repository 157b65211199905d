"""An image saves itself while it runs and is started again from the file.

The program below builds some state (collections, a block, a second process
waiting on a Delay, a call several sends deep), then obeys the orders
written in the file 'order' of its working directory, one a line: "P path"
saves with load policy P to path ("0 =": the image's own file), "H text"
sets the herald, "C" allocates and collects. A save prints "saved" in the image that runs on; an image
started from the file prints "resumed" and shows its state again."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from imagefile import HEADER_SIZE, gzip_body, header_word, swap_image, program_image
from qm import RUN, command_with_preload, run

PROGRAM = r"""
Object subclass: #SnapshotProgram
	instanceVariableNames: ''
	classVariableNames: 'State Adder Ticks Resumed Big'
	package: 'Test'!

!SnapshotProgram class methodsFor: 'running'!
start
	| base |
	self installErrorObjects.
	base := 100.
	State := {OrderedCollection new add: 1; add: 'two'; add: #three; yourself.
		(1 to: 5) asArray. 'a string'. 1000000000000. 3 -> 4}.
	Adder := [:x | x + base].
	Ticks := 0.
	[[(Delay forMilliseconds: 50) wait. Ticks := Ticks + 1] repeat] fork.
	Processor yield.
	(Filename named: 'big') exists ifTrue: [Big := (1 to: 2000) collect: [:i | String new: 10000]].
	self report: 'before'.
	self runOrders
!
runOrders
	| orders next |
	[(Filename named: 'order') exists] whileTrue: [
		orders := (Filename named: 'order') contents.
		(Filename named: 'order') delete.
		[orders isEmpty] whileFalse: [
			next := orders indexOf: (Character value: 10).
			next = 0 ifTrue: [next := orders size + 1].
			self obey: (orders copyFrom: 1 to: next - 1).
			orders := next >= orders size ifTrue: [''] ifFalse: [orders copyFrom: next + 1 to: orders size]]].
	Smalltalk quit
!
obey: order
	| argument sum ticks |
	argument := order size < 3 ifTrue: [''] ifFalse: [order copyFrom: 3 to: order size].
	(order at: 1) = $C ifTrue: [^self churn].
	(order at: 1) = $H ifTrue: [
		[Smalltalk herald: argument. Transcript show: 'herald set'; cr]
			on: Error do: [:e | Transcript show: 'herald refused'; cr].
		^self].
	[sum := self new descend: 4 saving: argument policy: (order at: 1) value - 48]
		on: FileError
		do: [:e | Transcript show: 'failed '; print: e code; cr. self report: 'running'. ^self].
	Resumed ifFalse: [Transcript show: 'saved'; cr. ^self].
	Transcript show: 'resumed'; cr; show: 'frames '; print: sum; cr.
	ticks := Ticks.
	[Ticks = ticks] whileTrue: [(Delay forMilliseconds: 10) wait].
	Transcript show: 'waiter ticked'; cr.
	self report: 'after'.
	self churn
!
report: label
	Transcript show: label; show: ' '; print: State; show: ' '; print: (Adder value: 42); cr
!
churn
	| keep |
	keep := OrderedCollection new.
	1 to: 20000 do: [:i | | a | a := Array new: 10. i \\ 10 = 0 ifTrue: [keep add: a]].
	self globalGarbageCollect.
	Transcript show: 'churned '; print: keep size; cr
!
installErrorObjects
	"Entry k of the failure table becomes {nil. k}: a failure that carries a
	detail (an error number) answers a copy with the detail in its first slot."
	| codes |
	codes := Array new: 40.
	1 to: 40 do: [:k | codes at: k put: {nil. k - 1}].
	self setErrorCodes: codes
!
setErrorCodes: anArray
	<primitive: 401>
	^self primitiveFailed
!
globalGarbageCollect
	<primitive: 406>
	^self primitiveFailed
! !

!SnapshotProgram methodsFor: 'saving'!
descend: n saving: target policy: policy
	"Saves n sends deep; every level adds its own part on the way back."
	| local |
	local := n * 10.
	n = 0 ifTrue: [
		Resumed := target = '='
			ifTrue: [Smalltalk saveImage]
			ifFalse: [Smalltalk snapshotAs: target policy: policy].
		^local].
	^(self descend: n - 1 saving: target policy: policy) + local
! !
"""

STATE = "#(OrderedCollection (1 'two' #three ) #(1 2 3 4 5) 'a string' 1000000000000 3->4)"


class SnapshotImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.image = program_image(cls.tmp, PROGRAM, "SnapshotProgram", "program.im")
        code, out, err = run(["-noherald", cls.image], cwd=cls.tmp)
        assert code == 0 and out.startswith("before "), out + err
        cls.state = out.split("\n")[0][len("before "):]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def work(self):
        path = tempfile.mkdtemp(dir=self.tmp)
        return path

    def start(self, image, cwd, orders=None, options=()):
        if orders is not None:
            with open(os.path.join(cwd, "order"), "w") as f:
                f.write("\n".join(orders))
        return run(["-noherald"] + list(options) + [image], cwd=cwd)

    def assertResumed(self, image, cwd):
        code, out, err = self.start(image, cwd)
        self.assertEqual((code, err), (0, ""), out + err)
        self.assertEqual(out.splitlines(), [
            "resumed", "frames 100", "waiter ticked", "after " + self.state, "churned 2000"])

    def test_state(self):
        self.assertEqual(self.state, STATE + " 142")

    def test_each_policy_saves_and_the_file_resumes(self):
        # Policies 1 and 2 run with a perm space (the image loaded with
        # promote): it is written as the first old segment, perm space empty.
        for policy, options in ((0, ()), (1, ("-l", "promote")), (2, ("-l", "promote")), (0, ("-l", "promote"))):
            with self.subTest(policy=policy, options=options):
                work = self.work()
                code, out, err = self.start(self.image, work, ["%d saved.im" % policy], options)
                self.assertEqual((code, err), (0, ""), out + err)
                self.assertEqual(out.splitlines(), ["before " + self.state, "saved"])
                with open(os.path.join(work, "saved.im"), "rb") as f:
                    data = f.read()
                self.assertEqual(data[0x2a], policy)
                perm_bytes = header_word(data, 0xbc) + header_word(data, 0xc4)
                if policy == 0 and options:
                    self.assertGreater(perm_bytes, 0)
                else:
                    self.assertEqual(perm_bytes, 0)
                self.assertEqual(sorted(os.listdir(work)), ["saved.im"])
                self.assertResumed(os.path.join(work, "saved.im"), work)

    def test_a_saved_image_saves_again_after_a_demote_load(self):
        # Perm space absorbed for good by a demote load stays absorbed across
        # a save that absorbs perm space for its writing only.
        work = self.work()
        self.start(self.image, work, ["0 first.im"], ("-l", "promote"))
        first = os.path.join(work, "first.im")
        code, out, err = self.start(first, work, ["1 second.im", "C"], ("-l", "demote"))
        self.assertEqual((code, err), (0, ""), out + err)
        self.assertEqual(out.splitlines()[0:1] + out.splitlines()[-2:], ["resumed", "saved", "churned 2000"])
        # The started file goes on with the orders that were left: "C".
        code, out, err = self.start(os.path.join(work, "second.im"), work)
        self.assertEqual((code, err), (0, ""), out + err)
        self.assertEqual(out.splitlines()[0:1] + out.splitlines()[-2:], ["resumed", "churned 2000", "churned 2000"])

    def test_saved_file_round_trips_through_byte_order_and_gzip(self):
        work = self.work()
        self.start(self.image, work, ["0 saved.im"])
        saved = os.path.join(work, "saved.im")
        swapped = os.path.join(work, "swapped.im")
        swap_image(saved, swapped)
        self.assertResumed(swapped, work)
        with open(saved, "rb") as f:
            data = f.read()
        packed = os.path.join(work, "packed.im")
        with open(packed, "wb") as f:
            f.write(gzip_body(data))
        self.assertResumed(packed, work)

    def test_saving_over_the_running_image(self):
        work = self.work()
        image = os.path.join(work, "self.im")
        shutil.copy(self.image, image)
        os.chmod(image, 0o640)
        code, out, err = self.start("self.im", work, ["0 ="])
        self.assertEqual((code, err), (0, ""), out + err)
        self.assertEqual(out.splitlines(), ["before " + self.state, "saved"])
        self.assertEqual(os.stat(image).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(work)), ["self.im"])
        self.assertResumed("self.im", work)

    def test_refused_saves_leave_the_image_running(self):
        # Failure values are {detail. entry}: entry 4 a name that is no
        # string of at most 1024 bytes, 3 a policy other than 0-2, 9 with
        # the system's error number when the file cannot be made.
        # The names a case makes first ("d" a directory, "f" a file) must be
        # all that is left, as they were.
        cases = [
            ("0 no/such/directory/x.im", "#(2 9)", ""),
            ("0 " + "n" * 1025, "#(nil 4)", ""),
            ("3 x.im", "#(nil 3)", ""),
            ("0 ", "#(2 9)", ""),
            ("0 d", "#(21 9)", "d"),
            ("0 f/x.im", "#(20 9)", "f"),
        ]
        for order, failure, made in cases:
            with self.subTest(order=order[:40]):
                work = self.work()
                if made == "d":
                    os.mkdir(os.path.join(work, made))
                elif made == "f":
                    with open(os.path.join(work, made), "wb") as f:
                        f.write(b"kept")
                code, out, err = self.start(self.image, work, [order])
                self.assertEqual((code, err), (0, ""), out + err)
                self.assertEqual(out.splitlines(),
                                 ["before " + self.state, "failed " + failure, "running " + self.state])
                self.assertEqual(os.listdir(work), [made] if made else [])
                if made == "d":
                    self.assertEqual(os.listdir(os.path.join(work, made)), [])
                elif made == "f":
                    with open(os.path.join(work, made), "rb") as f:
                        self.assertEqual(f.read(), b"kept")

    def test_a_failed_save_then_a_good_one(self):
        work = self.work()
        code, out, err = self.start(self.image, work, ["0 missing/x.im", "0 good.im"])
        self.assertEqual((code, err), (0, ""), out + err)
        self.assertEqual(out.splitlines(), ["before " + self.state, "failed #(2 9)", "running " + self.state, "saved"])
        self.assertResumed(os.path.join(work, "good.im"), work)

    def test_herald_of_more_than_100_characters_is_refused(self):
        work = self.work()
        code, out, err = self.start(self.image, work, ["H " + "x" * 101, "H " + "y" * 100, "0 h.im"])
        self.assertEqual((code, err), (0, ""), out + err)
        self.assertEqual(out.splitlines()[1:], ["herald refused", "herald set", "saved"])
        with open(os.path.join(work, "h.im"), "rb") as f:
            data = f.read(HEADER_SIZE)
        self.assertEqual(data[0x136:0x136 + 101], b"y" * 100 + b"\0")

    def test_full_file_system_leaves_the_old_file(self):
        old = bytes(range(256)) * 32
        work = self.work()
        with open(os.path.join(work, "old.bin"), "wb") as f:
            f.write(old)
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0:
            # A tmpfs of 64 KiB holds the old file but not a new image.
            script = ('mount -t tmpfs -o size=64k none fs && cp old.bin fs/target.im && '
                      '"$RUN" -noherald "$IMAGE" > out.txt 2> err.txt; '
                      'cmp -s old.bin fs/target.im && echo unchanged; ls -A fs')
            os.mkdir(os.path.join(work, "fs"))
            with open(os.path.join(work, "order"), "w") as f:
                f.write("0 fs/target.im")
            done = subprocess.run(["unshare", "-rm", "sh", "-c", script], cwd=work, capture_output=True,
                                  env=dict(os.environ, RUN=RUN, IMAGE=self.image), timeout=120)
            self.assertEqual(done.stdout.decode().split(), ["unchanged", "target.im"], done.stderr)
            with open(os.path.join(work, "out.txt")) as f:
                out = f.read()
            failure = "#(28 9)"  # ENOSPC
        else:
            # No mount namespace here: a file-size limit makes the writes fail.
            import resource
            target = os.path.join(work, "target.im")
            shutil.copy(os.path.join(work, "old.bin"), target)
            with open(os.path.join(work, "order"), "w") as f:
                f.write("0 target.im")
            limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            done = subprocess.run([RUN, "-noherald", self.image], cwd=work, capture_output=True,
                                  preexec_fn=limit, timeout=120)
            out = done.stdout.decode()
            with open(target, "rb") as f:
                self.assertEqual(f.read(), old)
            failure = "#(27 9)"  # EFBIG
        self.assertEqual(out.splitlines(), ["before " + self.state, "failed " + failure, "running " + self.state])

    def test_kill_during_a_large_snapshot_leaves_the_old_file(self):
        stall = os.environ.get("QUELMAR_STALL")
        if not stall:
            raise unittest.SkipTest("QUELMAR_STALL is not set (run through ctest)")
        work = self.work()
        target = os.path.join(work, "big.im")
        old = b"the previous image\n" * 1000
        with open(target, "wb") as f:
            f.write(old)
        open(os.path.join(work, "big"), "w").close()
        with open(os.path.join(work, "order"), "w") as f:
            f.write("0 big.im")
        marker = os.path.join(work, "stalled")
        command, extra = command_with_preload(stall)
        env = dict(os.environ, QUELMAR_STALL_MARKER=marker, **extra)
        # 20 MB of strings, with old-space headroom for them.
        engine = subprocess.Popen(command + ["-noherald", "-m6", "60m", self.image], cwd=work, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            # The stall library creates the marker half-way through the first
            # large write, then waits for ever.
            while not os.path.exists(marker):
                if engine.poll() is not None:
                    self.fail("the engine ended first: " + engine.stderr.read().decode("latin-1"))
                time.sleep(0.05)
        finally:
            os.killpg(engine.pid, signal.SIGKILL)
            engine.communicate()
        with open(target, "rb") as f:
            self.assertEqual(f.read(), old)


if __name__ == "__main__":
    unittest.main()
