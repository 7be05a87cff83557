#!/usr/bin/python3
"""Independent checks of the long-read collect stage's side files.

  signatures_check.py decode SIG.cov
      prints the header and the non-zero bins of a coverage file
  signatures_check.py cov READS.bam REF.fa.fai SIG.cov [--min_map_qual 20]
      compares every bin with samtools view -q -F 0x704 | bedtools bamtobed
      | bedtools intersect -c over bedtools makewindows -w 100
  signatures_check.py depths READS.bam REF.fa.fai CAND.txt [--min_map_qual 20]
      every split candidate's near, far and middle depths (fields 12-14)
      against the bins of that count, at the cluster stage's indexes
  signatures_check.py sig READS.bam REF.fa.fai SIG [--min_sv_size 40]
                      [--max_bnd_off_dist 5000] [--min_map_qual 20]
      recomputes blocks, segments, inner and split edges with pysam and
      compares SIG and SIG.align with them byte for byte
  signatures_check.py recall TRUTH.vcf.gz SIG
      planted deletions and insertions with 3 or more signatures within 500
      bases and 30% of their size; misses listed by class

Exit status 1 on any difference.
"""
import argparse
import functools
import gzip
import struct
import subprocess
import sys
import tempfile

BIN = 100


def read_fai(path):
    contigs = []
    with open(path) as f:
        for line in f:
            name, length = line.split("\t")[:2]
            contigs.append((name, int(length)))
    return contigs


def decode_cov(path):
    data = open(path, "rb").read()
    avg, count, n = struct.unpack_from("<iii", data, 0)
    off = 12
    tables = []
    for _ in range(n):
        (b,) = struct.unpack_from("<i", data, off)
        off += 4
        tables.append(list(struct.unpack_from("<%dQ" % b, data, off)))
        off += 8 * b
    if off != len(data):
        raise SystemExit("%s: %d bytes after the last table" % (path, len(data) - off))
    return avg, count, tables


def cmd_decode(a):
    avg, count, tables = decode_cov(a.cov)
    print("avg_read_len %d parsed_reads %d contigs %d" % (avg, count, len(tables)))
    for c, t in enumerate(tables):
        for i, v in enumerate(t):
            if v:
                print("%d\t%d\t%d" % (c, i * BIN, v))
    return 0


def keep_usable(bam, lengths, out):
    """The records that pass the checks of unusable(), as a BAM file."""
    import pysam
    dropped = 0
    with pysam.AlignmentFile(bam) as src, pysam.AlignmentFile(out, "wb", template=src) as dst:
        for read in src.fetch(until_eof=True):
            if unusable(read, lengths.get(read.reference_name, 0)):
                dropped += 1
            else:
                dst.write(read)
    print("%d records fail the record checks" % dropped)
    return out


