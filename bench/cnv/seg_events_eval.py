#!/usr/bin/python3
"""Where REvuv's segments keep or lose the planted events of
bench/cnv/make_cnv_set.sh, step by step.

    seg_events_eval.py SET_DIR OUT.seg [DEBUG.log] [CALLS] [PURITY]

A planted boundary is a change of the state targets show (total and minor
copies) beside five targets or more of one state (also reported: with five
or more on both sides); it is found when a segment boundary (a start or an
end) lies within twice the median gap between neighbouring targets of the
middle between the two targets. For every event of ten
targets or more the segment of OUT.seg holding most of its bases gives the
minor allele fraction: the event counts when the posterior mode lies within
0.03 of (p m + (1 - p)) / (p (a + b) + 2 (1 - p)), p the purity (0.8) and
m the smaller of the haplotypes' copies a and b.

With the standard error of a run with --debug 1 the same recall is printed
for the SNP segments and the three joint listings; with the calls file, for
the copy-number segments as read and after the merge of neutral
neighbours. Each miss of the fraction is listed with its event, the segment
that holds it and the ratio of their lengths.
"""
import bisect
import re
import statistics
import sys
from collections import defaultdict


def recall(boundaries, segments, tol, mids=None):
    """Boundaries with a segment start or end within tol bases, or, with the
    target midpoints of each contig, with at most one target between them."""
    ends = defaultdict(list)
    for c, s, e in segments:
        ends[c] += [s, e]

    def near(c, b, x):
        if mids is None:
            return abs(x - b) <= tol
        lo, hi = min(b, x), max(b, x)
        return bisect.bisect_left(mids[c], hi) - bisect.bisect_right(mids[c], lo) <= 1

    found = [b for b in boundaries if any(near(b[0], b[1], x) for x in ends[b[0]])]
    return len(found), [b for b in boundaries if b not in found]


def listing(text, head):
    at = text.find(head)
    if at < 0:
        return None
    rows = []
    for k, line in enumerate(text[at + len(head):].lstrip("\n").split("\n")):
        m = re.match(r"(\d+): (\S+) (\d+) -> (\d+)$", line)
        if not m or int(m.group(1)) != k + (0 if head.startswith("SNP") else 1):
            break
        rows.append((m.group(2), int(m.group(3)), int(m.group(4))))
    return rows


