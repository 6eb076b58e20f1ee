#!/usr/bin/python3
"""How long a Tab takes to offer uvix-license's serials (bash completion), on the three
slow simulated boards of tests/cli/test_completion.py: the completion reads FrontPanel's
device list only, so it takes no board's seconds.

    bench_completion.py BUILD_DIR [--runs N]

Prints the median and the largest of N Tabs after `read ` (bash's own clock, around the
completion function alone).
"""

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from timed_runs import arguments, spread, use_tests  # noqa: E402

use_tests("cli")
from test_completion import SCRIPT, complete, write_config  # noqa: E402


def main():
    args, cli = arguments(__doc__, runs=20, program="uvix-license")
    with tempfile.TemporaryDirectory(prefix="velkor-bench-completion-") as tmp:
        config, _ = write_config(pathlib.Path(tmp))
        seconds = []
        for _ in range(args.runs):
            took, serials = complete(config, tmp, "read", "", cli=cli, script=SCRIPT)
            if len(serials) != 3:
                sys.exit(f"bench_completion: the Tab offered {serials}")
            seconds.append(took)
    print(spread("completion (Tab)", seconds, unit="ms"))


if __name__ == "__main__":
    main()
