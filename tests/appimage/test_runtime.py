"""The AppImage runtime on a small image: an AppRun script that reports what it was
given, and a copy of sleep(1) inside, made with mksquashfs and put after the runtime as
`make appimage` does.

    APPIMAGE_RUNTIME=target/release/appimage-runtime /usr/bin/python3 -m unittest -v test_runtime

The mounted cases need FUSE (root, or a user with fusermount3 who may open /dev/fuse);
the fallback without FUSE runs as the user nobody when the tests run as root.
"""

import os
import pathlib
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

RUNTIME = pathlib.Path(os.environ.get("APPIMAGE_RUNTIME", "appimage-runtime"))
NOBODY = 65534

APPRUN = """#!/bin/sh
echo "APPDIR=$APPDIR"
echo "APPIMAGE=$APPIMAGE"
echo "ARGV0=$ARGV0"
echo "OWD=$OWD"
echo "ARGS=$*"
if grep -q " $APPDIR fuse" /proc/mounts; then echo "MOUNTED=yes"; else echo "MOUNTED=no"; fi
echo "DATA=$(cat "$APPDIR/usr/share/data.txt")"
case "$1" in
  status) exit "$2" ;;
  leave) "$APPDIR/usr/bin/sh" -c "sleep $2; cat '$APPDIR/usr/share/data.txt' > '$OWD/late.txt'" & echo "LEFT=$!" ;;
  wait) exec "$APPDIR/usr/bin/sleep" 600 ;;
esac
"""


def fuse_usable():
    try:
        fd = os.open("/dev/fuse", os.O_RDWR)
    except OSError:
        return False
    os.close(fd)
    return os.geteuid() == 0 or shutil.which("fusermount3") is not None


