#!/usr/bin/env python3
"""Checks that integers are read out of bytes only by the shared readers.

shared/formats/ holds the one reader of each byte order (byte_reader.h)
and the walkers of the byte formats. A statement elsewhere that shifts by
a whole number of bytes and ORs the parts together assembles an integer
out of bytes itself: a private byte-order reader, which reads past the end
of a buffer the day its caller forgets a check. Assemblies that are no
reading of outside bytes are listed below with the text that marks them.
Exits 1 and lists each private reader.
"""
import pathlib
import re
import sys

SHARED_READERS = "shared/formats/"
TOPS = ("shared", "core", "helpers", "desktop")

# Statements that assemble bytes into an integer without reading a byte
# format: file, and a text of the statement.
NOT_READERS = {
    ("shared/base64.cpp", "bytes[i]"),  # three bytes into one group of four base64 digits
    ("shared/base64.cpp", "bytes[i + 1]"),  # the group of the last one or two bytes
    ("core/net/ip_address.cpp", "ip.bytes[0]"),  # a parsed address's octets, compared as one number
    ("core/net/ip_address.cpp", "uint32_t{a} << 24"),  # a network's octets, likewise
    ("core/toolbox/toolbox_images.cpp", "(g >> 4) << 4"),  # a colour's bucket, from the top four bits of each channel
    # The engine's widening of BF16 weights to floats, the tensor's bounds
    # checked once before the loop, which runs over every weight at load.
    ("helpers/tovi-qwen-asr/safetensors.cpp", "src[2 * i + 1] << 8) << 16"),
}

BYTE_SHIFT = re.compile(r"<<\s*(?:8|16|24|32|40|48|56)\b")
BIT_OR = re.compile(r"(?<![|])\|(?![|])")
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(match: re.Match) -> str:
    """The match as spaces, keeping its line breaks, so lines still count."""
    return re.sub(r"[^\n]", " ", match.group(0))


def statements(text: str):
    """(line, text) of each statement of the code, comments and literals
    blanked: the code between semicolons and the braces that end a line."""
    code = COMMENT_OR_TEXT.sub(blank, text)
    start = 0
    for match in re.finditer(r";|\{[ \t]*\n|\n[ \t]*\}|$", code):
        piece = code[start:match.start()]
        if piece.strip():
            lead = len(piece) - len(piece.lstrip())
            yield code.count("\n", 0, start + lead) + 1, piece
        start = match.end()
        if start >= len(code):
            break


def private_readers(root: pathlib.Path) -> list:
    found = []
    for top in TOPS:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel.startswith(SHARED_READERS):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            lines = text.splitlines()
            for line, statement in statements(text):
                if not BYTE_SHIFT.search(statement) or not BIT_OR.search(statement):
                    continue
                if any(rel == f and text in statement for f, text in NOT_READERS):
                    continue
                found.append(f"{rel}:{line}: bytes assembled into an integer; read them with "
                             f"shared/formats/byte_reader.h: {lines[line - 1].strip()}")
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = private_readers(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
