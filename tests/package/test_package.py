"""The Debian packages as a user gets them: built by cpack into a temporary folder,
extracted with dpkg -x into <tmp>/data, and the installed programs run from there on the
simulated boards, finding their library and resources the way an installed copy does.

Run with /usr/bin/python3; VELKOR_CPACK names cpack and VELKOR_CPACK_CONFIG the build
tree's CPackConfig.cmake.
"""

import json
import os
import pathlib
import re
import struct
import subprocess
import tempfile
import unittest

APP_ID = "io.velkor.license-updater"
APP_PACKAGE = "velkor-license-updater"
SIM_PACKAGE = "velkor-license-updater-sim"
VERSION = "0.1.3"
ICON_SIZES = [16, 32, 48, 64, 128, 256, 512]
BRAND = (0xBA, 0x9C, 0x5A)

# What each package installs, and nothing more.
APP_FILES = {
    "usr/bin/velkor-license-updater",
    "usr/bin/uvix-license",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    *(f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES),
}
SIM_FILES = {
    "usr/lib/libokFrontPanel.so",
    "usr/lib/velkor-license-updater/resources/zr7310a75.bit",
}

# A licence record that differs from the boards' default area of zeros.
LICENSE = "".join(f"{(i * 11 + 5) % 256:02x}" for i in range(528))


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kwargs)


def checked(args, **kwargs):
    result = run(args, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} exited {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def clean_env(**extra):
    """The caller's environment without anything that would point the programs at the
    build tree or change their resource directory."""
    env = {k: v for k, v in os.environ.items()
           if k not in {"LD_LIBRARY_PATH", "LD_PRELOAD", "FRONTPANEL_SIM_CONFIG", "APPDIR", "APPIMAGE"}}
    env.update(extra)
    return env


def control_field(deb, field):
    return checked(["dpkg-deb", "--field", deb, field]).strip()


def package_names(relation):
    """Names in a Depends-style field, each alternative with its version constraint."""
    clauses = []
    for clause in filter(None, (c.strip() for c in relation.split(","))):
        alternatives = []
        for alt in clause.split("|"):
            m = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]+)(?::\S+)?\s*(?:\((<<|<=|=|>=|>>)\s*(\S+)\))?\s*", alt)
            if not m:
                raise AssertionError(f"malformed relation {alt!r} in {relation!r}")
            alternatives.append(m.groups())
        clauses.append(alternatives)
    return clauses


def owning_package(library):
    """The installed package that holds a library. Debian 12 merges /lib into /usr/lib,
    and dpkg knows each file only by the path its package used."""
    path = str(library)
    for candidate in (path, path[4:] if path.startswith("/usr/") else "/usr" + path):
        result = run(["dpkg", "-S", candidate])
        if result.returncode == 0:
            return result.stdout.split(":")[0]
    raise AssertionError(f"no package holds {library}")


def installed_satisfies(name, op, version):
    query = run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", name])
    status, _, installed = query.stdout.partition(" ")
    if query.returncode != 0 or status != "installed":
        return False
    if not op:
        return True
    dpkg_op = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}[op]
    return run(["dpkg", "--compare-versions", installed, dpkg_op, version]).returncode == 0


