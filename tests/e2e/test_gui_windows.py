"""Windows, input events, selections and resources on a real X server: the
engine runs the driver program (guidriver.st) on a private Xvfb; real input
comes from xdotool, real peers of the selections are xclip and xsel, and
window properties are read back with xprop."""
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from guidriver import Driver, driver_image
from xserver import RawClient, Xvfb

SHIFT, CONTROL, ALT = 0x100, 0x200, 0x800


def tool(display, *args, data=None, timeout=60):
    if not shutil.which(args[0]):
        raise unittest.SkipTest(args[0] + " is not installed (scripts/setup.sh installs it)")
    done = subprocess.run(list(args), env=dict(os.environ, DISPLAY=display), input=data, capture_output=True,
                          timeout=timeout)
    return done.stdout


def text(n):
    """The text the driver makes for 'own': a, h, o, ... cycling."""
    return bytes(97 + (i * 7) % 26 for i in range(n))


def summary(data):
    s = data.decode("latin-1")
    return "%d %d %s %s" % (len(data), sum(data), s[:10], s[-10:])


def offer(display, selection, data):
    """Another client (xclip) takes the selection with the data; answers once
    the server names it the owner (xclip serves from a process of its own)."""
    if not shutil.which("xclip"):
        raise unittest.SkipTest("xclip is not installed (scripts/setup.sh installs it)")
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xclip", "-selection", selection, "-t", "STRING", "-i"], env=env, input=data, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    for _ in range(100):
        if tool(display, "xclip", "-o", "-selection", selection) == data:
            return
    raise AssertionError("xclip did not take the selection")


