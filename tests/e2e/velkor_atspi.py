"""What a screen reader gets from the application: its accessibility tree and events
through AT-SPI, on a bus of the test's own.

Python 3 with GObject introspection and pyatspi (python3-pyatspi); run with
/usr/bin/python3. Nothing of the user's desktop is used: AccessibilityBus starts a private
D-Bus session bus and the AT-SPI bus on it (at-spi-bus-launcher), and gives the
environment that points both the application and this process at them.

    bus = AccessibilityBus()
    with AppSession(env=bus.app_env()) as s:
        atspi = Atspi(bus)                  # pyatspi in this process, on that bus
        app = atspi.wait_app()              # the application's root object
        doc = atspi.wait_document(app)      # the page's document (WebKit's web process)
        events = atspi.listen()             # every event from now on, as Event records
        ...
        events.wait_for(lambda e: ..., timeout=60)
    bus.stop()

Event records keep what the event said when it arrived (its source's role, name and
states, detail1, and the name and text of a child it names), so that an object gone by
the time a test looks still reads as it was.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

from velkor_e2e import _kill_group, _tool_env, start_telling, wait_until

LAUNCHER_PLACES = ["/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"]


def _launcher():
    found = next((p for p in LAUNCHER_PLACES if os.access(p, os.X_OK)), None)
    if not found:
        raise FileNotFoundError("at-spi-bus-launcher missing: run scripts/install-deps (at-spi2-core)")
    return found


class AccessibilityBus:
    """A D-Bus session bus of its own (dbus-daemon) with the AT-SPI bus launcher on it,
    accessibility switched on, and the AT-SPI bus's address."""

    def __init__(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velkor-atspi-"))
        self.session = self.launcher = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        self.session, self.session_address = start_telling(
            lambda fd: [
                "dbus-daemon",
                "--session",
                "--nofork",
                "--nopidfile",
                f"--print-address={fd}",
                f"--address=unix:dir={self.tmp}",
            ]
        )
        if not self.session_address:
            raise RuntimeError("dbus-daemon did not start")
        # No display: clients find the bus through the session bus (or AT_SPI_BUS_ADDRESS),
        # never through a property of an X server that other sessions share.
        env = {
            k: v
            for k, v in _tool_env(DBUS_SESSION_BUS_ADDRESS=self.session_address, XDG_RUNTIME_DIR=str(self.tmp)).items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS")
        }
        self._env = env
        self.launcher = subprocess.Popen(
            [_launcher(), "--launch-immediately"],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self.address = wait_until(self._bus_address, timeout=60, interval=0.1, message="the AT-SPI bus")
        # What a desktop with a screen reader says: clients that ask before they speak
        # (WebKit's web process among them) then take part.
        for name in ("IsEnabled", "ScreenReaderEnabled"):
            self._gdbus("--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", name, "<true>")

    def _gdbus(self, *args):
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", *args],
            env=self._env,
            capture_output=True,
            text=True,
            timeout=30,
        )

    def _bus_address(self):
        if self.launcher.poll() is not None:
            raise RuntimeError("at-spi-bus-launcher ended")
        out = self._gdbus("--method", "org.a11y.Bus.GetAddress")
        if out.returncode != 0:
            return None
        # ('unix:path=/tmp/...,guid=...',)
        return out.stdout.strip()[2:-3] or None

    def app_env(self):
        """The application's environment for this bus (and its GTK bridge let on)."""
        return {
            "DBUS_SESSION_BUS_ADDRESS": self.session_address,
            "AT_SPI_BUS_ADDRESS": self.address,
            "NO_AT_BRIDGE": None,
            "GTK_A11Y": None,
        }

    def stop(self):
        _kill_group(self.launcher)
        _kill_group(self.session)
        shutil.rmtree(self.tmp, ignore_errors=True)


@dataclass
class Event:
    type: str
    role: str
    name: str
    detail1: int
    states: frozenset
    description: str = ""
    live: str = ""  # the source's aria-live ("polite", "assertive"), "" for none
    child_role: str = ""
    child_name: str = ""
    child_description: str = ""
    child_states: frozenset = frozenset()
    child_text: str = ""
    time: float = field(default_factory=time.monotonic)

    def line(self):
        own = f" ({self.description})" if self.description else ""
        live = f" [live {self.live}]" if self.live else ""
        child = ""
        if self.child_role:
            child = f" -> {self.child_role} {self.child_name!r}"
            child += f" ({self.child_description})" if self.child_description else ""
        text = f" {self.child_text!r}" if self.child_text and self.child_text != self.child_name else ""
        return f"{self.type}({self.detail1}) {self.role} {self.name!r}{own}{live}{child}{text}"


class Events:
    """The events heard since listen(), in order of arrival."""

    def __init__(self, atspi):
        self.atspi = atspi
        self.all = []

    def pump(self, seconds=0.0):
        self.atspi.pump(seconds)

    def since(self, mark):
        return self.all[mark:]

    def mark(self):
        self.pump()
        return len(self.all)

    def wait_for(self, predicate, timeout=60, since=0, message="an event"):
        """The first event from `since` on for which predicate(event) holds."""
        deadline = time.monotonic() + timeout
        while True:
            found = next((e for e in self.all[since:] if predicate(e)), None)
            if found:
                return found
            if time.monotonic() > deadline:
                heard = self.all[since:]
                # The focus events and the newest others.
                lines = "\n  ".join(e.line() for e in heard if "focused" in e.type or e in heard[-30:])
                raise TimeoutError(f"timed out after {timeout} s waiting for {message}; heard:\n  {lines}")
            self.pump(0.05)


class Atspi:
    """pyatspi in this process, on `bus`. Its calls are synchronous; events arrive while
    pump() runs the GLib main context."""

    def __init__(self, bus):
        os.environ["AT_SPI_BUS_ADDRESS"] = bus.address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.session_address
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as atspi, GLib
        import pyatspi

        self.pyatspi, self.atspi, self.glib = pyatspi, atspi, GLib
        self.context = GLib.MainContext.default()
        self._listeners = []

    def pump(self, seconds=0.0):
        deadline = time.monotonic() + seconds
        while True:
            while self.context.iteration(False):
                pass
            if time.monotonic() >= deadline:
                return
            time.sleep(0.01)

    # ---- the tree -----------------------------------------------------------------------

    def desktop(self):
        return self.pyatspi.Registry.getDesktop(0)

    def apps(self):
        return [a for a in self.desktop() if a is not None]

    def wait_app(self, name="velkor-license-updater", timeout=60):
        def find():
            self.pump()
            return next((a for a in self.apps() if _safe(lambda: a.name) == name), None)

        return wait_until(find, timeout=timeout, interval=0.2, message=f"the application {name!r} on the AT-SPI bus")

    def wait_document(self, app, timeout=60):
        """The page's document web object, once it holds the page's content."""

        def find():
            self.pump()
            doc = find_first(app, lambda o: role(o) == "document web")
            return doc if doc is not None and find_first(doc, lambda o: role(o) == "heading") else None

        return wait_until(find, timeout=timeout, interval=0.2, message="the page's document on the AT-SPI bus")

    def focused(self, root):
        """The object under `root` with the focused state, or None."""
        return find_first(root, lambda o: has_state(o, "focused"))

    # ---- events ---------------------------------------------------------------------------

    def listen(
        self,
        types=(
            "object:children-changed",
            "object:state-changed",
            "object:property-change",
            "object:text-changed",
            "object:announcement",
            "focus:",
            "window:activate",
            "window:create",
        ),
    ):
        events = Events(self)

        def heard(event):
            events.all.append(_record(event))

        self.pyatspi.Registry.registerEventListener(heard, *types)
        self._listeners.append((heard, types))
        self.pump(0.2)
        return events


def _safe(get, default=""):
    try:
        value = get()
        return default if value is None else value
    except Exception:
        return default


def role(obj):
    """The role's name as AT-SPI 2.46 says it: later releases call a push button "button"."""
    named = _safe(lambda: obj.getRoleName())
    return "push button" if named == "button" else named


def name(obj):
    return _safe(lambda: obj.name)


def states(obj):
    try:
        return frozenset(s.value_nick for s in obj.getState().getStates())
    except Exception:
        return frozenset()


def has_state(obj, state):
    return state in states(obj)


def text(obj):
    """The text an object holds itself (its Text interface), "" without one."""
    try:
        t = obj.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""


def children(obj):
    try:
        return [c for c in obj if c is not None]
    except Exception:
        return []


def walk(root, depth=0):
    """(depth, object) for `root` and everything below it, in tree order."""
    yield depth, root
    for child in children(root):
        yield from walk(child, depth + 1)


def find_all(root, predicate):
    return [o for _, o in walk(root) if predicate(o)]


def find_first(root, predicate):
    return next((o for _, o in walk(root) if predicate(o)), None)


def relation_targets(obj, relation):
    """The objects of one relation of `obj`, e.g. "labelled by"."""
    try:
        for r in obj.getRelationSet():
            if r.getRelationTypeName() == relation:
                return [r.getTarget(i) for i in range(r.getNTargets())]
    except Exception:
        pass
    return []


def describe(root, max_depth=99):
    """The tree below `root` as indented lines: role, name, description, states that
    matter to a listener, and text of its own."""
    lines = []
    shown = {"focusable", "focused", "expandable", "expanded", "sensitive", "busy"}
    for depth, obj in walk(root):
        if depth > max_depth:
            continue
        parts = [role(obj)]
        if name(obj):
            parts.append(repr(name(obj)))
        desc = _safe(lambda: obj.description)
        if desc:
            parts.append(f"description={desc!r}")
        st = sorted(states(obj) & shown)
        if has_state(obj, "focusable") and not has_state(obj, "sensitive"):
            st.append("insensitive")
        st = [s for s in st if s not in ("sensitive",)]
        if st:
            parts.append("[" + ",".join(st) + "]")
        own = text(obj).replace("\ufffc", "").strip()
        if own and own != name(obj):
            parts.append(f"text={own!r}")
        lines.append("  " * depth + " ".join(parts))
    return "\n".join(lines)


def attributes(obj):
    """The object's attributes (WebKit's "live", "container-live", "tag", ...)."""
    try:
        return dict(a.split(":", 1) for a in obj.getAttributes())
    except Exception:
        return {}


def _record(event):
    source = event.source
    child = event.any_data if hasattr(event.any_data, "getRoleName") else None
    return Event(
        type=str(event.type),
        role=role(source),
        name=name(source),
        detail1=_safe(lambda: int(event.detail1), 0),
        states=states(source),
        description=_safe(lambda: source.description),
        live=attributes(source).get("live", "") if "children-changed" in str(event.type) else "",
        child_role=role(child) if child is not None else "",
        child_name=name(child) if child is not None else (event.any_data if isinstance(event.any_data, str) else ""),
        child_description=_safe(lambda: child.description) if child is not None else "",
        child_states=states(child) if child is not None else frozenset(),
        child_text=_child_text(child) if child is not None else "",
    )


def _child_text(child):
    own = text(child)
    if own.strip():
        return own.strip()
    return " ".join(t for t in (text(c).strip() for c in children(child)) if t)
