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
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# name, Smalltalk class, default size, tiny size (for the smoke run)
BENCHMARKS = [
    ("fib", "BenchFib", 27, 10),
    ("sieve", "BenchSieve", 100, 2),
    ("sievenew", "BenchSieveNew", 100, 2),
    ("poly1", "BenchPoly1", 1000000, 100),
    ("poly4", "BenchPoly4", 1000000, 100),
    ("poly8", "BenchPoly8", 1000000, 100),
    ("alloc", "BenchAlloc", 3000000, 100),
    ("trees", "BenchTree", 13, 4),  # sizes kept from earlier runs, so that figures compare
    ("mandel", "BenchMandel", 300, 10),
    ("detect", "BenchDetect", 100000, 200),
    ("string", "BenchString", 50000, 100),
    ("hashed", "BenchHashed", 10000, 100),
    ("sched", "BenchSched", 200000, 300),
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
        f.write("kernel %s\nsource %s\nsource %s\nstart BenchMain\n" % (
            os.path.join(ROOT, "image", "kernel"), os.path.join(HERE, "st", "benchmarks.st"),
            os.path.join(HERE, "st", "main.st")))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build directory")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each program (default 5)")
    parser.add_argument("--tiny", action="store_true", help="tiny sizes, one run: checks checksums only")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every default size")
    parser.add_argument("--engine-options", default="",
                        help="engine options before the image name, e.g. \"-m1 4m -m2 800k\"")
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
    print("%-9s %9s %12s %12s %8s  %s" % ("program", "size", "engine us", "C us", "ratio", "checksum"))
    ratios = []
    for name, cls, size, tiny in BENCHMARKS:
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
