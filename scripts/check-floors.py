#!/usr/bin/env python3
"""Checks that no component includes a header of a component on a higher floor.

The floors, from the ground: common; models, config; launch, auth, events, net; db, storage;
api, subscribe, media; voice, video; edge; server. tests/ and bench/ stand above them all.
Prints each include that climbs and exits 1 when there is one.
"""
import pathlib
import re
import sys

FLOORS = [
    ["common"],
    ["models", "config"],
    ["launch", "auth", "events", "net"],
    ["db", "storage"],
    ["api", "subscribe", "media"],
    ["voice", "video"],
    ["edge"],
    ["server"],
]
FLOOR = {component: level for level, names in enumerate(FLOORS) for component in names}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
climbs = []
for component, level in FLOOR.items():
    for path in sorted((root / component).rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".cc", ".in"} or "build" in path.relative_to(root).parts:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and FLOOR.get(match.group(1), -1) > level:
                climbs.append(f"{path.relative_to(root)}:{number}: {component} includes {match.group(1)}/, a higher floor")
print("\n".join(climbs) if climbs else f"includes go down only ({len(FLOOR)} components)")
sys.exit(1 if climbs else 0)
