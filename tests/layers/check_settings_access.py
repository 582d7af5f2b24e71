#!/usr/bin/env python3
"""Checks that SQL on the library's settings table lives only in its accessor.

core/runtime/settings_store.cpp is the one place that reads and writes the
settings table; the schema and the migrations create it. Any other string
literal of the program sources (adjacent literals joined, raw strings
included) that names the table after FROM, INTO, UPDATE, JOIN, TABLE or ON
is a statement that bypasses the accessor. Exits 1 and lists each one.
"""
import pathlib
import re
import sys

ACCESSOR = "core/runtime/settings_store.cpp"
ALLOWED = {ACCESSOR, "core/runtime/schema.cpp", "core/runtime/migrations.cpp"}
TOPS = ("shared", "core", "helpers", "desktop")

STATEMENT = re.compile(
    r"\b(?:from|into|update|join|on|table(?:\s+if\s+(?:not\s+)?exists)?)\s+"
    r"(?:main\s*\.\s*)?(?:\\?[\"`\[])?settings\b(?![.\w])",
    re.IGNORECASE,
)
RAW_OPENING = re.compile(r'(?:u8|u|U|L)?R"([^()\\ \t\n]{0,16})\(')
PLAIN_OPENING = re.compile(r'(?:u8|u|U|L)?"')


def string_literals(text: str) -> list:
    """(line, text) of each string literal, adjacent literals joined as the
    compiler joins them; comments and character literals are skipped."""
    literals = []
    i, line, n = 0, 1, len(text)
    joined, joined_line = None, 0

    def flush():
        nonlocal joined
        if joined is not None:
            literals.append((joined_line, joined))
            joined = None

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c in " \t\r\f\v\n":
            line += c == "\n"
            i += 1
            continue
        at_boundary = i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
        raw = RAW_OPENING.match(text, i) if at_boundary else None
        plain = PLAIN_OPENING.match(text, i) if at_boundary or c == '"' else None
        if raw:
            closing = ")" + raw.group(1) + '"'
            end = text.find(closing, raw.end())
            end = n if end < 0 else end
            body = text[raw.end():end]
            after = min(n, end + len(closing))
        elif plain:
            j = plain.end()
            while j < n and text[j] not in '"\n':
                j += 2 if text[j] == "\\" else 1
            body = text[plain.end():min(j, n)]
            after = min(n, j + 1)
        elif c == "'" and at_boundary:
            flush()
            j = i + 1
            while j < n and text[j] not in "'\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        else:
            # Any other token ends a run of adjacent literals.
            flush()
            i += 1
            continue
        if joined is None:
            joined, joined_line = body, line
        else:
            joined += body
        line += text.count("\n", i, after)
        i = after
    flush()
    return literals


def statements_on_settings(text: str) -> list:
    """(line, literal) of each literal that names the settings table in SQL."""
    return [(number, literal) for number, literal in string_literals(text) if STATEMENT.search(literal)]


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = []
    for top in TOPS:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel in ALLOWED:
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, literal in statements_on_settings(text):
                shown = " ".join(literal.split())
                found.append(f"{rel}:{number}: SQL on the settings table; use {ACCESSOR}: {shown}")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
