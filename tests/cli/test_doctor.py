"""uvix-license doctor as a user runs it: on prepared folders, on device nodes of a umockdev
testbed that the user may and may not open, and on a FrontPanel library that lacks calls.
The checks run as an unprivileged user (nobody, when the tests run as root), for whom file modes count.

The test process must run under libumockdev-preload (ctest sets LD_PRELOAD):
    LD_PRELOAD=libumockdev-preload.so.0 UVIX_LICENSE=... /usr/bin/python3 -m unittest -v test_doctor
"""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import unittest

CLI = pathlib.Path(os.environ.get("UVIX_LICENSE", "uvix-license"))
NOBODY = 65534
# As root the checks run as the user nobody, on nodes of mode 0600 that only root may open;
# as any other user they run as that user, whom a node of mode 0000 keeps out.
AS_ROOT = os.geteuid() == 0
CLOSED = 0o600 if AS_ROOT else 0o000
RULE_FOLDERS = [
    "/etc/udev/rules.d",
    "/run/udev/rules.d",
    "/usr/local/lib/udev/rules.d",
    "/usr/lib/udev/rules.d",
    "/lib/udev/rules.d",
]
RULE_INSTALLED = any(pathlib.Path(f, "70-velkor-license-updater.rules").exists() for f in RULE_FOLDERS)
PRELOAD = "libumockdev-preload.so.0"


class Folders:
    """A home with a Downloads folder, a state folder and a runtime folder with a
    listening Wayland socket, all the user nobody's; a umockdev testbed of no devices."""

    def __init__(self):
        import gi

        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev

        self.bed = UMockdev.Testbed.new()
        self.sysroot = pathlib.Path(self.bed.get_root_dir())
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velkor-doctor-"))
        self.root.chmod(0o755)
        self.home = self.root / "home"
        (self.home / ".config").mkdir(parents=True)
        (self.home / "Downloads").mkdir()
        (self.home / ".config/user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.runtime = self.root / "runtime"
        self.runtime.mkdir(mode=0o700)
        self.wayland = socket.socket(socket.AF_UNIX)
        self.wayland.bind(str(self.runtime / "wayland-doctor"))
        self.wayland.listen(8)
        if AS_ROOT:
            for path in [self.root, *self.root.rglob("*")]:
                os.chown(path, NOBODY, NOBODY)

    def env(self, **extra):
        env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_STATE_HOME": str(self.home / ".local/state"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "WAYLAND_DISPLAY": "wayland-doctor",
            "LD_PRELOAD": PRELOAD,
            "UMOCKDEV_DIR": str(self.sysroot),
        }
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def add_usb(self, name, vendor, product, devnum, mode):
        """A USB device in sysfs and its node /dev/bus/usb/001/<devnum> with `mode`."""
        self.bed.add_device(
            "usb",
            f"usb1/{name}",
            None,
            ["idVendor", vendor, "idProduct", product, "busnum", "1", "devnum", str(devnum)],
            ["DEVTYPE", "usb_device"],
        )
        node = self.sysroot / "dev/bus/usb/001" / f"{devnum:03}"
        node.parent.mkdir(parents=True, exist_ok=True)
        node.touch()
        node.chmod(mode)
        for path in [self.sysroot, *self.sysroot.rglob("*")]:
            if path.is_dir():
                path.chmod(0o755)
        return str(node.relative_to(self.sysroot))

    def stop(self):
        self.wayland.close()
        shutil.rmtree(self.root, ignore_errors=True)
        self.bed = None  # the testbed removes its folder


def doctor(env, *args, cli=CLI):
    as_nobody = {"user": NOBODY, "group": NOBODY, "extra_groups": []} if AS_ROOT else {}
    result = subprocess.run(
        [str(cli), "doctor", *args], env=env, capture_output=True, text=True, timeout=60, **as_nobody
    )
    return result.returncode, result.stdout, result.stderr


def checks(env, **kwargs):
    status, out, err = doctor(env, "--json", **kwargs)
    report = json.loads(out)
    return status, report, {c["check"]: c for c in report["checks"]}


