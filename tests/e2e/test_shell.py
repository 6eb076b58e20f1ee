"""The application shell end to end: the real binary under Xvfb, driven by WebDriver.

Calls go straight to the page-call handler from the page origin, so these tests do not
depend on what the page itself shows.
"""

import fcntl
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velkor_e2e import APP_TITLE, VERSION, AppSession, CallRejected, launch, wait_until  # noqa: E402

MISSING = "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"


def expected_os_version():
    """What lsb_release reports, in major.minor.patch form when it is a plain number."""
    raw = subprocess.run(["lsb_release", "-rs"], capture_output=True, text=True).stdout.strip()
    if re.fullmatch(r"\d+(\.\d+){0,2}", raw):
        parts = [int(p) for p in raw.split(".")] + [0, 0]
        return "{}.{}.{}".format(*parts[:3])
    return raw


class HostOperations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = AppSession()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_queries(self):
        self.assertEqual(self.s.call("host.app_version"), VERSION)
        self.assertEqual(self.s.call("host.os_arch"), os.uname().machine)
        self.assertEqual(self.s.call("host.os_platform"), "linux")
        self.assertEqual(self.s.call("host.os_version"), expected_os_version())
        self.assertEqual(self.s.call("host.download_dir"), str(self.s.downloads) + "/")

    def test_write_text_file_inside_downloads_replaces(self):
        path = self.s.downloads / "license_1A2B.hex"
        self.assertIsNone(self.s.call("host.write_text_file", {"path": str(path), "contents": "a" * 2000}))
        self.assertIsNone(self.s.call("host.write_text_file", {"path": str(path), "contents": "\u00e9 ok"}))
        self.assertEqual(path.read_bytes(), "\u00e9 ok".encode())

    def test_write_text_file_refusals(self):
        dl = str(self.s.downloads)
        (self.s.downloads / "sub").mkdir(exist_ok=True)
        refused = "path not allowed on the configured scope: "
        cases = [
            (dl + "/sub/x.hex", refused + dl + "/sub/x.hex"),
            (dl + "/.hidden", refused + dl + "/.hidden"),
            (str(self.s.tmp / "x.hex"), refused + str(self.s.tmp / "x.hex")),
            (
                dl.replace("Downloads", "downloads") + "/x.hex",
                refused + dl.replace("Downloads", "downloads") + "/x.hex",
            ),
            (dl + "/../x.hex", "cannot traverse directory, rewrite the path without the use of `../`"),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                with self.assertRaises(CallRejected) as caught:
                    self.s.call("host.write_text_file", {"path": path, "contents": "x"})
                self.assertIn(error, str(caught.exception))
                self.assertFalse(os.path.exists(path))

    def test_link_in_downloads_pointing_outside_is_refused(self):
        outside = self.s.tmp / "outside.txt"
        outside.write_text("keep")
        link = self.s.downloads / "link.hex"
        link.symlink_to(outside)
        with self.assertRaises(CallRejected) as caught:
            self.s.call("host.write_text_file", {"path": str(link), "contents": "x"})
        self.assertEqual(str(caught.exception), "path not allowed on the configured scope: " + str(link))
        self.assertEqual(outside.read_text(), "keep")

    def test_bad_arguments_are_rejected(self):
        for args in [
            {},
            {"path": 5, "contents": "x"},
            {"path": str(self.s.downloads / "a.hex")},
            {"path": str(self.s.downloads / "a.hex"), "contents": None},
        ]:
            with self.subTest(args=args), self.assertRaises(CallRejected) as caught:
                self.s.call("host.write_text_file", args)
            self.assertTrue(str(caught.exception).startswith("invalid args `"), caught.exception)
        with self.assertRaises(CallRejected):
            self.s.call("host.message", {"message": 12})
        self.assertFalse((self.s.downloads / "a.hex").exists())

    def test_message_box_answers_null_when_closed(self):
        # The box runs on the window thread while the call waits; other calls go on.
        self.s.execute(
            "window.__box = 'pending';"
            "window.webkit.messageHandlers.velkor.postMessage("
            "{call: 'host.message', args: {message: 'Hello from the page'}})"
            ".then(v => { window.__box = v; });"
        )
        box = wait_until(
            lambda: [w for w in self.s.x_windows() if w.title == APP_TITLE and w.width < 1000],
            message="the message box",
        )[0]
        self.assertEqual(self.s.call("host.app_version"), VERSION)
        self.assertEqual(self.s.execute("return window.__box"), "pending")
        self.s.x_close(box)
        wait_until(lambda: self.s.execute("return window.__box") is None, message="the answer null")
        self.assertEqual([w for w in self.s.x_windows() if w.title == APP_TITLE and w.width < 1000], [])

    def test_questions_answer_true_only_for_their_action(self):
        def boxes():
            return [w for w in self.s.x_windows() if w.title == APP_TITLE and w.width < 1000]

        # The action by its mnemonic or by Tab from Cancel; Enter alone is Cancel; a box
        # closed any other way is Cancel too.
        for operation, mnemonic in [("host.confirm", "alt+r"), ("host.confirm_program", "alt+p")]:
            cases = [
                ([mnemonic], True),
                (["Tab", "Return"], True),
                (["Return"], False),
                (["Escape"], False),
                (None, False),
            ]
            for keys, answer in cases:
                with self.subTest(operation=operation, keys=keys):
                    self.s.execute(
                        "window.__confirm = 'pending';"
                        "window.webkit.messageHandlers.velkor.postMessage("
                        "{call: arguments[0], args: {message: 'Go ahead?'}})"
                        ".then(v => { window.__confirm = v; }, e => { window.__confirm = String(e); });",
                        operation,
                    )
                    box = wait_until(boxes, message="the question box")[0]
                    self.assertEqual(self.s.execute("return window.__confirm"), "pending")
                    if keys is None:
                        self.s.x_close(box)
                    else:
                        self.s.x_keys(box, *keys)
                    wait_until(lambda: self.s.execute("return window.__confirm") != "pending", message="the answer")
                    self.assertIs(self.s.execute("return window.__confirm"), answer)
                    wait_until(lambda: not boxes(), message="the box to close")
            with self.assertRaises(CallRejected) as caught:
                self.s.call(operation, {})
            self.assertEqual(str(caught.exception), MISSING.format(key="message", command=operation))

    def test_a_cancelled_folder_choice_answers_null(self):
        self.s.execute(
            "window.__folder = 'pending';"
            "window.webkit.messageHandlers.velkor.postMessage({call: 'host.choose_license_folder'})"
            ".then(v => { window.__folder = v; }, e => { window.__folder = String(e); });"
        )
        chooser = self.s.wait_for_window("Choose a folder of license files")
        self.assertEqual(self.s.execute("return window.__folder"), "pending")
        self.s.x_keys(chooser, "Escape")
        wait_until(lambda: self.s.execute("return window.__folder") != "pending", message="the answer")
        self.assertIsNone(self.s.execute("return window.__folder"))

    def test_export_saves_the_history_as_csv_where_the_user_picks(self):
        # The save dialog opens in the Downloads folder; the user names another place.
        self.assertIsInstance(self.s.call("read_license", {"fpga_serial": "2140000A1B"}), str)
        target = self.s.tmp / "elsewhere" / "audit.csv"
        target.parent.mkdir()
        for name in (None, str(target)):
            with self.subTest(name=name):
                self.s.execute(
                    "window.__export = 'pending';"
                    "window.webkit.messageHandlers.velkor.postMessage({call: 'host.export_history'})"
                    ".then(v => { window.__export = v; }, e => { window.__export = 'rejected: ' + e.message; });"
                )
                chooser = self.s.wait_for_window("Export the license history")
                self.assertEqual(self.s.execute("return window.__export"), "pending")
                if name is None:
                    self.s.x_keys(chooser, "Escape")
                else:
                    self.s.x_keys(chooser, "ctrl+a")
                    env = {**os.environ, "DISPLAY": self.s.display.name}
                    subprocess.run(["xdotool", "type", "--delay", "20", name], env=env, check=True, timeout=60)
                    self.s.x_keys(chooser, "Return")
                wait_until(lambda: self.s.execute("return window.__export") != "pending", message="the answer")
                self.assertEqual(self.s.execute("return window.__export"), name)
        rows = target.read_bytes().decode().split("\r\n")
        self.assertTrue(rows[0].startswith("time,action,fpga_serial,"), rows[0])
        self.assertIn(",download,2140000A1B,1A2B,UVIX One,", rows[-2])
        self.assertTrue(rows[-2].endswith(",velkor-license-updater,%s,app" % VERSION), rows[-2])
        self.assertEqual(rows[-1], "")

    def test_alert_shows_the_box_and_returns_at_once(self):
        started = time.monotonic()
        self.assertIsNone(self.s.execute("return alert('License upload successfully')"))
        self.assertLess(time.monotonic() - started, 20)
        boxes = wait_until(
            lambda: [w for w in self.s.x_windows() if w.title == APP_TITLE and w.width < 1000],
            message="the alert's box",
        )
        self.s.x_close(boxes[0])
        wait_until(
            lambda: not [w for w in self.s.x_windows() if w.title == APP_TITLE and w.width < 1000],
            message="the box to close",
        )


class NoDownloadsFolder(unittest.TestCase):
    def test_download_dir_is_rejected_and_nothing_can_be_written_there(self):
        with AppSession(downloads=False) as s:
            with self.assertRaises(CallRejected) as caught:
                s.call("host.download_dir")
            self.assertEqual(str(caught.exception), "Path Error: unable to determine base dir path")
            with self.assertRaises(CallRejected):
                s.call("host.write_text_file", {"path": str(s.home / "Downloads" / "x.hex"), "contents": "x"})


class DownloadsFolderWithDotDot(unittest.TestCase):
    def test_the_folder_is_made_canonical_so_downloads_are_written(self):
        # user-dirs.dirs may name the folder through "..": the page builds its file names
        # from the answer, and a name with ".." in it is refused as traversal.
        s = AppSession(start=False)
        try:
            config = s.tmp / "config"
            config.mkdir()
            (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads/./../Downloads/"\n')
            s.extra_env = {"XDG_CONFIG_HOME": str(config)}
            s.start()
            folder = s.call("host.download_dir")
            self.assertEqual(folder, str(s.downloads) + "/")
            self.assertIsNone(s.call("host.write_text_file", {"path": folder + "license_1A2B.hex", "contents": "ab"}))
            self.assertEqual((s.downloads / "license_1A2B.hex").read_text(), "ab")
        finally:
            s.stop()


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        boards = [
            {
                "serial": "2140000A1B",
                "device_serial": "0x1A2B",
                "capability_word": "0x08080000",
                "timing": {"configure_ms": 700},
            },
            {
                "serial": "2140000C2D",
                "device_serial": "0x3C4D",
                "capability_word": "0x10020100",
                "timing": {"configure_ms": 700},
            },
        ]
        cls.s = AppSession(boards=boards)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_device_list(self):
        boards = self.s.call("device_list")
        self.assertEqual([b["fpga_serial"] for b in boards], ["2140000A1B", "2140000C2D"])
        self.assertEqual([b["uvix_serial"] for b in boards], ["1A2B", "3C4D"])
        self.assertEqual(
            set(boards[0]), {"uvix_type", "fpga_serial", "uvix_serial", "rhd", "rhs", "max_rhd", "max_rhs"}
        )
        self.assertEqual(self.s.call("device_list", {"unrelated": 1}), boards)

    def test_read_then_upload_the_same_record(self):
        record = self.s.call("read_license", {"fpga_serial": "2140000C2D"})
        self.assertRegex(record, r"^[0-9a-f]{1056}$")
        self.assertEqual(self.s.call("upload_license", {"license_hex": record, "fpga_serial": "2140000C2D"}), "")
        self.assertEqual(self.s.call("read_license", {"fpga_serial": ""}), record)  # first board

    def test_device_failures_resolve_with_text(self):
        self.assertEqual(
            self.s.call("upload_license", {"license_hex": "zz", "fpga_serial": "2140000A1B"}), "Invalid File Content"
        )
        answer = self.s.call("read_license", {"fpga_serial": "NOSUCHBOARD"})
        self.assertIsInstance(answer, str)
        self.assertNotEqual(answer, "")

    def test_rejections(self):
        cases = [
            ("Device_List", {}, "command Device_List not found"),
            ("device_list ", {}, "command device_list  not found"),
            ("host.nothing", {}, "command host.nothing not found"),
            ("read_license", {}, MISSING.format(key="fpga_serial", command="read_license")),
            ("upload_license", {}, MISSING.format(key="license_hex", command="upload_license")),
            (
                "upload_license",
                {"license_hex": 5, "fpga_serial": "X"},
                "invalid args `license_hex` for command `upload_license`: "
                "[json.exception.type_error.302] type must be string, but is number",
            ),
        ]
        before = len(self.s.trace())
        for name, args, text in cases:
            with self.subTest(name=name, args=args), self.assertRaises(CallRejected) as caught:
                self.s.call(name, args)
            self.assertEqual(str(caught.exception), text)
        self.assertEqual(len(self.s.trace()), before, "a rejected call reached the boards")

    def test_an_upload_does_not_wait_for_another_boards_upload(self):
        # The first board is held by another program (its lock file taken here): its
        # upload waits for it, and the second board's upload ends meanwhile.
        record = "00" * 528
        lock = open(self.s.tmp / "locks" / "velkor-uvix-2140000A1B.lock", "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            self.s.execute(
                "const h = window.webkit.messageHandlers.velkor; window.uploadAnswers = {};"
                "for (const serial of ['2140000A1B', '2140000C2D'])"
                "  h.postMessage({call: 'upload_license', args: {license_hex: arguments[0], fpga_serial: serial}})"
                "   .then(a => window.uploadAnswers[serial] = a, e => window.uploadAnswers[serial] = String(e));",
                record,
            )
            answers = lambda: self.s.execute("return window.uploadAnswers;")
            wait_until(lambda: "2140000C2D" in answers(), message="the second board's upload")
            self.assertEqual(answers(), {"2140000C2D": ""}, "the second upload waited for the first board")
        finally:
            lock.close()
        wait_until(lambda: "2140000A1B" in answers(), message="the first board's upload")
        self.assertEqual(answers(), {"2140000A1B": "", "2140000C2D": ""})
        self.assertEqual(self.s.call("read_license", {"fpga_serial": "2140000A1B"}), record)


class MalformedCalls(unittest.TestCase):
    def test_every_bad_message_is_rejected_and_the_app_goes_on(self):
        with AppSession() as s:
            cases = {
                "not an object": "'device_list'",
                "a number": "42",
                "null": "null",
                "no name": "({args: {}})",
                "name not a string": "({call: 7})",
                "args not an object": "({call: 'device_list', args: [1]})",
                "args a string": "({call: 'read_license', args: 'fpga_serial'})",
                "undefined": "undefined",
                "a function": "(() => 1)",
                "a BigInt": "({call: 'device_list', args: {n: 10n}})",
                "a cycle": "(() => { const o = {call: 'device_list'}; o.args = o; return o; })()",
                "a symbol": "Symbol('x')",
            }
            for label, expression in cases.items():
                with self.subTest(label):
                    kind, value = s.execute_async(
                        "const done = arguments[arguments.length - 1];"
                        f"let m; try {{ m = {expression}; }} catch (e) {{ done(['setup', String(e)]); }}"
                        "try { window.webkit.messageHandlers.velkor.postMessage(m)"
                        "  .then(v => done(['ok', v]), e => done(['error', e.message])); }"
                        "catch (e) { done(['thrown', String(e)]); }"
                    )
                    self.assertIn(kind, ("error", "thrown"), value)
            # A message longer than the bridge reads is refused before it is parsed; the
            # longest one it reads is answered.
            huge = s.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.webkit.messageHandlers.velkor.postMessage({call: 'x'.repeat(8 << 20)})"
                ".then(v => done(['ok', v]), e => done(['error', e.message]));"
            )
            self.assertEqual(huge, ["error", "invalid call: the message is longer than 8 MiB"])
            longest = s.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.webkit.messageHandlers.velkor.postMessage({call: 'x'.repeat((8 << 20) - 11)})"
                ".then(v => done(['ok', v]), e => done(['error', e.message.length]));"
            )
            self.assertEqual(longest, ["error", len("command  not found") + (8 << 20) - 11])
            long_key = s.call("read_license", {"fpga_serial": "A" * 100000})
            self.assertIsInstance(long_key, str)
            self.assertEqual(s.call("host.app_version"), VERSION)