def mounted(path):
    with open("/proc/mounts") as f:
        return any(line.split()[1] == str(path) for line in f)


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="appimage-runtime-test-"))
        os.chmod(cls.dir, 0o755)
        appdir = cls.dir / "AppDir"
        (appdir / "usr/bin").mkdir(parents=True)
        (appdir / "usr/share").mkdir(parents=True)
        (appdir / "AppRun").write_text(APPRUN)
        os.chmod(appdir / "AppRun", 0o755)
        shutil.copy("/bin/sleep", appdir / "usr/bin/sleep")
        shutil.copy("/bin/sh", appdir / "usr/bin/sh")
        (appdir / "usr/share/data.txt").write_text("inside\n")
        os.symlink("usr/share/data.txt", appdir / "data-link")
        image = cls.dir / "image.squashfs"
        subprocess.run(
            ["mksquashfs", appdir, image, "-root-owned", "-noappend", "-comp", "zstd", "-quiet", "-no-progress"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        cls.app = cls.dir / "Test_App.AppImage"
        data = bytearray(RUNTIME.read_bytes())
        data[8:11] = b"AI\x02"
        cls.runtime_size = len(data)
        cls.app.write_bytes(bytes(data) + image.read_bytes())
        os.chmod(cls.app, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tmpdir-", dir=self.dir))
        os.chmod(self.tmp, 0o1777)
        self.cwd = pathlib.Path(tempfile.mkdtemp(prefix="cwd-", dir=self.dir))
        os.chmod(self.cwd, 0o777)

    def run_app(self, *args, env=None, user=None, **kw):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(self.tmp), **(env or {})}
        cmd = [str(self.app), *args]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
        return subprocess.run(cmd, env=e, cwd=self.cwd, text=True, capture_output=True, timeout=120, **kw)

    @staticmethod
    def report(out):
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def assert_tmp_empty(self):
        self.assertEqual(list(self.tmp.iterdir()), [], "something was left in TMPDIR")


@unittest.skipUnless(fuse_usable(), "FUSE is not usable here (/dev/fuse, fusermount3)")
class Mounted(Image):
    def test_runs_apprun_in_the_mount_with_its_environment_arguments_and_status(self):
        r = self.run_app("status", "3", "two words")
        self.assertEqual(r.returncode, 3, r.stderr)
        got = self.report(r.stdout)
        appdir = pathlib.Path(got["APPDIR"])
        self.assertEqual(appdir.parent, self.tmp)
        self.assertRegex(appdir.name, r"^\.mount_Test_App[A-Za-z0-9]{6}$")
        self.assertEqual(got["MOUNTED"], "yes")
        self.assertEqual(got["DATA"], "inside")
        self.assertEqual(got["APPIMAGE"], str(self.app))
        self.assertEqual(got["ARGV0"], str(self.app))
        self.assertEqual(got["OWD"], str(self.cwd))
        self.assertEqual(got["ARGS"], "status 3 two words")
        self.assertFalse(mounted(appdir))
        self.assert_tmp_empty()

    def test_the_mount_stays_while_a_process_started_from_it_lives(self):
        p = subprocess.Popen(
            [self.app, "leave", "2"],
            env={"PATH": os.environ["PATH"], "TMPDIR": str(self.tmp)},
            cwd=self.cwd,
            stdout=subprocess.PIPE,
            text=True,
        )
        left = None
        try:
            for line in p.stdout:
                if line.startswith("LEFT="):
                    # A handle on that very process, whatever its number is later.
                    left = os.pidfd_open(int(line.strip().split("=", 1)[1]))
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
        self.assertIsNotNone(left)
        try:
            # The runtime returned only once the program left behind had ended, and that
            # program still found the mount's files by their paths until then.
            ended, _, _ = select.select([left], [], [], 0)
            self.assertEqual(ended, [left], "the runtime ended before the process it waited for")
        finally:
            os.close(left)
        self.assertEqual((self.cwd / "late.txt").read_text(), "inside\n")
        self.assert_tmp_empty()

    def test_sigterm_ends_the_program_and_removes_the_mount(self):
        p = subprocess.Popen(
            [self.app, "wait"],
            env={"PATH": os.environ["PATH"], "TMPDIR": str(self.tmp)},
            cwd=self.cwd,
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            appdir = None
            for line in p.stdout:
                if line.startswith("APPDIR="):
                    appdir = pathlib.Path(line.strip().split("=", 1)[1])
                if line.startswith("DATA="):
                    break
            self.assertIsNotNone(appdir)
            self.assertTrue(mounted(appdir))
            # AppRun has turned into sleep from the mount once the mount shows it.
            for _ in range(600):
                if any(os.readlink(f"/proc/{pid}/exe").startswith(str(appdir)) for pid in self.pids_under(p.pid)):
                    break
                time.sleep(0.05)
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=60), 128 + signal.SIGTERM)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
        self.assertFalse(mounted(appdir))
        self.assert_tmp_empty()

    @staticmethod
    def pids_under(parent):
        out = []
        for d in pathlib.Path("/proc").iterdir():
            try:
                if d.name.isdigit() and int((d / "stat").read_text().rsplit(")", 1)[1].split()[1]) == parent:
                    out.append(int(d.name))
            except (OSError, ValueError, IndexError):
                pass
        return out


class Extracted(Image):
    def test_extract_and_run_by_option_or_environment(self):
        for args, env in [
            (["--appimage-extract-and-run", "status", "4"], {}),
            (["status", "4"], {"APPIMAGE_EXTRACT_AND_RUN": "1"}),
        ]:
            with self.subTest(args=args, env=env):
                r = self.run_app(*args, env=env)
                self.assertEqual(r.returncode, 4, r.stderr)
                got = self.report(r.stdout)
                appdir = pathlib.Path(got["APPDIR"])
                self.assertEqual(appdir.parent, self.tmp)
                self.assertTrue(appdir.name.startswith(".mount_Test_App"))
                self.assertEqual(got["MOUNTED"], "no")
                self.assertEqual(got["DATA"], "inside")
                self.assertEqual(got["ARGS"], "status 4")
                self.assertEqual(r.stderr, "")
                self.assert_tmp_empty()

    def test_without_fuse_it_says_so_in_one_line_and_runs_extracted(self):
        user = NOBODY if os.geteuid() == 0 else None
        if user is None and fuse_usable():
            self.skipTest("this user may use FUSE: nothing to fall back from")
        r = self.run_app("status", "0", user=user)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("FUSE is not available", r.stderr)
        self.assertIn("running extracted", r.stderr)
        got = self.report(r.stdout)
        self.assertEqual(pathlib.Path(got["APPDIR"]).parent, self.tmp)
        self.assertEqual(got["DATA"], "inside")
        self.assert_tmp_empty()

    def test_extract_writes_squashfs_root_whole_or_by_pattern(self):
        r = self.run_app("--appimage-extract", "usr/share/*")
        self.assertEqual(r.returncode, 0, r.stderr)
        root = self.cwd / "squashfs-root"
        self.assertEqual((root / "usr/share/data.txt").read_text(), "inside\n")
        self.assertFalse((root / "AppRun").exists())
        self.assertFalse((root / "usr/bin/sleep").exists())
        shutil.rmtree(root)

        r = self.run_app("--appimage-extract")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.stat(root / "AppRun").st_mode & stat.S_IXUSR)
        self.assertEqual(os.readlink(root / "data-link"), "usr/share/data.txt")
        self.assertEqual((root / "usr/bin/sleep").read_bytes(), pathlib.Path("/bin/sleep").read_bytes())
        self.assert_tmp_empty()


class Options(Image):
    def test_offset_help_version_and_an_unknown_option(self):
        r = self.run_app("--appimage-offset")
        self.assertEqual(r.returncode, 0, r.stderr)
        offset = int(r.stdout)
        self.assertEqual(offset, self.runtime_size)
        self.assertEqual(self.app.read_bytes()[offset : offset + 4], b"hsqs")

        r = self.run_app("--appimage-help")
        self.assertEqual(r.returncode, 0)
        for option in [
            "--appimage-extract",
            "--appimage-extract-and-run",
            "--appimage-offset",
            "--appimage-version",
            "APPIMAGE_EXTRACT_AND_RUN",
        ]:
            self.assertIn(option, r.stdout)

        r = self.run_app("--appimage-version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^\d+\.\d+\.\d+\n$")

        r = self.run_app("--appimage-mount")
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown option --appimage-mount", r.stderr)
        self.assert_tmp_empty()

    def test_a_file_without_an_image_is_refused(self):
        bare = self.dir / "bare"
        shutil.copy(RUNTIME, bare)
        r = subprocess.run([bare], capture_output=True, text=True, env={"TMPDIR": str(self.tmp)})
        self.assertEqual(r.returncode, 1)
        self.assertIn("holds no file system image", r.stderr)
        bare.unlink()
        self.assert_tmp_empty()


if __name__ == "__main__":
    unittest.main()
