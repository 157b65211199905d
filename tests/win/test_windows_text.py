"""The Windows program's text, cursor, herald and printing side: what the
cross-built program links and carries, and (where wine can run it, on a
private Xvfb) the herald, the release identification, fonts measured from
the system and printing's error paths without a printer."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from test_windows_program import CONSOLE_EXE, EXE, OBJDUMP, headers
import winexec

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))


def imported_functions(exe=None):
    return set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", headers(exe), re.M))


class WindowsTextProgram(unittest.TestCase):
    def test_uses_the_system_for_shaping_printing_sound_and_cursors(self):
        functions = imported_functions()
        for name in ("ScriptItemize", "ScriptShape", "ScriptPlace", "ScriptCPtoX", "ScriptXtoCP", "ScriptBreak",
                     "ScriptFreeCache", "EnumFontFamiliesExW", "TextOutW", "TextOutA", "CreateFontIndirectW", "GetTextMetricsW",
                     "StartDocW", "SetAbortProc", "ResetDCW", "TabbedTextOutW", "PlaySoundW",
                     "CreateCursor", "SetCursorPos", "SetLayeredWindowAttributes", "GetAsyncKeyState",
                     "MsgWaitForMultipleObjects", "SetClipboardData", "GlobalSize"):
            self.assertIn(name, functions)

    def test_primitive_groups_and_herald_entries_are_linked(self):
        symbols = subprocess.run([OBJDUMP, "-t", EXE], check=True, capture_output=True, text=True).stdout
        for name in ("_initFontPrims", "_initCursorPrims", "_initPrintPrims", "_pdTearDownHerald",
                     "_pdHeraldScreenWindows", "_initAnimationPrims", "_animationOverlayExists",
                     "_currentCursorHandle",
                     "_pdGetSelection", "_pdSetSelection", "_makeImageBitmap", "_imageGeometry",
                     "_initTextDrawingPrims", "_createFontFromDescription", "_layoutLines", "_buildCursorPlanes"):
            self.assertTrue(re.search(r"\s%s$" % name, symbols, re.M), name)

    def test_carries_the_herald_class_and_the_report_title(self):
        with open(EXE, "rb") as f:
            data = f.read()
        for text in ("KLORH", "Release identification codes", "PostScript Output", "PRINTER OUTPUT"):
            self.assertIn(text.encode("utf-16-le"), data, text)
        self.assertIn(b"Release Identification:", data)


PRINTING = r"""
Object subclass: #PrintProgram
	instanceVariableNames: 'job name'
	classVariableNames: ''
	package: 'Test'!

!PrintProgram methodsFor: 'primitives'!
job: anObject
	job := anObject
!
name: aString
	name := aString
!
open
	<primitive: 1200 error: ec>
	^ec
!
metrics
	<primitive: 1204 error: ec>
	^ec
!
release
	<primitive: 1203 error: ec>
	^ec
!
printText
	<primitive: 1612 error: ec>
	^ec
!
printPostScript
	<primitive: 1611 error: ec>
	^ec
! !

!PrintProgram class methodsFor: 'running'!
show: label value: anObject
	Transcript show: label; show: ': '; print: anObject; cr
!
start
	self show: 'open' value: self new open.
	self show: 'forged job' value: (self new job: (ByteArray new: 32); metrics).
	self show: 'release forged' value: (self new job: (ByteArray new: 32); release).
	self show: 'missing drive' value: (self new job: 'Q:\nothing.txt'; printText).
	self show: 'postscript missing drive' value: (self new job: 'Q:\nothing.ps'; printPostScript)
! !
"""


HERE = os.path.dirname(os.path.abspath(__file__))
# Failure values are {detail. code}, code -(kind + 1).
CURSOR_REPORT = {
    "window": "true", "one wider": "#(nil -1)", "hot x nil": "#(3 -4)", "hot y nil": "#(4 -4)",
    "no handle": "#(nil -1)", "mask of another size": "#(nil -1)", "two bits a pixel": "#(nil -1)",
    "made": "true", "current": "true", "named on": "true", "named": "true", "unknown name": "true",
    "free": "true", "free again": "true", "current after free": "true", "id nil": "#(nil -1)",
    "free id nil": "#(nil -1)",
}


class CursorProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from imagefile import build_image
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "wincursor.im")
        build_image("kernel %s\nsource %s\nstart CursorTest\n" % (
            os.path.join(HERE, "..", "..", "image", "kernel"), os.path.join(HERE, "gfx", "wincursor.st")), cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_cursor_program_builds(self):
        self.assertTrue(os.path.getsize(self.image) > 0)

    def test_cursors_on_a_window_under_wine(self):
        done = winexec.shared(self).run(CONSOLE_EXE, "-noherald", os.path.basename(self.image), cwd=self.tmp.name)
        report = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
        for key, value in CURSOR_REPORT.items():
            self.assertEqual(report.get(key), value, key)
        # The system's cursor size, found by probing: the largest image it
        # takes, one wider is refused.
        self.assertTrue(16 <= int(report["largest"]) <= 256, report.get("largest"))
        self.assertEqual(done.returncode, 0)


class TextUnderWine(unittest.TestCase):
    """Needs wine, Xvfb and the image builder; no printer is installed."""

    def run_engine(self, *args, cwd=None):
        return winexec.shared(self).run(CONSOLE_EXE, *args, cwd=cwd)

    def test_release_identification_on_the_console(self):
        from test_windows_program import DEFAULT_IMAGE
        done = self.run_engine("-v", winexec.windows_name(DEFAULT_IMAGE))
        self.assertEqual(done.returncode, 0)
        self.assertIn("\nRelease Identification:\n\tVM   version:", done.stdout)

    def test_herald_without_picture_and_with_a_bad_one(self):
        # The herald comes and goes; a file that is not a picture leaves it
        # without a picture and without the missing-file line.
        from test_windows_program import DEFAULT_IMAGE
        with tempfile.TemporaryDirectory() as directory:
            bad = os.path.join(directory, "bad.bmp")
            with open(bad, "wb") as f:
                f.write(b"XM" + bytes(100))
            for logo in ("none", "NONE", bad, os.path.join(directory, "missing.bmp")):
                done = self.run_engine("-logo", winexec.windows_name(logo) if "/" in logo else logo, "-nosound",
                                       winexec.windows_name(DEFAULT_IMAGE))
                self.assertEqual(done.stdout.split(), ["55"], logo)

    def test_printing_fails_cleanly_without_a_printer(self):
        from imagefile import program_image
        with tempfile.TemporaryDirectory() as directory:
            image = program_image(directory, PRINTING, "PrintProgram")
            done = self.run_engine(os.path.basename(image), cwd=directory)
            lines = done.stdout.splitlines()
            # Every line is reached: no primitive took the engine down.
            self.assertEqual([line.split(":")[0] for line in lines],
                             ["open", "forged job", "release forged", "missing drive", "postscript missing drive"])
            self.assertFalse(lines[0].startswith("open: #["), lines[0])  # no job without a printer
            self.assertEqual(done.returncode, 0)


if __name__ == "__main__":
    unittest.main()
