#!/usr/bin/env python3
"""Checks that every ffmpeg and ffprobe input is built by the one input builder.

shared/media_input.cpp gives the input arguments of every run ("-i" with a
"file:" URL, the protocol and reader whitelists, the literal reading of
pattern-like names). Any other "-i" in the sources is a bare input that
skips them, unless it is an option of another program or the input of a
run fed only with what it made itself, listed below with the text that follows it
on its line. Exits 1 and lists each bare "-i".
"""
import pathlib
import re
import sys

BUILDER = "shared/media_input.cpp"

# "-i" options of programs that are not ffmpeg or ffprobe: file, and the
# text after the option on that line.
OTHER_PROGRAMS = {
    ("core/toolbox/toolbox_upscale.cpp", "path_text(input_png)"),  # the upscaler's input
    ("core/speech/speech_index.cpp", "run.chunk.string()"),  # the speech engine's input
    ("core/speech/speech_install.cpp", "wav.string()"),  # the speech engine's self-test
    ("helpers/tovi-qwen-asr/cli.cpp", "&& has_value"),  # that helper's own option reader
}

# ffmpeg runs whose only inputs this program made itself (frames it writes
# on the child's standard input, files it created under names of its own in
# a folder it reserved), in the argument order the recording format fixes:
# file, and the text after the option on that line.
OWN_INPUTS = {
    ("desktop/capture/video_encoder.cpp", '"pipe:0"'),  # raw RGBA frames of a screen recording
    ("desktop/capture/recording_with_sound.cpp", "partial_video.string()"),  # the recording's own video
    ("desktop/capture/recording_with_sound.cpp", "sound.string()"),  # and its own WAV file
}

OPTION = re.compile(r'"-i"')


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    bare = []
    for top in ("shared", "core", "helpers", "desktop"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel == BUILDER:
                continue
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                code = line.split("//", 1)[0]
                for match in OPTION.finditer(code):
                    # The input may stand on the next line where the layout
                    # breaks a long argument list.
                    following = lines[number].split("//", 1)[0] if number < len(lines) else ""
                    rest = code[match.end():] + " " + following
                    if any(rel == f and text in rest for f, text in OTHER_PROGRAMS | OWN_INPUTS):
                        continue
                    bare.append(f"{rel}:{number}: bare \"-i\"; build the input with media_input_args: {line.strip()}")
    for line in bare:
        print(line)
    return 1 if bare else 0


if __name__ == "__main__":
    sys.exit(main())
