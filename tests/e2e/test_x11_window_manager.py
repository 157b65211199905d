"""Windows under a real reparenting window manager (openbox) on a private
Xvfb: position learning and _ZMT_WIN_OFFSETS, withdrawal, Motif hints,
iconifying and WM_TAKE_FOCUS, each checked against what the server shows
(xwininfo, xprop). Frame sizes come from the manager's _NET_FRAME_EXTENTS,
so that no theme or font is assumed."""
import os
import re
import shutil
import subprocess
import time
import unittest

from test_gui_windows import GuiCase
from xserver import RawClient

KIND_OFFSETS = 32  # _ZMT_WIN_OFFSETS: per kind 0-7, dx dy at map time, dx dy while mapped


class WindowManager(GuiCase):
    def setUp(self):
        if not shutil.which("openbox"):
            self.skipTest("openbox is not installed (scripts/setup.sh installs it)")
        super().setUp()

    def start_manager(self):
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(manager.wait, 30)
        self.addCleanup(manager.kill)
        self.until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.prop("-root", "_NET_SUPPORTING_WM_CHECK"),
                   "openbox did not start")

    def env(self):
        return dict(os.environ, DISPLAY=self.server.display)

    def until(self, condition, message, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, message)
            time.sleep(0.05)

    def prop(self, *args):
        return self.x("xprop", *args).decode()

    def info(self, wid, *args):
        return self.x("xwininfo", *args, "-id", str(wid)).decode()

    def position(self, wid):
        text = self.info(wid)
        return (int(re.search(r"Absolute upper-left X: +(-?\d+)", text).group(1)),
                int(re.search(r"Absolute upper-left Y: +(-?\d+)", text).group(1)))

    def extents(self, wid):
        """(left, right, top, bottom) of the manager's frame."""
        text = self.prop("-id", str(wid), "_NET_FRAME_EXTENTS")
        return tuple(int(v) for v in text.split("=")[1].split(","))

    def offsets(self):
        text = self.prop("-root", "_ZMT_WIN_OFFSETS")
        if "=" not in text:
            return None
        return [int(v, 16) for v in text.split("=")[1].split(",")]

    def test_position_learning_and_the_offsets_kept_on_the_root_window(self):
        self.start_manager()
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        self.assertIsNone(self.offsets())
        # First run: the frame lands where the client was asked to be; the
        # engine learns the decoration's offset, keeps it on the root window
        # and moves the window so that the client is at (100, 100).
        d = self.driver()
        wid = int(d.command("window main 100 100 200 100 2")[0])
        self.assertEqual(self.position(wid), (100, 100))
        d.command("map main")
        self.until(lambda: self.offsets() is not None, "nothing was learnt")
        left, _, top, _ = self.extents(wid)
        learnt = [0] * KIND_OFFSETS
        learnt[8:10] = [left, top]  # kind 2 at map time
        self.assertEqual(self.offsets(), learnt)
        self.until(lambda: self.position(wid) == (100, 100), "the window was not moved")
        # The engine withdrew and mapped the window again to move it: that
        # unmap is no iconification, and the window ends up mapped.
        d.wait_event(lambda w: w[0] == "12" and int(w[1]) == wid)
        d.command("stack")
        self.assertNotIn("event 11 %d" % wid, "\n".join(d.output))
        self.assertEqual(d.command("geometry main"), ["#(100 100 200 100 24 false)"])
        self.assertEqual(d.quit(), 0)
        # The next run places such windows at once, and learns nothing new.
        d = self.driver()
        wid = int(d.command("window main 100 100 200 100 2")[0])
        self.assertEqual(self.position(wid), (100 - left, 100 - top))
        d.command("map main")
        d.wait_event(lambda w: w[0] == "12" and int(w[1]) == wid)
        self.assertEqual(self.position(wid), (100, 100))
        self.assertEqual(self.offsets(), learnt)
        self.assertEqual(d.quit(), 0)

    def test_without_adjusting_the_offsets_are_used_and_nothing_is_learnt(self):
        kept = [0] * KIND_OFFSETS
        kept[8:10] = [5, 7]
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        raw.set_property(raw.root, "_ZMT_WIN_OFFSETS", "_ZMT_WIN_OFFSETS", kept)
        self.x("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
               "St80.adjustWindowPositions: false\n")
        self.start_manager()
        d = self.driver({"HOME": self.tmp.name})
        wid = int(d.command("window main 100 100 200 100 2")[0])
        self.assertEqual(self.position(wid), (95, 93))
        d.command("map main")
        d.wait_event(lambda w: w[0] == "12" and int(w[1]) == wid)
        left, _, top, _ = self.extents(wid)
        d.command("stack")
        self.assertEqual(self.position(wid), (95 + left, 93 + top))
        self.assertEqual(self.offsets(), kept)
        self.assertEqual(d.quit(), 0)

    def test_withdrawal_waits_until_the_manager_gives_the_window_back(self):
        self.start_manager()
        d = self.driver()
        wid = self.shown_window(d)
        self.assertNotIn("(the root window)", self.parent_line(wid))
        self.assertEqual(d.command("withdraw main"), ["ok"])
        # No waiting here: the engine answered once the window was back on the root.
        self.assertIn("(the root window)", self.parent_line(wid))
        self.assertIn("not found", self.prop("-id", str(wid), "WM_STATE"))
        self.assertEqual(d.quit(), 0)

    def parent_line(self, wid):
        return next(line for line in self.info(wid, "-tree").splitlines() if "Parent window id" in line)

    def test_motif_hints_shape_the_frame(self):
        # A Motif manager announces itself on the root window; openbox honours
        # the hints without announcing, so the test announces for it.
        self.x("xprop", "-root", "-f", "_MOTIF_WM_INFO", "32c", "-set", "_MOTIF_WM_INFO", "2,0")
        self.start_manager()
        d = self.driver()
        ids = {kind: self.shown_window(d, "w%d" % kind, "%d 100" % (60 * kind), kind=kind) for kind in (2, 3, 4, 5)}
        hints = {kind: self.prop("-id", str(wid), "_MOTIF_WM_HINTS") for kind, wid in ids.items()}
        self.assertIn("not found", hints[2])
        self.assertIn("= 0x4, 0x0, 0x0, 0x0, 0x0", hints[3])  # modeless
        self.assertIn("= 0x4, 0x0, 0x0, 0x3, 0x0", hints[4])  # application modal
        self.assertIn("= 0xb, 0x24, 0x1a, 0x0, 0x1", hints[5])  # move and close; border, title and menu
        # The tool window can be neither resized nor maximised, and its frame
        # has no resize handle at the bottom.
        for kind, wid in ids.items():
            actions = self.prop("-id", str(wid), "_NET_WM_ALLOWED_ACTIONS")
            for action in ("_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ"):
                with self.subTest(kind=kind, action=action):
                    self.assertEqual(action in actions, kind != 5)
        self.assertLess(self.extents(ids[5])[3], self.extents(ids[2])[3])
        self.assertEqual(d.quit(), 0)

    def test_iconify_and_deiconify_through_the_manager(self):
        self.start_manager()
        d = self.driver()
        wid = self.shown_window(d)
        d.command("iconify main")
        # (The map that ended the engine's first move of the window, when it
        # learnt the frame's offset, comes before and is passed over.)
        d.wait_event(lambda w: w[0] == "11" and int(w[1]) == wid)
        self.until(lambda: "window state: Iconic" in self.prop("-id", str(wid), "WM_STATE"), "not iconic")
        self.assertIn("Map State: IsUnMapped", self.info(wid))
        self.assertEqual(d.command("geometry main")[0].split()[-1], "true)")
        d.command("deiconify main")
        self.assertEqual(d.wait_event(lambda w: w[0] in ("11", "12") and int(w[1]) == wid)[0], "12")
        self.until(lambda: "window state: Normal" in self.prop("-id", str(wid), "WM_STATE"), "not normal")
        self.assertIn("Map State: IsViewable", self.info(wid))
        self.assertEqual(d.quit(), 0)

    def test_the_manager_gives_the_focus_through_wm_take_focus(self):
        """The windows take no input from the manager (input hint false): the
        manager asks them to take the focus, and the engine does."""
        self.start_manager()
        d = self.driver()
        a = self.shown_window(d, "a")
        b = self.shown_window(d, "b", "300 200")
        for wid in (b, a, b):
            self.x("xdotool", "windowactivate", str(wid))
            self.until(lambda: int(self.x("xdotool", "getwindowfocus")) == wid, "no focus for 0x%x" % wid)
        self.assertEqual(d.quit(), 0)


if __name__ == "__main__":
    unittest.main()
