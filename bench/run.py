#!/usr/bin/env python3
"""Runs the benchmark suite: each Smalltalk program in st/ against its C twin
in c/, several times each, pinned to one CPU when taskset is there.

Every program prints its checksum and the microseconds its work took (the
engine's start-up and image load are not counted). The runner checks that the
checksums of a pair agree and prints the median times, the ratio engine/C and
the geometric mean of the ratios.

The size reaches the image through a generated source: for each program and
size the runner writes a `Main class>>start` that runs `Bench... run: size`
and builds an image from it with quelmar-build.
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys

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
    ("trees", "BenchTree", 13, 4),  # depth 14 runs out of old space in the default image
    ("mandel", "BenchMandel", 300, 10),
    ("detect", "BenchDetect", 100000, 200),
    ("string", "BenchString", 50000, 100),
    ("hashed", "BenchHashed", 10000, 100),
]

MAIN = """Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Main'!

!Main class methodsFor: 'running'!
start
	| t0 r t1 |
	t0 := Delay microsecondClock.
	r := %(cls)s run: %(size)d.
	t1 := Delay microsecondClock.
	Transcript print: r; cr; print: t1 - t0; cr.
	Smalltalk quit
! !
"""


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


def build_image(build, work, name, cls, size):
    """Builds the image that runs one program at one size; answers its path."""
    os.makedirs(work, exist_ok=True)
    stem = "%s-%d" % (name, size)
    with open(os.path.join(work, stem + ".st"), "w") as f:
        f.write(MAIN % {"cls": cls, "size": size})
    desc = os.path.join(work, stem + ".desc")
    with open(desc, "w") as f:
        f.write("kernel %s\nsource %s\nsource %s.st\nstart Main\n" % (
            os.path.join(ROOT, "image", "kernel"), os.path.join(HERE, "st", "benchmarks.st"), stem))
    image = os.path.join(work, stem + ".im")
    done = subprocess.run([os.path.join(build, "quelmar-build-run"), desc, image],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail("cannot build the image for %s:\n%s%s" % (name, done.stdout, done.stderr))
    return image


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build directory")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each program (default 5)")
    parser.add_argument("--tiny", action="store_true", help="tiny sizes, one run: checks checksums only")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every default size")
    parser.add_argument("names", nargs="*", help="the benchmarks to run (default: all)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    known = [b[0] for b in BENCHMARKS]
    for name in args.names:
        if name not in known:
            fail("unknown benchmark %s (known: %s)" % (name, " ".join(known)))
    with open(os.path.join(build, "bench", "emulator.txt")) as f:
        emulator = f.read().split()
    repeat = 1 if args.tiny else max(1, args.repeat)
    work = os.path.join(build, "bench", "work")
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
        image = build_image(build, work, name, cls, size)
        engine = [run_once([os.path.join(build, "quelmar-run"), image]) for _ in range(repeat)]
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


if __name__ == "__main__":
    main()
