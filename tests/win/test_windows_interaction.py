"""The Windows program's input method, checked in its code here; and, where
wine can run it on a private Xvfb: text measured and drawn with a font the
system lists (checked against the metrics the system reports, never against
fixed numbers), clipboard text both ways with xclip, a drag driven by
xdotool, and the input method's entry points called from an image."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_windows_calls import symbols
from test_windows_program import CONSOLE_EXE, OBJDUMP, headers
import winexec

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
    sources = "".join("source %s\n" % path for path in (
        os.path.join(HERE, "gfx", "windraw.st"), os.path.join(SOURCE, "tests", "e2e", "gfx", "drag.st"),
        os.path.join(HERE, "gfx", "wininput.st")))
    build_image("kernel %s\n%sstart %s\n" % (os.path.join(SOURCE, "image", "kernel"), sources, start), image)
    return image


def report_of(stdout):
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


def point(text):
    x, y = text.split("@")
    return int(x), int(y)


def numbers(text):
    """The elements of a printed Array of numbers."""
    return [float(v) for v in text.strip("#()").split()]


TEXT_WIDTH, TEXT_HEIGHT, WHITE = 120, 40, 0xFFFFFF


def ink(report_line):
    """The pixels that are not white, from the reported bytes (rows top-down,
    four bytes a pixel)."""
    data = [int(v) for v in report_line.split()]
    assert len(data) == TEXT_WIDTH * TEXT_HEIGHT * 4, len(data)
    return {(i % TEXT_WIDTH, i // TEXT_WIDTH) for i in range(TEXT_WIDTH * TEXT_HEIGHT)
            if int.from_bytes(bytes(data[4 * i:4 * i + 4]), "big") != WHITE}


class ProgramsBuild(unittest.TestCase):
    def test_the_programs_compile_into_an_image(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.assertTrue(os.path.getsize(program_image(tmp, "WinImeTest")) > 0)


class UnderWine(unittest.TestCase):
    """The console program on the process's shared display."""

    def setUp(self):
        self.screen = winexec.shared(self)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def run_program(self, start):
        image = program_image(self.tmp.name, start)
        done = self.screen.run(CONSOLE_EXE, "-noherald", os.path.basename(image), cwd=self.tmp.name)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return report_of(done.stdout)

    def start_program(self, start, extra_env=None):
        image = program_image(self.tmp.name, start)
        process = self.screen.start(CONSOLE_EXE, "-noherald", os.path.basename(image), cwd=self.tmp.name,
                                    env=extra_env, text=False)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def lines_until(self, process, last):
        lines = []
        for raw in process.stdout:
            lines.append(raw.decode("latin-1").rstrip("\r\n"))
            if lines[-1] == last:
                return lines
        self.fail("the program ended before %r: %r %r" % (last, lines, process.stderr.read()))

    def finish(self, process, lines):
        if not process.stdin.closed:
            process.stdin.close()
        process.stdin = None  # closed: communicate would flush it
        out, err = process.communicate(timeout=120)
        lines += out.decode("latin-1").splitlines()
        self.assertEqual(process.returncode, 0, (lines, err))
        return lines

    def x(self, *args):
        return self.screen.x(*args)

    def test_text_measured_and_drawn(self):
        r = self.run_program("WinTextTest")
        self.assertEqual(r["fonts listed"], "true")
        ascent, descent = int(r["ascent"]), int(r["descent"])
        self.assertGreater(ascent, 0, r["description"])
        self.assertGreaterEqual(descent, 0)

        # Measuring: the table and the UTF-16 forms agree; widths add up.
        width, height = point(r["extent bytes"])
        self.assertEqual(point(r["extent two-byte"]), (width, height))
        self.assertGreater(width, 0)
        self.assertTrue(descent < height <= ascent + descent, (height, ascent, descent))
        self.assertEqual(point(r["extent twice"]), (2 * width, height))
        self.assertLessEqual(abs(int(r["width H"]) - point(r["extent H"])[0]), 1)
        self.assertLessEqual(abs(float(r["x past the end"]) - width), 1)
        self.assertEqual((r["index at 0"], r["index past the end"]), ("0", "5"))

        # Lines: without a limit one line of everything; with the width of
        # "Hello world" more than one, all characters placed; a word wider
        # than the limit is cut, not left for an empty line.
        sentence = point(r["extent sentence"])[0]
        count, total = numbers(r["one line"])
        self.assertEqual(count, 17)
        self.assertLessEqual(abs(total - sentence), 1)
        lines = numbers(r["lines"])
        self.assertGreater(len(lines), 2)
        self.assertEqual(sum(lines[0::2]), 17)
        self.assertTrue(all(n >= 1 for n in lines[0::2]), lines)
        self.assertEqual(numbers(r["first line"]), lines[:2])
        first = numbers(r["long word"])
        self.assertEqual(len(first), 2)
        self.assertTrue(1 <= first[0] < 10, first)

        # Drawn at 10@30, the baseline: ink inside the measured box.
        drawn = ink(r["drawn bytes"])
        self.assertTrue(drawn)
        xs, ys = [p[0] for p in drawn], [p[1] for p in drawn]
        self.assertGreaterEqual(min(xs), 10 - 1)
        self.assertLess(max(xs), 10 + width + 1)
        self.assertGreaterEqual(min(ys), 30 - ascent)
        self.assertLess(max(ys), 30 + max(descent, 1))
        self.assertEqual(ink(r["drawn two-byte"]), drawn)
        letter = ink(r["drawn character"])
        self.assertTrue(letter)
        self.assertLessEqual(letter, drawn)
        self.assertLess(max(p[0] for p in letter), 10 + point(r["extent H"])[0] + 1)
        for label in ("drawn bytes", "drawn two-byte", "drawn character"):
            self.assertEqual(r[label + " answer"], "true", label)

        # Failures ({detail. code}, code -(kind + 1)).
        for label in ("stop past the end", "short table", "start 0", "description of 200 units"):
            self.assertEqual(r[label], "#(nil -4)", label)
        self.assertRegex(r["face of 40 units"], r"^#\(\S+ -\d+\)$")
        self.assertEqual(r["release"], "true")
        self.assertEqual((r["extent after release"], r["lines after release"]), ("#(nil -5)", "#(nil -5)"))

    def test_clipboard_text_both_ways_with_xclip(self):
        if not shutil.which("xclip"):
            self.skipTest("xclip is not installed (scripts/setup.sh installs it)")
        process = self.start_program("WinClipboardTest", {"LANG": "en_US.UTF-8"})
        lines = self.lines_until(process, "ready")
        # xclip serves the selection from a process of its own, which keeps
        # any pipe it was given open: it gets none.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input="from X café".encode(),
                       env=dict(os.environ, DISPLAY=self.screen.display), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        process.stdin.write(b"go\n")
        process.stdin.flush()
        lines += self.lines_until(process, "set")
        # The program's text reaches X; the program stays until it has.
        expected, deadline = "from quelmar é".encode(), time.monotonic() + 60
        while self.x("xclip", "-o", "-selection", "clipboard") != expected:
            if time.monotonic() > deadline:
                self.fail("the clipboard never held the program's text: %r" % lines)
            time.sleep(0.1)
        process.stdin.close()
        report = report_of("\n".join(self.finish(process, lines)))
        self.assertEqual(report["empty"], "nil")
        self.assertEqual(report["from X"], "#(%s)" % " ".join(str(b) for b in "from X café".encode("latin-1")))
        self.assertEqual(report["read back"], "#(%s)" % " ".join(str(b) for b in "from quelmar é".encode("latin-1")))

    def test_drag_driven_by_xdotool(self):
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is not installed (scripts/setup.sh installs it)")
        # The window the program opens lies under every position used.
        self.x("xdotool", "mousemove", "57", "133")
        process = self.start_program("WinDragTest")
        lines = self.lines_until(process, "press")
        self.x("xdotool", "mousedown", "1")
        process.stdin.close()
        self.x("xdotool", "mousemove", "118", "177")
        self.x("xdotool", "mouseup", "1")
        self.assertEqual(self.finish(process, lines), [
            # Grid 10 through 3 across, 10 through 0 down; no button: it ends at once.
            "935 at once: #(53@130 57@133)",
            "935 bad step: -1",
            "935 bad shape: -1",
            "936 too narrow: -1",
            # The corner: anchor plus the larger of size and minimum; the pointer is put there.
            "936 at once: #(150@140 150@140)",
            "press",
            "935 driven: #(123@177 118@177)",
        ])

    def test_printing_fails_cleanly_without_a_printer(self):
        report = self.run_program("WinPrintTest")
        expected = {"open": "#(nil -1)", "nil record": "#(nil -1)"}
        for number in (1201, 1203, 1204, 1205, 1206, 1207, 1208, 1209, 1210, 1211, 1212, 1213, 1214, 1216, 1217,
                       1218):
            # Kind 0 for a job that is not one; 1214 names it a bad receiver (kind 4).
            value = "#(nil -5)" if number == 1214 else "#(nil -1)"
            expected.update({"%d forged" % number: value, "%d short" % number: value})
        self.assertEqual(report, expected)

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
