#!/usr/bin/python3
"""Independent checks of the long-read collect stage's side files.

  signatures_check.py decode SIG.cov
      prints the header and the non-zero bins of a coverage file
  signatures_check.py cov READS.bam REF.fa.fai SIG.cov [--min_map_qual 20]
      compares every bin with samtools view -q -F 0x704 | bedtools bamtobed
      | bedtools intersect -c over bedtools makewindows -w 100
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


def cmd_cov(a):
    contigs = read_fai(a.fai)
    _, _, tables = decode_cov(a.cov)
    bad = 0
    if len(tables) != len(contigs):
        print("contig count %d, reference %d" % (len(tables), len(contigs)))
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        genome = tmp + "/genome.txt"
        with open(genome, "w") as f:
            for name, length in contigs:
                f.write("%s\t%d\n" % (name, length))
        windows = subprocess.run(["bedtools", "makewindows", "-g", genome, "-w", str(BIN)], check=True,
                                 capture_output=True, text=True).stdout
        with open(tmp + "/w.bed", "w") as f:
            f.write(windows)
        view = subprocess.Popen(["samtools", "view", "-b", "-q", str(a.min_map_qual), "-F", "0x704", a.bam],
                                stdout=subprocess.PIPE)
        bed = subprocess.run(["bedtools", "bamtobed", "-i", "stdin"], stdin=view.stdout, check=True,
                             capture_output=True, text=True).stdout
        view.wait()
        with open(tmp + "/r.bed", "w") as f:
            f.write(bed)
        counted = subprocess.run(["bedtools", "intersect", "-sorted", "-g", genome, "-a", tmp + "/w.bed", "-b",
                                  tmp + "/r.bed", "-c"], check=True, capture_output=True, text=True).stdout
    index = {name: k for k, (name, _) in enumerate(contigs)}
    expect = [[0] * len(t) for t in tables]
    for line in counted.splitlines():
        name, start, _, n = line.split("\t")
        expect[index[name]][int(start) // BIN] = int(n)
    for c, (name, _) in enumerate(contigs):
        for i, (got, want) in enumerate(zip(tables[c], expect[c])):
            if got != want:
                bad += 1
                if bad <= 20:
                    print("%s bin %d (%d): %d, expected %d" % (name, i, i * BIN, got, want))
    total = sum(len(t) for t in tables)
    print("cov: %d bins, %d differ" % (total, bad))
    return 1 if bad else 0


# ---- the signatures, recomputed ----

OPS = "MIDNSHP=XB"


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
            if not read.cigartuples or any(OPS[op] in "NPB" for op, _ in read.cigartuples):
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
    sigs = {}
    with open(a.sig) as f:
        for line in f:
            c0, p0, _, c1, p1, _, ln, _, _ = line.rstrip("\n").split("\t")
            sigs.setdefault(c0, []).append((int(p0), c1, int(p1), int(ln)))
    for v in sigs.values():
        v.sort()
    import bisect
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
            lo = bisect.bisect_left(lst, (pos - 500 - max(size, 0) - 1,))
            n = 0
            for p0, c1, p1, ln in lst[lo:]:
                if p0 > pos + 500:
                    break
                if c1 != contig:
                    continue
                sig_size = p1 - p0 if svtype == "DEL" else ln - (p1 - p0)
                if svtype == "DEL":
                    sig_size = (p1 - p0) - ln
                near = abs(p0 - pos) <= 500 or abs(p1 - (pos + (size if svtype == "DEL" else 0))) <= 500
                if near and abs(sig_size - size) <= 0.3 * size:
                    n += 1
            if n >= 3:
                found[cls] = found.get(cls, 0) + 1
            else:
                misses.setdefault(cls, []).append("%s:%d %s %d (%d signatures)" % (contig, pos, svtype, size, n))
    all_total = sum(total.values())
    all_found = sum(found.values())
    for cls in sorted(total):
        print("%-12s %5d planted %5d found" % (cls, total[cls], found.get(cls, 0)))
        for m in misses.get(cls, [])[:10]:
            print("   missed " + m)
    rate = all_found / all_total if all_total else 1.0
    print("recall %.4f (%d of %d)" % (rate, all_found, all_total))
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
    r = sub.add_parser("recall")
    r.add_argument("truth")
    r.add_argument("sig")
    a = p.parse_args()
    return {"decode": cmd_decode, "cov": cmd_cov, "sig": cmd_sig, "recall": cmd_recall}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
