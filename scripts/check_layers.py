#!/usr/bin/env python3
"""Fails when a library includes a header of a library above it, or when a
Qt-free program links Qt.

    python3 scripts/check_layers.py [BUILD_DIR]

The per-library include folders already stop most wrong includes at compile
time; this catches the rest (a header reached through a library that is
linked for another reason). With BUILD_DIR, the link lines of orvane-get and
navolet are checked for Qt libraries too.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Lower ranks sit below higher ones; a folder may include its own headers and
# those of strictly lower ranks. Folders of one rank are siblings and may not
# include each other.
RANKS = {
    "common": 0,
    "orvane/platform": 1,
    "orvane/i18n": 1,
    "orvane/intake/links": 1,
    "orvane/transfer/engine": 1,
    "navolet": 2,
    "orvane/state": 2,
    "orvane/transfer": 2,
    "orvane/get": 3,
    "orvane/presentation": 3,
    "orvane/intake": 3,
    "orvane/video": 3,
    "orvane/update": 3,
    "orvane/downloads": 4,
    "orvane/shell": 5,
    "orvane/main.cpp": 6,
}
# Qt-free by design: they must never include a Qt header.
QT_FREE = {"common", "orvane/intake/links", "orvane/transfer/engine", "orvane/get", "navolet"}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def owner(path: str):
    """The folder of RANKS that holds path (the longest match), or None."""
    best = None
    for folder in RANKS:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check_sources():
    errors = []
    for file in sorted(ROOT.rglob("*")):
        if file.suffix not in {".cpp", ".h", ".inc"} or not file.is_file():
            continue
        rel = file.relative_to(ROOT).as_posix()
        if rel.startswith(("build", "tests/", "bench/", "fuzz/")) or "/build" in rel:
            continue
        here = owner(rel)
        if here is None:
            continue
        for included in INCLUDE.findall(file.read_text(errors="replace")):
            if here in QT_FREE and re.match(r"Q[A-Za-z]+(/|$)|qt", included):
                errors.append(f"{rel}: Qt header <{included}> in a Qt-free folder")
            there = owner(included)
            if there is None or there == here:
                continue
            if RANKS[there] >= RANKS[here]:
                errors.append(f"{rel}: includes {included} ({there} is not below {here})")
    return errors


def check_links(build_dir: pathlib.Path):
    errors = []
    for program in ("bin/orvane-get", "lib/orvane/navolet"):
        binary = build_dir / program
        if not binary.exists():
            continue
        needed = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
        for lib in re.findall(r"\(NEEDED\).*\[(.+)\]", needed):
            if lib.startswith("libQt"):
                errors.append(f"{program} links {lib}")
    return errors


def main():
    errors = check_sources()
    if len(sys.argv) > 1:
        errors += check_links(pathlib.Path(sys.argv[1]))
    for e in errors:
        print(e)
    if errors:
        return 1
    print("layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
