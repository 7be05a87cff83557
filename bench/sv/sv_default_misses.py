#!/usr/bin/env python3
"""Why sv_detect's default mode missed somatic events, and what its false
calls are: each missed event goes under the first rule that loses it.

  sv_default_misses.py SET_DIR EV.data.vcf.gz EV.mat.vcf.gz SV.vcf.gz
                       [--slop 100] [--min-size 150] [--pair-support 10] [--show]

Rules for a missed event (PASS calls scored as sv_eval.py scores them), in
order:
  size          a deletion, duplication or inversion below MinSVSize;
  no data       a junction of breakpoints.tsv has no data record of its
                side within 10 bases (records of mean mapping quality 6 or
                less are dropped by the loader, so they count as none);
  q30           a call matches the event but its score is below 30;
  normal        two or more normal read pairs (mate evidence TN=0) link
                the event's breakpoints (insertions: normal reads with an
                unmapped mate next to the site);
  pair support  fewer tumour read pairs than the detector needs: for
                insertions fewer than --pair-support mate-unmapped tumour
                reads on one of the two strands next to the site, for the
                others no tumour pair linking the two breakpoints;
  seed matcher  everything else: the clipped breakpoints were there but
                their junction was not joined.
False PASS calls are split into calls of germline events and calls of no
planted event.
"""
import argparse
import collections
import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sv_eval import Index, matches, read_records  # noqa: E402

NEAR = 10
LINK = 1000


def data_records(path):
    recs = collections.defaultdict(list)
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
            if int(info["tmapq"]) / max(int(info["rct"]), 1) > 6:
                recs[(c[0], info["type"])].append(int(c[1]))
    return recs


def mate_records(path):
    """(contig, pos) of the read, (contig, pos) of its mate, class, tumour, forward."""
    out = collections.defaultdict(list)
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
            read = (info.get("aprrname", c[0]), int(info.get("aprpos", "0")) + 1)
            mate = (c[0], int(c[1]))
            out[read[0]].append((read, mate, int(info.get("AR", "4")), info.get("TN") == "1", info.get("OR") == "1"))
    return out


def near(x, y, slop):
    return x[0] == y[0] and abs(x[1] - y[1]) <= slop


def linking(mates, a, b, tumour):
    n = 0
    for contig in {a[0], b[0]}:
        for read, mate, cls, t, _ in mates.get(contig, []):
            if cls == 2 or t != tumour:
                continue
            if (near(read, a, LINK) and near(mate, b, LINK)) or (near(read, b, LINK) and near(mate, a, LINK)):
                n += 1
    return n


def unmapped_near(mates, site, tumour):
    fwd = rev = 0
    for read, _, cls, t, forward in mates.get(site[0], []):
        if cls != 2 or t != tumour:
            continue
        d = site[1] - read[1]
        if forward and 0 <= d <= 620:
            fwd += 1
        elif not forward and -500 <= d <= 20:
            rev += 1
    return fwd, rev


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("set_dir")
    ap.add_argument("data")
    ap.add_argument("mate")
    ap.add_argument("calls")
    ap.add_argument("--slop", type=int, default=100)
    ap.add_argument("--min-size", type=int, default=150)
    ap.add_argument("--pair-support", type=int, default=10)
    ap.add_argument("--show", action="store_true")
    a = ap.parse_args()
    events = read_records(os.path.join(a.set_dir, "somatic.vcf.gz"))
    germline = read_records(os.path.join(a.set_dir, "germline.vcf.gz"))
    calls = read_records(a.calls)
    passing = [c for c in calls if c.filter in ("PASS", ".")]
    low = [c for c in calls if c.filter not in ("PASS", ".")]
    pass_index, low_index = Index(passing), Index(low)
    junctions = collections.defaultdict(list)
    for line in open(os.path.join(a.set_dir, "breakpoints.tsv")):
        c = line.rstrip("\n").split("\t")
        junctions[c[3]].append((c[0], int(c[1]), c[2]))
    sizes = {}
    with gzip.open(os.path.join(a.set_dir, "somatic.vcf.gz"), "rt") as f:
        for line in f:
            if not line.startswith("#"):
                c = line.split("\t")
                info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
                sizes[c[2]] = abs(int(info.get("SVLEN", "0")))
    recs = data_records(a.data)
    mates = mate_records(a.mate)

    rules = ["size", "no data", "q30", "normal", "pair support", "seed matcher"]
    table = collections.defaultdict(collections.Counter)
    shown = []
    for e in events:
        if any(matches(c, e, a.slop) for c in pass_index.candidates(e, a.slop)):
            continue
        if e.type in ("DEL", "DUP", "INV") and sizes.get(e.id, 0) < a.min_size:
            rule = "size"
        elif any(not any(abs(p - pos) <= NEAR for p in recs[(contig, side)]) for contig, pos, side in junctions[e.id]):
            rule = "no data"
        elif any(matches(c, e, a.slop) for c in low_index.candidates(e, a.slop)):
            rule = "q30"
        elif e.type == "INS":
            if sum(unmapped_near(mates, e.a, False)) >= 2:
                rule = "normal"
            elif min(unmapped_near(mates, e.a, True)) < a.pair_support:
                rule = "pair support"
            else:
                rule = "seed matcher"
        elif linking(mates, e.a, e.b, False) >= 2:
            rule = "normal"
        elif linking(mates, e.a, e.b, True) == 0:
            rule = "pair support"
        else:
            rule = "seed matcher"
        table[e.type][rule] += 1
        shown.append("%s %s %s:%d %s:%d %s" % (e.type, e.id, e.a[0], e.a[1], e.b[0], e.b[1], rule))
    print("missed\t" + "\t".join(rules))
    for kind in ("DEL", "DUP", "INV", "INS", "TRA"):
        print(kind + "\t" + "\t".join(str(table[kind][r]) for r in rules))
    event_index, germ_index = Index(events), Index(germline)
    false = collections.Counter()
    for c in passing:
        if any(matches(c, e, a.slop) for e in event_index.candidates(c, a.slop)):
            continue
        kind = "germline event" if any(matches(c, g, a.slop) for g in germ_index.candidates(c, a.slop)) else \
            "no planted event"
        false[(c.type, kind)] += 1
        shown.append("false %s %s %s:%d %s:%d %s" % (c.type, c.id, c.a[0], c.a[1], c.b[0], c.b[1], kind))
    print("false calls\tgermline event\tno planted event")
    for kind in ("DEL", "DUP", "INV", "INS", "TRA"):
        print(kind + "\t%d\t%d" % (false[(kind, "germline event")], false[(kind, "no planted event")]))
    if a.show:
        for line in shown:
            print("  " + line)


if __name__ == "__main__":
    main()
