#!/usr/bin/python3
"""Crash consistency of `uvix-license program`: SIGKILL at random moments of an upload.

One simulated UVIX One with slow timing and a state file, so that its config area
outlives each process. Each trial starts `uvix-license program LICENSE SERIAL`, kills it
with SIGKILL after a delay drawn uniformly from [0, D] (D: the longest of three unkilled
runs), and then checks what a user finds afterwards:

  - the journal parses through the device layer's own reader and `uvix-license history
    --json`, with at most one skipped (torn) line, and no entry written before the kill
    is lost;
  - every backup file is whole (exactly 1056 hex digits, loadable) and none made before
    is gone; a temporary never carries a backup's name;
  - the board's area is the old record or the new one, never anything else (the old one
    while the write had not started, the new one once its commit had returned);
  - the next listing shows the board as a UVIX One, and says on standard error that its
    last Program did not finish exactly when the journal holds it as interrupted;
  - after every kill that came after the backup, `restore SERIAL` (no backup named)
    puts back exactly the record the board held before the killed Program: the killed
    run's start line names its backup, so the newest backup is that one;
  - a new Program of another licence succeeds and lands on the board.

Where each kill fell is read from the simulator's trace (and the backup folder): before
the backup was saved, between the backup and the write, during the write (from the
record's pipe transfer to the commit trigger), after the write, or after the process had
already exited. Prints the counts; any failed check prints the trial, its delay and the
seed, and the exit status is 1.

    crash_cli.py --cli PATH --probe PATH --resources DIR [--trials N] [--seed S]

--trials defaults to $CRASH_TRIALS, else 15.
"""

import argparse
import collections
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SERIAL = "2140000A1B"
TIMING = {"configure_ms": 100, "busy_ms": 40, "idle_after_ms": 20}
LICENSES = [
    "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528)),
    "".join(f"{(i * 11 + 7) % 256:02x}" for i in range(528)),
]
ORIGINAL = "".join(f"{(i * 3 + 2) % 256:02x}" for i in range(528))
PHASES = ["before the backup", "between backup and write", "during the write", "after the write", "after the exit"]
RESTORED = collections.Counter()  # by phase: kills after which restore SERIAL was checked
WHOLE = re.compile(r"[0-9a-f]{1056}")


