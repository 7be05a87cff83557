#!/usr/bin/python3
"""Training data for the variant model from a planted truth set, and the
independent checks of the matrices VAZOvazaDiroz writes
(bench/vmodel/make_vmodel_training.sh). Needs python3-pysam (run with /usr/bin/python3).

  vmodel_training.py split REF.fa TRUTH.vcf.gz OUT_DIR
      the reference cut into two contigs at a point no planted variant
      crosses (CHROMOSOME_I and CHROMOSOME_Ib) and the truth moved with it
  vmodel_training.py label CALLS.vcf.gz TRUTH.vcf.gz OUT_DIR
      OUT_DIR/truth2.vcf: per call, a record with the call's alleles whose
        first sample holds the true genotype of those alleles and whose
        second sample holds BD=TP (the call's genotype is the true one) or
        BD=FP
      OUT_DIR/labelled.vcf: the calls with INFO LABEL (the class the truth
        gives them; none for records with more than two ALTs)
      OUT_DIR/labels.tsv: CHROM, POS, label
  vmodel_training.py check LABELS.tsv FEATURES.csv LISTS.txt HOLDOUT MATRIX_BASE [mirror|plain]
      the rows the matrices must hold, from the labels and the feature rows
      of bench_vmodel features --mirror (mirrored rows only when labelled
      against the truth): compares counts per file and class, and the rows
      themselves
  vmodel_training.py diffrows BASE_A BASE_B
      the number of rows that differ between two sets of twelve files
  vmodel_training.py f1 CALLS.vcf.gz TRUTH.vcf.gz CONTIG [--pass]
      SNP and indel precision, recall and F1 on one contig
"""
import collections
import os
import sys

import pysam

SUFFIXES = [t + s + w for t in (".SNP", ".INDEL") for s in (".train", ".valid", ".test") for w in ("", ".weight")]


def norm(pos, ref, alt):
    """Trims shared bases (suffix, then prefix keeping one base)."""
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return pos, ref, alt


def truth_copies(path):
    """(chrom, pos, ref, alt) -> ALT copies in the first sample."""
    out = {}
    with pysam.VariantFile(path) as vf:
        for r in vf:
            gt = r.samples[0]["GT"]
            for i, alt in enumerate(r.alts or ()):
                out[(r.chrom,) + norm(r.pos, r.ref, alt)] = sum(1 for a in gt if a == i + 1)
    return out


def split(ref_path, truth_path, out_dir):
    fa = pysam.FastaFile(ref_path)
    name = fa.references[0]
    seq = fa.fetch(name)
    with pysam.VariantFile(truth_path) as vf:
        recs = list(vf)
    cut = len(seq) // 2
    while any(r.start < cut + 50 and r.stop > cut - 50 for r in recs):
        cut += 100
    names = (name, name + "b")
    with open(os.path.join(out_dir, "ref.fa"), "w") as f:
        for n, s in zip(names, (seq[:cut], seq[cut:])):
            f.write(">" + n + "\n")
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out_dir, "ref.fa"))
    with pysam.VariantFile(truth_path) as vf:
        text = str(vf.header).splitlines()
    contigs = [f"##contig=<ID={names[0]},length={cut}>", f"##contig=<ID={names[1]},length={len(seq) - cut}>"]
    other = [l for l in text if not l.startswith("##contig=")]
    body = []
    for r in recs:
        cols = str(r).rstrip("\n").split("\t")
        if r.start >= cut:
            cols[0], cols[1] = names[1], str(r.pos - cut)
        body.append("\t".join(cols))
    with open(os.path.join(out_dir, "truth.vcf"), "w") as f:
        f.write("\n".join(other[:1] + contigs + other[1:]) + "\n")
        f.write("\n".join(body) + "\n")
    print(f"cut {name} at {cut}: {names[0]} {cut} bp, {names[1]} {len(seq) - cut} bp", file=sys.stderr)


def label(calls_path, truth_path, out_dir):
    truth = truth_copies(truth_path)
    vf = pysam.VariantFile(calls_path)
    hdr = str(vf.header).splitlines()
    col = hdr[-1].split("\t")[:9]
    head = [l for l in hdr[:-1] if l.startswith("##fileformat") or l.startswith("##contig")]
    t_head = head + ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
                     '##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">',
                     "\t".join(col + ["TRUTH", "QUERY"])]
    l_head = hdr[:-1] + ['##INFO=<ID=LABEL,Number=1,Type=Integer,Description="Class of the call">', hdr[-1]]
    t_out = open(os.path.join(out_dir, "truth2.vcf"), "w")
    l_out = open(os.path.join(out_dir, "labelled.vcf"), "w")
    labels = open(os.path.join(out_dir, "labels.tsv"), "w")
    t_out.write("\n".join(t_head) + "\n")
    l_out.write("\n".join(l_head) + "\n")
    kinds = collections.Counter()
    for r in vf:
        alts = r.alts or ()
        gt = [a for a in (r.samples[0]["GT"] or ()) if a is not None]
        called = [sum(1 for a in gt if a == j + 1) for j in range(len(alts))]
        true = [truth.get((r.chrom,) + norm(r.pos, r.ref, a), 0) for a in alts]
        tp = called == true and len(gt) == 2
        cols = str(r).rstrip("\n").split("\t")
        if tp:
            tgt = "/".join(str(a) for a in gt)
        else:
            alleles = [j + 1 for j in range(len(alts)) for _ in range(true[j])]
            alleles = [0] * max(0, 2 - len(alleles)) + alleles
            tgt = "/".join(str(a) for a in sorted(alleles)[:2])
        t_out.write("\t".join(cols[:5] + [".", ".", ".", "GT:BD", tgt + ":.", ".:" + ("TP" if tp else "FP")]) + "\n")
        copies = called if tp else true
        n = len(alts)
        if n == 1:
            lab = copies[0]
        elif n == 2:
            lab = 3 if copies == [1, 1] else copies[0]
        else:
            lab = -1
        kinds["TP" if tp else "FP"] += 1
        if lab >= 0:
            cols[7] = ("" if cols[7] == "." else cols[7] + ";") + f"LABEL={lab}"
        l_out.write("\t".join(cols) + "\n")
        labels.write(f"{r.chrom}\t{r.pos}\t{lab}\t{copies[1] if n == 2 else -1}\n")
    for f in (t_out, l_out, labels):
        f.close()
    print(f"calls labelled: {kinds['TP']} TP, {kinds['FP']} FP", file=sys.stderr)


