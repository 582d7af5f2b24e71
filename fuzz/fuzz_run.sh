# Sourced by the fuzz scripts: finds clang, builds a fuzzer against the build's own
# libraries, and runs a built fuzzer for a bounded time over
# its corpus (seeded with the inputs kept before) and, when it finds an
# input that crashes, leaks or hangs, copies it into the fixture folder
# where the replay test keeps checking it, then exits 1.
# Sets `cxx` to the clang++ that builds the fuzzers, or ends the script with
# 77 (a skip for ctest) when none is installed.
require_clangxx() {
  cxx=${CLANGXX:-$(command -v clang++-14 || command -v clang++ || true)}
  if [ -z "$cxx" ]; then
    echo "clang is not installed: skipping the fuzz run" >&2
    exit 77
  fi
}

# Sets `corpus` (kept between runs) and `artifacts` (this run's only) under
# WORK.
# Usage: fuzz_folders WORK
fuzz_folders() {
  corpus="$1/corpus"
  artifacts="$1/artifacts"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
}

# Usage: fuzz_and_keep BINARY SECONDS CORPUS ARTIFACTS FIXTURES (FIXTURES relative to the checkout)
fuzz_and_keep() {
  local bin=$1 seconds=$2 corpus=$3 artifacts=$4 fixtures=$5
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # Kept crash inputs seed the run too, so a regression shows up at once.
  cp -n "$root/$fixtures"/* "$corpus"/ 2>/dev/null || true
  local status=0
  "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" || status=$?
  [ "$status" = 0 ] && return 0
  mkdir -p "$root/$fixtures"
  for f in "$artifacts"/*; do
    [ -f "$f" ] || continue
    cp "$f" "$root/$fixtures/$(basename "$f")"
    echo "kept $(basename "$f") in $fixtures/" >&2
  done
  exit 1
}

# Builds BINARY with clang's libFuzzer (plus address and undefined-behaviour
# checks) from SOURCES, which are compiled with coverage, linked against the
# build's static libraries LIBS (names without "lib" and ".a", in any order)
# and SQLite;
# only when it is missing or older than a source, a header or a library.
# EXTRA is any further linker flags the sources need (optional).
# Usage: build_fuzzer CXX BUILD BINARY "SOURCES..." "HEADERS..." "LIBS..." ["EXTRA..."] (paths relative to the checkout)
build_fuzzer() {
  local cxx=$1 build=$2 bin=$3
  local -a sources headers libs extra archives=()
  read -r -a sources <<<"$4"
  read -r -a headers <<<"$5"
  read -r -a libs <<<"$6"
  read -r -a extra <<<"${7:-}"
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local stale=0 f lib
  [ -f "$bin" ] || stale=1
  for f in "${sources[@]}" "${headers[@]}"; do
    [ "$root/$f" -nt "$bin" ] && stale=1
  done
  for lib in "${libs[@]}"; do
    [ "$build/lib$lib.a" -nt "$bin" ] && stale=1
    archives+=("$build/lib$lib.a")
  done
  [ "$stale" = 1 ] || return 0
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" -I"$root/third_party/sqlite" "${sources[@]/#/$root/}" \
    -Wl,--start-group "${archives[@]}" -Wl,--end-group "$build/libsqlite3_static.a" "${extra[@]}" \
    $(pkg-config --libs gio-2.0 gio-unix-2.0 libsecret-1 re2) -lcrypto -lz -lpthread -ldl -lm -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
}
