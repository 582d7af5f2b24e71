#!/usr/bin/env python3
"""The private byte-order reader check on small trees made here: what it
refuses and what it lets through. Exits 1 on the first case that answers
otherwise."""
import importlib.util
import pathlib
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_byte_readers", here / "check_byte_readers.py")
readers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(readers)


def found(files: dict) -> list:
    """file:line of each private reader in a tree of these files (path: text)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return [line.split(": ", 1)[0] for line in readers.private_readers(root)]


def expect(label: str, got, wanted) -> None:
    if got != wanted:
        print(f"{label}: got {got}, wanted {wanted}")
        sys.exit(1)


CASES = [
    ("a big-endian reader of four bytes",
     {"core/media/a.cpp": "uint32_t be32(const unsigned char* b) {\n"
                          "  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | b[2] << 8 | b[3];\n}\n"},
     ["core/media/a.cpp:2"]),
    ("a loop that shifts in one byte at a time",
     {"helpers/tovi-x/x.cpp": "uint64_t n = 0;\nfor (int i = 7; i >= 0; --i)\n  n = (n << 8) | p[i];\n"},
     ["helpers/tovi-x/x.cpp:2"]),
    ("a little-endian pair, and one that ORs in with |=",
     {"desktop/d.cpp": "int v = p[0] | p[1] << 8;\nunsigned w = 0;\nw |= unsigned(q[1]) << 16;\n"},
     ["desktop/d.cpp:1", "desktop/d.cpp:3"]),
    ("the shared readers themselves",
     {"shared/formats/byte_reader.h": "value = value << 8 | static_cast<unsigned char>(bytes[at]);\n"}, []),
    ("shifts that assemble no bytes",
     {"core/a.cpp": "constexpr uint32_t kMax = 1u << 16;\nbool b = x << 8 || y;\nuint32_t s = h << 16;\n"
                    "int flags = a | b;\nint bits = (x << 3) | y;\n"}, []),
    ("a shift in a comment or a text",
     {"core/a.cpp": "// v = p[0] | p[1] << 8;\nconst char* t = \"p[0] | p[1] << 8\";\n/* n = (n << 8) | c; */\n"}, []),
    ("an assembly listed as no reader",
     {"shared/base64.cpp": "const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);\n"}, []),
    ("a statement over several lines, told at its first",
     {"core/b.cpp": "void f() {\n  return uint32_t{p[0]} |\n         uint32_t{p[1]} << 8;\n}\n"}, ["core/b.cpp:2"]),
]
for label, files, wanted in CASES:
    expect(label, found(files), wanted)
print("byte reader check cases pass")
