#!/usr/bin/python3
"""The test sources that hold the tests of scripts/sanitize.sh's groups.

    sanitized_sources.py ROOT "test_area:filter" ...

Prints a ;-list of test sources (relative to ROOT) for the build's
PEL_TEST_SOURCES: every file of tests/<area>/ with a TEST, TEST_F or TEST_P
whose full name one of the groups of test_<area> selects, and the helper
sources beside the headers those files include. Only these are
compiled into the sanitized test executables; sanitize.sh checks afterwards
that each group lists the same tests there as in the whole build.
"""

import fnmatch
import os
import re
import sys

TEST_RE = re.compile(r"^\s*(TEST|TEST_F|TEST_P)\(\s*(\w+)\s*,\s*(\w+)", re.M)
INSTANTIATE_RE = re.compile(r"INSTANTIATE_TEST_SUITE_P\(\s*(\w+)\s*,\s*(\w+)")


def parse_filter(text):
    positive, _, negative = text.partition("-")
    return [p for p in positive.split(":") if p], [p for p in negative.split(":") if p]


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: sanitized_sources.py ROOT EXE:FILTER...")
    root = argv[1]
    groups = {}
    for entry in argv[2:]:
        exe, _, filt = entry.partition(":")
        if not exe.startswith("test_"):
            sys.exit(f"sanitized_sources.py: not a test executable: {exe}")
        groups.setdefault(exe[len("test_"):], []).append(parse_filter(filt))

    chosen = []
    for area, filters in sorted(groups.items()):
        folder = os.path.join(root, "tests", area)
        if not os.path.isdir(folder):
            sys.exit(f"sanitized_sources.py: no folder tests/{area}")
        texts = {}
        for dirpath, _, names in os.walk(folder):
            for name in names:
                if name.endswith(".cpp"):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8") as f:
                        texts[path] = f.read()
        # Value-parameterised tests are named Prefix/Suite.Test/Param, with
        # the prefix from an instantiation that may sit in another file.
        prefixes = {}
        for text in texts.values():
            for prefix, suite in INSTANTIATE_RE.findall(text):
                prefixes.setdefault(suite, []).append(prefix)
        for path, text in sorted(texts.items()):
            names = []
            for kind, suite, test in TEST_RE.findall(text):
                if kind == "TEST_P":
                    names += [f"{p}/{suite}.{test}/0" for p in prefixes.get(suite, [])]
                else:
                    names.append(f"{suite}.{test}")
            if any(matches(n, pos) and not matches(n, neg) for n in names for pos, neg in filters):
                chosen.append(os.path.relpath(path, root))
                support(root, folder, path, chosen)
    print(";".join(chosen))


INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def support(root, folder, path, chosen, seen=None):
    """Adds the test helpers a chosen file needs: a header of tests/ whose
    source (same name, .cpp) lies in the executable's folder, such as the
    allocation counter. Headers are followed into the headers they include."""
    seen = set() if seen is None else seen
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for name in INCLUDE_RE.findall(text):
        for base in (os.path.dirname(path), os.path.join(root, "tests")):
            header = os.path.normpath(os.path.join(base, name))
            if header in seen or not os.path.isfile(header):
                continue
            seen.add(header)
            source = os.path.splitext(header)[0] + ".cpp"
            rel = os.path.relpath(source, root)
            if os.path.isfile(source) and source.startswith(folder + os.sep) and rel not in chosen:
                chosen.append(rel)
            support(root, folder, header, chosen, seen)
            break


if __name__ == "__main__":
    main(sys.argv)
