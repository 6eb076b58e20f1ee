#!/usr/bin/python3
"""Figures of the AppImage (make appimage) against the build tree's programs.

    bench_appimage.py BUILD_DIR [--runs N]

  size       the AppImage file, and the unpacked size of what it holds (its files'
             sizes summed, as --appimage-extract writes them)
  start-up   process start -> the first device_list reaching the device layer (the
             simulator's first trace line), for the window of the AppImage and that of
             the build tree, which loads the same libraries from the system; runs
             alternate, the medians and the median of the ratios of neighbouring runs
             are printed (each includes the device layer's fixed 1 s pause)
Goals: AppImage <= 90 MB, start-up ratio <= 1.3.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
from velkor_e2e import Display, launch, wait_until  # noqa: E402

BOARDS = [
    {"serial": "2140000A1B", "device_serial": "0x1A2B", "capability_word": "0x08080000"},
    {"serial": "2140000C2D", "device_serial": "0x3C4D", "capability_word": "0x10020100"},
]


def first_device_list(binary, display, work):
    trace = work / "trace.log"
    trace.unlink(missing_ok=True)
    config = work / "boards.json"
    config.write_text(json.dumps({"trace": str(trace), "boards": BOARDS}))
    started = time.monotonic()
    with launch(str(binary), env={"FRONTPANEL_SIM_CONFIG": str(config)}, display=display):
        wait_until(
            lambda: trace.exists() and trace.stat().st_size > 0,
            timeout=120,
            interval=0.002,
            message="the first device_list",
        )
        return time.monotonic() - started


def unpacked_size(appimage, work):
    out = work / "extract"
    out.mkdir()
    subprocess.run([appimage, "--appimage-extract"], cwd=out, check=True, stdout=subprocess.DEVNULL)
    total = sum(p.lstat().st_size for p in (out / "squashfs-root").rglob("*") if p.is_file() or p.is_symlink())
    shutil.rmtree(out)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=pathlib.Path)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    images = sorted(a.build.glob("velkor-license-updater*_amd64.AppImage"), key=lambda p: p.stat().st_mtime)
    if not images:
        sys.exit(f"bench_appimage: no AppImage in {a.build} (make appimage)")
    appimage = images[-1].resolve()
    tree = (a.build / "velkor-license-updater").resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="velkor-bench-appimage-"))
    display = Display()
    try:
        size = appimage.stat().st_size
        unpacked = unpacked_size(appimage, work)
        first_device_list(appimage, display.name, work)  # the file in the page cache, as after a download
        times = {"appimage": [], "tree": []}
        for _ in range(a.runs):
            times["appimage"].append(first_device_list(appimage, display.name, work))
            times["tree"].append(first_device_list(tree, display.name, work))
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    ratios = [x / y for x, y in zip(times["appimage"], times["tree"])]
    print(f"appimage: {appimage.name}")
    print(f"appimage: size {size / 1e6:.1f} MB (goal <= 90 MB), unpacked {unpacked / 1e6:.1f} MB")
    print(
        f"appimage: start to the first device_list: AppImage {statistics.median(times['appimage']):.3f} s, "
        f"build tree {statistics.median(times['tree']):.3f} s (medians of {a.runs}); "
        f"ratio {statistics.median(ratios):.2f} (goal <= 1.3)"
    )


if __name__ == "__main__":
    main()
