#!/usr/bin/python3
"""Builds the AppImage of the tool from a built tree, on Debian 12 or later, offline.

    appimage/bundle.py --build target/release --runtime RUNTIME --apprun APPRUN
                       [--frontpanel-library LIB --fpga-file BIT] OUT_DIR

writes OUT_DIR/velkor-license-updater-simulated_VERSION_amd64.AppImage, or with the
vendor's files OUT_DIR/velkor-license-updater_VERSION_amd64.AppImage.

The AppDir (target/release/appimage/AppDir) is the installed copy of the programs under
usr/ (cmake --install, prefix /usr), with the simulated FrontPanel library and its
stand-in FPGA file unless the vendor's are given; WebKitGTK's helper processes, GIO's
modules, GSettings schemas, gdk-pixbuf's loaders with a cache made for the bundle, and
every library these link except those appimage/host-libraries leaves to the host; the
copyright file of each Debian package a bundled file comes from; the desktop entry,
icon and AppStream file at its root; AppRun; and host-floor, the newest glibc and
libstdc++ symbol versions anything inside needs. The build fails when those exceed
appimage/floor. The squashfs image of the AppDir follows the runtime in the output.
"""

import argparse
import fnmatch
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
MULTIARCH = "x86_64-linux-gnu"
SYSLIB = pathlib.Path("/usr/lib") / MULTIARCH
APP_ID = "io.velkor.license-updater"
FOLDER = "velkor-license-updater"
WEBKIT = "webkit2gtk-4.1"
# The folder WebKitGTK starts its helpers from, compiled into the library, and what the
# bundled copy says instead: the same length, relative to the AppDir (where AppRun
# starts the window).
WEBKIT_DIR = f"/usr/lib/{MULTIARCH}/{WEBKIT}".encode()
WEBKIT_DIR_BUNDLED = f"usr/lib/{MULTIARCH}//{WEBKIT}".encode()
WEBKIT_HELPERS = ["WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess"]


def fail(message):
    sys.exit(f"bundle: {message}")


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, text=True, capture_output=True, **kw).stdout


def read_table(path):
    """Lines "FIRST REST..." of a data file, comments and blank lines left out."""
    rows = []
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            first, _, rest = line.strip().partition(" ")
            rows.append((first, rest.strip()))
    return rows


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def elf_files(root):
    for p in sorted(root.rglob("*")):
        if p.is_file() and not p.is_symlink() and is_elf(p):
            yield p


_needed = {}


def needed(path):
    if path not in _needed:
        _needed[path] = _read_needed(path)
    return _needed[path]


def _read_needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", "-W", path))


def system_library(soname, extra_dirs):
    for d in [*extra_dirs, SYSLIB, pathlib.Path("/lib") / MULTIARCH, pathlib.Path("/usr/lib")]:
        p = d / soname
        if p.exists():
            return p.resolve()
    return None


class Bundle:
    def __init__(self, appdir, host_patterns):
        self.appdir = appdir
        self.lib = appdir / "usr/lib" / MULTIARCH
        self.host_patterns = host_patterns
        self.sources = set()  # system files copied in, for their packages' copyright
        self.left = {}  # soname -> reason, the host's

    def host_reason(self, soname):
        for pattern, reason in self.host_patterns:
            if fnmatch.fnmatchcase(soname, pattern):
                return reason
        return None

    def copy_system(self, src, dest):
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dest, follow_symlinks=True)
        os.chmod(dest, os.stat(dest).st_mode | stat.S_IWUSR)
        self.sources.add(pathlib.Path(src))

    def libraries(self):
        """Every library that an ELF file inside needs, copied into usr/lib/MULTIARCH,
        until nothing more is needed."""
        seen = set()
        while True:
            missing = {}
            for f in elf_files(self.appdir):
                for soname in needed(f):
                    if soname in seen:
                        continue
                    seen.add(soname)
                    reason = self.host_reason(soname)
                    if reason:
                        self.left[soname] = reason
                        continue
                    if (self.lib / soname).exists():
                        continue
                    src = system_library(soname, [])
                    if not src:
                        fail(f"{f.relative_to(self.appdir)} needs {soname}, which this system does not have")
                    missing[soname] = src
            if not missing:
                return
            for soname, src in missing.items():
                self.copy_system(src, self.lib / soname)

    def run_paths(self):
        """Each ELF file finds the bundled libraries from where it lies ($ORIGIN), before
        LD_LIBRARY_PATH and the system's."""
        for f in elf_files(self.appdir):
            if "statically linked" in run("file", "-b", f):
                continue
            rel = os.path.relpath(self.lib, f.parent)
            paths = ["$ORIGIN" if rel == "." else f"$ORIGIN/{rel}"]
            if f.parent == self.appdir / "usr/bin":
                paths.append("$ORIGIN/../lib")
            run("patchelf", "--force-rpath", "--set-rpath", ":".join(paths), f)


