"""Printing from the console program under wine, to a file: a printer made
for the test (wine's PostScript driver reading tests/win/qmtest.ppd,
installed by qmwinprinter.exe in a wine session of the test's own) takes
the jobs, and wine's spooler hands each to a shell command that keeps it as
a file. The program (tests/win/gfx/winprint.st) prints a page drawn through
a graphics state, a text file in pages and a PostScript file; the test
reads the PostScript that reached the printer."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from imagefile import build_image  # noqa: E402
from test_windows_program import CONSOLE_EXE  # noqa: E402
import winexec  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PRINTER_SETUP = os.path.join(os.path.dirname(CONSOLE_EXE), "qmwinprinter.exe")
PPD = os.path.join(HERE, "qmtest.ppd")
PRINTER = "Quelmar Test Printer"

# Two pages: the form feed ends the first.
TEXT_FILE = "first page\nSTILL ONE\n\fSECOND\n"
POSTSCRIPT_FILE = "%!PS\n/Courier findfont 12 scalefont setfont\n72 72 moveto (passed through) show\nshowpage\n"


def windows_name(path):
    return "Z:" + path.replace("/", "\\")


def shown_text(page):
    """The runs of text a page of wine's PostScript shows, each from its
    moveto: glyph by glyph (/Q glyphshow) or as strings ((text) show)."""
    runs = []
    for part in re.split(r"^-?\d+ -?\d+ moveto$", page, flags=re.M):
        found = []
        for glyph, string in re.findall(r"^/(\w+) glyphshow$|\(((?:[^()\\]|\\.)*)\) show", part, re.M):
            found.append(string if not glyph else " " if glyph == "space" else glyph if len(glyph) == 1 else "?")
        if found:
            runs.append("".join(found))
    return runs


def pages(job):
    """The text of each page of a job, split at its %%Page comments."""
    return re.split(r"^%%Page: .*$", job, flags=re.M)[1:]


class PrintingUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.jobs_dir = os.path.join(cls.dir, "jobs")
        os.mkdir(cls.jobs_dir)
        build_image("kernel %s\nsource %s\nstart WinPrintTest\n"
                    % (os.path.join(HERE, "..", "..", "image", "kernel"), os.path.join(HERE, "gfx", "winprint.st")),
                    os.path.join(cls.dir, "winprint.im"))
        with open(os.path.join(cls.dir, "pages.txt"), "w") as f:
            f.write(TEXT_FILE)
        with open(os.path.join(cls.dir, "page.ps"), "w") as f:
            f.write(POSTSCRIPT_FILE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        winexec.require(self)

    def test_a_page_a_text_file_and_a_postscript_file_reach_the_printer(self):
        # Each job becomes jobs/N.ps, numbered in the order they end.
        keep = ("|n=1; while [ -e %s/$n.ps ]; do n=$((n+1)); done; cat > %s/$n.ps.part && mv %s/$n.ps.part %s/$n.ps"
                % ((self.jobs_dir,) * 4))
        with winexec.Session() as session:
            setup = winexec.run(PRINTER_SETUP, PRINTER, windows_name(PPD), keep, cwd=self.dir,
                                session=session.directory)
            self.assertEqual(setup.returncode, 0, setup.stdout + setup.stderr)
            done = winexec.run(CONSOLE_EXE, "-noherald", "winprint.im", cwd=self.dir, session=session.directory)
        report = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for key, value in (("device", "'%s'" % PRINTER), ("document", "true"), ("page", "true"), ("box", "true"),
                           ("font", "true"), ("text", "true"), ("end page", "true"), ("end document", "true"),
                           ("release", "true"), ("text file", "#WinPrintFile"),
                           ("postscript file", "#WinPrintFile")):
            self.assertEqual(report.get(key), value, key + "\n" + done.stdout)
        # A4 at 300 dots an inch, portrait.
        metrics = report["metrics"].strip("#()").split()
        self.assertEqual(metrics[2:4] + metrics[7:], ["300", "300", "false"], report["metrics"])
        self.assertEqual(report["released"], "#(nil -1)")  # a released job is refused
        # and so is drawing through a copy of its record: the copy's source
        # state (argument 2) cannot be installed, detail 1
        self.assertEqual(report["stale page"], "#(#(2 1) -4)")

        jobs = []
        for n in (1, 2, 3):
            with open(os.path.join(self.jobs_dir, "%d.ps" % n), encoding="latin-1") as f:
                jobs.append(f.read())
        self.assertFalse(os.path.exists(os.path.join(self.jobs_dir, "4.ps")))
        document, text, passed = jobs

        # The page: its title, one page, the box and the text.
        self.assertIn("%%Title: Quelmar page", document)
        self.assertEqual(len(pages(document)), 1)
        self.assertEqual(shown_text(pages(document)[0]), ["QUELMAR"])
        # The box is 2 by 1 inches: 600 by 300 dots.
        box = re.search(r"(-?\d+) (-?\d+) moveto\n(-?\d+) 0 rlineto\n0 (-?\d+) rlineto\n(-?\d+) 0 rlineto\nclosepath",
                        pages(document)[0])
        self.assertTrue(box, pages(document)[0])
        width, height = abs(int(box.group(3))), abs(int(box.group(4)))
        self.assertLess(abs(width - 600), 12, box.group(0))
        self.assertLess(abs(height - 300), 6, box.group(0))

        # The text file: the form feed started the second page.
        self.assertIn("%%Title: PRINTER OUTPUT", text)
        self.assertEqual([shown_text(p) for p in pages(text)], [["first page", "STILL ONE"], ["SECOND"]])

        # The PostScript file: passed through unchanged, after initgraphics.
        self.assertIn("%%Title: PostScript Output", passed)
        self.assertIn("initgraphics\n" + POSTSCRIPT_FILE, passed)


if __name__ == "__main__":
    unittest.main()
