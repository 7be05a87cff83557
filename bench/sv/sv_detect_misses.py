#!/usr/bin/env python3
"""Why sv_detect missed the somatic deletions, duplications and inversions
of an SV set: each missed event is put under the first rule that loses it.

  sv_detect_misses.py SET_DIR EV.data.vcf.gz SV.vcf.gz [--slop 10] [--min-size 150] [--max-size 1000000]

Rules, in order: "no data record" (a junction of the event, per
breakpoints.tsv, has no data record of its side within SLOP bases); "size"
(outside [min, max]); "low MAPQ" (a junction's records have mean mapping
quality below 5: queued for realignment); "junction not joined" (the two
reads do not overlap exactly: more than 10 bases of microhomology, bases
inserted at the junction, or a base that differs, e.g. a germline SNP or a
sequencing error in the representative read). Prints the counts per type, then each miss.
"""
import argparse
import collections
import gzip
import os
import subprocess
import sys


def data_records(path):
    recs = collections.defaultdict(list)
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
            recs[(c[0], info["type"])].append((int(c[1]), int(info["tmapq"]) / max(int(info["rct"]), 1)))
    return recs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("set_dir")
    ap.add_argument("data")
    ap.add_argument("calls")
    ap.add_argument("--slop", type=int, default=10)
    ap.add_argument("--min-size", type=int, default=150)
    ap.add_argument("--max-size", type=int, default=1000000)
    a = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "sv_eval.py"), os.path.join(a.set_dir, "somatic.vcf.gz"),
                          a.calls, "--ignore", os.path.join(a.set_dir, "germline.vcf.gz"), "--show", "100000"],
                         capture_output=True, text=True, check=True).stdout
    missed = []
    section = None
    for line in out.splitlines():
        if line.startswith("misses"):
            section = "m"
            continue
        if line and not line.startswith(" "):
            section = None
        if section == "m" and line.strip():
            f = line.split()
            if f[0] in ("DEL", "DUP", "INV"):
                missed.append((f[0], f[1]))
    junctions = collections.defaultdict(list)
    for line in open(os.path.join(a.set_dir, "breakpoints.tsv")):
        c = line.split("\t")
        junctions[c[3]].append((c[0], int(c[1]), c[2]))
    sizes = {}
    with gzip.open(os.path.join(a.set_dir, "somatic.vcf.gz"), "rt") as f:
        for line in f:
            if not line.startswith("#"):
                c = line.split("\t")
                info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
                sizes[c[2]] = abs(int(info.get("END", c[1])) - int(c[1]))
    recs = data_records(a.data)
    table = collections.defaultdict(collections.Counter)
    lines = []
    for kind, ev in missed:
        rule = None
        low = False
        for contig, pos, side in junctions[ev]:
            near = [m for p, m in recs[(contig, side)] if abs(p - pos) <= a.slop]
            if not near:
                rule = "no data record"
                break
            low = low or max(near) < 5
        if rule is None:
            if not a.min_size <= sizes.get(ev, 0) <= a.max_size:
                rule = "size"
            elif low:
                rule = "low MAPQ"
            else:
                rule = "junction not joined"
        table[kind][rule] += 1
        lines.append("%s %s %s" % (kind, ev, rule))
    rules = ["no data record", "size", "low MAPQ", "junction not joined"]
    print("type\t" + "\t".join(rules))
    for kind in ("DEL", "DUP", "INV"):
        print(kind + "\t" + "\t".join(str(table[kind][r]) for r in rules))
    for l in lines:
        print("  " + l)


if __name__ == "__main__":
    main()
