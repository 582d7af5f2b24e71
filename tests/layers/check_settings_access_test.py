#!/usr/bin/env python3
"""The settings access check on small trees made here: which statements it
refuses and what it lets through. Exits 1 on the first case that answers
otherwise."""
import importlib.util
import pathlib
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_settings_access", here / "check_settings_access.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


def found(files: dict) -> list:
    """What the check prints for a tree of these files (path: text), cut to
    "path:line"."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        printed = []
        check.print = printed.append  # the check's own print, for this call
        sys.argv = ["check_settings_access.py", str(root)]
        try:
            code = check.main()
        finally:
            del check.print
        if code != (1 if printed else 0):
            print(f"exit code {code} with {printed}")
            sys.exit(1)
        return [":".join(line.split(":")[:2]) for line in printed]


def expect(label: str, got: list, wanted: list) -> None:
    if got != wanted:
        print(f"{label}: got {got}, wanted {wanted}")
        sys.exit(1)


# One file per case, the statement on its third line.
refused = {
    "a plain read": 'auto s =\n  prepare(db,\n  "SELECT value FROM settings WHERE key=?");\n',
    "a write in lower case": '\n\nexec(db, "insert or replace into settings values(?,?)");\n',
    "an upsert": '\n\n"INSERT INTO settings VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"\n',
    "an update": '\n\n"UPDATE  settings SET value=?"\n',
    "a removal": '\n\n"DELETE FROM main.settings WHERE key=\'ai\'"\n',
    "a join": '\n\n"SELECT a.id FROM assets a JOIN settings s ON s.key=a.name"\n',
    "a quoted name": '\n\n"SELECT value FROM \\"settings\\""\n',
    "a raw string": 'R"sql(\n  SELECT 1;\n  DELETE FROM settings;\n)sql"\n',
    "a statement split over adjacent literals": 'x(\n"SELECT value FROM "\n  "settings WHERE key=?");\n',
    "a table made outside the schema": '\n\n"CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT)"\n',
    "a trigger on the table": '\n\n"CREATE TRIGGER t AFTER UPDATE ON settings BEGIN SELECT 1; END"\n',
}
for label, text in refused.items():
    got = found({"core/library/a.cpp": text})
    expect(label, [g.split(":")[0] for g in got], ["core/library/a.cpp"])

expect("the line of the statement", found({"core/agent/b.cpp": refused["a plain read"]}),
       ["core/agent/b.cpp:3"])
expect("the line after a comment that spans lines",
       found({"core/agent/b.cpp": '/* one\n two */ auto x = "FROM settings";\n'}), ["core/agent/b.cpp:2"])
expect("every folder of the program", found({
    "shared/s.h": '"SELECT value FROM settings"',
    "desktop/d.cpp": '"SELECT value FROM settings"',
    "helpers/tovi-x/h.c": '"SELECT value FROM settings"',
}), ["shared/s.h:1", "helpers/tovi-x/h.c:1", "desktop/d.cpp:1"])

expect("the accessor, the schema and the migrations", found({
    "core/runtime/settings_store.cpp": '"SELECT value FROM settings WHERE key=?"',
    "core/runtime/schema.cpp": 'R"(CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT);)"',
    "core/runtime/migrations.cpp": '"UPDATE settings SET value=\'1\'"',
}), [])

expect("text that is no statement on the table", found({
    "core/library/c.cpp": "\n".join([
        '// SELECT value FROM settings WHERE key=? (a comment)',
        '/* DELETE FROM settings */',
        'Json j = {{"settings", 1}};',
        'auto t = table_exists(db, "settings");',
        'prepare(db, "SELECT value FROM settings_backup");',
        'prepare(db, "SELECT value FROM model_settings");',
        'prepare(db, "INSERT INTO tool_settings VALUES(?)");',
        "char q = '\"'; auto u = \"from here\"; auto v = \"settings\";",
        'std::string w = "数据来自 settings 页面";',
        'int n = 1\'000; auto k = "UPDATE assets SET x=1";',
    ]) + "\n",
    "tests/core/x_test.cpp": '"SELECT value FROM settings"',
    "bench/b.cpp": '"INSERT INTO settings VALUES(1,2)"',
    "core/library/notes.txt": '"SELECT value FROM settings"',
}), [])
