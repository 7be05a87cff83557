#!/usr/bin/python3
"""Read clips of the long-read caller against a computation of their own.

    clips_check.py BENCH_LONGREAD SET_DIR [-t N] [--limit N]

SET_DIR is a make_sv_set.sh set (ref.fa, reads.bam, truth.vcf.gz). For every
planted SV the window is (truth start - 100, end + 100), 1-based inclusive.
Here pysam reads the records of each window and the rules are applied on
their own: window overlap of each record, left and right anchors, combining
the records of one read by name, moving both anchors onto one record (or the
primary record found through the SA tag), and the solid clips. The
"bench_longread clips" output of the same windows must hold the same clip
lines (read, stored length, offsets, orientation, reference span, sequence)
and the same one-sided anchor lines. Prints the differences and a summary;
exits 1 when any window differs.
"""
import argparse
import subprocess
import sys

import pysam

READ_FLAG_MASK = 0x704  # unmapped, secondary, QC fail, duplicate
MIN_MAPQ = 20
MIN_SV = 40
MAX_CLIP = 30000
COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "a": "T", "c": "G", "g": "C", "t": "A"}

M_OPS = (0, 7, 8)  # M = X
Q_OPS = (1, 4)     # I S
R_OPS = (2, 3)     # D N


def rev_comp(s):
    return "".join(COMP.get(c, "N") for c in reversed(s))


def clips_of(rec):
    cig = rec.cigartuples or []
    hl = cig[0][1] if cig and cig[0][0] == 5 else 0
    ht = cig[-1][1] if len(cig) >= 2 and cig[-1][0] == 5 else 0
    sl = st = 0
    for op, n in cig:
        if op == 5:
            continue
        if op != 4:
            break
        sl += n
    for op, n in reversed(cig):
        if op == 5:
            continue
        if op != 4:
            break
        st += n
    return hl, ht, sl, st


def query_of_ref(cig, i0, q0, ref0, target, keep_ins):
    """Query offset of reference position target walking from (i0, q0, ref0);
    returns (query, stop index, stop query, stop ref)."""
    rem = target - ref0
    q, ref = q0, ref0
    for i in range(i0, len(cig)):
        op, n = cig[i]
        if op in M_OPS:
            if rem < n:
                return q + rem, i, q, ref
            rem -= n
            q += n
            ref += n
        elif op in Q_OPS:
            if keep_ins and op == 1 and rem == 0:
                return q, i, q, ref
            q += n
        elif op in R_OPS:
            if rem < n:
                return q, i, q, ref
            rem -= n
            ref += n
    return q + rem, len(cig), q, ref


def overlap_window(rec, a, b):
    """(qs, qe, rs, re) of the record's overlap with [a, b), or None."""
    cig = rec.cigartuples or []
    pos, end = rec.reference_start, rec.reference_end
    s, e = max(a, pos), min(b, end)
    if e <= s:
        return None
    at = (0, 0, pos)
    qs = 0
    if pos < a:
        qs, i, q, ref = query_of_ref(cig, 0, 0, pos, s, True)
        at = (i, q, ref)
        if i < len(cig) and cig[i][0] == 2:
            s = ref + cig[i][1]
    if e <= s:
        return None
    qe, i, q, ref = query_of_ref(cig, at[0], at[1], at[2], e, False)
    if i < len(cig):
        if cig[i][0] == 2 and ref < e:
            e = ref
        elif ref == e and i > 0 and cig[i - 1][0] == 2:
            e -= cig[i - 1][1]
    return qs, qe, s, e


def stored_offset(rec, orig):
    hl, ht, _, _ = clips_of(rec)
    total = hl + rec.query_length + ht
    o = total - orig - 1 if rec.is_reverse else orig
    return o - hl


class Bound:
    __slots__ = ("idx", "rec", "ref", "orig", "seq")

    def __init__(self, idx=-1, rec=None, ref=0, orig=0, seq=0):
        self.idx, self.rec, self.ref, self.orig, self.seq = idx, rec, ref, orig, seq

    def copy(self):
        return Bound(self.idx, self.rec, self.ref, self.orig, self.seq)


