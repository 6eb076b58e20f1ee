#!/usr/bin/env python3
"""What a listing, a Download, a Program and a Restore answer on a late or stalling MCU,
and what the board holds after each, as a Markdown table.

    tests/chaos/slow_mcu_table.py UVIX_LICENSE RESOURCES [SETTING ...]

UVIX_LICENSE is the installed form of the command line (the board's own waits: 50 ms
polls, 3000 ms MCU timeout, 500 ms write pause), RESOURCES its resources folder. Each
setting runs on a fresh simulated UVIX One (busy 30 ms) whose area holds the record "old",
with a licence file of the record "new": list, read, program, restore (the backup of the
Program: "old" again), list. Each command is a process of its own, so a stall's `skip`
counts within each one. SETTING names pick settings by a part of their label.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

SETTINGS = [
    ("ack_ms 0", {}),
    ("ack_ms 20", {"timing": {"ack_ms": 20}}),
    ("ack_ms 100", {"timing": {"ack_ms": 100}}),
    ("ack_ms 100, busy_ms 0", {"timing": {"ack_ms": 100, "busy_ms": 0}}),
    ("reset_status 0x10", {"faults": {"reset_status": 16}}),
    ("ack_ms 100 + reset_status 0x10", {"timing": {"ack_ms": 100}, "faults": {"reset_status": 16}}),
    (
        "stall UpdateWireOuts (4th call, 10 s)",
        {"faults": {"stall": {"call": "UpdateWireOuts", "skip": 3}}},
    ),
    (
        "stall UpdateWireOuts (every call from the 4th, 10 s)",
        {"faults": {"stall": {"call": "UpdateWireOuts", "skip": 3, "count": 0}}},
    ),
    ("stall ReadFromPipeOut (1st call, 10 s)", {"faults": {"stall": {"call": "ReadFromPipeOut"}}}),
]


def pattern(seed):
    return bytes((seed * 7 + i * 13) & 0xFF for i in range(528)).hex()


OLD, NEW = pattern(1), pattern(2)


def name(area):
    return {OLD: "old", NEW: "new"}.get(area, "other " + hashlib.sha256(area.encode()).hexdigest()[:8])


def run(cli, resources, label, setting):
    folder = tempfile.mkdtemp(prefix="slow-mcu-")
    # A serial of this run alone: the boards' lock files are shared by every program.
    serial = f"27{os.getpid() % 10**8:08d}"
    board = {
        "serial": serial,
        "device_serial": 0x1A2B,
        "capability_word": "0x08080000",
        "config_area": OLD,
        "timing": {"busy_ms": 30, **setting.get("timing", {})},
    }
    if "faults" in setting:
        board["faults"] = setting["faults"]
    config = {"trace": folder + "/trace.log", "state": folder + "/state.json", "boards": [board]}
    with open(folder + "/boards.json", "w") as f:
        json.dump(config, f)
    with open(folder + "/license_1A2B.hex", "w") as f:
        f.write(NEW + "\n")
    env = dict(
        os.environ,
        FRONTPANEL_SIM_CONFIG=folder + "/boards.json",
        XDG_STATE_HOME=folder + "/state",
        VELKOR_LOCK_FOLDER=folder,
    )

    def held():
        try:
            with open(folder + "/state.json") as f:
                return json.load(f).get(serial, OLD)
        except FileNotFoundError:
            return OLD

    def command(*args):
        start = time.monotonic()
        p = subprocess.run([cli, *args, "--resources", resources], env=env, capture_output=True, text=True, timeout=600)
        seconds = time.monotonic() - start
        last = (p.stdout if p.returncode == 0 else p.stderr).strip().splitlines()
        return p, (last[-1] if last else ""), seconds

    def listing():
        p, _, seconds = command("list", "--json")
        try:
            records = json.loads(p.stdout)
            text = "; ".join(f'{r["uvix_type"]} {r["uvix_serial"] or "-"} {r["rhd"]}/{r["rhs"]}' for r in records)
        except ValueError:
            text = f"exit {p.returncode}: {p.stderr.strip()}"
        return text, seconds

    rows = []
    text, seconds = listing()
    rows.append(("listing", text, seconds))
    download = folder + "/down.hex"
    p, last, seconds = command("read", serial, "--output", download)
    if p.returncode == 0:
        with open(download) as f:
            got = f.read().strip()
        text = "exit 0: file = area" if got == held() else f"exit 0: file {name(got)}, area {name(held())}"
    else:
        text = f"exit {p.returncode}: {last}"
    rows.append(("download", text, seconds))
    for op, args in (("program", ("program", folder + "/license_1A2B.hex", serial)), ("restore", ("restore", serial))):
        p, last, seconds = command(*args)
        rows.append((op, f"exit {p.returncode}: " + ("success" if p.returncode == 0 else last), seconds))
        rows[-1] += (name(held()),)
    text, seconds = listing()
    rows.append(("listing", text, seconds))
    for row in rows:
        op, answer, seconds = row[:3]
        area = row[3] if len(row) > 3 else name(held())
        print(f"| {label} | {op} | {answer} | {area} | {seconds:.1f} s |", flush=True)


def main():
    cli, resources, only = sys.argv[1], sys.argv[2], sys.argv[3:]
    print("| setting | operation | answer | board holds after | took |")
    print("|---|---|---|---|---|")
    for label, setting in SETTINGS:
        if not only or any(o in label for o in only):
            run(cli, resources, label, setting)


if __name__ == "__main__":
    main()
