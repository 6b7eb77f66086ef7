#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher area, or production code includes a
test helper.

The areas form one line, each using only those before it:

    common -> platform -> sql -> core -> storage -> embedded -> python (python/src)

An area is a top-level folder of src/ with all its subfolders (src/storage/manifest/ is part of
storage). A file under src/<area>/ (code and tests alike) may include "<other>/..." only when
<other> is its own area or one before it. python/src may include every area of src/. tests/,
tools/, bench/ and fuzz/ stand above the engine and may include any area of src/, but not the
Python module. A quoted include without an area prefix names a header beside the file and is
always allowed.

The test helpers in src/platform/testing/ (scratch directories, the watchdog, thread probes) are
for tests alone: only a test file may include "platform/testing/...". A test file is one whose
name has the word "test" between underscores or at either end of its stem (foo_test.cpp,
foo_test.h, engine_test_fixture.h, test_assertions.h), one under a testing/ folder (the helpers
themselves), or one under tests/. Everything else is not: the engine's and the Python module's
own sources, and tools/, bench/ and fuzz/ (a benchmark or a fuzz target exercises the shipped
code and gets no test helpers).

Usage: check-layers.py [SOURCE_ROOT]   (default: the tree this script lives in)
Exit status 0 when every include points downward or sideways and only tests include the test
helpers, 1 otherwise (each offending line is printed as path:line: message).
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
TESTING = ("platform", "testing")  # the folder of the test-only helpers, below src/
TEST_WORD = re.compile(r"(^|_)test(_|$)")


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


def is_test_file(relative):
    """True for a test program's source or a test helper (see the module docstring)."""
    parts = os.path.normpath(relative).split(os.sep)
    if parts[0] == "tests" or "testing" in parts[:-1]:
        return True
    stem = os.path.splitext(parts[-1])[0]
    return TEST_WORD.search(stem) is not None


def names_test_helper(path):
    """True when an include path names a header of src/platform/testing/."""
    parts = os.path.normpath(path).split(os.sep)
    while parts and parts[0] in ("..", "."):
        parts = parts[1:]
    if parts[:1] == ["src"]:
        parts = parts[1:]
    return tuple(parts[:2]) == TESTING


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    checked = 0
    for relative, rank, area in scanned_files(root):
        checked += 1
        test_file = is_test_file(relative)
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = included_area(match.group(1))
                if target is not None and RANK[target] > rank:
                    problems.append(f'{relative}:{number}: {area} includes "{match.group(1)}" of the '
                                    f"higher area {target}")
                if not test_file and names_test_helper(match.group(1)):
                    problems.append(f'{relative}:{number}: a file that is not a test includes the '
                                    f'test helper "{match.group(1)}"')
    if checked == 0:
        print(f"check-layers: no source files under {root}", file=sys.stderr)
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} forbidden include(s); the order is "
              + " -> ".join(AREAS) + ", and only tests include platform/testing/",
              file=sys.stderr)
        return 1
    print(f"check-layers: {checked} files, every include points to the same or a lower area "
          "and only tests include the test helpers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
