"""The console program under wine, end to end, as the Linux engine's tests
run it: image files of both byte orders and with gzip bodies, the reports
of an image that cannot be opened and of an unhandled error, file errors
with the system's reason, a snapshot written and started again, and the
memory policy's LowSpaceError. Each case is one start of the engine.

Not repeated here, and why: the options and usage (test_windows_program),
sockets, C calls, callbacks and threaded calls (test_windows_sockets,
test_windows_calls), files, directories, processes and Delays
(the kernel suite, test_windows_kernel). Terminal output (the herald on
/dev/tty) and the X11 options have no Windows meaning; the dumps of
translated code are the Linux tools'."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from imagefile import ENGINE_SPACE_SIZES, build_image, gzip_body, swap_image  # noqa: E402
import test_memory_policy  # noqa: E402
import test_nmethod_prims  # noqa: E402
import test_program_end  # noqa: E402
import test_robustness  # noqa: E402
from test_windows_program import CONSOLE_EXE, DEFAULT_IMAGE  # noqa: E402
import winexec  # noqa: E402

SOURCE = os.environ.get("QUELMAR_SOURCE", "")


FILE_PRIMITIVES = r"""
Object subclass: #FilePrimitives
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Test'!

!Filename methodsFor: 'test'!
primDates
	<primitive: 1600 error: ec>
	^ec
!
primWritable: aBoolean
	<primitive: 1608 error: ec>
	^ec
!
primList
	<primitive: 1690 error: ec>
	^ec
! !

!IOAccessor methodsFor: 'test'!
primLock: aBoolean length: n
	<primitive: 667 error: ec>
	^ec
!
primReadable
	<primitive: 669 error: ec>
	^ec
!
primPreferred
	<primitive: 611 error: ec>
	^ec
!
primHandle
	<primitive: 612 error: ec>
	^ec
!
primRead: buffer start: start count: count
	<primitive: 660 error: ec>
	^ec
! !

!FilePrimitives class methodsFor: 'running'!
environment
	<primitive: 690 error: ec>
	^ec
!
processId
	<primitive: 692 error: ec>
	^ec
!
platform: anArray
	<primitive: 699 error: ec>
	^ec
!
show: label value: v
	Transcript show: label; show: ' '; print: v; cr
!
code: v
	"An OS failure as its number, another failure as it is."
	^(v isKindOf: OSFailure) ifTrue: [v errorNumber] ifFalse: [v]
