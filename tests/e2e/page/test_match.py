"""The board a licence file's name names, in the real application on simulated boards:
the row's mark, the question before a Program into another board (Cancel writes nothing,
Program writes and the history says it was forced), and "License several boards" with
three boards and two files.

Run with /usr/bin/python3 and VELKOR_APP set to the application; the screenshots go to
$VELKOR_E2E_ARTIFACTS (default: the system's temporary folder).
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from velkor_e2e import SharedPage, wait_until  # noqa: E402

ARTIFACTS = pathlib.Path(os.environ.get("VELKOR_E2E_ARTIFACTS") or tempfile.gettempdir())

LICENSE = "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528))
OTHER = "".join(f"{(i * 3 + 7) % 256:02x}" for i in range(528))

BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100"},
    {"serial": "2140000E3F", "device_serial": "0x5E6F", "capability_word": "0x08080000"},
]

ROWS = """
    return [...document.querySelectorAll('.device_list > div')].slice(1).map((row) => [
      row.children[1].textContent,
      row.children[1].querySelector('[role="img"]')?.getAttribute('aria-label') ?? null,
      [...row.querySelectorAll('button')].map((b) => [b.textContent.trim(), b.disabled]),
    ]);
"""


class Page(unittest.TestCase):
    s = None

    def rows(self):
        return self.s.execute(ROWS)

    def activate(self, css):
        """Focuses the control and presses Enter on it: below the window's fold this
        WebDriver's element click finds nothing to click, the keyboard reaches it."""
        self.assertTrue(
            self.s.execute(
                "const e = document.querySelector(arguments[0]); e?.focus();"
                "return e !== null && document.activeElement === e",
                css,
            ),
            css,
        )
        self.s.press_keys("Enter")

    def area(self, serial):
        return json.loads(self.s.state_path.read_text()).get(serial) if self.s.state_path.exists() else None

    def opens(self):
        return sum(" OpenBySerial " in line for line in self.s.trace())

    def shoot(self, name):
        shot = ARTIFACTS / name
        shot.parent.mkdir(parents=True, exist_ok=True)
        self.s.screenshot(shot)
        self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")


class LicenseFileNamesItsBoard(SharedPage, Page):
    boards = BOARDS[:2]

    def program_button(self, index):
        return f".device_list > div:nth-child({index + 2}) button"

    def test_the_mark_then_the_question_cancel_and_program(self):
        wait_until(self.rows, timeout=60, message="the device rows")
        license_file = self.s.tmp / "license_1A2B.hex"
        license_file.write_text(LICENSE + "\n")
        self.s.set_file(self.s.find("input[type=file]"), license_file)
        idle = [["Program", False], ["Download", False]]
        rows = wait_until(lambda: (r := self.rows()) and r[0][1] and r, timeout=60, message="the mark")
        self.assertEqual(rows, [["1A2B", "matches the license file", idle], ["3C4D", None, idle]])
        # The mark is heard as part of the row's buttons' description.
        self.assertTrue(
            self.s.execute(
                "return document.querySelector(arguments[0]).getAttribute('aria-describedby')", self.program_button(0)
            ).endswith("uvix-board-0-serial")
        )
        self.shoot("page-license-match.png")

        # Program into the other board asks first; Cancel writes nothing and leaves it idle.
        self.activate(self.program_button(1))
        box = wait_until(self.s.message_boxes, timeout=30, message="the question")[0]
        self.assertEqual(
            self.s.execute("return window.__asked"), ["This license file is for UVIX 1A2B. Program it into UVIX 3C4D?"]
        )
        self.s.x_keys(box, "Escape")
        wait_until(lambda: not self.s.message_boxes(), timeout=30, message="the question to close")
        wait_until(lambda: self.rows()[1][2] == idle, timeout=30, message="the row idle")
        self.assertFalse(self.s.execute("return document.querySelector('.refresh').disabled"))
        time.sleep(1)
        self.assertEqual(self.s.execute("return window.__shown"), [])
        self.assertIsNone(self.area("2140000C2D"))
        self.assertEqual(self.s.call("license_history"), [])

        # Program goes on as ever; the history says it was forced, and for which board.
        self.activate(self.program_button(1))
        self.s.x_keys(wait_until(self.s.message_boxes, timeout=30, message="the question")[0], "alt+p")
        self.assertEqual(self.s.shown(), ["License upload successfully"])
        self.assertEqual(self.area("2140000C2D"), LICENSE)
        entry = self.s.call("license_history")[0]
        self.assertEqual(
            (entry["fpga_serial"], entry["forced"], entry["named_board"], entry["source"]),
            ("2140000C2D", True, "1A2B", "license_1A2B.hex"),
        )
        self.s.close_message_boxes()

        # Into the board it names, nothing is asked.
        wait_until(lambda: (r := self.rows()) and r[0][2] == idle and r, timeout=60, message="the list again")
        asked = len(self.s.execute("return window.__asked"))
        self.activate(self.program_button(0))
        self.assertEqual(self.s.shown(2)[1], "License upload successfully")
        self.assertEqual(len(self.s.execute("return window.__asked")), asked)
        self.assertEqual(self.area("2140000A1B"), LICENSE)
        self.assertNotIn("forced", self.s.call("license_history")[0])