class GuiCase(unittest.TestCase):
    screen = "640x480x24"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = driver_image(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.server = Xvfb(self.screen)
        self.addCleanup(self.server.stop)
        self.drivers = []

    def driver(self, env=None, herald=False):
        d = Driver(self.image, self.server.display, env, herald=herald)
        self.drivers.append(d)
        self.addCleanup(d.kill)
        return d

    def x(self, *args, data=None):
        return tool(self.server.display, *args, data=data)

    def bind_spare_keys(self):
        """Binds the keysyms the tests type that the server's keymap lacks to
        spare keycodes, before the engine starts: xdotool would bind them to a
        scratch keycode of its own and restore the map right after the key,
        before the engine (slower under the emulator) has looked it up."""
        self.x("xmodmap", "-e", "keycode 93 = F13", "-e", "keycode 97 = Multi_key")

    def shown_window(self, d, name="main", at="10 20", extent="200 100", kind=2):
        wid = int(d.command("window %s %s %s %d" % (name, at, extent, kind))[0])
        d.command("map " + name)
        d.wait_event(lambda w: w[0] == "12" and int(w[1]) == wid)
        return wid


class InputEvents(GuiCase):
    def test_keys_and_buttons(self):
        self.bind_spare_keys()
        d = self.driver()
        wid = self.shown_window(d)
        self.x("xdotool", "mousemove", "50", "60")
        d.wait_event(lambda w: w[0] == "6")
        # xdotool actions -> (kind, ModifierWord or button, key, unmodified key) of each key or button event.
        table = [
            (["key", "a"], [(1, 0, "c97", "0"), (2, 0, "c97", "0")]),
            (["key", "shift+b"], [(1, SHIFT, "131087", "0"), (1, SHIFT, "c66", "c98"), (2, 0, "131087", "0"),
                                  (2, 0, "c98", "0")]),
            (["key", "ctrl+c"], [(1, CONTROL, "131089", "0"), (1, CONTROL, "c3", "c99"), (2, 0, "131089", "0"),
                                 (2, 0, "c99", "0")]),
            (["key", "alt+x"], [(1, ALT, "131093", "0"), (1, ALT, "c120", "0"), (2, 0, "131093", "0"),
                                (2, 0, "c120", "0")]),
            # Both Shift keys down, the left one up: Shift is still held.
            (["keydown", "Shift_L", "keydown", "Shift_R", "keyup", "Shift_L", "keyup", "Shift_R"],
             [(1, SHIFT, "131087", "0"), (1, SHIFT, "131088", "0"), (2, SHIFT, "131087", "0"), (2, 0, "131088", "0")]),
            (["key", "F1"], [(1, 0, "131104", "0"), (2, 0, "131104", "0")]),
            (["key", "F13"], [(1, 0, "131116", "0"), (2, 0, "131116", "0")]),
            (["key", "KP_Enter"], [(1, 0, "131096", "0"), (2, 0, "131096", "0")]),
            (["key", "Home"], [(1, 0, "131073", "0"), (2, 0, "131073", "0")]),
            (["key", "BackSpace"], [(1, 0, "c8", "0"), (2, 0, "c8", "0")]),
            (["key", "Delete"], [(1, 0, "c127", "0"), (2, 0, "c127", "0")]),
            (["key", "XF86AudioPlay"], [(1, 0, str(-0x1008ff14), "0"), (2, 0, str(-0x1008ff14), "0")]),
            # xdotool reaches KP_5 through Num_Lock, which stays locked.
            (["key", "KP_5"], [(1, 0, "131099", "0"), (1, 0, "c53", "131081"), (2, 0, "131099", "0"),
                               (2, 0, "c53", "131081")]),
            (["key", "Num_Lock"], [(1, 0, "131099", "0"), (2, 0, "131099", "0")]),
            (["key", "KP_Begin"], [(1, 0, "131081", "0"), (2, 0, "131081", "0")]),
            (["click", "1"], [(3, 1, "1", "0"), (4, 1, "0", "0")]),
            (["click", "3"], [(3, 3, "4", "0"), (4, 3, "0", "0")]),
            (["click", "6"], [(3, 6, "0", "0"), (4, 6, "0", "0")]),
            (["keydown", "shift", "click", "2", "keyup", "shift"],
             [(1, SHIFT, "131087", "0"), (3, 2, str(SHIFT | 2), "0"), (4, 2, str(SHIFT), "0"),
              (2, 0, "131087", "0")]),
            # Last: Xlib's own compose handling may or may not answer the
            # release of Multi_key ("*": either).
            (["key", "Multi_key"], [(1, 0, "131072", "0"), (2, 0, "*", "0")]),
        ]
        for action, expected in table:
            with self.subTest(action=" ".join(action)):
                self.x("xdotool", *action)
                got = []
                while len(got) < len(expected):
                    w = d.wait_event(lambda w: w[0] in ("1", "2", "3", "4"))
                    self.assertEqual(int(w[1]), wid)
                    got.append((int(w[0]), int(w[6]), w[7], w[8]))
                got = [g if e[2] != "*" else g[:2] + ("*",) + g[3:] for g, e in zip(got, expected)]
                self.assertEqual(got, expected)
        # Button 1 gave the window the input focus.
        self.assertEqual(int(self.x("xdotool", "getwindowfocus")), wid)
        self.assertEqual(d.quit(), 0)

    def test_a_remap_that_takes_num_lock_off_its_row(self):
        """Once Num_Lock is no modifier any more, the row it left means
        nothing to the keypad: a key whose second keysym is a keypad one
        stays what its first keysym says."""
        d = self.driver()
        wid = self.shown_window(d)
        self.x("xdotool", "mousemove", "50", "60")
        d.wait_event(lambda w: w[0] == "6")
        # Num_Lock (mod2 as the server starts) leaves; Super_L takes its row.
        self.x("xmodmap", "-e", "keycode 93 = F20 KP_1", "-e", "clear mod2", "-e", "clear mod4",
               "-e", "add mod2 = Super_L")
        self.x("xdotool", "keydown", "Super_L", "key", "F20", "keyup", "Super_L")
        w = d.wait_event(lambda w: w[0] == "1" and w[7] != str(-0xffeb))
        self.assertEqual((int(w[1]), w[7], w[8]), (wid, str(0x20033), "0"))
        self.assertEqual(d.quit(), 0)

    def test_modifiers_after_a_drag(self):
        """The drag grabs the pointer with the display's cursor; when it ends
        the image learns the modifiers held then (Shift, pressed before the
        drag began) through an enter event on the root window."""
        # The server stays ungrabbed so that xdotool can act during the drag.
        d = self.driver({"QUELMAR_DRAG_NO_SERVER_GRAB": "1"})
        self.shown_window(d)
        self.assertEqual(d.command("cursor 16 16 16 16"), ["ok"])
        self.assertEqual(d.command("cursorCurrent"), ["ok"])
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        self.x("xdotool", "mousemove", "400", "300", "keydown", "shift", "mousedown", "1")
        self.addCleanup(self.x, "xdotool", "keyup", "shift", "mouseup", "1")
        d.send("drag")
        # Off the engine's windows only the grab shows its cursor (16x16, hot spot 1,1).
        deadline = time.monotonic() + 60
        while raw.cursor_image() != (16, 16, 1, 1):
            self.assertLess(time.monotonic(), deadline, "the drag did not grab with the display's cursor")
            time.sleep(0.05)
        self.x("xdotool", "mousemove", "420", "310", "mouseup", "1")
        self.assertEqual(d.answer(), ["#(420@310 420@310)"])
        w = d.wait_event(lambda w: w[0] == "6" and int(w[1]) == raw.root)
        self.assertEqual(w[2:7], ["420", "310", "420", "310", str(SHIFT)])
        self.assertEqual(d.quit(), 0)

    def test_motion_comes_back_after_a_long_computation(self):
        """A compaction announces a long computation: pointer motion stops
        on every window while it runs and the masks come back as they
        were."""
        d = self.driver()
        wid = self.shown_window(d)
        masks = lambda: self.x("xwininfo", "-events", "-id", str(wid)).decode()
        before = masks()
        self.assertIn("PointerMotion", before)
        self.assertEqual(d.command("compact"), ["Display"])
        self.assertEqual(masks(), before)
        self.x("xdotool", "mousemove", "50", "60", "mousemove", "70", "80")
        self.assertEqual(d.wait_event(lambda w: w[0] == "5" and w[2:4] == ["60", "60"])[1], str(wid))
        self.assertEqual(d.quit(), 0)

    def test_close_request_iconify_and_map(self):
        d = self.driver()
        wid = self.shown_window(d)
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        raw.send_protocol_message(wid, "WM_DELETE_WINDOW")
        w = d.wait_event(lambda w: w[0] == "10")
        self.assertEqual(w[1:7], [str(wid), "0", "0", "0", "0", "0"])
        # Unmapped while mapped: iconified (kind 11); mapped again: kind 12.
        self.x("xdotool", "windowunmap", str(wid))
        self.assertEqual(d.wait_event(lambda w: w[0] in ("0", "11"))[:2], ["11", str(wid)])
        self.assertEqual(d.command("deiconify main"), ["ok"])
        self.assertEqual(d.wait_event(lambda w: w[0] == "12")[1], str(wid))
        # Moved and resized: configure (kind 9) with the new geometry.
        self.assertEqual(d.command("move main 30 40 120 90"), ["ok"])
        self.assertEqual(d.wait_event(lambda w: w[0] == "9")[2:7], ["30", "40", "120", "90", "0"])
        self.assertEqual(d.quit(), 0)


class InputMethods(GuiCase):
    """Xlib's built-in input method (XMODIFIERS=@im=none) composes with the
    Compose table of the UTF-8 locale; the driver calls the engine's routines
    through the C call-out, as an image does."""
    UTF8 = {"LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8"}
    NOTHING_NOTHING, NONE_NONE, CALLBACKS = 0x408, 0x810, 0x202  # XIMPreedit* | XIMStatus*

    def setUp(self):
        super().setUp()
        if b"en_us.utf8" not in subprocess.run(["locale", "-a"], capture_output=True).stdout.lower():
            self.skipTest("the en_US.UTF-8 locale is not installed (scripts/setup.sh makes it)")

    def key_presses(self, d, count):
        return [d.wait_event(lambda w: w[0] == "1")[7:] for _ in range(count)]

    def test_composed_characters_reach_the_image_through_the_key_event(self):
        self.bind_spare_keys()
        d = self.driver(dict(self.UTF8, XMODIFIERS="@im=none"))
        self.shown_window(d)
        self.x("xdotool", "mousemove", "50", "60")
        d.wait_event(lambda w: w[0] == "6")
        self.assertEqual(d.command("locale"), ["en_US.UTF-8"])
        self.assertEqual(d.command("imopen"), ["ok"])
        styles = d.command("imstyles")[0]
        for style in (self.NOTHING_NOTHING, self.NONE_NONE):
            self.assertIn(str(style), styles)
        self.assertEqual(d.command("fontset -*-*-*-*-*-*-*-*-*-*-*-*-*-*"), ["ok"])
        self.assertEqual(d.command("ic main %d" % self.NOTHING_NOTHING), ["ok"])
        self.assertEqual(d.command("icmap main"), ["1"])
        # Multi_key, ' and e are taken by the input method, which hands the
        # window one key press of its own: key 0, and the text it composed
        # (retrieved twice: the text, then nil). A plain key has a text of
        # its own, under its own event.
        self.x("xdotool", "key", "Multi_key", "apostrophe", "e", "a")
        self.assertEqual(self.key_presses(d, 2), [["0", "0", "conv", "ByteArray", "(195", "169", ")", "nil"],
                                                  ["0", "c97", "conv", "ByteArray", "(97", ")", "nil"]])
        # The context's other routines on a real context.
        for command in ("icupdate", "icxy", "icstatus"):
            with self.subTest(command=command):
                self.assertEqual(d.command(command), ["1"])
        # A second context mapped to the window takes the first one's place:
        # unmapping the first then leaves the window with the second.
        self.assertEqual(d.command("ic main %d" % self.NONE_NONE), ["ok"])
        self.assertEqual(d.command("icmap main"), ["1"])
        self.assertEqual(d.command("icunmap previous"), ["1"])
        self.x("xdotool", "key", "c")
        self.assertEqual(self.key_presses(d, 1), [["0", "c99", "conv", "ByteArray", "(99", ")", "nil"]])
        # Unmapped, the window's keys are looked up without the input method.
        self.assertEqual(d.command("icunmap"), ["1"])
        self.x("xdotool", "key", "b")
        self.assertEqual(self.key_presses(d, 1), [["c98", "0", "conv", "nil", "nil"]])
        self.assertEqual(d.command("icdestroy previous"), ["1"])
        self.assertEqual(d.command("icdestroy"), ["1"])
        self.assertEqual(d.command("fontsetfree"), ["1"])
        self.assertEqual(d.command("imclose"), ["0"])
        self.assertEqual(d.quit(), 0)

    def test_keys_after_the_context_or_its_method_is_gone(self):
        """A context destroyed, or closed with its input method, while a
        window is still mapped to it: that window's keys are looked up
        without it."""
        d = self.driver(dict(self.UTF8, XMODIFIERS="@im=none"))
        self.shown_window(d)
        self.x("xdotool", "mousemove", "50", "60")
        d.wait_event(lambda w: w[0] == "6")
        self.assertEqual(d.command("locale"), ["en_US.UTF-8"])
        for gone, key in (("icdestroy", "a"), ("imclose", "b")):
            with self.subTest(gone=gone):
                self.assertEqual([d.command(c)[0] for c in ("imopen", "ic main %d" % self.NONE_NONE, "icmap main")],
                                 ["ok", "ok", "1"])
                d.command(gone)
                self.x("xdotool", "key", key)
                self.assertEqual(self.key_presses(d, 1), [["c%d" % ord(key), "0", "conv", "nil", "nil"]])
        self.assertEqual(d.quit(), 0)

    def test_failing_routines_fail_the_call(self):
        """Each routine that cannot do its work fails the call-out with
        code 1, where it answered 0 or nil before."""
        # A locale database whose description of the locale Xlib cannot read.
        locales = os.path.join(self.tmp.name, "locales")
        os.makedirs(os.path.join(locales, "broken"), exist_ok=True)
        with open(os.path.join(locales, "locale.dir"), "w") as f:
            f.write("broken/XLC_LOCALE:\ten_US.UTF-8\n")
        with open(os.path.join(locales, "broken", "XLC_LOCALE"), "w") as f:
            f.write("not a locale description\n")
        table = [
            # (environment, commands, answers)
            ({"XLOCALEDIR": locales}, ["locale"], ["failed 1"]),
            ({"XMODIFIERS": "@im=nobody"}, ["locale", "imopen"], ["en_US.UTF-8", "failed 1"]),
            ({"XMODIFIERS": "@im=none"},
             ["locale", "imopen", "ic main %d" % self.CALLBACKS, "ic main %d" % self.NONE_NONE, "icpreferred",
              "fontset -misc-fixed-medium-r-normal--13-*-*-*-*-*-iso8859-1", "retrieve ab"],
             ["en_US.UTF-8", "ok", "failed 1", "ok", "'failed 1'", "failed 1", "'failed 1'"]),
        ]
        for env, commands, answers in table:
            with self.subTest(env=env):
                d = self.driver(dict(self.UTF8, **env))
                d.command("window main 10 20 200 100 2")
                self.assertEqual([d.command(c)[0] for c in commands], answers)
                self.assertEqual(d.quit(), 0)


class Windows(GuiCase):
    def prop(self, wid, *names):
        return self.x("xprop", "-id", str(wid), *names).decode()

    def test_hints_of_each_kind(self):
        d = self.driver()
        main = self.shown_window(d)
        d.command("label main Main% Icon%")
        transient = int(d.command("window transient 30 30 50 50 1 main")[0])
        modal = int(d.command("window modal 30 30 50 50 4 main")[0])
        popup = int(d.command("window popup 30 30 50 50 0")[0])
        iconic = int(d.command("window iconic 30 30 50 50 %d" % (2 | 0x20000 | 0x10000))[0])
        limited = int(d.command("limited limited 5 5 100 80 50 40 400 300")[0])
        props = self.prop(main)
        self.assertIn('WM_CLASS(STRING) = "quelmar", "St80"', props)
        self.assertIn("WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW, WM_TAKE_FOCUS", props)
        self.assertIn('WM_NAME(STRING) = "Main%"', props)
        self.assertIn('WM_ICON_NAME(STRING) = "Icon%"', props)
        self.assertIn("program specified location: 10, 20", props)
        self.assertIn("Initial state is Normal State.", props)
        self.assertIn("Client accepts input or input focus: False", props)
        self.assertIn("WM_TRANSIENT_FOR(WINDOW): window id # 0x%x" % main, self.prop(transient))
        self.assertIn("WM_TRANSIENT_FOR(WINDOW): window id # 0x%x" % main, self.prop(modal))
        self.assertNotIn("WM_NORMAL_HINTS", self.prop(popup))
        info = self.x("xwininfo", "-id", str(popup)).decode()
        self.assertIn("Override Redirect State: yes", info)
        self.assertIn("Initial state is Iconic State.", self.prop(iconic))
        self.assertIn("user specified location: 30, 30", self.prop(iconic))
        limits = self.prop(limited)
        self.assertIn("program specified minimum size: 50 by 40", limits)
        self.assertIn("program specified maximum size: 400 by 300", limits)
        # 907: the maximum alone; one minimum nil alone fails; kinds 0 and 6 have no normal hints.
        self.assertEqual(d.command("limits limited nil nil 500 350"), ["ok"])
        limits = self.prop(limited)
        self.assertIn("program specified minimum size: 50 by 40", limits)
        self.assertIn("program specified maximum size: 500 by 350", limits)
        self.assertEqual(d.command("limits limited nil 10 500 350"), ["failed -1"])
        self.assertEqual(d.command("limits popup 1 1 nil nil"), ["failed -1"])
        self.assertEqual(d.quit(), 0)

    def test_posted_menus_grab_on_the_oldest_and_give_keys_to_the_newest(self):
        """Mapped popup menus (kind 6) hold the keyboard and pointer grabs on
        the oldest of them; keys typed go to the newest. Unmapping or
        destroying one keeps the grab on the oldest still posted; the last
        one gone releases it. Another client's grab attempt shows whether a
        grab is held; the server itself drops a grab whose window is
        unmapped, so a grab that survives an unmapping is on another menu."""
        d = self.driver()
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        self.assertEqual(raw.grabs_free(), (True, True))

        def withdraw(name, wid):
            self.assertEqual(d.command("withdraw " + name), ["ok"])
            d.wait_event(lambda w: w[0] in ("0", "11") and int(w[1]) == wid)

        def key_goes_to(key, wid):
            self.x("xdotool", "key", key)
            for kind in ("1", "2"):
                self.assertEqual(int(d.wait_event(lambda w: w[0] == kind)[1]), wid, key)

        first = self.shown_window(d, "first", "10 20", "80 60", kind=6)
        self.assertEqual(raw.grabs_free(), (False, False))
        key_goes_to("a", first)
        # A second menu is not grabbed again: keys reach it through the first's grab.
        second = self.shown_window(d, "second", "100 20", "80 60", kind=6)
        key_goes_to("b", second)
        withdraw("second", second)
        self.assertEqual(raw.grabs_free(), (False, False))
        key_goes_to("c", first)
        # The oldest unmapped: the grab moves to the one left.
        d.command("map second")
        d.wait_event(lambda w: w[0] == "12" and int(w[1]) == second)
        withdraw("first", first)
        self.assertEqual(raw.grabs_free(), (False, False))
        key_goes_to("d", second)
        withdraw("second", second)
        self.assertEqual(raw.grabs_free(), (True, True))
        # A destroyed menu leaves the chain: the next one posted grabs again.
        d.command("map first")
        d.wait_event(lambda w: w[0] == "12" and int(w[1]) == first)
        self.assertEqual(d.command("destroy first"), ["ok"])
        self.assertEqual(raw.grabs_free(), (True, True))
        d.command("map second")
        d.wait_event(lambda w: w[0] == "12" and int(w[1]) == second)
        self.assertEqual(raw.grabs_free(), (False, False))
        key_goes_to("e", second)
        self.assertEqual(d.quit(), 0)

    def test_stacking_raise_lower_and_destroy(self):
        d = self.driver()
        a = self.shown_window(d, "a")
        b = self.shown_window(d, "b")
        self.assertEqual(d.command("stack"), ["#(%d %d)" % (a, b)])
        d.command("raise a")
        self.assertEqual(d.command("stack"), ["#(%d %d)" % (b, a)])
        d.command("lower a")
        self.assertEqual(d.command("stack"), ["#(%d %d)" % (a, b)])
        self.assertEqual(d.command("geometry a"), ["#(10 20 200 100 24 false)"])
        self.assertEqual(d.command("withdraw a"), ["ok"])
        self.assertEqual(d.command("geometry a"), ["#(10 20 200 100 24 true)"])
        self.assertEqual(d.command("destroy a"), ["ok"])
        self.assertEqual(d.command("stack"), ["#(%d)" % b])
        # A destroyed window's object fails cleanly from then on.
        for op in ("destroy a", "raise a", "geometry a", "map a", "iconify a"):
            with self.subTest(op=op):
                expected = {"iconify a": "failed -5", "geometry a": "'failed -1'"}.get(op, "failed -1")
                self.assertEqual(d.command(op), [expected])
        self.assertEqual(d.quit(), 0)

    def test_mapping_a_window_takes_the_herald_down(self):
        """A program that never says the system is ready still loses the
        splash once it maps a window of its own."""
        heralds = os.environ.get("QUELMAR_HERALDS")
        if not heralds:
            self.skipTest("QUELMAR_HERALDS is not set (run through ctest)")
        path = os.path.join(heralds, "good") + os.pathsep + os.environ.get("PATH", "")
        d = self.driver({"PATH": path, "DISPLAY": self.server.display}, herald=True)

        def splash_shown():
            # The test's herald picture: 40x20, centred on the 640x480 screen.
            return "40x20+300+230" in self.x("xwininfo", "-root", "-tree").decode()

        self.assertTrue(splash_shown())
        wid = int(d.command("window main 10 20 200 100 2")[0])
        self.assertTrue(splash_shown())
        d.command("map main")
        self.assertFalse(splash_shown())
        self.assertIn("0x%x" % wid, self.x("xwininfo", "-root", "-tree").decode())
        self.assertEqual(d.quit(), 0)

    def test_windows_drawn_into_and_destroyed_leave_nothing_on_the_server(self):
        d = self.driver()
        wid = self.shown_window(d)
        self.assertEqual(d.command("draw main"), [])
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        before = raw.resource_counts(wid)
        self.assertEqual(d.command("churn 2000"), [])
        d.command("stack")  # a round trip: the server has seen every request
        self.assertEqual(raw.resource_counts(wid), before)
        self.assertEqual(d.quit(), 0)

    def test_bad_arguments_fail_without_creating_anything(self):
        d = self.driver()
        for command in ("window k8 10 10 50 50 8", "window neg 10 10 0 50 2", "limited inverted 1 1 50 50 60 60 40 40",
                        "window k9 10 10 50 50 9"):
            with self.subTest(command=command):
                self.assertEqual(d.command(command), ["failed -1"])
        self.assertEqual(d.command("stack"), ["#()"])
        self.assertEqual(d.quit(), 0)

    def test_an_x_error_is_reported_and_the_engine_goes_on(self):
        d = self.driver()
        victim = self.shown_window(d, "victim")
        self.x("xdotool", "windowclose", str(victim))
        d.command("raise victim")
        d.command("stack")  # a round trip: the error has come back
        report = "\n".join(d.output)
        self.assertRegex(report, r"X11 Error:\nDisplay:\t0x[0-9a-f]{8}\nSerial:\t0x[0-9a-f]{8}\n"
                                 r"Major:\t12 \(X_ConfigureWindow\)\nMinor:\t0\nXID:\t0x%08x\n"
                                 r"Error:\tBadWindow \(invalid Window parameter\)" % victim)
        self.assertEqual(d.quit(), 0)

    def test_the_server_going_away_is_fatal(self):
        d = self.driver()
        self.shown_window(d)
        self.server.stop()
        code = d.process.wait(60)
        d.quit()
        self.assertNotEqual(code, 0)
        self.assertRegex("\n".join(d.output), r"Fatal X11 I/O error \(display 0x[0-9a-f]+, errno = \d+\)")

    def test_two_displays_at_once(self):
        with Xvfb() as other:
            d = self.driver()
            d.command("open2 " + other.display)
            a = self.shown_window(d, "a")
            b = int(d.command("window2 b 10 20 200 100 2")[0])
            d.command("map b")
            d.wait_event(lambda w: w[0] == "12" and int(w[1]) == b)
            tool(other.display, "xdotool", "mousemove", "50", "60", "key", "z")
            self.x("xdotool", "mousemove", "50", "60", "key", "y")
            seen = set()
            while len(seen) < 2:
                w = d.wait_event(lambda w: w[0] == "1")
                seen.add((int(w[1]), w[7]))
            self.assertEqual(seen, {(a, "c121"), (b, "c122")})
            self.assertEqual(d.quit(), 0)


class Selections(GuiCase):
    def test_engine_owns_clipboard_and_primary(self):
        d = self.driver()
        for size in (5, 1200000):
            with self.subTest(size=size):
                d.command("own 0 %d" % size)
                self.assertEqual(self.x("xclip", "-o", "-selection", "clipboard"), text(size))
                self.assertEqual(self.x("xsel", "-o", "-p"), text(size))
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        answer = self.x("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS")
        width = len(answer) // 11  # C longs of the reader
        atoms = [int.from_bytes(answer[i:i + width], "little") for i in range(0, len(answer), width)]
        self.assertEqual(atoms, [raw.intern(name) for name in ["LENGTH", "MULTIPLE", "TARGETS", "TIMESTAMP", "_SUN_SELN_FIRST",
                                   "_SUN_SELN_FIRST_UNIT", "_SUN_SELN_LAST", "_SUN_SELN_LAST_UNIT", "_SUN_SELN_YIELD",
                                   "TEXT", "STRING"]])
        # The cut buffer keeps the text too (the default limit is large).
        self.assertEqual(self.x("xprop", "-root", "CUT_BUFFER0").decode().split(" = ")[0],
                         "CUT_BUFFER0(STRING)")
        self.assertEqual(d.quit(), 0)

    def test_engine_fetches_from_other_clients(self):
        d = self.driver()
        for size in (7, 1200000):
            with self.subTest(size=size):
                data = text(size)
                offer(self.server.display, "clipboard", data)
                self.assertEqual(d.command("fetch 3"), [summary(data)])
        offer(self.server.display, "primary", b"primary text")
        self.assertEqual(d.command("fetch 1"), [summary(b"primary text")])
        self.assertEqual(d.command("fetch 2"), ["nil"])
        self.assertEqual(d.command("fetch 9"), ["nil"])
        self.assertEqual(d.quit(), 0)

    def test_which_zero_falls_through_when_the_engine_owns_an_empty_primary(self):
        d = self.driver()
        d.command("own 1 0")
        offer(self.server.display, "clipboard", b"from the clipboard")
        self.assertEqual(d.command("fetch 0"), [summary(b"from the clipboard")])
        self.assertEqual(d.quit(), 0)

    def test_a_peer_announcing_an_absurd_incr_size(self):
        # The peer answers CLIPBOARD with an INCR property announcing nearly
        # 4 GB and then sends nothing: the fetch waits selectionTimeout and
        # answers nil; the announced size is never allocated.
        self.x("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
               "St80.selectionTimeout: 2000\n")
        d = self.driver()
        peer = RawClient(self.server.display)
        self.addCleanup(peer.close)
        st = peer.struct
        clipboard, incr = peer.intern("CLIPBOARD"), peer.intern("INCR")
        owner = peer.cover(0, 0, 1, 1)
        peer.sock.sendall(st.pack("<BxHIII", 22, 4, owner, clipboard, 0))  # SetSelectionOwner
        peer.intern("CLIPBOARD")  # a round trip: it owns the selection

        def serve():
            peer.sock.settimeout(60)
            while True:
                packet = peer._read(32)
                if packet[0] & 0x7F == 30:  # SelectionRequest
                    break
            time, _, requestor, selection, target, prop = st.unpack("<IIIIII", packet[4:28])
            peer.sock.sendall(st.pack("<BBHIIIBxxxI", 18, 0, 7, requestor, prop, incr, 32, 1) +
                              st.pack("<I", 0xFFFFFFF0))  # ChangeProperty
            notify = st.pack("<BxHIIIII", 31, 0, time, requestor, selection, target, prop) + b"\0" * 8
            peer.sock.sendall(st.pack("<BBHII", 25, 0, 11, requestor, 0) + notify)  # SendEvent
            peer.intern("INCR")  # a round trip: both have gone out
            served.append(target)

        served = []
        server = threading.Thread(target=serve, daemon=True)
        server.start()
        self.assertEqual(d.command("fetch 3"), ["nil"])
        server.join(60)
        self.assertFalse(server.is_alive())
        peer.sock.settimeout(None)
        self.assertEqual(served, [peer.intern("STRING")])
        d.command("own 3 5")
        self.assertEqual(d.command("fetch 3"), [summary(text(5))])
        self.assertEqual(d.quit(), 0)

    def test_losing_the_selection(self):
        d = self.driver()
        d.command("own 3 20")
        self.assertEqual(d.command("fetch 3"), [summary(text(20))])
        offer(self.server.display, "clipboard", b"taken over")
        self.assertEqual(d.command("fetch 3"), [summary(b"taken over")])
        self.assertEqual(d.quit(), 0)


class Resources(GuiCase):
    def cut_buffer(self):
        return self.x("xprop", "-root", "CUT_BUFFER0").decode()

    def test_resources_from_the_server_and_from_xenvironment(self):
        defaults = os.path.join(self.tmp.name, "defaults")
        cases = [
            # (RESOURCE_MANAGER, XENVIRONMENT file, what CUT_BUFFER0 holds after taking 30 characters)
            (None, "St80.maxCutBufferLength: 0\n", None),
            ("St80.maxCutBufferLength: 0\n", None, None),
            ("St80.maxCutBufferLength: 0\n", "St80.maxCutBufferLength: 12\n", text(12)),
            ("St80.maxCutBufferLength: 5\n", None, text(5)),
        ]
        for manager, environment, expected in cases:
            with self.subTest(manager=manager, environment=environment):
                self.x("xprop", "-root", "-remove", "CUT_BUFFER0")
                if manager:
                    self.x("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", manager)
                else:
                    self.x("xprop", "-root", "-remove", "RESOURCE_MANAGER")
                env = {"HOME": self.tmp.name}
                if environment:
                    with open(defaults, "w") as f:
                        f.write(environment)
                    env["XENVIRONMENT"] = defaults
                d = self.driver(env)
                d.command("own 0 30")
                d.command("stack")
                shown = self.cut_buffer()
                if expected is None:
                    self.assertNotIn('"', shown)
                else:
                    self.assertIn('"%s"' % expected.decode(), shown)
                self.assertEqual(d.quit(), 0)


def eight_bits(colour):
    """Xvfb keeps eight bits of each channel."""
    return tuple(c >> 8 for c in colour)


class WidgetColoursAndCursors(GuiCase):
    def test_widget_colours_from_resources(self):
        # Whatever the order in the database, the specific resource wins for
        # its entry and the general one fills the others.
        for manager in ("St80.buttonForeground: red\nSt80.foreground: blue\nSt80.MenuBackground: #00ff00\n",
                        "St80.foreground: blue\nSt80.menuBackground: #00ff00\nSt80.buttonForeground: red\n"):
            with self.subTest(manager=manager):
                self.x("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", manager)
                d = self.driver({"HOME": self.tmp.name})
                answers = [d.command("widget %d %d" % pair)[0] for pair in [(0, 1), (0, 0), (0, 10), (1, 9), (1, 1),
                                                                             (5, 5)]]
                self.assertEqual(answers, [str(0xff0000), str(0xff), str(0xff), str(0xff00), "nil", "nil"])
                self.assertEqual(d.quit(), 0)

    def test_cursors(self):
        d = self.driver()
        self.shown_window(d)
        table = [("cursor 20 10 16 16", "failed -1"), ("cursor 16 8 33 8", "failed -1"),
                 ("cursor 16 16 32 32", "ok")]
        for command, expected in table:
            with self.subTest(command=command):
                self.assertEqual(d.command(command), [expected])
        self.assertEqual(d.command("cursorCurrent"), ["ok"])
        self.shown_window(d, "later")
        self.assertEqual(d.command("cursorFree"), ["ok"])
        self.assertEqual(d.command("cursorFree"), ["failed -1"])
        self.assertNotIn("X11 Error:", d.output)
        self.assertEqual(d.command("cursorCurrent"), ["failed -1"])
        self.assertEqual(d.quit(), 0)


class EightBitColormaps(GuiCase):
    screen = "640x480x8"

    def colormap_after_start(self, env=None):
        self.server.stop()
        self.server = Xvfb("640x480x8", ["-cc", "3"])
        self.addCleanup(self.server.stop)
        if env and "RESOURCE_MANAGER" in env:
            self.x("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                   env.pop("RESOURCE_MANAGER"))
        d = self.driver(env)
        d.command("stack")
        raw = RawClient(self.server.display)
        self.addCleanup(raw.close)
        cells = set(eight_bits(c) for c in raw.query_colors(list(range(256))))
        self.assertEqual(d.quit(), 0)
        return cells

    def assert_cube_and_greys(self, cells, reds, greens, blues, greys, missing=0):
        """Every grey and all but `missing` colours of the cube are in the colormap."""
        absent = []
        for r in range(reds):
            for g in range(greens):
                for b in range(blues):
                    colour = (r * 65535 // (reds - 1), g * 65535 // (greens - 1), b * 65535 // (blues - 1))
                    if eight_bits(colour) not in cells:
                        absent.append(colour)
        self.assertLessEqual(len(absent), missing, absent)
        for i in range(1, greys + 1):
            level = round(65535 / (greys + 1) * i)
            self.assertIn(eight_bits((level, level, level)), cells)

    def test_pseudocolor_cube_and_greys(self):
        # 256 cells: a 5x7x5 cube and 14 greys, wherever the server had room.
        self.assert_cube_and_greys(self.colormap_after_start(), 5, 7, 5, 14)

    def test_a_configured_cube(self):
        cells = self.colormap_after_start({"HOME": self.tmp.name,
                                           "RESOURCE_MANAGER": "St80.colorCube: 5, 35, 6, 5, 4, 1, 40; 20, 10\n"})
        # The server's own default colours leave no room for a few of the 210.
        self.assert_cube_and_greys(cells, 6, 7, 5, 10, missing=21)

    def test_a_configured_cube_larger_than_the_colormap(self):
        # Multipliers of 0 pass the fit test of the multipliers, but a
        # thousand levels a channel cannot be reserved: the table's cube is.
        cells = self.colormap_after_start({"HOME": self.tmp.name,
                                           "RESOURCE_MANAGER": "St80.colorCube: 999, 0, 999, 0, 999, 0, 0; 0, 0\n"})
        self.assert_cube_and_greys(cells, 5, 7, 5, 14)

    def cells(self, answer):
        words = answer.split()
        self.assertEqual(words[0], "cells")
        return [None if w == "nil" else tuple(int(c) for c in w.split(",")) for w in words[1:]]

    def test_palettes_of_the_displays_colormap(self):
        """996 reads the colormap the display's windows use, nil for the cells
        the display does not hold; 1103 reads what the screen shows: the same
        when that is the display's colormap, every cell of the default one
        when a private colormap is not installed (no window manager here)."""
        for own in (False, True):
            with self.subTest(useOwnColormap=own):
                self.server.stop()
                self.server = Xvfb("640x480x8", ["-cc", "3"])
                self.addCleanup(self.server.stop)
                if own:
                    self.x("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                           "St80.useOwnColormap: true\n")
                d = self.driver({"HOME": self.tmp.name})
                wid = self.shown_window(d)
                colormap = int(re.search(r"Colormap: (0x[0-9a-f]+)", self.x("xwininfo", "-id", str(wid)).decode())
                               .group(1), 16)
                raw = RawClient(self.server.display)
                self.addCleanup(raw.close)
                self.assertEqual(colormap != raw.colormap, own)
                shown = [eight_bits(c) for c in raw.query_colors(list(range(256)), colormap)]
                palette = self.cells(d.command("palette")[0])
                held = [pixel for pixel, colour in enumerate(palette) if colour]
                self.assertEqual(len(palette), 256)
                self.assertTrue(0 < len(held) < 256, held)
                self.assertEqual([palette[p] for p in held], [shown[p] for p in held])
                screen = self.cells(d.command("screenpalette")[0])
                if own:
                    self.assertEqual(screen, [eight_bits(c) for c in raw.query_colors(list(range(256)))])
                else:
                    self.assertEqual(screen, palette)
                self.assertEqual(d.quit(), 0)

    def test_every_visual_class_opens(self):
        for visual_class in ("0", "1", "2", "3", "4", "5"):
            with self.subTest(visual_class=visual_class):
                with Xvfb("640x480x8" if visual_class != "4" else "640x480x24", ["-cc", visual_class]) as server:
                    self.server = server
                    d = self.driver()
                    self.shown_window(d)
                    self.assertEqual(d.quit(), 0)


if __name__ == "__main__":
    unittest.main()