class AssetProtocol(unittest.TestCase):
    def test_answers_headers_and_the_fallback_line(self):
        with AppSession() as s:
            fetch = (
                "const done = arguments[arguments.length - 1];"
                "fetch(arguments[0]).then(async r => done({status: r.status, type: r.headers.get('content-type'),"
                " acao: r.headers.get('access-control-allow-origin'),"
                " csp: r.headers.get('content-security-policy'), body: await r.text()}),"
                " e => done({error: String(e)}));"
            )
            index = s.execute_async(fetch, "/")
            self.assertEqual(index["type"], "text/html")
            self.assertEqual(index["acao"], "velkor://localhost")
            self.assertEqual(index["csp"], "default-src 'self'")
            self.assertEqual(s.execute_async(fetch, "/index.html?x=1#y")["body"], index["body"])

            log = s.tmp / "webdriver.log"
            self.assertEqual(s.execute_async(fetch, "/no/such%20page")["body"], index["body"])
            line = "Asset `no/such page` not found; fallback to no/such page.html"
            wait_until(lambda: line in log.read_text(errors="replace"), message="the fallback line")
            self.assertEqual(log.read_text(errors="replace").count(line), 1)
            odd = s.execute_async(fetch, "/%zz/%00/%ff" + "x" * 50000)
            self.assertEqual(odd.get("body"), index["body"])
            self.assertEqual(s.call("host.app_version"), VERSION)


