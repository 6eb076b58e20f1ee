"""Accessibility of the page in the real application: an axe-core audit of its main states
and the whole flow (choose a file, Program, Download) with the keyboard alone.

Run with /usr/bin/python3 and VELKOR_APP set to the application; axe-core comes from the
page's npm packages (ui/node_modules). Each audit's full report goes to
$VELKOR_E2E_ARTIFACTS (default: the system's temporary folder) as axe-<state>.txt.
"""

import json
import os
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from velkor_e2e import AppSession, wait_until  # noqa: E402
from test_page import BOARDS, LICENSE, ROWS, STORED  # noqa: E402

ARTIFACTS = pathlib.Path(os.environ.get("VELKOR_E2E_ARTIFACTS") or tempfile.gettempdir())
AXE = pathlib.Path(__file__).resolve().parents[3] / "ui" / "node_modules" / "axe-core" / "axe.min.js"

# The violations that the page's fixed structure and colours force, each with its reason.
# A violation is let through only on the element that the entry names.
FORCED = [
    (
        "color-contrast",
        lambda el: "warning" in el["classes"],
        "the multiple-boards warning is red (#ff0000) on white, 4.0:1 where 4.5:1 is needed; "
        "its colour is part of the page's design",
    ),
    (
        "color-contrast",
        lambda el: el["tag"] == "p" and el["text"].startswith("Selected license file: "),
        "the chosen file's name is shown in the drop zone's text colour, #bdbdbd on #fafafa; "
        "both colours are part of the page's design",
    ),
    (
        "document-title",
        lambda el: el["tag"] == "html",
        "the document has no title element: the window's title comes from the application",
    ),
    (
        "nested-interactive",
        lambda el: el["role"] == "button" and "dropzone" in el["classes"],
        "the drop zone has the role button and holds the Choose License File button (or, with a "
        "file chosen, the Clear button): a press on either is a press on the zone",
    ),
]

# Runs axe on the whole document; every failing node comes back with a description of its
# element, by which FORCED recognises it.
RUN_AXE = """
    const done = arguments[arguments.length - 1];
    axe.run(document, {elementRef: true, resultTypes: ['violations']}).then((result) => done(
      result.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => ({
          target: n.target, html: n.html, summary: n.failureSummary,
          element: {tag: n.element.localName, role: n.element.getAttribute('role'),
                    classes: [...n.element.classList], text: n.element.textContent.trim()},
        })),
      }))), (error) => done({error: String(error)}));
"""


def forced_reason(rule, element):
    return next((reason for r, matches, reason in FORCED if r == rule and matches(element)), None)


def report(violations):
    lines = []
    for v in violations:
        lines.append(f"{v['id']} ({v['impact']}): {v['help']}")
        for node in v["nodes"]:
            reason = forced_reason(v["id"], node["element"])
            lines.append(f"  {' '.join(node['target'])}  {node['html'][:160]}")
            lines.append("    " + (f"forced: {reason}" if reason else (node["summary"] or "").replace("\n", "\n    ")))
    return "\n".join(lines) or "no violations"


class Audited(unittest.TestCase):
    s = None

    def settle(self):
        """Waits until the header is complete and Bootstrap is applied, so that the audit
        sees the page as the user does."""
        wait_until(
            lambda: len(self.s.execute("return [...document.querySelectorAll('.system_info > div')]")) == 3,
            timeout=60,
            message="the system lines",
        )
        wait_until(
            lambda: self.s.execute(
                "const b = document.querySelector('.btn-secondary');"
                "return b && getComputedStyle(b).backgroundColor === 'rgb(108, 117, 125)'"
            ),
            timeout=60,
            message="Bootstrap's styles",
        )

    def audit(self, state):
        if not self.s.execute("return typeof axe === 'object'"):
            self.s.execute(AXE.read_text())
        violations = self.s.execute_async(RUN_AXE)
        self.assertIsInstance(violations, list, violations)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        (ARTIFACTS / f"axe-{state}.txt").write_text(f"axe-core on the page: {state}\n{report(violations)}\n")
        unexpected = [
            {**v, "nodes": [n for n in v["nodes"] if not forced_reason(v["id"], n["element"])]} for v in violations
        ]
        unexpected = [v for v in unexpected if v["nodes"]]
        self.assertEqual(unexpected, [], f"axe on the page, {state}:\n{report(unexpected)}")
        return violations


