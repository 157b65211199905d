#!/usr/bin/env python3
"""Runs the translator's differential test (tests/translator/
differential_test.cpp) over a range of generator seeds: each seed makes
its own random methods, run under every translation the test knows, whose
answers must agree.

One run of the test binary per seed (QUELMAR_DIFF_SEED, QUELMAR_DIFF_COUNT),
several at once. A seed fails when the test fails, the binary ends on a
signal or runs past the time limit; its output is kept in the log
directory, and the report names each method that disagreed once, with the
first differing answers and the translation that gave them.

    fuzzdiff.py [--first F] [--last L] [--count N] [--wide [2]] [--jobs J] [--logs DIR]

--wide makes the generator's wider forms too (QUELMAR_DIFF_WIDE: min: and
max:, blocks in temps, detect:ifNone:, non-local returns from collection
blocks, Double tests in loops, a helper answering an and: / or: chain),
which CI's run leaves out; the same seed then makes other methods.
--wide 2 makes them with more statements and deeper expressions too.

The environment names the launcher of the test binary
(QUELMAR_TRANSLATOR_TESTS_RUN, made by the build as
quelmar-translator-tests-run).
"""
import argparse
import os
import re
import subprocess
import sys
import time
import concurrent.futures

TIME_LIMIT = 1800  # one seed of 60 methods takes a few minutes under the emulator


def run_seed(seed, count, wide, logs):
    env = dict(os.environ, QUELMAR_DIFF_SEED=str(seed), QUELMAR_DIFF_COUNT=str(count),
               QUELMAR_DIFF_WIDE=str(wide))
    command = [os.environ["QUELMAR_TRANSLATOR_TESTS_RUN"], "--gtest_filter=Differential.*"]
    started = time.time()
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIME_LIMIT)
        out = done.stdout.decode("latin-1") + done.stderr.decode("latin-1")
        status = done.returncode
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("latin-1") + (e.stderr or b"").decode("latin-1")
        status = None
    with open(os.path.join(logs, "seed-%d.log" % seed), "w") as f:
        f.write(out)
    return seed, status, out, time.time() - started


# A disagreement as the test reports it: the two answers, then the mode and
# the method's source up to the next report.
DIFFERENCE = re.compile(r"Expected equality of these values:\n  answers\[mode\]\[i\]\n    Which is: ([^\n]*)\n"
                        r"  answers\[0\]\[i\]\n    Which is: ([^\n]*)\n([^\n]*) differs from [^\n]*, case (\d+) of:\n"
                        r"(.*?)(?=\n[^\n]*(?:Failure|\[  FAILED|\[       OK)|\Z)", re.S)


def summarise(out):
    """The differing methods once each: source, and the first case's mode and answers."""
    methods = {}
    for got, expected, mode, case, source in DIFFERENCE.findall(out):
        if source not in methods:
            methods[source] = (mode, case, got, expected)
    return methods


def main():
    parser = argparse.ArgumentParser(description="Runs the differential test over seeds.")
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--last", type=int, default=20)
    parser.add_argument("--count", type=int, default=60, help="random methods per seed")
    parser.add_argument("--wide", type=int, nargs="?", const=1, default=0,
                        help="the generator's wider forms too (2: deeper as well)")
    parser.add_argument("--jobs", type=int, default=4, help="seeds at once (at most 4)")
    parser.add_argument("--logs", default="diff-logs", help="each seed's output (kept)")
    options = parser.parse_args()
    os.makedirs(options.logs, exist_ok=True)
    jobs = max(1, min(options.jobs, 4))
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_seed, seed, options.count, options.wide, options.logs)
                   for seed in range(options.first, options.last + 1)]
        for future in concurrent.futures.as_completed(futures):
            seed, status, out, seconds = future.result()
            if status == 0 and "[  PASSED  ] 1 test" in out:
                print("seed %d: passed (%.0f s)" % (seed, seconds), flush=True)
                continue
            failed.append(seed)
            why = "timed out" if status is None else "signal %d" % -status if status < 0 else "status %d" % status
            print("FAIL seed %d: %s (%.0f s)" % (seed, why, seconds), flush=True)
            methods = summarise(out)
            for source, (mode, case, got, expected) in methods.items():
                print("  %s, case %s: %s, all on: %s\n%s\n" % (mode, case, got, expected,
                                                              "\n".join("    " + l for l in source.splitlines())),
                      flush=True)
            if not methods:
                tail = out.splitlines()[-12:] or ["(no output)"]
                print("\n".join("    " + l for l in tail), flush=True)
    total = options.last - options.first + 1
    print("diff: seeds %d..%d, %d methods each%s: %d passed, %d failed%s" %
          (options.first, options.last, options.count, (", wide %d" % options.wide) if options.wide else "", total - len(failed), len(failed),
           (" (" + " ".join(map(str, sorted(failed))) + ")") if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
