#!/usr/bin/env python3
"""Runs the engine on damaged images and counts how each run ends.

The seed images are those the build makes: the default image raw, with a
gzip body, byte-reversed, and a builder image with objects in every space.
Each mutant applies one to three damages drawn from a random generator with
a fixed seed (header words set to extremes, header bytes, body bytes and
words, truncation), so a run is repeatable and a failing mutant can be made
again from its number alone.

Outcome classes: "normal" (exit status 0), "report" (the engine's report on
standard output and a non-zero status), "image" (a non-zero status chosen by
the image, its error on standard error), "signal" (killed by a signal: a
crash), "hang" (still running at the time limit), "sanitizer" (a sanitizer
finding on standard error). The last three fail the run.

    fuzzimages.py --count N [--first F] [--seed S] [--jobs J] [--keep DIR] [--windows]

--first goes on with a run that was stopped: mutants F to N-1 of the seed.

The environment names the tools as for the end-to-end tests (QUELMAR_RUN,
QUELMAR_BUILD_RUN, QUELMAR_SWAP_RUN, QUELMAR_BUILD). With --windows the
mutants go to the Windows console program under wine (QUELMAR_WINE_RUN,
QUELMAR_WIN_EXE for the directory of the Windows programs); a run ended by
an exception nothing handled is a signal.
"""
import argparse
import concurrent.futures
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from imagefile import HEADER_SIZE, build_image, gzip_body, swap_image  # noqa: E402

# The header's 32-bit words (values, addresses and lengths).
HEADER_WORDS = [0x038, 0x03c, 0x040, 0x04c, 0x050, 0x054, 0x058, 0x05c, 0x060, 0x064, 0x068, 0x06c, 0x070,
                0x074, 0x078, 0x07c, 0x080, 0x084, 0x088, 0x08c, 0x094, 0x098, 0x09c, 0x0a0, 0x0a4, 0x0a8,
                0x0ac, 0x0b0, 0x0b4, 0x0b8, 0x0bc, 0x0c0, 0x0c4, 0x0cc, 0x0d0, 0x0d4, 0x0d8, 0x0dc, 0x0e0]
HEADER_BYTES = list(range(0x028, 0x02e))

EVERY_SPACE = """
space perm 20000
space old 30000
herald Fuzz Seed Image
object old array 5 4
object past array 4 3
object past bytes 3 10
object past twobyte 2 3
object perm array 3 5
object perm string 2 7
object perm double 1 0
object old string 3 2100
object old array 1 600
object large bytes 2 5000
object large largeint 1 3000
object fixed bytes 3 100
garbage 4 40
free large 2
"""

FAILING = ("signal", "hang", "sanitizer")
TIME_LIMIT = 240  # generous: a loaded machine under the emulator is slow, a hang is for ever


def seed_images(directory):
    """The images to damage: name -> bytes."""
    build = os.environ.get("QUELMAR_BUILD")
    if not build:
        raise RuntimeError("QUELMAR_BUILD is not set")
    with open(os.path.join(build, "default.im"), "rb") as f:
        default = f.read()
    swapped = os.path.join(directory, "swapped.im")
    swap_image(os.path.join(build, "default.im"), swapped)
    every = os.path.join(directory, "every.im")
    build_image(EVERY_SPACE, every)
    with open(swapped, "rb") as f:
        swapped_data = f.read()
    with open(every, "rb") as f:
        every_data = f.read()
    return {"raw": default, "gzip": gzip_body(default), "swapped": swapped_data, "every": every_data}


def extreme(rng, value):
    return rng.choice([0, 1, 4, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFC, value + 4, value - 4,
                       value + 12, value - 12, value * 2, value ^ (1 << rng.randrange(32)),
                       rng.getrandbits(32)]) & 0xFFFFFFFF


