"""The installed application shows its page with the simulator's two boards: run as root
inside a clean system that has the packages, xvfb, x11-utils, webkit2gtk-driver and
imagemagick (tests/roots/clean-roots copies it there with the harness).

    /usr/bin/python3 tests/roots/page_check.py SCREENSHOT.png

Uses the end-to-end harness (tests/e2e/velkor_e2e.py) on /usr/bin/velkor-license-updater;
exits 0 when both boards' rows are on the page, and keeps a screenshot of the window.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from velkor_e2e import AppSession, wait_until  # noqa: E402

APP = "/usr/bin/velkor-license-updater"
# The simulator's two boards as their rows show them: type, UVIX serial.
EXPECTED = [("UVIX One", "1A2B"), ("UVIX Core", "3C4D")]

ROWS = "return [...document.querySelectorAll('.device_list > div')].map((d) => d.textContent)"


def main():
    shot = pathlib.Path(sys.argv[1])
    with AppSession(app=APP) as s:

        def rows_shown():
            rows = s.execute(ROWS)
            found = [next((r for r in rows if kind in r and serial in r), None) for kind, serial in EXPECTED]
            return rows if all(found) else None

        rows = wait_until(rows_shown, timeout=60, message="both boards' rows on the page")
        s.screenshot(shot)
    print("page_check: the page lists", "; ".join(" ".join(r.split()) for r in rows[1:] or rows))
    if shot.read_bytes()[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("page_check: the screenshot is not a PNG")


if __name__ == "__main__":
    main()
