#!/usr/bin/env bash
# Builds the web media detection fuzzer with clang's libFuzzer (plus address
# and undefined-behaviour checks) and runs it for a bounded time. The
# detector and its helpers are compiled with coverage; the image header
# check and the rest come from the build's own libraries. Inputs that
# crash, leak or hang are kept in tests/fixtures/web_media/ (fuzz_run.sh).
# Usage: fuzz/run_web_media.sh SECONDS BUILD-FOLDER [WORK-FOLDER]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
build=$2
work=${3:-$build/fuzz/web_media}

# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
require_clangxx
mkdir -p "$work"
bin="$work/web_media_fuzz"
build_fuzzer "$cxx" "$build" "$bin" "core/library/web_media_detect.cpp core/library/media_sniff.cpp fuzz/web_media_fuzz.cpp" \
  "core/library/web_media_detect.h core/library/media_sniff.h" "tovi_media tovi_runtime tovi_shared"

fuzz_folders "$work"
# A small file of every detected type starts the run.
if command -v ffmpeg >/dev/null; then
  for spec in "png|testsrc=s=16x16|-frames:v 1" "jpg|testsrc=s=16x16|-frames:v 1" "gif|testsrc=s=16x16|-frames:v 1" \
              "bmp|testsrc=s=8x8|-frames:v 1" "webp|testsrc=s=16x16|-frames:v 1" \
              "mp4|testsrc=s=16x16:d=0.2:r=5|-pix_fmt yuv420p" "mov|testsrc=s=16x16:d=0.2:r=5|-pix_fmt yuv420p" \
              "webm|testsrc=s=16x16:d=0.2:r=5|-deadline realtime" "m4a|sine=d=0.1|" "wav|sine=d=0.05|" \
              "mp3|sine=d=0.1|"; do
    IFS='|' read -r ext source extra <<<"$spec"
    [ -f "$corpus/seed.$ext" ] && continue
    # shellcheck disable=SC2086
    ffmpeg -nostdin -v error -y -f lavfi -i "$source" $extra "$corpus/seed.$ext" || true
  done
fi
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" tests/fixtures/web_media
