"""The page in the real application, on simulated boards: the list, the licence file,
Program, Download and their messages, the licence history and Restore, the header, and a
page that needs no network.

Run with /usr/bin/python3 and VELKOR_APP set to the application; the list view's
screenshot goes to $VELKOR_E2E_ARTIFACTS (default: the system's temporary folder).
"""

import json
import os
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from velkor_e2e import VERSION, AppSession, CallRejected, SharedPage, wait_until  # noqa: E402

ARTIFACTS = pathlib.Path(os.environ.get("VELKOR_E2E_ARTIFACTS") or tempfile.gettempdir())

# 528 bytes that differ from one another in every position of a 256-byte run.
STORED = "".join(f"{(i * 7 + 3) % 256:02x}" for i in range(528))
LICENSE = "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528))

BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100", "config_area": STORED},
    # Cannot be opened, so the listing reports it as "Unknown".
    {"serial": "2140000E3F", "device_serial": "0x5E6F", "faults": {"open_result": -8}},
    # Lists fine, but the MCU refuses every write.
    {"serial": "2140000F4A", "device_serial": "0x7A8B", "capability_word": "0x08080000", "faults": {"write_result": 3}},
]

UPLOAD_ERROR = [
    "Error uploading license:",
    "* Please make sure the license file is valid for the UVIX",
    "Contact our support if you believe this is a mistake",
]

ROWS = """
    return [...document.querySelectorAll('.device_list > div')].slice(1).map((row) =>
      [...row.children].map((cell) => cell.classList.contains('hs_channel')
        ? [...cell.children].map((part) => part.textContent)
        : cell.textContent.trim()));
"""


class Page(unittest.TestCase):
    """Helpers over one running application."""

    s = None

    def rows(self):
        return self.s.execute(ROWS)

    def wait_list(self):
        return wait_until(self.rows, timeout=60, message="the device rows")

    def buttons(self, uvix_serial):
        """Caption and disabled state of a row's two buttons; None while the row is not shown."""
        return self.s.execute(
            "const row = [...document.querySelectorAll('.device_list > div')]"
            "  .find((r) => r.children[1].textContent === arguments[0]);"
            "return row ? [...row.querySelectorAll('button')].map((b) => [b.textContent.trim(), b.disabled]) : null;",
            uvix_serial,
        )

    def press(self, uvix_serial, caption):
        index = [row[1] for row in self.wait_list()].index(uvix_serial)
        button = self.s.find_all(f".device_list > div:nth-child({index + 2}) button")[
            ["Program", "Download"].index(caption)
        ]
        self.s.click(button)

    def wait_idle(self, uvix_serial, caption):
        which = ["Program", "Download"].index(caption)
        wait_until(
            lambda: (self.buttons(uvix_serial) or [None, None])[which] == [caption, False],
            timeout=90,
            message=f"{caption} of {uvix_serial} idle",
        )

    def choose(self, path):
        self.s.choose_license_file(path)


