#!/usr/bin/env python3
"""Calls every registered primitive with receivers and arguments drawn from a
pool of objects, and counts how each call ends.

The list of primitives is the engine's own table (quelmar-primtable lists it
after loading the default image, with the window-system numbers before and
after the module is bound). Each number gets a probe method in Object, with
the argument count it is registered with (variable-argument numbers get a
probe for 0 to 3 arguments), whose fallback answers a marker. The driver
(primfuzz.st) makes a fresh pool of about forty kinds of object for every
call (nil, booleans, SmallIntegers at both ends, large integers, Floats,
Doubles, Characters, Strings, Symbols, Arrays empty and large, ByteArrays,
plain objects, copies of classes and of a metaclass, blocks, a Semaphore, a
Process, a method, a context), draws the receiver and the arguments with a
generator seeded from (seed, number, tuple) (arguments are SmallIntegers a
third of the time: indexes and counts), and prints each call before it
makes it, so a dead engine names the call that killed it and any call can be
made again alone (--only NUMBER TUPLE).

Outcomes of a call: "answered", "failed" (the primitive failed cleanly),
"error" (what the primitive ran raised an Error, which the driver catches),
"ended" (the run ended without a signal or a Fatal report: a primitive that
left no process runnable, for instance), "unhandled" (the run ended on the
kernel's report of an Error that nothing handled: the driver's own code
failed after the call, outside its handler, which may be the call's doing
or an engine fault behind it, so each is listed to be read); deaths: "signal", "fatal" (a Fatal
report), "hang" (no output for the time limit). "prescribed" is a death
that a primitive's definition asks for (960 with no X server reachable).
After a death or an end the run goes on with the next call in a new engine.

With --windows the calls go to the Windows console program under wine
(QUELMAR_WINE_RUN, and QUELMAR_WIN_EXE for the directory of the Windows
programs). Its numbers are the Linux table's outside the window-system
ranges (the shared primitives) and those that the Windows platform layer
registers, read from its sources (src/platpc: each addCPrimitive,
addVarArgCPrimitive, variable-argument addPrimitiveWithParams and
{number, function, arguments} table row); the Windows window-system
primitives are registered at start-up and need no display. A Windows
program that dies of an exception nothing handled counts as a signal.

    fuzzprims.py [--seed S] [--tuples N] [--jobs J] [--display none|xvfb|both]
                 [--collect] [--only NUMBER TUPLE [--arity A]] [--numbers 1-17,60]
                 [--windows]

The environment names the tools as for the end-to-end tests (QUELMAR_RUN,
QUELMAR_BUILD_RUN, QUELMAR_BUILD, QUELMAR_SOURCE).
"""
import argparse
import collections
import glob
import os
import queue
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from imagefile import build_image  # noqa: E402
from xserver import Xvfb  # noqa: E402
import fuzzimages  # noqa: E402  (its engine command)

# The pool of primfuzz.st, in its order (the driver prints 1-based indexes).
POOL = ["nil", "true", "false", "0", "1", "-1", "maxSmallInteger", "minSmallInteger",
        "2^29", "-(2^29+1)", "2^100", "Float 1.5", "Float -3e38", "Double 2.5", "Double 1e300",
        "$a", "Character 300", "'abc'", "empty String", "String 3000", "#abc", "TwoByteString 5",
        "empty Array", "Array 1000", "{7. 'x'. nil}", "ByteArray 16", "empty ByteArray",
        "ByteArray 70000", "Object new", "3@4", "OrderedCollection", "WeakArray 4",
        "copy of Array", "copy of Point", "copy of ByteArray", "copy of Array class",
        "[nil]", "[:x | x]", "Semaphore", "Process", "copy of SmallInteger>>+", "MethodContext new",
        "2", "3", "16",
        # What the engine holds in its registry: given to the become primitives only.
        "Array", "Point", "SmallInteger", "Float", "Processor", "the running Process", "#doesNotUnderstand:",
        # Handles of resources that are gone, and of one kind holding another's value.
        "IOAccessor of a closed file", "Socket, closed", "ChildProcess, reaped", "CLibrary, unloaded",
        "CFunction of an unloaded library", "CPointer to freed C memory", "CCallback, freed",
        "address of a freed callback", "Socket on a file's descriptor"]