PLAN_ROWS = """
    return [...document.querySelectorAll('details.several tbody tr')].map((row) =>
      [...row.children].map((cell) => cell.textContent.trim()));
"""


class SeveralBoards(SharedPage, Page):
    boards = BOARDS

    def plan(self):
        return self.s.execute(PLAN_ROWS)

    def activate_button(self, caption):
        self.assertTrue(
            self.s.execute(
                "const b = [...document.querySelectorAll('details.several button')]"
                "  .find((b) => b.textContent.trim() === arguments[0]);"
                "b?.focus(); return b !== undefined && document.activeElement === b",
                caption,
            ),
            caption,
        )
        self.s.press_keys("Enter")

    def test_program_all_matched_programs_two_of_three_boards(self):
        wait_until(lambda: len(self.rows()) == 3, timeout=60, message="three rows")
        folder = self.s.tmp / "lab"
        folder.mkdir()
        (folder / "license_1A2B.hex").write_text(LICENSE + "\n")
        (folder / "UVIX-3c4d_v2.hex").write_text(OTHER + "\n")

        self.activate("details.several summary")
        self.assertTrue(self.s.execute("return document.querySelector('details.several').open"))
        # The folder through the system's chooser, typed into its location field.
        self.activate_button("Choose folder")
        chooser = self.s.wait_for_window("Choose a folder of license files")
        self.s.x_keys(chooser, "ctrl+l")
        subprocess.run(
            ["xdotool", "type", "--delay", "10", str(folder)],
            env={**os.environ, "DISPLAY": self.s.display.name},
            check=True,
            timeout=60,
        )
        time.sleep(0.5)  # the location's completion settles before Return takes the folder
        self.s.x_keys(chooser, "Return")
        plan = wait_until(lambda: len(self.plan()) == 3 and self.plan(), timeout=30, message="the plan")
        self.assertEqual(
            plan,
            [
                ["UVIX One 1A2B", "license_1A2B.hex", ""],
                ["UVIX Core 3C4D", "UVIX-3c4d_v2.hex", ""],
                ["UVIX One 5E6F", "no file", ""],
            ],
        )

        before = self.opens()
        self.activate("details.several .program-all")
        self.assertEqual(self.s.shown(), ["Programmed 2 of 2 matched UVIXs."])
        self.assertEqual(self.area("2140000A1B"), LICENSE)
        self.assertEqual(self.area("2140000C2D"), OTHER)
        self.assertIsNone(self.area("2140000E3F"))
        # The two boards are programmed side by side: one journal entry each, in either order.
        self.assertCountEqual([e["fpga_serial"] for e in self.s.call("license_history")], ["2140000C2D", "2140000A1B"])

        # One refresh afterwards: two Programs and one listing of three boards.
        wait_until(
            lambda: not self.s.execute("return document.querySelector('.program-all').disabled"),
            timeout=60,
            message="the section idle",
        )
        wait_until(lambda: len(self.rows()) == 3, timeout=60, message="the refreshed list")
        time.sleep(1)
        self.assertEqual(self.opens() - before, 2 + 3)
        self.assertEqual([row[2] for row in self.plan()], ["Programmed", "Programmed", ""])
        self.s.close_message_boxes()
        self.s.execute("document.querySelector('details.several .program-all').scrollIntoView({block: 'end'})")
        time.sleep(0.5)  # the scrolled view drawn
        self.shoot("page-several-boards.png")


if __name__ == "__main__":
    unittest.main()
