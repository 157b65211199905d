"""Starting the Windows programs in tests: every run goes through the build's
launcher (build/quelmar-wine-run: wine natively, or under qemu-i386 as winrun
sets it up). Programs without a display share the launcher's default
session; a test with its own X server takes a Session of its own, since a
wine session's desktop is bound to one display.

Where no wine can be had the tests skip with the launcher's reason, except
on an x86 Linux machine (scripts/setup.sh prepares wine there, natively or
through winrun) and in CI (the CI or QUELMAR_REQUIRE_WINE variable set),
where that is a failure."""
import os
import platform
import shutil
import subprocess
import tempfile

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


def command(exe, *args):
    return [RUN, exe, *args]


def run(exe, *args, cwd=None, timeout=600, session=None, display=None, env=None):
    """Runs a program to its end: its CompletedProcess (text output). One
    that does not end in time fails the test with what it printed so far,
    which tells where it stopped."""
    try:
        return subprocess.run(command(exe, *args), capture_output=True, text=True, cwd=cwd, timeout=timeout,
                              env=environment(session, display, env))
    except subprocess.TimeoutExpired as e:
        def text(output):
            return output.decode("utf-8", "replace") if isinstance(output, bytes) else output or ""
        raise AssertionError("%s %s did not end within %d s; its output so far:\n%s\n%s"
                             % (os.path.basename(exe), " ".join(args), timeout, text(e.stdout), text(e.stderr)))


def start(exe, *args, cwd=None, session=None, display=None, env=None, **popen):
    """Starts a program: its Popen, output piped as text unless told otherwise."""
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    popen.setdefault("stdin", subprocess.PIPE)
    return subprocess.Popen(command(exe, *args), text=True, cwd=cwd, env=environment(session, display, env), **popen)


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
