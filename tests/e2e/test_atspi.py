"""What a screen reader gets from the real application: WebKitGTK's accessibility tree
and its events through AT-SPI (pyatspi), with keys typed on the X server (xdotool).

Each class starts its own Xvfb, D-Bus session, AT-SPI bus and application on the two
default simulated boards. The tree excerpts, the event lines and the focus indicators'
contrast go to $VELKOR_E2E_ARTIFACTS (default: the system's temporary folder) as
atspi-*.txt. Run with /usr/bin/python3 and VELKOR_APP set to the application.
"""

import os
import pathlib
import subprocess
import tempfile
import time
import unittest

from velkor_atspi import (
    AccessibilityBus,
    Atspi,
    children,
    describe,
    find_all,
    find_first,
    has_state,
    name,
    role,
    text,
)
from velkor_e2e import AppSession, wait_until

ARTIFACTS = pathlib.Path(os.environ.get("VELKOR_E2E_ARTIFACTS") or tempfile.gettempdir())
LICENSE = "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528))
# The two default boards, each open taking a second to load the FPGA, as a real board's
# does: every state the page announces lasts long enough to be read back from the tree.
BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100"},
]
TIMED_BOARDS = [{**b, "timing": {"configure_ms": 1000}} for b in BOARDS]


def artifact(name_, content):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    (ARTIFACTS / name_).write_text(content + "\n")


# libatspi joins one bus for the life of the process: the classes of one run share it.
_bus = _atspi = None


def setUpModule():
    global _bus, _atspi
    _bus = AccessibilityBus()
    try:
        _atspi = Atspi(_bus)
    except BaseException:
        _bus.stop()
        raise


def tearDownModule():
    _bus.stop()


class OnTheBus(unittest.TestCase):
    """One application on the test's AT-SPI bus for the class's tests."""

    boards = BOARDS

    @classmethod
    def setUpClass(cls):
        cls.s = AppSession(boards=cls.boards, env=_bus.app_env())
        try:
            cls.atspi = _atspi
            cls.app = cls.atspi.wait_app()
            cls.doc = cls.atspi.wait_document(cls.app)
            cls.wait_for_rows(2)
            cls.events = cls.atspi.listen()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def setUp(self):
        self.s.capture_messages()

    # ---- the page ---------------------------------------------------------------------

    @classmethod
    def wait_for_rows(cls, count):
        try:
            wait_until(
                lambda: cls.s.execute("return document.querySelectorAll('.device_list > div').length") == count + 1,
                timeout=90,
                message=f"{count} rows",
            )
        except TimeoutError as e:
            shown = cls.s.execute("return document.querySelector('.step_devices')?.innerText")
            raise TimeoutError(f"{e}; Step 2 shows: {shown!r}") from None

    def choose_file(self, file_name):
        path = self.s.tmp / file_name
        path.write_text(LICENSE)
        self.s.choose_license_file(path)

    def press(self, css, *keys, text_=None):
        """Gives the page's focus to the element (or the one holding `text_`), then types
        the keys on the X server as a keyboard does; answers the events' mark taken
        between the two."""
        found = self.s.execute(
            "const all = [...document.querySelectorAll(arguments[0])];"
            "const e = arguments[1] === null ? all[0] : all.find((x) => x.textContent.trim() === arguments[1]);"
            "if (!e) return false; e.focus(); return document.activeElement === e;",
            css,
            text_,
        )
        self.assertTrue(found, f"no focusable {css} {text_ or ''}")
        self.activate()
        self.events.pump(0.3)
        mark = self.events.mark()
        if keys:
            self.s.x_keys(self.s.main_window(), *keys)
        return mark

    def activate(self):
        """Gives the main window the X input focus, as a window manager does when the window
        above it closes (Xvfb has none)."""
        subprocess.run(
            ["xdotool", "windowfocus", "--sync", str(self.s.main_window().id)],
            env={**os.environ, "DISPLAY": self.s.display.name},
            check=True,
            timeout=30,
        )

    def hear(self, texts, since, timeout=90):
        """Waits until the live region has said each of `texts`, in this order; answers the
        mark just after the last of them."""

        def heard():
            i = 0
            for at, e in enumerate(self.events.all[since:], since):
                said = e.type.startswith("object:children-changed:add") and e.live and e.child_text
                if said and i < len(texts) and e.child_text == texts[i]:
                    i += 1
                    if i == len(texts):
                        return at + 1
            return None

        try:
            return wait_until(lambda: (self.events.pump(0.05), heard())[1], timeout=timeout, interval=0.05)
        except TimeoutError:
            self.fail(f"the live region did not say {texts}; heard:\n" + self.lines(since))

    def focus_on(self, since, predicate, what, timeout=60):
        return self.events.wait_for(
            lambda e: e.type == "object:state-changed:focused" and e.detail1 == 1 and predicate(e),
            since=since,
            timeout=timeout,
            message=what,
        )

    def lines(self, since, kinds=("children-changed:add", "focused", "expanded", "window:")):
        return "\n".join(
            e.line()
            for e in self.events.since(since)
            if any(k in e.type for k in kinds) and not (e.type.endswith("focused") and e.detail1 == 0)
        )

    def boxes(self):
        """The texts of the application's open message boxes (its alerts)."""
        self.events.pump()
        return [
            [text(o) or name(o) for o in find_all(frame, lambda o: role(o) == "label")]
            for frame in children(self.app)
            if role(frame) == "alert"
        ]

    def close_box(self):
        box = wait_until(self.s.message_boxes, timeout=60, message="the message box")[0]
        self.s.x_keys(box, "Return")
        wait_until(lambda: not self.s.message_boxes(), timeout=60, message="the message box to close")