!
start
	| f d root io buffer env platform |
	f := Filename named: 'data.txt'.
	f contents: 'hello'.
	d := f primDates.
	self show: 'dates' value: {d size. (d longAt: 1) ~= 0. (d longAt: 5) ~= 0. d longAt: 9. (d longAt: 13) ~= 0}.
	root := Filename named: 'C:\'.
	d := root primDates.
	self show: 'root dates' value: {d size. d inject: 0 into: [:a :b | a + b]}.
	self show: 'root size' value: root fileSize.
	self show: 'read-only' value: {(f primWritable: false) == f. f isWritable. (f primWritable: true) == f and: [f isWritable]. f primWritable: 3}.
	self show: 'list a plain file' value: (self code: f primList).
	io := f readAccessor.
	self show: 'readable' value: ((io primReadable isKindOf: OSFailure) ifTrue: [9] ifFalse: [io primReadable]).
	self show: 'preferred' value: io primPreferred.
	self show: 'handle' value: (io primHandle isInteger and: [io primHandle ~= 0]).
	self show: 'lock' value: {(io primLock: true length: 3) == io. (io primLock: false length: 3) == io. io primLock: 1 length: 3}.
	buffer := String new: 4.
	self show: 'read' value: {io primRead: buffer start: 1 count: 0. io primRead: buffer start: 4 count: 1. io primRead: buffer start: 4 count: 2}.
	io close.
	self show: 'closed' value: {io primPreferred. io primHandle}.
	env := self environment.
	self show: 'environment' value: (env notEmpty and: [(env detect: [:e | (e indexOf: $=) = 0] ifNone: [nil]) isNil]).
	self show: 'process id' value: (self processId isInteger and: [self processId > 0]).
	platform := self platform: #(1 2 3).
	self show: 'platform' value: {(platform copyFrom: 1 to: 7) = 'win32 V' and: [(platform copyFrom: platform size - 9 to: platform size) = ' i386 ucs2']. self platform: #(1 2)}.
	Smalltalk quit
! !
"""


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        winexec.require(self)

    def engine(self, *args):
        """Runs the console program in the test's directory: (status, stdout, stderr)."""
        done = winexec.run(CONSOLE_EXE, *args, cwd=self.dir)
        return done.returncode, done.stdout, done.stderr

    def program(self, name, text, start, prefix=""):
        """An image of the kernel and text, in the test's directory; answers its name."""
        with open(os.path.join(self.dir, name + ".st"), "w") as f:
            f.write(text)
        build_image("%skernel %s\nsource %s.st\nstart %s\n"
                    % (prefix, os.path.join(SOURCE, "image", "kernel"), name, start),
                    os.path.join(self.dir, name + ".im"))
        return name + ".im"

    def test_images_of_either_byte_order_and_gzip_bodies_print_55(self):
        swapped = os.path.join(self.dir, "swapped.im")
        swap_image(DEFAULT_IMAGE, swapped)
        with open(DEFAULT_IMAGE, "rb") as f:
            own = f.read()
        with open(swapped, "rb") as f:
            other = f.read()
        self.assertNotEqual(own, other)
        for name, data in (("gzip.im", gzip_body(own)), ("swappedgzip.im", gzip_body(other))):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        for name in ("swapped.im", "gzip.im", "swappedgzip.im"):
            with self.subTest(name):
                self.assertEqual(self.engine("-noherald", name), (0, "55\n", ""))

    def test_an_image_that_cannot_be_opened_is_a_usage_error(self):
        code, out, err = self.engine("-noherald", "missing.im")
        self.assertEqual((code, err), (7, ""))
        # Console reports end each line with a blank, as the message boxes' text is made.
        self.assertEqual(out.splitlines()[:2], ["quelmar object engine 1.0 (x86-32 Windows)",
                                                "Error: Can't open missing.im"])
        self.assertIn("usage: quelmar-console.exe [engine options] -=imagefile.im [image options]", out)
        # A directory says so, as on Linux.
        os.makedirs(os.path.join(self.dir, "folder.im"), exist_ok=True)
        code, out, err = self.engine("-noherald", "folder.im")
        self.assertEqual((code, err), (7, ""))
        self.assertEqual(out.splitlines()[1], "Error: Can't open folder.im: it is a directory")

    def test_unhandled_error_reports_the_senders_and_ends_with_status_1(self):
        image = self.program("unhandled", test_program_end.HEADER + """start
	Transcript show: 'before'; cr.
	#(1 2) at: 5.
	Transcript show: 'after'; cr
! !
""", "Program")
        code, out, err = self.engine("-noherald", image)
        self.assertEqual((code, out), (1, "before\n"), err)
        self.assertEqual(err.splitlines()[:5], ["Error: index 5 out of bounds 1 to 2", "    Array(Object)>>error:",
                                                "    Array(SequenceableCollection)>>indexError:code:", "    Array(Object)>>at:",
                                                "    Program class>>start"])

    def test_named_objects_name_the_windows_platform(self):
        # The moniker is the Windows one, and the Linux structure layout's
        # name is unknown here (entry 10).
        image = self.program("named", test_program_end.HEADER + """named: aString
	<primitive: 141 error: ec>
	^ec
!
start
	#('moniker' 'ISA' 'structLayoutAlgorithm') do: [:each | Transcript print: (self named: each); cr].
	Smalltalk quit
! !
""", "Program")
        code, out, err = self.engine("-noherald", image)
        self.assertEqual((code, out.splitlines()), (0, ["'win'", "'IA32'", "-11"]), err)

    def test_the_image_name_reads_back_wide(self):
        # The name as the system gave it: in raw string mode a name that the
        # code page cannot hold reads back as its UTF-16 units. A write keeps
        # a wide copy: a byte string converted (raw: its bytes are the
        # units), a two-byte string's characters as they are.
        built = self.program("wide", test_program_end.HEADER + """named: aString
	<primitive: 141 error: ec>
	^ec
!
set: value named: aString
	<primitive: 140 error: ec>
	^ec
!
raw
	<primitive: 472>
!
bytes: aString
	aString isNil ifTrue: [^Transcript show: 'nil'; cr].
	aString do: [:c | Transcript print: c asInteger; show: ' '].
	Transcript cr
!
start
	| t |
	self raw.
	self bytes: (self named: 'imageName').
	Transcript print: (self set: 3 named: 'imageName'); cr.
	self set: 'new.im' named: 'imageName'. self bytes: (self named: 'imageName').
	t := TwoByteString new: 2. t at: 1 put: $a; at: 2 put: $b.
	self set: t named: 'imageName'. self bytes: (self named: 'imageName').
	self set: nil named: 'imageName'. self bytes: (self named: 'imageName').
	Smalltalk quit
! !
""", "Program")
        name = "\u043e\u0431\u0440\u0430\u0437.im"
        shutil.copyfile(os.path.join(self.dir, built), os.path.join(self.dir, name))
        code, out, err = self.engine("-noherald", name)
        units = " ".join(str(b) for b in name.encode("utf-16-le")) + " "
        self.assertEqual((code, out.splitlines()),
                         (0, [units, "-6", "110 101 119 46 105 109 ", "97 0 98 0 ", "nil"]), err)

    def test_a_format_naming_slots_that_instances_lack_is_refused(self):
        # The primitive's, the translated store's (a call into the engine
        # that sends from it) and the exchange's refusals, as on Linux.
        image = self.program("grown", test_robustness.GROWN_LAYOUT, "Foreign")
        code, out, err = self.engine("-noherald", image)
        self.assertEqual((code, out.splitlines()), (0, test_robustness.GROWN_LAYOUT_ANSWERS), err)

    def test_file_errors_carry_the_systems_reason(self):
        os.makedirs(os.path.join(self.dir, "adir"), exist_ok=True)
        image = self.program("files", test_program_end.HEADER + """start
	#('missing.txt' 'adir') do: [:file |
		[(Filename named: file) contents] on: FileError do: [:e | Transcript show: e messageText; cr]].
	[(Filename named: 'nothere') delete] on: FileError do: [:e | Transcript print: e code errorNumber; cr].
	Smalltalk quit
! !
""", "Program")
        code, out, err = self.engine("-noherald", image)
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out.splitlines(), ["cannot open missing.txt: ERROR_FILE_NOT_FOUND",
                                            "cannot open adir: ERROR_ACCESS_DENIED",
                                            "2"])

    def test_exit_status_is_the_low_byte_or_9(self):
        for status, code in ((256, 9), (0x1207, 7), (3, 3)):
            with self.subTest(status=status):
                image = self.program("quit%d" % status, test_program_end.HEADER
                                     + "start\n\tSmalltalk quit: %d\n! !\n" % status, "Program")
                self.assertEqual(self.engine("-noherald", image), (code, "", ""))

    def test_a_report_directory_too_long_for_a_path_ends_the_engine(self):
        # -xq writes stack.txt into KV_LOG_DIR at exit: the directory, a
        # backslash, the name and the terminating zero must fit 260 units.
        # 259 is accepted (the directory does not exist: nothing is
        # written), 260 is a Fatal report (status 0x1400, exit code 9).
        for length, code, report in ((248, 0, ""), (249, 9, "The shell variable KV_LOG_DIR is too long to be safe")):
            with self.subTest(length=length):
                directory = "C:\\" + "q" * (length - 3)
                done = winexec.run(CONSOLE_EXE, "-noherald", "-xq", os.path.basename(DEFAULT_IMAGE),
                                   cwd=os.path.dirname(DEFAULT_IMAGE), env={"KV_LOG_DIR": directory})
                self.assertEqual((done.returncode, done.stdout.split("\n")[0]), (code, "55"), done.stdout + done.stderr)
                self.assertIn(report, done.stdout)

    def test_a_debugger_break_without_a_debugger_goes_on(self):
        # Primitives 114 (break) and 118 (break on a bad reference) stop in an
        # attached debugger; without one the engine notes it and goes on.
        image = self.program("debugger", test_program_end.HEADER + """start
	Transcript show: self break printString; cr.
	Transcript show: (self check: 3) printString; cr.
	Smalltalk quit
!
break
	<primitive: 114>
	^#failed
!
check: anObject
	<primitive: 118>
	^#failed
! !
""", "Program")
        code, out, err = self.engine("-noherald", image)
        self.assertEqual((code, out.splitlines()), (0, ["Program", "Program"]), err)
        self.assertEqual(err, "quelmar: no debugger attached\n")

    def test_descriptor_and_file_primitives(self):
        # What the kernel's file classes do not reach: file dates (zeros for
        # a drive root), the read-only attribute, byte-range locks, the
        # preferred size and the handle, the refusals of the read
        # primitive's range, a listing of a plain file, the environment,
        # the process id and the platform description.
        image = self.program("fileprims", FILE_PRIMITIVES, "FilePrimitives")
        code, out, err = self.engine("-noherald", image)
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out.splitlines(), [
            "dates #(16 true true 0 true)",
            "root dates #(16 0)",
            "root size 0",
            "read-only #(true false true -4)",
            "list a plain file 20",
            "readable 9",
            "preferred 4096",
            "handle true",
            "lock #(true true -4)",
            "read #(-4 1 -4)",
            "closed #(-5 -5)",
            "environment true",
            "process id true",
            "platform #(true -1)",
        ])

    def memory_program(self, selector):
        name = "memory-" + selector
        with open(os.path.join(self.dir, name + ".st"), "w") as f:
            f.write(test_memory_policy.PROGRAM)
        build_image(ENGINE_SPACE_SIZES + "kernel %s\nsource %s.st\nstart MemoryProgram %s\n"
                    % (os.path.join(SOURCE, "image", "kernel"), name, selector), os.path.join(self.dir, name + ".im"))
        return name + ".im"

    def test_a_snapshot_is_written_and_started_again(self):
        self.assertEqual(self.engine("-noherald", self.memory_program("savedAndStarted")), (0, "", ""))
        self.assertEqual(self.engine("-noherald", "saved.im"), (0, "armed true\n", ""))

    def test_profiler_buffers_change_while_the_profiler_thread_samples(self):
        image = self.program("profiled", test_nmethod_prims.SWAPPED, "Main")
        self.assertEqual(self.engine("-noherald", "-m7", "8000000", image),
                         (0, "still true hot true most true rounds true\n", ""))

    def test_more_than_the_maximum_heap_is_a_low_space_error(self):
        code, out, err = self.engine("-noherald", self.memory_program("bigArrays"))
        self.assertEqual(code, 1, out + err)
        self.assertEqual(out.splitlines(), [
            "no room for Array new: 10000000 within the maximum heap of 16777216 bytes",
            "allocated 1000000"])
        self.assertEqual(err.strip(),
                         "LowSpaceError: no room for ByteString new: 20000000 within the maximum heap of 16777216 bytes")


class KernelSuite(unittest.TestCase):
    """The kernel's tests in Smalltalk (numbers, exceptions, processes and
    Delays, collections, strings, reflection, files, the memory policy) on
    the Windows engine, with the options of the Linux entry."""

    def setUp(self):
        winexec.require(self)

    def test_every_kernel_test_passes(self):
        image = os.environ.get("QUELMAR_KERNEL_TEST_IMAGE", "")
        if not image:
            self.skipTest("QUELMAR_KERNEL_TEST_IMAGE is not set (run through ctest)")
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(image, os.path.join(tmp, "kernel-tests.im"))
            done = winexec.run(CONSOLE_EXE, "-m6", "64m", "-m3", "32m", "-noherald", "kernel-tests.im", "alpha",
                               "-beta", cwd=tmp, timeout=1200)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout.splitlines()[-1], r"^\d+ passed, 0 failed$")


if __name__ == "__main__":
    unittest.main()
