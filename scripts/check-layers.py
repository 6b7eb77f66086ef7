#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher area.

The areas form one line, each using only those before it:

    common -> platform -> sql -> core -> storage -> embedded -> python (python/src)

A file under src/<area>/ (code and tests alike) may include "<other>/..." only when <other> is
its own area or one before it. python/src may include every area of src/. tests/, tools/, bench/
and fuzz/ stand above the engine and may include any area of src/, but not the Python module.
A quoted include without an area prefix names a header beside the file and is always allowed.

Usage: check-layers.py [SOURCE_ROOT]   (default: the tree this script lives in)
Exit status 0 when every include points downward or sideways, 1 otherwise (each offending line
is printed as path:line: message).
"""

import os
import re
import sys

AREAS = ["common", "platform", "sql", "core", "storage", "embedded", "python"]
RANK = {area: rank for rank, area in enumerate(AREAS)}
# Directories outside src/ with the rank of the highest area they may include.
CONSUMERS = {"tests": RANK["embedded"], "tools": RANK["embedded"], "bench": RANK["embedded"],
             "fuzz": RANK["embedded"]}
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def scanned_files(root):
    """Yields (path relative to root, rank of the file's area, area name)."""
    roots = [(os.path.join("src", area), RANK[area], area) for area in AREAS if area != "python"]
    roots.append((os.path.join("python", "src"), RANK["python"], "python"))
    roots += [(name, rank, name) for name, rank in CONSUMERS.items()]
    for directory, rank, area in roots:
        full = os.path.join(root, directory)
        for current, dirs, files in os.walk(full):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(current, name), root), rank, area


def included_area(path):
    """The area an include path names ("python" for the module's own headers), or None."""
    parts = os.path.normpath(path).split(os.sep)
    while parts and parts[0] in ("..", "."):
        parts = parts[1:]
    if parts[:1] == ["src"]:
        parts = parts[1:]
    if parts[:2] == ["python", "src"]:
        return "python"
    if len(parts) >= 2 and parts[0] in RANK and parts[0] != "python":
        return parts[0]
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    checked = 0
    for relative, rank, area in scanned_files(root):
        checked += 1
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = included_area(match.group(1))
                if target is not None and RANK[target] > rank:
                    problems.append(f'{relative}:{number}: {area} includes "{match.group(1)}" of the '
                                    f"higher area {target}")
    if checked == 0:
        print(f"check-layers: no source files under {root}", file=sys.stderr)
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} upward include(s); the order is "
              + " -> ".join(AREAS), file=sys.stderr)
        return 1
    print(f"check-layers: {checked} files, every include points to the same or a lower area")
    return 0


if __name__ == "__main__":
    sys.exit(main())
