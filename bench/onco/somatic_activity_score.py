#!/usr/bin/env python3
"""Scores the regions of bench_somatic_activity against a somatic set.

    somatic_activity_score.py DATA REGIONS

Prints the share of somatic SNVs and indels inside a region, by VAF (each
event's first base; an indel also counts when the base before it is inside),
the share of germline heterozygous sites with no somatic event within 300
bases that lie inside one, the region count and bases, and the missed somatic
events by class (SRC) and VAF.
"""
import bisect
import collections
import gzip
import sys


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            yield line.rstrip("\n").split("\t")


def info(field):
    out = {}
    for item in field.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


def main():
    data, regions_path = sys.argv[1], sys.argv[2]
    regions = collections.defaultdict(list)
    for line in open(regions_path):
        if line.startswith("#"):
            print(line.rstrip())
            continue
        c, s, e = line.split()
        regions[c].append((int(s), int(e)))
    starts = {c: [s for s, _ in sorted(v)] for c, v in regions.items()}
    spans = {c: sorted(v) for c, v in regions.items()}

    def inside(c, p):
        i = bisect.bisect_right(starts.get(c, []), p) - 1
        return i >= 0 and spans[c][i][0] <= p < spans[c][i][1]

    somatic = collections.defaultdict(list)
    total = collections.Counter()
    hit = collections.Counter()
    misses = collections.Counter()
    for r in records(data + "/somatic.vcf.gz"):
        c, p, ref, alt = r[0], int(r[1]) - 1, r[3], r[4]
        somatic[c].append(p)
        vaf = float(info(r[7]).get("VAF", "0"))
        indel = len(ref) != len(alt)
        found = inside(c, p) or (indel and inside(c, p + 1))
        kind = "indel" if indel else "snv"
        for cut in (0.05, 0.10, 0.15):
            if vaf >= cut:
                total[(kind, cut)] += 1
                hit[(kind, cut)] += found
        if not found:
            misses[(info(r[7]).get("SRC", "?"), vaf)] += 1
    for c in somatic:
        somatic[c].sort()
    het = het_hit = 0
    for r in records(data + "/germline.vcf.gz"):
        c, p = r[0], int(r[1]) - 1
        gt = r[9].split(":")[0].replace("/", "|")
        if gt not in ("0|1", "1|0"):
            continue
        near = somatic.get(c, [])
        i = bisect.bisect_left(near, p - 300)
        if i < len(near) and near[i] <= p + 300:
            continue
        het += 1
        het_hit += inside(c, p) or inside(c, p + 1)
    n = sum(len(v) for v in regions.values())
    bases = sum(e - s for v in regions.values() for s, e in v)
    print(f"regions {n} bases {bases}")
    for kind in ("snv", "indel"):
        for cut in (0.05, 0.10, 0.15):
            t = total[(kind, cut)]
            print(f"{kind} VAF>={cut:.2f}: {hit[(kind, cut)]}/{t} = {100.0 * hit[(kind, cut)] / max(t, 1):.2f}%")
    print(f"germline het, no somatic within 300: {het_hit}/{het} = {100.0 * het_hit / max(het, 1):.2f}%")
    for (src, vaf), k in sorted(misses.items()):
        print(f"missed {src} VAF {vaf}: {k}")


if __name__ == "__main__":
    main()