class BoardTable(OnTheBus):
    def test_the_list_is_a_table_with_headers_rows_and_named_counts(self):
        table = find_first(self.doc, lambda o: role(o) == "table" and name(o) == "UVIX boards")
        self.assertIsNotNone(table, "no table named 'UVIX boards':\n" + describe(self.doc))
        artifact("atspi-table.txt", describe(table))
        rows = [r for r in children(table) if role(r) == "table row"]
        self.assertEqual(len(rows), 3, describe(table))

        # The header row: "Type", "UVIX Serial", and the two channel groups with their
        # "Available" and "Supported".
        headers = [c for c in children(rows[0]) if role(c) == "column header"]
        self.assertEqual(
            [_words(h) for h in headers],
            [
                "Type",
                "UVIX Serial",
                "ZR - Headstage, Available of Supported",
                "ZSR (Stim-Rec) - Headstage, Available of Supported",
            ],
        )
        # A row per board, a count read as one cell.
        cells = [[name(c) or _words(c) for c in children(r) if role(c) == "table cell"] for r in rows[1:]]
        self.assertEqual(
            [c[:4] for c in cells],
            [
                ["UVIX One", "1A2B", "256 of 1024 available", "128 of 128 available"],
                ["UVIX Core", "3C4D", "256 of 512 available", "32 of 32 available"],
            ],
        )
        buttons = [[name(b) for b in find_all(r, lambda o: role(o) == "push button")] for r in rows[1:]]
        self.assertEqual(buttons, [["Program", "Download"]] * 2)
        # No "/" of its own anywhere in the table.
        self.assertEqual([o for o in find_all(table, lambda o: _words(o) == "/")], [])

    def test_the_closed_sections_are_expanders(self):
        for title in ("License history", "License several boards"):
            with self.subTest(title):
                summary = self.summary(title)
                self.assertEqual(role(summary), "push button", describe(self.doc, 6))
                self.assertTrue(has_state(summary, "expandable"))
                self.assertFalse(has_state(summary, "expanded"))
                for key, expanded in (("Return", True), ("space", False)):
                    mark = self.press("summary", key, text_=title)
                    # The expander's own event, or the expander made anew in its new state.
                    self.events.wait_for(
                        lambda e: (
                            e.type == "object:state-changed:expanded" and e.name == title and e.detail1 == int(expanded)
                        )
                        or (
                            e.type.startswith("object:children-changed:add")
                            and e.child_name == title
                            and ("expanded" in e.child_states) == expanded
                        ),
                        since=mark,
                        message=f"{title} {'expanded' if expanded else 'collapsed'}",
                    )
                    self.assertEqual(has_state(self.summary(title), "expanded"), expanded)

    def summary(self, title):
        self.events.pump()
        return find_first(self.doc, lambda o: name(o) == title and role(o) in ("push button", "unknown"))


def _words(obj):
    """An object's name, else its own text, white space folded."""
    return " ".join((name(obj) or text(obj).replace("\ufffc", " ")).split())


