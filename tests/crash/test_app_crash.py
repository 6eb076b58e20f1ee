"""The real application killed with SIGKILL in the middle of a Program, and started again
on the same boards and the same state folder: the list shows the board as its type, the
journal and the backups read back whole, the page's notice says that the last Program did
not finish and its Restore puts back the record from before it, and a new Program
succeeds.

Run with /usr/bin/python3; VELKOR_APP names the application and VELKOR_CRASH_PROBE the
crash-journal-probe (the device layer's own journal and backup readers).
"""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "e2e" / "page"))
from velkor_e2e import AppSession, wait_until  # noqa: E402
from test_page import Page  # noqa: E402

NOTICE = (
    "const n = document.querySelector('.interrupted');" "return n ? n.textContent.replace(/\\s+/g, ' ').trim() : null"
)
ORIGINAL = "".join(f"{(i * 3 + 2) % 256:02x}" for i in range(528))
FIRST = "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528))
SECOND = "".join(f"{(i * 11 + 7) % 256:02x}" for i in range(528))
# Slow enough that the write (its record sent, the 500 ms pause, the commit) is a wide
# target; the board starts with a record of its own.
BOARDS = [
    {
        "serial": "2140000A1B",
        "device_serial": "0x1A2B",
        "capability_word": "0x08080000",
        "config_area": ORIGINAL,
        "timing": {"configure_ms": 300, "busy_ms": 200, "idle_after_ms": 100},
    }
]


class AppKilledMidProgram(Page):
    def read_back(self, folder):
        run = subprocess.run(
            [os.environ["VELKOR_CRASH_PROBE"], str(folder)], capture_output=True, text=True, timeout=60
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def area(self, state_path):
        return json.loads(state_path.read_text()).get("2140000A1B", ORIGINAL) if state_path.exists() else ORIGINAL

    def test_killed_during_the_write_and_started_again(self):
        with AppSession(boards=BOARDS) as first:
            self.s = first
            folder = first.state_home / "velkor-license-updater"
            license_file = first.tmp / "first.hex"
            license_file.write_text(FIRST + "\n")
            self.choose(license_file)
            self.press("1A2B", "Program")

            # The record is on its way to the board: kill the application there.
            wait_until(
                lambda: any(line.endswith("WriteToPipeIn 0x88 528 -> 528") for line in first.trace()),
                timeout=120,
                interval=0.02,
                message="the write to start",
            )
            pid = first.app_pid()
            os.kill(pid, signal.SIGKILL)
            self.assertEqual(first.exit_status(timeout=60), 128 + signal.SIGKILL)
            killed_at = len(first.trace())

            # Nothing of the killed run is torn: the backup it took is whole, the journal
            # reads back, and the board holds either record, whole.
            after_kill = self.read_back(folder)
            self.assertLessEqual(after_kill["skipped"], 1)
            backups = sorted(after_kill["backups"])
            self.assertEqual(len(backups), 1, after_kill)
            self.assertIs(after_kill["backups"][backups[0]], True)
            self.assertRegex((folder / "backups" / backups[0]).read_text(), re.compile(r"\A[0-9a-f]{1056}\Z"))
            self.assertEqual((folder / "backups" / backups[0]).read_text(), ORIGINAL)
            self.assertIn(self.area(first.state_path), (ORIGINAL, FIRST))
            # Its start line names that backup: the journal holds the Program as interrupted.
            self.assertIs(after_kill["last"].get("interrupted"), True, after_kill)
            self.assertEqual(after_kill["last"]["backup"], backups[0])

            # Started again on the same boards, state file and state folder.
            env = {
                "FRONTPANEL_SIM_CONFIG": str(first.board_config),
                "HOME": str(first.home),
                "XDG_CONFIG_HOME": str(first.home / ".config"),
                "XDG_CACHE_HOME": str(first.home / ".cache"),
                "XDG_DATA_HOME": str(first.home / ".local/share"),
                "XDG_STATE_HOME": str(first.state_home),
            }
            with AppSession(boards=BOARDS, env=env) as second:
                self.s = second
                second.capture_messages()
                self.assertEqual([row[1] for row in self.wait_list()], ["1A2B"])

                # One notice above the grid, and its Restore, asked and confirmed, writes
                # the backup of the killed Program back.
                notice = wait_until(
                    lambda: second.execute(NOTICE), timeout=60, message="the notice of the interrupted Program"
                )
                # Listed only now: a listing holds the board, and the notice leaves out a
                # board that an operation holds while it asks.
                records = second.call("device_list")
                self.assertEqual([(r["uvix_type"], r["uvix_serial"]) for r in records], [("UVIX One", "1A2B")])
                self.assertRegex(
                    notice,
                    r"^The last Program of UVIX 1A2B did not finish \(.+\)\. "
                    r"Its previous license is kept: Restore$",
                )
                self.assertEqual(second.execute("return document.querySelectorAll('.interrupted p').length"), 1)
                self.assertTrue(
                    second.execute(
                        "const b = document.querySelector('.interrupted button'); b.focus();"
                        "return document.activeElement === b"
                    )
                )
                second.press_keys("Enter")
                box = wait_until(self.s.message_boxes, timeout=30, message="the question box")[0]
                second.x_keys(box, "alt+r")
                self.assertEqual(self.s.shown(), ["License restored successfully"])
                self.assertEqual(self.area(first.state_path), ORIGINAL)
                self.s.close_message_boxes()
                wait_until(
                    lambda: second.execute(NOTICE) is None and self.rows(),
                    timeout=60,
                    message="the list after the Restore, without the notice",
                )

                license_file = second.tmp / "second.hex"
                license_file.write_text(SECOND + "\n")
                self.choose(license_file)
                self.press("1A2B", "Program")
                self.assertEqual(self.s.shown(2)[1:], ["License upload successfully"])
                self.assertEqual(self.area(first.state_path), SECOND)
                self.assertTrue(
                    any(line.endswith("WriteToPipeIn 0x88 528 -> 528") for line in first.trace()[killed_at:])
                )

                # The new Program is journalled after whatever the killed one left, and
                # its own backup is whole too.
                final = self.read_back(folder)
                self.assertLessEqual(final["skipped"], 1)
                self.assertEqual(final["entries"], after_kill["entries"] + 2, "the Restore and the Program")
                self.assertEqual((final["last"]["action"], final["last"]["result"]), ("program", ""))
                self.assertEqual(len(final["backups"]), 3)
                self.assertTrue(all(loaded is True for loaded in final["backups"].values()), final)
                self.wait_idle("1A2B", "Program")
                self.s.close_message_boxes()


if __name__ == "__main__":
    unittest.main()
