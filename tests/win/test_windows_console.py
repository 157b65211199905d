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
import test_program_end  # noqa: E402
from test_windows_program import CONSOLE_EXE, DEFAULT_IMAGE  # noqa: E402
import winexec  # noqa: E402

SOURCE = os.environ.get("QUELMAR_SOURCE", "")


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
                                                "    Array(Object)>>indexError:code:", "    Array(Object)>>at:",
                                                "    Program class>>start"])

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
