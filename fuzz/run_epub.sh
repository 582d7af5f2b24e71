#!/usr/bin/env bash
# Builds the EPUB reader fuzzer with clang's libFuzzer (plus address and
# undefined-behaviour checks) and runs it for a bounded time. The reader is
# compiled with coverage; the rest comes from the build's own libraries.
# Inputs that crash, leak or hang are kept in tests/fixtures/epub/
# (fuzz_run.sh).
# Usage: fuzz/run_epub.sh SECONDS BUILD-FOLDER [WORK-FOLDER]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
build=$2
work=${3:-$build/fuzz/epub}

# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
require_clangxx
mkdir -p "$work"
bin="$work/epub_fuzz"
build_fuzzer "$cxx" "$build" "$bin" "core/toolbox/toolbox_epub.cpp fuzz/epub_fuzz.cpp" \
  "core/toolbox/toolbox_epub.h" "tovi_media tovi_runtime tovi_shared" "-lexpat"

fuzz_folders "$work"
# A small valid book, and the same book with a deeply nested chapter, start
# the run.
python3 - "$corpus" <<'PY'
import io, os, sys, zipfile
container = ('<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>')
package = ('<package xmlns="http://www.idpf.org/2007/opf"><manifest><item id="c" href="ch.xhtml"/></manifest>'
           '<spine><itemref idref="c"/></spine></package>')
def book(chapter):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/container.xml", container)
        z.writestr("OEBPS/content.opf", package)
        z.writestr("OEBPS/ch.xhtml", chapter)
    return data.getvalue()
seeds = {
    "valid": book('<html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title></head>'
                  '<body><h1>One</h1><p>text</p><ul><li>item</li></ul></body></html>'),
    "deep": book("<html>" + "<div>" * 3000 + "<p>x</p>" + "</div>" * 3000 + "</html>"),
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as out:
        out.write(data)
PY
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" tests/fixtures/epub