def bedtools_bins(bam, contigs, min_map_qual):
    """Per contig, the reads overlapping each 100-base bin, counted by bedtools."""
    with tempfile.TemporaryDirectory() as tmp:
        genome = tmp + "/genome.txt"
        with open(genome, "w") as f:
            for name, length in contigs:
                f.write("%s\t%d\n" % (name, length))
        windows = subprocess.run(["bedtools", "makewindows", "-g", genome, "-w", str(BIN)], check=True,
                                 capture_output=True, text=True).stdout
        with open(tmp + "/w.bed", "w") as f:
            f.write(windows)
        usable = keep_usable(bam, dict(contigs), tmp + "/usable.bam")
        view = subprocess.Popen(["samtools", "view", "-b", "-q", str(min_map_qual), "-F", "0x704", usable],
                                stdout=subprocess.PIPE)
        bed = subprocess.run(["bedtools", "bamtobed", "-i", "stdin"], stdin=view.stdout, check=True,
                             capture_output=True, text=True).stdout
        view.wait()
        with open(tmp + "/r.bed", "w") as f:
            f.write(bed)
        counted = subprocess.run(["bedtools", "intersect", "-sorted", "-g", genome, "-a", tmp + "/w.bed", "-b",
                                  tmp + "/r.bed", "-c"], check=True, capture_output=True, text=True).stdout
    index = {name: k for k, (name, _) in enumerate(contigs)}
    # the tool's tables have two bins more than the windows cover
    bins = [[0] * ((length + 2 * BIN) // BIN) for _, length in contigs]
    for line in counted.splitlines():
        name, start, _, n = line.split("\t")
        bins[index[name]][int(start) // BIN] = int(n)
    return bins


def cmd_cov(a):
    contigs = read_fai(a.fai)
    _, _, tables = decode_cov(a.cov)
    bad = 0
    if len(tables) != len(contigs):
        print("contig count %d, reference %d" % (len(tables), len(contigs)))
        return 1
    expect = bedtools_bins(a.bam, contigs, a.min_map_qual)
    for c, (name, _) in enumerate(contigs):
        for i, (got, want) in enumerate(zip(tables[c], expect[c])):
            if got != want:
                bad += 1
                if bad <= 20:
                    print("%s bin %d (%d): %d, expected %d" % (name, i, i * BIN, got, want))
    total = sum(len(t) for t in tables)
    print("cov: %d bins, %d differ" % (total, bad))
    return 1 if bad else 0


def cmd_depths(a):
    """Every split candidate's near, far and middle depths against the bins
    bedtools counts, at the indexes the cluster stage uses."""
    contigs = read_fai(a.fai)
    index = {name: k for k, (name, _) in enumerate(contigs)}
    bins = bedtools_bins(a.bam, contigs, a.min_map_qual)
    flank = 5
    bad = checked = 0
    for n, line in enumerate(open(a.cand), 1):
        f = line.rstrip("\n").split("\t")
        c0, p0, n0, c1, p1, n1, length = index[f[0]], int(f[1]), f[2] == "+", index[f[3]], int(f[4]), f[5] == "+", int(f[6])
        if f[7] != "S":
            continue
        want = []
        for c, p, neg in ((c0, p0, n0), (c1, p1, n1)):
            v = bins[c]
            last = len(v) - 1
            near = ((p - 1) // BIN if p > 0 else 0) if neg else (p + BIN) // BIN
            near = min(near, last)
            far = (0 if near <= flank else near - flank) if neg else min(near + flank, last)
            want.append("%d,%d" % (v[near], v[far]))
        mid = 0
        if c0 == c1 and n0 != n1 and length <= p1 - p0 < a.max_sv_size:
            mid = bins[c0][min(((p0 + p1) // 2) // BIN, len(bins[c0]) - 1)]
        got = (f[12], f[13], int(f[11]))
        checked += 1
        if got != (want[0], want[1], mid):
            bad += 1
            if bad <= 20:
                print("line %d: %s %s %d, expected %s %s %d" % ((n,) + got + (want[0], want[1], mid)))
    print("depths: %d split candidates, %d differ" % (checked, bad))
    return 1 if bad or not checked else 0


# ---- the signatures, recomputed ----

OPS = "MIDNSHP=XB"


def unusable(read, contig_length):
    """The record checks that leave a read out before DiveZadaRE sees it: a
    mapped record must have a position, bases, a CIGAR of known operations
    without N whose query length is that of the bases, an end inside its
    contig, and a mapping quality other than 255. CIGARs of any other shape
    (an insertion next to a deletion, clips inside, no aligned base) are read
    as they stand."""
    if read.is_unmapped:
        return False
    cig = read.cigartuples or []
    if read.reference_start < 0 or read.query_length == 0 or read.mapping_quality == 255 or not cig:
        return True
    if read.reference_end is not None and read.reference_end > contig_length:
        return True
    qlen = 0
    for op, n in cig:
        c = OPS[op] if op < len(OPS) else "?"
        if c in "N?":
            return True
        if c in "MIS=X":
            qlen += n
    return qlen != read.query_length


def blocks_of(read, contig, min_sv):
    blocks = []
    r, q = read.reference_start, 0
    for op, n in read.cigartuples:
        c = OPS[op]
        if c in "ISH":
            q += n
        elif c in "M=X":
            if blocks and blocks[-1][0] == contig and abs(blocks[-1][2] - r) < min_sv and abs(blocks[-1][4] - q) < min_sv:
                blocks[-1][2] = r + n
                blocks[-1][4] = q + n
            else:
                blocks.append([contig, r, r + n, q, q + n])
            r += n
            q += n
        elif c == "D":
            r += n
        else:
            return None, q
    length = q
    if read.is_reverse:
        for b in blocks:
            b[3], b[4] = length - b[3], length - b[4]
            if b[4] < b[3]:
                b[3], b[4] = b[4], b[3]
                b[1], b[2] = b[2], b[1]
    blocks.sort(key=lambda b: (b[3], b[4], b[0], b[1], b[2]))
    return blocks, length


def name_key(s):
    return s.encode()


def ordered(c0, p0, n0, c1, p1, n1):
    if (c1, p1, not n1) < (c0, p0, not n0):
        return c1, p1, n1, c0, p0, n0
    return c0, p0, n0, c1, p1, n1


def signatures_of(records, min_sv, max_off):
    out = []
    for blocks, length in records:
        nb = len(blocks)
        for j, b in enumerate(blocks):
            if j == 0 and b[3] < min_sv:
                continue
            if j == nb - 1 and b[4] > length - min_sv:
                continue
            out.append(ordered(b[0], b[1], b[2] < b[1], b[0], b[2], b[1] < b[2]) + (b[4] - b[3], False))
    for blocks, _ in records:
        for p, n in zip(blocks, blocks[1:]):
            out.append(ordered(p[0], p[2], not (p[2] < p[1]), n[0], n[1], n[2] < n[1]) + (n[3] - p[4], True))
    spans = []
    for blocks, _ in records:
        f, l = blocks[0], blocks[-1]
        s = [f[0], f[1], l[2], f[3], l[4]]
        if s[4] < s[3]:
            s[1], s[2] = s[2], s[1]
            s[3], s[4] = s[4], s[3]
        spans.append(s)
    spans.sort(key=lambda s: (s[3], s[4], s[0], s[1], s[2]))
    for i, x in enumerate(spans):
        for y in spans[i + 1:]:
            gap = y[3] - x[4]
            if abs(gap) <= max_off:
                out.append(ordered(x[0], x[2], x[1] < x[2], y[0], y[1], y[2] < y[1]) + (gap, True))
    return out


def compute(a):
    import pysam
    contigs = read_fai(a.fai)
    index = {name: k for k, (name, _) in enumerate(contigs)}
    recs = []
    with pysam.AlignmentFile(a.bam) as bam:
        for read in bam.fetch(until_eof=True):
            if read.flag & 0x704 or read.is_unmapped or read.mapping_quality < a.min_map_qual:
                continue
            if unusable(read, contigs[index[read.reference_name]][1]):
                continue
            if any(OPS[op] in "NPB" for op, _ in read.cigartuples):
                continue
            blocks, length = blocks_of(read, index[read.reference_name], a.min_sv_size)
            if blocks:
                recs.append((read.query_name, blocks, length))

    def rec_cmp(x, y):
        kx = (name_key(x[0]), [x[1][0][k] for k in (0, 3, 4, 1, 2)], [x[1][-1][k] for k in (0, 3, 4, 1, 2)])
        ky = (name_key(y[0]), [y[1][0][k] for k in (0, 3, 4, 1, 2)], [y[1][-1][k] for k in (0, 3, 4, 1, 2)])
        return (kx > ky) - (kx < ky)

    recs.sort(key=functools.cmp_to_key(rec_cmp))
    align = []
    sigs = []
    i = 0
    while i < len(recs):
        j = i
        while j < len(recs) and recs[j][0] == recs[i][0]:
            j += 1
        for k in range(i, j):
            name, blocks, _ = recs[k]
            line = "%s\t%d" % (name, k - i)
            for b in blocks:
                line += "\t%d:%d-%d:%d-%d%s" % (b[0], b[1], b[2], b[3], b[4], "*" if b[4] < b[3] else " ")
            align.append(line + "\n")
        for s in signatures_of([(r[1], r[2]) for r in recs[i:j]], a.min_sv_size, a.max_bnd_off_dist):
            sigs.append(s + (recs[i][0],))
        i = j
    sigs.sort(key=lambda s: (s[0], s[1], not s[2], s[3], s[4], not s[5], s[6], s[7], name_key(s[8])))
    names = [n for n, _ in contigs]
    text = "".join("%s\t%d\t%s\t%s\t%d\t%s\t%d\t%s\t%s\n" % (names[s[0]], s[1], "+" if s[2] else "-", names[s[3]], s[4],
                                                           "+" if s[5] else "-", s[6], "S" if s[7] else "R", s[8])
                   for s in sigs)
    return text, "".join(align)


def first_difference(got, want):
    gl, wl = got.splitlines(True), want.splitlines(True)
    for k, (g, w) in enumerate(zip(gl, wl)):
        if g != w:
            return "line %d: %r, expected %r" % (k + 1, g, w)
    return "%d lines, expected %d" % (len(gl), len(wl))


def cmd_sig(a):
    sig_text, align_text = compute(a)
    bad = 0
    for path, want in ((a.sig, sig_text), (a.sig + ".align", align_text)):
        got = open(path).read()
        if got != want:
            bad += 1
            print("%s differs: %s" % (path, first_difference(got, want)))
        else:
            print("%s: %d lines, identical" % (path, want.count("\n")))
    return 1 if bad else 0


def cmd_recall(a):
    """Signatures within 500 bases and 30% of the size of each planted event.
    Deletions and insertions (DEL, INS, DELINS, CHET) make the figure; a
    tandem duplication (DUP) may also show as an edge from its end back to
    its start, an interspersed copy (COPY) as edges to the contig it came
    from; those two are listed on their own."""
    import bisect
    sigs = {}
    with open(a.sig) as f:
        for line in f:
            c0, p0, _, c1, p1, _, ln, _, _ = line.rstrip("\n").split("\t")
            sigs.setdefault(c0, []).append((int(p0), c1, int(p1), int(ln)))
            if c1 != c0:
                sigs.setdefault(c1, []).append((int(p1), c0, int(p0), int(ln)))
    for v in sigs.values():
        v.sort()
    opener = gzip.open if a.truth.endswith(".gz") else open
    total, found, misses = {}, {}, {}
    with opener(a.truth, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.split("\t")
            info = dict(kv.split("=", 1) for kv in fields[7].split(";") if "=" in kv)
            svtype = info.get("SVTYPE", "")
            if svtype not in ("DEL", "INS"):
                continue
            cls = info.get("CLASS", svtype)
            contig, pos = fields[0], int(fields[1])
            size = abs(int(info.get("SVLEN", "0")))
            total[cls] = total.get(cls, 0) + 1
            lst = sigs.get(contig, [])
            lo = bisect.bisect_left(lst, (pos - 500 - size - 1,))
            n = 0
            for p0, c1, p1, ln in lst[lo:]:
                if p0 > pos + 500:
                    break
                if cls == "COPY" and c1 != contig and abs(p0 - pos) <= 500:
                    n += 1
                    continue
                if c1 != contig:
                    continue
                if cls == "DUP" and abs(p0 - (pos - size)) <= 500 and abs(p1 - pos) <= 500:
                    n += 1
                    continue
                if svtype == "DEL":
                    sig_size = (p1 - p0) - ln
                    near = abs(p0 - pos) <= 500 and abs(p1 - (pos + size)) <= 500
                else:
                    sig_size = ln - (p1 - p0)
                    near = abs(p0 - pos) <= 500 and abs(p1 - pos) <= 500
                if near and abs(sig_size - size) <= 0.3 * size:
                    n += 1
            if n >= 3:
                found[cls] = found.get(cls, 0) + 1
            else:
                misses.setdefault(cls, []).append("%s:%d %s %d (%d signatures)" % (contig, pos, svtype, size, n))
    main_classes = ("DEL", "INS", "DELINS", "CHET")
    for cls in sorted(total):
        print("%-8s %5d planted %5d found" % (cls, total[cls], found.get(cls, 0)))
        for m in misses.get(cls, []):
            print("   missed " + m)
    t = sum(total.get(c, 0) for c in main_classes)
    k = sum(found.get(c, 0) for c in main_classes)
    rate = k / t if t else 1.0
    print("deletions and insertions: %.4f (%d of %d)" % (rate, k, t))
    return 0 if rate >= 0.99 else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("decode")
    d.add_argument("cov")
    c = sub.add_parser("cov")
    for s in (c,):
        s.add_argument("bam")
        s.add_argument("fai")
        s.add_argument("cov")
        s.add_argument("--min_map_qual", type=int, default=20)
    s = sub.add_parser("sig")
    s.add_argument("bam")
    s.add_argument("fai")
    s.add_argument("sig")
    s.add_argument("--min_map_qual", type=int, default=20)
    s.add_argument("--min_sv_size", type=int, default=40)
    s.add_argument("--max_bnd_off_dist", type=int, default=5000)
    dp = sub.add_parser("depths")
    dp.add_argument("bam")
    dp.add_argument("fai")
    dp.add_argument("cand")
    dp.add_argument("--min_map_qual", type=int, default=20)
    dp.add_argument("--max_sv_size", type=int, default=20000)
    r = sub.add_parser("recall")
    r.add_argument("truth")
    r.add_argument("sig")
    a = p.parse_args()
    return {"decode": cmd_decode, "cov": cmd_cov, "depths": cmd_depths, "sig": cmd_sig, "recall": cmd_recall}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
