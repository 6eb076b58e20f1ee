#!/usr/bin/python3
"""The soak: the real application under WebDriver for many Program / Download / Refresh
cycles on two simulated boards with no timing, sampling the resources of the application
process and of its web process as it goes.

    /usr/bin/python3 bench/soak/soak.py --app target/release/velkor-license-updater [--cycles 2000]

Each cycle chooses one of two licence files, presses Program on one board (the two
boards take turns), closes the message box, presses Download on the same board, closes
that box, and presses "Refresh device list". After cycles 1 and 100 and every --every
cycles it prints one line: resident memory, open descriptors and threads of both
processes, and the FrontPanel handles constructed but not destructed, from the
simulator's trace.
After the last cycle it checks what the run has to keep (see verdict()) and exits 1
when any of it does not hold. Not a timed test: a benchmark-like run that reports figures.
"""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from velkor_e2e import APP_TITLE, AppSession, _X11, _tool_env, wait_until  # noqa: E402

NO_TIMING = {"configure_ms": 0, "idle_after_ms": 0, "busy_ms": 0}
BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000", "timing": NO_TIMING},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100", "timing": NO_TIMING},
]
UVIX = ["1A2B", "3C4D"]
LICENSES = ["".join(f"{(i * k + 1) % 256:02x}" for i in range(528)) for k in (5, 7)]

