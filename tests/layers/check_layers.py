#!/usr/bin/env python3
"""Checks that every source file includes only the folders its layer may see.

The layers, bottom up: shared <- core/runtime <- core/media <- core/net (the
outbound request layer) <- the feature folders <- core/service <- the
programs. The feature folders stand on floors of their own (FEATURE_FLOORS):
a feature folder may name a neighbour only on a lower floor, and only where
it really calls that neighbour's code: its row names the single headers of
the neighbour that it includes, never the whole folder (`--used-headers`
prints, for each feature row, the headers of other feature folders that
its files include today). A folder may include itself and what its row
names. Inside a folder, the parts are its modules (a .h/.cpp pair) and
its subfolders, each subfolder taken whole: no part may include one that
includes it, directly or through others, so that the
parts of every folder stand on floors and no include runs back up
(`--figures` prints, for each folder, its circles and the includes that
run back up). Tests, benchmarks and fuzz targets may include anything.
Exits 1 and lists each include, permission or circle that breaks these
rules.
"""
import itertools
import pathlib
import re
import sys
from collections import defaultdict

GROUND = ["shared", "core/runtime"]
NET = GROUND + ["core/media"]
FEATURE = NET + ["core/net"]

# folder: the folders it may include besides itself
MAY_INCLUDE = {
    "shared": [],
    "core/runtime": ["shared"],
    "core/media": GROUND,
    "core/net": NET,
    "core/library": FEATURE + ["core/models/visual_search.h"],
    "core/agent": FEATURE,
    "core/models": FEATURE,
    "core/speech": FEATURE + ["core/library/fts.h", "core/models/model_install.h", "core/models/model_manifest.h",
                              "core/models/model_policy.h", "core/models/model_removal.h",
                              "core/models/model_requests.h", "core/models/model_store.h"],
    "core/prompts": FEATURE + ["core/agent/skills.h", "core/library/fts.h"],
    "core/boards": FEATURE,
    "core/accounts": FEATURE,
    "core/feedback": FEATURE,
    "core/toolbox": FEATURE + ["core/library/fts.h", "core/library/ingest.h", "core/models/model_install.h",
                               "core/models/model_policy.h", "core/models/model_removal.h",
                               "core/models/model_requests.h", "core/models/model_store.h"],
    "core/capture": FEATURE + ["core/library/fts.h", "core/library/ingest.h", "core/speech/speech.h",
                               "core/speech/speech_jobs.h", "core/speech/speech_store.h"],
    "core/service": ["*"],
    "core": ["core/service"],  # core/main.cpp, the entry point
    "helpers": ["shared"],  # each helper program's own folder is its own
    "desktop": ["shared"],  # the desktop program speaks to the core only over pipes
}

# The feature folders' floors, bottom up: a permission between two of them
# points from a higher floor to a lower one, so no two can close a circle.
FEATURE_FLOORS = [
    ["core/accounts", "core/boards", "core/agent", "core/feedback", "core/models"],
    ["core/library"],
    ["core/toolbox", "core/speech", "core/prompts"],
    ["core/capture"],
]

