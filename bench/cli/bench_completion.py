#!/usr/bin/python3
"""How long a Tab takes to offer uvix-license's serials (bash completion), on the three
slow simulated boards of tests/cli/test_completion.py: the completion reads FrontPanel's
device list only, so it takes no board's seconds.

    bench_completion.py BUILD_DIR [--runs N]

Prints the median and the largest of N Tabs after `read ` (bash's own clock, around the
completion function alone).
"""

import argparse
import pathlib
import statistics
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "cli"))
from test_completion import SCRIPT, complete, write_config  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    cli = str(args.build.resolve() / "uvix-license")
    with tempfile.TemporaryDirectory(prefix="velkor-bench-completion-") as tmp:
        config, _ = write_config(pathlib.Path(tmp))
        seconds = []
        for _ in range(args.runs):
            took, serials = complete(config, tmp, "read", "", cli=cli, script=SCRIPT)
            if len(serials) != 3:
                sys.exit(f"bench_completion: the Tab offered {serials}")
            seconds.append(took)
    print(
        f"completion (Tab)  runs {args.runs:>3}  median {1000 * statistics.median(seconds):7.1f} ms"
        f"  max {1000 * max(seconds):7.1f} ms"
    )


if __name__ == "__main__":
    main()