SERIALS = "return [...document.querySelectorAll('.device_list > div')].slice(1).map(r => r.children[1].textContent)"
# No action running (no busy caption) and no list being fetched.
IDLE = (
    "return ![...document.querySelectorAll('button')].some(b =>"
    " ['Programming...', 'Downloading...'].includes(b.textContent.trim()))"
    " && document.querySelector('.spinner-border') === null"
)
MEMORY_GROWTH = 0.10
# Memory after the last cycle is judged against memory after this one, always sampled.
BASE_CYCLE = 100


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {
        "rss_kib": int(fields["VmRSS"].split()[0]),
        "threads": int(fields["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def web_process(app_pid):
    """The WebKitWebProcess the application started (the one of the page)."""
    todo, found = [app_pid], []
    while todo:
        pid = todo.pop()
        for child in children(pid):
            todo.append(child)
            try:
                name = pathlib.Path(f"/proc/{child}/comm").read_text().strip()
            except OSError:
                continue
            if name.startswith("WebKitWebProces"):
                found.append(child)
    if len(found) != 1:
        raise RuntimeError(f"expected one web process under {app_pid}, found {found}")
    return found[0]


class HandleCount:
    """Constructs minus Destructs in the simulator's trace, read on as it grows."""

    def __init__(self, path):
        self.path, self.offset, self.open, self.lines = path, 0, 0, 0

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.open
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].splitlines():
            self.lines += 1
            if line.endswith(b" Construct"):
                self.open += 1
            elif line.endswith(b" Destruct"):
                self.open -= 1
        return self.open


class Soak:
    def __init__(self, session):
        self.s = session
        self.app_pid = wait_until(session.app_pid, timeout=60, message="the application's pid")
        self.main = session.main_window(timeout=60).id
        self.web_pid = wait_until(lambda: self._web(), timeout=60, message="the web process")
        self.handles = HandleCount(session.trace_path)
        self.files = []
        for k, text in enumerate(LICENSES):
            path = session.tmp / f"license_{k}.hex"
            path.write_text(text)
            self.files.append(path)

    def _web(self):
        try:
            return web_process(self.app_pid)
        except RuntimeError:
            return None

    def boxes(self):
        """The message boxes shown: the application's windows other than its main one."""
        out = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{APP_TITLE}$"],
            env=_tool_env(DISPLAY=self.s.display.name),
            capture_output=True,
            text=True,
            timeout=30,
        ).stdout
        return [int(w) for w in out.split() if int(w) != self.main]

    def close_the_box(self, what):
        box = wait_until(self.boxes, timeout=120, interval=0.02, message=f"the message box of {what}")
        if len(box) != 1:
            raise RuntimeError(f"{len(box)} message boxes after {what}")
        _X11().delete_window(self.s.display.name, box[0])
        wait_until(lambda: not self.boxes(), timeout=60, interval=0.02, message=f"the box of {what} to close")

    def idle(self):
        wait_until(lambda: self.s.execute(IDLE), timeout=120, interval=0.02, message="the page to be idle")

    def press(self, uvix, caption):
        wait_until(lambda: self.s.execute(SERIALS) == UVIX, timeout=60, message="both rows")
        buttons = self.s.find_all(f".device_list > div:nth-child({UVIX.index(uvix) + 2}) button")
        self.s.click(buttons[["Program", "Download"].index(caption)])

    def choose(self, path):
        self.s.choose_license_file(path)

    def cycle(self, n):
        uvix = UVIX[n % 2]
        self.choose(self.files[(n // 2) % 2])
        self.press(uvix, "Program")
        self.close_the_box(f"Program {n}")
        self.idle()
        self.press(uvix, "Download")
        self.close_the_box(f"Download {n}")
        self.idle()
        self.s.click(self.refresh_button())
        self.idle()

    def refresh_button(self):
        found = self.s._request(
            "POST",
            self.s._s("/element"),
            {"using": "xpath", "value": "//button[normalize-space()='Refresh device list']"},
        )
        return next(iter(found.values()))

    def sample(self, n, rest, base=None, settle=0.0):
        """Resident memory as last read; descriptors and threads at rest, the fewest read
        over `rest` seconds with nothing running. GLib's pool and WebKit end their idle
        threads only some 30 s after their last work, while a leaked descriptor or
        thread is there at every reading. When a count is still above that of `base` after
        `rest`, the readings go on for up to `settle` seconds more: WebKit's allocator
        starts its scavenger thread again for the small work of one of WebKit's idle
        timers, and that thread ends only 10 s or more after it runs out of work."""
        app, web = [], []
        started = time.monotonic()
        while True:
            app.append(proc_status(self.app_pid))
            web.append(proc_status(self.web_pid))
            waited = time.monotonic() - started
            if waited >= rest and (
                waited >= rest + settle or base is None or not above(base, at_rest(app), at_rest(web))
            ):
                break
            time.sleep(0.5)
        return {
            "cycle": n,
            "app": at_rest(app),
            "web": at_rest(web),
            "rest_s": round(waited, 1),
            "handles_open": self.handles.update(),
            "trace_lines": self.handles.lines,
        }


def at_rest(readings):
    return {
        "rss_kib": readings[-1]["rss_kib"],
        "fds": min(r["fds"] for r in readings),
        "threads": min(r["threads"] for r in readings),
    }


def above(base, app, web):
    """Whether any descriptor or thread count at rest is above that of the base sample."""
    return any(
        now[what] > base[proc][what] for proc, now in (("app", app), ("web", web)) for what in ("fds", "threads")
    )


def describe(sample):
    a, w = sample["app"], sample["web"]
    return (
        f"cycle {sample['cycle']:5}: app {a['rss_kib'] / 1024:6.1f} MiB {a['fds']:3} fds {a['threads']:3} threads"
        f" | web {w['rss_kib'] / 1024:6.1f} MiB {w['fds']:3} fds {w['threads']:3} threads"
        f" | handles open {sample['handles_open']} | rest {sample['rest_s']:.0f} s"
    )


def verdict(samples, history, cycles):
    """What the run keeps: memory after the last cycle within 10 % of after cycle 100 (or
    of the first sample of a shorter run), no more descriptors or threads than then, no
    handle open, and every Program and Download recorded as succeeded."""
    base = next((s for s in samples if s["cycle"] >= BASE_CYCLE), samples[0])
    last = samples[-1]
    problems = []
    for proc in ("app", "web"):
        grown = last[proc]["rss_kib"] / base[proc]["rss_kib"] - 1
        if grown > MEMORY_GROWTH:
            problems.append(f"{proc} memory grew {grown:.1%} from cycle {base['cycle']} to {last['cycle']}")
        for what in ("fds", "threads"):
            if last[proc][what] > base[proc][what]:
                problems.append(
                    f"{proc} {what}: {base[proc][what]} at cycle {base['cycle']},"
                    f" {last[proc][what]} at {last['cycle']}"
                )
    if last["handles_open"] != 0:
        problems.append(f"{last['handles_open']} FrontPanel handles open")
    counts = {}
    for entry in history:
        key = (entry.get("action"), entry.get("result") == "")
        counts[key] = counts.get(key, 0) + 1
    for action in ("program", "download"):
        if counts.get((action, True), 0) != cycles:
            problems.append(f"{counts.get((action, True), 0)} of {cycles} {action}s recorded as succeeded")
    return base, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--cycles", type=int, default=2000)
    parser.add_argument("--every", type=int, default=100)
    parser.add_argument(
        "--rest",
        type=float,
        default=35.0,
        help="seconds of rest at each sample before its descriptors and threads count",
    )
    parser.add_argument(
        "--settle", type=float, default=90.0, help="seconds more of rest while a count is above that after cycle 100"
    )
    parser.add_argument("--json", help="write the samples here as JSON")
    args = parser.parse_args()

    # A terminated run still stops the application, its display and driver.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    with AppSession(app=str(pathlib.Path(args.app).resolve()), boards=BOARDS) as s:
        soak = Soak(s)
        samples = []
        for n in range(1, args.cycles + 1):
            soak.cycle(n)
            if n in (1, BASE_CYCLE) or n % args.every == 0 or n == args.cycles:
                base = next((b for b in samples if b["cycle"] == BASE_CYCLE), None)
                samples.append(soak.sample(n, args.rest, base, args.settle))
                print(describe(samples[-1]), f"({time.monotonic() - started:.0f} s)", flush=True)
        history_path = s.state_home / "velkor-license-updater" / "history.jsonl"
        history = [json.loads(line) for line in history_path.read_text().splitlines() if line.strip()]
        backups = len(list((history_path.parent / "backups").iterdir()))
        if args.json:
            pathlib.Path(args.json).write_text(json.dumps(samples, indent=1))

    elapsed = time.monotonic() - started
    base, problems = verdict(samples, history, args.cycles)
    last = samples[-1]
    print(
        f"soak: {args.cycles} cycles in {elapsed:.0f} s ({elapsed / args.cycles:.2f} s a cycle);"
        f" {len(history)} history entries, {backups} backups, {last['trace_lines']} trace lines"
    )
    for proc in ("app", "web"):
        print(
            f"soak: {proc} memory {base[proc]['rss_kib'] / 1024:.1f} MiB after cycle {base['cycle']},"
            f" {last[proc]['rss_kib'] / 1024:.1f} MiB after cycle {last['cycle']}"
            f" ({last[proc]['rss_kib'] / base[proc]['rss_kib'] - 1:+.1%})"
        )
    for problem in problems:
        print("soak: FAILED:", problem)
    if not problems:
        print("soak: memory, descriptors, threads and handles held")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