# With an X server, the pool goes on with these.
WINDOW_POOL = ["Display", "GraphicsDisplay", "Window", "Pixmap 16@16", "bitmap 8@8", "GraphicsContext on the Pixmap",
               "GraphicsContext on the bitmap", "GraphicsContext on the Window",
               "Window, destroyed", "Pixmap, freed", "GraphicsContext on the freed Pixmap", "Font, released",
               "Cursor, freed", "GraphicsDisplay on a Pixmap's handle", "Pixmap on the Window's handle",
               "Font on a Cursor's handle"]

# Primitives not called, each with the reason: their success ends or
# disturbs the run (or the machine), which says nothing about robustness.
EXCLUDED = {
    113: "quit",
    117: "quit with a status",
    405: "snapshot: writes the image",
    683: "kill: sends a signal to a process id the image gives",
    684: "fork/exec: starts a program",
    337: "calls a C function at an address the image supplies",
    386: "makes a callback thunk for C code to call",
    392: "raw memory: frees a C address the image supplies",
    398: "raw memory: reads C memory at an address the image supplies",
    399: "raw memory: writes C memory at an address the image supplies",
    335: "raw memory: reads a C string at an address the image supplies",
    382: "raw memory: reads a C string at an address the image supplies",
    480: "raw memory: loads a field at an address the image supplies",
    481: "raw memory: stores a field at an address the image supplies",
    482: "raw memory: loads at an address the image supplies",
    483: "raw memory: stores at an address the image supplies",
    490: "raw memory: loads an element at an address the image supplies",
    491: "raw memory: stores an element at an address the image supplies",
    640: "name service: host by name",
    641: "name service: network by name",
    642: "name service: protocol by name",
    643: "name service: service by name",
    645: "name service: host by address",
    646: "name service: network by address",
    647: "name service: protocol by number",
    648: "name service: service by port",
    649: "name service: own host name",
    1644: "name service: address information",
    1645: "name service: name information",
}

# Kinds of object (1-based indexes of POOL) that a number is never given,
# with the reason: the call would succeed and disturb the run. The objects
# of these kinds are avoided too under any other kind: a kind that cannot
# be made on a platform is nil there. (The become primitives refuse nil,
# true and false, and are given them.)
AVOIDED = {
    535: ([1, 2, 3], "changing the class of nil, true or false (to another's) makes the image take one for another"),
    536: ([1, 2, 3], "changing the class of nil, true or false (to another's) makes the image take one for another"),
}

# The registry's objects of the pool (1-based, as above) go to the become
# primitives alone, which refuse to leave a registry slot holding a shape
# the engine cannot use there; any other number avoids them: a primitive
# that changes a class or the scheduler in place disturbs the whole run.
REGISTRY_KINDS = [POOL.index(name) + 1 for name in ("Array", "Point", "SmallInteger", "Float", "Processor",
                                                     "the running Process", "#doesNotUnderstand:")]
BECOME_NUMBERS = (72, 108, 172)

# Deaths that a primitive's definition prescribes: (number, text of the
# report). 960 ends the engine when the display it is given (any byte
# object names one) cannot be opened, and with no X server none can.
PRESCRIBED = [(960, "Unable to connect to X11 server.")]

# The window-system numbers, reserved until the module is bound.
GUI_RANGES = [(700, 710), (900, 1000), (1100, 1121)]
VARIABLE_ARITIES = (0, 1, 2, 3)
DEATHS = ("signal", "fatal", "hang")
HANG_SECONDS = 120  # a loaded machine under the emulator is slow; a hang is for ever
CHUNK = 12  # entries per engine run


