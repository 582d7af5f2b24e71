#!/usr/bin/env bash
# Builds tovi-core, opens (or creates) the default library and asks the core
# for its version and capabilities.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh"
export TOVI_DATA_DIR="${TOVI_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/ToviDesign}"
export TOVI_RESOURCES="${TOVI_RESOURCES:-$here/build}"
core="$here/build/tovi-core"
echo "library: $TOVI_DATA_DIR"
echo -n "version: "; "$core" --call version
echo -n "capabilities: "; "$core" --call capabilities
