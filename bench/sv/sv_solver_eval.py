#!/usr/bin/python3
"""Scores SVSolver's mated breakends against the planted junctions of an SV set.

  sv_solver_eval.py SET_DIR INPUT.vcf.gz SOLVED.vcf.gz [--dump DUMP.txt] [--slack 20]

INPUT is the Halvane call set (--var_type snp,indel,bnd) SVSolver read,
SOLVED its output, DUMP SVSolver's --dump_matches lines (standard error).
A junction is two consecutive lines of breakpoints.tsv (contig, 0-based
junction, clip side L/R). A single breakend lies at POS (side R, allele
ending with the dot) or POS - 1 (side L) in junction coordinates; a mate
bracket [p[ or ]p] at p - 1 or p. A written pair is true when both mates lie
within SLACK bases of the two breakpoints of one junction with the sides of
the junction. Prints precision, recall over the junctions whose two single
breakends the input holds, the misses by reason, and checks that every
bracket names a mate record at the mate's POS plus its reference offset
(exit status 1 when one does not).
"""
import argparse
import gzip
import re
import sys

BRACKET = re.compile(r"^([^\[\]]*)([\[\]])([^:\[\]]+):(\d+)([\[\]])([^\[\]]*)$")
COMP = str.maketrans("ACGTMKRYVBHDSWN=acgtmkryvbhdswn", "TGCAKMYRBVDHSWN=TGCAKMYRBVDHSWN")


def rc(s):
    return s.translate(COMP)[::-1]


