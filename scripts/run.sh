#!/usr/bin/env bash
# Builds tovi-core and every helper program it runs, then shows its command
# line at work on the default library: adds a folder (two pictures made on
# the spot, or the folder given), searches it for all the words given and
# shows the first asset found.
#   bash scripts/run.sh [folder [search words...]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The core and what it runs from native/bin (HEIC pictures, text
# recognition, the toolbox's helpers), not the desktop program or the
# tests: every target (scripts/build.sh) takes several times as long.
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$here/build" -j"$(nproc)" tovi-core tovi-helpers
export TOVI_DATA_DIR="${TOVI_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/ToviDesign}"
export TOVI_RESOURCES="${TOVI_RESOURCES:-$here/build}"
core="$here/build/tovi-core"
# Each argument as the shell reads it back: bare when it holds only safe
# characters, else in single quotes.
quoted() {
  local arg out=()
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=+,@%-]+$ ]]; then
      out+=("$arg")
    else
      out+=("'${arg//\'/\'\\\'\'}'")
    fi
  done
  echo "${out[*]}"
}
tovi() {
  echo "\$ tovi $(quoted "$@")"
  "$core" --cli "$@"
}

folder="${1:-}"
words=("${@:2}")
[ ${#words[@]} -gt 0 ] || words=(sunset)
if [ -z "$folder" ]; then
  folder="$here/build/sample-media"
  mkdir -p "$folder"
  [ -f "$folder/red-sunset.png" ] ||
    ffmpeg -loglevel error -f lavfi -i color=c=red:s=96x64 -frames:v 1 "$folder/red-sunset.png"
  [ -f "$folder/blue-ocean.png" ] ||
    ffmpeg -loglevel error -f lavfi -i color=c=blue:s=64x96 -frames:v 1 "$folder/blue-ocean.png"
fi

echo "library: $(quoted "$TOVI_DATA_DIR")"
"$core" --call version >/dev/null  # creates or upgrades the library
tovi add "$folder"
echo "\$ tovi search $(quoted "${words[@]}")"
found=$("$core" --cli search "${words[@]}")
echo "$found"
id=$(python3 -c 'import json, sys; items = json.load(sys.stdin).get("items") or []; print(items[0]["id"] if items else "")' <<<"$found")
if [ -n "$id" ]; then
  tovi info "$id"
else
  echo "(nothing found for $(quoted "${words[@]}"))"
fi
