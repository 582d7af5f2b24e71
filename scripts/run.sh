#!/usr/bin/env bash
# Builds tovi-core and its media worker, then shows its command line at
# work on the default library: adds a folder (two pictures made on the
# spot, or the folder given), searches it and shows the first asset found.
#   bash scripts/run.sh [folder [search words]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# Only what this script runs: every target (scripts/build.sh) takes about
# four times as long.
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$here/build" -j"$(nproc)" tovi-core tovi-media-worker
export TOVI_DATA_DIR="${TOVI_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/ToviDesign}"
export TOVI_RESOURCES="${TOVI_RESOURCES:-$here/build}"
core="$here/build/tovi-core"
tovi() {
  echo "\$ tovi $*"
  "$core" --cli "$@"
}

folder="${1:-}"
words="${2:-sunset}"
if [ -z "$folder" ]; then
  folder="$here/build/sample-media"
  mkdir -p "$folder"
  [ -f "$folder/red-sunset.png" ] ||
    ffmpeg -loglevel error -f lavfi -i color=c=red:s=96x64 -frames:v 1 "$folder/red-sunset.png"
  [ -f "$folder/blue-ocean.png" ] ||
    ffmpeg -loglevel error -f lavfi -i color=c=blue:s=64x96 -frames:v 1 "$folder/blue-ocean.png"
fi

echo "library: $TOVI_DATA_DIR"
"$core" --call version >/dev/null  # creates or upgrades the library
tovi add "$folder"
echo "\$ tovi search $words"
found=$("$core" --cli search "$words")
echo "$found"
id=$(python3 -c 'import json, sys; items = json.load(sys.stdin).get("items") or []; print(items[0]["id"] if items else "")' <<<"$found")
if [ -n "$id" ]; then
  tovi info "$id"
else
  echo "(nothing found for \"$words\")"
fi