def png_header(path):
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velkor-package-")
        root = pathlib.Path(cls.tmp.name).resolve()
        checked([os.environ["VELKOR_CPACK"], "-G", "DEB", "--config", os.environ["VELKOR_CPACK_CONFIG"],
                 "-B", root / "out"])
        cls.debs = {control_field(deb, "Package"): deb for deb in (root / "out").glob("*.deb")}
        # The resource-directory rule knows a package extracted into a folder named data.
        cls.data = root / "data"
        for deb in cls.debs.values():
            checked(["dpkg", "-x", deb, cls.data])
        cls.cli = cls.data / "usr/bin/uvix-license"
        cls.app = cls.data / "usr/bin/velkor-license-updater"
        cls.resources = cls.data / "usr/lib/velkor-license-updater/resources"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def contents(self, package):
        """Everything but folders that a package installs, as relative paths."""
        files = set()
        for line in checked(["dpkg-deb", "--contents", self.debs[package]]).splitlines():
            mode, *_, name = line.split(None, 5)
            if not mode.startswith("d"):
                files.add(name.split(" -> ")[0].removeprefix("./"))
        return files

    def test_two_packages_with_their_own_files(self):
        self.assertEqual(set(self.debs), {APP_PACKAGE, SIM_PACKAGE})
        arch = checked(["dpkg", "--print-architecture"]).strip()
        for package, deb in self.debs.items():
            with self.subTest(package=package):
                self.assertEqual(deb.name, f"{package}_{VERSION}_{arch}.deb")
                self.assertEqual(control_field(deb, "Version"), VERSION)
                self.assertEqual(control_field(deb, "Architecture"), arch)
        self.assertEqual(self.contents(APP_PACKAGE), APP_FILES)
        self.assertEqual(self.contents(SIM_PACKAGE), SIM_FILES)
        # The application package keeps the folder the vendor's bitfile goes into.
        listing = checked(["dpkg-deb", "--contents", self.debs[APP_PACKAGE]])
        self.assertIn("./usr/lib/velkor-license-updater/resources/", listing)

    def test_executables_find_the_library_through_their_run_path(self):
        for exe in (self.cli, self.app):
            with self.subTest(exe=exe.name):
                dynamic = checked(["readelf", "-d", exe])
                self.assertRegex(dynamic, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib\]")
                resolved = checked(["ldd", exe], env=clean_env())
                self.assertEqual(re.findall(r"^\s*(\S+) => not found", resolved, re.M), [])
                frontpanel = re.search(r"^\s*libokFrontPanel\.so => (\S+)", resolved, re.M).group(1)
                self.assertEqual(os.path.realpath(frontpanel), str(self.data / "usr/lib/libokFrontPanel.so"))

    def test_declared_dependencies_cover_the_linked_libraries(self):
        depends = package_names(control_field(self.debs[APP_PACKAGE], "Depends"))
        names = {name for clause in depends for name, *_ in clause}
        # Every library the executables link directly, but FrontPanel, comes with a
        # declared package.
        for exe in (self.cli, self.app):
            direct = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", checked(["readelf", "-d", exe])))
            found = dict(re.findall(r"^\s*(\S+) => (/\S+)", checked(["ldd", exe], env=clean_env()), re.M))
            self.assertIn("libokFrontPanel.so", direct)
            for library in sorted(direct - {"libokFrontPanel.so"}):
                with self.subTest(exe=exe.name, library=library):
                    self.assertIn(owning_package(found[library]), names)
        for wanted in ("libgtk-3-0", "libfmt9", "libbrotli1"):
            self.assertIn(wanted, names)
        self.assertTrue(any(n.startswith("libwebkit2gtk-4.") for n in names), names)
        self.assertFalse([n for n in names if "frontpanel" in n.lower() or n == SIM_PACKAGE], names)
        self.assertEqual(control_field(self.debs[APP_PACKAGE], "Suggests"), SIM_PACKAGE)

        # Each package's dependencies are met on this machine, as dpkg would require.
        for package, deb in self.debs.items():
            for clause in package_names(control_field(deb, "Depends")):
                with self.subTest(package=package, clause=clause):
                    self.assertTrue(any(installed_satisfies(*alt) for alt in clause))

    def test_installed_cli_lists_the_default_boards(self):
        result = run([self.cli, "list"], env=clean_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, result.stdout)
        self.assertRegex(lines[1], r"^UVIX One\s+1A2B\s+2140000A1B\s")
        self.assertRegex(lines[2], r"^UVIX Core\s+3C4D\s+2140000C2D\s")
        self.assertEqual(checked([self.cli, "--version"], env=clean_env()).strip(), f"uvix-license {VERSION}")

    def test_installed_cli_programs_and_reads_back_from_the_installed_resources(self):
        work = pathlib.Path(self.tmp.name) / "session"
        work.mkdir()
        # A state file carries the written licence from the program run to the read run.
        config = work / "boards.json"
        config.write_text(json.dumps({
            "trace": str(work / "trace.log"), "state": str(work / "state.json"),
            "boards": [{"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"}]}))
        env = clean_env(FRONTPANEL_SIM_CONFIG=str(config))
        license_file = work / "license.hex"
        license_file.write_text(LICENSE)

        program = run([self.cli, "program", license_file, "2140000A1B"], env=env)
        self.assertEqual((program.returncode, program.stdout, program.stderr),
                         (0, "License upload successfully\n", ""))
        read = run([self.cli, "read", "2140000A1B"], env=env)
        self.assertEqual((read.returncode, read.stdout), (0, LICENSE + "\n"), read.stderr)

        bitfile = self.resources.resolve() / "zr7310a75.bit"
        configures = re.findall(r'ConfigureFPGA "(.*)" -> (-?\d+)', (work / "trace.log").read_text())
        self.assertEqual(len(configures), 2)
        self.assertEqual(set(configures), {(str(bitfile), "0")})

    def test_installed_app_loads_and_needs_only_a_display(self):
        env = clean_env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        result = run([self.app], env=env)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith("Failed to initialize gtk backend!"), result.stderr)

    def test_desktop_entry_and_metainfo_validate(self):
        share = self.data / "usr/share"
        desktop = share / f"applications/{APP_ID}.desktop"
        metainfo = share / f"metainfo/{APP_ID}.metainfo.xml"
        checked(["desktop-file-validate", desktop])
        checked(["appstreamcli", "validate", "--no-net", metainfo])
        checked(["appstreamcli", "validate-tree", "--no-net", self.data])

        entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
        self.assertEqual(entry["Name"], "Velkor License Updater")
        self.assertTrue((self.data / "usr/bin" / entry["Exec"]).is_file(), entry["Exec"])
        self.assertEqual(entry["Icon"], APP_ID)
        text = metainfo.read_text()
        self.assertIn(f"<id>{APP_ID}</id>", text)
        self.assertIn(f'<launchable type="desktop-id">{desktop.name}</launchable>', text)
        self.assertRegex(text, rf'<release version="{re.escape(VERSION)}"')

    def test_icons_show_the_mark_at_every_size(self):
        for size in ICON_SIZES:
            icon = self.data / f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"
            with self.subTest(size=size):
                self.assertEqual(png_header(icon), (size, size, 8, 6))  # 8-bit RGBA
                # A point inside the left arm of the V, wherever the size puts it.
                x, y = size * 170 // 512, size * 200 // 512
                arm = f"p{{{x},{y}}}"
                stats = checked(["/usr/bin/convert", icon, "-format",
                                 f"%[fx:p{{0,0}}.a] %[fx:maxima.a] %[fx:mean.a] "
                                 f"%[fx:{arm}.a] %[fx:round(255*{arm}.r)] %[fx:round(255*{arm}.g)] "
                                 f"%[fx:round(255*{arm}.b)]", "info:"]).split()
                corner, peak, mean, arm_alpha = map(float, stats[:4])
                self.assertEqual((corner, peak, arm_alpha), (0.0, 1.0, 1.0))
                self.assertTrue(0.15 < mean < 0.85, mean)
                for got, want in zip(map(int, stats[4:]), BRAND):
                    self.assertAlmostEqual(got, want, delta=2)


if __name__ == "__main__":
    unittest.main()
