"""What the benchmarks that time N runs share: their command line (the build tree, the
number of runs), the test helpers they time with, and the line that gives a figure's
median and largest run."""

import argparse
import pathlib
import statistics
import sys

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"


def use_tests(folder):
    """Lets the benchmark import the helpers of tests/<folder>."""
    sys.path.insert(0, str(TESTS / folder))


def arguments(doc, runs, program):
    """BUILD_DIR [--runs N], described by the first line of the benchmark's `doc`: the
    arguments, and the path of `program` in the build tree."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=runs)
    args = parser.parse_args()
    return args, str(args.build.resolve() / program)


def spread(what, seconds, unit="s"):
    """One line: what was timed, the number of runs, their median and largest, in
    seconds ("s") or milliseconds ("ms")."""
    scale, digits = (1000, 1) if unit == "ms" else (1, 2)
    median, largest = (f"{scale * v:7.{digits}f} {unit}" for v in (statistics.median(seconds), max(seconds)))
    return f"{what}  runs {len(seconds):>3}  median {median}  max {largest}"