class Doctor(unittest.TestCase):
    def setUp(self):
        self.f = Folders()

    def tearDown(self):
        self.f.stop()

    def test_a_prepared_computer_passes_all_but_the_missing_rule(self):
        status, out, err = doctor(self.f.env())
        lines = out.splitlines()
        self.assertEqual(err, "")
        self.assertEqual(
            [line.split(":")[0] for line in lines],
            [
                "OK    FrontPanel library",
                "OK    FPGA file",
                "OK    State folder",
                "OK    Downloads folder",
                ("OK    " if RULE_INSTALLED else "FAIL  ") + "udev rule",
                "OK    USB devices",
                "OK    Display",
            ],
        )
        self.assertRegex(lines[0], r"libokFrontPanel\.so loads and exports all 18 calls$")
        self.assertIn(f"{self.f.home}/Downloads", lines[3])
        self.assertTrue(lines[5].endswith("none of vendor 151f attached"), lines[5])
        self.assertIn("Wayland", lines[6])
        if not RULE_INSTALLED:
            self.assertEqual(status, 1)
            self.assertIn("Fix: install the package (sudo apt install uvix-license)", lines[4])
        # --json says the same.
        status_json, report, by_name = checks(self.f.env())
        self.assertEqual(status_json, status)
        self.assertEqual(report["ok"], status == 0)
        self.assertEqual([c["ok"] for c in report["checks"]], [line.startswith("OK") for line in lines])
        self.assertTrue(all(("fix" in c) != c["ok"] for c in report["checks"]), report)

    def test_each_problem_of_the_folders_and_the_display_names_its_fix(self):
        f = self.f
        no_bit = f.root / "empty-resources"
        no_bit.mkdir()
        locked_bit = f.root / "locked-resources"
        locked_bit.mkdir()
        (locked_bit / "zr7310a75.bit").write_bytes(b"design")
        (locked_bit / "zr7310a75.bit").chmod(0o000)
        root_state = f.root / "root-state"
        # Root's, 0755, for nobody; for the user who runs the tests, a folder of mode 0555.
        (root_state / "velkor-license-updater").mkdir(parents=True, mode=0o755 if AS_ROOT else 0o555)
        open_state = f.root / "open-state"
        # The state folder the user's alone whatever the umask, its backups open to all.
        (open_state / "velkor-license-updater").mkdir(parents=True, mode=0o700)
        (open_state / "velkor-license-updater/backups").mkdir()
        (open_state / "velkor-license-updater/backups").chmod(0o777)
        others_state = f.root / "others-state"
        (others_state / "velkor-license-updater").mkdir(parents=True)
        (others_state / "velkor-license-updater").chmod(0o777)
        if AS_ROOT:
            for path in [open_state, *open_state.rglob("*"), others_state]:
                os.chown(path, NOBODY, NOBODY)
            os.chown(others_state / "velkor-license-updater", 4242, 4242)
        no_dirs = f.root / "no-config"
        no_dirs.mkdir()
        gone_dirs = f.root / "gone-config"
        gone_dirs.mkdir()
        (gone_dirs / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Gone"\n')
        cases = [
            # extra arguments, environment, check, in its detail, in its fix
            (
                ["--resources", str(no_bit)],
                {},
                "FPGA file",
                f"{no_bit}/zr7310a75.bit is missing",
                f"sudo cp zr7310a75.bit {no_bit}/",
            ),
            (
                ["--resources", str(locked_bit)],
                {},
                "FPGA file",
                "cannot be read: Permission denied",
                f"sudo chmod a+r {locked_bit}/zr7310a75.bit",
            ),
            ([], {"XDG_STATE_HOME": str(root_state)}, "State folder", "cannot be written", "XDG_STATE_HOME"),
            (
                [],
                {"XDG_STATE_HOME": str(open_state)},
                "State folder",
                f"{open_state}/velkor-license-updater/backups: it can be written by group and others (mode 0777)",
                f"chmod -R go-w {open_state}/velkor-license-updater",
            ),
            *(
                [
                    (
                        [],
                        {"XDG_STATE_HOME": str(others_state)},
                        "State folder",
                        f"{others_state}/velkor-license-updater: it belongs to another user (uid 4242)",
                        f'sudo chown -R "$USER" {others_state}/velkor-license-updater',
                    )
                ]
                if AS_ROOT
                else []
            ),
            (
                [],
                {"XDG_CONFIG_HOME": str(no_dirs)},
                "Downloads folder",
                "no Downloads folder is configured",
                "xdg-user-dirs-update",
            ),
            (
                [],
                {"XDG_CONFIG_HOME": str(gone_dirs)},
                "Downloads folder",
                f"{f.home}/Gone does not exist",
                f"mkdir -p {f.home}/Gone",
            ),
            ([], {"WAYLAND_DISPLAY": None}, "Display", "neither WAYLAND_DISPLAY nor DISPLAY is set", "desktop session"),
            (
                [],
                {"WAYLAND_DISPLAY": None, "DISPLAY": ":987"},
                "Display",
                "the X11 display :987 does not answer",
                "desktop session",
            ),
            ([], {"WAYLAND_DISPLAY": "wayland-none"}, "Display", "wayland-none does not answer", "desktop session"),
        ]
        for args, extra, name, detail, fix in cases:
            with self.subTest(name=name, detail=detail):
                status, out, _ = doctor(f.env(**extra), *args)
                self.assertEqual(status, 1)
                line = next(line for line in out.splitlines() if line.split(":")[0].endswith(name))
                self.assertTrue(line.startswith("FAIL  "), line)
                self.assertIn(detail, line)
                self.assertIn(fix, line.split(". Fix: ", 1)[1])
                # Only that check fails (besides a missing udev rule).
                failed = [l.split(":")[0][6:] for l in out.splitlines() if l.startswith("FAIL")]
                self.assertEqual([n for n in failed if n != "udev rule"], [name], out)

    def test_device_nodes_the_user_may_and_may_not_open(self):
        f = self.f
        f.add_usb("1-1", "151f", "0001", 2, 0o666)
        f.add_usb("1-2", "151f", "0002", 3, CLOSED)
        f.add_usb("1-3", "046d", "c077", 4, CLOSED)  # another vendor's: not looked at
        # logind as a session over ssh would answer.
        bin_dir = f.root / "bin"
        bin_dir.mkdir()
        (bin_dir / "loginctl").write_text(
            '#!/bin/sh\n[ "$2" = c7 ] || exit 1\nprintf "Remote=yes\\nActive=yes\\nSeat=\\n"\n'
        )
        (bin_dir / "loginctl").chmod(0o755)
        cases = [
            ({}, "this process is in no login session (XDG_SESSION_ID is not set)"),
            ({"XDG_SESSION_ID": "c7", "PATH": f"{bin_dir}:/usr/bin:/bin"}, "no uaccess: session c7 is remote"),
            ({"XDG_SESSION_ID": "c8", "PATH": f"{bin_dir}:/usr/bin:/bin"}, "logind does not answer for session c8"),
        ]
        for extra, why in cases:
            with self.subTest(why=why):
                status, out, _ = doctor(f.env(**extra))
                self.assertEqual(status, 1)
                usb = [line for line in out.splitlines() if " USB " in line]
                self.assertEqual(len(usb), 2, out)
                self.assertEqual(
                    usb[0], "OK    USB device 151f:0001 at 1-1: /dev/bus/usb/001/002: this user may open it"
                )
                self.assertTrue(
                    usb[1].startswith(
                        "FAIL  USB device 151f:0002 at 1-2: /dev/bus/usb/001/003: this user " "may not open it: "
                    ),
                    usb[1],
                )
                self.assertIn(why, usb[1])
                self.assertIn("run it in the desktop session at the computer itself", usb[1])
                self.assertEqual("the udev rule is not installed" in usb[1], not RULE_INSTALLED)
        _, report, by_name = checks(f.env())
        self.assertEqual([c["ok"] for n, c in by_name.items() if n.startswith("USB device")], [True, False])

    def test_a_library_without_every_call_is_named_with_the_missing_ones(self):
        # A copy of the tool beside a library that has only the calls of an enumeration.
        f = self.f
        (f.root / "bin").mkdir(exist_ok=True)
        (f.root / "lib").mkdir()
        cli = f.root / "bin/uvix-license"
        shutil.copy(CLI, cli)
        stub = f.root / "stub.c"
        stub.write_text(
            "void* okFrontPanel_Construct(void) { return 0; }\n"
            "void okFrontPanel_Destruct(void* h) { (void)h; }\n"
            "int okFrontPanel_GetDeviceCount(void* h) { (void)h; return 0; }\n"
        )
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(f.root / "lib/libokFrontPanel.so"), str(stub)], check=True)
        if AS_ROOT:
            for path in f.root.rglob("*"):
                os.chown(path, NOBODY, NOBODY)
        status, out, _ = doctor(f.env(), cli=cli)
        self.assertEqual(status, 1)
        line = out.splitlines()[0]
        self.assertTrue(
            line.startswith(
                f"FAIL  FrontPanel library: {f.root}/lib/libokFrontPanel.so loads but does "
                "not export okFrontPanel_GetDeviceListModel, "
            ),
            line,
        )
        self.assertIn("okFrontPanel_ReadFromBlockPipeOut. Fix: ", line)
        self.assertNotIn("okFrontPanel_GetDeviceCount", line)


if __name__ == "__main__":
    unittest.main()