def install_tree(build, appdir, flavour):
    components = ["cli", "app"] + (["simulator"] if flavour == "simulated" else [])
    env = dict(os.environ, DESTDIR=str(appdir))
    for c in components:
        run("cmake", "--install", build, "--prefix", "/usr", "--component", c, "--strip", env=env)


def webkit(bundle):
    src = SYSLIB / WEBKIT
    dest = bundle.lib / WEBKIT
    for helper in WEBKIT_HELPERS:
        if (src / helper).exists():
            bundle.copy_system(src / helper, dest / helper)
    for f in (src / "injected-bundle").glob("*.so"):
        bundle.copy_system(f, dest / "injected-bundle" / f.name)


def patch_webkit(bundle):
    lib = bundle.lib / "libwebkit2gtk-4.1.so.0"
    data = lib.read_bytes()
    count = data.count(WEBKIT_DIR)
    if count == 0:
        fail(f"{lib.name} does not name {WEBKIT_DIR.decode()}: cannot point it at the bundled helpers")
    assert len(WEBKIT_DIR) == len(WEBKIT_DIR_BUNDLED)
    lib.write_bytes(data.replace(WEBKIT_DIR, WEBKIT_DIR_BUNDLED))
    return count


def gio_and_schemas(bundle):
    modules = bundle.lib / "gio/modules"
    for f in (SYSLIB / "gio/modules").glob("*.so"):
        bundle.copy_system(f, modules / f.name)
    run(SYSLIB / "glib-2.0/gio-querymodules", modules)
    schemas = bundle.appdir / "usr/share/glib-2.0/schemas"
    schemas.mkdir(parents=True, exist_ok=True)
    # The schemas of the libraries inside (GLib, GTK and what they read).
    for pattern in [
        "org.gtk.*.gschema.xml",
        "org.gnome.system.*.gschema.xml",
        "org.freedesktop.*.gschema.xml",
        "org.gnome.desktop.enums.xml",
    ]:
        for f in pathlib.Path("/usr/share/glib-2.0/schemas").glob(pattern):
            bundle.copy_system(f, schemas / f.name)
    run("glib-compile-schemas", "--strict", schemas)


def pixbuf_loaders(bundle):
    rel = pathlib.Path("usr/lib") / MULTIARCH / "gdk-pixbuf-2.0/2.10.0"
    loaders = bundle.appdir / rel / "loaders"
    for f in (SYSLIB / "gdk-pixbuf-2.0/2.10.0/loaders").glob("*.so"):
        bundle.copy_system(f, loaders / f.name)
    return rel


def pixbuf_cache(bundle, rel):
    # The cache names each loader relative to the AppDir, where the window runs.
    loaders = sorted((bundle.appdir / rel / "loaders").glob("*.so"))
    cache = run(SYSLIB / "gdk-pixbuf-2.0/gdk-pixbuf-query-loaders", *loaders)
    cache = cache.replace(f'"{bundle.appdir}/', '"')
    (bundle.appdir / rel / "loaders.cache").write_text(cache)
    im = bundle.lib / "gtk-3.0/3.0.0"
    im.mkdir(parents=True, exist_ok=True)
    (im / "immodules.cache").write_text("# No input method modules inside: GTK's own simple one.\n")


