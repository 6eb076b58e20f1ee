#!/usr/bin/python3
"""How long the application takes to show its page again after the page's web process
ended (killed), on two simulated boards under Xvfb.

    bench_recovery.py BUILD_DIR [--runs N]

Each run starts the application, waits for the list, kills the web process and times
until the page is back as at launch (tests/e2e/test_recovery.py: a new web process, a
new listing in the simulator's trace and the window's picture of launch). One kill per
start, since a third within a minute makes the application give up on the page.
"""

import argparse
import pathlib
import statistics
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
from velkor_e2e import AppSession  # noqa: E402
from test_recovery import CORE, ONE, kill_web_process, launch_picture  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    app = str(args.build.resolve() / "velkor-license-updater")
    seconds = []
    for _ in range(args.runs):
        with AppSession(app=app, boards=[ONE, CORE]) as s:
            launch_png, _ = launch_picture(s, ["1A2B", "3C4D"])
            seconds.append(kill_web_process(s, launch_png))
    print(
        f"page back after its web process ended  runs {args.runs:>2}  median {statistics.median(seconds):6.2f} s"
        f"  max {max(seconds):6.2f} s"
    )


if __name__ == "__main__":
    main()
