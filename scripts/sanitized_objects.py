#!/usr/bin/python3
"""The library sources that the sanitized executables link.

    sanitized_objects.py ROOT BUILD TEST_SOURCES STUBS EXECUTABLE...

BUILD is a finished normal build of ROOT (scripts/build.sh). Each
EXECUTABLE (the sanitized test executables and driver) is linked there once
more, from its objects compiled from TEST_SOURCES (a ;-list relative to ROOT;
every object for the driver) and its static libraries given to the linker as
lazy members (lld's --start-lib), with --trace naming every member the link
pulls in. Prints the ;-list of library sources (relative to ROOT) pulled in
by any of them, for the sanitized tree's PEL_LIBRARY_SOURCES.

The normal tree links the libraries whole so that static registrations (algos,
read filters, annotators) are kept although nothing references them. Here a
registry's entries join an executable only when it reads that registry
(REGISTRIES below): then every registering object joins, but for the algos of
driver. The driver is run by the groups' tests with algo names written in
their files, so it keeps the algos whose names appear in TEST_SOURCES or the
test headers they include; every other algo name is registered by STUBS (a
C++ file written here for the driver) with a builder that records the name
in $PEL_SANITIZE_LEFT_OUT and aborts, so that a run of a left-out algo fails
the sanitized run instead of passing uninstrumented or unknown.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

# Registration function -> the functions that read its registry.
REGISTRIES = {
    "registerAlgo": ["createAlgo", "listAlgos", "printAlgoHelp"],
    "registerReadFilter": ["findReadFilterBuilder", "listReadFilters", "printReadFilterHelp",
                           "parseReadFilterOption"],
    "registerAnnotator": ["infoBuilders", "formatBuilders", "chooseBuilder", "builderRank"],
}
ALGO_RE = re.compile(r'PEL_REGISTER_ALGO\(\s*\w+\s*,\s*"([^"]+)"\s*,\s*"([^"]*)"\s*\)')
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def fail(message):
    sys.exit(f"sanitized_objects.py: {message}")


def run(cmd, cwd):
    result = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{' '.join(cmd[:4])} ... failed:\n{result.stderr[-4000:]}")
    return result.stdout


def query(build, target):
    """Explicit and implicit inputs of a ninja target."""
    explicit, implicit = [], []
    for line in run(["ninja", "-t", "query", target], build).splitlines():
        if not line.startswith("    "):
            if line.startswith("  outputs:"):
                break
            continue
        item = line.strip()
        if item.startswith("|| "):
            continue
        if item.startswith("| "):
            implicit.append(item[2:])
        else:
            explicit.append(item)
    return explicit, implicit


def load_undefined(build, objs, cache):
    """Records the global functions each object calls but does not define
    (names only, from the mangled form: registries are global functions)."""
    todo = [o for o in objs if o not in cache]
    for o in todo:
        cache[o] = set()
    for i in range(0, len(todo), 200):
        for line in run(["nm", "-A", "--undefined-only"] + todo[i:i + 200], build).splitlines():
            obj, _, rest = line.partition(":")
            m = re.match(r"\s*U _Z(\d+)(\w+)", rest)
            if m and obj in cache:
                cache[obj].add(m.group(2)[:int(m.group(1))])


def test_headers(root, path, seen):
    """path and the headers under tests/ that it includes, recursively."""
    if path in seen or not os.path.isfile(path):
        return
    seen.add(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for name in INCLUDE_RE.findall(text):
        for base in (os.path.dirname(path), os.path.join(root, "tests")):
            candidate = os.path.normpath(os.path.join(base, name))
            if candidate.startswith(os.path.join(root, "tests") + os.sep) and os.path.isfile(candidate):
                test_headers(root, candidate, seen)
                break


def write_stubs(path, left_out):
    lines = [
        "// Written by scripts/sanitized_objects.py: the algos this sanitized build left out.",
        '#include "algo/core/Algo.h"',
        "",
        "#include <cstdio>",
        "#include <cstdlib>",
        "",
        "namespace {",
        "struct LeftOutAlgo : AlgoBuilder {",
        "    LeftOutAlgo(const char* name, bool shown) : name(name), shown(shown) {}",
        "    Algo* create(const AlgoContext&, int, char**) override",
        "    {",
        '        std::fprintf(stderr, "algo %s is not in this sanitized build\\n", name);',
        '        if (const char* log = std::getenv("PEL_SANITIZE_LEFT_OUT")) {',
        '            if (std::FILE* f = std::fopen(log, "a")) {',
        '                std::fprintf(f, "%s\\n", name);',
        "                std::fclose(f);",
        "            }",
        "        }",
        "        std::abort();",
        "    }",
        "    bool listed() const override { return shown; }",
        "    const char* name;",
        "    bool shown;",
        "};",
    ]
    for i, (name, label) in enumerate(sorted(left_out.items())):
        shown = "true" if not label or label[0] != "_" else "false"
        lines.append(f'[[maybe_unused]] const bool leftOut{i} = registerAlgo("{name}", new LeftOutAlgo("{name}", {shown}));')
    lines += ["}  // namespace", ""]
    text = "\n".join(lines)
    # Unchanged text keeps the file's time, so the next build skips it.
    if not os.path.isfile(path) or open(path, encoding="utf-8").read() != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main(argv):
    if len(argv) < 6:
        fail("usage: sanitized_objects.py ROOT BUILD TEST_SOURCES STUBS EXECUTABLE...")
    root, build = os.path.realpath(argv[1]), os.path.realpath(argv[2])
    tests = {s for s in argv[3].split(";") if s}
    stubs, executables = argv[4], argv[5:]
    db_path = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(db_path):
        fail(f"no normal build in {build} (scripts/build.sh makes it)")
    with open(db_path, encoding="utf-8") as f:
        db = json.load(f)
    # Object (relative to BUILD) -> source (relative to ROOT).
    source_of = {}
    for entry in db:
        src = os.path.relpath(os.path.realpath(os.path.join(entry["directory"], entry["file"])), root)
        out = entry.get("output") or re.search(r"\s-o\s+(\S+)", entry["command"]).group(1)
        obj = os.path.relpath(os.path.join(entry["directory"], out), build)
        source_of[obj] = src

    members, registering, algo_objects, algo_labels = {}, {}, {}, {}
    cache = {}

    def library(lib):
        if lib not in members:
            objs = [o for o in query(build, lib)[0] if o.endswith(".o")]
            for obj in objs:
                if not os.path.isfile(os.path.join(build, obj)):
                    fail(f"{obj} is missing in {build}: build it first (scripts/build.sh)")
            load_undefined(build, objs, cache)
            for obj in objs:
                for reg in REGISTRIES:
                    if reg in cache[obj]:
                        registering.setdefault(reg, set()).add(obj)
                src = os.path.join(root, source_of.get(obj, ""))
                if os.path.isfile(src):
                    with open(src, encoding="utf-8") as f:
                        for name, label in ALGO_RE.findall(f.read()):
                            algo_objects.setdefault(name, set()).add(obj)
                            algo_labels[name] = label
            members[lib] = objs
        return members[lib]

    # Algo names written in the tests (and their headers) that run the driver.
    seen = set()
    for src in tests:
        test_headers(root, os.path.join(root, src), seen)
    test_text = ""
    for path in seen:
        with open(path, encoding="utf-8") as f:
            test_text += f.read() + "\n"
    test_words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", test_text))

    kept = set()

    with tempfile.TemporaryDirectory() as tmp:
        for exe in executables:
            explicit, implicit = query(build, exe)
            objs = [o for o in explicit if o.endswith(".o")]
            if exe != "driver":
                objs = [o for o in objs if source_of.get(o) in tests]
                if not objs:
                    fail(f"none of the test sources is in {exe} of {build}")
            libs = [i for i in implicit if re.search(r"(^|/)libpel_\w+\.a$", i)]
            others = [i for i in implicit if i not in libs]
            for lib in libs:
                library(lib)
            lib_objects = {o for lib in libs for o in members[lib]}
            roots = list(objs)
            while True:
                cmd = ["c++", "-fuse-ld=lld", "-o", os.path.join(tmp, exe), "-Wl,--trace", "-Wl,--strip-all"]
                cmd += list(dict.fromkeys(roots))
                for lib in libs:
                    cmd += ["-Wl,--start-lib"] + [o for o in members[lib] if o not in roots] + ["-Wl,--end-lib"]
                cmd += others + ["-ldl", "-lpthread"]
                traced = {line.strip() for line in run(cmd, build).splitlines()}
                pulled = (traced & lib_objects) | (set(roots) & lib_objects)
                # Registries read by what is linked bring their entries.
                load_undefined(build, objs, cache)
                referenced = set()
                for obj in pulled | set(objs):
                    referenced |= cache[obj]
                extra = set()
                for reg, readers in REGISTRIES.items():
                    if not referenced & set(readers):
                        continue
                    entries = registering.get(reg, set())
                    if reg == "registerAlgo" and exe == "driver":
                        names = {n for n in algo_objects if n in test_words}

                        entries = {o for n in names for o in algo_objects[n]}
                    extra |= (entries & lib_objects) - set(roots)
                if not extra:
                    break
                roots += sorted(extra)
            kept |= pulled

    # Every algo is in the driver: for real when kept, otherwise as a stub.
    real = {n for n, objs in algo_objects.items() if objs & kept}
    if "driver" in executables:
        write_stubs(stubs, {n: algo_labels[n] for n in algo_objects if n not in real})
    print(";".join(sorted(source_of[o] for o in kept)))


if __name__ == "__main__":
    main(sys.argv)
