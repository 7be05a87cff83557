#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite, then
# the readers' tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh; PEL_SKIP_SANITIZE=1 leaves that out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" --test
bash "$root/scripts/build.sh"
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure -j "$(nproc)")
if [ "${PEL_SKIP_SANITIZE:-0}" != 1 ]; then
  bash "$root/scripts/sanitize.sh"
fi
