"""The AppImage's window inside a clean root: run as root on the machine that holds the
root (tests/roots/clean-roots does), with Xvfb and WebKitWebDriver of that machine.

    /usr/bin/python3 tests/roots/appimage_check.py ROOT APPIMAGE SHARED SCREENSHOT.png EXTRACTED

APPIMAGE is the file's path inside ROOT; SHARED a folder that has the same path inside
ROOT and outside (a bind mount), where the harness keeps its files and the AppImage its
mount. Only the AppImage and what it starts run inside the root (chroot); the driver and
the display are outside. Checks that the page lists the simulator's two boards, that
every web process of the window runs the WebKitWebProcess inside the AppImage's mount,
and that after the window is closed the program has ended with status 0, its mount is
gone and nothing is left in its TMPDIR.
"""

import os
import pathlib
import subprocess
import sys

ROOT, APPIMAGE, SHARED, SHOT, EXTRACTED = (pathlib.Path(a) for a in sys.argv[1:6])
os.environ["TMPDIR"] = str(SHARED)  # the harness's folders, seen alike inside the root

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from velkor_e2e import AppSession, wait_until  # noqa: E402

EXPECTED = [("UVIX One", "1A2B"), ("UVIX Core", "3C4D")]
ROWS = "return [...document.querySelectorAll('.device_list > div')].map((d) => d.textContent)"


def in_root_processes(name):
    """{pid: exe} of the processes inside ROOT whose executable is called name; exe as the
    root sees it."""
    found = {}
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            if os.readlink(d / "root") != str(ROOT):
                continue
            exe = os.readlink(d / "exe")
        except OSError:
            continue
        if pathlib.Path(exe).name == name:
            found[int(d.name)] = exe[len(str(ROOT)) :] if exe.startswith(str(ROOT) + "/") else exe
    return found


def mounts_under(path):
    with open("/proc/mounts") as f:
        return [line.split()[1] for line in f if line.split()[1].startswith(str(path) + "/")]


def fail(message):
    sys.exit(f"appimage_check: FAIL: {message}")


def main():
    app_tmp = SHARED / "app-tmp"
    app_tmp.mkdir(mode=0o1777)
    wrapper = SHARED / "run-in-root"
    wrapper.write_text(f'#!/bin/sh\nexec chroot "{ROOT}" "{APPIMAGE}" "$@"\n')
    wrapper.chmod(0o755)
    with AppSession(app=str(wrapper), env={"TMPDIR": str(app_tmp)}) as s:

        def rows_shown():
            rows = s.execute(ROWS)
            found = [next((r for r in rows if kind in r and serial in r), None) for kind, serial in EXPECTED]
            return rows if all(found) else None

        rows = wait_until(rows_shown, timeout=90, message="both boards' rows on the page")
        s.screenshot(SHOT)
        print("appimage_check: the page lists", "; ".join(" ".join(r.split()) for r in rows[1:] or rows))
        mount = [m for m in mounts_under(ROOT / str(app_tmp).lstrip("/")) if "/.mount_" in m]
        if len(mount) != 1:
            fail(f"expected one mount of the AppImage in {app_tmp}, found {mount}")
        inside = "/" + str(pathlib.Path(mount[0]).relative_to(ROOT))
        web = in_root_processes("WebKitWebProcess")
        if not web:
            fail("no WebKitWebProcess runs inside the root")
        for pid, exe in web.items():
            if not exe.startswith(inside + "/"):
                fail(f"web process {pid} runs {exe}, not the one inside the mount {inside}")
        print(f"appimage_check: web process {', '.join(map(str, web))} runs {next(iter(web.values()))}")
        refused = subprocess.run(
            [
                "chroot",
                str(ROOT),
                "/usr/bin/env",
                "-i",
                f"DISPLAY={s.display.name}",
                "APPDIR=/elsewhere",
                str(EXTRACTED),
            ],
            capture_output=True,
            text=True,
            timeout=60,
        )
        if refused.returncode == 0 or "not detected as an AppImage" not in refused.stderr:
            fail(f"APPDIR=/elsewhere was not refused (status {refused.returncode}): {refused.stderr}")
        print(
            f"appimage_check: APPDIR=/elsewhere refused (status {refused.returncode}): "
            f"{refused.stderr.strip().splitlines()[0][:100]}"
        )
        s.close_window()
        status = s.exit_status(timeout=60)
    if status != 0:
        fail(f"the AppImage ended with status {status} after its window was closed")
    left = mounts_under(ROOT / str(app_tmp).lstrip("/"))
    if left:
        fail(f"mounts left after the window closed: {left}")
    if any(app_tmp.iterdir()):
        fail(f"left in TMPDIR: {[p.name for p in app_tmp.iterdir()]}")
    print(f"appimage_check: window closed: status 0, the mount {inside} is gone, TMPDIR is empty")


if __name__ == "__main__":
    main()
