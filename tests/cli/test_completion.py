"""bash completion of uvix-license's serials: from FrontPanel's device list alone. A Tab
answers at once and opens no board (so it resets no FPGA that another program is about
to use). What a board or the journal names is matched as plain text and offered quoted:
the shell never runs or splits it.

    UVIX_LICENSE=... VELKOR_COMPLETION=packaging/uvix-license.bash-completion /usr/bin/python3 -m unittest -v test_completion
"""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest

CLI = os.environ.get("UVIX_LICENSE", "uvix-license")
SCRIPT = os.environ.get(
    "VELKOR_COMPLETION", str(pathlib.Path(__file__).resolve().parents[2] / "packaging/uvix-license.bash-completion")
)
# Slow boards: opening one to read its identity would take seconds.
TIMING = {"configure_ms": 1500, "busy_ms": 200, "idle_after_ms": 200}
BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000", "timing": TIMING},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100", "timing": TIMING},
    {"serial": "2140000C3E", "device_serial": "0x3C4E", "capability_word": "0x10020100", "timing": TIMING},
    {"serial": "OTHER00001", "model": 12},  # another FrontPanel product: not a UVIX
]

# Sources the script, fills COMP_* for the words and runs the function it registered, timed
# by bash itself; prints the seconds, then COMPREPLY one a line.
COMPLETE = (
    'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
    'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; '
    "registration=$(complete -p uvix-license); fn=${registration#*-F }; fn=${fn%% *}; "
    "start=$EPOCHREALTIME; "
    '"$fn" uvix-license "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
    'end=$EPOCHREALTIME; echo "$start $end"; printf "%s\\n" "${COMPREPLY[@]}"'
)


def write_config(root):
    """The simulator's config of BOARDS in the folder `root`, its trace beside it:
    (config, trace)."""
    trace, config = root / "trace.log", root / "boards.json"
    config.write_text(json.dumps({"trace": str(trace), "boards": BOARDS}))
    return config, trace