def mutate(rng, data):
    """One to three damages; answers the new bytes and a description."""
    data = bytearray(data)
    done = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = rng.choices(["header word", "header byte", "body byte", "body word", "truncate"],
                           weights=[3, 1, 4, 8, 1])[0]
        body = len(data) - HEADER_SIZE
        if kind == "header word":
            offset = rng.choice(HEADER_WORDS)
            if offset + 4 > len(data):  # an earlier cut took that word away
                continue
            old = struct.unpack_from("<I", data, offset)[0]
            new = extreme(rng, old)
            struct.pack_into("<I", data, offset, new)
            done.append("header 0x%x: 0x%x -> 0x%x" % (offset, old, new))
        elif kind == "header byte":
            offset = rng.choice(HEADER_BYTES)
            if offset >= len(data):
                continue
            data[offset] = rng.randrange(256)
            done.append("header byte 0x%x := %d" % (offset, data[offset]))
        elif kind == "body byte" and body > 0:
            for _ in range(rng.randrange(1, 5)):
                offset = HEADER_SIZE + rng.randrange(body)
                data[offset] ^= 1 << rng.randrange(8)
                done.append("flip byte 0x%x" % offset)
        elif kind == "body word" and body >= 4:
            offset = HEADER_SIZE + rng.randrange(body // 4) * 4
            old = struct.unpack_from("<I", data, offset)[0]
            new = extreme(rng, old) if rng.random() < 0.7 else rng.choice([2, 3, old | 2, old & ~3])
            struct.pack_into("<I", data, offset, new & 0xFFFFFFFF)
            done.append("word 0x%x: 0x%x -> 0x%x" % (offset, old, new & 0xFFFFFFFF))
        elif kind == "truncate":
            cut = rng.randrange(len(data))
            del data[cut:]
            done.append("cut at %d" % cut)
    return bytes(data), "; ".join(done)


def classify(status, out, err, timed_out):
    if timed_out:
        return "hang"
    if "Sanitizer" in err or "runtime error:" in err:
        return "sanitizer"
    if status < 0 or "Unhandled exception" in err:  # the second: wine's words for a Windows crash
        return "signal"
    if status == 0:
        return "normal"
    if "Error" in out or "error" in out or "Unable" in out:
        return "report"
    return "image"


def engine_command(windows=False):
    """The command that starts the engine, before the image's name."""
    if windows:
        exe, run = os.environ.get("QUELMAR_WIN_EXE"), os.environ.get("QUELMAR_WINE_RUN")
        if not exe or not run:
            raise RuntimeError("QUELMAR_WIN_EXE and QUELMAR_WINE_RUN must be set for --windows")
        return [run, os.path.join(os.path.dirname(exe), "quelmar-console.exe")]
    engine = os.environ.get("QUELMAR_RUN")
    if not engine:
        raise RuntimeError("QUELMAR_RUN is not set")
    return [engine]


def run_one(engine, path):
    # The image by its name in its directory: a Windows program takes /x for an option.
    try:
        done = subprocess.run(engine + [os.path.basename(path)], cwd=os.path.dirname(os.path.abspath(path)),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired as e:
        return classify(0, "", "", True), "", ""
    out, err = done.stdout.decode("latin-1"), done.stderr.decode("latin-1")
    return classify(done.returncode, out, err, False), out, err


def fuzz(count, seed=1, jobs=4, keep=None, log=sys.stdout, windows=False, first=0):
    """Runs mutants first to count-1; answers (counts by class, failures)."""
    engine = engine_command(windows)
    counts = {}
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        seeds = seed_images(directory)
        names = sorted(seeds)

        def one(number):
            rng = random.Random("%d/%d" % (seed, number))
            name = names[number % len(names)]
            data, what = mutate(rng, seeds[name])
            path = os.path.join(directory, "mutant%d.im" % number)
            with open(path, "wb") as f:
                f.write(data)
            outcome, out, err = run_one(engine, path)
            if outcome in FAILING and keep:
                os.makedirs(keep, exist_ok=True)
                os.replace(path, os.path.join(keep, "mutant%d-%s.im" % (number, outcome)))
            elif os.path.exists(path):
                os.remove(path)
            return number, name, what, outcome, out, err

        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for number, name, what, outcome, out, err in pool.map(one, range(first, count)):
                counts[outcome] = counts.get(outcome, 0) + 1
                if outcome in FAILING:
                    failures.append((number, name, what, outcome, out[-400:], err[-800:]))
                    print("FAIL mutant %d of %s (%s): %s" % (number, name, what, outcome), file=log)
    return counts, failures


def main():
    parser = argparse.ArgumentParser(description="Runs the engine on damaged images.")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--first", type=int, default=0, help="start at this mutant (a stopped run goes on)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--keep", help="directory where failing mutants are kept")
    parser.add_argument("--only", type=int, help="run this mutant number alone, verbosely")
    parser.add_argument("--windows", action="store_true", help="run the Windows console program under wine")
    args = parser.parse_args()
    if args.only is not None:
        with tempfile.TemporaryDirectory() as directory:
            seeds = seed_images(directory)
            names = sorted(seeds)
            rng = random.Random("%d/%d" % (args.seed, args.only))
            name = names[args.only % len(names)]
            data, what = mutate(rng, seeds[name])
            path = os.path.join(directory, "mutant.im")
            if args.keep:  # a directory (as scripts/fuzz.sh gives) or a file name
                path = (os.path.join(args.keep, "mutant%d.im" % args.only) if os.path.isdir(args.keep)
                        or args.keep.endswith(os.sep) else args.keep)
                os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            outcome, out, err = run_one(engine_command(args.windows), path)
            print("%s (%s): %s\n--- stdout\n%s\n--- stderr\n%s" % (name, what, outcome, out, err))
        return 0
    counts, failures = fuzz(args.count, args.seed, args.jobs, args.keep, windows=args.windows, first=args.first)
    print(", ".join("%s: %d" % (k, counts[k]) for k in sorted(counts)))
    bad = len(failures)
    print("fuzz: %d passed, %d failed" % (sum(counts.values()) - bad, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
