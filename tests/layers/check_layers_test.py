#!/usr/bin/env python3
"""The layer check on small trees made here: what it refuses and what it lets
through. Exits 1 on the first case that answers otherwise."""
import importlib.util
import pathlib
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_layers", here / "check_layers.py")
layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(layers)


def faults(files: dict) -> list:
    """What the check prints for a tree of these files (path: includes)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, includes in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(f'#include "{i}"\n' for i in includes))
        printed = []
        layers.print = printed.append  # the check's own print, for this call
        sys.argv = ["check_layers.py", str(root)]
        try:
            layers.main()
        finally:
            del layers.print
        return printed


def expect(label: str, got: list, wanted: list) -> None:
    if got != wanted:
        print(f"{label}: got {got}, wanted {wanted}")
        sys.exit(1)


expect("a clean tree", faults({
    "core/models/a.h": ["core/models/b.h", "core/runtime/r.h"],
    "core/models/b.h": [],
    "core/runtime/r.h": [],
    "core/library/l.cpp": ["core/models/a.h"],
}), [])
expect("a neighbour on a higher floor", faults({
    "core/boards/a.cpp": ["core/library/l.h"],
    "core/library/l.h": [],
}), ["core/boards/a.cpp: may not include core/library/l.h"])
expect("a new circle of modules", faults({
    "core/boards/a.h": ["core/boards/b.h"],
    "core/boards/b.cpp": ["core/boards/c.h"],
    "core/boards/b.h": [],
    "core/boards/c.h": ["core/boards/a.h"],
}), ["core/boards: modules include each other in a circle: a, b, c"])
expect("a known circle", faults({
    "core/accounts/auth.h": ["core/accounts/auth_requests.h"],
    "core/accounts/auth_requests.cpp": ["core/accounts/auth.h"],
    "core/accounts/auth_requests.h": [],
}), [])

# Permissions themselves: none may point to the same floor or a higher one;
# a single header of a lower neighbour is a permission of its own.
saved = layers.MAY_INCLUDE
try:
    layers.MAY_INCLUDE = dict(saved)
    layers.MAY_INCLUDE["core/accounts"] = layers.FEATURE + ["core/library"]
    layers.MAY_INCLUDE["core/boards"] = layers.FEATURE + ["core/models/m.h"]
    expect("permissions up and sideways", sorted(layers.permission_faults()), [
        "core/accounts: may not be allowed core/library, which stands on the same floor or higher",
        "core/boards: may not be allowed core/models/m.h, which stands on the same floor or higher",
    ])
    layers.MAY_INCLUDE = dict(saved)
    layers.MAY_INCLUDE["core/prompts"] = layers.FEATURE + ["core/library/fts.h"]
    expect("one header of a lower floor", faults({
        "core/prompts/p.cpp": ["core/library/fts.h"],
        "core/prompts/q.cpp": ["core/library/ingest.h"],
        "core/library/fts.h": [],
        "core/library/ingest.h": [],
    }), ["core/prompts/q.cpp: may not include core/library/ingest.h"])
finally:
    layers.MAY_INCLUDE = saved
print("layer check cases pass")
