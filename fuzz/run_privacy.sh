#!/usr/bin/env bash
# Builds the metadata stripping fuzzer with clang's libFuzzer (plus address
# and undefined-behaviour checks) and runs it for a bounded time. Stripping
# and the walkers it reads through are compiled with coverage; the rest
# comes from the build's own libraries. Inputs that crash, leak or hang are
# kept in tests/fixtures/privacy/ (fuzz_run.sh).
# Usage: fuzz/run_privacy.sh SECONDS BUILD-FOLDER [WORK-FOLDER]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
build=$2
work=${3:-$build/fuzz/privacy}

# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
require_clangxx
mkdir -p "$work"
bin="$work/privacy_fuzz"
build_fuzzer "$cxx" "$build" "$bin" \
  "core/toolbox/toolbox_privacy.cpp core/media/formats/jpeg_segments.cpp shared/formats/png_chunks.cpp fuzz/privacy_fuzz.cpp" \
  "core/toolbox/toolbox_privacy.h core/media/formats/jpeg_segments.h shared/formats/png_chunks.h fuzz/memory_file.h" \
  "tovi_service tovi_recordings tovi_toolbox tovi_speech tovi_prompts tovi_feedback tovi_agent tovi_accounts tovi_library tovi_models tovi_boards tovi_net tovi_media tovi_runtime tovi_shared" \
  "-lexpat $(pkg-config --libs icu-uc icu-i18n)"

fuzz_folders "$work"
# A JPEG with a GPS directory, a PNG with text and EXIF chunks and a WebP
# with EXIF and XMP start the run.
python3 - "$corpus" <<'PY'
import os, struct, sys, zlib
folder = sys.argv[1]
def tiff_with_gps():
    # IFD0: orientation and a GPS pointer; the GPS directory holds one rational.
    ifd0 = struct.pack("<H", 2) + struct.pack("<HHII", 0x0112, 3, 1, 6) + struct.pack("<HHII", 0x8825, 4, 1, 38) + struct.pack("<I", 0)
    gps = struct.pack("<H", 1) + struct.pack("<HHII", 2, 5, 1, 56) + struct.pack("<I", 0)
    return b"II*\0" + struct.pack("<I", 8) + ifd0 + gps + struct.pack("<II", 51, 1)
def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload
exif = b"Exif\0\0" + tiff_with_gps()
seeds = {
    "photo.jpg": b"\xFF\xD8" + jpeg_segment(0xE1, exif) + jpeg_segment(0xFE, b"comment")
                 + jpeg_segment(0xDA, b"\x01\x01\0\0\x3F\0") + b"\x12\xFF\x00\xFF\xD1\x34" + b"\xFF\xD9",
    "picture.png": b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
                   + png_chunk(b"eXIf", tiff_with_gps()) + png_chunk(b"tEXt", b"k\0v")
                   + png_chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0<x exif:GPSLatitude='1'/>")
                   + png_chunk(b"IDAT", zlib.compress(b"\0\0")) + png_chunk(b"IEND", b""),
}
body = b"WEBP" + b"VP8X" + struct.pack("<I", 10) + b"\x0C" + b"\0" * 9 + b"EXIF" + struct.pack("<I", len(tiff_with_gps())) + tiff_with_gps()
body += b"XMP " + struct.pack("<I", 4) + b"exif"
seeds["image.webp"] = b"RIFF" + struct.pack("<I", len(body)) + body
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
PY
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" tests/fixtures/privacy
