#!/usr/bin/env python3
"""Damages the bytecodes of compiled methods and blocks as a running
program can (a program may write into its methods; a damaged image leaves
them so) and runs them, counting how each run ends.

The program (codefuzz.st) is built once into an image with the kernel.
Each mutant is one run of the engine on that image, with the damage as the
image's arguments: which code object (a method of CodeTargets or a block in
its literals), and one to three (offset, byte) pairs drawn from a generator
seeded with (seed, number), so a mutant is made again from its number
alone (--only).

Outcomes: "normal" (the call answered, or raised an Error the program
caught), "refused" (the engine's report of a method lookup could not use,
"unexpected translation failure ... code = 3": a damaged header's argument
count, a block's header on a method), "ended" (the run ended otherwise
without a signal: an unhandled exception, a process that terminated),
"loop" (still running at the time limit: a damaged jump may loop for
ever); and the failures: "signal" (killed by a signal: a crash), "fatal"
(any other Fatal report: the engine ended on its own fault). Failures,
ends and loops are listed with their mutant numbers: an end or a loop may
hide a wrong answer, and is read.

    fuzzcode.py [--count N] [--first F] [--seed S] [--jobs J] [--only N]

The environment names the tools as for the end-to-end tests (QUELMAR_RUN,
QUELMAR_BUILD_RUN, QUELMAR_SOURCE).
"""
import argparse
import collections
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from imagefile import program_image  # noqa: E402

TIME_LIMIT = 60  # a damaged loop runs for ever; a loaded machine under the emulator is slow
FAILING = ("signal", "fatal")


def damage(seed, number):
    """The image arguments of mutant number: code object, then offset/byte pairs."""
    rng = random.Random("%d/%d" % (seed, number))
    args = [rng.randrange(1 << 16)]
    for _ in range(rng.choice([1, 1, 2, 3])):
        args += [rng.randrange(1 << 16), rng.randrange(256)]
    return args


def classify(status, out, timed_out):
    if timed_out:
        return "loop"
    if status < 0 or status >= 128 or "uncaught target signal" in out:
        return "signal"
    if "Fatal error: unexpected translation failure" in out and "code = 3" in out:
        return "refused"
    if "Fatal error" in out:
        return "fatal"
    if "\ndone\n" in out:
        return "normal"
    return "ended"


def run_one(image, args):
    command = [os.environ["QUELMAR_RUN"], "-noherald", image] + [str(a) for a in args]
    try:
        done = subprocess.run(command, cwd=os.path.dirname(image), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return "loop", ""
    out = done.stdout.decode("latin-1") + done.stderr.decode("latin-1")
    return classify(done.returncode, out, False), out


def main():
    parser = argparse.ArgumentParser(description="Runs damaged bytecodes.")
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--first", type=int, default=0, help="start at this mutant (a stopped run goes on)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--only", type=int, help="run this mutant alone and print its output")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(HERE, "codefuzz.st")) as f:
            image = program_image(directory, f.read(), "CodeFuzz")
        if options.only is not None:
            args = damage(options.seed, options.only)
            outcome, out = run_one(image, args)
            print("mutant %d (%s): %s\n%s" % (options.only, " ".join(map(str, args)), outcome, out))
            return 1 if outcome in FAILING else 0

        def one(number):
            args = damage(options.seed, number)
            return (number, args) + run_one(image, args)

        counts = collections.Counter()
        failures = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            for number, args, outcome, out in pool.map(one, range(options.first, options.count)):
                counts[outcome] += 1
                if outcome in FAILING:
                    failures += 1
                if outcome in FAILING or outcome in ("ended", "loop"):
                    # Ends and loops are no failures, but one may hide a wrong answer: listed to be read.
                    tail = " | ".join(line for line in out.splitlines()[-4:] if line.strip())
                    print("%s mutant %d (%s): %s: %s" % ("FAIL" if outcome in FAILING else outcome.upper(), number,
                                                         " ".join(map(str, args)), outcome, tail[:300]), flush=True)
    print(", ".join("%s: %d" % (k, counts[k]) for k in sorted(counts)))
    print("fuzz: %d passed, %d failed" % (sum(counts.values()) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
