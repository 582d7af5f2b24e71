#!/usr/bin/env bash
# Builds the prompt metadata fuzzer with clang's libFuzzer (plus address and
# undefined-behaviour checks) and runs it for a bounded time. Any input that
# crashes, leaks or hangs is copied into tests/fixtures/prompt_metadata/,
# where the replay test keeps checking it, and the script fails.
# Usage: fuzz/run.sh [seconds=20] [work-folder=build/fuzz]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
work=${2:-$here/build/fuzz}

cxx=${CLANGXX:-$(command -v clang++-14 || command -v clang++ || true)}
cc=${CLANGCC:-$(command -v clang-14 || command -v clang || true)}
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "clang is not installed: skipping the fuzz run" >&2
  exit 77
fi
mkdir -p "$work"

sources=(
  core/library/prompt_metadata.cpp core/media/aigc_labels.cpp core/runtime/text_case.cpp shared/text.cpp
  shared/json.cpp shared/paths.cpp core/runtime/db.cpp shared/error.cpp shared/formats/png_chunks.cpp
  fuzz/prompt_metadata_fuzz.cpp
)
headers=(
  core/library/prompt_metadata.h core/media/aigc_labels.h core/runtime/text_case.h shared/text.h
  shared/json.h shared/paths.h core/runtime/db.h shared/error.h shared/formats/png_chunks.h
  shared/formats/byte_reader.h shared/formats/walk_stop.h fuzz/prompt_metadata_harness.h
)
bin="$work/prompt_metadata_fuzz"

# SQLite is only linked in (the readers never call it), so it is built once
# without instrumentation.
sqlite_obj="$work/sqlite3.o"
if [ ! -f "$sqlite_obj" ] || [ "$here/third_party/sqlite/sqlite3.c" -nt "$sqlite_obj" ]; then
  "$cc" -O0 -w -c "$here/third_party/sqlite/sqlite3.c" -o "$sqlite_obj.tmp" \
    -DSQLITE_ENABLE_FTS5 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION
  mv "$sqlite_obj.tmp" "$sqlite_obj"
fi

stale=0
[ -f "$bin" ] || stale=1
for f in "${sources[@]}" "${headers[@]}"; do
  [ "$here/$f" -nt "$bin" ] && stale=1
done
if [ "$stale" = 1 ]; then
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$here" -I"$here/third_party/sqlite" $(pkg-config --cflags glib-2.0 re2 expat) \
    "${sources[@]/#/$here/}" "$sqlite_obj" -o "$bin.tmp" \
    $(pkg-config --libs glib-2.0 re2 expat) -lz -lpthread -ldl -lm
  mv "$bin.tmp" "$bin"
fi

corpus="$work/corpus"
artifacts="$work/artifacts"
rm -rf "$artifacts"
mkdir -p "$corpus" "$artifacts"
python3 "$here/fuzz/make_seeds.py" "$corpus"
# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" tests/fixtures/prompt_metadata
