"""The command line of the engine: every option, its failures and the exit status."""
import os
import tempfile
import unittest

from qm import HERALD, USAGE, run

VERSION_REPORT = (HERALD + "\n"
                  "Copyright (c) 2026 the quelmar developers.\n"
                  "Release identification ...\n"
                  "\tVM   version: 172 platform: 40 release: 76.12 flags: 0\n"
                  "\tVI   version: 0 minor: 0 release: 0 variant: 0\n"
                  "\tFrom version: 0 platform: 0 release: 0.1 flags: 0\n")

HELP = """
Virtual Machine Options:

-className cn\tuse cn as the class name for X11 resource database searches.
-gui   \tload default gui subsystem shared library on startup
-guilib guilib.so\tload specified gui subsystem shared library on startup
-ieeefp \tfloat primitives answer Inf and NaNs
-l policy\toverrides image load policy
\t\tpromote to load all objects into permspace
\t\tdemote to load all objects into oldspace
\t\tnormal to load objects into their current spaces
-m1 bytes \tset the eden space size to bytes
-m2 bytes \tset the survivor space size to bytes
-m3 bytes \tset the large space size to bytes
-m4 bytes \tset the stack space size to bytes
-m5 bytes \tset the compiled code cache size to bytes
-m6 bytes \tset the old space headroom to bytes
-m7 bytes \tset the fixed space initial size to bytes
-noherald\tsuppress printing of herald string and display of splash screen
-v\t\tdisplay engine and image version information
-xq\t\tgenerate stack dump in stack.txt on exit
-?\t\tdisplay this help
-= imagefile\tsupply image name, ending options parsed by engine
\t\toptions after -= imagefile are then available to the image

Numeric option syntax:
\tPrefix with + or - to add or subtract
\tPrefix with 0 for octal or 0x for hexadecimal
\tSuffix with k for kilobytes, m for megabytes or g for gigabytes
\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)

"""

FULL_USAGE = USAGE[:-1] + HELP


def fatal_option(message):
    """The whole output of a Fatal option report: herald, message, usage."""
    return HERALD + "\nFatal error: " + message + "\n\n" + USAGE


def error_user(message):
    return HERALD + "\nError: " + message + "\n\n" + USAGE


