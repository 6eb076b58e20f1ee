"""End-to-end harness: the real application under Xvfb (or a headless Weston), driven
through WebKitWebDriver.

Python 3 standard library only; run with /usr/bin/python3. Everything a session starts
(Xvfb, WebKitWebDriver, the application and its WebKit processes) and every temporary
folder is removed by stop(), also when a test fails; use it as a context manager.

    from velkor_e2e import AppSession, CallRejected

    with AppSession() as s:                       # app from $VELKOR_APP
        s.call("host.app_version")                -> VERSION, e.g. "0.1.3"
        s.call("read_license", {"fpga_serial": ""})
        s.call("nope")                            raises CallRejected("command nope not found")
        s.execute("return document.title")        # WebDriver Execute Script
        s.execute_async("arguments[0](42)")       # the callback is the last argument
        el = s.find("button.btn")                 # CSS; find_all(), wait_find()
        s.click(el); s.send_keys(el, "text"); s.text(el); s.attribute(el, "disabled")
        s.set_file(s.find("input[type=file]"), "/path/license.hex")
        s.press_keys("Tab", "Enter", "Space")     # WebDriver key actions, one key after another
        s.window_rect()                           -> {"x":..,"y":..,"width":..,"height":..}
        s.screenshot("/tmp/shot.png")             # PNG of the app's window (X server)
        s.x_windows()                             -> [XWindow(id, title, width, height)]
        s.main_window(); s.wait_for_window(title); s.x_close(window)  # WM_DELETE_WINDOW
        s.x_keys(window, "alt+r")                 # focus a window, type keys (xdotool)
        s.accept_alert() / s.alert_text()         # WebDriver user prompts (confirm/prompt)
        s.close_window()                          # WebDriver Close Window
        s.exit_status(timeout=30)                 -> the application's exit status
        s.downloads, s.home, s.tmp                # pathlib.Path of the temporary folders
        s.board_config, s.trace_path, s.state_path   # state_path: the simulator's board state
        s.state_home                              # $XDG_STATE_HOME: the app's backups, history
        s.set_boards([...])                       # the simulated boards from the next Construct on
        s.udev.add_usb_device("151f") -> path; s.udev.remove_usb_device(path)   # with udev=True

AppSession(app=None, boards=None, env=None, downloads=True, start=True, udev=False, wayland=False)
    boards:    list of simulator board objects (see frontpanel-sim/README.md); default two
               boards with no timing (a UVIX One 2140000A1B and a UVIX Core 2140000C2D).
    env:       extra environment for the application; a key given as None is left out.
    downloads: False writes no user-dirs.dirs (no Downloads folder is configured).
    udev:      True runs the application under umockdev with a testbed of its own
               (UdevTestbed, s.udev): it sees only the testbed's devices and uevents.
    wayland:   True runs it natively on a headless Weston (GDK_BACKEND=wayland, no DISPLAY
               at all); the X11 helpers (x_windows, screenshot, x_close, x_keys) are not
               there, s.wayland_windows() lists the compositor's windows instead.

launch(app=None, env=None, display=None, wayland=False) starts the binary directly (no
WebDriver) and returns a Launched (popen, display, tmp; wait(), stop()); for start-up checks.

wait_until(predicate, timeout, interval) polls until predicate() is truthy and returns it.
Timeouts are generous: the machine may be loaded.
"""

import ctypes
import ctypes.util
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from collections import namedtuple

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
# WebDriver's code points for the keys press_keys() knows by name; any other single
# character stands for itself.
KEY_CODES = {
    "Tab": "\ue004",
    "Enter": "\ue007",
    "Space": "\ue00d",
    "Shift": "\ue008",
    "Escape": "\ue00c",
    "Backspace": "\ue003",
}
APP_TITLE = "Velkor License Updater"
# The program's version: the newest entry of packaging/changelog without its Debian
# revision.
VERSION = re.match(
    r"velkor-license-updater \(([0-9]+(?:\.[0-9]+)*)(?:-[A-Za-z0-9.+~]+)?\) ",
    (pathlib.Path(__file__).resolve().parents[2] / "packaging/changelog").read_text(),
).group(1)

DEFAULT_BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100"},
]

XWindow = namedtuple("XWindow", "id title width height")
WaylandWindow = namedtuple("WaylandWindow", "pid title")


class CallRejected(Exception):
    """A page call that the host rejected; str() is the rejection text."""


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error


