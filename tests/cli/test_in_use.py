"""A board that another program holds open is left alone: uvix-license neither lists it
by opening it nor reads, programs or restores it, and names the program that holds it.

A umockdev testbed holds the board vendor's USB device (vendor 151f) whose serial is a
simulated board's FPGA serial, and a helper process ("fpga-scope") holds its device node
open through the preload library. The simulator's trace shows which boards were opened.

The test process must run under libumockdev-preload (ctest sets LD_PRELOAD):
    LD_PRELOAD=libumockdev-preload.so.0 UVIX_LICENSE=... VELKOR_RESOURCES=... \
        /usr/bin/python3 -m unittest -v test_in_use
"""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("UVIX_LICENSE", "uvix-license")
RESOURCES = os.environ.get("VELKOR_RESOURCES", "")
PRELOAD = "libumockdev-preload.so.0"
HELD, FREE = "21400027A5", "21400027C6"
BOARDS = [
    {"serial": HELD, "device_serial": "0x1A2B", "capability_word": "0x08080000"},
    {"serial": FREE, "device_serial": "0x3C4D", "capability_word": "0x10020100"},
]
RECORD = "".join(f"{(i * 5 + 1) % 256:02x}" for i in range(528))
OTHER = "".join(f"{(i * 11 + 7) % 256:02x}" for i in range(528))


def opened(trace):
    """The serials that OpenBySerial was called with, as the trace shows them."""
    return re.findall(r'OpenBySerial "([^"]*)"', trace.read_text() if trace.exists() else "")


class BoardInUse(unittest.TestCase):
    def setUp(self):
        import gi

        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev

        self.bed = UMockdev.Testbed.new()
        self.sysroot = pathlib.Path(self.bed.get_root_dir())
        self.bed.add_device(
            "usb",
            "usb1/1-1",
            None,
            ["idVendor", "151f", "idProduct", "0040", "busnum", "1", "devnum", "2", "serial", HELD],
            ["DEVTYPE", "usb_device"],
        )
        node = self.sysroot / "dev/bus/usb/001/002"
        node.parent.mkdir(parents=True)
        node.touch()
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="velkor-in-use-"))
        self.trace = self.tmp / "trace.log"
        config = self.tmp / "boards.json"
        # The state file keeps the boards' areas from one process to the next.
        config.write_text(
            json.dumps({"trace": str(self.trace), "state": str(self.tmp / "state.json"), "boards": BOARDS})
        )
        (self.tmp / "locks").mkdir()
        self.license = self.tmp / "license.hex"
        self.license.write_text(RECORD + "\n")
        self.other = self.tmp / "other.hex"
        self.other.write_text(OTHER + "\n")
        self.env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": str(self.tmp),
            "XDG_STATE_HOME": str(self.tmp / "state"),
            "FRONTPANEL_SIM_CONFIG": str(config),
            "VELKOR_LOCK_FOLDER": str(self.tmp / "locks"),
            "LD_PRELOAD": PRELOAD,
            "UMOCKDEV_DIR": str(self.sysroot),
        }
        self.helper = None

    def tearDown(self):
        self.release()
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.bed = None  # the testbed removes its folder

    def hold(self):
        """Starts the helper, which holds the emulated node open until it is ended."""
        program = self.tmp / "fpga-scope"
        program.symlink_to(shutil.which("sleep"))
        self.helper = subprocess.Popen(
            ["/bin/bash", "-c", 'exec 3<>/dev/bus/usb/001/002 && exec "$0" 600', str(program)], env=self.env
        )
        fd = pathlib.Path(f"/proc/{self.helper.pid}/fd/3")
        deadline = time.monotonic() + 30
        while not (
            fd.is_symlink() and (pathlib.Path(f"/proc/{self.helper.pid}/comm").read_text().strip()) == "fpga-scope"
        ):
            self.assertLess(time.monotonic(), deadline, "the helper never held the node")
            time.sleep(0.02)
        self.assertEqual(os.readlink(fd), str(self.sysroot / "dev/bus/usb/001/002"))
        return f"fpga-scope (process {self.helper.pid})"

    def release(self):
        if self.helper:
            self.helper.kill()
            self.helper.wait()
            self.helper = None

    def run_cli(self, *words):
        result = subprocess.run(
            [CLI, *words, "--resources", RESOURCES], env=self.env, capture_output=True, text=True, timeout=120
        )
        return result.returncode, result.stdout, result.stderr

    def test_a_held_board_is_neither_opened_nor_written_and_its_holder_is_named(self):
        # A backup of the board to restore, taken before the helper holds it.
        status, _, err = self.run_cli("program", str(self.license), HELD)
        self.assertEqual(status, 0, err)
        holder = self.hold()
        self.trace.write_text("")
        message = f"The board is in use by {holder}."

        status, out, err = self.run_cli("list")
        self.assertEqual(status, 0, err)
        rows = {
            line.split()[2] if line.startswith("Unknown") else line.split()[3]: line for line in out.splitlines()[1:]
        }
        self.assertRegex(rows[HELD], rf"^Unknown\s+-\s+{HELD}\s+\(in use by {re.escape(holder)}; not opened\)$")
        self.assertTrue(rows[FREE].startswith("UVIX Core"), out)

        status, out, err = self.run_cli("list", "--json")
        self.assertEqual(status, 0, err)
        listed = {b["fpga_serial"]: b for b in json.loads(out)}
        self.assertEqual(listed[HELD]["uvix_type"], "Unknown")
        self.assertEqual(listed[FREE]["uvix_type"], "UVIX Core")
        self.assertIn(f"board {HELD} is in use by {holder}; it was not opened", err)

        operations = [
            ("read", HELD),
            ("program", str(self.other), HELD),
            ("restore", HELD),
        ]
        for words in operations:
            with self.subTest(words=words[0]):
                status, out, err = self.run_cli(*words)
                self.assertEqual(status, 1, out + err)
                self.assertIn(message, err)
        # program-all and watch, over a folder whose file names the held board.
        folder = self.tmp / "licenses"
        folder.mkdir()
        (folder / "license_1A2B.hex").write_text(OTHER + "\n")
        status, out, err = self.run_cli("program-all", str(folder), "--rewrite")
        self.assertEqual(status, 1, out + err)
        self.assertIn(message, out + err)
        watch = subprocess.Popen(
            [CLI, "watch", str(folder), "--resources", RESOURCES],
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        try:
            said = []
            deadline = time.monotonic() + 60
            for line in watch.stdout:
                said.append(line)
                if message in line or time.monotonic() > deadline:
                    break
            self.assertIn(message, "".join(said))
        finally:
            watch.send_signal(signal.SIGINT)
            watch.communicate(timeout=60)

        status, out, err = self.run_cli("doctor", "--json")
        usb = [c for c in json.loads(out)["checks"] if c["check"].startswith("USB device 151f:0040")]
        self.assertEqual(len(usb), 1, out)
        self.assertFalse(usb[0]["ok"])
        self.assertIn(f"in use by {holder}", usb[0]["detail"])
        self.assertIn(f"end {holder}", usb[0]["fix"])

        # The board it holds was never opened; the other one was.
        self.assertNotIn(HELD, opened(self.trace))
        self.assertIn(FREE, opened(self.trace))

        # Once the helper has let go, the board is the tool's again, and holds what it held.
        self.release()
        status, out, err = self.run_cli("read", HELD)
        self.assertEqual((status, out.strip()), (0, RECORD), err)
        self.assertIn(HELD, opened(self.trace))


if __name__ == "__main__":
    unittest.main()
