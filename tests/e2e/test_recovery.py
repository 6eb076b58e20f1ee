"""A web process that ends is not the end of the window: the application loads its page
again, as at launch, by itself; a Program that was running ends in the application and
is journalled; after three ends within a minute a message box says the page keeps
failing and the window stays open. How long the page takes to come back is a figure of
`make bench` (bench/shell/bench_recovery.py).

Run with /usr/bin/python3 and VELKOR_APP set to the application.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velkor_e2e import APP_TITLE, AppSession, wait_until  # noqa: E402

ONE = {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"}
CORE = {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100"}
LICENSE = "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528))
SERIALS = "return [...document.querySelectorAll('.device_list > div')].slice(1).map(r => r.children[1].textContent)"
# The window's picture without its right edge, where a scroll bar comes and goes.
WHOLE = (1000 - 16, 800)
# Its top left: the logo, the title and Step 1's heading and text, the same whether the
# list is there or still loading (which takes the scroll bar away).
TOP_LEFT = (400, 210)
# Seconds the page may take to come back before the test calls it lost: a hang guard
# (3.9 s measured here with the machine busy, 13 s with it very busy).
BACK_WITHIN = 240


def descendants(pid):
    """Every process below `pid`, from /proc."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            status = (entry / "status").read_text()
        except OSError:
            continue
        ppid = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("PPid:"))
        parents.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_processes(app_pid):
    """The pids of the application's WebKitWebProcess (the page's renderer)."""
    pids = []
    for pid in descendants(app_pid):
        try:
            argv0 = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if os.path.basename(argv0) == b"WebKitWebProcess":
            pids.append(pid)
    return pids


def pixels(path, width, height):
    """The RGB bytes of the top left `width` x `height` of a screenshot, from its second
    row and column on (the window's corner pixel changes with its focus)."""
    out = subprocess.run(
        ["/usr/bin/convert", str(path), "-crop", f"{width}x{height}+1+1", "+repage", "rgb:-"],
        capture_output=True,
        check=True,
        timeout=60,
    )
    return out.stdout


def launch_picture(s, rows):
    """Once the list shows `rows`: the screenshot's path and its pixels (WHOLE)."""
    wait_until(lambda: s.execute(SERIALS) == rows, timeout=60, message="the list")
    time.sleep(1.0)  # the icon and the last paint
    png = s.tmp / "launch.png"
    s.screenshot(png)
    return png, pixels(png, *WHOLE)


def kill_web_process(s, launch_png, part=WHOLE):
    """Kills the page's web process and waits until the page is back as at launch (in
    `part` of the picture): a new web process, a new listing in the simulator's trace and
    the picture of launch_png. The seconds that took."""
    old = wait_until(lambda: web_processes(s.app_pid()), timeout=30, message="the web process")
    if len(old) != 1:
        raise AssertionError(f"web processes {old}")
    listed = sum("GetDeviceCount" in line for line in s.trace())
    picture = pixels(launch_png, *part)
    os.kill(old[0], signal.SIGKILL)
    killed = time.monotonic()
    shot = s.tmp / "now.png"

    def back():
        new = web_processes(s.app_pid())
        if not new or new == old or sum("GetDeviceCount" in line for line in s.trace()) <= listed:
            return False
        s.screenshot(shot)
        return pixels(shot, *part) == picture

    wait_until(back, timeout=BACK_WITHIN, interval=0.05, message="the page back as at launch")
    return time.monotonic() - killed


class WebProcessEnds(unittest.TestCase):
    """WebDriver ends its session when the page's process ends, so what the window shows
    after that is read from the X server: the page counts as back when the window's
    picture equals the one taken at launch, and the new page has listed the boards again
    (a GetDeviceCount in the simulator's trace)."""

    def history_end(self, s):
        """The history's lines that end a Program."""
        history = s.state_home / "velkor-license-updater" / "history.jsonl"
        try:
            entries = [json.loads(line) for line in history.read_text().splitlines()]
        except FileNotFoundError:
            return []
        return [e for e in entries if e.get("action") == "program" and "result" in e]

    def log(self, s):
        return (s.tmp / "webdriver.log").read_text()

    def app_windows(self, s):
        return [w for w in s.x_windows() if w.title == APP_TITLE]

    def closes_with_0(self, s):
        s.x_close(s.main_window())
        self.assertEqual(s.exit_status(timeout=60), 0)

    def test_an_idle_page_is_loaded_again(self):
        with AppSession(boards=[ONE, CORE]) as s:
            launch_png, _ = launch_picture(s, ["1A2B", "3C4D"])
            kill_web_process(s, launch_png)
            self.assertIn("web process ended (it crashed); loading the page again", self.log(s))
            self.assertEqual(len(self.app_windows(s)), 1)
            self.closes_with_0(s)

    def test_a_running_program_ends_and_is_journalled(self):
        # Configuring the FPGA takes 3 s: the kill comes while the Program runs.
        timing = {"configure_ms": 3000, "busy_ms": 200, "idle_after_ms": 100}
        with AppSession(boards=[{**ONE, "timing": timing}, CORE]) as s:
            launch_png, picture = launch_picture(s, ["1A2B", "3C4D"])
            path = s.tmp / "license.hex"
            path.write_text(LICENSE)
            s.set_file(s.find("input[type=file]"), path)
            wait_until(
                lambda: s.execute("return document.querySelector('.dropzone p')?.textContent")
                == "Selected license file: license.hex",
                timeout=60,
                message="the license file chosen",
            )
            opened = sum('OpenBySerial "2140000A1B"' in line for line in s.trace())
            s.click(s.find_all(".device_list > div:nth-child(2) button")[0])
            wait_until(
                lambda: sum('OpenBySerial "2140000A1B"' in line for line in s.trace()) > opened,
                timeout=30,
                message="the Program running",
            )
            self.assertFalse(self.history_end(s), "the Program ended before its web process was killed")
            # The page is back at once; its list waits for the board the Program holds,
            # so only the part above the list is compared here, and the whole later.
            kill_web_process(s, launch_png, part=TOP_LEFT)

            entries = wait_until(lambda: self.history_end(s), timeout=60, message="the Program's end in the history")
            self.assertEqual([(e["fpga_serial"], e["result"]) for e in entries], [("2140000A1B", "")])
            self.assertEqual(json.loads(s.state_path.read_text())["2140000A1B"], LICENSE)
            # Its answer had no page to go to: the application goes on, and the page stays
            # as at launch.
            wait_until(
                lambda: s.screenshot(s.tmp / "after.png") or pixels(s.tmp / "after.png", *WHOLE) == picture,
                timeout=30,
                message="the list as at launch",
            )
            self.assertEqual(len(self.app_windows(s)), 1)
            self.closes_with_0(s)

    def test_three_reloads_a_minute_then_a_message_box(self):
        with AppSession(boards=[ONE]) as s:
            launch_png, _ = launch_picture(s, ["1A2B"])
            for _ in range(3):
                kill_web_process(s, launch_png)
            os.kill(web_processes(s.app_pid())[0], signal.SIGKILL)
            wait_until(lambda: len(self.app_windows(s)) == 2, timeout=30, message="the message box")
            self.assertIn("the page is not loaded again", self.log(s))
            time.sleep(2)  # no web process comes back, and the window stays
            self.assertEqual(web_processes(s.app_pid()), [])
            self.assertFalse(s.status_path.exists())
            self.assertEqual((s.main_window().width, s.main_window().height), (1000, 800))
            self.closes_with_0(s)


if __name__ == "__main__":
    unittest.main()