class OriginOnly(unittest.TestCase):
    def test_other_origins_are_never_shown_and_cannot_call(self):
        with AppSession() as s:
            marker = s.downloads / "marker.txt"
            post = (
                "window.webkit.messageHandlers.velkor.postMessage({call: 'host.write_text_file',"
                " args: {path: %s, contents: 'x'}})" % json.dumps(str(marker))
            )
            # A frame of another origin is refused before it loads.
            s.execute(
                "const f = document.createElement('iframe'); f.id = 'other';"
                "f.src = 'data:text/html,<script>' + encodeURIComponent(arguments[0]) + '</script>';"
                "document.body.append(f);",
                post,
            )
            s.execute(
                "const f = document.createElement('iframe');"
                "f.srcdoc = '<script>' + arguments[0] + '</script>'; document.body.append(f);",
                post,
            )
            # The main frame cannot be sent elsewhere either.
            s.execute("location.href = 'data:text/html,<p>elsewhere</p>'")
            s.execute("window.open('velkor://localhost/'); window.open('https://example.com/');")
            time.sleep(3)  # give a refused load every chance to show up
            self.assertEqual(s.url(), "velkor://localhost/")
            self.assertFalse(marker.exists())
            self.assertEqual(len([w for w in s.x_windows() if w.title == APP_TITLE]), 1)
            # The same call from the page itself is answered.
            s.execute_async("const done = arguments[arguments.length - 1];" + post + ".then(done, done)")
            self.assertEqual(marker.read_text(), "x")


