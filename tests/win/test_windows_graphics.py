"""Drawing of the Windows program under wine on a private Xvfb: an image
draws lines, rectangles, polygons and arcs on pixmaps, with clip, translation
and scale, reads the pixels back and reports them; the test compares them
with a model of each shape (arcs, whose pixels are the rasterizer's, by their
properties), checks the failure values of bad calls and captures the screen.
The image is built on every run; the program runs only where wine can."""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from imagefile import build_image  # noqa: E402
from test_windows_program import CONSOLE_EXE, EXE, headers  # noqa: E402
import winexec  # noqa: E402

WIDTH, HEIGHT = 32, 24
WHITE, RED, GREEN, BLUE, GREY, YELLOW = 0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000, 0x808080, 0x00FFFF

# Failure values are {detail. code}, code -(kind + 1).
EXPECTED = {
    "949": "MS-Windows", "1120": str(-0xC0C0C0),
    "line width 3": "#(6 -5)", "dashed width 2": "#(6 -5)", "scale 0": "#(15 -5)",
    "pattern 0 wide": "#(10 -5)", "translation float": "#(11 -5)", "state of 15 slots": "#(nil -5)",
    "polygon of numbers": "#(nil -5)", "fill arc negative": "#(nil -1)", "arc negative": "true",
    "line out of range": "#(nil -1)", "read start 0": "#(6 -4)", "read one byte short": "#(nil -1)",
    "read exactly": "#(#() nil)", "read past the edge": "#(nil -1)", "free": "true", "free again": "#(nil -1)",
    "font of a bitmap": "#(9 -5)", "its pixmap": "untouched",
    # A display of more than 8 bits a pixel: red in the low byte.
    "930": "true", "996": "#(1 #(0 255 8 255 16 255))", "996 without a handle": "#(nil -1)",
    "monitors": "1", "capture": "#(#() nil)", "capture past the screen": "#(nil -1)",
}


def rect(left, top, right, bottom):
    """The pixels of an inclusive rectangle."""
    return {(x, y) for x in range(left, right + 1) for y in range(top, bottom + 1)}


def outline(left, top, right, bottom):
    return {(x, y) for (x, y) in rect(left, top, right, bottom) if x in (left, right) or y in (top, bottom)}


# Exact shapes: the pixels painted, in one colour, on white.
EXACT = {
    "line": (RED, {(x, 1) for x in range(1, 11)}),  # the last pixel too
    "diagonal": (RED, {(1 + i, 3 + i) for i in range(6)}),
    "translated fill": (GREEN, rect(12, 8, 15, 10)),
    "clipped fill": (BLUE, rect(20, 2, 24, 6)),
    "rectangle": (GREY, outline(2, 12, 7, 16)),
    "polygon": (YELLOW, rect(26, 17, 29, 20)),
    "polyline": (RED, {(x, 10) for x in range(20, 26)} | {(25, 11), (25, 12)}),
    "scaled translation": (BLUE, rect(5, 4, 7, 6)),  # translation 10 at scale 2 is 5
}


