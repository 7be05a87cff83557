#!/usr/bin/env python3
"""Per filter, the share of TNfilter's output pass spent in its predict and
annotate, from a call-graph profile of one run.

    tnfilter_filter_share.py PERF_DATA

The output pass starts at the first sample inside an output engine's
writeRecord. Among its samples, those of the output engines (an engine's
exec outside a learning chunk) are the pass's own work; each counts once
for each filter whose predict or annotate is on its stack. Parsing, the
FILTER decisions, writing and reference reads are listed beside them, and
the engines' share of every thread's samples after the start (compression
and merging of parts included).
"""
import collections
import re
import subprocess
import sys

FILTER = re.compile(r"(\w+TNFilter)::(?:predict|annotate)\b")
OTHERS = {
    "parse": re.compile(r"\bparseVcfVariant\b"),
    "decisions": re.compile(r"\bapplyFilters\b|\bcombineByKind\b"),
    "write": re.compile(r"VCFRecord::write\b"),
    "reference": re.compile(r"readReference\b"),
}


def samples(path):
    text = subprocess.run(["perf", "script", "-i", path, "-F", "time,ip,sym"], check=True, capture_output=True,
                          text=True).stdout
    for block in text.split("\n\n"):
        lines = [l.strip() for l in block.strip().splitlines()]
        if not lines:
            continue
        head = lines[0]
        m = re.search(r"([0-9]+\.[0-9]+):", head)
        if not m:
            continue
        yield float(m.group(1)), lines[1:]


def main():
    data = list(samples(sys.argv[1]))
    starts = [t for t, stack in data if any("writeRecord" in s for s in stack)]
    if not starts:
        sys.exit("tnfilter_filter_share.py: no output-pass sample")
    t0 = min(starts)
    after = [stack for t, stack in data if t >= t0]
    engine = [stack for stack in after
              if any("Engine::exec" in s for s in stack) and not any("runChunk" in s for s in stack)]
    by = collections.Counter()
    for stack in engine:
        seen = set()
        for s in stack:
            m = FILTER.search(s)
            if m:
                seen.add(m.group(1))
            for name, rx in OTHERS.items():
                if rx.search(s):
                    seen.add("(" + name + ")")
        for k in seen:
            by[k] += 1
    span = max(t for t, _ in data) - t0
    print("output pass: %.2f s; %d samples of all threads, %d (%.1f%%) in the output engines" % (
        span, len(after), len(engine), 100.0 * len(engine) / max(1, len(after))))
    print("share of the output engines' samples:")
    for k, v in by.most_common():
        print("  %-32s %6.1f%%" % (k, 100.0 * v / max(1, len(engine))))


if __name__ == "__main__":
    main()