class Rig:
    def __init__(self, args, root):
        self.cli, self.probe, self.resources = args.cli, args.probe, args.resources
        self.root = root
        self.trace = root / "trace.log"
        self.state = root / "state.json"
        self.state_home = root / "state-home"
        self.folder = self.state_home / "velkor-license-updater"
        self.backups = self.folder / "backups"
        self.locks = root / "locks"
        self.locks.mkdir()
        self.config = root / "boards.json"
        self.config.write_text(
            json.dumps(
                {
                    "trace": str(self.trace),
                    "state": str(self.state),
                    "boards": [
                        {
                            "serial": SERIAL,
                            "device_serial": "0x1A2B",
                            "capability_word": "0x08080000",
                            "config_area": ORIGINAL,
                            "timing": TIMING,
                        }
                    ],
                }
            )
        )
        self.files = []
        self.checked = set()  # backups already judged whole or not
        for n, text in enumerate(LICENSES):
            path = root / f"license-{n}.hex"
            path.write_text(text + "\n")
            self.files.append(path)
        self.env = {
            **os.environ,
            "FRONTPANEL_SIM_CONFIG": str(self.config),
            "XDG_STATE_HOME": str(self.state_home),
            "VELKOR_LOCK_FOLDER": str(self.locks),
            "G_MESSAGES_DEBUG": "",
        }

    def command(self, *words):
        return [self.cli, *words, "--resources", self.resources]

    def program_command(self, license_index):
        return self.command("program", str(self.files[license_index]), SERIAL)

    def run(self, *words, timeout=120):
        return subprocess.run(self.command(*words), env=self.env, capture_output=True, text=True, timeout=timeout)

    def area(self):
        try:
            return json.loads(self.state.read_text()).get(SERIAL, ORIGINAL)
        except FileNotFoundError:
            return ORIGINAL

    def other_license(self, area):
        """A licence that differs from the area, so that every write changes the board."""
        return 1 if area == LICENSES[0] else 0

    def backup_names(self):
        try:
            return {p.name for p in self.backups.iterdir()}
        except FileNotFoundError:
            return set()

    def trace_size(self):
        try:
            return self.trace.stat().st_size
        except FileNotFoundError:
            return 0

    def trace_since(self, offset):
        with open(self.trace, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace").splitlines()

    def read_back(self):
        run = subprocess.run([self.probe, str(self.folder)], capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            return None, run.stderr.strip()
        return json.loads(run.stdout), ""


def phase_of(lines, new_backups, exited):
    """Where a kill fell, from the trace lines of the killed run and the backups it left."""
    if exited:
        return "after the exit"
    if not new_backups:
        return "before the backup"
    calls = [line.split(" ", 1)[1] if " " in line else line for line in lines]
    try:
        sent = calls.index("WriteToPipeIn 0x88 528 -> 528")
    except ValueError:
        return "between backup and write"
    # The record's commit: the first bit-4 trigger after the write was started.
    if not any(c.startswith("ActivateTriggerIn 0x48 4 ") for c in calls[sent:]):
        return "during the write"
    return "after the write"


def unkilled_duration(rig):
    durations = []
    for _ in range(3):
        index = rig.other_license(rig.area())
        start = time.monotonic()
        run = subprocess.run(rig.program_command(index), env=rig.env, capture_output=True, text=True, timeout=120)
        durations.append(time.monotonic() - start)
        if run.returncode != 0 or rig.area() != LICENSES[index]:
            sys.exit(f"crash: an unkilled Program failed ({run.returncode}): {run.stderr.strip()}")
    return max(durations), durations


def trial(rig, delay):
    """One killed Program and the checks after it; answers (phase, problems, temporaries)."""
    problems = []
    before_area = rig.area()
    before_backups = rig.backup_names()
    before_contents = {n: (rig.backups / n).read_bytes() for n in before_backups if not n.startswith(".")}
    before_journal = rig.read_back()[0] or {"entries": 0}
    offset = rig.trace_size()
    index = rig.other_license(before_area)

    process = subprocess.Popen(
        rig.program_command(index), env=rig.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    time.sleep(delay)
    exited = process.poll() is not None
    if not exited:
        process.send_signal(signal.SIGKILL)
    status = process.wait(60)
    if exited and status != 0:
        problems.append(f"the unkilled run failed with status {status}")

    lines = rig.trace_since(offset)
    after_backups = rig.backup_names()
    new_backups = {n for n in after_backups - before_backups if not n.startswith(".")}
    phase = phase_of(lines, new_backups, exited)
    temporaries = sorted(n for n in after_backups if n.startswith("."))

    # The journal and the backups, read back by the device layer.
    journal, error = rig.read_back()
    if journal is None:
        problems.append(f"the journal cannot be read: {error}")
    else:
        if journal["skipped"] > 1:
            problems.append(f"the journal has {journal['skipped']} unreadable lines")
        if journal["entries"] < before_journal["entries"]:
            problems.append(f"the journal lost entries: {before_journal['entries']} -> {journal['entries']}")
        for name, loaded in journal["backups"].items():
            if loaded is not True and name not in rig.checked:
                problems.append(f"backup {name} cannot be loaded: {loaded}")
    # And as the CLI shows it.
    shown = rig.run("history", "--json")
    try:
        listed = json.loads(shown.stdout)
    except ValueError:
        listed = None
    if shown.returncode != 0 or not isinstance(listed, list):
        problems.append(f"uvix-license history --json failed ({shown.returncode}): {shown.stderr.strip()}")
    elif journal is not None and len(listed) != journal["entries"]:
        problems.append(f"uvix-license history shows {len(listed)} entries, the journal holds {journal['entries']}")
    for name in after_backups - rig.checked:
        if name.startswith("."):
            continue
        text = (rig.backups / name).read_text(errors="replace")
        if not WHOLE.fullmatch(text):
            problems.append(f"backup {name} is not a whole record ({len(text)} characters)")
    rig.checked |= after_backups  # each backup is judged once, in the trial that made it
    for name, content in before_contents.items():
        path = rig.backups / name
        if not path.exists() or path.read_bytes() != content:
            problems.append(f"the earlier backup {name} is gone or changed")

    # The board holds one whole record: the old one or the new one.
    area = rig.area()
    if area not in (before_area, LICENSES[index]):
        problems.append("the area is neither the old record nor the new one")
    elif phase in ("before the backup", "between backup and write") and area != before_area:
        problems.append("the area changed although the write had not started")
    elif phase in ("after the write", "after the exit") and area != LICENSES[index]:
        problems.append("the area is not the new record although its commit returned")

    # The board lists as its type, with a note exactly when its last write did not finish.
    listing = rig.run("list", "--json")
    try:
        boards = json.loads(listing.stdout)
    except ValueError:
        boards = None
    types = [b.get("uvix_type") for b in boards or [] if b.get("fpga_serial") == SERIAL]
    if listing.returncode != 0 or types != ["UVIX One"]:
        problems.append(f"the listing shows {types} (status {listing.returncode}): {listing.stderr.strip()}")
    written = [e for e in listed or [] if isinstance(e, dict) and e.get("backup")]
    interrupted = bool(written) and written[0].get("interrupted") is True
    noted = "did not finish" in listing.stderr
    if noted != interrupted:
        problems.append(
            f"the listing's note ({listing.stderr.strip() or 'none'}) does not match the journal "
            f"(last write interrupted: {interrupted})"
        )

    # Once the backup was kept, restore SERIAL puts back the record from before the killed run.
    if phase != "before the backup":
        RESTORED[phase] += 1
        restore = rig.run("restore", SERIAL)
        if restore.returncode != 0:
            problems.append(f"restore {SERIAL} failed ({restore.returncode}): {restore.stderr.strip()}")
        elif rig.area() != before_area:
            name = next(
                (line.split(": ", 1)[1] for line in restore.stderr.splitlines() if line.startswith("Backup kept: ")),
                "?",
            )
            problems.append(
                f"restore {SERIAL} did not put back the record from before the killed Program "
                f"(its own backup: {name})"
            )
        area = rig.area()
        journal, error = rig.read_back()

    # And a new Program succeeds.
    follow = rig.other_license(area)
    run = subprocess.run(rig.program_command(follow), env=rig.env, capture_output=True, text=True, timeout=120)
    if run.returncode != 0 or run.stdout != "License upload successfully\n":
        problems.append(f"the next Program failed ({run.returncode}): {run.stdout.strip()} {run.stderr.strip()}")
    elif rig.area() != LICENSES[follow]:
        problems.append("the next Program reported success but the board does not hold its licence")
    else:
        # Its line is whole and readable, whatever the killed run left at the journal's end.
        before_follow = journal
        journal, error = rig.read_back()
        last = (journal or {}).get("last") or {}
        expected_hash = hashlib.sha256(bytes.fromhex(LICENSES[follow])).hexdigest()
        if last.get("action") != "program" or last.get("result") != "" or last.get("after_sha256") != expected_hash:
            problems.append(f"the journal's last entry is not the next Program: {last or error}")
        elif before_follow is not None and (journal["entries"], journal["skipped"]) != (
            before_follow["entries"] + 1,
            before_follow["skipped"],
        ):
            problems.append(
                f"the next Program's journal line is not one more whole entry: "
                f"{before_follow['entries']} -> {journal['entries']} entries, "
                f"{before_follow['skipped']} -> {journal['skipped']} skipped"
            )
    return phase, problems, temporaries


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--trials", type=int, default=int(os.environ.get("CRASH_TRIALS") or 15))
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    draw = random.Random(seed)

    root = pathlib.Path(tempfile.mkdtemp(prefix="velkor-crash-"))
    failures = 0
    try:
        rig = Rig(args, root)
        duration, durations = unkilled_duration(rig)
        print(
            f"crash: seed {seed}, {args.trials} trials, kill delays uniform over [0, {duration:.3f} s] "
            f"(unkilled runs: {', '.join(f'{d:.3f}' for d in durations)} s)"
        )
        phases = collections.Counter()
        temporaries = set()
        for n in range(1, args.trials + 1):
            delay = draw.uniform(0, duration)
            phase, problems, temps = trial(rig, delay)
            phases[phase] += 1
            temporaries.update(temps)
            for problem in problems:
                failures += 1
                print(f"crash: FAILED trial {n} (kill after {delay:.3f} s, {phase}; seed {seed}): {problem}")
        print("crash: kills fell " + ", ".join(f"{phase}: {phases[phase]}" for phase in PHASES))
        print(
            f"crash: restore {SERIAL} checked after {sum(RESTORED.values())} kills that came after the backup "
            f"(" + ", ".join(f"{phase}: {RESTORED[phase]}" for phase in PHASES[1:]) + ")"
        )
        print(f"crash: temporaries left in backups/: {len(temporaries)}")
        print(f"crash: {args.trials} trials, {failures} failed checks")
    finally:
        if failures == 0:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"crash: the trials' files are kept in {root}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
