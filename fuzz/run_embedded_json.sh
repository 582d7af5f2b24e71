#!/usr/bin/env bash
# Builds the embedded-JSON extractor fuzzer with clang's libFuzzer (plus
# address and undefined-behaviour checks) and runs it for a bounded time.
# The site scanners are compiled with coverage; the rest comes from the
# build's own libraries. Inputs that crash, leak or hang are kept in
# tests/fixtures/embedded_json/ (fuzz_run.sh).
# Usage: fuzz/run_embedded_json.sh SECONDS BUILD-FOLDER [WORK-FOLDER]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
build=$2
work=${3:-$build/fuzz/embedded_json}

# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
require_clangxx
mkdir -p "$work"
bin="$work/embedded_json_fuzz"
build_fuzzer "$cxx" "$build" "$bin" "core/prompts/site_scan.cpp fuzz/embedded_json_fuzz.cpp" \
  "core/prompts/site_scan.h" "tovi_prompts tovi_library tovi_accounts tovi_net tovi_media tovi_runtime tovi_shared"

fuzz_folders "$work"
# One input of each kind the extractor reads starts the run.
printf '%s' '<script type="application/json"> {"a":[1]} </script>' >"$corpus/element"
printf '%s' 'x=JSON.parse("[{\"zhPrompt\":\"a\\u0041\"}]");' >"$corpus/parse"
printf '%s' "v=[1,2] w=[{id:'g1',zhPrompt:'say \"hi\" it\\'s'},[\"a]b\",'c[d']];" >"$corpus/literal"
printf '%s' "[[[ '游戏·x' \"游戏·y\" detailPrompt promptZh" >"$corpus/unclosed"
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" tests/fixtures/embedded_json
