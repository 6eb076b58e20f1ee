"""The Debian packages as a user gets them: built by cpack into a temporary folder,
extracted with dpkg -x into <tmp>/data, and the installed programs run from there on the
simulated boards, finding their library and resources the way an installed copy does.
Their Depends are checked against the library versions of the four releases they must
install on, each pocket a user may have (releases.json, beside this file).

Run with /usr/bin/python3; VELKOR_CPACK names cpack, VELKOR_CPACK_CONFIG the build
tree's CPackConfig.cmake and VELKOR_CXX the compiler that built it.
"""

import gzip
import json
import os
import pathlib
import platform
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

APP_ID = "io.velkor.license-updater"
CLI_ID = "io.velkor.uvix-license"
CLI_PACKAGE = "uvix-license"
APP_PACKAGE = "velkor-license-updater"
SIM_PACKAGE = "velkor-license-updater-sim"
RELEASES = pathlib.Path(__file__).resolve().parent / "releases.json"
CHANGELOG = pathlib.Path(__file__).resolve().parents[2] / "packaging/changelog"
ICON_SIZES = [16, 32, 48, 64, 128, 256, 512]
BRAND = (0xBA, 0x9C, 0x5A)
UDEV_RULE = (
    os.environ.get("VELKOR_UDEV_RULES_DIR", "/lib/udev/rules.d").lstrip("/") + "/70-velkor-license-updater.rules"
)
MAN_PAGES = ["velkor-license-updater.1", "uvix-license.1"]

# What each package installs, and nothing more.
CLI_FILES = {
    "usr/bin/uvix-license",
    f"usr/share/metainfo/{CLI_ID}.metainfo.xml",
    "usr/share/man/man1/uvix-license.1.gz",
    "usr/share/bash-completion/completions/uvix-license",
    UDEV_RULE,
    f"usr/share/doc/{CLI_PACKAGE}/copyright",
    f"usr/share/doc/{CLI_PACKAGE}/changelog.Debian.gz",
}
APP_FILES = {
    "usr/bin/velkor-license-updater",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    *(f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES),
    "usr/share/man/man1/velkor-license-updater.1.gz",
    f"usr/share/doc/{APP_PACKAGE}/copyright",
    f"usr/share/doc/{APP_PACKAGE}/changelog.Debian.gz",
}
# The files that the 0.1.3 application package held and uvix-license holds now.
MOVED_FILES = CLI_FILES - {
    f"usr/share/metainfo/{CLI_ID}.metainfo.xml",
    f"usr/share/doc/{CLI_PACKAGE}/copyright",
    f"usr/share/doc/{CLI_PACKAGE}/changelog.Debian.gz",
}
# The newest interface each symbol version family may need: glibc 2.35 and the
# libstdc++ of GCC 12, as Ubuntu 22.04 ships them.
SYMBOL_VERSION_LIMITS = {"GLIBC": (2, 35), "GLIBCXX": (3, 4, 30), "CXXABI": (1, 3, 13)}
# What the command-line package may never pull in.
DESKTOP_LIBRARIES = re.compile(r"^lib(gtk|gdk|webkit|javascriptcore|soup|gudev|brotli|cairo|pango|atk)")
SIM_FILES = {
    "usr/lib/libokFrontPanel.so",
    "usr/lib/velkor-license-updater/resources/zr7310a75.bit",
    f"usr/share/doc/{SIM_PACKAGE}/copyright",
    f"usr/share/doc/{SIM_PACKAGE}/changelog.Debian.gz",
    f"usr/share/lintian/overrides/{SIM_PACKAGE}",
}
# The only lintian tags overridden, both because the vendor fixes the library's name.
LINTIAN_OVERRIDES = {
    f"{SIM_PACKAGE}: package-name-doesnt-match-sonames libokFrontPanel",
    f"{SIM_PACKAGE}: shared-library-lacks-version usr/lib/libokFrontPanel.so libokFrontPanel.so",
}

# A licence record that differs from the boards' default area of zeros.
LICENSE = "".join(f"{(i * 11 + 5) % 256:02x}" for i in range(528))


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kwargs)


def checked(args, **kwargs):
    result = run(args, **kwargs)
    if result.returncode != 0:
        raise AssertionError(
            f"{' '.join(map(str, args))} exited {result.returncode}:\n" f"{result.stdout}{result.stderr}"
        )
    return result.stdout


def clean_env(**extra):
    """The caller's environment without anything that would point the programs at the
    build tree or change their resource directory."""
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in {"LD_LIBRARY_PATH", "LD_PRELOAD", "FRONTPANEL_SIM_CONFIG", "APPDIR", "APPIMAGE"}
    }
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


def version_satisfies(installed, op, version):
    if not op:
        return True
    dpkg_op = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}[op]
    return run(["dpkg", "--compare-versions", installed, dpkg_op, version]).returncode == 0


def installed_satisfies(name, op, version):
    query = run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", name])
    status, _, installed = query.stdout.partition(" ")
    if query.returncode != 0 or status != "installed":
        return False
    return version_satisfies(installed, op, version)


