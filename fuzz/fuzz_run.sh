# Sourced by the fuzz scripts: runs a built fuzzer for a bounded time over
# its corpus (seeded with the inputs kept before) and, when it finds an
# input that crashes, leaks or hangs, copies it into the fixture folder
# where the replay test keeps checking it, then exits 1.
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
