#!/usr/bin/python3
"""Scores REvuv's segment file against the planted events of
bench/cnv/make_cnv_set.sh.

    revuv_eval.py SET_DIR OUT.seg [PURITY] [CNVKIT.call.cns]

For every planted event of at least 10 targets, the segment of OUT.seg that
covers most of its bases is compared with the truth: the minor allele
fraction (p m + (1 - p)) / (p (a + b) + 2 (1 - p)) from the purity p and the
two haplotypes' copies a and b (m the smaller), and the log2 copy ratio
log2((p (a + b) + 2 (1 - p)) / 2). Prints the share of events whose mode
lies within 0.03 of the fraction and whose interval, widened by 0.02 on
each side, holds it; the Pearson correlation of copy-ratio modes with the
planted ratios; the share within 0.1 after removing the median offset; the
misses by class of event; and, with a cnvkit call file (-v, its baf
column), cnvkit's fraction error on the same events (1 - baf folded to the
minor side).
"""
import math
import sys
from collections import defaultdict


def overlap(a0, a1, b0, b1):
    return max(0, min(a1, b1) - max(a0, b0))


def kind_of(a, b):
    if a + b == 0:
        return "homdel"
    if a + b < 2:
        return "loss"
    if a + b == 2:
        return "cnloh" if min(a, b) == 0 else "neutral"
    return "gain"


def main():
    set_dir, seg_path = sys.argv[1], sys.argv[2]
    purity = float(sys.argv[3]) if len(sys.argv) > 3 else 0.8
    cns = sys.argv[4] if len(sys.argv) > 4 else None
    targets = defaultdict(list)
    for line in open(set_dir + "/targets.bed"):
        f = line.split("\t")
        targets[f[0]].append((int(f[1]), int(f[2])))
    events = []
    for line in open(set_dir + "/events.bed"):
        c, s, e, a, b = line.split()[:5]
        s, e, a, b = int(s), int(e), int(a), int(b)
        n = sum(1 for t0, t1 in targets[c] if overlap(s, e, t0, t1))
        if n >= 10:
            events.append((c, s, e, a, b, n))
    segs = defaultdict(list)
    lines = open(seg_path).read().split("\n")
    for line in lines[1:]:
        if line:
            f = line.split("\t")
            segs[f[1]].append((int(f[2]), int(f[3]), int(f[4]), int(f[5]), [float(x) for x in f[6:9]],
                               [float(x) for x in f[18:21]]))
    calls = defaultdict(list)
    if cns:
        head = None
        for line in open(cns):
            f = line.rstrip("\n").split("\t")
            if head is None:
                head = {k: i for i, k in enumerate(f)}
                continue
            baf = f[head["baf"]] if "baf" in head else ""
            calls[f[head["chromosome"]]].append((int(f[head["start"]]), int(f[head["end"]]),
                                                 float(baf) if baf not in ("", "nan", "NA") else float("nan")))
    p = purity
    good, cr_modes, cr_truth, misses = 0, [], [], defaultdict(list)
    ours_err, theirs_err = [], []
    cnloh = {"ours": 0, "cnvkit": 0, "all": 0}
    for c, s, e, a, b, n in events:
        total = p * (a + b) + 2 * (1 - p)
        maf = (p * min(a, b) + (1 - p)) / total
        log2 = math.log2(total / 2)
        best = max(segs[c], key=lambda g: overlap(s, e, g[0], g[1]))
        mode, lo, hi = best[5]
        ok = abs(mode - maf) <= 0.03 and lo - 0.02 <= maf <= hi + 0.02
        good += ok
        kind = kind_of(a, b)
        if not ok:
            misses[kind].append(f"{c}:{s}-{e} n={n} truth {maf:.3f} mode {mode:.3f} [{lo:.3f},{hi:.3f}] "
                                f"seg {best[0]}-{best[1]} targets {best[2]} sites {best[3]}")
        cr_modes.append(best[4][0])
        cr_truth.append(log2)
        if not math.isnan(mode):
            ours_err.append(abs(mode - maf))
        if kind == "cnloh":
            cnloh["all"] += 1
            cnloh["ours"] += abs(mode - maf) <= 0.05
        if cns and calls[c]:
            cb = max(calls[c], key=lambda g: overlap(s, e, g[0], g[1]))
            if overlap(s, e, cb[0], cb[1]) and not math.isnan(cb[2]):
                their = min(cb[2], 1 - cb[2])
                theirs_err.append(abs(their - maf))
                if kind == "cnloh":
                    cnloh["cnvkit"] += abs(their - maf) <= 0.05
    k = len(events)
    print(f"events of 10 targets or more: {k}; minor fraction within 0.03 and inside the widened interval: "
          f"{good}/{k} = {good / max(k, 1):.3f}")
    pairs = [(x, y) for x, y in zip(cr_modes, cr_truth) if not math.isnan(x)]
    mx = sum(x for x, _ in pairs) / len(pairs)
    my = sum(y for _, y in pairs) / len(pairs)
    sxy = sum((x - mx) * (y - my) for x, y in pairs)
    sxx = sum((x - mx) ** 2 for x, _ in pairs)
    syy = sum((y - my) ** 2 for _, y in pairs)
    r = sxy / math.sqrt(sxx * syy)
    diffs = sorted(x - y for x, y in pairs)
    offset = diffs[len(diffs) // 2]
    within = sum(abs(x - y - offset) <= 0.1 for x, y in pairs)
    print(f"copy ratio: Pearson {r:.4f} over {len(pairs)} events; median offset {offset:.4f}; within 0.1 after it: "
          f"{within}/{len(pairs)} = {within / max(len(pairs), 1):.3f}")
    print(f"fraction error: ours mean {sum(ours_err) / max(len(ours_err), 1):.4f} median "
          f"{sorted(ours_err)[len(ours_err) // 2] if ours_err else float('nan'):.4f}")
    if cns:
        print(f"fraction error: cnvkit mean {sum(theirs_err) / max(len(theirs_err), 1):.4f} median "
              f"{sorted(theirs_err)[len(theirs_err) // 2] if theirs_err else float('nan'):.4f} over "
              f"{len(theirs_err)} events with a baf")
        print(f"copy-neutral LOH within 0.05: ours {cnloh['ours']}/{cnloh['all']}, cnvkit {cnloh['cnvkit']}/{cnloh['all']}")
    else:
        print(f"copy-neutral LOH within 0.05: ours {cnloh['ours']}/{cnloh['all']}")
    for kind, items in sorted(misses.items()):
        print(f"misses, {kind}: {len(items)}")
        for item in items[:8]:
            print("  " + item)


if __name__ == "__main__":
    main()
