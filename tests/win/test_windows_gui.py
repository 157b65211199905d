"""The Windows program's windows and input under wine on a private Xvfb: the
driver program of the X11 tests (tests/e2e/guidriver.st) opens a window, and
xdotool's clicks and keys must arrive as the same input events (kind,
ModifierWord or button, key, unmodified key) as in the X11 build."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import guidriver  # noqa: E402
from imagefile import build_image  # noqa: E402
from test_windows_program import CONSOLE_EXE, EXE, OBJDUMP, headers  # noqa: E402
import winexec  # noqa: E402


def imports_of(dll):
    """The names the program imports from one DLL."""
    names, inside = set(), False
    for line in headers().splitlines():
        if "DLL Name:" in line:
            inside = line.split(":", 1)[1].strip().lower() == dll
        elif inside and line.strip() and line.strip()[0].isdigit():
            parts = line.split()
            if len(parts) >= 2:
                names.add(parts[-1])
    return names


class GuiLinked(unittest.TestCase):
    """Without running it: the GUI core is in the program and calls the
    system the way its design says."""

    def test_window_procedures_and_registrar_are_linked(self):
        import re
        import subprocess
        symbols = subprocess.run([OBJDUMP, "-t", EXE], check=True, capture_output=True, text=True).stdout
        # Window procedures are stdcall (four arguments, 16 bytes).
        for name in ("_windowProc@16", "_popupWindowProc@16", "_commandWindowProc@16", "_startCommandWindowThread",
                     "_initWindowPrimitives", "_registerHandle", "_releaseRegisteredHandles", "_pdSizeOfEvent"):
            self.assertTrue(re.search(r"\s%s$" % re.escape(name), symbols, re.M), name)

    def test_windows_are_made_and_driven_through_the_gui_thread(self):
        user32 = imports_of("user32.dll")
        for name in ("CreateWindowExW", "SendMessageW", "SendMessageTimeoutW", "AttachThreadInput", "GetMessageW",
                     "DispatchMessageW", "DestroyWindow", "AdjustWindowRectEx", "GetKeyState"):
            self.assertIn(name, user32)


class WineDriver(guidriver.Driver):
    """The driver under wine: a command's answer may take longer to come
    (the engine starts and works under wine and qemu on a loaded machine)."""

    def next_line(self, timeout=300):
        return super().next_line(timeout)

    def wait_event(self, predicate, timeout=300):
        return super().wait_event(predicate, timeout)


class WineDriverCase(unittest.TestCase):
    """Runs the X11 tests' driver program (tests/e2e/guidriver.st) with the
    console program under wine, on the process's shared display."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "driver.im")
        build_image("kernel %s\nsource %s\nsource %s\nstart WinGuiDriver\n" % (
            os.path.join(SOURCE, "image", "kernel"), os.path.join(SOURCE, "tests", "e2e", "guidriver.st"),
            os.path.join(HERE, "gfx", "windriver.st")), cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is not installed (scripts/setup.sh installs it)")
        self.screen = winexec.shared(self)
        # The driver starts the engine through a launcher: this one runs the
        # console program under wine on the shared display, its commands
        # passed through a file.
        guidriver.RUN = self.screen.launcher(os.path.join(self.tmp.name, "wine-quelmar"), CONSOLE_EXE,
                                             commands=True)

    def driver(self, **options):
        d = WineDriver(self.image, self.screen.display, **options)
        self.addCleanup(d.kill)
        return d

    def x(self, *args):
        return self.screen.x(*args).decode()


class WindowsUnderWine(WineDriverCase):
    def test_window_opens_and_input_arrives_as_on_x11(self):
        d = self.driver()
        d.command("window main 10 20 200 100 2")
        d.command("map main")
        # The window is there for other clients (wine shows it as an X window).
        self.assertTrue(self.x("xdotool", "search", "--onlyvisible", "--name", ".").split())
        self.x("xdotool", "mousemove", "60", "70")
        d.wait_event(lambda w: w[0] == "5")
        # The rows where both builds give the same events.
        table = [
            (["key", "a"], [(1, 0, "c97", "0"), (2, 0, "c97", "0")]),
            (["key", "F1"], [(1, 0, "131104", "0"), (2, 0, "131104", "0")]),
            (["key", "Home"], [(1, 0, "131073", "0"), (2, 0, "131073", "0")]),
            (["key", "BackSpace"], [(1, 0, "c8", "0"), (2, 0, "c8", "0")]),
            (["key", "Delete"], [(1, 0, "c127", "0"), (2, 0, "c127", "0")]),
            (["click", "1"], [(3, 1, "1", "0"), (4, 1, "0", "0")]),
            (["click", "3"], [(3, 3, "4", "0"), (4, 3, "0", "0")]),
        ]
        for action, expected in table:
            with self.subTest(action=" ".join(action)):
                self.x("xdotool", *action)
                got = []
                while len(got) < len(expected):
                    w = d.wait_event(lambda w: w[0] in ("1", "2", "3", "4"))
                    got.append((int(w[0]), int(w[6]), w[7], w[8]))
                self.assertEqual(got, expected)
        self.assertEqual(d.quit(), 0)


if __name__ == "__main__":
    unittest.main()
