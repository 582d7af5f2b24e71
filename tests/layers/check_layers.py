#!/usr/bin/env python3
"""Checks that every source file includes only the folders its layer may see.

The layers, bottom up: shared <- core/runtime <- core/media <- core/net (the
outbound request layer) <- the feature folders <- core/service <- the
programs. A folder may include itself and the
folders named on its row; a feature folder names a neighbour only where it
really calls that neighbour's code. Tests, benchmarks and fuzz targets may
include anything. Exits 1 and lists each include that breaks the table.
"""
import pathlib
import re
import sys

GROUND = ["shared", "core/runtime"]
NET = GROUND + ["core/media"]
FEATURE = NET + ["core/net"]

# folder: the folders it may include besides itself
MAY_INCLUDE = {
    "shared": [],
    "core/runtime": ["shared"],
    "core/media": GROUND,
    "core/net": NET,
    "core/library": FEATURE + ["core/boards", "core/models", "core/accounts"],
    "core/agent": FEATURE,
    "core/models": FEATURE,
    "core/speech": FEATURE + ["core/library", "core/models"],
    "core/prompts": FEATURE + ["core/accounts", "core/library", "core/agent"],
    "core/boards": FEATURE,
    "core/accounts": FEATURE,
    "core/feedback": FEATURE,
    "core/toolbox": FEATURE + ["core/library", "core/models"],
    "core/capture": FEATURE + ["core/library", "core/speech"],
    "core/service": ["*"],
    "core": ["core/service"],  # core/main.cpp, the entry point
    "helpers": ["shared"],  # each helper program's own folder is its own
    "desktop": ["shared"],  # the desktop program speaks to the core only over pipes
}

# Helper folders that are a layer of their own, shared by the helper
# programs named on their row (and by nothing of the core).
HELPER_LAYERS = {
    "helpers/onnx_session": ["helpers/tovi-vision", "helpers/tovi-clip", "helpers/tovi-speech-gate"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel: str) -> str:
    """The row of the table a path belongs to (a helper's own folder is 'helpers')."""
    parts = rel.split("/")
    if parts[0] == "helpers":
        return "helpers"
    if parts[0] == "core" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def own_folder(rel: str) -> str:
    return str(pathlib.PurePosixPath(rel).parent)


def allowed(src: str, target: str) -> bool:
    row = folder_of(src)
    if row not in MAY_INCLUDE:
        return False
    if own_folder(target) == own_folder(src):
        return True
    if own_folder(src) in HELPER_LAYERS.get(own_folder(target), []):
        return True
    may = MAY_INCLUDE[row]
    if "*" in may:
        return True
    target_row = folder_of(target)
    return target_row == row and row != "helpers" or target_row in may


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    broken = []
    unknown = set()
    for top in ("shared", "core", "helpers", "desktop"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if folder_of(rel) not in MAY_INCLUDE:
                unknown.add(folder_of(rel))
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if not (root / target).exists():
                    continue  # a system or generated header, not ours
                if not allowed(rel, target):
                    broken.append(f"{rel}: may not include {target}")
    for folder in sorted(unknown):
        broken.append(f"{folder}: folder missing from the layer table")
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
