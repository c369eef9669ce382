#!/usr/bin/python3
"""Fails on any #include of src/ that runs up a floor or across to a folder on the same floor,
and on any library of src/ that links to one of its own floor or a higher one.

The floors are the table of src/README.md; a folder missing from it is an error too.
Usage: scripts/check-layers.py [source-root]   (default: the repository's src/)
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
row = re.compile(r"^\|\s*(\d+)\s*\|\s*([^|]+?)\s*\|\s*$")
include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')

floors = {}
for line in (src / "README.md").read_text(encoding="utf-8").splitlines():
    m = row.match(line)
    if m:
        for folder in m.group(2).split(","):
            floors[folder.strip()] = int(m.group(1))

problems = []
for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
    if folder not in floors:
        problems.append(f"src/{folder}: no floor in src/README.md")
for path in sorted(src.rglob("*")):
    if path.suffix not in {".h", ".hpp", ".cpp", ".cc", ".in"} or not path.is_file():
        continue
    rel = path.relative_to(src)
    own = rel.parts[0]
    if own not in floors:
        continue
    for number, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = include.match(text)
        if not m or m.group(1) == own or not (src / m.group(1)).is_dir():
            continue
        target = m.group(1)
        if target not in floors:
            continue
        if floors[target] == floors[own]:
            problems.append(f"src/{rel}:{number}: {own} (floor {floors[own]}) includes {target}, on the same floor")
        elif floors[target] > floors[own]:
            problems.append(f"src/{rel}:{number}: {own} (floor {floors[own]}) includes {target} (floor {floors[target]}), a higher floor")

# The libraries: where each is defined, and what it links.
defined = re.compile(r"parlwise_add_library\(\s*(\w+)")
linked = re.compile(r"(?:parlwise_add_library|target_link_libraries)\(\s*(?:parlwise_)?(\w+)([^)]*)\)", re.S)
folder_of = {}
links = []
for cmake in sorted(src.rglob("CMakeLists.txt")):
    rel = cmake.relative_to(src)
    if len(rel.parts) < 2:
        continue
    text = cmake.read_text(encoding="utf-8")
    for m in defined.finditer(text):
        folder_of[m.group(1)] = rel.parts[0]
    for m in linked.finditer(text):
        links += [(rel, m.group(1), dep) for dep in re.findall(r"\bparlwise_(\w+)", m.group(2))]
for rel, name, dep in links:
    own, target = folder_of.get(name), folder_of.get(dep)
    if own is None or target is None or own == target or own not in floors or target not in floors:
        continue
    if floors[target] >= floors[own]:
        problems.append(f"src/{rel}: parlwise_{name} ({own}, floor {floors[own]}) links parlwise_{dep} ({target}, floor {floors[target]})")

for p in problems:
    print(p, file=sys.stderr)
if problems:
    print(f"check-layers: {len(problems)} include(s) or link(s) against the floors of src/README.md", file=sys.stderr)
    sys.exit(1)
print("check-layers: the includes and links of src/ keep the floors of src/README.md")
