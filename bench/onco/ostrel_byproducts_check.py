#!/usr/bin/env python3
"""Checks Ostrel's region by-products against its region listing.

  ostrel_byproducts_check.py TRACE.txt AREA.tsv REF.fa.fai [--bam HAP.bam] [--shard-size N]

  - area file: the header line; rows sorted by contig (reference order) and
    start, no row twice; one row for every calling region of the listing
    whose READS line has a read past the base filter, and no other row;
    each row's tot_read_cnt equals that base-filter count. With
    --shard-size (the run's shards: N bases from each contig start), a
    called region without a row passes when it lies within 1 kb of a shard
    edge and a row overlaps it: the shard that listed it does not hold its
    start, and the shard that does cut that stretch into another region
    (counted and printed);
  - debug BAM (samtools view): every record carries ZH "A<s>_<e>_H<h>"
    whose window is the 100-base padded window of a REGION of the listing
    and starts at or before the record; every record but the HAPLOTYPE ones
    also ZR "<ZH>_R<i>"; no MAPQ above 254.

Prints the counts; exit 1 on any failure.
"""
import argparse
import collections
import re
import subprocess
import sys

HEADER = ("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
          "poor_read_ratio\tentropy\thap_cnt\tphase_span")


def read_trace(path):
    """Calling regions with their base-filter counts, and padded windows."""
    called = collections.defaultdict(set)  # (contig, start, end) -> base-filter counts
    windows = set()
    current = None
    with open(path) as f:
        for line in f:
            w = line.rstrip("\n").split("\t")
            if w[0] == "REGION":
                contig, start, end, cs, ce = w[1], int(w[2]), int(w[3]), int(w[4]), int(w[5])
                current = (contig, cs, ce)
                windows.add((contig, start - 1, end))
            elif w[0] == "READS" and current:
                called[current].add(int(w[2]))
    return called, windows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trace")
    ap.add_argument("area")
    ap.add_argument("fai")
    ap.add_argument("--bam")
    ap.add_argument("--shard-size", type=int)
    a = ap.parse_args()
    lengths, order = {}, {}
    for i, line in enumerate(open(a.fai)):
        w = line.split("\t")
        lengths[w[0]] = int(w[1])
        order[w[0]] = i
    called, windows = read_trace(a.trace)
    fail = []
    lines = open(a.area).read().split("\n")
    if lines[0] != HEADER:
        fail.append("header line differs")
    rows = [l.split("\t") for l in lines[1:] if l]
    keys = [(order[r[0]], int(r[1]), int(r[2])) for r in rows]
    if keys != sorted(keys):
        fail.append("rows not sorted")
    if len(set(keys)) != len(keys):
        fail.append("%d rows repeated" % (len(keys) - len(set(keys))))
    expected = {k for k, counts in called.items() if max(counts) > 0}
    got = set()
    bad_tot = 0
    for r in rows:
        k = (r[0], int(r[1]), int(r[2]))
        got.add(k)
        if int(r[3]) not in called.get(k, ()):
            bad_tot += 1
    if bad_tot:
        fail.append("%d rows whose tot_read_cnt is no base-filter count of their READS line" % bad_tot)
    missing = expected - got
    if a.shard_size:
        size = a.shard_size

        def near_edge(start, end):
            lo = start - start % size
            return start - lo <= 1000 or lo + size - end <= 1000 or end - start >= size

        edge = {k for k in missing if near_edge(k[1], k[2]) and
                any(r[0] == k[0] and r[1] < k[2] and k[1] < r[2] for r in got)}
        for k in sorted(edge):
            print("area: %s:%d-%d near a shard edge, covered by another region's row" % k)
        missing -= edge
    if missing:
        fail.append("%d called regions without a row" % len(missing))
    if got - expected:
        fail.append("%d rows of no called region" % len(got - expected))
    print("area: %d rows, %d called regions with reads" % (len(rows), len(expected)))

    if a.bam:
        pad = set()
        for contig, start, end in windows:
            pad.add((contig, max(0, start - 100), min(lengths[contig], end + 100)))
        zh_re = re.compile(r"^A(\d+)_(\d+)_H(-?\d+)$")
        n = haps = high = no_zh = no_zr = off = before = 0
        view = subprocess.Popen(["samtools", "view", a.bam], stdout=subprocess.PIPE, text=True)
        for line in view.stdout:
            w = line.rstrip("\n").split("\t")
            n += 1
            tags = dict((t[:2], t[5:]) for t in w[11:])
            if int(w[4]) > 254:
                high += 1
            m = zh_re.match(tags.get("ZH", ""))
            if not m:
                no_zh += 1
                continue
            s, e = int(m.group(1)), int(m.group(2))
            if (w[2], s, e) not in pad:
                off += 1
            if int(w[3]) - 1 < s:
                before += 1
            if w[0] == "HAPLOTYPE":
                haps += 1
            elif not re.match("^" + re.escape(tags["ZH"]) + r"_R\d+$", tags.get("ZR", "")):
                no_zr += 1
        if view.wait() != 0:
            fail.append("samtools view failed")
        print("bam: %d records (%d HAPLOTYPE); MAPQ above 254: %d; without ZH: %d; reads without ZR: %d; "
              "window of no REGION: %d; before the window: %d" % (n, haps, high, no_zh, no_zr, off, before))
        for count, what in ((high, "MAPQ above 254"), (no_zh, "no ZH"), (no_zr, "no ZR"),
                            (off, "ZH window of no region"), (before, "record before its window")):
            if count:
                fail.append("%d records: %s" % (count, what))
    for f in fail:
        print("FAIL " + f)
    return 1 if fail else 0


if __name__ == "__main__":
    sys.exit(main())
