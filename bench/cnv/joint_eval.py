#!/usr/bin/python3
"""Scores REvuv's joint segments against the planted events of
bench/cnv/make_cnv_set.sh.

    joint_eval.py SET_DIR TUMOR.het DEBUG.log [CALLS]

DEBUG.log is the standard error of a REvuv run with --debug 1; its listings
"Merged segments:", "Merged segments after removing spurious middles:" and
"After merging small segments:" are read. A planted boundary is an event's
start or end with five targets or more on both sides (the event and the
neighbouring event or neutral stretch; the figure for events of five targets
whatever their neighbour follows); it is found when a joint boundary (a segment's start or end) lies
within one target or within one het site of it, counting in target and site
ranks along the contig. A joint boundary (between two neighbours on a
contig) that lies within one target or site of no event boundary is false.
Prints the counts, the share found, false boundaries per Mb and the merges
of the two merging steps; with the CNV calls file, the share its segment
bounds find alone.
"""
import bisect
import os
import re
import sys
from collections import defaultdict


def read_snp_segments(path):
    """The "SNP segmentation result:" lines (numbered from 0)."""
    out, inside = [], False
    for line in open(path):
        if line.startswith("SNP segmentation result:"):
            out, inside = [], True
            continue
        m = re.match(r"(\d+): (\S+) (\d+) -> (\d+)$", line.rstrip("\n")) if inside else None
        if m:
            out.append((m.group(2), int(m.group(3)), int(m.group(4))))
        else:
            inside = False
    return out


def read_listings(path):
    text = open(path).read()
    heads = ["Merged segments:", "Merged segments after removing spurious middles:",
             "After merging small segments:"]
    out = []
    for head in heads:
        at = text.find(head)
        if at < 0:
            sys.exit("no listing '%s' in %s" % (head, path))
        rows = []
        line_re = re.compile(r"(\d+): (\S+) (\d+) -> (\d+)$")
        for k, line in enumerate(text[at + len(head):].split("\n")):
            m = line_re.match(line)
            if not m or int(m.group(1)) != k + 1:
                break
            rows.append((m.group(2), int(m.group(3)), int(m.group(4))))
        out.append(rows)
    return out