class AuditOnTwoBoards(Audited):
    @classmethod
    def setUpClass(cls):
        if not AXE.is_file():
            raise FileNotFoundError(f"{AXE} missing: run scripts/install-deps")
        cls.s = AppSession()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_the_list_of_two_boards(self):
        wait_until(lambda: len(self.s.execute(ROWS)) == 2, timeout=60, message="two rows")
        self.settle()
        seen = {v["id"] for v in self.audit("two-boards")}
        # The list was audited with its warning on screen, whose contrast axe does flag.
        self.assertIn("color-contrast", seen)

    def test_a_license_file_chosen(self):
        license_file = self.s.tmp / "license.hex"
        license_file.write_text(LICENSE)
        self.s.set_file(self.s.find("input[type=file]"), license_file)
        wait_until(
            lambda: self.s.execute("return document.querySelector('.dropzone p')?.textContent")
            == "Selected license file: license.hex",
            timeout=60,
            message="the chosen file",
        )
        self.addCleanup(
            self.s.execute,
            "[...document.querySelectorAll('button')]" ".find((b) => b.textContent.trim() === 'Clear')?.click()",
        )
        wait_until(lambda: len(self.s.execute(ROWS)) == 2, timeout=60, message="two rows")
        self.settle()
        self.audit("file-chosen")

    def test_the_mark_and_several_boards_open(self):
        license_file = self.s.tmp / "license_1A2B.hex"
        license_file.write_text(LICENSE)
        self.s.set_file(self.s.find("input[type=file]"), license_file)
        wait_until(
            lambda: self.s.execute("return document.querySelector('.license-match')"), timeout=60, message="the mark"
        )
        self.addCleanup(
            self.s.execute,
            "[...document.querySelectorAll('button')]" ".find((b) => b.textContent.trim() === 'Clear')?.click()",
        )
        self.s.execute("document.querySelector('details.several').open = true")
        self.addCleanup(self.s.execute, "document.querySelector('details.several').open = false")
        self.s.set_file(self.s.find("details.several input[multiple]"), license_file)
        wait_until(
            lambda: self.s.execute("return document.querySelectorAll('details.several tbody tr').length") == 2,
            timeout=30,
            message="the section's plan",
        )
        self.settle()
        self.audit("mark-and-several-boards")


class AuditWithoutBoards(Audited):
    def test_no_board(self):
        if not AXE.is_file():
            raise FileNotFoundError(f"{AXE} missing: run scripts/install-deps")
        with AppSession(boards=[]) as s:
            self.s = s
            s.wait_find(".nodevice", timeout=60)
            self.settle()
            self.audit("no-board")


# What the element that has the page's focus is, in the words of the checks below.
FOCUSED = """
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    if (e.matches('.dropzone[role=button]')) return 'zone';
    const row = e.closest('.device_list > div');
    const caption = e.textContent.trim();
    return row ? `${caption} ${row.children[1].textContent}` : caption;
"""

# Counts the clicks that reach the hidden file input, which open the file chooser, and keeps
# the chooser itself shut; the recorder is removed before a file is chosen for real.
RECORD_CHOOSER = """
    window.__chooser = 0;
    window.__record = (event) => { window.__chooser += 1; event.preventDefault(); };
    document.querySelector('input[type=file]').addEventListener('click', window.__record);
"""
STOP_RECORDING = """
    document.querySelector('input[type=file]').removeEventListener('click', window.__record);
"""

# Collects every text of the list's live region, in order.
RECORD_ANNOUNCEMENTS = """
    const region = document.querySelector('[aria-live]');
    window.__announced = [region.textContent];
    new MutationObserver(() => {
      const text = region.textContent;
      if (text !== window.__announced.at(-1)) window.__announced.push(text);
    }).observe(region, {childList: true, characterData: true, subtree: true});
"""


