"""The live page in the real application: the list following boards plugged in and out
(under a umockdev testbed), the progress of a running Program, and the host's events
reaching only the page origin.

HotPlug needs the test process itself under libumockdev-preload (ctest sets LD_PRELOAD):
    LD_PRELOAD=libumockdev-preload.so.0 VELKOR_APP=... /usr/bin/python3 -m unittest -v test_live.HotPlug
"""

import json
import os
import pathlib
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velkor_e2e import AppSession, wait_until  # noqa: E402

ARTIFACTS = pathlib.Path(os.environ.get("VELKOR_E2E_ARTIFACTS") or "/tmp")

ONE = {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"}
CORE = {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100"}
THIRD = {"serial": "2140000E3F", "device_serial": "0x5E6F", "capability_word": "0x08080000"}
LICENSE = "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528))

SERIALS = "return [...document.querySelectorAll('.device_list > div')].slice(1).map(r => r.children[1].textContent)"
LOADING = "return document.querySelector('.spinner-border') !== null"
# Every progress bar of the list: [uvix_serial of its row, aria-valuenow, step text].
BARS = """
    return [...document.querySelectorAll('.device_list > div')].slice(1).flatMap((row) =>
      [...row.querySelectorAll('[role="progressbar"]')].map((bar) => [
        row.children[1].textContent, bar.getAttribute('aria-valuenow'),
        bar.parentElement.querySelector('.step').textContent]));
"""
# Keeps, in window.__bars, every change of the list's progress bars as BARS reads them, as
# it happens in the page (sampling through WebDriver misses short states on a busy machine).
RECORD_BARS = (
    "const bars = () => "
    + BARS.strip().removeprefix("return ")
    + """
    window.__bars = [];
    new MutationObserver(() => {
      const now = JSON.stringify(bars());
      if (window.__bars.at(-1) !== now) window.__bars.push(now);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
"""
)
# Keeps every event the page hears, in window.__heard.
LISTEN = "window.__heard = []; window.addEventListener('velkor-event', (e) => window.__heard.push(e.detail));"


def serials(s):
    return s.execute(SERIALS)


def choose_license(s):
    path = s.tmp / "license.hex"
    path.write_text(LICENSE)
    s.choose_license_file(path)


def press(s, uvix_serial, caption):
    index = wait_until(lambda: serials(s), timeout=60, message="the rows").index(uvix_serial)
    button = s.find_all(f".device_list > div:nth-child({index + 2}) button")[["Program", "Download"].index(caption)]
    s.click(button)


def busy(s, caption):
    return s.execute(
        "return [...document.querySelectorAll('button')].some(b => b.textContent.trim() === arguments[0])", caption
    )


class HotPlug(unittest.TestCase):
    # Each add or remove is followed by a listing: 1 s after the last uevent, and the
    # listing itself pauses 1 s; so about 2 s on an idle machine, well inside 3 s.
    FOLLOW = 3.0

    @classmethod
    def setUpClass(cls):
        cls.s = AppSession(boards=[ONE, CORE], udev=True, env={"VELKOR_E2E_FOREIGN_PAGES": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def follows(self, expected):
        """Waits, without a click, for the rows `expected`: at most 30 s, for a listing that
        comes about 2 s after the event."""
        wait_until(lambda: serials(self.s) == expected, timeout=30, interval=0.05, message=f"the rows {expected}")

    def test_1_boards_plugged_in_and_out_are_listed_without_a_click(self):
        s = self.s
        wait_until(lambda: serials(s) == ["1A2B", "3C4D"], timeout=60, message="the first list")
        s.set_boards([ONE, CORE, THIRD])
        device = s.udev.add_usb_device("151f", "0001")
        self.follows(["1A2B", "3C4D", "5E6F"])
        s.set_boards([ONE, CORE])
        s.udev.remove_usb_device(device)
        self.follows(["1A2B", "3C4D"])

    def test_2_a_device_of_another_vendor_changes_nothing(self):
        s = self.s
        wait_until(lambda: serials(s) == ["1A2B", "3C4D"], timeout=60, message="the list")
        s.set_boards([ONE])  # what a refresh would show
        before = len(s.trace())
        other = s.udev.add_usb_device("046d", "c52b")
        seen_loading = False
        deadline = time.monotonic() + 3 * self.FOLLOW
        while time.monotonic() < deadline:
            seen_loading = seen_loading or s.execute(LOADING)
            time.sleep(0.1)
        s.udev.remove_usb_device(other)
        time.sleep(2)
        self.assertFalse(seen_loading)
        self.assertEqual(serials(s), ["1A2B", "3C4D"])
        self.assertEqual(s.trace()[before:], [], "the boards were listed again")
        s.set_boards([ONE, CORE])

    def test_3_a_change_during_a_program_waits_for_its_end(self):
        s = self.s
        slow = {**ONE, "timing": {"configure_ms": 3000}}
        s.set_boards([slow, CORE])
        wait_until(lambda: serials(s) == ["1A2B", "3C4D"], timeout=60, message="the list")
        choose_license(s)
        press(s, "1A2B", "Program")
        wait_until(lambda: busy(s, "Programming..."), timeout=30, message="the Program to start")
        s.set_boards([slow, CORE, THIRD])
        device = s.udev.add_usb_device("151f", "0002")
        # Unheld, the list would give way to the loading view about 1 s from now.
        seen_loading = False
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            seen_loading = seen_loading or s.execute(LOADING)
            time.sleep(0.05)
        self.assertTrue(busy(s, "Programming..."), "the Program ended before the check; make it slower")
        self.assertFalse(seen_loading, "the list was refreshed while the Program ran")
        self.assertEqual(serials(s), ["1A2B", "3C4D"])
        wait_until(lambda: serials(s) == ["1A2B", "3C4D", "5E6F"], timeout=90, message="the list after the Program")
        self.assertFalse(busy(s, "Programming..."))
        s.set_boards([ONE, CORE])
        s.udev.remove_usb_device(device)
        self.follows(["1A2B", "3C4D"])

    def test_4_no_event_reaches_another_origin(self):
        s = self.s
        wait_until(lambda: serials(s) == ["1A2B", "3C4D"], timeout=60, message="the list")
        # On the page origin the event arrives ...
        s.execute(LISTEN)
        device = s.udev.add_usb_device("151f", "0003")
        wait_until(
            lambda: {"type": "devices-changed"} in s.execute("return window.__heard"),
            timeout=30,
            message="the event on the page",
        )
        # ... while another origin is shown it does not, though the document-start script
        # is there to take it.
        s._request("POST", s._s("/url"), {"url": "data:text/html,<p>elsewhere</p>"}, timeout=60)
        wait_until(lambda: s.url().startswith("data:"), timeout=30, message="the foreign page")
        s.execute(LISTEN)
        self.assertEqual(s.execute("return typeof window.__velkor_event"), "function")
        s.udev.remove_usb_device(device)
        device = s.udev.add_usb_device("151f", "0004")
        time.sleep(3 * self.FOLLOW)
        self.assertEqual(s.execute("return window.__heard"), [])
        s.udev.remove_usb_device(device)


class Progress(unittest.TestCase):
    def test_the_pressed_row_shows_the_steps_and_no_other_row_a_bar(self):
        timing = {"configure_ms": 300, "busy_ms": 200, "idle_after_ms": 100}
        boards = [{**ONE, "timing": timing}, {**CORE, "timing": timing}]
        with AppSession(boards=boards) as s:
            wait_until(lambda: serials(s) == ["1A2B", "3C4D"], timeout=60, message="the list")
            choose_license(s)
            s.execute(RECORD_BARS)
            press(s, "3C4D", "Program")
            shot = False
            deadline = time.monotonic() + 120
            started = False
            while time.monotonic() < deadline:
                bars = s.execute(BARS)
                if bars:
                    started = True
                    if not shot and bars[0][2] in ("Writing", "Verifying"):
                        # The README's picture of a row in progress.
                        s.screenshot(ARTIFACTS / "velkor-row-in-progress.png")
                        shot = True
                elif started:
                    break
                time.sleep(0.03)
            self.assertFalse(s.execute(BARS), "the bar outlived the Program")
            changes = [json.loads(change) for change in s.execute("return window.__bars")]
            self.assertTrue(all(row == "3C4D" for bars in changes for row, _, _ in bars), changes)
            seen = []  # (aria-valuenow, step) as they changed
            for bars in changes:
                if bars and (not seen or seen[-1] != (int(bars[0][1]), bars[0][2])):
                    seen.append((int(bars[0][1]), bars[0][2]))
            steps = [step for _, step in seen if step]
            self.assertGreaterEqual(len(set(steps)), 3, seen)
            values = [value for value, _ in seen]
            self.assertEqual(values, sorted(values), f"the bar went back: {seen}")
            self.assertEqual(values[-1], 100, seen)
            self.assertEqual(steps[-1], "Done", seen)


if __name__ == "__main__":
    unittest.main()