class ForeignFrame(unittest.TestCase):
    def test_a_frame_of_another_origin_inside_the_page_cannot_call(self):
        # Under the tests' switch a data: frame is let into the page, which shows the page
        # origin all the while: the frame's own origin is what counts.
        with AppSession(env={"VELKOR_E2E_FOREIGN_PAGES": "1"}) as s:
            marker = s.downloads / "marker.txt"
            call = json.dumps({"call": "host.write_text_file", "args": {"path": str(marker), "contents": "x"}})
            frame = (
                "<script>window.webkit.messageHandlers.velkor.postMessage(%s).then("
                "v => parent.postMessage(['ok', v], '*'),"
                "e => parent.postMessage(['error', e.message], '*'));</script>" % call
            )
            answer = s.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.addEventListener('message', (e) => done(e.data), { once: true });"
                "const f = document.createElement('iframe');"
                "f.src = 'data:text/html,' + encodeURIComponent(arguments[0]); document.body.append(f);",
                frame,
            )
            self.assertEqual(answer, ["error", "calls are accepted only from the application's page"])
            self.assertEqual(s.url(), "velkor://localhost/")
            self.assertFalse(marker.exists())
            self.assertEqual(s.call("host.write_text_file", {"path": str(marker), "contents": "x"}), None)
            self.assertEqual(marker.read_text(), "x")