def fetch_main(bam, rec):
    if not rec.has_tag("SA"):
        return None
    for entry in rec.get_tag("SA").split(";"):
        f = entry.split(",")
        if f and f[-1] == "":
            f.pop()
        if len(f) < 6:
            continue
        try:
            p = int(f[1])
        except ValueError:
            continue
        if p < 1:
            continue
        for r in bam.fetch(f[0], p - 1, p):
            if r.query_name == rec.query_name and not (r.flag & 0x900):
                return r
    return None


def unusable(r, contig_len):
    """The validity bits the default read_flag_mask excludes: malformed
    (no bases, query length against CIGAR, past the contig end), no mapping
    quality, a bad CIGAR (zero lengths, a deletion next to a clip or at an
    end, indels next to each other, clips inside) and N operations."""
    cig = r.cigartuples or []
    if r.mapping_quality == 255 or not cig or r.query_length == 0:
        return True
    if r.reference_end is None or r.reference_end > contig_len:
        return True
    qlen = sum(n for op, n in cig if op in (0, 1, 4, 7, 8))
    if r.query_sequence and qlen != len(r.query_sequence):
        return True
    ops = [op for op, _ in cig]
    if any(n == 0 for _, n in cig) or 3 in ops or ops[0] == 2:
        return True
    if all(op in (4, 5) for op in ops) or not any(op in M_OPS for op in ops):
        return True
    for k in range(1, len(ops)):
        op, p = ops[k], ops[k - 1]
        last = k == len(ops) - 1
        x = None if last else ops[k + 1]
        if op == 2 and (p in (4, 5) or last or x in (4, 5)):
            return True
        if op in (1, 2) and p in (1, 2):
            return True
        if op == 4 and not last and p != 5 and x != 5:
            return True
        if op == 5 and not last:
            return True
    return False


