"""quelmar-stc, the compiler tool, run as a program: exit status, errors as
"file:line: message", and disassembly listings."""
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QUELMAR_BUILD")
SOURCE = os.environ.get("QUELMAR_SOURCE")


def stc(args, timeout=120):
    """Runs the tool through its launcher; answers (status, stdout, stderr)."""
    if not BUILD:
        raise unittest.SkipTest("QUELMAR_BUILD is not set (run through ctest)")
    done = subprocess.run([os.path.join(BUILD, "quelmar-stc-run")] + list(args), timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


PRELUDE = ("nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
           "Object subclass: #Foo instanceVariableNames: 'a' classVariableNames: '' package: 'T'!\n")


class CompilerTool(unittest.TestCase):
    def source(self, text):
        d = tempfile.mkdtemp()
        path = os.path.join(d, "test.st")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_kernel_library_compiles(self):
        status, out, err = stc([os.path.join(SOURCE, "image", "kernel")])
        self.assertEqual(err, "")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^\d+ classes, \d+ methods compiled\n$")

    def test_errors_name_file_and_line_and_fail(self):
        path = self.source(PRELUDE + "!Foo methodsFor: 'x'!\n"
                           "ok\n\t^a\n!\n"
                           "broken\n\t^a +\n!\n"
                           "undeclared\n\t^b\n! !\n")
        status, out, err = stc([path])
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertEqual(err, path + ":8: expected an expression but found end of method\n"
                         + path + ":11: undeclared variable 'b'\n")

    def test_the_image_builder_prints_every_error(self):
        path = self.source("Object subclass: #Foo instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
                           "!Foo methodsFor: 'x'!\n"
                           "broken\n\t^3 +\n!\n"
                           "undeclared\n\t^b\n! !\n")
        desc = os.path.join(os.path.dirname(path), "test.desc")
        with open(desc, "w") as f:
            f.write("kernel %s\nsource test.st\nstart Foo\n" % os.path.join(SOURCE, "image", "kernel"))
        done = subprocess.run([os.path.join(BUILD, "quelmar-build-run"), desc, desc + ".im"], timeout=120,
                              stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode("utf-8"),
                         path + ":4: expected an expression but found end of method\n"
                         + path + ":7: undeclared variable 'b'\n"
                         "quelmar-build: " + desc + ": 2 compile errors\n")
        self.assertFalse(os.path.exists(desc + ".im"))

    def test_disassembles_one_method(self):
        path = self.source(PRELUDE + "!Foo methodsFor: 'x'!\nat: i\n\t<primitive: 60>\n\t^a\n! !\n")
        status, out, err = stc(["-m", "Foo>>at:", path])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Foo>>at:\n"
                              "  header 14: short, 1 args, 0 temps, frame 12\n"
                              "  primitive 60 with return point\n"
                              "     5  66             pop\n"
                              "     6  00             pushInstVar 0\n"
                              "     7  65             returnTop\n"
                              "\n2 classes, 1 methods compiled\n")

    def test_disassembles_everything(self):
        status, out, err = stc(["-d", os.path.join(SOURCE, "image", "kernel")])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("BlockClosure>>ensure:\n  header 88 01 02 0c: long, 1 args, 2 temps, frame 12, unwind\n", out)
        self.assertIn("[] in Symbol class>>intern:\n", out)

    def test_refuses_what_it_cannot_do(self):
        status, _, err = stc([])
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("usage: quelmar-stc"))
        status, _, err = stc(["-x", "a.st"])
        self.assertEqual(status, 2)
        status, _, err = stc(["/nonexistent/x.st"])
        self.assertEqual((status, err), (1, "/nonexistent/x.st:0: cannot read the file\n"))
        path = self.source(PRELUDE)
        status, _, err = stc(["-m", "Foo>>nope", path])
        self.assertEqual((status, err), (1, "quelmar-stc: no method Foo>>nope\n"))


if __name__ == "__main__":
    unittest.main()
