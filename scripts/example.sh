#!/usr/bin/env bash
# Sets up the machine, builds the driver and runs it on the bundled example data.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
driver=${BUILD_DIR:-$root/build}/driver
"$driver" --version
"$driver" || true
