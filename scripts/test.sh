#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite, then
# the readers' tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh; PEL_SKIP_SANITIZE=1 leaves that out). One line per
# step; the package manager's, the compiler's and ctest's own lines go to the
# log whose path a failing step prints (ctest's closing summary is shown).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=steps.sh
. "$root/scripts/steps.sh"
step "installing packages (scripts/setup.sh --test)" bash "$root/scripts/setup.sh" --test
build_step
echo "-- running the tests (ctest)"
rc=0
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure -j "$(nproc)") >>"$STEPS_LOG" 2>&1 || rc=$?
# The closing summary: pass count, the failed tests and the total time.
awk '/tests passed/ { show = 1 } show' "$STEPS_LOG"
((rc == 0)) || step_failed "the tests" "$rc"
if [ "${PEL_SKIP_SANITIZE:-0}" != 1 ]; then
  step "the readers' tests under sanitizers (scripts/sanitize.sh)" bash "$root/scripts/sanitize.sh"
fi