class PagePolicy(unittest.TestCase):
    def test_the_page_runs_under_a_policy_of_its_own_origin(self):
        with AppSession() as s:
            # What the page uses comes from its origin and works: styles, the logo, the
            # calls; anything else is refused, an inline script too.
            wait_until(
                lambda: s.execute("return getComputedStyle(document.querySelector('.btn-secondary')).backgroundColor")
                == "rgb(108, 117, 125)",
                timeout=30,
                message="Bootstrap's button colour",
            )
            self.assertEqual(s.execute("return document.querySelector('input[type=file]').offsetParent"), None)
            self.assertEqual(
                s.execute(
                    "const i = document.querySelector('img[alt=\"Velkor Logo\"]');"
                    "return [i.complete, i.naturalWidth]"
                ),
                [True, 401],
            )
            s.execute(
                "window.__seen = []; window.__inline = false;"
                "document.addEventListener('securitypolicyviolation', (e) => window.__seen.push(e.violatedDirective));"
                "const script = document.createElement('script'); script.textContent = 'window.__inline = true';"
                "document.body.append(script);"
                "const img = new Image(); img.src = 'https://example.com/x.png'; document.body.append(img);"
                "const style = document.createElement('style'); style.textContent = 'body { color: red }';"
                "document.head.append(style);"
            )
            seen = wait_until(
                lambda: (lambda v: v if len(v) == 3 else None)(sorted(set(s.execute("return window.__seen")))),
                timeout=30,
                message="three refusals",
            )
            self.assertEqual(seen, ["img-src", "script-src-elem", "style-src-elem"])
            self.assertIs(s.execute("return window.__inline"), False)
            self.assertNotEqual(s.execute("return getComputedStyle(document.body).color"), "rgb(255, 0, 0)")
            self.assertEqual(s.call("host.app_version"), VERSION)