def read_rows(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f if l.strip()]


def check(labels_path, features_path, lists_path, holdout, base, mirrored="mirror"):
    labels = {}
    for l in open(labels_path):
        c, p, lab, second = l.split("\t")
        labels[(c, int(p))] = (int(lab), int(second))
    lists = {}
    for l in open(lists_path):
        kind, *names = l.strip().split(",")
        lists[kind] = names
    catalogue = None
    expected = collections.defaultdict(list)
    for l in open(features_path):
        cols = l.rstrip("\n").split(",")
        if catalogue is None and cols[0] == "#CHROM":
            catalogue = cols[4:]
            continue
        chrom, pos, typ, orient = cols[0], int(cols[1]), int(cols[2]), int(cols[3])
        values = [float(v) for v in cols[4:]]
        lab, second = labels.get((chrom, pos), (-1, -1))
        if lab < 0:
            continue
        if orient == 1:
            if mirrored != "mirror":  # labelled by INFO: never mirrored
                continue
            lab = 3 if lab == 3 else second
        kind = "SNP" if typ == 0 else "INDEL"
        p0 = pos - 1
        s = ".test" if chrom == holdout else ".valid" if p0 % 100 >= 80 else ".train"
        names = lists[kind]
        row = [str(lab)] + ["%g" % values[catalogue.index(n)] for n in names]
        expected["." + kind + s].append(",".join(row))
    ok = True
    print("file\tclass counts (python)\tclass counts (matrix)\trows equal")
    for suffix in SUFFIXES[::2]:
        got = read_rows(base + suffix)
        want = expected.get(suffix, [])
        cg = collections.Counter(r.split(",")[0] for r in got)
        cw = collections.Counter(r.split(",")[0] for r in want)
        same = sorted(got) == sorted(want)
        ok = ok and same and cg == cw
        fmt = lambda c: " ".join(f"{k}:{c[k]}" for k in sorted(c)) or "-"
        print(f"{suffix[1:]}\t{fmt(cw)}\t{fmt(cg)}\t{'yes' if same else 'NO'}")
    print("matrices match the independent labelling" if ok else "MISMATCH")
    return 0 if ok else 1


def diffrows(a, b):
    total = differ = 0
    for suffix in SUFFIXES:
        ra, rb = read_rows(a + suffix), read_rows(b + suffix)
        total += max(len(ra), len(rb))
        differ += sum(1 for x, y in zip(ra, rb) if x != y) + abs(len(ra) - len(rb))
    print(f"{differ} of {total} rows differ")


def f1(calls_path, truth_path, contig, pass_only):
    truth = {k for k, v in truth_copies(truth_path).items() if v > 0 and k[0] == contig}
    calls = set()
    with pysam.VariantFile(calls_path) as vf:
        for r in vf.fetch(contig):
            if pass_only and set(r.filter.keys()) - {"PASS"}:
                continue
            gt = r.samples[0]["GT"] or ()
            for i, a in enumerate(r.alts or ()):
                if a.startswith("<") or a == "*" or (i + 1) not in gt:
                    continue
                calls.add((r.chrom,) + norm(r.pos, r.ref, a))
    for kind, pick in (("SNP", lambda k: len(k[2]) == 1 and len(k[3]) == 1), ("indel", lambda k: len(k[2]) != len(k[3]))):
        t = {k for k in truth if pick(k)}
        c = {k for k in calls if pick(k)}
        tp = len(t & c)
        prec = tp / len(c) if c else 0
        rec = tp / len(t) if t else 0
        f = 2 * prec * rec / (prec + rec) if prec + rec else 0
        print(f"{kind}\tcalls {len(c)}\ttruth {len(t)}\tTP {tp}\tprecision {prec:.4f}\trecall {rec:.4f}\tF1 {f:.4f}")


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    a = sys.argv[2:]
    if cmd == "split":
        split(*a)
    elif cmd == "label":
        label(*a)
    elif cmd == "check":
        sys.exit(check(*a))
    elif cmd == "diffrows":
        diffrows(*a)
    elif cmd == "f1":
        f1(a[0], a[1], a[2], "--pass" in a)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