class VersionAndHelp(unittest.TestCase):
    def test_version_needs_no_image(self):
        for args in (["-v"], ["-verbose"], ["-V"], ["-v", "/no/such/image.im"], ["-noherald", "-v"],
                     ["-ieeefp", "-gui", "-lpromote", "-className", "X", "-v"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (0, VERSION_REPORT, ""))

    def test_help_ends_with_status_zero(self):
        for args in (["-?"], ["-x"], ["-X"], ["-xQ"], ["-xyz"], ["-?", "-q"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (0, FULL_USAGE, ""))

    def test_float_prims_toggle_message(self):
        status, out, _ = run(["-o", "0x10000", "-v"])
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("disabling translated float prims; default enabled\n"), out)
        # 0x10 switches both off first, so the toggle switches float prims back on.
        status, out, _ = run(["-o", "0x10010", "-v"])
        self.assertTrue(out.startswith("enabling translated float prims; default disabled\n"), out)


class OptionFailures(unittest.TestCase):
    CASES = [
        (["-q"], "No such option 'q'"),
        (["-Q", "x.im"], "No such option 'Q'"),
        (["-m8", "x"], "No such option 'm'"),
        (["-mx", "4"], "No such option 'm'"),
        (["-m"], "No such option 'm'"),
        (["-cls", "a"], "No such option 'c'"),
        (["-guix"], "No such option 'g'"),
        (["-ieee"], "No such option 'i'"),
        (["-nohera"], "No such option 'n'"),
        (["-"], "No such option ''"),
        (["-m1"], "Missing argument to -m1"),
        (["-m9"], "Missing argument to -m9"),
        (["-m4xyz"], "Missing argument to -m4xyz"),
        (["-l"], "Missing argument to -l"),
        (["-o"], "Missing argument to -o"),
        (["-="], "Missing argument to -="),
        (["-guilib"], "Missing argument to -guilib"),
        (["-o", "zz"], "Option 'o' (options) badly formed option value 'zz'."),
        (["-o", ""], "Option 'o' (options) badly formed option value ''."),
        (["-o", "099"], "Option 'o' (options) badly formed option value '099'."),
        (["-o", "0x"], "Option 'o' (options) badly formed option value '0x'."),
        (["-o", "4kk"], "Option 'o' (options) badly formed option value '4kk'."),
        (["-m1", "64q"], "Option 'm1' (eden space size) badly formed option value '64q'."),
        (["-m1", "-1"], "Can't set option 'm1' (eden space size) to -1, should be between 20000 and 268435456."),
        (["-m1", "19999"], "Can't set option 'm1' (eden space size) to 19999, should be between 20000 and 268435456."),
        (["-m1", "0x10000001"], "Can't set option 'm1' (eden space size) to 268435457, should be between 20000 and 268435456."),
        (["-m2", "4999"], "Can't set option 'm2' (survivor space size) to 4999, should be between 5000 and 134217728."),
        (["-m2", "129m"], "Can't set option 'm2' (survivor space size) to 135266304, should be between 5000 and 134217728."),
        (["-m3", "1g1"], "Option 'm3' (large space size) badly formed option value '1g1'."),
        (["-m3", "0x40000001"], "Can't set option 'm3' (large space size) to 1073741825, should be between 0 and 1073741824."),
        (["-m4", "99999"], "Can't set option 'm4' (stack space size) to 99999, should be between 100000 and 33554432."),
        (["-m4", "33554433"], "Can't set option 'm4' (stack space size) to 33554433, should be between 100000 and 33554432."),
        (["-m5", "99999"], "Can't set option 'm5' (compiled code cache size) to 99999, should be between 100000 and 1073741824."),
        (["-m6", "2g"], "Can't set option 'm6' (old space headroom) to 2147483648, should be between 100000 and 1073741824."),
        (["-m7", "31s"], "Can't set option 'm7' (fixed space initial size) to 2147483648, should be between 0 and 1073741824."),
    ]

    def test_each_failure_is_a_fatal_usage_report(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                self.assertEqual(run(args), (7, fatal_option(message), ""))

    def test_accepted_values_reach_the_image_name(self):
        # Every option accepted, then the image cannot be opened: the error of that.
        for args in (["-m1", "64k"], ["-m1x", "64k"], ["-m1", "256m"], ["-m2", "5000"], ["-m3", "0"],
                     ["-m4", "32m"], ["-m5", "1g"], ["-m6", "0x186a0"], ["-m7", "0"], ["-o", "32s"],
                     ["-o4"], ["-o", "+2"], ["-lnormal"], ["-l", "demote"], ["-gui"], ["-GUI"],
                     ["-guilib", "lib.so"], ["-ieeefp"], ["-noherald"], ["-className", "X"], ["-xq"]):
            with self.subTest(args=args):
                self.assertEqual(run(args + ["/no/such.im"]), (7, error_user("Can't open /no/such.im"), ""))


class ImageName(unittest.TestCase):
    def test_missing_image_name(self):
        self.assertEqual(run([]), (7, error_user("No image filename supplied."), ""))
        self.assertEqual(run(["-noherald", "-m1", "8m"]), (7, error_user("No image filename supplied."), ""))

    def test_arguments_after_the_image_belong_to_the_image(self):
        for args in (["/no/such.im", "-zz"], ["-m1", "8m", "/no/such.im", "-x"], ["-=/no/such.im", "-q", "b.im"],
                     ["-=", "/no/such.im", "-m1", "1"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (7, error_user("Can't open /no/such.im"), ""))

class ReportFiles(unittest.TestCase):
    def test_dump_on_exit_writes_stack_txt(self):
        with tempfile.TemporaryDirectory() as cwd:
            status, _, _ = run(["-xq", "-m1", "1"], cwd=cwd)
            self.assertEqual(status, 7)
            with open(os.path.join(cwd, "stack.txt")) as f:
                text = f.read()
            # No image is loaded: the identification and the heading only.
            self.assertTrue(text.startswith(HERALD + "\nVM version: "), text)
            self.assertTrue(text.endswith("\nDump on vmExit:\n"), text)

    def test_kv_log_dir_moves_the_report_file(self):
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as logs:
            run(["-xq", "-m1", "1"], cwd=cwd, env={"KV_LOG_DIR": logs})
            self.assertFalse(os.path.exists(os.path.join(cwd, "stack.txt")))
            with open(os.path.join(logs, "stack.txt")) as f:
                self.assertTrue(f.read().endswith("\nDump on vmExit:\n"))

    def test_kv_log_dir_too_long(self):
        with tempfile.TemporaryDirectory() as cwd:
            # 4085 + len("stack.txt") + 2 = 4096 > 4095; status 0x1400 exits with 9.
            status, out, _ = run(["-xq", "-m1", "1"], cwd=cwd, env={"KV_LOG_DIR": "/" + "d" * 4084})
            self.assertEqual(status, 9)
            self.assertTrue(out.endswith("Fatal error: The shell variable KV_LOG_DIR is too long to be safe\n\n"), out)
            # one directory shorter fits
            status, _, _ = run(["-xq", "-m1", "1"], cwd=cwd, env={"KV_LOG_DIR": "/" + "d" * 4083})
            self.assertEqual(status, 7)


if __name__ == "__main__":
    unittest.main()
