#!/usr/bin/env bash
# scripts/sanitized_objects.py against a small built tree: a library with
# an object nothing links, an algo registry with two algos (one named in the
# test file), a test executable and a driver that reads the registry.
# Usage: sanitized_objects_test.sh <source dir>
set -uo pipefail
src=$1
script=$src/scripts/sanitized_objects.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
add() { mkdir -p "$(dirname "$work/t/$1")"; printf '%s\n' "$2" > "$work/t/$1"; }

add CMakeLists.txt 'cmake_minimum_required(VERSION 3.20)
project(mini CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_link_options(-fuse-ld=lld)
add_library(pel_core STATIC core/Algo.cpp core/Used.cpp core/Unused.cpp algos/Named.cpp algos/Hidden.cpp)
target_include_directories(pel_core PUBLIC ${CMAKE_SOURCE_DIR})
add_executable(test_core tests/core/used_test.cpp tests/core/other_test.cpp)
target_link_libraries(test_core PRIVATE pel_core)
add_executable(driver driver/main.cpp)
target_link_libraries(driver PRIVATE pel_core)'
add core/Algo.h 'struct AlgoBuilder { virtual ~AlgoBuilder() = default; };
bool registerAlgo(const char* name, AlgoBuilder* builder);
bool createAlgo(const char* name);
#define PEL_REGISTER_ALGO(Class, name, label) \
    static const bool registered##Class = registerAlgo(name, new AlgoBuilder)'
add core/Algo.cpp '#include "core/Algo.h"
#include <cstring>
static const char* names[8];
static int count;
bool registerAlgo(const char* name, AlgoBuilder*) { names[count++] = name; return true; }
bool createAlgo(const char* name) { for (int i = 0; i < count; i++) if (!std::strcmp(names[i], name)) return true; return false; }'
add core/Used.cpp 'int used() { return 1; }'
add core/Unused.cpp 'int unused() { return 2; }'
add algos/Named.cpp '#include "core/Algo.h"
PEL_REGISTER_ALGO(Named, "Named", "Group");'
add algos/Hidden.cpp '#include "core/Algo.h"
PEL_REGISTER_ALGO(Hidden, "Hidden", "_Hidden_");'
add tests/core/used_test.cpp '#include "helper.h"
int used();
int main() { return used() + (kAlgo[0] == 0); }'
add tests/core/helper.h 'const char kAlgo[] = "Named";'
add tests/core/other_test.cpp 'int unused();
int other() { return unused(); }'
add driver/main.cpp '#include "core/Algo.h"
int main(int argc, char** argv) { return argc > 1 && createAlgo(argv[1]) ? 0 : 1; }'

if ! (cmake -S "$work/t" -B "$work/b" -G Ninja >/dev/null && ninja -C "$work/b" >/dev/null); then
  echo "FAIL: the small tree does not build"
  exit 1
fi

# The test executable built from used_test.cpp only, and the driver.
out=$(/usr/bin/python3 "$script" "$work/t" "$work/b" "tests/core/used_test.cpp" "$work/stubs.cpp" test_core driver) ||
  fail "the script failed"
want="algos/Named.cpp;core/Algo.cpp;core/Used.cpp"
[ "$out" = "$want" ] || fail "kept '$out', want '$want'"
grep -q 'registerAlgo("Hidden", new LeftOutAlgo("Hidden", false))' "$work/stubs.cpp" ||
  fail "no stand-in for the left-out algo Hidden"
grep -q '"Named"' "$work/stubs.cpp" && fail "a stand-in for the kept algo Named"

# Without the driver nothing reads the registry: no algo is kept.
out=$(/usr/bin/python3 "$script" "$work/t" "$work/b" "tests/core/used_test.cpp" "$work/stubs2.cpp" test_core) ||
  fail "the script failed without the driver"
[ "$out" = "core/Used.cpp" ] || fail "kept '$out' without the driver, want 'core/Used.cpp'"

# A build folder that holds no build is named in the error.
msg=$(/usr/bin/python3 "$script" "$work/t" "$work/none" "tests/core/used_test.cpp" "$work/stubs3.cpp" test_core 2>&1) &&
  fail "no error for a missing build"
case $msg in *"no normal build in $work/none"*) ;; *) fail "unclear error for a missing build: $msg" ;; esac

[ $failed = 0 ] && echo "sanitized_objects: all cases pass"
exit $failed
