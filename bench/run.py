#!/usr/bin/env python3
"""Runs the benchmark suite: each Smalltalk program in st/ against its C twin
in c/, several times each, pinned to one CPU when taskset is there, then the
engine's own costs.

Every program prints its checksum and the microseconds its work took (the
engine's start-up and image load are not counted). The runner checks that the
checksums of a pair agree and prints the median times, the ratio engine/C and
the geometric mean of the ratios. One image holds every program; the program
and its size follow the image name on the command line.
"""
import argparse
import concurrent.futures
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# name, Smalltalk class, default size, tiny size (for the smoke run), and the
# two sizes whose executed instructions are subtracted (--instructions)
BENCHMARKS = [
    ("fib", "BenchFib", 27, 10, (20, 25)),
    ("sieve", "BenchSieve", 100, 2, (5, 10)),
    ("sievenew", "BenchSieveNew", 100, 2, (5, 10)),
    ("poly1", "BenchPoly1", 1000000, 100, (50000, 100000)),
    ("poly4", "BenchPoly4", 1000000, 100, (50000, 100000)),
    ("poly8", "BenchPoly8", 1000000, 100, (50000, 100000)),
    ("alloc", "BenchAlloc", 3000000, 100, (50000, 100000)),
    ("trees", "BenchTree", 13, 4, (10, 12)),  # sizes kept from earlier runs, so that figures compare
    ("mandel", "BenchMandel", 300, 10, (50, 100)),
    ("detect", "BenchDetect", 100000, 200, (5000, 10000)),
    ("string", "BenchString", 50000, 100, (10000, 20000)),
    ("hashed", "BenchHashed", 10000, 100, (5000, 10000)),
    ("sched", "BenchSched", 200000, 300, (5000, 10000)),
]

def fail(message):
    sys.exit("bench: " + message)


def pinned(command):
    return (["taskset", "-c", "0"] if shutil.which("taskset") else []) + command


def run_once(command):
    """Answers (checksum, microseconds) from one run of a program."""
    done = subprocess.run(pinned(command), capture_output=True, text=True,
                          errors="replace", timeout=3600)
    lines = done.stdout.split()
    if done.returncode != 0 or len(lines) < 2:
        fail("%s failed (status %d):\n%s%s" % (" ".join(command), done.returncode,
                                               done.stdout, done.stderr))
    return lines[-2], int(lines[-1])