class Window(unittest.TestCase):
    def test_title_size_and_exit_status_when_closed(self):
        with AppSession() as s:
            window = s.main_window()
            self.assertEqual((window.title, window.width, window.height), (APP_TITLE, 1000, 800))
            rect = s.window_rect()
            self.assertEqual((rect["width"], rect["height"]), (1000, 800))
            self.assertEqual(s.url(), "velkor://localhost/")
            # The default icon arrives once the page has loaded (without a window manager
            # GTK hands it over as the WM_HINTS icon pixmap).
            hints = lambda: subprocess.run(
                ["xprop", "-id", str(window.id), "WM_HINTS"],
                capture_output=True,
                text=True,
                env={**os.environ, "DISPLAY": s.display.name},
            ).stdout
            wait_until(lambda: "bitmap id # to use for icon" in hints(), timeout=60, message="the window icon")
            shot = s.tmp / "window.png"
            s.screenshot(shot)
            self.assertTrue(shot.read_bytes().startswith(b"\x89PNG"))
            s.x_close(window)
            self.assertEqual(s.exit_status(timeout=60), 0)

    def test_closing_through_webdriver_also_exits_0(self):
        with AppSession() as s:
            s.close_window()
            self.assertEqual(s.exit_status(timeout=60), 0)


class StartUp(unittest.TestCase):
    def test_appdir_outside_an_appimage_is_refused_before_any_window(self):
        for variable in ("APPDIR", "APPIMAGE"):
            with self.subTest(variable), launch(env={variable: "/tmp/squashfs-root"}) as app:
                status, _, err = app.wait(timeout=60)
                self.assertNotEqual(status, 0)
                self.assertIn(
                    "`APPDIR` or `APPIMAGE` environment variable found but this application was not "
                    "detected as an AppImage; this might be a security issue.",
                    err,
                )
                from velkor_e2e import x_windows

                self.assertEqual([w for w in x_windows(app.display) if w.title == APP_TITLE], [])

    def test_no_display_is_fatal(self):
        with launch(display="") as app:
            status, _, err = app.wait(timeout=60)
        self.assertNotEqual(status, 0)
        self.assertTrue(err.startswith("Failed to initialize gtk backend!"), err)

    def test_arguments_make_no_difference(self):
        # --automation without the environment switch opens nothing either.
        with launch(args=["--display=:999", "--gtk-debug=all", "--automation", "file:///etc/passwd"]) as app:
            from velkor_e2e import x_windows, _X11

            window = wait_until(
                lambda: next((w for w in x_windows(app.display) if w.title == APP_TITLE), None),
                timeout=60,
                message="the window",
            )
            self.assertEqual((window.width, window.height), (1000, 800))
            _X11().delete_window(app.display, window.id)
            status, _, err = app.wait(timeout=60)
            self.assertEqual(status, 0, err)
            self.assertNotIn("automation", err.lower())