class KeyboardOnly(unittest.TestCase):
    def setUp(self):
        self.s = AppSession(boards=BOARDS[:2])
        self.addCleanup(self.s.stop)
        self.s.capture_messages()

    def focused(self):
        return self.s.execute(FOCUSED)

    def tab_to(self, target, limit=12):
        """Presses Tab until `target` has the focus; the path taken is in the failure."""
        path = []
        for _ in range(limit):
            self.s.press_keys("Tab")
            path.append(self.focused())
            if path[-1] == target:
                return path
        self.fail(f"Tab never reached {target!r}: {path}")

    def close_boxes(self):
        wait_until(self.s.message_boxes, timeout=30, message="the message box")
        self.s.close_message_boxes()

    def test_choose_program_and_download_with_keys(self):
        wait_until(lambda: len(self.s.execute(ROWS)) == 2, timeout=60, message="two rows")
        self.s.execute(RECORD_ANNOUNCEMENTS)

        # From the top of the page, Tab walks the controls in reading order; the Program
        # buttons are disabled while no file is chosen, so Tab passes them by.
        self.assertEqual(
            self.tab_to("Refresh device list"),
            ["zone", "Choose License File", "Download 1A2B", "Download 3C4D", "Refresh device list"],
        )

        # Enter and Space on the zone and on its button each open the chooser once.
        self.s.execute(RECORD_CHOOSER)
        self.s.execute("document.activeElement?.blur()")  # Tab starts from the top again
        self.tab_to("zone")
        for key, total in [("Enter", 1), ("Space", 2)]:
            self.s.press_keys(key)
            wait_until(
                lambda: self.s.execute("return window.__chooser") >= total,
                timeout=30,
                message=f"{key} on the zone to open the chooser",
            )
        self.tab_to("Choose License File", limit=1)
        for key, total in [("Enter", 3), ("Space", 4)]:
            self.s.press_keys(key)
            wait_until(
                lambda: self.s.execute("return window.__chooser") >= total,
                timeout=30,
                message=f"{key} on the button to open the chooser",
            )
        self.assertEqual(self.s.execute("return window.__chooser"), 4)
        self.s.execute(STOP_RECORDING)

        license_file = self.s.tmp / "license.hex"
        license_file.write_text(LICENSE)
        self.s.set_file(self.s.find("input[type=file]"), license_file)
        wait_until(
            lambda: self.s.execute("return document.querySelector('.dropzone p')?.textContent")
            == "Selected license file: license.hex",
            timeout=60,
            message="the chosen file",
        )

        # Program by Enter: the licence reaches the board, and the list comes back.
        self.s.execute("document.activeElement?.blur()")
        self.tab_to("Program 1A2B", limit=20)
        self.s.press_keys("Enter")
        self.assertEqual(self.s.shown(1), ["License upload successfully"])
        self.assertEqual(json.loads(self.s.state_path.read_text())["2140000A1B"], LICENSE)
        self.close_boxes()
        wait_until(
            lambda: self.s.execute(
                "return [...document.querySelectorAll('.device_list button')]"
                ".map((b) => b.textContent.trim()).join()"
            )
            == "Program,Download,Program,Download",
            timeout=90,
            message="the refreshed list",
        )

        # Download by Space: the stored record lands in the Downloads folder.
        self.tab_to("Download 3C4D", limit=20)
        self.s.press_keys("Space")
        target = self.s.downloads / "license_3C4D.hex"
        self.assertEqual(self.s.shown(2)[1], f"License file downloaded to {target}")
        self.assertEqual(target.read_text(), STORED)
        self.close_boxes()

        # The live region told each step as it happened.
        wait_until(
            lambda: self.s.execute("return window.__announced").count("2 UVIXs detected") >= 3,
            timeout=60,
            message="the list announced after the download",
        )
        self.assertEqual(
            self.s.execute("return window.__announced"),
            [
                "2 UVIXs detected",
                "Programming UVIX 1A2B...",
                "Loading...",
                "2 UVIXs detected",
                "Downloading the license of UVIX 3C4D...",
                "2 UVIXs detected",
            ],
        )


if __name__ == "__main__":
    unittest.main()