def build_image(build, work):
    """Builds the image that holds every program; answers its path."""
    os.makedirs(work, exist_ok=True)
    desc = os.path.join(work, "bench.desc")
    with open(desc, "w") as f:
        f.write("kernel %s\nsource %s\nsource %s\nsource %s\nstart BenchMain\n" % (
            os.path.join(ROOT, "image", "kernel"), os.path.join(HERE, "st", "benchmarks.st"),
            os.path.join(HERE, "st", "micro.st"), os.path.join(HERE, "st", "main.st")))
    image = os.path.join(work, "bench.im")
    done = subprocess.run([os.path.join(build, "quelmar-build-run"), desc, image],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail("cannot build the benchmark image:\n%s%s" % (done.stdout, done.stderr))
    return image


def engine_line(build, image, args):
    """Runs the engine on the image with args; answers the figures it printed."""
    command = [os.path.join(build, "quelmar-run"), image] + [str(a) for a in args]
    done = subprocess.run(pinned(command), capture_output=True, text=True,
                          errors="replace", timeout=3600)
    if done.returncode != 0 or not done.stdout.split():
        fail("%s failed (status %d):\n%s%s" % (" ".join(command), done.returncode,
                                               done.stdout, done.stderr))
    return [int(x) for x in done.stdout.split()]


def wall(command, repeat):
    """The median wall-clock microseconds of running command."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        done = subprocess.run(pinned(command), capture_output=True)
        times.append((time.perf_counter() - t0) * 1e6)
        if done.returncode != 0:
            fail("%s failed (status %d):\n%s" % (" ".join(command), done.returncode,
                                                 done.stderr.decode(errors="replace")))
    return statistics.median(times)


def costs(build, image, work, repeat, tiny):
    """Prints the engine's own costs: no C twin."""
    run = os.path.join(build, "quelmar-run")
    print("\nengine costs (medians of %d runs)" % repeat)
    startup = wall([run, image, "costs", "startup"], repeat)
    print("%-34s %12.0f us" % ("start-up and exit (whole run)", startup))
    rounds = 1 if tiny else 20
    figures = [engine_line(build, image, ["costs", "translate", rounds]) for _ in range(repeat)]
    nbytes = figures[0][0]
    us = statistics.median(f[1] for f in figures)
    print("%-34s %12.0f KB/s  (%d bytes in %d us)" % (
        "translation of bytecode", nbytes / max(us, 1) * 1e6 / 1024, nbytes, us))
    for kb in ([16] if tiny else [16, 64, 128, 256]):
        us = statistics.median(engine_line(build, image, ["costs", "scavenge", kb])[1] for _ in range(repeat))
        print("%-34s %12d us" % ("scavenge with %d KB live" % kb, us))
    for mb in ([1] if tiny else [4, 16, 32]):
        us = statistics.median(engine_line(build, image, ["costs", "collect", mb])[1] for _ in range(repeat))
        print("%-34s %12d us" % ("global collection, %d MB live" % mb, us))
    for mb in ([1] if tiny else [1, 16]):
        saved = os.path.join(work, "saved-%d.im" % mb)
        figures = [engine_line(build, image, ["costs", "snapshot", mb, saved]) for _ in range(repeat)]
        size = figures[0][0]
        us = statistics.median(f[1] for f in figures)
        print("%-34s %12.0f MB/s  (%d bytes in %d us)" % (
            "snapshot write, %d MB live" % mb, size / max(us, 1), size, us))
        load = wall([run, saved], repeat) - startup
        print("%-34s %12.0f MB/s  (%.0f us beyond start-up)" % (
            "image load, %d MB live" % mb, size / max(load, 1), load))
        os.remove(saved)
    calls = 100 if tiny else 20000
    for how in ("fresh", "kept"):
        us = statistics.median(engine_line(build, image, ["costs", "callout", calls, how])[1] for _ in range(repeat))
        print("%-34s %12.2f us  (%d calls)" % ("call-out, 200 bytes by address, %s" % how, us / calls, calls))


def default_counter():
    for up in ("..", os.path.join("..", "..")):
        path = os.path.normpath(os.path.join(ROOT, up, "shared", "tools", "icount", "count.sh"))
        if os.path.exists(path):
            return path
    return "count.sh"


def counter_run(counter, command, work):
    """Answers (executed instructions, checksum) of a whole run of command,
    counted by the icount counter under qemu-i386."""
    fd, out = tempfile.mkstemp(prefix="count-", suffix=".out", dir=work)
    os.close(fd)
    try:
        done = subprocess.run([counter] + command, capture_output=True, text=True, errors="replace",
                              timeout=36000, env=dict(os.environ, COUNT_OUT=out))
        with open(out, errors="replace") as f:
            output = f.read()
    finally:
        os.remove(out)
    if done.returncode != 0 or not done.stdout.split():
        fail("%s failed (status %d):\n%s%s" % (" ".join(command), done.returncode, output, done.stderr))
    lines = output.split()
    return int(done.stdout.split()[-1]), lines[-2] if len(lines) >= 2 else ""


def counted_runs(counter, commands, work, jobs):
    """counter_run of every command, jobs at once; the first one alone (the
    counter builds its plugin on first use)."""
    if not commands:
        return []
    first = counter_run(counter, commands[0], work)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        return [first] + list(pool.map(lambda c: counter_run(counter, c, work), commands[1:]))


def instructions(build, image, work, names, counter, jobs, engine_options):
    """Prints engine/C in executed instructions: each program at two sizes,
    the smaller run subtracted, so start-up, image load, first translation
    and exit drop out."""
    run = os.path.join(build, "quelmar-run")
    chosen = [b for b in BENCHMARKS if not names or b[0] in names]
    runs = []
    for name, cls, _, _, sizes in chosen:
        for size in sizes:
            runs.append((name, "engine", size, [run, "-noherald"] + engine_options + [image, cls, str(size)]))
            runs.append((name, "C", size, [os.path.join(build, "bench", "c", name), str(size)]))
    counted = dict(zip([r[:3] for r in runs], counted_runs(counter, [r[3] for r in runs], work, jobs)))
    print("%-9s %13s %13s %12s %8s" % ("program", "sizes", "engine", "C", "engine/C"))
    ratios = []
    for name, cls, _, _, (small, large) in chosen:
        for size in (small, large):
            if counted[(name, "engine", size)][1] != counted[(name, "C", size)][1]:
                fail("%s %d: checksums differ: engine %s, C %s" % (
                    name, size, counted[(name, "engine", size)][1], counted[(name, "C", size)][1]))
        e = counted[(name, "engine", large)][0] - counted[(name, "engine", small)][0]
        c = counted[(name, "C", large)][0] - counted[(name, "C", small)][0]
        ratio = e / max(c, 1)
        ratios.append(ratio)
        print("%-9s %13s %13d %12d %8.2f" % (name, "%d/%d" % (small, large), e, c, ratio), flush=True)
    if ratios:
        geo = math.exp(sum(math.log(max(r, 1e-9)) for r in ratios) / len(ratios))
        print("geometric mean of engine/C: %.2f" % geo)


def instruction_costs(build, image, work, counter, jobs):
    """The engine's own costs in executed instructions, from two runs that
    differ in one count."""
    run = os.path.join(build, "quelmar-run")
    # what, command arguments of the two runs, units between them
    pairs = [
        ("call-out, a new 200-byte ByteArray by address (per call)", ["callout", 1000, "fresh"], ["callout", 3000, "fresh"], 2000),
        ("call-out, one 200-byte ByteArray by address (per call)", ["callout", 1000, "kept"], ["callout", 3000, "kept"], 2000),
        ("global collection (per live object), 2 MB live", ["collectn", 2, 1], ["collectn", 2, 3], 2 * 2 * 256 * 251),
    ]
    runs = [(i, k, [run, "-noherald", image, "costs"] + [str(a) for a in args])
            for i, p in enumerate(pairs) for k, args in ((0, p[1]), (1, p[2]))]
    counted = dict(zip([r[:2] for r in runs], [c for c, _ in counted_runs(counter, [r[2] for r in runs], work, jobs)]))
    print("\nengine costs in executed instructions")
    for i, (what, _, _, units) in enumerate(pairs):
        print("%-52s %10.1f" % (what, (counted[(i, 1)] - counted[(i, 0)]) / units))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build directory")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each program (default 5)")
    parser.add_argument("--tiny", action="store_true", help="tiny sizes, one run: checks checksums only")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every default size")
    parser.add_argument("--engine-options", default="",
                        help="engine options before the image name, e.g. \"-m1 4m -m2 800k\"")
    parser.add_argument("--instructions", action="store_true",
                        help="engine/C in executed instructions (icount under qemu-i386), two sizes subtracted")
    parser.add_argument("--counter", default=os.environ.get("ICOUNT", default_counter()),
                        help="the instruction counter's count.sh (default $ICOUNT, or shared/tools/icount/count.sh "
                        "beside the checkout or its parent)")
    parser.add_argument("--jobs", type=int, default=4, help="counted runs at once (--instructions; default 4)")
    parser.add_argument("names", nargs="*", help="the benchmarks to run (default: all)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    known = [b[0] for b in BENCHMARKS]
    for name in args.names:
        if name not in known and name != "costs":
            fail("unknown benchmark %s (known: %s costs)" % (name, " ".join(known)))
    with open(os.path.join(build, "bench", "emulator.txt")) as f:
        emulator = f.read().split()
    repeat = 1 if args.tiny else max(1, args.repeat)
    work = os.path.join(build, "bench", "work")
    image = build_image(build, work)
    if args.instructions:
        if not os.path.exists(args.counter):
            fail("no instruction counter at %s (--counter or ICOUNT)" % args.counter)
        instructions(build, image, work, [n for n in args.names if n != "costs"], os.path.abspath(args.counter),
                     args.jobs, args.engine_options.split())
        if "costs" in args.names or not args.names:
            instruction_costs(build, image, work, os.path.abspath(args.counter), args.jobs)
        return
    print("%-9s %9s %12s %12s %8s  %s" % ("program", "size", "engine us", "C us", "ratio", "checksum"))
    ratios = []
    for name, cls, size, tiny, _ in BENCHMARKS:
        if args.names and name not in args.names:
            continue
        if args.tiny:
            size = tiny
        elif name in ("fib", "trees"):  # exponential: the scale adds to the depth
            size = size + int(round(math.log2(args.scale)))
        else:
            size = max(1, int(size * args.scale))
        engine = [run_once([os.path.join(build, "quelmar-run")] + args.engine_options.split() + [image, cls, str(size)])
                  for _ in range(repeat)]
        c_side = [run_once(emulator + [os.path.join(build, "bench", "c", name), str(size)])
                  for _ in range(repeat)]
        sums = {s for s, _ in engine} | {s for s, _ in c_side}
        if len(sums) != 1:
            fail("%s: checksums differ: engine %s, C %s" % (
                name, [s for s, _ in engine], [s for s, _ in c_side]))
        e = statistics.median(t for _, t in engine)
        c = statistics.median(t for _, t in c_side)
        ratio = e / max(c, 1)
        ratios.append(ratio)
        print("%-9s %9d %12d %12d %8.2f  %s" % (name, size, e, c, ratio, sums.pop()), flush=True)
    if ratios:
        geo = math.exp(sum(math.log(max(r, 1e-9)) for r in ratios) / len(ratios))
        print("geometric mean of engine/C: %.2f" % geo)
    if not args.names or "costs" in args.names:
        costs(build, image, work, repeat, args.tiny)


if __name__ == "__main__":
    main()