def release_satisfies(packages, name, op, version):
    """Whether a pocket's table of packages meets one alternative of a Depends: the name
    is a package there, or a versioned Provides of one (for a versioned relation); None
    when the table holds the name with a version that could not be read."""
    entry = packages.get(name)
    if entry is None:
        return False
    if entry.get("version") is None:
        if entry.get("provided_by") and "source" not in entry:
            return not op  # an unversioned Provides meets no versioned relation
        return None
    return version_satisfies(entry["version"], op, version)


def unmet_depends(debs, pocket):
    """Of each package, the Depends clauses (those not met by a package of this build) the
    pocket does not meet, and those it may or may not meet (a version not read):
    {package: (unmet, unknown)}."""
    found = {}
    for package, deb in debs.items():
        unmet, unknown = [], []
        for clause in package_names(control_field(deb, "Depends")):
            if any(name in debs for name, *_ in clause):
                continue
            answers = [release_satisfies(pocket["packages"], *alt) for alt in clause]
            if True in answers:
                continue
            (unknown if None in answers else unmet).append(clause)
        found[package] = (unmet, unknown)
    return found


def host_release():
    """This machine's release as releases.json's built_on names it: "debian 12"."""
    fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', pathlib.Path("/etc/os-release").read_text(), re.M))
    return f"{fields.get('ID', '')} {fields.get('VERSION_ID', '')}"


def target_releases(table):
    """The releases the packages built here are made for: every release of the table,
    but what built_on says for this machine's release."""
    return table["built_on"].get(host_release(), sorted(table["releases"]))


def symbol_versions(exe):
    """The versions of glibc's and libstdc++'s interfaces that the executable needs, by
    family: {"GLIBC": {(2, 34), ...}, ...}."""
    needed = {}
    for family, numbers in re.findall(r"\((GLIBC|GLIBCXX|CXXABI)_([0-9.]+)\)", checked(["objdump", "-T", exe])):
        needed.setdefault(family, set()).add(tuple(map(int, numbers.split("."))))
    return needed


def c_runtime_has_cf_protection():
    """Whether the C library's start files, which every program links, carry the x86
    control-flow protection property (IBT and SHSTK)."""
    start = checked([os.environ.get("VELKOR_CXX", "c++"), "-print-file-name=Scrt1.o"]).strip()
    return re.search(r"x86 feature: IBT, SHSTK", checked(["readelf", "-n", start])) is not None


def functions_with_landing_pads(elf):
    """(functions, those whose first instruction is endbr64): the functions as the
    unwind table's entries give them, stripped or not."""
    frames = checked(["readelf", "--debug-dump=frames", elf])
    starts = {int(a, 16) for a in re.findall(r" FDE cie=\S+ pc=([0-9a-f]+)\.\.", frames)}
    code = checked(["objdump", "-d", "--no-show-raw-insn", elf])
    pads = {int(a, 16) for a in re.findall(r"^\s*([0-9a-f]+):\s+endbr64", code, re.M)}
    return len(starts), len(starts & pads)


def changelog_entries():
    """(version, date as YYYY-MM-DD) of every changelog entry, newest first, as dpkg reads them."""
    text = checked(["dpkg-parsechangelog", "-l", CHANGELOG, "--all", "--format", "rfc822"])
    entries = []
    for paragraph in filter(None, text.split("\n\n")):
        fields = dict(re.findall(r"^(\w[\w-]*): (.*)$", paragraph, re.M))
        if "Version" in fields:
            date = checked(["date", "-u", "-d", fields["Date"], "+%Y-%m-%d"]).strip()
            entries.append((fields["Version"], date))
    return entries


def upstream(version):
    """A Debian version without its epoch and revision: the program's own version."""
    return re.sub(r"-[^-]*$", "", re.sub(r"^[0-9]+:", "", version))


def program_releases():
    """(program version, date) of every program release, newest first: the changelog
    entries of one program version (its packagings) are one release, of the oldest date."""
    releases = []
    for version, date in changelog_entries():
        if releases and releases[-1][0] == upstream(version):
            releases[-1] = (releases[-1][0], date)
        else:
            releases.append((upstream(version), date))
    return releases


# The packages' version, and the programs' own (the first without the Debian revision).
VERSION = changelog_entries()[0][0]
PROGRAM_VERSION = upstream(VERSION)


def man_sections(text):
    """A rendered manual page as {heading: [lines]}."""
    sections, current = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            current = sections.setdefault(line, [])
        elif current is not None:
            current.append(line)
    return sections