def calls_segments(path, merge_neutral):
    rows = []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if f[0] == "Sample" or line.startswith("#"):
            continue
        c, s, e, call = f[1], int(f[2]) - 1, int(f[3]), f[6]
        if merge_neutral and rows and rows[-1][0] == c and rows[-1][3] == "0" and call == "0":
            rows[-1] = (c, rows[-1][1], e, "0")
        else:
            rows.append((c, s, e, call))
    return [(c, s, e) for c, s, e, _ in rows]


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    set_dir, seg_path = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    purity = float(rest.pop()) if rest and re.match(r"^[0-9.]+$", rest[-1]) else 0.8
    log = rest[0] if len(rest) > 0 and rest[0] != "-" else None
    calls = rest[1] if len(rest) > 1 else None

    targets = defaultdict(list)
    for line in open(set_dir + "/targets.bed"):
        f = line.split("\t")
        targets[f[0]].append((int(f[1]), int(f[2])))
    gaps = []
    for v in targets.values():
        v.sort()
        gaps += [b[0] - a[1] for a, b in zip(v, v[1:])]
    tol = 2 * statistics.median(gaps)

    events = []
    for line in open(set_dir + "/events.bed"):
        c, s, e, a, b = line.split()[:5]
        s, e, a, b = int(s), int(e), int(a), int(b)
        n = sum(1 for t0, t1 in targets[c] if t0 < e and s < t1)
        events.append((c, s, e, a, b, n))
    # A boundary is where the state a target shows (total copies, minor
    # copies) changes: two neighbouring events of one state (1/0 beside 0/1)
    # have no boundary to find. It counts when a stretch of five targets or
    # more lies on one side (on both sides, for the second figure).
    runs = []
    for c, ts in targets.items():
        for t0, t1 in ts:
            state = (2, 1)
            for ec, s, e, a, b, n in events:
                if ec == c and t0 < e and s < t1:
                    state = (a + b, min(a, b))
            if runs and runs[-1][0] == c and runs[-1][3] == state:
                runs[-1][2] = t1
                runs[-1][4] += 1
            else:
                runs.append([c, t0, t1, state, 1])
    boundaries, both = [], []
    for left, right in zip(runs, runs[1:]):
        if left[0] != right[0] or max(left[4], right[4]) < 5:
            continue
        b = (left[0], (left[2] + right[1]) // 2)
        boundaries.append(b)
        if min(left[4], right[4]) >= 5:
            both.append(b)

    segs = []
    for line in open(seg_path).read().split("\n")[1:]:
        if line:
            f = line.split("\t")
            segs.append((f[1], int(f[2]), int(f[3]), int(f[4]), int(f[5]), float(f[6]), float(f[18])))

    stages = []
    if calls:
        stages.append(("copy-number segments", calls_segments(calls, False)))
        stages.append(("after the neutral merge", calls_segments(calls, True)))
    if log:
        text = open(log).read()
        for head, name in (("SNP segmentation result:", "SNP segments"), ("Merged segments:", "joint, walk"),
                           ("Merged segments after removing spurious middles:", "joint, spurious middles"),
                           ("After merging small segments:", "joint, small segments")):
            rows = listing(text, head)
            if rows is not None:
                stages.append((name, rows))
    stages.append(("final segments", [(c, s, e) for c, s, e, *_ in segs]))
    print(f"boundary tolerance {tol:.0f} bases; {len(boundaries)} planted changes of state beside 5 targets or "
          f"more, {len(both)} with 5 or more on both sides")
    mids = {c: sorted((a + b) / 2 for a, b in ts) for c, ts in targets.items()}
    union = []
    for name, rows in stages:
        if name == "SNP segments":
            union = [r for n, rs in stages if n in ("after the neutral merge", "SNP segments") for r in rs]
        k, missed = recall(boundaries, rows, tol)
        k2, _ = recall(both, rows, tol)
        k3, _ = recall(boundaries, rows, tol, mids)
        print(f"{name:26s} {len(rows):5d} segments  boundaries {k}/{len(boundaries)} ({k / len(boundaries):.1%})"
              f"  both sides {k2}/{len(both)} ({k2 / max(len(both), 1):.1%})  within a target {k3}/{len(boundaries)}")
    # Boundaries each step loses (found before it, not after), within a target.
    for (n0, r0), (n1, r1) in zip(stages, stages[1:]):
        if n1 == "SNP segments" or n0 == "SNP segments":
            continue
        _, m0 = recall(boundaries, r0, tol, mids)
        _, m1 = recall(boundaries, r1, tol, mids)
        for b in m1:
            if b not in m0:
                i = next(i for i, (l, r) in enumerate(zip(runs, runs[1:])) if l[0] == b[0] and (l[2] + r[1]) // 2 == b[1])
                l, r = runs[i], runs[i + 1]
                print(f"  lost by '{n1}': {b[0]}:{b[1]} between {l[4]} targets of {l[3][0]}/{l[3][1]} and "
                      f"{r[4]} of {r[3][0]}/{r[3][1]}")
    if union:
        k, _ = recall(boundaries, union, tol)
        k3, _ = recall(boundaries, union, tol, mids)
        print(f"{'either input':26s} {'':5s}          boundaries {k}/{len(boundaries)} ({k / len(boundaries):.1%})"
              f"  within a target {k3}/{len(boundaries)}")
    k, missed = recall(boundaries, [(c, s, e) for c, s, e, *_ in segs], tol)
    for c, x in missed:
        i = next(i for i, (l, r) in enumerate(zip(runs, runs[1:])) if l[0] == c and (l[2] + r[1]) // 2 == x)
        l, r = runs[i], runs[i + 1]
        print(f"  missed boundary {c}:{x} between {l[4]} targets of {l[3][0]}/{l[3][1]} and {r[4]} of "
              f"{r[3][0]}/{r[3][1]} (total/minor copies)")

    p = purity
    good, big = 0, [ev for ev in events if ev[5] >= 10]
    for c, s, e, a, b, n in big:
        total = p * (a + b) + 2 * (1 - p)
        maf = (p * min(a, b) + (1 - p)) / total
        best = max((g for g in segs if g[0] == c), key=lambda g: min(e, g[2]) - max(s, g[1]))
        if abs(best[6] - maf) <= 0.03:
            good += 1
        else:
            print(f"  fraction miss {c}:{s}-{e} copies {a}/{b} ({n} targets) truth {maf:.3f} read {best[6]:.3f} "
                  f"segment {best[1]}-{best[2]} ({best[3]} targets, {best[4]} sites) "
                  f"{(best[2] - best[1]) / (e - s):.1f}x the event")
    print(f"minor allele fraction within 0.03: {good}/{len(big)} ({good / max(len(big), 1):.1%}) events of 10 "
          f"targets or more")
    return 0


if __name__ == "__main__":
    sys.exit(main())
