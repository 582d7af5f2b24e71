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


def write_tree(root: pathlib.Path, files: dict) -> None:
    for rel, includes in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{i}"\n' for i in includes))


def faults(files: dict) -> list:
    """What the check prints for a tree of these files (path: includes)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        write_tree(root, files)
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


saved = layers.MAY_INCLUDE
try:
    layers.MAY_INCLUDE = dict(saved)
    layers.MAY_INCLUDE["core/library"] = layers.FEATURE + ["core/boards/a.h"]
    expect("a clean tree", faults({
        "core/boards/a.h": ["core/boards/b.h", "core/runtime/r.h"],
        "core/boards/b.h": [],
        "core/runtime/r.h": [],
        "core/library/l.cpp": ["core/boards/a.h"],
    }), [])
finally:
    layers.MAY_INCLUDE = saved
expect("a neighbour on a higher floor", faults({
    "core/boards/a.cpp": ["core/library/l.h"],
    "core/library/l.h": [],
}), ["core/boards/a.cpp: may not include core/library/l.h"])
expect("a new circle of modules", faults({
    "core/boards/a.h": ["core/boards/b.h"],
    "core/boards/b.cpp": ["core/boards/c.h"],
    "core/boards/b.h": [],
    "core/boards/c.h": ["core/boards/a.h"],
}), ["core/boards: parts include each other in a circle: a, b, c"])
expect("a circle of a header and the other module's source", faults({
    "core/accounts/auth.h": ["core/accounts/auth_requests.h"],
    "core/accounts/auth_requests.cpp": ["core/accounts/auth.h"],
    "core/accounts/auth_requests.h": [],
}), ["core/accounts: parts include each other in a circle: auth, auth_requests"])
# A subfolder is one part of the folder around it: a file there that
# includes a module beside the subfolder, which includes it back, closes a
# circle; a module that only bears the subfolder's name is a part apart.
expect("a subfolder and a module of its folder", faults({
    "desktop/picker.cpp": ["desktop/capture/targets.h"],
    "desktop/picker.h": [],
    "desktop/capture/targets.h": [],
    "desktop/capture/grab.cpp": ["desktop/picker.h"],
}), ["desktop: parts include each other in a circle: capture/, picker"])
expect("a module named like a subfolder", faults({
    "desktop/capture.cpp": ["desktop/picker.h", "desktop/capture/targets.h"],
    "desktop/picker.h": ["desktop/capture/targets.h"],
    "desktop/capture/targets.h": [],
}), [])


def figures(files: dict) -> list:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        write_tree(root, files)
        texts = {rel: path.read_text() for rel, path in layers.source_files(root)}
        return layers.figures(layers.folder_graphs(sorted(texts), texts))


# The figures: circles per folder, and the fewest includes that run back
# up (here one of the two ways back into a; the circle b, c beside it
# needs one more).
expect("circles and includes back up", figures({
    "core/boards/a.h": ["core/boards/b.h", "core/boards/c.h"],
    "core/boards/b.h": ["core/boards/a.h"],
    "core/boards/c.h": ["core/boards/a.h"],
    "core/boards/d.h": ["core/boards/e.h"],
    "core/boards/e.h": ["core/boards/d.h"],
    "core/boards/f.h": ["core/boards/a.h"],
    "shared/s.h": [],
}), ["core: 0 circles, 0 includes back up", "core/boards: 2 circles, 3 includes back up",
     "shared: 0 circles, 0 includes back up"])

# Permissions themselves: none may point to the same floor or a higher one,
# and one between feature folders names single headers of the lower
# neighbour, never the whole folder.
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
    layers.MAY_INCLUDE["core/toolbox"] = layers.FEATURE + ["core/library", "core/models/model_store.h"]
    layers.MAY_INCLUDE["core/capture"] = layers.FEATURE + ["core/speech"]
    expect("whole neighbour folders", sorted(layers.permission_faults()), [
        "core/capture: may not be allowed the whole of core/speech; name the headers it includes",
        "core/toolbox: may not be allowed the whole of core/library; name the headers it includes",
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

# What a feature row would name: the headers of other feature folders its
# files include, and nothing of its own folder, of the ground or outside
# the tree.
with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp)
    write_tree(root, {
        "core/prompts/p.cpp": ["core/library/fts.h", "core/prompts/q.h", "core/runtime/r.h", "core/library/gone.h"],
        "core/prompts/q.h": ["core/library/fts.h", "core/agent/skills.h"],
        "core/library/fts.h": [],
        "core/library/l.cpp": ["core/boards/boards.h", "core/net/n.h"],
        "core/boards/boards.h": [],
        "core/agent/skills.h": [],
        "core/runtime/r.h": [],
        "core/net/n.h": [],
        "core/service/s.cpp": ["core/library/fts.h"],
    })
    expect("headers used across feature folders", layers.used_headers(root), {
        "core/library": ["core/boards/boards.h"],
        "core/prompts": ["core/agent/skills.h", "core/library/fts.h"],
    })
print("layer check cases pass")
