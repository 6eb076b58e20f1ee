#!/usr/bin/python3
"""Benchmark of the application shell against a minimal GTK + WebKitGTK program.

    bench_shell.py BUILD_DIR [--runs N]

Both programs show the same page (bench/shell/page) on simulated boards under Xvfb:
  start-up   process start -> the first device_list reaching the device layer, seen as
             the simulator's first trace line (both include the device layer's fixed
             1 s pause before it enumerates; the figure is also given without it)
  round trip 1000 calls of host.app_version (the app answers it from a worker
             thread, as host operations are; the minimal program answers at once), and
             1000 calls of an unknown name (both reject those on the window thread),
             timed in the page in batches of 25 (the page clock has 1 ms resolution);
             p50 and p99 of the per-call means
  idle PSS   5 s after the first device_list: Pss summed over the program and its
             WebKit processes
Runs alternate between the programs; medians are printed, and the median of the
differences between neighbouring runs, which a busy machine disturbs less.
"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
from velkor_e2e import AppSession, Display, launch, wait_until  # noqa: E402

BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100"},
]
DEVICE_PAUSE_S = 1.0
CALLS, BATCH = 1000, 25


def descendants(pid):
    children = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kb(pid):
    total = 0
    for p in descendants(pid):
        try:
            for line in pathlib.Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def start_and_idle(binary, display, env):
    """One cold start: seconds to the first device-layer call, and idle PSS in kB."""
    work = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"velkor-bench-{os.getpid()}"
    work.mkdir(exist_ok=True)
    trace = work / "trace.log"
    trace.unlink(missing_ok=True)
    config = work / "boards.json"
    config.write_text(json.dumps({"trace": str(trace), "boards": BOARDS}))
    started = time.monotonic()
    with launch(binary, env={**env, "FRONTPANEL_SIM_CONFIG": str(config)}, display=display) as app:
        wait_until(
            lambda: trace.exists() and trace.stat().st_size > 0,
            timeout=120,
            interval=0.002,
            message="the first device_list",
        )
        first = time.monotonic() - started
        time.sleep(5)
        pss = pss_kb(app.popen.pid)
    return first, pss


def round_trips(binary, env):
    with AppSession(app=binary, boards=BOARDS, env=env) as s:
        wait_until(
            lambda: s.execute("return document.getElementById('state').textContent").startswith("boards"),
            timeout=60,
            message="the page's device_list",
        )
        figures = []
        for call in ("host.app_version", "bench.nothing"):
            script = (
                "const done = arguments[arguments.length - 1];"
                "window.bench_round_trips(arguments[0], arguments[1], arguments[2]).then(done)"
            )
            s.execute_async(script, 200, BATCH, call)  # warm-up
            samples = sorted(s.execute_async(script, CALLS, BATCH, call))
            figures += [samples[len(samples) // 2], samples[min(len(samples) - 1, int(len(samples) * 0.99))]]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = pathlib.Path(args.build_dir).resolve()
    programs = {
        "app": (str(build / "velkor-bench-app"), {}),
        "minimal": (str(build / "velkor-bench-minimal"), {"BENCH_PAGE_DIR": str(HERE / "page")}),
    }

    results = {name: {"start": [], "pss": [], "p50": [], "p99": [], "r50": [], "r99": []} for name in programs}
    display = Display()
    try:
        for run in range(args.runs):
            for name, (binary, env) in programs.items():
                first, pss = start_and_idle(binary, display.name, env)
                results[name]["start"].append(first)
                results[name]["pss"].append(pss)
                print(
                    f"run {run + 1} {name:8s} start {first * 1000:7.1f} ms  idle PSS {pss / 1024:6.1f} MiB", flush=True
                )
    finally:
        display.stop()
    for run in range(max(1, args.runs // 2)):
        for name, (binary, env) in programs.items():
            figures = round_trips(binary, env)
            for key, value in zip(("p50", "p99", "r50", "r99"), figures):
                results[name][key].append(value)
            print(
                f"run {run + 1} {name:8s} round trip p50/p99 host.app_version {figures[0] * 1000:4.0f}/"
                f"{figures[1] * 1000:4.0f} us, rejected name {figures[2] * 1000:4.0f}/{figures[3] * 1000:4.0f} us",
                flush=True,
            )

    med = {n: {k: statistics.median(v) for k, v in r.items()} for n, r in results.items()}
    a, m = med["app"], med["minimal"]

    def row(label, unit, scale, key, target, less=0.0):
        va, vm = (a[key] - less) * scale, (m[key] - less) * scale
        ratio = va / vm - 1 if vm else float("nan")
        verdict = "met" if ratio <= target else "missed"
        print(
            f"{label:36s} app {va:9.1f} {unit}  minimal {vm:9.1f} {unit}  {ratio:+6.1%}  (target +{target:.0%}: {verdict})"
        )

    # The machine is shared, so neighbouring runs are also compared pair by pair.
    def paired(key, less=0.0):
        ratios = [(x - less) / (y - less) - 1 for x, y in zip(results["app"][key], results["minimal"][key])]
        return statistics.median(ratios)

    print(f"\nmedian of the paired differences (app against the minimal program run just after it):")
    print(
        f"  start-up {paired('start'):+.1%}, less the 1 s pause {paired('start', DEVICE_PAUSE_S):+.1%}, "
        f"idle PSS {paired('pss'):+.1%}"
    )
    print(
        f"  round trip host.app_version p50 {paired('p50'):+.1%}, p99 {paired('p99'):+.1%}; "
        f"rejected name p50 {paired('r50'):+.1%}, p99 {paired('r99'):+.1%}"
    )
    print(f"\nmedians of {args.runs} start-ups and {max(1, args.runs // 2)} round-trip runs:")
    row("start -> first device_list", "ms", 1000, "start", 0.05)
    row("  less the 1 s device-layer pause", "ms", 1000, "start", 0.05, less=DEVICE_PAUSE_S)
    row("round trip p50, host.app_version", "us", 1000, "p50", 0.10)
    row("round trip p99, host.app_version", "us", 1000, "p99", 0.10)
    row("round trip p50, rejected name", "us", 1000, "r50", 0.10)
    row("round trip p99, rejected name", "us", 1000, "r99", 0.10)
    row("idle PSS", "MiB", 1 / 1024, "pss", 0.05)


if __name__ == "__main__":
    main()