# How wine reports a Windows program that a fault nothing handled ended.
WINE_CRASH = re.compile(r"Unhandled (exception|page fault|stack overflow|illegal instruction|privileged instruction)")

# Set by --windows: the Windows console program and its table.
WINDOWS = False


def engine_command():
    """The command that starts the engine, before its arguments."""
    return fuzzimages.engine_command(WINDOWS)


def is_gui(number):
    return any(first <= number < last for first, last in GUI_RANGES)


def tool(name):
    build = os.environ.get("QUELMAR_BUILD")
    if not build:
        raise RuntimeError("QUELMAR_BUILD is not set")
    return os.path.join(build, name)


def primitive_table():
    """The registered numbers, {number: (arity, kind)} with the window-system
    module bound, and the set of numbers that the module registers."""
    done = subprocess.run([tool("quelmar-primtable-run"), tool("default.im")], capture_output=True,
                          timeout=600, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise RuntimeError("quelmar-primtable failed: " + done.stderr.decode("latin-1"))
    table = {}
    assigned = set()  # the window-system numbers that the bound module registers
    gui = False
    for line in done.stdout.decode().split("\n"):
        words = line.split()
        if words == ["gui"]:
            gui = True
        elif len(words) == 3:
            table[int(words[0])] = (int(words[1]), int(words[2]))
            if gui:
                assigned.add(int(words[0]))
    if WINDOWS:
        table = {n: row for n, row in table.items() if not is_gui(n)}
        table.update(windows_registrations())
        assigned = {n for n in table if is_gui(n)}
    return table, assigned


def windows_registrations():
    """{number: (arity, kind)} of what the Windows platform layer registers
    (kind 3: a variable argument count)."""
    source = os.environ.get("QUELMAR_SOURCE") or os.path.join(HERE, "..", "..")
    found = {}
    for path in glob.glob(os.path.join(source, "src", "platpc", "*.cpp")):
        with open(path) as f:
            text = f.read()
        for m in re.finditer(r"addCPrimitive\((\d+), *[^,]+, *(\d+)\)", text):
            found[int(m.group(1))] = (int(m.group(2)), 0)
        for m in re.finditer(r"\{(\d+), \(void \*\)\w+, (\d+)\}", text):
            found[int(m.group(1))] = (int(m.group(2)), 0)
        for m in re.finditer(r"addVarArgCPrimitive\((\d+),|addPrimitiveWithParams\((\d+),[^;]*pkCVarArg", text):
            found[int(m.group(1) or m.group(2))] = (0, 3)
    if len(found) < 100:
        raise RuntimeError("found only %d Windows registrations in %s: has their form changed?" % (len(found), source))
    return found


def entries_of(table, numbers=None):
    """(number, arity) pairs to call, in number order."""
    table, assigned = table
    entries = []
    for number in sorted(table):
        if number in EXCLUDED or (numbers is not None and number not in numbers):
            continue
        arity, kind = table[number]
        if kind not in (3, 4):
            entries.append((number, arity))
        elif is_gui(number) and number not in assigned:
            entries.append((number, 0))  # reserved and unassigned: binds the module, then fails
        else:  # variable argument count
            entries.extend((number, a) for a in sorted(set(VARIABLE_ARITIES) | {arity}))
    return entries


def selector(number, arity):
    return "p%d" % number + ("" if arity == 0 else ":" + "a:" * (arity - 1))


def probes_source(entries):
    lines = ["!Object methodsFor: 'primitive fuzzing'!"]
    for number, arity in entries:
        header = selector(number, 0) if arity == 0 else " ".join(
            "%s a%d" % ("p%d:" % number if k == 0 else "a:", k + 1) for k in range(arity))
        lines.append("%s\n\t<primitive: %d>\n\t^#primFuzzFailed\n!" % (header, number))
    lines.append("! !\n")
    flat = " ".join("%d %d" % e for e in entries)
    lines.append("!PrimFuzz class methodsFor: 'the probes'!\nentries\n\t^#(%s)\n!" % flat)
    lines.append("selectors\n\t^#(%s)\n!" % " ".join("#" + selector(n, a) for n, a in entries))
    registry = " ".join(map(str, REGISTRY_KINDS))
    lines.append("avoids: number\n" + "".join("\tnumber = %d ifTrue: [^#()].\n" % n for n in BECOME_NUMBERS) +
                 "".join("\tnumber = %d ifTrue: [^#(%s %s)].\n" % (n, " ".join(map(str, kinds)), registry)
                         for n, (kinds, _) in sorted(AVOIDED.items())) + "\t^#(%s)\n! !\n" % registry)
    return "\n".join(lines)


def make_image(directory, entries):
    source = os.environ.get("QUELMAR_SOURCE") or os.path.join(HERE, "..", "..")
    with open(os.path.join(directory, "probes.st"), "w") as f:
        f.write(probes_source(entries))
    shutil.copy(os.path.join(HERE, "primfuzz.st"), os.path.join(directory, "primfuzz.st"))
    image = os.path.join(directory, "primfuzz.im")
    build_image("kernel %s\nsource primfuzz.st\nsource probes.st\nstart PrimFuzz\n"
                % os.path.join(source, "image", "kernel"), image)
    return image


Call = collections.namedtuple("Call", "number arity tuple kinds")


def describe(call):
    pool = POOL + WINDOW_POOL
    names = [pool[k - 1] if 0 < k <= len(pool) else str(k) for k in call.kinds]
    return "%d (%d args) tuple %d: %s" % (call.number, call.arity, call.tuple,
                                          "receiver %s" % names[0] + "".join(", " + n for n in names[1:]))


def run_span(image, workdir, env, seed, tuples, entries, first, first_tuple, last, collect):
    """Runs the engine over entries[first..last] (0-based) from first_tuple on.
    Answers (outcomes, where it stopped): outcomes a list of (Call, outcome,
    detail); where it stopped is None when the run got through, else the
    (entry, tuple) to go on from."""
    image = os.path.relpath(image, workdir)
    args = engine_command() + ["-noherald", image, str(seed), str(tuples), str(first + 1), str(first_tuple), str(last + 1),
            "1" if collect else "0", "1" if "DISPLAY" in env else "0"]
    err_file = tempfile.TemporaryFile(dir=workdir)
    proc = subprocess.Popen(args, cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=err_file)
    outcomes = []
    current = None  # the call made and not yet answered
    last_done = None
    finished = False
    buffer = b""
    tail = b""  # output since the last call line, for reports
    hung = False
    deadline = time.monotonic() + HANG_SECONDS
    fd = proc.stdout.fileno()
    entry_of = {}
    while True:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            hung = True
            proc.kill()
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        deadline = time.monotonic() + HANG_SECONDS
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        for raw in lines:
            line = raw.decode("latin-1")
            words = line.split()
            if line.startswith("c ") and len(words) >= 4 and all(w.lstrip("-").isdigit() for w in words[1:]):
                number, tuple_ = int(words[1]), int(words[2])
                kinds = [int(w) for w in words[3:]]
                current = Call(number, len(kinds) - 1, tuple_, kinds)
                tail = b""
            elif line in ("a", "f", "e") and current:
                outcomes.append((current, {"a": "answered", "f": "failed", "e": "error"}[line], ""))
                last_done = current
                current = None
            elif line == "done":
                finished = True
            else:
                tail += raw + b"\n"
    tail += buffer
    status = proc.wait()
    proc.stdout.close()
    err_file.seek(0)
    err = err_file.read().decode("latin-1")
    err_file.close()
    if finished and not hung and status == 0:
        return outcomes, None
    text = tail.decode("latin-1")
    if hung:
        outcome, detail = "hang", "no output for %d s" % HANG_SECONDS
    elif status < 0:
        outcome, detail = "signal", "signal %d" % -status
    elif WINDOWS and WINE_CRASH.search(err):
        outcome, detail = "signal", (err.strip().split("\n") or [""])[0][:200]
    elif "Fatal error" in text or "Fatal error" in err:
        outcome, detail = "fatal", (text.strip() or err.strip()).split("\n")[-1][:300]
    elif unhandled_report(err):
        outcome, detail = "unhandled", "status %d: %s" % (status, unhandled_report(err))
    else:
        outcome, detail = "ended", "status %d: %s" % (status, (err.strip().split("\n") or [""])[0][:200])
    blamed = current or last_done
    if blamed is None:
        raise RuntimeError("the engine ended before the first call (status %d): %s %s" % (status, text, err))
    if current is None:
        detail += " (after the call answered)"
    outcomes.append((blamed, outcome, detail))
    # Go on after the call that stopped the run.
    index = next(i for i in range(first, last + 1) if entries[i] == (blamed.number, blamed.arity)
                 and (i > first or blamed.tuple >= first_tuple))
    if blamed.tuple < tuples:
        return outcomes, (index, blamed.tuple + 1)
    return outcomes, (index + 1, 1) if index < last else None


# The kernel's report of an Error that nothing handled: "Class: text", then
# the senders, four spaces before each; or one of its fixed lines for an
# error raised inside a report or while a process ends.
REPORT_LINE = re.compile(r"^[A-Z]\w*: .*\n    \S.*$", re.M)
FIXED_REPORTS = ("An error was raised while reporting an unhandled error.",
                 "An error was raised while ending the process.")


def unhandled_report(err):
    """The report's first line and its innermost sender, when the run's
    standard error holds the kernel's report of an unhandled Error (the
    driver's own code failed, outside the call's handler), else None."""
    m = REPORT_LINE.search(err)
    if m:
        return m.group(0).replace("\n   ", " in")[:300]
    return next((line for line in FIXED_REPORTS if line in err), None)


def prescribed(call, outcome, detail):
    return outcome in DEATHS and any(call.number == n and text in detail for n, text in PRESCRIBED)


def fuzz(seed, tuples, entries, jobs, display, collect=False, log=sys.stdout):
    """Calls every entry tuples times; answers (counts, findings)."""
    counts = collections.Counter()
    findings = []
    lock = threading.Lock()
    with tempfile.TemporaryDirectory() as directory:
        image = make_image(directory, entries)
        env = dict(os.environ)
        server = None
        if display == "xvfb":
            server = Xvfb()
            env["DISPLAY"] = server.display
        else:
            env.pop("DISPLAY", None)
        try:
            work = queue.Queue()
            for start in range(0, len(entries), CHUNK):
                work.put((start, 1, min(start + CHUNK, len(entries)) - 1))

            def worker(n):
                workdir = os.path.join(directory, "work%d" % n)
                os.makedirs(workdir, exist_ok=True)
                while True:
                    try:
                        first, first_tuple, last = work.get_nowait()
                    except queue.Empty:
                        return
                    while True:
                        outcomes, resume = run_span(image, workdir, env, seed, tuples, entries, first,
                                                    first_tuple, last, collect)
                        with lock:
                            for call, outcome, detail in outcomes:
                                if prescribed(call, outcome, detail):
                                    outcome = "prescribed"
                                counts[outcome] += 1
                                if outcome in DEATHS or outcome in ("ended", "unhandled", "prescribed"):
                                    findings.append((call, outcome, detail))
                                    print("%s %s: %s" % (outcome.upper(), describe(call), detail), file=log,
                                          flush=True)
                        if resume is None:
                            break
                        first, first_tuple = resume

            errors = []

            def guarded(n):
                try:
                    worker(n)
                except Exception as e:  # a fault of the run itself fails it, never passes silently
                    errors.append(e)

            threads = [threading.Thread(target=guarded, args=(n,)) for n in range(jobs)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if errors:
                raise errors[0]
        finally:
            if server:
                server.stop()
    return counts, findings


def parse_numbers(text):
    numbers = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            numbers.update(range(int(a), int(b) + 1))
        elif part:
            numbers.add(int(part))
    return numbers


def main():
    parser = argparse.ArgumentParser(description="Calls every primitive with unexpected receivers and arguments.")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tuples", type=int, default=100, help="calls per primitive and argument count")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--display", choices=["none", "xvfb", "both"], default="both",
                        help="no X server, a private Xvfb (window-system numbers only), or both")
    parser.add_argument("--numbers", help="only these numbers, e.g. 1-17,60")
    parser.add_argument("--collect", action="store_true",
                        help="a global collection after every call (else a scavenge)")
    parser.add_argument("--only", type=int, nargs=2, metavar=("NUMBER", "TUPLE"), help="make one call, verbosely")
    parser.add_argument("--arity", type=int, help="with --only: the argument count of a variable-argument number")
    parser.add_argument("--windows", action="store_true", help="call the Windows console program under wine")
    args = parser.parse_args()
    if args.windows:
        global WINDOWS
        WINDOWS = True
        args.display = "none"  # its window-system numbers need no X server
    table = primitive_table()
    numbers = parse_numbers(args.numbers) if args.numbers else None
    if args.only:
        number, tuple_ = args.only
        entries = [e for e in entries_of(table, {number}) if args.arity is None or e[1] == args.arity][:1]
        if not entries:
            print("%d is not a registered number that the fuzzer calls" % number)
            return 2
        global HANG_SECONDS
        with tempfile.TemporaryDirectory() as directory:
            image = make_image(directory, entries)
            env = dict(os.environ)
            server = None
            if args.display == "xvfb":
                server = Xvfb()
                env["DISPLAY"] = server.display
            elif args.display == "none":
                env.pop("DISPLAY", None)
            try:
                done = subprocess.run(engine_command() + ["-noherald", os.path.basename(image), str(args.seed), str(tuple_), "1", str(tuple_), "1",
                                       "1" if args.collect else "0", "1" if "DISPLAY" in env else "0"],
                                      cwd=directory, env=env, capture_output=True, stdin=subprocess.DEVNULL,
                                      timeout=HANG_SECONDS)
            finally:
                if server:
                    server.stop()
            print("status %d\n--- stdout\n%s\n--- stderr\n%s" % (done.returncode, done.stdout.decode("latin-1"),
                                                                 done.stderr.decode("latin-1")))
            return 0
    passes = []
    if args.display in ("none", "both"):
        passes.append(("none", entries_of(table, numbers)))
    if args.display in ("xvfb", "both") and not shutil.which("Xvfb"):
        print("Xvfb is not installed (scripts/setup.sh installs it): no pass with a display")
    elif args.display in ("xvfb", "both"):
        gui = {n for n in table[0] if is_gui(n)}
        passes.append(("xvfb", entries_of(table, gui if numbers is None else gui & numbers)))
    bad = 0
    for display, entries in passes:
        if not entries:
            continue
        started = time.monotonic()
        counts, findings = fuzz(args.seed, args.tuples, entries, args.jobs, display, args.collect)
        calls = sum(counts.values())
        deaths = sum(counts[d] for d in DEATHS)
        bad += deaths
        print("seed %d, display %s: %d entries, %d calls: %d answered, %d failed, %d error, %d ended, "
              "%d unhandled, %d prescribed, %d deaths (%d signal, %d fatal, %d hang) in %.0f s"
              % (args.seed, display, len(entries), calls, counts["answered"], counts["failed"], counts["error"],
                 counts["ended"], counts["unhandled"], counts["prescribed"], deaths, counts["signal"],
                 counts["fatal"], counts["hang"],
                 time.monotonic() - started), flush=True)
    print("fuzzprims: %d deaths" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
