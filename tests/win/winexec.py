"""Starting the Windows programs in tests: every run goes through the build's
launcher (build/quelmar-wine-run: wine natively, or under qemu-i386 as winrun
sets it up). Programs without a display share the launcher's default
session; a test with its own X server takes a Session of its own, since a
wine session's desktop is bound to one display.

Where no wine can be had the tests skip with the launcher's reason, except
on an x86 Linux machine (scripts/setup.sh prepares wine there, natively or
through winrun) and in CI (the CI or QUELMAR_REQUIRE_WINE variable set),
where that is a failure.

Programs with windows share one Display per test process: a private Xvfb
and the wine session bound to it (a fresh session costs about 20 s of
wine's start-up under qemu), ended when the process ends."""
import atexit
import os
import platform
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

RUN = os.environ.get("QUELMAR_WINE_RUN", "")
_reason = None


def unusable():
    """Why no Windows program can run here ("" when one can)."""
    global _reason
    if _reason is None:
        if not RUN or not os.path.exists(RUN):
            _reason = "the build made no wine launcher (QUELMAR_WINE_RUN)"
        else:
            check = subprocess.run([RUN, "--check"], capture_output=True, text=True, timeout=1200)
            _reason = "" if check.returncode == 0 else check.stdout.strip() or check.stderr.strip()
    return _reason


def require(test):
    """Skips the test when wine cannot run here, or fails it in CI."""
    reason = unusable()
    if not reason:
        return
    x86_linux = platform.system() == "Linux" and platform.machine() in ("x86_64", "i386", "i686")
    if x86_linux or os.environ.get("CI") or os.environ.get("QUELMAR_REQUIRE_WINE"):
        test.fail("Windows programs cannot run here: " + reason)
    test.skipTest("Windows program not run: " + reason)


def environment(session=None, display=None, extra=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    if session:
        env["QUELMAR_WINE_SESSION"] = session
    env.update(extra or {})
    return env


def windows_name(path):
    """The name a Windows program gives a file of this machine (wine's drive
    Z: is the root): a Linux absolute path reads as an option there."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def command(exe, *args):
    return [RUN, exe, *args]


def run(exe, *args, cwd=None, timeout=600, session=None, display=None, env=None):
    """Runs a program to its end: its CompletedProcess (text output)."""
    return subprocess.run(command(exe, *args), capture_output=True, text=True, cwd=cwd, timeout=timeout,
                          env=environment(session, display, env))


def start(exe, *args, cwd=None, session=None, display=None, env=None, **popen):
    """Starts a program: its Popen, output piped as text unless told otherwise."""
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    popen.setdefault("stdin", subprocess.PIPE)
    popen.setdefault("text", True)
    return subprocess.Popen(command(exe, *args), cwd=cwd, env=environment(session, display, env), **popen)


class Session:
    """A wine session of its own (prefix and server), ended and removed on
    close: for programs shown on a private X server."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="quelmar-wine-")

    def stop(self):
        if RUN and os.path.exists(RUN):
            subprocess.run([RUN, "--stop"], env=environment(self.directory), capture_output=True, timeout=120)
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# Copies standard input (which may have been left non-blocking) to
# commands.txt as it comes, then makes commands.end.
_COPY_COMMANDS = """
import fcntl, os
fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) & ~os.O_NONBLOCK)
with open("commands.txt", "ab", buffering=0) as out:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        out.write(data)
open("commands.end", "w").close()
"""


class Display:
    """A private Xvfb and a wine session of its own bound to it: programs
    run here show their windows on that server. Use shared() rather than
    making one per test."""

    def __init__(self, screen="640x480x24"):
        from xserver import Xvfb
        self.server = Xvfb(screen)
        self.display = self.server.display
        self.session = Session()
        # The session's first program waits for wine's start-up (about 20 s
        # under qemu, minutes on a loaded machine): a version report takes
        # it, so that the tests' own programs meet a ready session.
        console = os.path.join(os.path.dirname(os.environ.get("QUELMAR_WIN_EXE", "")), "quelmar-console.exe")
        if os.path.exists(console):
            self.run(console, "-v", timeout=900)

    def run(self, exe, *args, cwd=None, timeout=600, env=None):
        return run(exe, *args, cwd=cwd, timeout=timeout, session=self.session.directory, display=self.display,
                   env=env)

    def start(self, exe, *args, cwd=None, env=None, **popen):
        return start(exe, *args, cwd=cwd, session=self.session.directory, display=self.display, env=env, **popen)

    def launcher(self, path, exe, commands=False):
        """Writes a shell script at path that runs exe on this display, as
        tests written for the Linux engine start it: an argument naming an
        existing file by its absolute path is given as that file's name in
        its directory, the working directory (a Linux absolute path reads as
        an option on Windows). With commands, standard input is appended to
        commands.txt there, and commands.end made at its end (see
        gfx/windriver.st); the program's own standard input is empty."""
        env = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in (
            ("QUELMAR_WINE_SESSION", self.session.directory), ("DISPLAY", self.display)))
        text = ("#!/bin/sh\n"
                "for a do shift; case $a in /*) [ -f \"$a\" ] && { cd \"${a%/*}\"; a=${a##*/}; };; esac;"
                " set -- \"$@\" \"$a\"; done\n")
        if commands:
            text += ": >commands.txt; rm -f commands.end\nexec 3<&0 </dev/null\n%s -c %s <&3 >/dev/null &\nexec 3<&-\n" % (
                shlex.quote(sys.executable), shlex.quote(_COPY_COMMANDS))
        text += "%s exec %s %s \"$@\"\n" % (env, shlex.quote(RUN), shlex.quote(exe))
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def x(self, *args, timeout=60):
        """Runs an X client on this display: its standard output (bytes)."""
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display), capture_output=True,
                              timeout=timeout).stdout

    def stop(self):
        self.session.stop()
        self.server.stop()


_shared = None


def shared(test):
    """The process's Display, made on first use (after require(test))."""
    global _shared
    require(test)
    if _shared is None:
        _shared = Display()
        atexit.register(_shared.stop)
    return _shared