class Flows(OnTheBus):
    """Refresh, Program, Download and Clear from the keyboard: what is said, and where the
    focus goes after each."""

    boards = TIMED_BOARDS

    def test_1_refresh(self):
        mark = self.press("button.refresh", "Return")
        loading = self.hear(["Loading..."], since=mark)
        self.hear(["2 UVIXs detected"], since=loading)
        focus = self.focus_on(loading, lambda e: e.name != "", "the focus on a named control")
        artifact("atspi-refresh.txt", self.lines(mark))
        self.assertEqual((focus.role, focus.name), ("push button", "Refresh device list"))

    def test_2_program(self):
        self.choose_file("license.hex")
        mark = self.press(".device_list button", "Return", text_="Program")
        self.hear(["Programming UVIX 1A2B..."], since=mark)
        box = wait_until(self.boxes, timeout=60, message="the message box on the bus")
        self.assertIn("License upload successfully", box[0])
        loading = self.hear(["Programming UVIX 1A2B...", "Loading..."], since=mark)
        self.hear(["2 UVIXs detected"], since=loading)
        # The refreshed list gives the focus to the same board's Program, also while the
        # box is still open.
        focus = self.focus_on(loading, lambda e: e.name != "", "the focus on a named control")
        self.assertEqual((focus.role, focus.name, focus.description), ("push button", "Program", "UVIX One 1A2B"))
        # Once the box has closed, the same button again.
        focus = self.close_box_and_record(mark, "atspi-program.txt")
        self.assertEqual((focus.role, focus.name, focus.description), ("push button", "Program", "UVIX One 1A2B"))

    def test_3_download(self):
        mark = self.press(".device_list > div:nth-child(3) button", "Return", text_="Download")
        ended = self.hear(["Downloading the license of UVIX 3C4D..."], since=mark)
        self.hear(["2 UVIXs detected"], since=ended)
        # The button, locked while its Download ran, has the focus back.
        focus = self.focus_on(ended, lambda e: e.name != "", "the focus on a named control")
        self.assertEqual((focus.role, focus.name, focus.description), ("push button", "Download", "UVIX Core 3C4D"))
        box = wait_until(self.boxes, timeout=60, message="the message box on the bus")
        self.assertIn(f"License file downloaded to {self.s.downloads / 'license_3C4D.hex'}", box[0])
        focus = self.close_box_and_record(mark, "atspi-download.txt")
        self.assertEqual((focus.role, focus.name, focus.description), ("push button", "Download", "UVIX Core 3C4D"))

    def close_box_and_record(self, mark, artifact_name):
        """Closes the box by its OK. Nothing but the application gives its window the focus
        back (Xvfb has no window manager); answers the focus event that followed the
        window's activation, the last one heard, once it names a control. What followed the
        box goes to the artifact with the rest."""
        closing = self.events.mark()
        self.close_box()
        activated = self.events.wait_for(
            lambda e: e.type == "window:activate" and e.role == "frame",
            since=closing,
            message="the main window activated again",
        )
        after = self.position(activated) + 1
        focus = self.focus_on(after, lambda e: e.name != "", "the focus on a named control after the box")
        # Nothing unnamed takes it after that (the view's own focus comes first).
        self.events.pump(1)
        focused = [e for e in self.events.since(after) if e.type == "object:state-changed:focused" and e.detail1 == 1]
        artifact(artifact_name, self.lines(mark))
        self.assertIs(focused[-1], focus, "\n".join(e.line() for e in focused))
        return focus

    def position(self, event):
        return next(i for i, e in enumerate(self.events.all) if e is event)

    def test_4_clear(self):
        self.choose_file("license.hex")
        mark = self.press(".dropzone button", "Return", text_="Clear")
        focus = self.focus_on(mark, lambda e: True, "the focus after Clear")
        artifact("atspi-clear.txt", self.lines(mark))
        self.assertEqual((focus.role, focus.name), ("push button", "Choose License File or Drag and drop here"))


class Names(OnTheBus):
    """Names and descriptions that change reach a client that keeps its tree: an event
    from the object itself, or the object made anew, with the new name."""

    boards = TIMED_BOARDS

    def zone_named(self, zone_name, since):
        """The drop zone's busy state ends with its new name (WebKitGTK tells of no name
        change as such)."""
        return self.events.wait_for(
            lambda e: e.type == "object:state-changed:busy"
            and e.detail1 == 0
            and e.role == "push button"
            and e.name == zone_name,
            since=since,
            message=f"the drop zone named {zone_name!r}",
        )

    def test_the_names_that_change_arrive(self):
        mark = self.events.mark()
        self.choose_file("license_1A2B.hex")
        self.zone_named("Selected license file: license_1A2B.hex Clear", since=mark)
        # Both buttons of the row are described by its type and serial, with the mark; the
        # order in which they come anew is WebKitGTK's.
        for caption in ("Program", "Download"):
            self.events.wait_for(
                lambda e, caption=caption: e.type.startswith("object:children-changed:add")
                and e.child_role == "push button"
                and e.child_name == caption
                and e.child_description == "UVIX One 1A2B matches the license file",
                since=mark,
                message=f"the {caption} button described with the mark",
            )
        artifact("atspi-names.txt", self.lines(mark, kinds=("children-changed:add", "busy")))

        mark = self.press(".device_list button", "Return", text_="Program")
        self.events.wait_for(
            lambda e: e.type.startswith("object:children-changed:add")
            and e.child_role == "push button"
            and e.child_name == "Programming...",
            since=mark,
            message="the Programming... caption",
        )
        artifact("atspi-names-program.txt", self.lines(mark))
        self.close_box()

        # Clear, once the Program has ended: the zone's first name again.
        wait_until(
            lambda: self.s.execute("return document.querySelector('.dropzone button')?.disabled === false"),
            timeout=60,
            message="Clear unlocked",
        )
        mark = self.press(".dropzone button", "Return", text_="Clear")
        self.zone_named("Choose License File or Drag and drop here", since=mark)


