#!/usr/bin/env bash
# Builds the live photo pairing fuzzer with clang's libFuzzer (plus address
# and undefined-behaviour checks) and runs it for a bounded time. Pairing
# and the walkers it reads through are compiled with coverage; the rest
# comes from the build's own libraries. Inputs that crash, leak or hang are
# kept in tests/fixtures/live_photo/ (fuzz_run.sh).
# Usage: fuzz/run_live_photo.sh SECONDS BUILD-FOLDER [WORK-FOLDER]
# Exit 77 (a skip for ctest) when no clang++ is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
build=$2
work=${3:-$build/fuzz/live_photo}

# shellcheck source=fuzz/fuzz_run.sh
source "$here/fuzz/fuzz_run.sh"
require_clangxx
mkdir -p "$work"
bin="$work/live_photo_fuzz"
build_fuzzer "$cxx" "$build" "$bin" \
  "core/toolbox/toolbox_live.cpp core/media/formats/jpeg_segments.cpp core/media/formats/iso_boxes.cpp fuzz/live_photo_fuzz.cpp" \
  "core/toolbox/toolbox_live.h core/media/formats/jpeg_segments.h core/media/formats/iso_boxes.h fuzz/memory_file.h" \
  "tovi_service tovi_recordings tovi_toolbox tovi_speech tovi_prompts tovi_feedback tovi_agent tovi_accounts tovi_library tovi_models tovi_boards tovi_net tovi_media tovi_runtime tovi_shared" \
  "-lexpat $(pkg-config --libs icu-uc icu-i18n)"

fuzz_folders "$work"
# A photo whose maker note holds a pair identifier, and a clip whose moov
# names a still-image-time key, start the run.
python3 - "$corpus" <<'PY'
import os, struct, sys
folder = sys.argv[1]
def box(kind, data):
    return struct.pack(">I", len(data) + 8) + kind + data
def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload
ident = b"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D\0"
note_ifd = struct.pack(">H", 1) + struct.pack(">HHII", 17, 2, len(ident), 14 + 2 + 12 + 4) + struct.pack(">I", 0)
note = b"Apple iOS\0\0\x01MM" + note_ifd + ident
exif_ifd_at = 8 + 2 + 12 + 4
note_at = exif_ifd_at + 2 + 12 + 4
tiff = (b"MM\0*" + struct.pack(">I", 8) + struct.pack(">H", 1) + struct.pack(">HHII", 0x8769, 4, 1, exif_ifd_at)
        + struct.pack(">I", 0) + struct.pack(">H", 1) + struct.pack(">HHII", 0x927C, 7, len(note), note_at)
        + struct.pack(">I", 0) + note)
photo = b"\xFF\xD8" + jpeg_segment(0xE1, b"Exif\0\0" + tiff) + jpeg_segment(0xDA, b"\x01\x01\0\0\x3F\0") + b"\x12\xFF\xD9"
key = box(b"\0\0\0\x01", box(b"keyd", b"mdtacom.apple.quicktime.still-image-time") + box(b"dtyp", b"\0" * 7 + b"\x41"))
mebx = box(b"mebx", b"\0" * 8 + box(b"keys", key))
stsd = box(b"stsd", b"\0" * 8 + mebx)
tkhd = box(b"tkhd", b"\0" * 12 + struct.pack(">I", 2) + b"\0" * 68)
trak = box(b"trak", tkhd + box(b"mdia", box(b"minf", box(b"stbl", stsd))))
clip = box(b"ftyp", b"qt  \0\0\0\0qt  ") + box(b"moov", trak) + box(b"mdat", b"\0" * 8)
for name, data in {"photo": photo, "clip": clip}.items():
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
PY
fuzz_and_keep "$bin" "$seconds" "$corpus" "$artifacts" tests/fixtures/live_photo