def copyrights(bundle):
    """/usr/share/doc/PACKAGE/copyright of the Debian package of every file copied in."""
    paths = sorted(str(p) for p in bundle.sources)
    packages = set()
    for i in range(0, len(paths), 200):
        out = subprocess.run(["dpkg", "-S", *paths[i : i + 200]], text=True, capture_output=True).stdout
        for line in out.splitlines():
            names, _, _ = line.partition(": ")
            packages.update(n.strip().split(":")[0] for n in names.split(","))
    if not packages:
        fail("dpkg -S found no package for the copied files")
    for p in sorted(packages):
        src = pathlib.Path("/usr/share/doc") / p / "copyright"
        if src.exists():
            dest = bundle.appdir / "usr/share/doc" / p / "copyright"
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(src, dest)
    return packages


def version_key(v):
    return [int(x) for x in re.findall(r"\d+", v)]


def floor(bundle, goal):
    """The newest version each host library must define, from every ELF file inside."""
    need = {}  # (soname, prefix) -> version
    for f in elf_files(bundle.appdir):
        out = run("readelf", "-V", "-W", f)
        current = None
        for line in out.splitlines():
            m = re.search(r"File: (\S+)\s+Cnt:", line)
            if m:
                current = m.group(1)
                continue
            m = re.search(r"Name: ((GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+)", line)
            if m and current and bundle.host_reason(current):
                key = (current, m.group(2))
                if key not in need or version_key(m.group(1)) > version_key(need[key][0]):
                    need[key] = (m.group(1), f.relative_to(bundle.appdir))
    limits = {(soname, v.split("_")[0]): v for soname, v in goal}
    over = []
    for (soname, prefix), (v, where) in sorted(need.items()):
        limit = limits.get((soname, prefix))
        if limit is None and prefix == "GLIBC":
            limit = limits.get(("libc.so.6", "GLIBC"))
        if limit is None or version_key(v) > version_key(limit):
            over.append(f"{where} needs {v} from {soname} (the floor: {limit or 'none stated'})")
    if over:
        fail("the AppImage would need more than its floor (appimage/floor):\n  " + "\n  ".join(over))
    return sorted((soname, v) for (soname, _), (v, _) in need.items())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=pathlib.Path)
    ap.add_argument("--runtime", required=True, type=pathlib.Path)
    ap.add_argument("--apprun", required=True, type=pathlib.Path)
    ap.add_argument("--frontpanel-library", type=pathlib.Path)
    ap.add_argument("--fpga-file", type=pathlib.Path)
    ap.add_argument("--jobs", default=str(os.cpu_count()))
    ap.add_argument("out_dir", type=pathlib.Path)
    a = ap.parse_args()
    if bool(a.frontpanel_library) != bool(a.fpga_file):
        fail("the vendor's flavour takes both FRONTPANEL_LIBRARY and FPGA_FILE")
    flavour = "vendor" if a.frontpanel_library else "simulated"
    head = (SOURCE / "packaging/changelog").read_text().splitlines()[0]
    version = re.match(r"\S+ \(([0-9.]+)", head).group(1)
    a.output = a.out_dir / f"{FOLDER}{'-simulated' if flavour == 'simulated' else ''}_{version}_amd64.AppImage"

    appdir = a.build.resolve() / "appimage" / "AppDir"
    if appdir.exists():
        shutil.rmtree(appdir)
    appdir.mkdir(parents=True)
    bundle = Bundle(appdir, read_table(HERE / "host-libraries"))

    install_tree(a.build, appdir, flavour)
    resources = appdir / "usr/lib" / FOLDER / "resources"
    if flavour == "vendor":
        check = a.build / "frontpanel-check"
        print(run(check, a.frontpanel_library).strip() or f"frontpanel-check: {a.frontpanel_library} has every call")
        shutil.copy(a.frontpanel_library, appdir / "usr/lib/libokFrontPanel.so")
        resources.mkdir(parents=True, exist_ok=True)
        shutil.copy(a.fpga_file, resources / "zr7310a75.bit")
    # The udev rule the tool carries, where uvix-license install-udev-rule finds it.
    rules = list(appdir.glob("**/rules.d/70-velkor-license-updater.rules"))
    if rules:
        shutil.copy(rules[0], appdir / "usr/lib" / FOLDER / rules[0].name)

    webkit(bundle)
    gio_and_schemas(bundle)
    rel = pixbuf_loaders(bundle)
    bundle.libraries()
    patched = patch_webkit(bundle)
    pixbuf_cache(bundle, rel)

    # The desktop entry, icon and AppStream file at the root; AppRun.
    shutil.copy(appdir / "usr/share/applications" / f"{APP_ID}.desktop", appdir / f"{APP_ID}.desktop")
    icon = appdir / "usr/share/icons/hicolor/256x256/apps" / f"{APP_ID}.png"
    shutil.copy(icon, appdir / f"{APP_ID}.png")
    os.symlink(f"{APP_ID}.png", appdir / ".DirIcon")
    shutil.copy(appdir / "usr/share/metainfo" / f"{APP_ID}.metainfo.xml", appdir / f"{APP_ID}.appdata.xml")
    run("strip", "-o", appdir / "AppRun", a.apprun)
    os.chmod(appdir / "AppRun", 0o755)

    bundle.run_paths()
    # What the runtime reads ahead while the window starts: the libraries, largest first.
    libs = sorted(bundle.lib.glob("*.so*"), key=lambda p: -p.stat().st_size)
    libs += [bundle.lib / WEBKIT / h for h in WEBKIT_HELPERS if (bundle.lib / WEBKIT / h).exists()]
    (appdir / ".prefetch").write_text("".join(f"{p.relative_to(appdir)}\n" for p in libs))
    packages = copyrights(bundle)
    need = floor(bundle, read_table(HERE / "floor"))
    (appdir / "host-floor").write_text(
        "# The newest symbol version each library of the host must define for this AppImage.\n"
        + "".join(f"{soname} {v}\n" for soname, v in need)
    )
    doc = appdir / "usr/share/doc" / FOLDER
    doc.mkdir(parents=True, exist_ok=True)
    (doc / "host-libraries").write_text(
        "# The libraries this AppImage takes from the host, and why.\n"
        + "".join(f"{s}  {r}\n" for s, r in sorted(bundle.left.items()))
    )

    image = a.build / "appimage" / "image.squashfs"
    image.unlink(missing_ok=True)
    run(
        "mksquashfs",
        appdir,
        image,
        "-root-owned",
        "-noappend",
        "-comp",
        "zstd",
        "-Xcompression-level",
        "19",
        "-b",
        "1M",
        "-quiet",
        "-no-progress",
        "-processors",
        a.jobs,
    )
    tmp = a.output.with_name(a.output.name + ".part")
    runtime = a.build / "appimage" / "runtime.stripped"
    run("strip", "-o", runtime, a.runtime)
    with open(tmp, "wb") as out:
        out.write(runtime.read_bytes())
        out.write(image.read_bytes())
    with open(tmp, "r+b") as out:
        out.seek(8)
        out.write(b"AI\x02")
    os.chmod(tmp, 0o755)
    os.replace(tmp, a.output)
    image.unlink()
    libs = len(list(bundle.lib.glob("*.so*")))
    print(
        f"bundle: {a.output.name}: {a.output.stat().st_size / 1e6:.1f} MB, {flavour} FrontPanel library, "
        f"{libs} libraries, {len(packages)} packages' copyright files; WebKitGTK's helper folder patched in "
        f"{patched} places"
    )
    print("bundle: floor: " + ", ".join(f"{v} ({s})" for s, v in need))
    print("bundle: left to the host: " + " ".join(sorted(bundle.left)))


if __name__ == "__main__":
    main()