class NoFrontPanelLibrary(unittest.TestCase):
    """The application copied where no libokFrontPanel.so is beside it (nor on this
    system's library path): it starts, and Step 2 says why no board is listed."""

    def test_the_page_says_so_above_the_no_device_view(self):
        import shutil
        import tempfile

        folder = tempfile.mkdtemp(prefix="velkor-no-frontpanel-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "bin"))
        os.makedirs(os.path.join(folder, "lib"))
        app = shutil.copy(os.environ["VELKOR_APP"], os.path.join(folder, "bin"))
        with AppSession(app=app) as s:
            status = s.call("frontpanel_status")
            if status["loaded"]:
                self.skipTest(f"this system has a libokFrontPanel.so: {status['path']}")
            self.assertEqual(status["searched"], [os.path.join(folder, "lib"), "the system's library path"])
            self.assertEqual(s.call("device_list"), [])
            lines = wait_until(
                lambda: s.execute(
                    "return [...document.querySelectorAll('.step_devices .frontpanel_notice > div')]"
                    ".map((line) => line.textContent)"
                )
                or None,
                timeout=30,
                message="the notice",
            )
            self.assertEqual(
                lines,
                [
                    "The FrontPanel library (libokFrontPanel.so) is not installed.",
                    f"Looked in {folder}/lib, then in the system's library path.",
                    f"Put the board vendor's libokFrontPanel.so in {folder}/lib (or install velkor-license-updater-sim "
                    'to try the tool on simulated boards): see "Using it with real boards" in the README.',
                ],
            )
            # Above the no-device view, which stays as it is.
            order = wait_until(
                lambda: s.execute(
                    "const step = document.querySelector('.step_devices');"
                    "const nodevice = step.querySelector('.nodevice');"
                    "return nodevice && [[...step.querySelectorAll('.frontpanel_notice, .nodevice')]"
                    ".map((e) => e.className.split(' ').find((c) => c === 'frontpanel_notice' || c === 'nodevice')),"
                    "nodevice.textContent.replace(/\\s+/g, ' ').trim()]"
                ),
                timeout=30,
                message="the no-device view",
            )
            self.assertEqual(
                order,
                [
                    ["frontpanel_notice", "nodevice"],
                    "No UVIX detected, please connect the UVIX to the computer and " "Refresh device list",
                ],
            )


if __name__ == "__main__":
    unittest.main()
