"""Wrong receivers and arguments for the X11 drawing, pixmap, image, font and
cursor primitives, on a private Xvfb: every call fails with its failure value
or answers, and the engine neither crashes, reads past a body nor hangs (X
protocol errors are reported and survived)."""
import os
import subprocess
import tempfile
import unittest

from imagefile import build_image, primitive_probes
from qm import RUN, SOURCE
from xserver import Xvfb

HERE = os.path.dirname(os.path.abspath(__file__))

NUMBERS = {
    0: [971, 946, 950, 947, 1104, 1105, 996, 977, 980, 707, 708],
    1: [900, 901, 908, 978],
    2: [1111, 916, 985, 986, 987, 988, 989, 992, 993, 976],
    3: [1120, 973],
    4: [990, 991, 994, 995, 998, 974, 975],
    5: [957],
    6: [1100, 1101, 1102, 1103, 904],
}

# Failure values print as detail/code with code -(kind + 1).
DISPLAY_ROW = "(nil/-5 nil/-5 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-5 nil/-5 nil/-5 nil/-5 nil/-5 nil/-1 nil/-1 )"
DRAWABLE_ROW = "(nil/-1 nil/-1 nil/-1 nil/-1 )"
CURSOR_ROW = "(nil/-1 nil/-1 )"


def state_row(detail):
    """Every graphics-state primitive on a receiver that fails to decode."""
    d = "%s/-5" % detail
    return "(" + " ".join([d] * 15) + " )"


EXPECTED = {
    "pixmaps": "(nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-3 nil/-3 true nil/-1 nil/-1 )",
    "reading": "(nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 #(#() nil) nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 #(#() nil) nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 #(#(#(0 0 20 20)) nil) nil/-1 nil/-1 )",
    "screen": "(nil/-4 nil/-4 nil/-4 nil/-4 nil nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil nil )",
    "cursors": "(true nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 nil/-1 false false nil/-1 nil/-1 )",
    "lines": "(1/-4 2/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 GraphicsContext GraphicsContext GraphicsContext )",
    "rectangles": "(GraphicsContext GraphicsContext 2/-4 1/-4 1/-4 2/-4 GraphicsContext GraphicsContext 2/-4 )",
    "arcs": "(3/-4 4/-4 nil/-4 nil/-4 GraphicsContext GraphicsContext GraphicsContext 4/-4 2/-4 GraphicsContext GraphicsContext )",
    "masks": "(1/-4 1/-4 1/-4 2/-4 2/-4 GraphicsContext 1/-4 3/-4 4/-4 nil/-5 4/-4 #() )",
    "copies": "(1/-4 2/-4 2/-4 3/-4 4/-4 #() nil/-1 nil/-1 #() #(#(0 0 4 4)) #(#(0 0 4 4)) )",
    "images": "(1/-4 1/-4 1/-4 1/-4 1/-4 1/-4 1/-4 1/-4 1/-4 1/-4 1/-4 GraphicsContext GraphicsContext 2/-4 2/-4 GraphicsContext 2/-4 3/-4 4/-4 1/-4 nil/-1 1/-4 2/-4 GraphicsContext )",
    "text": "(nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 GraphicsContext nil/-4 nil/-4 GraphicsContext nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 GraphicsContext )",
    "fonts": "(nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 Font Font #(6 6) nil/-4 nil/-4 nil/-4 nil/-4 nil/-4 Point nil/-4 Point nil/-4 )",
    "font names": "(nil/-4 nil/-4 nil/-4 nil/-4 nil/-11 3 nil/-4 nil/-4 nil/-4 nil/-11 true nil/-5 true )",
}


def program():
    with open(os.path.join(HERE, "gfx", "checks.st")) as f:
        text = f.read()
    return text + "\n!Object methodsFor: 'probes'!\n" + primitive_probes("x", NUMBERS) + "\n! !\n"


def answers(out):
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


class PrimitiveChecks(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not RUN:
            raise unittest.SkipTest("QUELMAR_RUN is not set (run through ctest)")
        cls.tmp = tempfile.TemporaryDirectory()
        source = os.path.join(cls.tmp.name, "checks.st")
        with open(source, "w") as f:
            f.write(program())
        cls.image = os.path.join(cls.tmp.name, "checks.im")
        build_image("kernel %s\nsource %s\nstart X11Checks\n" % (os.path.join(SOURCE, "image", "kernel"), source),
                    cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_checks(self, screen):
        with Xvfb(screen) as server:
            env = {k: v for k, v in os.environ.items() if k != "XMODIFIERS"}
            try:
                done = subprocess.run([RUN, "-gui", "-noherald", self.image, server.display], cwd=self.tmp.name,
                                      capture_output=True, timeout=600, env=env)
            except subprocess.TimeoutExpired as e:
                raise AssertionError("the engine hangs after:\n" + (e.stdout or b"").decode("latin-1")[-3000:])
        out = done.stdout.decode("latin-1")
        self.assertEqual((done.returncode, out.splitlines()[-1:]), (0, ["end"]),
                         out + done.stderr.decode("latin-1"))
        return answers(out), out

    def test_wrong_receivers_and_arguments(self):
        got, out = self.run_checks("320x200x24")
        rows = {"display": (10, DISPLAY_ROW), "drawable": (10, DRAWABLE_ROW), "cursor": (6, CURSOR_ROW)}
        for label, (count, row) in rows.items():
            for i in range(1, count + 1):
                self.assertEqual(got.pop("%s %d" % (label, i)), row, "%s %d" % (label, i))
        for i, detail in enumerate(["nil", "nil", "nil", "nil", "1", "1", "1", "1", "1", "1"], 1):
            self.assertEqual(got.pop("state %d" % i), state_row(detail), "state %d" % i)
        for i in range(1, 9):
            self.assertEqual(got.pop("font %d" % i), "(nil/-5 nil/-5 nil/-5 nil/-5 )", "font %d" % i)
        self.assertEqual(got, EXPECTED)
        # The copy from a window into a 1-bit pixmap was refused by the
        # server: reported, and its exposures not waited for.
        self.assertRegex(out, r"Major:\s+62 \(X_CopyArea\)\s+Minor:\s+0\s+XID:\s+\S+\s+Error:\s+BadMatch")


if __name__ == "__main__":
    unittest.main()