def pixels(report_line):
    """{(x, y): colour} from the reported bytes: rows top-down, four bytes a
    pixel holding the colour value 16r00BBGGRR most significant byte first."""
    data = [int(v) for v in report_line.split()]
    assert len(data) == WIDTH * HEIGHT * 4, len(data)
    return {(i % WIDTH, i // WIDTH): int.from_bytes(bytes(data[4 * i:4 * i + 4]), "big")
            for i in range(WIDTH * HEIGHT)}


def painted(picture):
    return {p: c for p, c in picture.items() if c != WHITE}


class DrawingIsLinkedIn(unittest.TestCase):
    def test_gdi_imports_and_drawing_entries(self):
        text = headers()
        imports = text[text.index("The Import Tables"):]
        for name in ("Polyline", "Polygon", "Arc", "Pie", "Ellipse", "PatBlt", "StretchBlt", "GetDIBits",
                     "CreatePen", "IntersectClipRect", "ExcludeClipRect", "SetBitmapDimensionEx", "CreateRectRgn",
                     "SetClipboardData", "EnumDisplayMonitors", "GdiFlush"):
            self.assertRegex(imports, r"\s%s\n" % name)
        for name in ("installGdiState", "releaseGdiState", "initGCPrims", "initCanvasPixmapPrims",
                     "releaseCachedWindowDC", "buildWinPoints", "unpackPatternBitmap", "obscuredWindowRegion"):
            self.assertRegex(text, r"\]\s+%s\b" % name)


class WindowsGraphics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "windraw.im")
        build_image("kernel %s\nsource %s\nstart WinDrawTest\n" % (
            os.path.join(HERE, "..", "..", "image", "kernel"), os.path.join(HERE, "gfx", "windraw.st")), cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_drawing_program_builds(self):
        self.assertTrue(os.path.getsize(self.image) > 0)

    def test_shapes_failures_and_capture_under_wine(self):
        done = winexec.shared(self).run(CONSOLE_EXE, os.path.basename(self.image), cwd=self.tmp.name)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        report = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
        for key, value in EXPECTED.items():
            self.assertEqual(report.get(key), value, key)
        for name, (colour, where) in EXACT.items():
            self.assertEqual(painted(pixels(report[name])), {p: colour for p in where}, name)

        # The same drawing on a window, read back from the screen.
        self.assertEqual(painted(pixels(report["window"])),
                         {**{(x, 1): RED for x in range(1, 11)}, **{p: BLUE for p in rect(20, 2, 24, 6)}})

        ellipse = painted(pixels(report["ellipse"]))
        self.assertTrue(ellipse)
        self.assertEqual(ellipse, painted(pixels(report["ellipse twice round"])))
        self.assertTrue(all(4 <= x <= 24 and 4 <= y <= 18 for (x, y) in ellipse))
        self.assertNotIn((14, 11), ellipse)  # an outline: the inside stays white
        # A quarter from three o'clock clockwise to six o'clock: the lower right.
        quarter = painted(pixels(report["quarter"]))
        self.assertTrue(quarter)
        self.assertTrue(all(x >= 13 and y >= 10 for (x, y) in quarter), sorted(quarter))
        pie = painted(pixels(report["pie"]))
        self.assertIn((17, 13), pie)
        self.assertTrue(all(13 <= x <= 24 and 10 <= y <= 18 for (x, y) in pie), sorted(pie))
        self.assertEqual(set(pie.values()), {GREEN})
        # Translated by (3, 2): the ellipse's top runs through the clip box.
        clipped = painted(pixels(report["clipped translated arc"]))
        self.assertTrue(clipped)
        self.assertTrue(all(8 <= x <= 15 and 4 <= y <= 11 for (x, y) in clipped), sorted(clipped))


def read_ppm(path):
    with open(path, "rb") as f:
        _, width, height, _, data = f.read().split(maxsplit=4)
    return int(width), int(height), data


def inside(box, point):
    left, top, right, bottom = box
    return left <= point[0] <= right and top <= point[1] <= bottom


# Where the Windows picture of the shapes example may differ from the X11
# one: the text line, which it leaves out (X11 draws it with the server's
# 'fixed' font), and the two filled arcs, whose edge pixels are each
# rasterizer's own.
TEXT_BAND = (0, 98, 79, 119)
ARCS = (140, 8, 190, 52)


class ExamplesUnderWine(unittest.TestCase):
    """The examples of image/examples on the Windows GUI program."""

    def setUp(self):
        self.screen = winexec.shared(self)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_shapes_picture_is_the_x11_picture(self):
        # The kernel's graphics classes are the X11 forms, so the drawing
        # is made by gfx/winshapes.st with the Windows forms of the same
        # primitives; the X11 engine's picture is tests/e2e/golden.
        build_image("kernel %s\nsource %s\nsource %s\nsource %s\nstart WinShapes\n" % (
            os.path.join(SOURCE, "image", "kernel"), os.path.join(HERE, "gfx", "windraw.st"),
            os.path.join(HERE, "gfx", "winimage.st"), os.path.join(HERE, "gfx", "winshapes.st")),
            os.path.join(self.tmp.name, "shapes.im"))
        done = self.screen.run(EXE, "-noherald", "shapes.im", cwd=self.tmp.name)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        width, height, windows = read_ppm(os.path.join(self.tmp.name, "shapes.ppm"))
        self.assertEqual((width, height), (200, 120))
        _, _, x11 = read_ppm(os.path.join(SOURCE, "tests", "e2e", "golden", "x11-shapes.ppm"))
        pixel = {}
        for name, data in (("windows", windows), ("x11", x11)):
            pixel[name] = {(i % width, i // width): data[3 * i:3 * i + 3] for i in range(width * height)}
        differing = [p for p in pixel["x11"] if pixel["x11"][p] != pixel["windows"][p]]
        # Exact everywhere else: fills, the thin lines, the polygon, the clipped image.
        self.assertEqual([p for p in differing if not inside(TEXT_BAND, p) and not inside(ARCS, p)], [])
        arc_pixels = [p for p in pixel["x11"] if inside(ARCS, p)]
        self.assertLess(sum(1 for p in differing if inside(ARCS, p)), len(arc_pixels) // 8)
        colours = {pixel["windows"][p] for p in arc_pixels}
        self.assertLessEqual({bytes([20, 160, 60]), bytes([240, 180, 0])}, colours)

    def test_window_example_types_and_copies(self):
        # image/examples/window.st itself: a window, keys printed, the typed
        # text put on the clipboard by Return, Escape ends it.
        build_image("kernel %s\nsource %s\nstart WindowExample\n" % (
            os.path.join(SOURCE, "image", "kernel"), os.path.join(SOURCE, "image", "examples", "window.st")),
            os.path.join(self.tmp.name, "window.im"))
        process = self.screen.start(EXE, "-noherald", "window.im", cwd=self.tmp.name, stdin=subprocess.DEVNULL,
                                    text=False)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(raw.decode("latin-1").rstrip("\n")) for raw in process.stdout]
                         + [lines.put(None)], daemon=True).start()
        deadline = time.monotonic() + 300
        while not self.screen.x("xdotool", "search", "--onlyvisible", "--name", "^Type here$").split():
            self.assertLess(time.monotonic(), deadline, "no window")
            self.assertIsNone(process.poll(), "the program ended")
            time.sleep(0.5)
        # Keys reach the window once it is active, which a click inside makes
        # it (there is no window manager); until the first key is seen, each
        # try clicks again.
        printed = []
        for key, echo in (("h", "key $h"), ("i", "key $i"), ("Return", "key $\r"), ("Escape", "key $\x1b")):
            for _ in range(10):
                if key == "h" and not printed:
                    self.screen.x("xdotool", "mousemove", "200", "180", "click", "1")
                self.screen.x("xdotool", "key", key)
                try:
                    while True:
                        line = lines.get(timeout=30)
                        self.assertIsNotNone(line, printed)
                        printed.append(line)
                        if line.startswith(echo):
                            break
                    break
                except queue.Empty:
                    self.assertEqual(printed, [], "a key was lost after the window took keys")
            else:
                self.fail("the window never took keys")
        while (line := lines.get(timeout=300)) is not None:
            printed.append(line)
        self.assertEqual(process.wait(timeout=60), 0)
        self.assertEqual(printed, ["key $h modifiers 0", "key $i modifiers 0", "key $\r modifiers 0", "copied 'hi'",
                                   "key $\x1b modifiers 0", "bye"])


if __name__ == "__main__":
    unittest.main()