def complete(script, words, env):
    """COMPREPLY of the completion function that `script` registers for uvix-license,
    for a command line whose last word is being completed."""
    program = (
        'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
        'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; '
        "registration=$(complete -p uvix-license); fn=${registration#*-F }; fn=${fn%% *}; "
        '"$fn" uvix-license "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
        'printf "%s\\n" "${COMPREPLY[@]}"'
    )
    result = checked(["bash", "--norc", "--noprofile", "-c", program, "bash", script, *words], env=env)
    return sorted(filter(None, result.splitlines()))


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
        # As a builder whose umask lets the group write (a login user's on Debian 13):
        # the packages' modes must not follow it.
        checked(
            [
                os.environ["VELKOR_CPACK"],
                "-G",
                "DEB",
                "--config",
                os.environ["VELKOR_CPACK_CONFIG"],
                "-B",
                root / "out",
            ],
            umask=0o002,
        )
        cls.debs = {control_field(deb, "Package"): deb for deb in (root / "out").glob("*.deb")}
        # The resource-directory rule knows a package extracted into a folder named data.
        cls.data = root / "data"
        for deb in cls.debs.values():
            checked(["dpkg", "-x", deb, cls.data])
        # The command-line package installed alone, without the simulator.
        cls.alone = root / "alone/data"
        if CLI_PACKAGE in cls.debs:
            cls.alone.mkdir(parents=True)
            checked(["dpkg", "-x", cls.debs[CLI_PACKAGE], cls.alone])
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

    def test_three_packages_with_their_own_files(self):
        self.assertEqual(set(self.debs), {CLI_PACKAGE, APP_PACKAGE, SIM_PACKAGE})
        arch = checked(["dpkg", "--print-architecture"]).strip()
        for package, deb in self.debs.items():
            with self.subTest(package=package):
                self.assertEqual(deb.name, f"{package}_{VERSION}_{arch}.deb")
                self.assertEqual(control_field(deb, "Version"), VERSION)
                self.assertEqual(control_field(deb, "Architecture"), arch)
        self.assertEqual(self.contents(CLI_PACKAGE), CLI_FILES)
        self.assertEqual(self.contents(APP_PACKAGE), APP_FILES)
        self.assertEqual(self.contents(SIM_PACKAGE), SIM_FILES)
        # The command-line package keeps the folder the vendor's bitfile goes into.
        listing = checked(["dpkg-deb", "--contents", self.debs[CLI_PACKAGE]])
        self.assertIn("./usr/lib/velkor-license-updater/resources/", listing)

    def test_modes_are_the_standard_ones(self):
        for package, deb in self.debs.items():
            with self.subTest(package=package):
                modes = {}
                for line in checked(["dpkg-deb", "--contents", deb]).splitlines():
                    mode, *_, name = line.split(None, 5)
                    if name != "./":  # the archive's root, which one repacked package lists
                        modes[name.split(" -> ")[0].removeprefix("./")] = mode
                executables = {name for name, mode in modes.items() if mode == "-rwxr-xr-x"}
                self.assertEqual(
                    executables, {name for name in modes if name.startswith("usr/bin/") and name != "usr/bin/"}
                )
                odd = {
                    name: mode
                    for name, mode in modes.items()
                    if mode not in {"drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x", "lrwxrwxrwx"}
                    or (mode[0] == "d") != name.endswith("/")
                }
                self.assertEqual(odd, {})

    def test_files_that_moved_from_the_application_package_are_taken_over(self):
        # Up to the package 0.1.3 the application's package held the command, its manual page and
        # completion and the udev rule: an upgrade replaces that package's copies.
        self.assertTrue(MOVED_FILES <= self.contents(CLI_PACKAGE))
        for field in ("Replaces", "Breaks"):
            with self.subTest(field=field):
                self.assertEqual(
                    package_names(control_field(self.debs[CLI_PACKAGE], field)), [[(APP_PACKAGE, "<<", "0.1.3-1~")]]
                )
        self.assertFalse(self.contents(APP_PACKAGE) & self.contents(CLI_PACKAGE))

    def test_upgrade_from_the_0_1_3_packages(self):
        """The first, native 0.1.3 packages (from VELKOR_UPGRADE_FROM, a folder of their
        .deb files, built from the 0.1.3 tree with make package) installed in a scratch
        root with dpkg --root, then these three over them: uvix-license takes the moved
        files over, and purging all three leaves nothing."""
        old = os.environ.get("VELKOR_UPGRADE_FROM")
        if not old:
            self.skipTest("VELKOR_UPGRADE_FROM names no folder of the 0.1.3 packages")
        old_debs = sorted(pathlib.Path(old).glob("*_0.1.3_*.deb"))
        self.assertEqual({control_field(deb, "Package") for deb in old_debs}, {APP_PACKAGE, SIM_PACKAGE})
        root = pathlib.Path(self.tmp.name) / "upgrade-root"
        for folder in ("updates", "info", "triggers"):
            (root / "var/lib/dpkg" / folder).mkdir(parents=True)
        for name in ("status", "available"):
            (root / "var/lib/dpkg" / name).touch()
        # The libraries are not in the scratch root. Scripts run outside it, with DPKG_ROOT
        # set; 0.1.3's postinst does not look at DPKG_ROOT, so it runs only where no udev
        # of this machine would hear it.
        dpkg = ["dpkg", f"--root={root}", "--force-depends", "--force-script-chrootless", "--auto-deconfigure"]
        checked([*dpkg, "--unpack" if pathlib.Path("/run/udev").exists() else "--install", *old_debs])
        checked([*dpkg, "--install", *self.debs.values()])
        status = checked(
            ["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f=${Package} ${Version} " "${db:Status-Status}\n"]
        ).splitlines()
        self.assertEqual(sorted(status), [f"{p} {VERSION} installed" for p in sorted(self.debs)])
        for path in sorted(MOVED_FILES):
            with self.subTest(path=path):
                self.assertTrue((root / path).is_file())
                owner = checked(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-S", "/" + path])
                self.assertEqual(owner.split(":")[0], CLI_PACKAGE)
        checked([*dpkg, "--purge", *self.debs])
        left = [
            str(p.relative_to(root))
            for p in root.rglob("*")
            if not p.is_dir() and not str(p.relative_to(root)).startswith("var/lib/dpkg/")
        ]
        self.assertEqual(left, [])

    def test_executables_load_the_library_beside_their_folder(self):
        for exe in (self.cli, self.app):
            with self.subTest(exe=exe.name):
                dynamic = checked(["readelf", "-d", exe])
                # Nothing links the FrontPanel library: it is loaded at run time.
                self.assertNotIn("libokFrontPanel", dynamic)
                self.assertNotRegex(dynamic, r"\((RUNPATH|RPATH)\)")
                resolved = checked(["ldd", exe], env=clean_env())
                self.assertEqual(re.findall(r"^\s*(\S+) => not found", resolved, re.M), [])
        # The library beside the executable's folder: the simulator's, in <data>/usr/lib.
        result = run([self.cli, "list", "--verbose"], env=clean_env(G_MESSAGES_DEBUG="uvix"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"FrontPanel library: {self.data}/usr/lib/libokFrontPanel.so\n", result.stderr)

    def test_programs_are_hardened_and_carry_no_compiler_notes(self):
        # Built with Debian's hardening flags: hardening-check fails on a program without
        # stack protector, fortified functions, immediate binding or the control-flow
        # protection property. The linker gives a program that property only when every
        # object it links has it, the C library's start files too, and Debian 12's have
        # not: there the check leaves the property out, and the programs' own code must
        # show -fcf-protection by its landing pads instead.
        whole = c_runtime_has_cf_protection()
        options = [] if whole else ["--nocfprotection"]
        # Newer hardening-checks also ask for AArch64's branch protection (BTI and PAC) of
        # every program, which no program of another architecture can have.
        if platform.machine() != "aarch64" and "--nobranchprotection" in run(["hardening-check", "--help"]).stdout:
            options.append("--nobranchprotection")
        for elf in (self.cli, self.app, self.data / "usr/lib/libokFrontPanel.so"):
            with self.subTest(program=elf.name, check="hardening-check"):
                report = run(["hardening-check", *options, elf])
                self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
            if not whole:
                with self.subTest(program=elf.name, check="landing pads"):
                    functions, marked = functions_with_landing_pads(elf)
                    self.assertGreater(functions, 100)
                    # Compiled without the flag, no function starts with one; with it,
                    # each that may be called through a pointer does (about half here).
                    self.assertGreaterEqual(marked * 4, functions, f"{marked} of {functions} functions")
            # The compilers' notes are stripped (lintian: binary-has-unneeded-section).
            with self.subTest(program=elf.name, check="sections"):
                sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", checked(["readelf", "-W", "-S", elf]), re.M)
                self.assertIn(".text", sections)
                self.assertNotIn(".comment", sections)

    def test_cli_package_alone_says_the_library_is_missing(self):
        cli = self.alone / "usr/bin/uvix-license"
        found = run(["/usr/bin/python3", "-c", "import ctypes; ctypes.CDLL('libokFrontPanel.so')"], env=clean_env())
        if found.returncode == 0:
            self.skipTest("this system has a libokFrontPanel.so on its library path")
        folder = self.alone / "usr/lib"
        notice = [
            "The FrontPanel library (libokFrontPanel.so) is not installed.",
            f"Looked in {folder}, then in the system's library path.",
            f"Put the board vendor's libokFrontPanel.so in {folder} (or install velkor-license-updater-sim "
            'to try the tool on simulated boards): see "Using it with real boards" in the README.',
        ]
        for command in (["list"], ["read", "2140000A1B"], ["list", "--json"]):
            with self.subTest(command=command):
                result = run([cli, *command], env=clean_env())
                self.assertEqual(result.returncode, 3)
                self.assertEqual(result.stderr.splitlines(), notice)
                # With --json the same failure is also the one JSON object on standard output.
                if "--json" in command:
                    self.assertEqual(
                        json.loads(result.stdout), {"error": {"exit_status": 3, "message": "\n".join(notice)}}
                    )
                else:
                    self.assertEqual(result.stdout, "")
        self.assertEqual(checked([cli, "--version"], env=clean_env()), f"uvix-license {PROGRAM_VERSION}\n")
        self.assertIn("Usage:", checked([cli, "--help"], env=clean_env()))

    def test_declared_dependencies_cover_the_linked_libraries(self):
        depends = {package: package_names(control_field(deb, "Depends")) for package, deb in self.debs.items()}
        names = {package: {name for clause in clauses for name, *_ in clause} for package, clauses in depends.items()}
        # Every library the executables link directly comes with a declared package of
        # the executable's own package.
        for exe, package in ((self.cli, CLI_PACKAGE), (self.app, APP_PACKAGE)):
            direct = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", checked(["readelf", "-d", exe])))
            found = dict(re.findall(r"^\s*(\S+) => (/\S+)", checked(["ldd", exe], env=clean_env()), re.M))
            for library in sorted(direct):
                with self.subTest(exe=exe.name, library=library):
                    self.assertIn(owning_package(found[library]), names[package])
        # Debian 13 names some of them with "t64".
        base = {package: {n.removesuffix("t64") for n in found} for package, found in names.items()}
        for wanted in ("libgtk-3-0", "libbrotli1", "libwebkit2gtk-4.1-0", "libglib2.0-0"):
            self.assertIn(wanted, base[APP_PACKAGE])
        # The application takes the command-line package of its own version.
        self.assertIn([(CLI_PACKAGE, "=", VERSION)], depends[APP_PACKAGE])
        # The command-line tool needs GLib and the C and C++ runtimes, nothing of a desktop.
        self.assertIn("libglib2.0-0", base[CLI_PACKAGE])
        self.assertEqual([n for n in names[CLI_PACKAGE] if DESKTOP_LIBRARIES.match(n)], [])
        for package in self.debs:
            with self.subTest(package=package):
                # {fmt} is built in; no package of the FrontPanel library exists to depend on.
                self.assertFalse([n for n in names[package] if n.startswith("libfmt")], names[package])
                self.assertFalse([n for n in names[package] if "frontpanel" in n.lower() or n == SIM_PACKAGE])
        for package in (CLI_PACKAGE, APP_PACKAGE):
            self.assertEqual(control_field(self.debs[package], "Suggests"), SIM_PACKAGE)

        # Each package's dependencies are met on this machine, as dpkg would require; the
        # packages of this build are met by this build.
        built = {package: VERSION for package in self.debs}
        for package, clauses in depends.items():
            for clause in clauses:
                with self.subTest(package=package, clause=clause):
                    self.assertTrue(
                        any(
                            version_satisfies(built[name], op, version)
                            if name in built
                            else installed_satisfies(name, op, version)
                            for name, op, version in clause
                        )
                    )

    def test_depends_are_met_by_each_release(self):
        """Every Depends entry that is not a package of this build names a package (or a
        versioned Provides) of each release and pocket the packages are made for (built on
        Debian 12: Debian 12 and 13, Ubuntu 22.04 and 24.04 with and without their
        updates), in a version that pocket has; but for the packages a pocket names as not
        installable from it alone, which must then miss an entry there."""
        table = json.loads(RELEASES.read_text())
        pockets = table["releases"]
        ubuntu = {f"Ubuntu {r} {p}" for r in ("22.04", "24.04") for p in ("release", "updates")}
        self.assertEqual(set(pockets), {"Debian 12", "Debian 13"} | ubuntu)
        self.assertEqual(table["built_on"]["debian 12"], sorted(pockets))
        for pocket_name, pocket in pockets.items():
            self.assertTrue(pocket["source"])
            for name, entry in pocket["packages"].items():
                self.assertTrue(entry.get("source", pocket["source"]))
                # A versioned Provides gives the provider's own version: the provider's value
                # is the one a Depends on the provided name meets.
                if entry.get("provided_by") and entry.get("version") is not None:
                    provider = pocket["packages"].get(entry["provided_by"], {})
                    self.assertEqual(
                        entry["version"],
                        provider.get("version"),
                        f"{pocket_name}: {name} is provided by {entry['provided_by']}, at another version",
                    )
        not_checked = []
        for name in target_releases(table):
            pocket = pockets[name]
            for package, (unmet, unknown) in unmet_depends(self.debs, pocket).items():
                with self.subTest(package=package, pocket=name):
                    if package in pocket.get("not_installable", {}):
                        self.assertTrue(unmet, f"{package} installs from {name} alone: the README says it does not")
                    else:
                        self.assertEqual(unmet, [], f"{name} has no {unmet}")
                not_checked += [f"{name}: {package} {clause}" for clause in unknown]
        if not_checked:
            print("\nDepends not checked (a version not read):\n  " + "\n  ".join(not_checked), file=sys.stderr)

    def test_symbol_versions_within_ubuntu_22_04(self):
        if "Ubuntu 22.04 release" not in target_releases(json.loads(RELEASES.read_text())):
            self.skipTest(f"packages built on {host_release()} are not made for Ubuntu 22.04")
        for exe in (self.cli, self.app, self.data / "usr/lib/libokFrontPanel.so"):
            for family, versions in symbol_versions(exe).items():
                with self.subTest(exe=exe.name, family=family):
                    self.assertLessEqual(max(versions), SYMBOL_VERSION_LIMITS[family])

    def test_installed_cli_lists_the_default_boards(self):
        result = run([self.cli, "list"], env=clean_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, result.stdout)
        self.assertRegex(lines[1], r"^UVIX One\s+1A2B\s+2140000A1B\s")
        self.assertRegex(lines[2], r"^UVIX Core\s+3C4D\s+2140000C2D\s")
        self.assertEqual(checked([self.cli, "--version"], env=clean_env()).strip(), f"uvix-license {PROGRAM_VERSION}")

    def test_installed_cli_programs_and_reads_back_from_the_installed_resources(self):
        work = pathlib.Path(self.tmp.name) / "session"
        work.mkdir()
        # A state file carries the written licence from the program run to the read run.
        config = work / "boards.json"
        config.write_text(
            json.dumps(
                {
                    "trace": str(work / "trace.log"),
                    "state": str(work / "state.json"),
                    "boards": [{"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"}],
                }
            )
        )
        # The backups and the history go to a state folder of the test's own, the boards'
        # lock files to a folder of its own.
        (work / "locks").mkdir()
        env = clean_env(
            FRONTPANEL_SIM_CONFIG=str(config),
            XDG_STATE_HOME=str(work / "state"),
            VELKOR_LOCK_FOLDER=str(work / "locks"),
        )
        license_file = work / "license.hex"
        license_file.write_text(LICENSE)

        program = run([self.cli, "program", license_file, "2140000A1B"], env=env)
        self.assertEqual((program.returncode, program.stdout), (0, "License upload successfully\n"), program.stderr)
        backup = re.fullmatch(r"Backup kept: (1A2B-\S+\.hex)\n", program.stderr)
        self.assertTrue(backup, program.stderr)
        backups = work / "state/velkor-license-updater/backups"
        self.assertEqual((backups / backup[1]).read_text(), "0" * 1056)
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
        cli_metainfo = share / f"metainfo/{CLI_ID}.metainfo.xml"
        checked(["desktop-file-validate", desktop])
        for component in (metainfo, cli_metainfo):
            with self.subTest(metainfo=component.name):
                # Pedantic: nothing but infos.
                report = checked(["appstreamcli", "validate", "--no-net", "--pedantic", "--no-color", component])
                self.assertEqual(
                    [line for line in report.splitlines() if re.match(r"[A-Z]: ", line) and not line.startswith("I: ")],
                    [],
                    report,
                )
        checked(["appstreamcli", "validate-tree", "--no-net", self.data])
        # The developer as AppStream 1.0 names it (an id and a name), not the deprecated
        # developer_name.
        for component in (metainfo, cli_metainfo):
            with self.subTest(developer=component.name):
                tree = ElementTree.parse(component).getroot()
                self.assertIsNone(tree.find("developer_name"))
                developers = tree.findall("developer")
                self.assertEqual([(d.get("id"), d.findtext("name")) for d in developers], [("io.velkor", "Velkor")])
        # Each package's component names its own program, and the command-line package,
        # which holds the udev rule, the boards' USB devices.
        cli_text = cli_metainfo.read_text()
        self.assertIn('<component type="console-application">', cli_text)
        self.assertIn("<binary>uvix-license</binary>", cli_text)
        self.assertIn("<modalias>usb:v151Fp*</modalias>", cli_text)
        self.assertEqual(re.findall(r"<binary>(.*)</binary>", metainfo.read_text()), ["velkor-license-updater"])
        self.assertEqual(re.findall(r'<release version="([^"]+)" date="([^"]+)"', cli_text), program_releases())

        entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
        self.assertEqual(entry["Name"], "Velkor License Updater")
        self.assertTrue((self.data / "usr/bin" / entry["Exec"]).is_file(), entry["Exec"])
        self.assertEqual(entry["Icon"], APP_ID)
        text = metainfo.read_text()
        self.assertIn(f"<id>{APP_ID}</id>", text)
        self.assertIn(f'<launchable type="desktop-id">{desktop.name}</launchable>', text)
        # The releases are the program versions of the changelog's entries, newest first.
        releases = re.findall(r'<release version="([^"]+)" date="([^"]+)"', text)
        self.assertEqual(releases, program_releases())
        self.assertEqual(releases[0][0], PROGRAM_VERSION)
        # The 1000 x 800 window fits the display.
        self.assertEqual(
            sorted(
                re.findall(
                    r'<display_length compare="ge" side="(\w+)">(\d+)</display_length>',
                    text.split("<requires>")[1].split("</requires>")[0],
                )
            ),
            [("longest", "1000"), ("shortest", "800")],
        )

    def test_lintian_reports_nothing_but_the_vendor_name_overrides(self):
        for package, deb in self.debs.items():
            with self.subTest(package=package):
                result = run(["lintian", "--fail-on", "error,warning", deb])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual([line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)], [])
                # The overridden tags, listed (lintian then fails on them, so its status is not asked).
                shown = run(["lintian", "--show-overrides", deb]).stdout.splitlines()
                overridden = {line.removeprefix("O: ") for line in shown if line.startswith("O: ")}
                self.assertEqual(overridden, LINTIAN_OVERRIDES if package == SIM_PACKAGE else set())
        # Each override comes with its reason on the line above.
        lines = (self.data / f"usr/share/lintian/overrides/{SIM_PACKAGE}").read_text().splitlines()
        for i, line in enumerate(lines):
            if line and not line.startswith("#"):
                with self.subTest(override=line):
                    self.assertRegex(lines[i - 1] if i else "", r"^# \S.{20,}")

    def test_every_package_carries_the_changelog_and_a_machine_readable_copyright(self):
        for package in self.debs:
            doc = self.data / "usr/share/doc" / package
            with self.subTest(package=package):
                self.assertEqual(gzip.decompress((doc / "changelog.Debian.gz").read_bytes()), CHANGELOG.read_bytes())
                copyright_text = (doc / "copyright").read_text()
                self.assertTrue(
                    copyright_text.startswith(
                        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                    )
                )
                self.assertRegex(copyright_text, r"(?m)^Files: \*\nCopyright: .+\nLicense: \S+")
        # The simulator refreshes the library cache through dpkg's trigger, with no scripts.
        control = checked(["dpkg-deb", "--info", self.debs[SIM_PACKAGE]])
        self.assertNotRegex(control, r"\b(postinst|postrm|preinst|prerm)\b")
        sim_control = pathlib.Path(self.tmp.name) / "sim-control"
        checked(["dpkg-deb", "--control", self.debs[SIM_PACKAGE], sim_control])
        self.assertEqual((sim_control / "triggers").read_text().split(), ["activate-noawait", "ldconfig"])

    def test_manual_pages_are_compressed_and_render_without_warnings(self):
        for page in MAN_PAGES:
            path = self.data / "usr/share/man/man1" / f"{page}.gz"
            with self.subTest(page=page):
                header = path.read_bytes()[:10]
                # gzip -9n: no file name, no time stamp, best compression.
                self.assertEqual((header[:3], header[3], header[4:8], header[8]), (b"\x1f\x8b\x08", 0, b"\0" * 4, 2))
                result = run(["man", "--warnings", "-l", path], env=clean_env(MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                sections = man_sections(result.stdout)
                name = page.removesuffix(".1")
                # groff may justify the line: "name  -  what" on Debian 13.
                self.assertRegex(" ".join(sections["NAME"]), rf"^\s*{re.escape(name)}\s+-\s+\S")
                self.assertTrue({"SYNOPSIS", "DESCRIPTION", "FILES", "SEE ALSO"} <= set(sections), set(sections))
                self.assertLessEqual(max(map(len, result.stdout.splitlines())), 80)

    def test_cli_help_and_its_manual_page_name_the_same_commands_and_options(self):
        help_text = checked([self.cli, "--help"], env=clean_env())
        help_commands = set(re.findall(r"^\s+uvix-license ([a-z][a-z-]*)", help_text, re.M))
        help_options = set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", help_text))

        page = self.data / "usr/share/man/man1/uvix-license.1.gz"
        sections = man_sections(checked(["man", "-l", page], env=clean_env(MANWIDTH="80", LC_ALL="C.UTF-8")))
        # A section's entries are its lines at the first indent; their text is deeper.
        entries = {
            name: [line.strip() for line in lines if re.match(r"^ {7}\S", line)] for name, lines in sections.items()
        }
        page_commands = {entry.split()[0] for entry in entries["COMMANDS"]}
        page_options = {
            option for entry in entries["OPTIONS"] for option in re.findall(r"(?<![\w-])--?[a-z][a-z-]*", entry)
        }
        self.assertEqual(
            help_commands,
            {"list", "read", "program", "program-all", "watch", "restore", "history", "doctor", "install-udev-rule"},
        )
        self.assertEqual(page_commands, help_commands)
        self.assertEqual(page_options, help_options)

    def test_completion_offers_commands_options_files_and_serials(self):
        script = self.data / "usr/share/bash-completion/completions/uvix-license"
        work = pathlib.Path(self.tmp.name) / "completion"
        (work / "licences").mkdir(parents=True)
        (work / "licences/license_1A2B.hex").write_text(LICENSE)
        (work / "licences/notes.txt").write_text("")
        one_board = work / "one-board.json"
        one_board.write_text(
            json.dumps(
                {"boards": [{"serial": "2140000E5F", "device_serial": "0x5E6F", "capability_word": "0x08080000"}]}
            )
        )
        cli = str(self.cli)
        cases = [
            # words, simulated boards (None: the default pair), expected
            (
                [cli, ""],
                None,
                [
                    "doctor",
                    "history",
                    "install-udev-rule",
                    "list",
                    "program",
                    "program-all",
                    "read",
                    "restore",
                    "watch",
                ],
            ),
            ([cli, "re"], None, ["read", "restore"]),
            ([cli, "--"], None, ["--help", "--resources", "--verbose", "--version"]),
            ([cli, "list", "--"], None, ["--json", "--resources", "--serials", "--verbose"]),
            ([cli, "doctor", "--"], None, ["--json", "--resources", "--verbose"]),
            ([cli, "read", "-"], None, ["--json", "--output", "--progress=json", "--resources", "--verbose"]),
            (
                [cli, "program", "-"],
                None,
                ["--force", "--json", "--progress=json", "--resources", "--rewrite", "--sha256", "--verbose"],
            ),
            (
                [cli, "program-all", "-"],
                None,
                ["--checksums", "--dry-run", "--jobs", "--json", "--resources", "--rewrite", "--verbose"],
            ),
            ([cli, "watch", "-"], None, ["--checksums", "--json", "--resources", "--rewrite", "--verbose"]),
            ([cli, "program-all", f"{work}/licences/license_1A2B.hex", f"{work}/lic"], None, [f"{work}/licences"]),
            ([cli, "history", "-"], None, ["--csv", "--json", "--resources", "--verbose"]),
            ([cli, "restore", ""], one_board, ["2140000E5F"]),
            ([cli, "read", ""], None, ["2140000A1B", "2140000C2D"]),
            ([cli, "read", "2140000C"], None, ["2140000C2D"]),
            ([cli, "read", ""], one_board, ["2140000E5F"]),
            ([cli, "--resources", str(self.resources), "read", ""], one_board, ["2140000E5F"]),
            ([cli, "program", f"{work}/licences/lic"], None, [f"{work}/licences/license_1A2B.hex"]),
            ([cli, "program", "license.hex", ""], one_board, ["2140000E5F"]),
            ([cli, "read", "--output", f"{work}/licences/n"], None, [f"{work}/licences/notes.txt"]),
            ([cli, "--resources", f"{work}/lic"], None, [f"{work}/licences"]),
            ([cli, "read", "2140000A1B", ""], None, []),
            ([cli, "list", ""], None, []),
            ([cli, "--help", ""], None, []),
            # No boards answer when the program cannot run: nothing, and no error.
            ([str(work / "no-such-program"), "read", ""], None, []),
        ]
        for words, boards, expected in cases:
            with self.subTest(words=words[1:], boards=boards and boards.name):
                env = clean_env(**({"FRONTPANEL_SIM_CONFIG": str(boards)} if boards else {}))
                self.assertEqual(complete(script, words, env), expected)

    def test_udev_rule_lets_the_seat_user_open_the_vendor_devices(self):
        rule = self.data / UDEV_RULE
        number = int(rule.name.split("-")[0])
        self.assertLess(number, 73)  # 73-seat-late.rules applies the uaccess tag
        # The rules folder of this system's udev, where its trigger and rules live.
        udev_files = run(["dpkg", "-L", "udev"])
        if udev_files.returncode == 0:
            self.assertIn("/" + str(pathlib.PurePath(UDEV_RULE).parent), udev_files.stdout.splitlines())

        rules = [line for line in rule.read_text().splitlines() if line.strip() and not line.startswith("#")]
        self.assertEqual(len(rules), 1, rules)
        keys = dict(re.findall(r'([A-Z]+(?:\{\w+\})?)\s*[=!+]=?\s*"([^"]*)"', rules[0]))
        self.assertEqual(
            keys, {"SUBSYSTEM": "usb", "ENV{DEVTYPE}": "usb_device", "ATTR{idVendor}": "151f", "TAG": "uaccess"}
        )
        self.assertIn('TAG+="uaccess"', rules[0])
        self.assertNotRegex(rules[0], r"MODE|GROUP|OWNER")

        verify = run(["udevadm", "verify", "--help"]) if shutil.which("udevadm") else None
        if verify is not None and verify.returncode == 0:
            checked(["udevadm", "verify", rule])

        # On install the rule reaches boards already attached (the script comes with the
        # rule, in the command-line package); where udev does not run, it does nothing
        # and succeeds.
        control = pathlib.Path(self.tmp.name) / "app-control"
        checked(["dpkg-deb", "--control", self.debs[CLI_PACKAGE], control])
        postinst = control / "postinst"
        self.assertTrue(os.access(postinst, os.X_OK))
        text = postinst.read_text()
        self.assertIn("udevadm trigger --action=change --subsystem-match=usb --attr-match=idVendor=151f", text)
        if not pathlib.Path("/run/udev").exists():
            self.assertEqual(run(["sh", postinst, "configure"]).returncode, 0)

    def test_icons_show_the_mark_at_every_size(self):
        for size in ICON_SIZES:
            icon = self.data / f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"
            with self.subTest(size=size):
                self.assertEqual(png_header(icon), (size, size, 8, 6))  # 8-bit RGBA
                # A point inside the left arm of the V, wherever the size puts it.
                x, y = size * 170 // 512, size * 200 // 512
                arm = f"p{{{x},{y}}}"
                stats = checked(
                    [
                        "/usr/bin/convert",
                        icon,
                        "-format",
                        f"%[fx:p{{0,0}}.a] %[fx:maxima.a] %[fx:mean.a] "
                        f"%[fx:{arm}.a] %[fx:round(255*{arm}.r)] %[fx:round(255*{arm}.g)] "
                        f"%[fx:round(255*{arm}.b)]",
                        "info:",
                    ]
                ).split()
                corner, peak, mean, arm_alpha = map(float, stats[:4])
                self.assertEqual((corner, peak, arm_alpha), (0.0, 1.0, 1.0))
                self.assertTrue(0.15 < mean < 0.85, mean)
                for got, want in zip(map(int, stats[4:]), BRAND):
                    self.assertAlmostEqual(got, want, delta=2)


if __name__ == "__main__":
    unittest.main()
