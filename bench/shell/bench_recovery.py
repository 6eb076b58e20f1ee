#!/usr/bin/python3
"""How long the application takes to show its page again after the page's web process
ended (killed), on two simulated boards under Xvfb.

    bench_recovery.py BUILD_DIR [--runs N]

Each run starts the application, waits for the list, kills the web process and times
until the page is back as at launch (tests/e2e/test_recovery.py: a new web process, a
new listing in the simulator's trace and the window's picture of launch). One kill per
start, since a third within a minute makes the application give up on the page.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from timed_runs import arguments, spread, use_tests  # noqa: E402

use_tests("e2e")
from velkor_e2e import AppSession  # noqa: E402
from test_recovery import CORE, ONE, kill_web_process, launch_picture  # noqa: E402


def main():
    args, app = arguments(__doc__, runs=3, program="velkor-license-updater")
    seconds = []
    for _ in range(args.runs):
        with AppSession(app=app, boards=[ONE, CORE]) as s:
            launch_png, _ = launch_picture(s, ["1A2B", "3C4D"])
            seconds.append(kill_web_process(s, launch_png))
    print(spread("page back after its web process ended", seconds))


if __name__ == "__main__":
    main()