def read_vcf(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            yield line.rstrip("\n").split("\t")


def info_of(col):
    out = {}
    for item in col.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


def repeat_start(h):
    for p in range(1, 7):
        if 3 * p > len(h):
            break
        limit = min(len(h), max(3 * p, 20))
        copies = 1
        at = p
        while at < limit:
            n = min(p, limit - at)
            if h[at:at + n] != h[:n]:
                break
            copies += 1
            at += p
        if copies >= 3 and p * copies >= 20:
            return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("set_dir")
    ap.add_argument("input")
    ap.add_argument("solved")
    ap.add_argument("--dump")
    ap.add_argument("--slack", type=int, default=20)
    ap.add_argument("--min_match", type=int, default=20)
    ap.add_argument("--min_support", type=int, default=2)
    a = ap.parse_args()
    slack = a.slack

    rows = [l.rstrip("\n").split("\t") for l in open(a.set_dir + "/breakpoints.tsv")]
    junctions = []
    for i in range(0, len(rows) - 1, 2):
        p, q = rows[i], rows[i + 1]
        junctions.append(((p[0], int(p[1]), 1 if p[2] == "R" else 0), (q[0], int(q[1]), 1 if q[2] == "R" else 0), p[3]))

    def near(loc, bp):
        return loc[0] == bp[0] and loc[2] == bp[2] and abs(loc[1] - bp[1]) <= slack

    # Single breakends of the input: (contig, junction coordinate, side) and why they would be left out.
    singles = []
    for c in read_vcf(a.input):
        alts = c[4].split(",")
        info = info_of(c[7])
        haps = info.get("BNDHAP", "").split(",") if "BNDHAP" in info else []
        ad = None
        if len(c) > 9:
            keys = c[8].split(":")
            if "AD" in keys:
                ad = [0] * (len(alts) + 1)
                for s in c[9:]:
                    f = s.split(":")
                    k = keys.index("AD")
                    if k < len(f):
                        for i, v in enumerate(f[k].split(",")):
                            if v.lstrip("-").isdigit() and i < len(ad):
                                ad[i] += int(v)
        for i, alt in enumerate(alts):
            if len(alt) < 2 or not (alt[0] == "." or alt[-1] == "."):
                continue
            side = 1 if alt[-1] == "." else 0
            pos0 = int(c[1]) - 1
            loc = (c[0], pos0 + 1 if side == 1 else pos0, side)
            entry = haps[i] if i < len(haps) else ""
            seq = entry.split("|")[0]
            ins = alt[1:-1]
            hap = "" if not entry else (rc(seq + ins) if side == 1 else ins + seq)
            why = None
            if repeat_start(hap):
                why = "repeat filter"
            elif len(hap) < a.min_match:
                why = "min_match"
            elif ad is not None and ad[i + 1] < a.min_support:
                why = "min_support"
            singles.append({"loc": loc, "hap": hap, "ins": len(ins), "why": why, "key": "%s:%d:%s" % (c[0], pos0 + 1, "R" if side else "L")})

    # Written pairs, and the bracket check.
    records = {}
    pairs = {}
    for c in read_vcf(a.solved):
        records[(c[0], int(c[1]))] = c
    bad_brackets = 0
    mated = 0
    for (chrom, pos), c in records.items():
        info = info_of(c[7])
        cipos = [int(x) for x in info["CIPOS"].split(",")] if "CIPOS" in info else [0, 0]
        for alt in c[4].split(","):
            m = BRACKET.match(alt)
            if not m:
                continue
            mated += 1
            side = 0 if m.group(1) == "" else 1
            mside = 0 if m.group(2) == "[" else 1
            mchrom, mpos = m.group(3), int(m.group(4))
            own = (chrom, pos if side == 1 else pos - 1, side)
            mate = (mchrom, mpos if mside == 1 else mpos - 1, mside)
            # The mate record sits at the bracket position less its offset.
            ok = False
            key = None
            for (rc_, rp), mc in records.items():
                if rc_ != mchrom or abs(rp - mpos) > 1000:
                    continue
                mi = info_of(mc[7])
                mcip = [int(x) for x in mi["CIPOS"].split(",")] if "CIPOS" in mi else [0, 0]
                if mpos - rp in (0, mcip[0], mcip[1]) and any(BRACKET.match(x) for x in mc[4].split(",")):
                    ok = True
                    key = tuple(sorted([(chrom, pos), (rc_, rp)]))
                    break
            # One pair is written twice, once from each mate's record.
            pairs.setdefault(key or (chrom, pos, alt), (own, mate))
            if not ok:
                bad_brackets += 1
                print("bracket without its mate record: %s:%d %s" % (chrom, pos, alt))

    true_pairs = 0
    found = set()
    for p in pairs.values():
        hit = None
        for k, (b1, b2, ev) in enumerate(junctions):
            if (near(p[0], b1) and near(p[1], b2)) or (near(p[0], b2) and near(p[1], b1)):
                hit = k
                break
        if hit is not None:
            true_pairs += 1
            found.add(hit)
        else:
            print("false pair: %s" % (p,))
    dumped = []
    if a.dump:
        for line in open(a.dump):
            f = line.rstrip("\n").split("\t")
            if len(f) == 6 and f[0].lstrip("-").isdigit():
                dumped.append((f[2], f[4]))

    eligible = []
    for k, (b1, b2, ev) in enumerate(junctions):
        s1 = [s for s in singles if near(s["loc"], b1)]
        s2 = [s for s in singles if near(s["loc"], b2)]
        if s1 and s2:
            eligible.append((k, s1, s2))
    stray = sum(1 for s in singles if not any(near(s["loc"], b) for j in junctions for b in j[:2]))
    reasons = {}
    missed_types = {}
    for k, s1, s2 in eligible:
        if k in found:
            continue
        ev = junctions[k][2]
        why = None
        dropped = [s["why"] for s in s1 + s2 if s["why"]]
        if all(s["why"] for s in s1) or all(s["why"] for s in s2):
            why = dropped[0]
        elif any((x["key"], y["key"]) in dumped or (y["key"], x["key"]) in dumped for x in s1 for y in s2):
            why = "lost to a larger overlap"
        else:
            # An exact overlap of at least min_match between the two haplotypes
            # that no match came of: the hit rejoined the reference (or fell
            # outside the search window).
            def overlaps(x, y):
                r1 = rc(x["hap"])
                for L in range(min(len(r1), len(y["hap"])), a.min_match - 1, -1):
                    if r1[-L:] == y["hap"][:L]:
                        return True
                return False

            if any(overlaps(x, y) or overlaps(y, x) for x in s1 for y in s2 if not x["why"] and not y["why"]):
                why = "rejected as rejoining the reference (or outside the window)"
            else:
                why = "no overlap"
        reasons[why] = reasons.get(why, 0) + 1
        kind = next((r[4] for r in rows if r[3] == ev), "?")
        missed_types[kind] = missed_types.get(kind, 0) + 1
        print("missed %s (%s:%d, %s:%d): %s" % (junctions[k][2], junctions[k][0][0], junctions[k][0][1], junctions[k][1][0],
                                                  junctions[k][1][1], why))
    precision = true_pairs / len(pairs) if pairs else 0.0
    recall = len([k for k, _, _ in eligible if k in found]) / len(eligible) if eligible else 0.0
    print("single breakends in input: %d (%d not within %d bp of a planted breakpoint)" % (len(singles), stray, slack))
    print("mate-notation alleles: %d; pairs: %d; true: %d; precision: %.4f" % (mated, len(pairs), true_pairs, precision))
    print("planted junctions: %d; with both single breakends in input: %d; recalled: %d; recall: %.4f" %
          (len(junctions), len(eligible), len([k for k, _, _ in eligible if k in found]), recall))
    for why, n in sorted(reasons.items()):
        print("missed, %s: %d" % (why, n))
    print("missed by event type: %s" % ", ".join("%s %d" % kv for kv in sorted(missed_types.items())))
    print("brackets without their mate record: %d" % bad_brackets)
    return 1 if bad_brackets else 0


if __name__ == "__main__":
    sys.exit(main())