def complete(config, home, *words, cli=CLI, script=SCRIPT):
    """A Tab after `words` in a bash whose home (and working folder) is `home`, on the
    boards of `config`: (the seconds the completion function took, what it offers,
    sorted)."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_STATE_HOME": str(pathlib.Path(home) / "state"),
        "FRONTPANEL_SIM_CONFIG": str(config),
    }
    out = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", COMPLETE, "bash", script, cli, *words],
        env=env,
        cwd=home,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    ).stdout.splitlines()
    start, end = map(float, out[0].split())
    return end - start, sorted(filter(None, out[1:]))


class SerialCompletion(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velkor-completion-")
        self.config, self.trace = write_config(pathlib.Path(self.tmp.name))

    def tearDown(self):
        self.tmp.cleanup()

    def complete(self, *words, config=None):
        return complete(config or self.config, self.tmp.name, *words)

    def test_serials_come_at_once_and_no_board_is_opened(self):
        cases = [
            (["read", ""], ["2140000A1B", "2140000C2D", "2140000C3E"]),
            (["read", "2140000C"], ["2140000C2D", "2140000C3E"]),
            (["program", "license.hex", "2140000A"], ["2140000A1B"]),
            (["restore", "21400"], ["2140000A1B", "2140000C2D", "2140000C3E"]),
            (["--resources", "/nowhere", "history", "2140000C3"], ["2140000C3E"]),
        ]
        # What FrontPanel's device list is read with; anything else would touch a board.
        enumeration = {"Construct", "GetDeviceCount", "GetDeviceListModel", "GetDeviceListSerial", "Destruct"}
        for words, expected in cases:
            with self.subTest(words=words):
                self.trace.write_text("")
                _, serials = self.complete(*words)
                self.assertEqual(serials, expected)
                # Trace lines are "h1 Call arguments -> result".
                calls = [line.split()[1] for line in self.trace.read_text().splitlines()]
                self.assertEqual(calls.count("GetDeviceCount"), 1, calls)
                self.assertLessEqual(set(calls), enumeration)

    def hostile(self):
        """A config of boards whose serials are shell code, words with a space and a quote,
        a newline and terminal controls, beside a plain one."""
        config = pathlib.Path(self.tmp.name) / "hostile.json"
        config.write_text(
            json.dumps(
                {
                    "trace": str(self.trace),
                    "boards": [
                        {"serial": "$(touch x)"},
                        {"serial": "`touch y`"},
                        {"serial": "a b'c\"d"},
                        {"serial": "e f'\nz;touch w"},
                        {"serial": "\x1b]0;t\x07"},
                        {"serial": "2140000A1B"},
                    ],
                }
            )
        )
        return config

    def test_serials_from_a_board_are_never_run_or_split(self):
        config = self.hostile()
        cases = [
            (["read", ""], ["$(touch x)", "2140000A1B", "`touch y`", "a b'c\"d"]),
            (["read", "$"], ["$(touch x)"]),
            (["read", "a b"], ["a b'c\"d"]),
            (["program", "license.hex", "`"], ["`touch y`"]),
            (["read", "e"], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                _, offered = self.complete(*words, config=config)
                # Each word offered, as bash reads it back, is the serial itself.
                read_back = [
                    subprocess.run(
                        ["bash", "--norc", "-c", 'printf "%s" ' + word],
                        capture_output=True,
                        text=True,
                        cwd=self.tmp.name,
                        check=True,
                    ).stdout
                    for word in offered
                ]
                self.assertEqual(sorted(read_back), sorted(expected))
        self.assertEqual(
            sorted(p.name for p in pathlib.Path(self.tmp.name).iterdir()),
            ["boards.json", "hostile.json", "trace.log"],
            "nothing ran",
        )

    def test_backup_names_from_the_journal_are_never_run(self):
        state = pathlib.Path(self.tmp.name) / "state" / "velkor-license-updater"
        state.mkdir(parents=True, mode=0o700)  # the user's alone, whatever the umask, as the programs make it
        entry = {
            "time": "2026-12-16T13:45:01.123Z",
            "action": "program",
            "fpga_serial": "2140000A1B",
            "uvix_serial": "1A2B",
            "uvix_type": "UVIX One",
            "source": None,
            "result": "",
            "before_sha256": None,
            "after_sha256": None,
            "rolled_back": None,
        }
        lines = [dict(entry, backup=name) for name in ("$(touch x).hex", "1A2B 20261216.hex", "1A2B-1.hex")]
        (state / "history.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines))
        _, offered = self.complete("restore", "2140000A1B", "")
        # Quoted as words of the command line: typed in, each is the name itself.
        self.assertEqual(sorted(offered), ["1A2B-1.hex", "1A2B\\ 20261216.hex", "\\$\\(touch\\ x\\).hex"])
        self.assertFalse((pathlib.Path(self.tmp.name) / "x").exists(), "nothing ran")

    def test_list_serials_prints_the_device_list_alone(self):
        out = subprocess.run(
            [CLI, "list", "--serials"],
            env={"FRONTPANEL_SIM_CONFIG": str(self.config)},
            capture_output=True,
            text=True,
            timeout=60,
        )
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "2140000A1B\n2140000C2D\n2140000C3E\n", ""))
        self.assertNotIn("OpenBySerial", self.trace.read_text())

    def test_list_serials_leaves_out_what_is_not_printable_ascii(self):
        out = subprocess.run(
            [CLI, "list", "--serials"],
            env={"FRONTPANEL_SIM_CONFIG": str(self.hostile())},
            capture_output=True,
            timeout=60,
        )
        self.assertEqual((out.returncode, out.stderr), (0, b""))
        self.assertEqual(out.stdout, b"$(touch x)\n`touch y`\na b'c\"d\n2140000A1B\n")


if __name__ == "__main__":
    unittest.main()
