#!/usr/bin/python3
"""Scores copy-number calls against bench/cnv/make_cnv_set.sh's truth.

  cnv_call_score.py SET_DIR LABEL=FILE [LABEL=FILE ...]

FILE is a CNV calls file (header "Sample\tChromosome...", 1-based starts,
call "+", "-" or "0") or a cnvkit call .cns (0-based starts; gain when
cn > 2, loss when cn < 2). Each truth target (truth_targets.tsv) takes the
call of the segment holding its midpoint; a target no segment holds is
neutral (filtered). Per caller: precision, recall and F1 of gained and of
lost targets, the planted breakpoints found within one target, and every
miss and false call by class:
  filtered   no segment holds the target
  short      its event (or the event it is wrongly called in) spans <= 5 targets
  edge       within one target of its event's boundary
  weak       expected |log2 ratio| below 0.3
  other      none of these
"""
import bisect
import math
import os
import sys
from collections import Counter, defaultdict


def read_truth(set_dir):
    targets = []
    with open(os.path.join(set_dir, "truth_targets.tsv")) as f:
        for line in f:
            name, contig, start, end, ratio, cls = line.rstrip("\n").split("\t")
            targets.append((contig, int(start), int(end), float(ratio), cls, name))
    events = []
    with open(os.path.join(set_dir, "events.bed")) as f:
        for line in f:
            fields = line.split()
            events.append((fields[0], int(fields[1]), int(fields[2])))
    return targets, events


def read_calls(path):
    """contig -> sorted list of (start0, end, class)."""
    segs = defaultdict(list)
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        ours = header[0] == "Sample"
        cn_col = None if ours else header.index("cn")
        for line in f:
            x = line.rstrip("\n").split("\t")
            if ours:
                contig, start, end, call = x[1], int(x[2]) - 1, int(x[3]), x[6]
                cls = "gain" if call == "+" else "loss" if call == "-" else "neutral"
            else:
                contig, start, end = x[0], int(x[1]), int(x[2])
                cn = int(x[cn_col])
                cls = "gain" if cn > 2 else "loss" if cn < 2 else "neutral"
            segs[contig].append((start, end, cls))
    for v in segs.values():
        v.sort()
    return segs


def predicted(segs, contig, mid):
    v = segs.get(contig, [])
    i = bisect.bisect_right(v, (mid, math.inf, "")) - 1
    if i >= 0 and v[i][0] <= mid < v[i][1]:
        return v[i][2]
    return None


def score(label, segs, targets, events):
    # Targets per contig in order, for the event spans and breakpoints.
    by_contig = defaultdict(list)
    for t in targets:
        by_contig[t[0]].append((t[1] + t[2]) / 2)
    event_of = {}
    event_size = {}
    for e in events:
        mids = by_contig[e[0]]
        lo = bisect.bisect_left(mids, e[1])
        hi = bisect.bisect_left(mids, e[2])
        event_size[e] = hi - lo
        for k in range(lo, hi):
            event_of[(e[0], k)] = (e, k - lo, hi - lo)
    index_in_contig = {}
    seen = Counter()
    for t in targets:
        index_in_contig[t[5]] = seen[t[0]]
        seen[t[0]] += 1

    tp, fp, fn = Counter(), Counter(), Counter()
    reasons = {"gain": Counter(), "loss": Counter()}
    for t in targets:
        contig, start, end, ratio, cls, name = t
        mid = (start + end) / 2
        p = predicted(segs, contig, mid)
        filtered = p is None
        p = p or "neutral"
        for c in ("gain", "loss"):
            if p == c and cls == c:
                tp[c] += 1
                continue
            if p != c and cls != c:
                continue
            if p == c:
                fp[c] += 1
            else:
                fn[c] += 1
            k = index_in_contig[name]
            ev = event_of.get((contig, k))
            if filtered:
                why = "filtered"
            elif ev and ev[2] <= 5:
                why = "short"
            elif ev and (ev[1] <= 0 or ev[1] >= ev[2] - 1):
                why = "edge"
            elif cls != "neutral" and abs(math.log2(max(ratio, 1e-9))) < 0.3:
                why = "weak"
            else:
                why = "other"
            reasons[c][("missed " if p != c else "false ") + why] += 1
    print("== %s" % label)
    f1s = {}
    for c in ("gain", "loss"):
        prec = tp[c] / (tp[c] + fp[c]) if tp[c] + fp[c] else 0.0
        rec = tp[c] / (tp[c] + fn[c]) if tp[c] + fn[c] else 0.0
        f1 = 2 * prec * rec / (prec + rec) if prec + rec else 0.0
        f1s[c] = f1
        print("%-5s targets: precision %.4f recall %.4f F1 %.4f (tp %d, fp %d, fn %d)"
              % (c, prec, rec, f1, tp[c], fp[c], fn[c]))
        if reasons[c]:
            print("      errors by class: " + ", ".join("%s %d" % kv for kv in sorted(reasons[c].items())))

    # Breakpoints: event boundaries with targets on both sides, found when a
    # segment boundary lies within one target of it.
    found = total = 0
    for contig, mids in by_contig.items():
        bounds = set()
        for s, e, _ in segs.get(contig, []):
            bounds.add(bisect.bisect_left(mids, s))
            bounds.add(bisect.bisect_left(mids, e))
        for e in events:
            if e[0] != contig:
                continue
            for pos in (e[1], e[2]):
                b = bisect.bisect_left(mids, pos)
                if b <= 0 or b >= len(mids):
                    continue
                total += 1
                found += any(abs(b - x) <= 1 for x in (b - 1, b, b + 1) if x in bounds)
    print("breakpoints found within one target: %d of %d (%.4f)" % (found, total, found / total if total else 0))
    return f1s


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    targets, events = read_truth(sys.argv[1])
    for arg in sys.argv[2:]:
        label, path = arg.split("=", 1)
        score(label, read_calls(path), targets, events)
    return 0


if __name__ == "__main__":
    sys.exit(main())
