#!/usr/bin/env bash
# Builds the board package reader fuzzer with clang's libFuzzer (plus
# address and undefined-behaviour checks) and runs it for a bounded time.
# The reader and the document rules are compiled with coverage; the rest
# comes from the build's own libraries. Inputs that crash, leak or hang are
# kept in tests/fixtures/board_package/ (fuzz_run.sh).
# Usage: fuzz/run_board_package.sh SECONDS BUILD-FOLDER [WORK-FOLDER]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
build=$2
work=${3:-$build/fuzz/board_package}

# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
require_clangxx
mkdir -p "$work"
bin="$work/board_package_fuzz"
build_fuzzer "$cxx" "$build" "$bin" "core/boards/zurar_package.cpp core/boards/zurar_document.cpp fuzz/board_package_fuzz.cpp" \
  "core/boards/zurar_package.h core/boards/zurar_document.h" "tovi_boards tovi_media tovi_runtime tovi_shared"

fuzz_folders "$work"
# A valid package of two files and a few near misses start the run.
python3 - "$corpus" <<'PY'
import json, struct, sys, os
def package(header, payload=b""):
    text = json.dumps(header, separators=(",", ":"), sort_keys=True).encode()
    return b"TOVIBOARD1\n" + struct.pack(">I", len(text)) + text + payload
nodes = [{"type": "asset", "id": "a", "asset": 7}, {"type": "asset", "id": "b", "asset": -2}]
files = [{"asset": 7, "name": "a.png", "size": 3}, {"asset": -2, "name": "d.pdf", "size": 2}]
seeds = {
    "valid": package({"files": files, "zurar": {"name": "b", "nodes": nodes}}, b"abcde"),
    "empty": package({"files": [], "zurar": {"name": "b", "nodes": []}}),
    "short": package({"files": files, "zurar": {"name": "b", "nodes": nodes}}, b"ab"),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as out:
        out.write(data)
PY
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" tests/fixtures/board_package