class OnSimulatedBoards(SharedPage, Page):
    boards = BOARDS

    def test_list_shows_the_known_boards_with_their_counts(self):
        records = self.s.call("device_list")
        self.assertEqual([r["uvix_type"] for r in records], ["UVIX One", "UVIX Core", "Unknown", "UVIX One"])

        def count(n):
            return str(n) if n > 0 else ""

        expected = [
            [
                r["uvix_type"],
                r["uvix_serial"],
                [count(r["rhd"]), "/", count(r["max_rhd"])],
                [count(r["rhs"]), "/", count(r["max_rhs"])],
                "Program",
                "Download",
            ]
            for r in records
            if r["uvix_type"] != "Unknown"
        ]
        self.assertEqual([row[1] for row in expected], ["1A2B", "3C4D", "7A8B"])
        self.assertEqual(self.wait_list(), expected)
        self.assertTrue(
            self.s.execute("return document.querySelector('.warning').textContent")
            .strip()
            .startswith("Multiple UVIXs detected.")
        )

        shot = ARTIFACTS / "page-list-view.png"
        shot.parent.mkdir(parents=True, exist_ok=True)
        self.s.screenshot(shot)
        self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_header_shows_version_and_system(self):
        os_version = self.s.call("host.os_version")
        lines = wait_until(
            lambda: self.s.execute(
                "return [...document.querySelectorAll('.system_info > div')].map((d) => d.textContent)"
            ),
            timeout=30,
            message="the system lines",
        )
        self.assertEqual(lines, ["Arch: x86_64", "Platform: linux", f"Version: {os_version}"])
        self.assertEqual(self.s.execute("return document.querySelector('.version').textContent"), VERSION)
        logo = self.s.execute(
            "const i = document.querySelector('img[alt=\"Velkor Logo\"]');"
            "return [i.complete, i.naturalWidth, i.naturalHeight]"
        )
        self.assertEqual(logo, [True, 401, 101])

    def test_styles_come_from_the_page_origin(self):
        # Every address the document refers to lies on its own origin: the page needs no
        # network, and Bootstrap is really applied.
        origin, foreign = self.s.execute(
            "const urls = [...document.querySelectorAll('[href], [src]')].map((e) => e.href || e.src);"
            "return [location.origin, urls.filter((u) => new URL(u).origin !== location.origin)];"
        )
        self.assertEqual(origin, "velkor://localhost")
        self.assertEqual(foreign, [])
        wait_until(
            lambda: self.s.execute("return getComputedStyle(document.querySelector('.btn-secondary')).backgroundColor")
            == "rgb(108, 117, 125)",
            timeout=30,
            message="Bootstrap's button colour",
        )

    def test_program_writes_the_license_and_refreshes(self):
        license_file = self.s.tmp / "license.hex"
        license_file.write_text(LICENSE + "\n")
        self.choose(license_file)
        self.s.execute("document.querySelector('.device_list').dataset.before = 'refresh'")
        self.press("1A2B", "Program")

        self.assertEqual(self.s.shown(), ["License upload successfully"])
        wait_until(self.s.message_boxes, timeout=30, message="the message box")
        state = json.loads(self.s.state_path.read_text())
        self.assertEqual(state["2140000A1B"], LICENSE)
        self.assertNotIn("2140000C2D", state)
        # The refresh builds the list anew, and every Program button is idle again.
        wait_until(
            lambda: self.s.execute("return document.querySelector('.device_list')?.dataset.before") is None
            and self.rows(),
            timeout=60,
            message="the refreshed list",
        )
        self.wait_idle("1A2B", "Program")

    def test_download_saves_the_record_in_downloads(self):
        target = self.s.downloads / "license_3C4D.hex"
        self.press("3C4D", "Download")
        self.assertEqual(self.s.shown(), [f"License file downloaded to {target}"])
        self.assertEqual(target.read_text(), STORED)
        self.assertEqual(len(target.read_text()), 1056)
        wait_until(self.s.message_boxes, timeout=30, message="the message box")

    def test_a_refused_write_shows_the_four_line_error(self):
        license_file = self.s.tmp / "license.hex"
        license_file.write_text(LICENSE + "\n")
        self.choose(license_file)
        self.press("7A8B", "Program")
        self.assertEqual(self.s.shown()[0].split("\n"), UPLOAD_ERROR + ["Error: Failed to write license"])
        self.wait_idle("7A8B", "Program")

    def test_the_largest_file_taken_is_refused_without_freezing(self):
        huge = self.s.tmp / "huge.hex"
        huge.write_bytes(b"zz" * (512 * 1024))  # 1 MiB, the most a licence file may hold
        self.choose(huge)
        self.press("1A2B", "Program")
        self.assertEqual(self.s.shown(timeout=180)[0].split("\n"), UPLOAD_ERROR + ["Error: Invalid File Content"])
        self.wait_idle("1A2B", "Program")

    def test_a_sparse_2_gb_file_is_refused_before_it_is_read(self):
        small = self.s.tmp / "small.hex"
        small.write_text(LICENSE)
        self.choose(small)
        huge = self.s.tmp / "sparse.hex"
        with open(huge, "wb") as f:
            f.truncate(2 * 1024**3)
        self.s.execute("window.__shown.length = 0")
        self.s.set_file(self.s.find("input[type=file]"), huge)
        self.assertEqual(self.s.shown(timeout=60), ["Error reading file"])
        # The window is still there and answering, and the earlier choice stands.
        self.assertEqual(
            self.s.execute("return document.querySelector('.dropzone p')?.textContent"),
            "Selected license file: small.hex",
        )
        self.assertTrue(self.rows())
        self.s.close_message_boxes()

    def test_a_drop_counts_only_on_the_zone(self):
        drop = """
            const [where, name] = arguments;
            const data = new DataTransfer();
            data.items.add(new File(['c0ffee'], name));
            const event = new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true});
            document.querySelector(where).dispatchEvent(event);
            return event.defaultPrevented;
        """
        self.assertTrue(self.s.execute(drop, "h3", "outside.hex"))
        self.assertTrue(self.s.execute(drop, ".dropzone p", "inside.hex"))
        wait_until(
            lambda: self.s.execute("return document.querySelector('.dropzone p')?.textContent")
            == "Selected license file: inside.hex",
            timeout=30,
            message="the dropped file",
        )
        self.assertEqual(self.s.execute("return window.__shown"), [])
        self.assertEqual(self.s.url(), "velkor://localhost/")