# Helper folders that are a layer of their own, shared by the helper
# programs named on their row (and by nothing of the core).
HELPER_LAYERS = {
    "helpers/onnx_session": ["helpers/tovi-vision", "helpers/tovi-clip", "helpers/tovi-speech-gate"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel: str) -> str:
    """The row of the table a path belongs to (a helper's own folder is 'helpers')."""
    parts = rel.split("/")
    if parts[0] == "helpers":
        return "helpers"
    if parts[0] == "core" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def own_folder(rel: str) -> str:
    return str(pathlib.PurePosixPath(rel).parent)


def allowed(src: str, target: str) -> bool:
    row = folder_of(src)
    if row not in MAY_INCLUDE:
        return False
    if own_folder(target) == own_folder(src):
        return True
    if own_folder(src) in HELPER_LAYERS.get(own_folder(target), []):
        return True
    may = MAY_INCLUDE[row]
    if "*" in may or target in may:
        return True
    target_row = folder_of(target)
    return target_row == row and row != "helpers" or target_row in may


def floor_of(folder: str):
    for level, floor in enumerate(FEATURE_FLOORS):
        if folder in floor:
            return level
    return None


def is_header(entry: str) -> bool:
    return entry.endswith((".h", ".hpp"))


def permission_faults() -> list:
    """Permissions between feature folders that point sideways or up, or
    that allow a whole neighbour folder instead of the headers used."""
    faults = []
    for row, may in MAY_INCLUDE.items():
        level = floor_of(row)
        if level is None:
            continue
        for entry in may:
            target = folder_of(entry) if is_header(entry) else entry
            target_level = floor_of(target)
            if target_level is None:
                continue
            if target_level >= level:
                faults.append(f"{row}: may not be allowed {entry}, which stands on the same floor or higher")
            elif not is_header(entry):
                faults.append(f"{row}: may not be allowed the whole of {entry}; name the headers it includes")
    return faults


def strong_components(nodes, edges):
    """Tarjan's strongly connected components, iteratively."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter
                    counter += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(edges[succ]))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                found.append(component)
    return found


def part_of(folder: str, rel: str) -> str:
    """The part of `folder` that the file `rel` (inside it) belongs to: its
    subfolder as "name/", else its module's stem. A module that bears a
    subfolder's name is a part of its own, apart from the subfolder."""
    inside = pathlib.PurePosixPath(rel).relative_to(folder)
    if len(inside.parts) > 1:
        return inside.parts[0] + "/"
    return inside.stem


def folder_graphs(files: list, texts: dict) -> dict:
    """For each folder holding sources, directly or below: its parts and
    the includes between them (part -> parts it includes)."""
    present = set(files)
    folders = set()
    for f in files:
        parent = pathlib.PurePosixPath(f).parent
        while str(parent) != ".":
            folders.add(str(parent))
            parent = parent.parent
    graphs = {}
    for folder in sorted(folders):
        prefix = folder + "/"
        members = [f for f in files if f.startswith(prefix)]
        parts = {part_of(folder, f) for f in members}
        edges = defaultdict(set)
        for f in members:
            source = part_of(folder, f)
            for target in INCLUDE.findall(texts[f]):
                if not target.startswith(prefix) or target not in present:
                    continue
                sink = part_of(folder, target)
                if sink != source:
                    edges[source].add(sink)
        graphs[folder] = (parts, edges)
    return graphs


def circles_of(parts, edges) -> list:
    return [c for c in strong_components(parts, edges) if len(c) > 1]


def arrows_back_up(parts, edges) -> int:
    """The fewest includes that run back up however the parts of each
    circle are laid on floors: the fewest whose removal leaves no circle
    (tried in full for circles of up to 16 includes, else those a walk
    finds running back to a part it has not finished)."""
    count = 0
    for circle in circles_of(parts, edges):
        inside = sorted((a, b) for a in circle for b in edges[a] & circle)
        if len(inside) <= 16:
            for size in range(1, len(inside) + 1):
                if any(not circles_of(circle, without(edges, circle, set(cut)))
                       for cut in itertools.combinations(inside, size)):
                    count += size
                    break
            continue
        state = {}

        def visit(node):
            state[node] = "open"
            for succ in sorted(edges[node] & circle):
                if state.get(succ) == "open":
                    nonlocal_back.append((node, succ))
                elif succ not in state:
                    visit(succ)
            state[node] = "done"

        nonlocal_back = []
        for node in sorted(circle):
            if node not in state:
                visit(node)
        count += len(nonlocal_back)
    return count


def without(edges, nodes, cut):
    kept = defaultdict(set)
    for a in nodes:
        kept[a] = {b for b in edges[a] & nodes if (a, b) not in cut}
    return kept


def circle_faults(graphs: dict) -> list:
    """Parts of a folder that include each other in a circle."""
    faults = []
    for folder, (parts, edges) in sorted(graphs.items()):
        for circle in circles_of(parts, edges):
            faults.append(f"{folder}: parts include each other in a circle: {', '.join(sorted(circle))}")
    return faults


def figures(graphs: dict) -> list:
    """For each folder: its circles and its includes that run back up."""
    lines = []
    for folder, (parts, edges) in sorted(graphs.items()):
        lines.append(f"{folder}: {len(circles_of(parts, edges))} circles, {arrows_back_up(parts, edges)} includes back up")
    return lines


def source_files(root: pathlib.Path):
    """Each source file of the layered folders, as its path from the root."""
    for top in ("shared", "core", "helpers", "desktop"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix in (".h", ".cpp", ".c") and path.is_file():
                yield path.relative_to(root).as_posix(), path


def used_headers(root: pathlib.Path) -> dict:
    """For each feature folder, the headers of other feature folders that
    its files include: what its row names."""
    used = defaultdict(set)
    for rel, path in source_files(root):
        row = folder_of(rel)
        if floor_of(row) is None:
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target_row = folder_of(target)
            if target_row != row and floor_of(target_row) is not None and (root / target).exists():
                used[row].add(target)
    return {row: sorted(headers) for row, headers in sorted(used.items())}


def main() -> int:
    args = sys.argv[1:]
    if args[:1] == ["--used-headers"]:
        root = pathlib.Path(args[1] if len(args) > 1 else ".").resolve()
        for row, headers in used_headers(root).items():
            print(f"{row}: {', '.join(headers)}")
        return 0
    if args[:1] in (["--help"], ["-h"]):
        print(__doc__.strip())
        print("usage: check_layers.py [ROOT] | --used-headers [ROOT] | --figures [ROOT]")
        return 0
    if args[:1] == ["--figures"]:
        root = pathlib.Path(args[1] if len(args) > 1 else ".").resolve()
        texts = {rel: path.read_text(encoding="utf-8", errors="replace") for rel, path in source_files(root)}
        for line in figures(folder_graphs(sorted(texts), texts)):
            print(line)
        return 0
    root = pathlib.Path(args[0] if args else ".").resolve()
    broken = permission_faults()
    unknown = set()
    texts = {}
    for rel, path in source_files(root):
        if folder_of(rel) not in MAY_INCLUDE:
            unknown.add(folder_of(rel))
            continue
        texts[rel] = path.read_text(encoding="utf-8", errors="replace")
        for target in INCLUDE.findall(texts[rel]):
            if not (root / target).exists():
                continue  # a system or generated header, not ours
            if not allowed(rel, target):
                broken.append(f"{rel}: may not include {target}")
    broken += circle_faults(folder_graphs(sorted(texts), texts))
    for folder in sorted(unknown):
        broken.append(f"{folder}: folder missing from the layer table")
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