def main():
    if len(sys.argv) not in (4, 5):
        sys.stderr.write(__doc__)
        return 2
    set_dir, het, log = sys.argv[1:4]
    calls = sys.argv[4] if len(sys.argv) == 5 else None
    mids = defaultdict(list)
    for line in open(os.path.join(set_dir, "targets.bed")):
        f = line.split("\t")
        if len(f) >= 3 and not line.startswith(("#", "track", "browser")):
            mids[f[0]].append((int(f[1]) + int(f[2])) / 2)
    for v in mids.values():
        v.sort()
    sites = defaultdict(list)
    for line in open(het):
        f = line.split("\t")
        if line.startswith("CONTIG") or len(f) < 4:
            continue
        sites[f[0]].append(int(f[1]) - 1)
    for v in sites.values():
        v.sort()
    events = []
    for line in open(os.path.join(set_dir, "events.bed")):
        f = line.split("\t")
        events.append((f[0], int(f[1]), int(f[2])))
    genome = sum(int(l.split("\t")[1]) for l in open(os.path.join(set_dir, "ref.fa.fai")))

    merged, unspurious, final = read_listings(log)

    def ranks(contig, pos):
        return (bisect.bisect_left(mids[contig], pos), bisect.bisect_left(sites[contig], pos))

    def near(contig, a, b):
        ta, sa = ranks(contig, a)
        tb, sb = ranks(contig, b)
        return abs(ta - tb) <= 1 or abs(sa - sb) <= 1

    joint_bounds = defaultdict(set)
    for c, s, e in final:
        joint_bounds[c].update((s, e))
    # Stretches of each contig in target ranks: the events and the neutral
    # stretches between them. A boundary counts for the strict figure when
    # its event holds 5+ targets, for the main one when both sides do.
    by_contig = defaultdict(list)
    for c, s, e in events:
        by_contig[c].append((bisect.bisect_left(mids[c], s), bisect.bisect_left(mids[c], e), s, e))
    planted, planted_event_side = [], []
    all_bounds = defaultdict(list)
    for c, evs in by_contig.items():
        evs.sort()
        for k, (lo, hi, s, e) in enumerate(evs):
            all_bounds[c] += [s, e]
            before = lo - (evs[k - 1][1] if k else 0)
            after = (evs[k + 1][0] if k + 1 < len(evs) else len(mids[c])) - hi
            for pos, t, other in ((s, lo, before), (e, hi, after)):
                if not 0 < t < len(mids[c]) or hi - lo < 5:
                    continue
                planted_event_side.append((c, pos))
                if other >= 5:
                    planted.append((c, pos))

    def found_of(points, bounds):
        return [p for p in points if any(near(p[0], p[1], j) for j in bounds[p[0]])]

    found = found_of(planted, joint_bounds)
    found_event_side = found_of(planted_event_side, joint_bounds)
    missed = sorted(set(planted) - set(found))
    calls_bounds = defaultdict(set)
    if calls:
        for line in open(calls):
            f = line.split("\t")
            if len(f) == 7 and f[0] != "Sample":
                calls_bounds[f[1]].update((int(f[2]) - 1, int(f[3])))

    def near_target(contig, a, b):
        return abs(ranks(contig, a)[0] - ranks(contig, b)[0]) <= 1

    false = false_by_target = internal = 0
    for (c1, s1, e1), (c2, s2, e2) in zip(final, final[1:]):
        if c1 != c2:
            continue
        internal += 1
        if not any(near(c1, x, b) for x in (e1, s2) for b in all_bounds[c1]):
            false += 1
        if not any(near_target(c1, x, b) for x in (e1, s2) for b in all_bounds[c1]):
            false_by_target += 1
    print("joint segments: %d joined, %d after removing spurious middles (%d spurious-middle merges), "
          "%d after merging small segments (%d small-segment merges)"
          % (len(merged), len(unspurious), len(merged) - len(unspurious), len(final),
             len(unspurious) - len(final)))
    print("planted boundaries with 5+ targets on both sides: %d, found within one target or site: %d (%.4f)"
          % (len(planted), len(found), len(found) / max(len(planted), 1)))
    print("planted boundaries of events of 5+ targets (any neighbour): %d, found: %d (%.4f)"
          % (len(planted_event_side), len(found_event_side), len(found_event_side) / max(len(planted_event_side), 1)))
    snp_bounds = defaultdict(set)
    for c, s, e in read_snp_segments(log):
        snp_bounds[c].update((s, e))
    inputs = [("the SNP segments alone", snp_bounds)]
    for label, listing in (("the joined segments before any merge", merged),
                           ("after removing spurious middles", unspurious)):
        bounds = defaultdict(set)
        for c, s, e in listing:
            bounds[c].update((s, e))
        inputs.append((label, bounds))
    if calls:
        union = defaultdict(set)
        for c in set(calls_bounds) | set(snp_bounds):
            union[c] = calls_bounds[c] | snp_bounds[c]
        inputs += [("the copy-number calls alone", calls_bounds), ("either input", union)]
    for label, bounds in inputs:
        n = len(found_of(planted, bounds))
        print("%s: %d of %d (%.4f) of the first set" % (label, n, len(planted), n / max(len(planted), 1)))
    print("joint boundaries: %d, false: %d, %.2f per Mb (%.1f Mb); within one target only: %d false, %.2f per Mb"
          % (internal, false, false / (genome / 1e6), genome / 1e6, false_by_target, false_by_target / (genome / 1e6)))
    if missed:
        print("missed: " + ", ".join("%s:%d" % m for m in missed[:20]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