def window_lines(bam, contig, a, b):
    reads = []
    contig_len = bam.get_reference_length(contig)
    for r in bam.fetch(contig, a, b):
        if r.flag & READ_FLAG_MASK or r.reference_end is None or unusable(r, contig_len):
            continue
        if r.reference_end <= a:
            continue
        if r.mapping_quality < MIN_MAPQ:
            continue
        reads.append(r)
    anchors = {}
    for i, r in enumerate(reads):
        if not r.query_sequence:
            continue  # no stored bases: no anchor
        hl, ht, sl, st = clips_of(r)
        total = hl + r.query_length + ht
        ov = overlap_window(r, a, b)
        if ov is None:
            continue
        qs, qe, rs, re_ = ov

        def orig(off):
            return total - 1 - (hl + off) if r.is_reverse else hl + off

        pair = [Bound(), Bound()]
        if rs < a + MIN_SV:
            off = max(qs, sl)
            pair[0] = Bound(i, r, rs, orig(off), off)
        if b - MIN_SV < re_:
            off = min(qe, r.query_length - st)
            pair[1] = Bound(i, r, re_, orig(off), off)
        name = r.query_name
        if name not in anchors:
            anchors[name] = pair
            continue
        s = anchors[name]
        sl_, sr_ = s[0].rec is not None, s[1].rec is not None
        nl, nr = pair[0].rec is not None, pair[1].rec is not None
        if sl_ and sr_:
            if nl and nr and pair[1].orig < s[1].orig:
                anchors[name] = pair
        elif nl:
            if nr:
                anchors[name] = pair
            elif not sl_ or pair[0].orig < s[0].orig:
                s[0] = pair[0]
        elif nr and (not sr_ or pair[1].orig < s[1].orig):
            s[1] = pair[1]

    owned = []  # fetched main records stay referenced
    for name in sorted(anchors, key=lambda n: n.encode()):
        lb, rb = anchors[name]
        if lb.rec is None or rb.rec is None or lb.rec is rb.rec:
            continue
        L, R = lb.rec, rb.rec
        if L.is_reverse != R.is_reverse:
            lb.rec = rb.rec = None
            continue
        s = stored_offset(L, rb.orig)
        if 0 <= s <= L.query_length:
            rb.rec, rb.idx, rb.seq = L, lb.idx, s
            continue
        t = stored_offset(R, lb.orig)
        if 0 <= t <= R.query_length:
            lb.rec, lb.idx, lb.seq = R, rb.idx, t
            continue
        m = fetch_main(bam, L)
        if m is None or not m.query_sequence:
            lb.rec = rb.rec = None
            continue
        ls, rs = stored_offset(m, lb.orig), stored_offset(m, rb.orig)
        if not (0 <= ls <= m.query_length and 0 <= rs <= m.query_length):
            lb.rec = rb.rec = None
            continue
        owned.append(m)
        lb.rec = rb.rec = m
        lb.idx, rb.idx = -lb.idx, -rb.idx
        lb.seq, rb.seq = ls, rs

    clip_lines, anchor_lines = [], []
    for name in sorted(anchors, key=lambda n: n.encode()):
        lb, rb = anchors[name]
        if lb.rec is not None and rb.rec is not None:
            r = lb.rec
            rev = (rb.orig < lb.orig) != r.is_reverse
            soff, eoff = (rb.seq + 1, lb.seq + 1) if rev else (lb.seq, rb.seq)
            if eoff < soff or eoff - soff > MAX_CLIP or soff < 0 or eoff > r.query_length:
                continue
            seq = r.query_sequence[soff:eoff]
            if rev:
                seq = rev_comp(seq)
            clip_lines.append("\t".join(map(str, ["clip", name, r.query_length, soff, eoff, int(rev), lb.ref, rb.ref,
                                                  seq])))
        elif (lb.rec is None) != (rb.rec is None):
            left = lb.rec is not None
            bd = lb if left else rb
            anchor_lines.append("\t".join(map(str, ["anchor", name, "L" if left else "R", bd.idx, bd.ref, bd.orig,
                                                    bd.seq])))
    return clip_lines + anchor_lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("set_dir")
    ap.add_argument("-t", type=int, default=1)
    ap.add_argument("--limit", type=int, default=0, help="first N windows only")
    args = ap.parse_args()
    d = args.set_dir
    windows = []
    with pysam.VariantFile(d + "/truth.vcf.gz") as vf:
        for v in vf:
            end = v.stop if v.info.get("SVTYPE") != "INS" else v.pos
            windows.append((v.chrom, v.pos - 100, end + 100))
    if args.limit:
        windows = windows[:args.limit]
    regions = ["%s:%d-%d" % w for w in windows]
    out = subprocess.run([args.bench, "clips", "-r", d + "/ref.fa", "-i", d + "/reads.bam", "-t", str(args.t)]
                         + regions, check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    blocks = []  # in region order; a region may repeat
    for line in out.splitlines():
        if line.startswith("region\t"):
            blocks.append((line.split("\t")[1], []))
        else:
            blocks[-1][1].append(line)
    if [r for r, _ in blocks] != regions:
        print("bench_longread printed other regions than asked for")
        return 1
    bad = clips = anchors = 0
    with pysam.AlignmentFile(d + "/reads.bam") as bam:
        for (contig, s, e), (reg, got) in zip(windows, blocks):
            mine = window_lines(bam, contig, s - 1, e)
            clips += sum(1 for x in mine if x.startswith("clip"))
            anchors += sum(1 for x in mine if x.startswith("anchor"))
            if mine != got:
                bad += 1
                if bad <= 5:
                    a, b = set(mine), set(got)
                    print("window %s differs: %d only here, %d only in bench_longread" % (reg, len(a - b), len(b - a)))
                    for x in sorted(a - b)[:3]:
                        print("  here:  " + x[:200])
                    for x in sorted(b - a)[:3]:
                        print("  bench: " + x[:200])
    print("windows %d, differing %d; clips %d, one-sided anchors %d" % (len(windows), bad, clips, anchors))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