def _luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((_luminance(a), _luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def read_ppm(path):
    """Width, height and 8-bit RGB bytes of a binary PPM (ImageMagick writes 8 or 16 bits)."""
    data = path.read_bytes()
    magic, width, height, maxval, pixels = data.split(maxsplit=4)
    assert magic == b"P6" and maxval in (b"255", b"65535"), (magic, maxval)
    if maxval == b"65535":
        pixels = pixels[::2]  # the high byte of each big-endian sample
    return int(width), int(height), pixels


class FocusRings(OnTheBus):
    """Each focus indicator that the page draws, measured from screenshots of the window
    without and with the focus: its colour against what the same pixels show without it."""

    # The band around a control where its indicator is drawn (Bootstrap's ring and an
    # outline with its offset take 4 pixels).
    BAND = 6

    def ring(self, label, css, text_=None):
        find = (
            "const target = [...document.querySelectorAll(arguments[0])]"
            ".find((e) => arguments[1] === null || e.textContent.trim() === arguments[1]);"
        )
        self.s.execute(find + "document.activeElement?.blur(); target.scrollIntoView({block: 'center'});", css, text_)
        time.sleep(0.5)
        before, after = self.s.tmp / "before.ppm", self.s.tmp / "after.ppm"
        scrolled = self.s.execute("return window.scrollY")
        self.s.screenshot(before)
        # The focus comes by the keyboard (Tab from the control before), as the ring is
        # drawn for a focus the keyboard moved.
        self.s.execute(
            find + "const all = [...document.querySelectorAll('button, summary, [tabindex]')]"
            ".filter((e) => e.tabIndex >= 0 && !e.disabled);"
            "all[all.indexOf(target) - 1].focus({preventScroll: true});",
            css,
            text_,
        )
        self.s.x_keys(self.s.main_window(), "Tab")
        wait_until(
            lambda: self.s.execute(
                find + "return document.activeElement === target && target.matches(':focus-visible')", css, text_
            ),
            timeout=30,
            message=f"{label} focused by the keyboard",
        )
        time.sleep(0.5)
        self.s.screenshot(after)
        self.assertEqual(self.s.execute("return window.scrollY"), scrolled, f"{label}: the page scrolled")
        rect = self.s.execute(
            find + "const r = target.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];", css, text_
        )
        left, top, right, bottom = (round(v) for v in rect)
        width, height, a = read_ppm(before)
        _, _, b = read_ppm(after)
        changed = {}
        band = 0
        for y in range(max(top - self.BAND, 0), min(bottom + self.BAND, height)):
            for x in range(max(left - self.BAND, 0), min(right + self.BAND, width)):
                if left <= x < right and top <= y < bottom:
                    continue  # the control itself: its own look may change with the focus
                band += 1
                i = 3 * (y * width + x)
                if a[i : i + 3] != b[i : i + 3]:
                    pair = (tuple(b[i : i + 3]), tuple(a[i : i + 3]))
                    changed[pair] = changed.get(pair, 0) + 1
        self.assertTrue(changed, f"{label}: the focus changed no pixel around the control")
        (ring, under), count = max(changed.items(), key=lambda kv: kv[1])
        figure = contrast(ring, under)
        line = (
            f"{label}: ring #{bytes(ring).hex()} over #{bytes(under).hex()}: {figure:.2f}:1 "
            f"({count} pixels of that colour, {sum(changed.values())} changed of {band} around "
            f"the {right - left}x{bottom - top} control)"
        )
        return figure, count, (right - left, bottom - top), line

    def test_every_focus_indicator_has_three_to_one(self):
        lines = []
        for label, css, text_ in [
            ("Refresh device list", "button.refresh", None),
            ("Download", ".device_list button", "Download"),
            ("Choose License File (in the drop zone)", ".dropzone button", "Choose License File"),
            ("License history", "summary", "License history"),
            ("License several boards", "summary", "License several boards"),
        ]:
            figure, count, box, line = self.ring(label, css, text_)
            lines.append(line)
            with self.subTest(label):
                self.assertGreaterEqual(figure, 3.0, line)
                # At least as much as a 1-pixel line all around the control.
                self.assertGreaterEqual(count, 2 * (box[0] + box[1]), line)
        artifact("atspi-focus-contrast.txt", "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
