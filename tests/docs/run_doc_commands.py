#!/usr/bin/env python3
"""Runs the commands of a page's ```sh blocks as a reader would, and checks its links.

  run_doc_commands.py --driver BUILD/driver [--source ROOT] [--keep] PAGE.md...

The convention the pages state (README, "Commands in these pages"):
  - a block fenced ```sh runs as written; any other block (```text, or no
    language) is shown only;
  - commands run from the repository root with `driver` on PATH; here the
    root is a scratch folder linking every entry of the checkout, so that
    outputs stay out of it;
  - a page's blocks run in order in one shell, so a block may use the files
    and exported variables of an earlier block of the same page.
The first command that fails ends the run with the page and line. Every
relative link of a page must name an existing file, and the README must stay
under 300 lines.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

README_MAX_LINES = 300
LINK = re.compile(r"\]\(([^)\s]+)\)")


def shell_script(lines, page):
    """The page as a bash script whose line numbers are the page's: every line
    outside a ```sh block is blank, so $LINENO names the page's line."""
    script = [""] * len(lines)
    fence = None  # language of the open block, or None outside blocks
    blocks = 0
    for i, line in enumerate(lines):
        stripped = line.strip()
        if fence is None:
            if stripped.startswith("```"):
                fence = stripped[3:].strip()
                if fence == "sh":
                    blocks += 1
                    script[i] = 'echo "== %s:%d" >&2' % (page, i + 1)
        elif stripped == "```":
            fence = None
        elif fence == "sh":
            script[i] = line
    if fence is not None:
        return None, 0
    # Line 1 of a page is its title, never a command: the set-up goes there.
    script[0] = ("set -eEuo pipefail; trap 'rc=$?; echo \"%s:$LINENO: command failed (exit $rc)\" >&2; "
                 "exit $rc' ERR" % page)
    return "\n".join(script) + "\n", blocks


def check_links(path, lines, page):
    problems = []
    base = os.path.dirname(path)
    for i, line in enumerate(lines):
        for target in LINK.findall(line):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            file_part = target.split("#", 1)[0]
            if not os.path.exists(os.path.join(base, file_part)):
                problems.append("%s:%d: link to a missing file: %s" % (page, i + 1, target))
    return problems


def run_page(path, page, driver, source, keep):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    problems = check_links(path, lines, page)
    if os.path.basename(path) == "README.md" and os.path.dirname(os.path.abspath(path)) == source:
        if len(lines) >= README_MAX_LINES:
            problems.append("%s: %d lines; keep it under %d and move detail to docs/" %
                            (page, len(lines), README_MAX_LINES))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return False
    script, blocks = shell_script(lines, page)
    if script is None:
        print("%s: a code block is not closed" % page, file=sys.stderr)
        return False
    if not blocks:
        return True
    work = tempfile.mkdtemp(prefix="pel_doc_")
    try:
        bin_dir = os.path.join(work, "bin")
        run_dir = os.path.join(work, "run")
        os.makedirs(bin_dir)
        os.makedirs(run_dir)
        os.symlink(os.path.abspath(driver), os.path.join(bin_dir, "driver"))
        # The run folder stands for the repository root: a link to each of its
        # entries but the hidden ones and the build folders.
        for entry in sorted(os.listdir(source)):
            if not entry.startswith((".", "build")):
                os.symlink(os.path.join(source, entry), os.path.join(run_dir, entry))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        status = subprocess.run(["bash", "-c", script, page], cwd=run_dir, env=env).returncode
        if keep:
            print("outputs of %s kept in %s" % (page, run_dir), file=sys.stderr)
        return status == 0
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True, help="the built driver")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), help="the repository (default: this script's)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    if not os.access(args.driver, os.X_OK):
        print("no driver at %s: build it first" % args.driver, file=sys.stderr)
        return 1
    for path in args.pages:
        page = os.path.relpath(os.path.abspath(path), source)
        if not run_page(path, page, args.driver, source, args.keep):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