HISTORY_ROWS = """
    return [...document.querySelectorAll('details tbody tr')].map((row) =>
      [...row.children].slice(1).map((cell) => cell.textContent.trim()));
"""


class LicenseHistory(Page):
    """Program, the history's entry, and Restore from it back to the earlier licence."""

    @classmethod
    def setUpClass(cls):
        cls.s = AppSession(boards=BOARDS[:2])

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def setUp(self):
        self.s.capture_messages()

    def history(self):
        return self.s.execute(HISTORY_ROWS)

    def activate(self, css):
        """Focuses the control and presses Enter on it. With two boards listed the history
        lies below the window's fold, where this WebDriver's element click finds nothing
        to click; the keyboard reaches it as a user's would."""
        self.assertTrue(
            self.s.execute(
                "const e = document.querySelector(arguments[0]); e?.focus();"
                "return e !== null && document.activeElement === e",
                css,
            ),
            css,
        )
        self.s.press_keys("Enter")

    def restore_newest(self):
        self.activate("details tbody tr:first-child button")
        return wait_until(self.s.message_boxes, timeout=30, message="the question box")[0]

    def area(self, serial):
        return json.loads(self.s.state_path.read_text()).get(serial)

    def test_program_then_restore_the_earlier_license(self):
        license_file = self.s.tmp / "lab.hex"
        license_file.write_text(LICENSE + "\n")
        self.choose(license_file)
        self.press("3C4D", "Program")
        self.assertEqual(self.s.shown(), ["License upload successfully"])
        self.s.close_message_boxes()
        self.assertEqual(self.area("2140000C2D"), LICENSE)

        # The refresh after the Program loads the history: the newest entry is this one.
        self.activate("details summary")
        self.assertTrue(self.s.execute("return document.querySelector('details').open"))
        rows = wait_until(lambda: self.history() or None, timeout=60, message="the history's entries")
        self.assertEqual(rows[0], ["UVIX Core 3C4D", "Program", "OK", "Restore"])
        entry = self.s.call("license_history", {"fpga_serial": "2140000C2D"})[0]
        self.assertEqual((entry["action"], entry["source"], entry["result"]), ("program", "lab.hex", ""))
        backup = self.s.state_home / "velkor-license-updater" / "backups" / entry["backup"]
        self.assertEqual(backup.read_text().strip(), STORED)

        # Cancel restores nothing.
        self.s.x_keys(self.restore_newest(), "Escape")
        wait_until(lambda: not self.s.message_boxes(), timeout=30, message="the question box to close")
        self.assertEqual(self.area("2140000C2D"), LICENSE)
        self.assertEqual(len(self.s.call("license_history")), 1)

        # Restore puts the area back as it was before the Program.
        self.s.x_keys(self.restore_newest(), "alt+r")
        self.assertEqual(self.s.shown(2)[1:], ["License restored successfully"])
        self.assertEqual(self.area("2140000C2D"), STORED)
        self.s.close_message_boxes()

        # A list during the Restore's closing second may show its entry while the restored
        # row still says "Restoring..."; the rows are judged once no Restore runs.
        def settled():
            rows = self.history()
            return rows if len(rows) == 2 and not any(row[-1] == "Restoring..." for row in rows) else None

        rows = wait_until(settled, timeout=90, message="the Restore's entry, no Restore running")
        self.assertEqual(
            rows, [["UVIX Core 3C4D", "Restore", "OK", "Restore"], ["UVIX Core 3C4D", "Program", "OK", "Restore"]]
        )

    def test_a_backup_the_history_never_gave_is_refused(self):
        before = len(self.s.trace())
        for backup in ["../history.jsonl", "3C4D-none.hex", ""]:
            with self.subTest(backup=backup), self.assertRaises(CallRejected) as caught:
                self.s.call("restore_license", {"fpga_serial": "2140000C2D", "backup": backup})
            self.assertTrue(
                str(caught.exception).startswith("invalid args `backup` for command `restore_license`: "),
                caught.exception,
            )
        self.assertEqual(len(self.s.trace()), before, "a refused restore reached the boards")


class WithoutDownloadsFolder(Page):
    def test_download_reports_the_missing_folder_and_ends_idle(self):
        with AppSession(boards=BOARDS[:1], downloads=False) as s:
            self.s = s
            s.capture_messages()
            self.press("1A2B", "Download")
            self.assertEqual(
                self.s.shown(), ["Error saving license file:\n" "Error: Path Error: unable to determine base dir path"]
            )
            self.wait_idle("1A2B", "Download")
            self.assertEqual(list(s.home.rglob("license_*")), [])


if __name__ == "__main__":
    unittest.main()
