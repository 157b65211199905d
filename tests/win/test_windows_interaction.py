"""The Windows program's input method, checked in its code here; and, where
wine can run it on a private Xvfb, its entry points called from an image."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from test_windows_calls import symbols
from test_windows_program import CONSOLE_EXE, EXE, OBJDUMP, headers, wine_unusable

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

# The input method's entry points, in the order the link registry gets them.
IME_ENTRY_POINTS = ["imeSetSpot", "imeDisable", "imeSetRoot", "imeSetFont", "imeSetArea", "imeForceAccept",
                    "imeForceClose", "imeDisableInNewWindow"]


def code_of(exe, name):
    """The instructions of one function (Intel syntax, without bytes)."""
    text = subprocess.run([OBJDUMP, "-d", "-M", "intel", "--no-show-raw-insn", exe], check=True,
                          capture_output=True, text=True).stdout
    start = text.index("<%s>:\n" % name)
    return text[start:text.find("\n\n", start)]


def address_of(exe, name):
    """A function's run-time address (the symbols are offsets into the code section)."""
    base = int(re.search(r"ImageBase\s+([0-9a-f]+)", headers(exe)).group(1), 16)
    return base + 0x1000 + symbols(exe)["_" + name]


class InputMethodLinked(unittest.TestCase):
    def test_entry_points_enter_the_link_registry_in_order(self):
        code = code_of(CONSOLE_EXE, "_UPInitInternalLinkRegistry")
        handles = [int(v, 16) for v in re.findall(r"mov\s+e[a-d]x,0x([0-9a-f]+)", code)]
        self.assertEqual(handles, [address_of(CONSOLE_EXE, name) for name in IME_ENTRY_POINTS])
        with open(CONSOLE_EXE, "rb") as f:
            data = f.read()
        self.assertIn(b"\0".join(name.encode() for name in IME_ENTRY_POINTS), data)

    def test_window_creation_and_procedures_reach_the_input_method(self):
        # The window code refers to these through weak references: a weak
        # definition would leave them null in the program and the input
        # method silently off.
        for caller, callee in (("createPlatformWindow", "detachInputContext"),
                               ("windowProc@16", "inputMethodHook")):
            self.assertIn("0x%x" % address_of(CONSOLE_EXE, callee), code_of(CONSOLE_EXE, "_" + caller),
                          (caller, callee))
        text = headers()
        imm = text[text.index("DLL Name: IMM32"):]
        imm = imm[:imm.index("DLL Name:", 10)]
        for name in ("ImmGetContext", "ImmReleaseContext", "ImmAssociateContext", "ImmAssociateContextEx",
                     "ImmSetCompositionWindow", "ImmGetCompositionStringW", "ImmSetCompositionStringW"):
            self.assertIn(name, imm)


def program_image(directory, start):
    """An image of the programs of tests/win/gfx, starting with a class of
    wininput.st; made by the Linux build's image builder."""
    from imagefile import build_image
    image = os.path.join(directory, start + ".im")
    sources = "".join("source %s\n" % os.path.join(HERE, "gfx", name) for name in ("windraw.st", "wininput.st"))
    build_image("kernel %s\n%sstart %s\n" % (os.path.join(SOURCE, "image", "kernel"), sources, start), image)
    return image


def report_of(stdout):
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


class ProgramsBuild(unittest.TestCase):
    def test_the_programs_compile_into_an_image(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.assertTrue(os.path.getsize(program_image(tmp, "WinImeTest")) > 0)


@unittest.skipIf(wine_unusable(), "Windows program not run: " + (wine_unusable() or ""))
class UnderWine(unittest.TestCase):
    """The console program on a private Xvfb, one server per test."""

    def setUp(self):
        from xserver import Xvfb
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.server = Xvfb("640x480x24")
        self.addCleanup(self.server.stop)
        self.env = dict(os.environ, DISPLAY=self.server.display, WINEDEBUG="-all",
                        WINEPREFIX=os.path.join(os.path.dirname(EXE), "wineprefix"),
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def run_program(self, start):
        image = program_image(self.tmp.name, start)
        done = subprocess.run(["wine", CONSOLE_EXE, "-noherald", os.path.basename(image)], capture_output=True,
                              text=True, env=self.env, timeout=300, cwd=self.tmp.name)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return report_of(done.stdout)

    def test_input_method_entry_points(self):
        report = self.run_program("WinImeTest")
        self.assertEqual(report, {
            "registered": "#(true true true true true true true true)",
            "unknown name": "nil",
            "area": str(0x2345),  # the low 16 bits of x2
            "font": "nil",
            # Nothing is being composed: nothing is posted.
            "accept while not composing": "0",
            "close while not composing": "0",
            # Through the input-method window, made on first use.
            "disable": "1",
            "set root": "1",
            "spot": "1",
            "detach": "1",
            # Words that name no window of the engine are refused.
            "spot on no window": "0",
            "detach no window": "0",
            "spot on a destroyed window": "0",
        })


if __name__ == "__main__":
    unittest.main()
