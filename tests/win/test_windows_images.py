"""Images, cursors and the herald window of the Windows program. Here: what
the cross-built program links and imports. Under wine on a private Xvfb
(through winrun where 32-bit code is emulated): images put on pixmaps
and read back exactly (winimage.st), a cursor made current on a window and
read back from the X server, and the herald window shown at start-up and
torn down by the first window."""
import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from imagefile import build_image  # noqa: E402
from test_windows_gui import WineDriverCase  # noqa: E402
from test_windows_program import CONSOLE_EXE, EXE, OBJDUMP, headers  # noqa: E402
import winexec  # noqa: E402

WHITE, BLACK, RED, GREEN, BLUE = 0xFFFFFF, 0x000000, 0x0000FF, 0x00FF00, 0xFF0000
SIDE_W, SIDE_H = 16, 8

# Failure values are {detail. code}, code -(kind + 1).
FAILURES = {
    "position of floats": "#(2 -4)", "bits one byte short": "#(nil -1)", "bitmap pixel negative": "#(2 -4)",
    "bitmap position nil": "#(4 -4)", "image on a bad drawable": "#(1 -5)", "print without a job": "#(nil -1)",
    "print negative colour": "#(2 -4)",
}


def pixels(report_line):
    """{(x, y): 16r00BBGGRR} of a 16 by 8 pixmap read as 32-bit pixels."""
    data = [int(v) for v in report_line.split()]
    assert len(data) == SIDE_W * SIDE_H * 4, len(data)
    return {(i % SIDE_W, i // SIDE_W): int.from_bytes(bytes(data[4 * i:4 * i + 4]), "big")
            for i in range(SIDE_W * SIDE_H)}


def on_white(placed):
    picture = {(x, y): WHITE for x in range(SIDE_W) for y in range(SIDE_H)}
    picture.update(placed)
    return picture


def image_at(x0, y0):
    rows = [[RED, GREEN, BLUE, 0x563412], [WHITE, BLACK, 0x808080, 0x030201]]
    return on_white({(x0 + i, y0 + j): c for j, row in enumerate(rows) for i, c in enumerate(row)})


def bitmap_at(x0, y0):
    rows = ["1010010110", "0000000001"]
    return on_white({(x0 + i, y0 + j): RED if bit == "1" else GREEN
                     for j, row in enumerate(rows) for i, bit in enumerate(row)})


class ImagesAreLinkedIn(unittest.TestCase):
    def test_image_display_and_selection_entries_and_their_imports(self):
        symbols = subprocess.run([OBJDUMP, "-t", EXE], check=True, capture_output=True, text=True).stdout
        for name in ("_initImagePrims", "_primPrintImage", "_primPrintBitmap", "_printJobDeviceContext",
                     "_initGUIPrimitives", "_initGenericGuiPrimitives", "_pdInitWindow", "_terminateWindowSystem",
                     "_currentCursorHandle", "_forgetCursorIfCurrent", "_animationOverlayExists"):
            self.assertTrue(re.search(r"\s%s$" % name, symbols, re.M), name)
        text = headers()
        imports = text[text.index("The Import Tables"):]
        for name in ("SetDIBits", "StretchDIBits", "BitBlt", "DPtoLP", "CreateBitmapIndirect", "RealizePalette",
                     "MessageBeep", "SetCursor"):
            self.assertRegex(imports, r"\s%s\n" % name)


class WindowsImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "winimage.im")
        build_image("kernel %s\nsource %s\nsource %s\nstart WinImageTest\n" % (
            os.path.join(HERE, "..", "..", "image", "kernel"), os.path.join(HERE, "gfx", "windraw.st"),
            os.path.join(HERE, "gfx", "winimage.st")), cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_image_program_builds(self):
        self.assertTrue(os.path.getsize(self.image) > 0)

    def test_images_put_and_read_back_under_wine(self):
        done = winexec.shared(self).run(CONSOLE_EXE, os.path.basename(self.image), cwd=self.tmp.name)
        report = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
        for label in ("32 bits", "translated", "16 bits", "bitmap"):
            self.assertEqual(report.get(label), "ok", label)
            self.assertEqual(report.get(label + " unchanged"), "true", label)
        self.assertEqual(pixels(report["32 bits pixels"]), image_at(2, 3))
        self.assertEqual(pixels(report["translated pixels"]), image_at(3, 1))
        # Only the ten columns of the image, not the 32 of its rows.
        self.assertEqual(pixels(report["bitmap pixels"]), bitmap_at(1, 1))
        # 15-bit colours widened by the system: each channel full or empty.
        drawn = pixels(report["16 bits pixels"])
        for x, shift in ((0, 0), (1, 8), (2, 16)):
            channels = [(drawn[(x, 0)] >> s) & 0xFF for s in (0, 8, 16)]
            self.assertGreaterEqual(channels[shift // 8], 0xF0, x)
            self.assertEqual(sum(channels) - channels[shift // 8], 0, x)
        for label, value in FAILURES.items():
            self.assertEqual(report.get(label), value, label)
        self.assertEqual(done.returncode, 0)


def cursor_image(display):
    """(width, height, [ARGB]) of the pointer's cursor, from the X server."""
    x11 = ctypes.util.find_library("X11")
    fixes = ctypes.util.find_library("Xfixes")
    if not x11 or not fixes:
        raise unittest.SkipTest("libX11 or libXfixes is missing")
    x11, fixes = ctypes.CDLL(x11), ctypes.CDLL(fixes)

    class CursorImage(ctypes.Structure):
        _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                    ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                    ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                    ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]

    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    fixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    fixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    try:
        found = fixes.XFixesGetCursorImage(connection)
        if not found:
            return 0, 0, []
        image = found.contents
        argb = [image.pixels[i] & 0xFFFFFFFF for i in range(image.width * image.height)]
        size = (image.width, image.height)
        x11.XFree(found)
        return size[0], size[1], argb
    finally:
        x11.XCloseDisplay(connection)


def striped(width, height, argb):
    """Whether the top left 16 by 16 pixels are the driver's stripes: odd
    columns opaque black (mask and image bits 1), even ones transparent."""
    if width < 16 or height < 16:
        return False
    for y in range(16):
        for x in range(16):
            pixel = argb[y * width + x]
            if x % 2 and pixel != 0xFF000000:
                return False
            if not x % 2 and pixel >> 24:
                return False
    return True


def wait_for(condition, seconds=60):
    """Polls until the condition holds (generously: the machine may be
    loaded); answers whether it did."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


class CursorAndHeraldUnderWine(WineDriverCase):
    """The X11 tests' driver program (tests/e2e/guidriver.st) under wine."""

    def visible_named(self, name):
        return set(self.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name)).split())

    def herald_repaints(self, window):
        """The herald paints its text, and paints it again after another
        window covered it: its thread answers its messages."""
        from xserver import RawClient
        geometry = dict(line.split("=") for line in self.x("xdotool", "getwindowgeometry", "--shell", window).split())
        box = [int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]
        client = RawClient(self.screen.display)
        self.addCleanup(client.close)
        shown = []

        def painted():
            now = client.screen_pixels(*box)
            steady = bool(shown) and now == shown[-1]
            shown.append(now)
            dark = sum(1 for v in now.values() if all((v >> shift) & 0xFF < 0x80 for shift in (0, 8, 16)))
            return steady and 0 < dark < len(now) // 2

        self.assertTrue(wait_for(painted), "the herald never painted its text")
        before = shown[-1]
        cover = client.cover(*box)
        self.assertEqual(set(client.screen_pixels(*box).values()), {0})
        client.uncover(cover)
        self.assertTrue(wait_for(lambda: client.screen_pixels(*box) == before), "the herald did not paint again")

    def test_cursor_made_current_is_shown_over_the_window(self):
        d = self.driver()
        d.command("window main 10 20 200 100 2")
        d.command("map main")
        self.assertEqual(d.command("cursor 16 16 16 16"), ["ok"])
        self.assertEqual(d.command("cursorCurrent"), ["ok"])
        self.x("xdotool", "mousemove", "60", "70")
        self.assertTrue(wait_for(lambda: striped(*cursor_image(self.screen.display))))
        self.assertEqual(d.command("cursorFree"), ["ok"])
        self.assertEqual(d.quit(), 0)

    def test_herald_is_shown_until_the_first_window(self):
        d = self.driver(args=("-logo", "none", "-nosound"), herald=True)
        title = os.path.splitext(os.path.basename(CONSOLE_EXE))[0]
        self.assertTrue(wait_for(lambda: self.visible_named(title)), "no herald window")
        self.herald_repaints(self.visible_named(title).pop())
        d.command("window main 10 20 200 100 2")  # created hidden: the herald goes
        self.assertTrue(wait_for(lambda: not self.visible_named(title)), "the herald stayed")
        self.assertEqual(d.quit(), 0)


if __name__ == "__main__":
    unittest.main()
