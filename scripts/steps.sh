# Sourced by example.sh and test.sh: each step prints one line, and what the
# package manager, CMake and the compiler say goes to one log file, whose
# path is printed with its last lines when a step fails.
#   STEPS_LOG   the log file (default: a new temporary file)

STEPS_LOG=${STEPS_LOG:-$(mktemp "${TMPDIR:-/tmp}/pelorath-steps.XXXXXX.log")}

step_failed() { # step name, exit status
  echo "$1: failed (exit $2); the end of the log $STEPS_LOG:" >&2
  tail -n 15 "$STEPS_LOG" >&2
  exit "$2"
}

# step NAME COMMAND...: runs COMMAND with its output in the log.
step() {
  local name=$1 rc=0
  shift
  echo "-- $name"
  echo "== $name: $*" >>"$STEPS_LOG"
  "$@" >>"$STEPS_LOG" 2>&1 || rc=$?
  ((rc == 0)) || step_failed "$name" "$rc"
}

# build_step [--target NAME]...: builds, with one line naming the number of
# steps once the build knows it, then progress as one updating line on a
# terminal or a line a minute otherwise.
build_step() {
  local build_sh what="$*" rc=0 tty=0
  build_sh=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/build.sh
  what=${what//--target /}
  echo "== build $*" >>"$STEPS_LOG"
  [ -t 1 ] && tty=1
  bash "$build_sh" "$@" 2>&1 | tee -a "$STEPS_LOG" |
    awk -v tty="$tty" -v what="${what:-everything}" '
      # The build files are checked first; the count that follows is the build.
      /^\[[0-9]+\/[0-9]+\]/ && !/globbed directories|Re-running CMake/ {
        n = $1; gsub(/\[|\]/, "", n); split(n, f, "/")
        if (!told) { print "-- building " what ": " f[2] " steps"; fflush(); told = 1; last = systime() }
        else if (tty) { printf "\r   %d of %d", f[1], f[2]; fflush(); shown = 1 }
        else if (systime() - last >= 60) { print "   " f[1] " of " f[2]; fflush(); last = systime() }
      }
      END { if (shown) printf "\n"; if (!told) print "-- building " what ": up to date" }' || rc=$?
  ((rc == 0)) || step_failed "building" "$rc"
}
