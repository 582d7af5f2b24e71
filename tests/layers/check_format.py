#!/usr/bin/env python3
"""Refuses a C or C++ source file whose layout differs from .clang-format.

Every file of our own (shared, core, desktop, helpers, tests, bench, fuzz)
is checked with clang-format 14, the version scripts/setup.sh installs, so
that a layout change never hides inside a change of behaviour. Exits 1 and
lists the files that differ; `clang-format-14 -i FILE` mends one.
"""
import concurrent.futures
import pathlib
import shutil
import subprocess
import sys

FOLDERS = ["shared", "core", "desktop", "helpers", "tests", "bench", "fuzz"]
SUFFIXES = {".h", ".c", ".cpp"}


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    tool = shutil.which("clang-format-14")
    if tool is None:
        print("clang-format-14 is not installed (scripts/setup.sh installs it)")
        return 1
    files = sorted(
        str(path)
        for folder in FOLDERS
        for path in (root / folder).rglob("*")
        if path.suffix in SUFFIXES and path.is_file() and "node_modules" not in path.parts
    )
    def differs(path: str) -> bool:
        return subprocess.run([tool, "--dry-run", "-Werror", path], capture_output=True).returncode != 0

    with concurrent.futures.ThreadPoolExecutor() as pool:
        differing = [path for path, bad in zip(files, pool.map(differs, files)) if bad]
    for path in differing:
        print(f"{pathlib.Path(path).relative_to(root)}: layout differs from .clang-format")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