def _tool_env(**extra):
    """The test process's environment without umockdev's: only the application may see
    a udev testbed."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    return {**env, **extra}


def wait_until(predicate, timeout=30.0, interval=0.05, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {message}")
        time.sleep(interval)


def start_telling(argv, env=None):
    """Starts the command `argv(fd)` in a session of its own, its output to nothing, with
    the write end of a pipe as descriptor `fd`, where it tells how to reach it (a display
    number, a bus address). Returns the process and the first line it writes there, ""
    when it ends without one."""
    read, write = os.pipe()
    try:
        process = subprocess.Popen(
            argv(write),
            pass_fds=(write,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
            env=_tool_env() if env is None else env,
        )
    except BaseException:
        os.close(read)
        raise
    finally:
        os.close(write)
    with os.fdopen(read) as pipe:
        return process, pipe.readline().strip()


def default_app():
    app = os.environ.get("VELKOR_APP")
    if not app:
        raise RuntimeError("set VELKOR_APP to the velkor-license-updater binary")
    return app


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """An Xvfb server on a display number it picks itself (-displayfd)."""

    def __init__(self, size="1280x1024x24"):
        self.process, number = start_telling(
            lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"]
        )
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Weston:
    """A headless Weston on a socket of its own in `runtime` (a private 0700 folder, which
    becomes the clients' XDG_RUNTIME_DIR). With its debug protocol on, wayland_windows()
    reads the titles of the windows it shows from its scene graph."""

    def __init__(self, runtime):
        self.runtime = pathlib.Path(runtime)
        self.name = f"wayland-velkor-{os.getpid()}-{free_port()}"
        self.log = open(self.runtime / "weston.log", "w")
        self.process = subprocess.Popen(
            [
                "weston",
                "--backend=headless-backend.so",
                f"--socket={self.name}",
                "--idle-time=0",
                "--debug",
                "--width=1280",
                "--height=1024",
            ],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            env=_tool_env(XDG_RUNTIME_DIR=str(self.runtime)),
        )
        try:
            wait_until(
                lambda: self.process.poll() is not None or self._answers(),
                timeout=30,
                interval=0.05,
                message="Weston's socket",
            )
        except BaseException:
            self.stop()
            raise
        if self.process.poll() is not None:
            self.stop()
            raise RuntimeError(f"Weston did not start: {(self.runtime / 'weston.log').read_text()}")

    def _answers(self):
        path = self.runtime / self.name
        if not path.is_socket():
            return False
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(str(path))
                return True
            except OSError:
                return False

    def env(self):
        return {"WAYLAND_DISPLAY": self.name, "XDG_RUNTIME_DIR": str(self.runtime), "GDK_BACKEND": "wayland"}

    def windows(self):
        """The top-level windows on the compositor, from its scene graph: (pid, title) of
        the client that shows each."""
        out = subprocess.run(
            ["weston-debug", "scene-graph"],
            capture_output=True,
            text=True,
            timeout=30,
            env=_tool_env(XDG_RUNTIME_DIR=str(self.runtime), WAYLAND_DISPLAY=self.name),
        ).stdout
        return [
            WaylandWindow(int(pid), title)
            for pid, title in re.findall(r"role xdg_toplevel, PID (\d+),.*?top-level window '(.*?)'", out)
        ]

    def stop(self):
        _kill_group(self.process)
        self.log.close()


class _X11:
    """Just enough Xlib (through ctypes) to close a window as a window manager would."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
        ]

    class XEvent(ctypes.Union):
        pass

    XEvent._fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def delete_window(self, display, window_id):
        dpy = self.lib.XOpenDisplay(display.encode())
        if not dpy:
            raise RuntimeError(f"cannot open display {display}")
        try:
            full = _X11.XEvent()
            event = full.xclient
            event.type = 33  # ClientMessage
            event.window = window_id
            event.message_type = self.lib.XInternAtom(dpy, b"WM_PROTOCOLS", False)
            event.format = 32
            event.data[0] = self.lib.XInternAtom(dpy, b"WM_DELETE_WINDOW", False)
            event.data[1] = 0  # CurrentTime
            self.lib.XSendEvent(dpy, window_id, False, 0, ctypes.byref(full))
            self.lib.XFlush(dpy)
        finally:
            self.lib.XCloseDisplay(dpy)


