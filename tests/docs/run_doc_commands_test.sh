#!/usr/bin/env bash
# The documentation runner on small pages: sh blocks run in order in one
# shell, other blocks never run, the first failing command is named by page
# and line, and a link to a missing file fails the page.
# Usage: run_doc_commands_test.sh <source dir>
set -uo pipefail
runner=$1/tests/docs/run_doc_commands.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/docs"
fails=0

# expect NAME STATUS MESSAGE-PART: runs the runner on $work/src/docs/page.md.
expect() {
  local out status
  out=$(python3 "$runner" --driver /bin/true --source "$work/src" "$work/src/docs/page.md" 2>&1)
  status=$?
  if [ "$status" -ne "$2" ] || [[ "$out" != *"$3"* ]]; then
    echo "FAIL $1: status $status, wanted $2 and \"$3\" in:"
    echo "$out"
    fails=$((fails + 1))
  else
    echo "ok   $1"
  fi
}

cat > "$work/src/docs/page.md" <<'EOF'
# A page

```sh
echo first > made.txt
export GREETING=hello
```

```text
false
```

```sh
grep -q first made.txt
[ "$GREETING" = hello ]
driver --anything
echo "ran to the end"
```
EOF
expect "blocks share files and variables; text blocks do not run" 0 "ran to the end"

cat > "$work/src/docs/page.md" <<'EOF'
# A page

Text.

```sh
true
ls no-such-file \
  also-missing
echo "not reached"
```
EOF
expect "the first failing command is named" 1 "docs/page.md:7: command failed"

cat > "$work/src/docs/page.md" <<'EOF'
# A page

See [the other page](other.md) and [the site](https://example.org/).
EOF
expect "a link to a missing file" 1 "docs/page.md:3: link to a missing file: other.md"

cat > "$work/src/docs/page.md" <<'EOF'
# A page

```sh
true
EOF
expect "an open block" 1 "a code block is not closed"

[ "$fails" -eq 0 ]
