#!/usr/bin/env bash
# Builds the fuzzer of one byte-format walker (png_chunks, jpeg_segments,
# iso_boxes or zip_directory) with clang's libFuzzer (plus address and
# undefined-behaviour checks) and runs it for a bounded time. The walker is
# compiled with coverage; the rest comes from the build's own libraries.
# Inputs that crash, leak or hang are kept in tests/fixtures/NAME/, where
# the walkers' replay test keeps checking them (fuzz_run.sh).
# Usage: fuzz/run_walker.sh NAME SECONDS BUILD-FOLDER [WORK-FOLDER]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
name=$1
seconds=$2
build=$3
work=${4:-$build/fuzz/$name}

case "$name" in
  png_chunks) walker=shared/formats/png_chunks ;;
  jpeg_segments | iso_boxes | zip_directory) walker=core/media/formats/$name ;;
  *) echo "no walker named $name" >&2; exit 2 ;;
esac

# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
require_clangxx
mkdir -p "$work"
bin="$work/${name}_fuzz"
build_fuzzer "$cxx" "$build" "$bin" "$walker.cpp fuzz/${name}_fuzz.cpp" \
  "$walker.h fuzz/format_walkers_harness.h shared/formats/byte_reader.h shared/formats/walk_stop.h" \
  "tovi_media tovi_runtime tovi_shared"

fuzz_folders "$work"
# A small valid file of the walker's format, and one with the nesting or
# segments the walker must pass, start the run.
python3 - "$corpus" "$name" <<'PY'
import io, os, struct, sys, zipfile, zlib
folder, name = sys.argv[1], sys.argv[2]
def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload
def box(kind, data):
    return struct.pack(">I", len(data) + 8) + kind + data
seeds = {}
if name == "png_chunks":
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    seeds["valid"] = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"tEXt", b"prompt\0a cat")
                      + png_chunk(b"IDAT", zlib.compress(b"\0\0")) + png_chunk(b"IEND", b""))
elif name == "jpeg_segments":
    exif = b"Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0"
    seeds["valid"] = (b"\xFF\xD8" + jpeg_segment(0xE1, exif) + jpeg_segment(0xC0, b"\x08\0\x01\0\x01\x01\x01\x11\0")
                      + jpeg_segment(0xDA, b"\x01\x01\0\0\x3F\0") + b"\x12\xFF\x00\x34\xFF\xD0\x56" + b"\xFF\xD9")
elif name == "iso_boxes":
    trak = box(b"trak", box(b"mdia", box(b"hdlr", b"\0" * 8 + b"vide" + b"\0" * 12)))
    meta = box(b"meta", b"\0\0\0\0" + box(b"iloc", b"\0" * 8))
    seeds["valid"] = box(b"ftyp", b"isom\0\0\0\0mp42") + box(b"moov", trak) + meta + box(b"mdat", b"x" * 16)
    seeds["large"] = struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 20) + b"data" + struct.pack(">I", 0) + b"free"
elif name == "zip_directory":
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/container.xml", "<container/>")
        z.writestr("OEBPS/a.xhtml", "<html>" * 20)
        z.comment = b"comment"
    seeds["valid"] = data.getvalue()
for seed, data in seeds.items():
    with open(os.path.join(folder, seed), "wb") as out:
        out.write(data)
PY
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" "tests/fixtures/$name"