def x_windows(display):
    """The mapped top-level windows with a title, from xwininfo."""
    out = subprocess.run(
        ["xwininfo", "-root", "-children"], env=_tool_env(DISPLAY=display), capture_output=True, text=True, timeout=30
    ).stdout
    windows = []
    for line in out.splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(', line)
        if not match:
            continue
        wid, title = match.groups()
        info = subprocess.run(
            ["xwininfo", "-id", wid], env=_tool_env(DISPLAY=display), capture_output=True, text=True, timeout=30
        ).stdout
        fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l)
        if fields.get("Map State", "").strip() != "IsViewable":
            continue
        windows.append(XWindow(int(wid, 16), title, int(fields["Width"]), int(fields["Height"])))
    return windows


def _user_folders(tmp, downloads):
    home = tmp / "home"
    config = home / ".config"
    config.mkdir(parents=True)
    runtime = tmp / "runtime"
    runtime.mkdir(mode=0o700)
    # The boards' lock files: the session's simulated boards are a machine of their own.
    locks = tmp / "locks"
    locks.mkdir()
    dl = home / "Downloads"
    if downloads:
        dl.mkdir()
        (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    return (
        home,
        dl,
        {
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(config),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_DATA_HOME": str(home / ".local/share"),
            # The state folder (backups, history) of every run stays in the session's folder.
            "XDG_STATE_HOME": str(home / ".local/state"),
            "XDG_RUNTIME_DIR": str(runtime),
            "VELKOR_LOCK_FOLDER": str(locks),
        },
    )


def _base_env(display, weston=None):
    """With `weston`, the environment of a Wayland client of it, and no X display."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display,
        "LANG": "C.UTF-8",
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
    }
    if weston:
        del env["DISPLAY"]
        env.update(weston.env())
    return env


def _kill_group(process, grace=5.0):
    """Ends a process started in a session of its own, and everything left in it."""
    if process is None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        pass


class _Stopped:
    """A context whose end is stop()."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Launched(_Stopped):
    """The binary started directly on a display of its own (no WebDriver)."""

    def __init__(self, popen, display, tmp, own_display, weston=None):
        self.popen, self.display, self.tmp, self._own_display = popen, display, tmp, own_display
        self.weston = weston

    def wait(self, timeout=60):
        out, err = self.popen.communicate(timeout=timeout)
        return self.popen.returncode, out, err

    def stop(self):
        _kill_group(self.popen)
        if self._own_display:
            self._own_display.stop()
        if self.weston:
            self.weston.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def launch(app=None, env=None, display=None, args=(), wayland=False):
    """Starts the application directly. display=None starts an Xvfb; display="" runs
    with no display at all; wayland=True starts a headless Weston instead of an Xvfb."""
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velkor-e2e-"))
    own = weston = None
    try:
        _, _, folders = _user_folders(tmp, True)
        if wayland:
            weston = Weston(folders["XDG_RUNTIME_DIR"])
            display = ""
        elif display is None:
            own = Display()
            display = own.name
        full_env = {**_base_env(display, weston), **folders, **(env or {})}
        if not display:
            full_env.pop("DISPLAY", None)
        popen = subprocess.Popen(
            [app or default_app(), *args],
            env=full_env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
    except BaseException:
        if own:
            own.stop()
        if weston:
            weston.stop()
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    return Launched(popen, display, tmp, own, weston)


class UdevTestbed:
    """A umockdev testbed made in the test process; the application sees its devices and
    uevents (and no real ones) through libumockdev-preload."""

    PRELOAD = "libumockdev-preload.so.0"

    def __init__(self):
        # The testbed raises uevents through libudev, which sees the testbed only under the
        # preload library: the test process itself must run under it.
        if self.PRELOAD.split(".so")[0] not in os.environ.get("LD_PRELOAD", ""):
            raise RuntimeError(
                f"a udev testbed needs the test process run with LD_PRELOAD={self.PRELOAD} "
                "(or under umockdev-wrapper)"
            )
        import gi

        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev

        self.bed = UMockdev.Testbed.new()
        self.root = self.bed.get_root_dir()
        self._count = 0

    def env(self):
        return {"VELKOR_E2E_PRELOAD": self.PRELOAD, "UMOCKDEV_DIR": self.root}

    def add_usb_device(self, vendor, product="0001"):
        """Plugs in a USB device (sysfs idVendor/idProduct, udev's ID_VENDOR_ID) and raises
        its "add" uevent; returns its sysfs path."""
        self._count += 1
        path = self.bed.add_device(
            "usb",
            f"usb1/1-{self._count}",
            None,
            ["idVendor", vendor, "idProduct", product],
            [
                "DEVTYPE",
                "usb_device",
                "ID_VENDOR_ID",
                vendor,
                "ID_MODEL_ID",
                product,
                "PRODUCT",
                f"{int(vendor, 16):x}/{int(product, 16):x}/100",
            ],
        )
        self.bed.uevent(path, "add")
        return path

    def remove_usb_device(self, path):
        """Raises the device's "remove" uevent and takes it out of the testbed."""
        self.bed.uevent(path, "remove")
        self.bed.remove_device(path)


# Records the texts the page hands to the message box (window.__shown) and to the Program
# question (window.__asked), on their way to the host. The handler's own postMessage is
# fixed, so the handler itself is stood in for; the namespace object is held, or a garbage
# collection would bring back a fresh one without the stand-in.
CAPTURE_MESSAGES = """
    window.__shown = [];
    window.__asked = [];
    const handlers = window.webkit.messageHandlers;
    window.__handlers = handlers;
    const real = handlers.velkor;
    if (real.captured) return;
    const velkor = {
      captured: true,
      postMessage(m) {
        if (m && m.call === 'host.message') window.__shown.push(m.args.message);
        if (m && m.call === 'host.confirm_program') window.__asked.push(m.args.message);
        return real.postMessage(m);
      },
    };
    Object.defineProperty(handlers, 'velkor', { value: velkor, configurable: true });
"""


class AppSession(_Stopped):
    def __init__(self, app=None, boards=None, env=None, downloads=True, start=True, udev=False, wayland=False):
        self.app = app or default_app()
        self.wayland = wayland
        self.weston = None
        self.boards = DEFAULT_BOARDS if boards is None else boards
        self.extra_env = env or {}
        self.with_downloads = downloads
        self.display = self.driver = self.session_id = None
        self.udev = UdevTestbed() if udev else None
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velkor-e2e-"))
        if start:
            try:
                self.start()
            except BaseException:
                self.stop()
                raise

    # ---- life cycle -------------------------------------------------------------------

    def start(self):
        self.home, self.downloads, folders = _user_folders(self.tmp, self.with_downloads)
        self.state_home = pathlib.Path(folders["XDG_STATE_HOME"])
        self.trace_path = self.tmp / "trace.log"
        self.state_path = self.tmp / "state.json"
        self.board_config = self.tmp / "boards.json"
        self.set_boards(self.boards)

        # The driver runs the binary through this wrapper, which records the application's
        # pid and exit status; the application stays in the driver's process group.
        self.pid_path, self.status_path = self.tmp / "app.pid", self.tmp / "app.status"
        wrapper = self.tmp / "run-app"
        # With a udev testbed the application alone runs under umockdev's preload library
        # (and with it the WebKit processes it starts).
        wrapper.write_text(
            "#!/bin/sh\n"
            '[ -n "$VELKOR_E2E_PRELOAD" ] && export LD_PRELOAD="$VELKOR_E2E_PRELOAD"\n'
            '"$VELKOR_E2E_APP" "$@" &\npid=$!\necho $pid > "$VELKOR_E2E_DIR/app.pid"\n'
            'wait $pid\nstatus=$?\necho $status > "$VELKOR_E2E_DIR/app.status.tmp"\n'
            'mv "$VELKOR_E2E_DIR/app.status.tmp" "$VELKOR_E2E_DIR/app.status"\n'
        )
        wrapper.chmod(0o755)

        if self.wayland:
            self.weston = Weston(folders["XDG_RUNTIME_DIR"])
        else:
            self.display = Display()
        env = {
            **_base_env(self.display.name if self.display else "", self.weston),
            **folders,
            "FRONTPANEL_SIM_CONFIG": str(self.board_config),
            "VELKOR_ALLOW_AUTOMATION": "1",
            "VELKOR_E2E_APP": self.app,
            "VELKOR_E2E_DIR": str(self.tmp),
            **(self.udev.env() if self.udev else {}),
            **self.extra_env,
        }
        # A key given as None is left out (such as NO_AT_BRIDGE, for a session on an
        # accessibility bus).
        env = {k: v for k, v in env.items() if v is not None}
        self.port = free_port()
        self.driver_log = open(self.tmp / "webdriver.log", "w")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env,
            stdout=self.driver_log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(self._driver_ready, timeout=30, interval=0.1, message="WebKitWebDriver")
        caps = {
            "capabilities": {
                "alwaysMatch": {"webkitgtk:browserOptions": {"binary": str(wrapper), "args": ["--automation"]}}
            }
        }
        self.session_id = self._request("POST", "/session", caps, timeout=120)["sessionId"]
        self._request("POST", self._s("/timeouts"), {"script": 60000, "pageLoad": 60000})
        self.wait_for_page()

    def set_boards(self, boards):
        """The simulated boards from now on: the simulator reads its config again at every
        Construct."""
        self.boards = boards
        text = json.dumps({"trace": str(self.trace_path), "state": str(self.state_path), "boards": boards})
        staged = self.board_config.with_suffix(".tmp")
        staged.write_text(text)
        staged.replace(self.board_config)

    def stop(self):
        if self.session_id and self.driver and self.driver.poll() is None:
            try:
                self._request("DELETE", self._s(""), timeout=10)
            except Exception:
                pass
        self.session_id = None
        pid = self.app_pid()
        _kill_group(self.driver)
        if pid:  # normally gone with the driver's group
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.driver:
            self.driver_log.close()
        if self.display:
            self.display.stop()
        if self.weston:
            self.weston.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- WebDriver --------------------------------------------------------------------

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=5) as r:
                return json.loads(r.read())["value"].get("ready")
        except OSError:
            return False

    def _s(self, path):
        return f"/session/{self.session_id}{path}"

    def _request(self, method, path, body=None, timeout=90):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request(
            self.base + path, data=data, method=method, headers={"Content-Type": "application/json; charset=utf-8"}
        )
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read())
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
        value = payload.get("value")
        if isinstance(value, dict) and "error" in value:
            raise WebDriverError(value["error"], value.get("message", ""))
        return value

    def execute(self, script, *args):
        return self._request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._request("POST", self._s("/execute/async"), {"script": script, "args": list(args)})

    def post(self, message):
        """Posts any value to the page-call handler; returns ("ok", value) or ("error", text)."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.velkor.postMessage(arguments[0])"
            ".then(v => done(['ok', v === undefined ? null : v]),"
            "      e => done(['error', e instanceof Error ? e.message : String(e)]));",
            message,
        )

    def call(self, name, args=None):
        """One page call by name; its answer, or CallRejected with the rejection text."""
        message = {"call": name} if args is None else {"call": name, "args": args}
        kind, value = self.post(message)
        if kind == "error":
            raise CallRejected(value)
        return value

    def url(self):
        return self._request("GET", self._s("/url"))

    def wait_for_page(self, timeout=60):
        return wait_until(
            lambda: self.execute("return document.readyState") == "complete",
            timeout=timeout,
            interval=0.1,
            message="the page to load",
        )

    def find(self, css):
        return self._request("POST", self._s("/element"), {"using": "css selector", "value": css})[ELEMENT_KEY]

    def find_all(self, css):
        found = self._request("POST", self._s("/elements"), {"using": "css selector", "value": css})
        return [e[ELEMENT_KEY] for e in found]

    def wait_find(self, css, timeout=30):
        return wait_until(
            lambda: (self.find_all(css) or [None])[0], timeout=timeout, interval=0.1, message=f"element {css}"
        )

    def click(self, element):
        self._request("POST", self._s(f"/element/{element}/click"))

    def send_keys(self, element, text):
        self._request("POST", self._s(f"/element/{element}/value"), {"text": text})

    def set_file(self, element, path):
        """Chooses a file in an <input type=file> (WebDriver Element Send Keys)."""
        self.send_keys(element, str(path))

    def choose_license_file(self, path):
        """Chooses `path` in the drop zone's file input; returns once the zone names it."""
        self.set_file(self.find("input[type=file]"), path)
        wait_until(
            lambda: self.execute("return document.querySelector('.dropzone p')?.textContent")
            == f"Selected license file: {path.name}",
            timeout=60,
            message=f"{path.name} chosen",
        )

    def press_keys(self, *keys):
        """Presses and releases each key in turn through WebDriver key actions, on whatever
        has the page's focus; then releases every key the driver still holds."""
        steps = []
        for key in keys:
            code = KEY_CODES.get(key, key)
            if len(code) != 1:
                raise ValueError(f"unknown key {key!r}")
            steps += [{"type": "keyDown", "value": code}, {"type": "keyUp", "value": code}]
        try:
            self._request(
                "POST", self._s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]}
            )
        finally:
            self._request("DELETE", self._s("/actions"))

    def text(self, element):
        return self._request("GET", self._s(f"/element/{element}/text"))

    def attribute(self, element, name):
        return self._request("GET", self._s(f"/element/{element}/attribute/{name}"))

    def alert_text(self):
        return self._request("GET", self._s("/alert/text"))

    def accept_alert(self):
        self._request("POST", self._s("/alert/accept"))

    def dismiss_alert(self):
        self._request("POST", self._s("/alert/dismiss"))

    def window_rect(self):
        return self._request("GET", self._s("/window/rect"))

    def screenshot(self, path, window=None):
        """A PNG of the application's window (or of `window`, or of the whole screen when
        window="root"), taken from the X server: WebDriver's own screenshot waits forever
        when the view renders without hardware acceleration."""
        if window is None:
            window = self.main_window()
        target = "root" if window == "root" else str(window.id if isinstance(window, XWindow) else window)
        subprocess.run(
            ["/usr/bin/import", "-window", target, str(path)],
            check=True,
            timeout=60,
            env=_tool_env(DISPLAY=self.display.name),
        )

    def close_window(self):
        """WebDriver Close Window: the view asks to close and the window goes."""
        try:
            self._request("DELETE", self._s("/window"), timeout=30)
        except (WebDriverError, OSError):
            pass  # the browser may be gone before the driver answers
        self.session_id = None

    # ---- X11, Wayland and the process --------------------------------------------------

    def wayland_windows(self):
        """[WaylandWindow(pid, title)] that the headless Weston shows (wayland=True only)."""
        return self.weston.windows()

    def x_windows(self):
        return x_windows(self.display.name)

    def wait_for_window(self, title, timeout=30):
        return wait_until(
            lambda: next((w for w in self.x_windows() if w.title == title), None),
            timeout=timeout,
            interval=0.1,
            message=f"window {title!r}",
        )

    def main_window(self, timeout=30):
        """The application's window: the largest one with its title (a message box has
        the same title)."""
        self.wait_for_window(APP_TITLE, timeout)
        return max((w for w in self.x_windows() if w.title == APP_TITLE), key=lambda w: w.width * w.height)

    def x_close(self, window):
        """Asks a window to close as the window manager's close button does."""
        _X11().delete_window(self.display.name, window.id if isinstance(window, XWindow) else window)

    def capture_messages(self):
        """From now on, what the page hands to the message box and the Program question
        is kept for shown() (and window.__asked)."""
        self.execute(CAPTURE_MESSAGES)

    def shown(self, count=1, timeout=90):
        """The texts of the message boxes since capture_messages(), once there are `count`."""

        def enough():
            shown = self.execute("return window.__shown")
            return shown if len(shown) >= count else None

        return wait_until(enough, timeout=timeout, message=f"{count} message(s) for the box")

    def message_boxes(self):
        """The application's other windows of its title: message boxes and questions (X only)."""
        main = self.main_window()
        return [w for w in self.x_windows() if w.title == APP_TITLE and w.id != main.id]

    def close_message_boxes(self):
        for box in self.message_boxes():
            self.x_close(box)
        wait_until(lambda: not self.message_boxes(), timeout=30, message="the message boxes to close")

    def x_keys(self, window, *keys):
        """Gives `window` the keyboard focus and types the keys (xdotool names: "Tab",
        "Return", "alt+r") as real key presses of the X server."""
        wid = str(window.id if isinstance(window, XWindow) else window)
        env = {**os.environ, "DISPLAY": self.display.name}
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, check=True, timeout=30)
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=env, check=True, timeout=30)

    def app_pid(self):
        try:
            return int(self.pid_path.read_text())
        except (OSError, ValueError, AttributeError):
            return None

    def exit_status(self, timeout=30):
        wait_until(self.status_path.exists, timeout=timeout, interval=0.05, message="the application to exit")
        return int(self.status_path.read_text())

    def trace(self):
        try:
            return self.trace_path.read_text().splitlines()
        except FileNotFoundError:
            return []


class SharedPage:
    """For a test class whose tests share one application on the simulated `boards`:
    each test captures the page's messages and closes the boxes it leaves open."""

    boards = None

    @classmethod
    def setUpClass(cls):
        cls.s = AppSession(boards=cls.boards)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def setUp(self):
        self.s.capture_messages()

    def tearDown(self):
        self.s.close_message_boxes()
