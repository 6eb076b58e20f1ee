"""The application natively on Wayland: a headless Weston, GDK_BACKEND=wayland and no X
display at all, so the window and the page can only be there through Wayland. Start-up,
the window and its exit, and the page's main flows (the list, Program, Download).

Run with /usr/bin/python3 and VELKOR_APP set to the application.
"""

import json
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from velkor_e2e import APP_TITLE, AppSession, launch, wait_until  # noqa: E402
from test_page import BOARDS, LICENSE, STORED, Page  # noqa: E402


class StartUp(unittest.TestCase):
    def test_window_page_and_exit_status(self):
        with AppSession(wayland=True) as s:
            windows = wait_until(
                lambda: [w for w in s.wayland_windows() if w.title == APP_TITLE],
                timeout=60,
                message="the window on Weston",
            )
            self.assertEqual([w.pid for w in windows], [s.app_pid()])
            rect = s.window_rect()
            self.assertEqual((rect["width"], rect["height"]), (1000, 800))
            self.assertEqual(s.url(), "velkor://localhost/")
            self.assertEqual(s.call("host.app_version"), "0.1.3")
            # The calls travel (the page's own list is PageFlows' part: this smoke test
            # also runs in build trees whose layout has no resources folder).
            self.assertEqual([r["fpga_serial"] for r in s.call("device_list")], ["2140000A1B", "2140000C2D"])
            s.close_window()
            self.assertEqual(s.exit_status(timeout=60), 0)
            self.assertEqual(s.wayland_windows(), [])

    def test_appdir_outside_an_appimage_is_refused_before_any_window(self):
        with launch(env={"APPDIR": "/tmp/squashfs-root"}, wayland=True) as app:
            status, _, err = app.wait(timeout=60)
            self.assertNotEqual(status, 0)
            self.assertIn(
                "`APPDIR` or `APPIMAGE` environment variable found but this application was not "
                "detected as an AppImage; this might be a security issue.",
                err,
            )
            self.assertEqual(app.weston.windows(), [])


class PageFlows(Page):
    """The flows of the X11 page tests, on Wayland. The compositor's windows are listed
    from its scene graph but cannot be closed from outside, so each message box stays."""

    @classmethod
    def setUpClass(cls):
        cls.s = AppSession(boards=BOARDS, wayland=True)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def setUp(self):
        self.s.capture_messages()

    def windows(self):
        return [w for w in self.s.wayland_windows() if w.title == APP_TITLE]

    def test_list_shows_the_known_boards(self):
        self.assertEqual([row[1] for row in self.wait_list()], ["1A2B", "3C4D", "7A8B"])
        self.assertEqual(
            self.wait_list()[0], ["UVIX One", "1A2B", ["256", "/", "1024"], ["128", "/", "128"], "Program", "Download"]
        )

    def test_program_writes_the_license(self):
        license_file = self.s.tmp / "license.hex"
        license_file.write_text(LICENSE + "\n")
        self.choose(license_file)
        before = len(self.windows())
        self.press("1A2B", "Program")
        self.assertEqual(self.s.shown(), ["License upload successfully"])
        wait_until(lambda: len(self.windows()) > before, timeout=30, message="the message box on Weston")
        self.assertEqual(json.loads(self.s.state_path.read_text())["2140000A1B"], LICENSE)
        self.wait_idle("1A2B", "Program")

    def test_download_saves_the_record(self):
        target = self.s.downloads / "license_3C4D.hex"
        self.press("3C4D", "Download")
        self.assertEqual(self.s.shown(), [f"License file downloaded to {target}"])
        self.assertEqual(target.read_text(), STORED)


if __name__ == "__main__":
    unittest.main()
