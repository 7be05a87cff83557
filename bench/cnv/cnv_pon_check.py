#!/usr/bin/python3
"""Checks the panel-of-normals decomposition and tangent normalisation against numpy.

  cnv_pon_check.py fixtures OUT.txt
      Writes the numpy results the C++ tests compare with (committed as
      tests/algo/cnv/pon/data/svd_numpy.txt, so that CI needs no Python):
      for small matrices from a 32-bit linear congruential sequence (the same
      numbers as tests/algo/cnv/pon/PanelFixture.h), the singular values, U,
      the pseudo-inverse, the automatic rank and the tangent normalisation of
      one sample.
  cnv_pon_check.py check SET_DIR BUILD_DIR
      On bench/cnv/make_cnv_set.sh's data: the 12 normals' counts (counted by
      the driver), log-normalised here, decomposed by `bench_cnv svd`; the
      panel read back with h5py against numpy.linalg.svd and pinv; the
      tumour counted over the panel's targets (`--pon --create_coverage`),
      normalised by `bench_cnv tn` and recomputed here; random 2000 x 40
      matrices likewise; and the suspicious-sample check on the normals with
      one normal's counts on one contig scaled by 1.5.

Needs Debian's python3 with python3-numpy and python3-h5py.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

FLOOR = 1e-9
LOG_FLOOR = -29.897352853986263
ABSENT = -28.897352853986263


def lcg_values(n, seed):
    out = np.empty(n)
    x = seed
    for i in range(n):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = (x >> 8) / float(1 << 23) - 1.0
    return out


def auto_rank(s):
    threshold = 0.7 * s.sum() / len(s)
    r = 0
    while r < len(s) and s[r] > threshold:
        r += 1
    return r


def tangent_normalize(counts, reduced, reduced_pinv):
    """Steps 1-9 of tangent normalisation; counts: targets x samples."""
    p = counts.astype(float).copy()
    mean = p.mean(axis=0)
    divisor = np.where(mean > FLOOR, mean, FLOOR)
    v = p / divisor
    with np.errstate(divide="ignore", invalid="ignore"):
        p = np.where(v < FLOOR, LOG_FLOOR, np.log2(np.maximum(v, FLOOR)))
    p = p - np.median(p, axis=0)
    q = np.where(p <= ABSENT, 0.0, p)
    beta = ordered_product(reduced_pinv, q)
    projection = ordered_product(reduced, beta)
    return p - projection


def ordered_product(x, y):
    """x @ y with every sum taken over k in increasing order from 0.0, as the
    C++ code does (numpy's matmul may block the sums)."""
    out = np.zeros((x.shape[0], y.shape[1]))
    for k in range(x.shape[1]):
        out += np.outer(x[:, k], y[k, :])
    return out


def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def fixtures(out_path):
    cases = [("tall", 60, 8, 11, 0), ("fixed", 40, 6, 29, 3), ("wide", 7, 12, 5, 0)]
    lines = ["# numpy results for tests/algo/cnv/pon/svd_test.cpp; made by bench/cnv/cnv_pon_check.py fixtures"]
    for name, m, n, seed, eigen in cases:
        a = lcg_values(m * n, seed).reshape(m, n)
        u, s, vt = np.linalg.svd(a, full_matrices=False)
        pinv = np.linalg.pinv(a)
        rank = min(eigen, len(s)) if eigen > 0 else auto_rank(s)
        reduced = u[:, :rank] * s[:rank]
        sample = np.exp2(lcg_values(m, seed + 7)).reshape(m, 1)
        tn = tangent_normalize(sample, reduced, np.linalg.pinv(reduced))
        lines.append("case %s %d %d %d %d" % (name, m, n, seed, eigen))
        lines.append("singular " + fmt(s))
        lines.append("rank %d" % rank)
        lines.append("u " + fmt(u))
        lines.append("pinv " + fmt(pinv))
        lines.append("tn " + fmt(tn))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---- the check on the bench data ----

def read_table(path):
    """A coverage-format table: header fields, target rows, values."""
    header, rows, values = None, [], []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "contig":
                header = fields
                continue
            rows.append(fields[:4])
            values.append([float(x) for x in fields[4:4 + len(header) - 4]])
    return header, rows, np.array(values)


def write_table(path, header, rows, values, fmt_value=repr):
    with open(path, "w") as f:
        f.write("\t".join(header) + "\n")
        for r, v in zip(rows, values):
            f.write("\t".join(r) + "\t" + "\t".join(fmt_value(float(x)) for x in v) + "\n")


def log_normalize(counts):
    """Targets with a zero median dropped, counts divided by their sample's
    total and their target's median, log2, each sample centred on its median."""
    n = counts / counts.sum(axis=0)
    med = np.median(n, axis=1)
    keep = med > 0
    n = n[keep] / med[keep, None]
    n = np.where(n > 0, n, np.min(n[n > 0]))
    lg = np.log2(n)
    return keep, lg - np.median(lg, axis=0)


class Report:
    def __init__(self):
        self.failed = 0

    def check(self, what, value, limit):
        ok = value <= limit
        self.failed += not ok
        print("%-58s %.3g (limit %.0e) %s" % (what, value, limit, "ok" if ok else "FAILED"))

    def equal(self, what, a, b):
        ok = a == b
        self.failed += not ok
        shown = lambda x: "%d names" % len(x) if isinstance(x, list) and len(x) > 5 else str(x)
        print("%-58s %s vs %s %s" % (what, shown(a), shown(b), "ok" if ok else "FAILED"))


def check_panel(report, label, matrix, h5_path):
    import h5py
    with h5py.File(h5_path, "r") as f:
        s = f["/log_normals_singular_values/block0_values"][:]
        pinv = f["/log_normals_pinv/block0_values"][:]
        reduced = f["/reduced_pon/block0_values"][:].T
        reduced_pinv = f["/reduced_pon_pinv/block0_values"][:]
    u, s_np, vt = np.linalg.svd(matrix, full_matrices=False)
    rank = reduced.shape[1]
    report.check(label + ": singular values, relative", np.max(np.abs(s - s_np) / s_np), 1e-10)
    vectors = reduced / s[:rank]
    report.check(label + ": vectors up to sign", np.max(np.abs(np.abs(vectors) - np.abs(u[:, :rank]))), 1e-8)
    pinv_np = np.linalg.pinv(matrix)
    report.check(label + ": pseudo-inverse, Frobenius relative",
                 np.linalg.norm(pinv - pinv_np) / np.linalg.norm(pinv_np), 1e-8)
    report.check(label + ": pinv x matrix - identity", np.max(np.abs(pinv @ matrix - np.eye(matrix.shape[1]))), 1e-10)
    report.equal(label + ": automatic rank", rank, auto_rank(s_np))
    report.check(label + ": reduced pinv x reduced - identity", np.max(np.abs(reduced_pinv @ reduced - np.eye(rank))),
                 1e-10)
    return reduced, reduced_pinv


def check_dump(report, prefix, h5_path):
    """--dump_pon's nine files hold the panel's data sets at "%g"."""
    import h5py

    def g_lines(values):
        return ["\t".join("%g" % v for v in np.atleast_1d(row)) for row in values]

    def target_lines(f, path, names):
        strings = [x.decode() for x in f[path][:]]
        return ["%s\t%s\t%s\t%s" % (strings[3 * i], strings[3 * i + 1], strings[3 * i + 2], n.decode())
                for i, n in enumerate(f[names][:])]

    with h5py.File(h5_path, "r") as f:
        t = f["/reduced_pon/axis1"].shape[0]
        expected = {
            "_inverse.txt": g_lines(f["/log_normals_pinv/block0_values"][:]),
            "_reduced_counts.txt": g_lines(f["/reduced_pon/block0_values"][:].T),
            "_reduced_counts_inverse.txt": g_lines(f["/reduced_pon_pinv/block0_values"][:]),
            "_singular.txt": g_lines(f["/log_normals_singular_values/block0_values"][:]),
            "_targetVar.txt": g_lines(f["/target_variances/block0_values"][:]),
            "_targetFactor.txt": g_lines(f["/target_factors/values"][:t]),
            "_logNormTargetList.txt": target_lines(f, "/log_normals_targets/block0_values", "/reduced_pon/axis1"),
            "_rawTargetList.txt": target_lines(f, "/raw_targets/block0_values", "/raw_targets/index"),
            "_targetList.txt": target_lines(f, "/targets/block0_values", "/target_factors/index"),
        }
    same = 0
    for suffix, lines in expected.items():
        with open(prefix + suffix) as d:
            same += d.read().splitlines() == lines
    report.equal("--dump_pon files equal the panel's data sets", same, len(expected))


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def check(set_dir, build_dir):
    report = Report()
    driver = os.path.join(build_dir, "driver")
    bench = os.path.join(build_dir, "bench", "bench_cnv")
    normals = sorted(f for f in os.listdir(set_dir) if f.startswith("normal") and f.endswith(".bam")
                     and f[6:-4].isdigit())
    work = tempfile.mkdtemp(prefix="cnv_pon_check_")
    inputs = []
    for n in normals:
        inputs += ["-i", os.path.join(set_dir, n)]
    ref = os.path.join(set_dir, "ref.fa")
    run([driver, "-t", "8", "-r", ref] + inputs + ["--algo", "CNV", "--target", os.path.join(set_dir, "targets.bed"),
                                                   "--create_coverage", os.path.join(work, "normals.tsv")],
        stderr=subprocess.DEVNULL)
    header, rows, counts = read_table(os.path.join(work, "normals.tsv"))
    keep, lg = log_normalize(counts)
    kept_rows = [r for r, k in zip(rows, keep) if k]
    write_table(os.path.join(work, "matrix.tsv"), header, kept_rows, lg)
    pon = os.path.join(work, "pon.h5")
    run([bench, "svd", os.path.join(work, "matrix.tsv"), pon])
    print("%d normals, %d targets kept of %d" % (len(normals), len(kept_rows), len(rows)))
    reduced, reduced_pinv = check_panel(report, "normals", lg, pon)

    # The tumour, counted over the panel's targets, normalised by bench_cnv.
    tumour_table = os.path.join(work, "tumour.tsv")
    run([driver, "-t", "8", "-r", ref, "-i", os.path.join(set_dir, "tumour.bam"), "--algo", "CNV", "--pon", pon,
         "--dump_pon", "--create_coverage", tumour_table], stderr=subprocess.DEVNULL)
    _, t_rows, t_counts = read_table(tumour_table)
    report.equal("tumour table rows are the panel's targets", [r[3] for r in t_rows], [r[3] for r in kept_rows])
    # The same counts as a run over the target file.
    by_target = os.path.join(work, "tumour_targets.tsv")
    run([driver, "-t", "8", "-r", ref, "-i", os.path.join(set_dir, "tumour.bam"), "--algo", "CNV", "--target",
         os.path.join(set_dir, "targets.bed"), "--create_coverage", by_target], stderr=subprocess.DEVNULL)
    _, b_rows, b_counts = read_table(by_target)
    count_of = {r[3]: v[0] for r, v in zip(b_rows, b_counts)}
    report.equal("tumour counts over the panel equal those over the targets",
                 all(count_of[r[3]] == v[0] for r, v in zip(t_rows, t_counts)), True)
    check_dump(report, tumour_table + ".pon", pon)
    prefix = os.path.join(work, "tumour")
    run([bench, "tn", pon, tumour_table, prefix, "--exact", prefix + ".exact.txt"])
    ours = np.loadtxt(prefix + ".exact.txt").reshape(-1, 1)
    expected = tangent_normalize(t_counts, reduced, reduced_pinv)
    report.check("tumour: tangent-normalised values, absolute", np.max(np.abs(ours - expected)), 1e-9)

    # Random matrices.
    rng = np.random.default_rng(5150)
    for i in range(3):
        a = rng.normal(size=(2000, 40)) + np.outer(rng.normal(size=2000), rng.normal(size=40)) * (i + 1)
        r_rows = [["c1", str(10 * t), str(10 * t + 5), "R%d" % t] for t in range(2000)]
        path = os.path.join(work, "random%d.tsv" % i)
        write_table(path, ["contig", "start", "stop", "name"] + ["S%d" % j for j in range(40)], r_rows, a)
        run([bench, "svd", path, path + ".h5"])
        check_panel(report, "random 2000 x 40 #%d" % (i + 1), a, path + ".h5")

    # One normal gains a whole contig: the check flags it and only it.
    contigs = [r[0] for r in rows]
    # The first contig, so that the walk over the targets meets the gain
    # before the dip it causes elsewhere (each sample is normalised by its mean).
    gained_contig = contigs[0]
    gained = counts.copy()
    victim = 3
    for t, c in enumerate(contigs):
        if c == gained_contig:
            gained[t, victim] *= 1.5
    write_table(os.path.join(work, "gained.tsv"), header, rows, gained)
    # Against the panel of the unchanged normals, which cannot explain the gain.
    out = subprocess.run([bench, "tn", pon, os.path.join(work, "gained.tsv"), os.path.join(work, "gained"),
                          "--suspicious"], check=True, capture_output=True, text=True)
    report.equal("suspicious samples", out.stdout.split(), [header[4 + victim]])
    line = "Sample #%d %s is suspicious at contig %s with partial median " % (victim, header[4 + victim], gained_contig)
    report.equal("suspicious line names the sample and contig", line in out.stderr, True)
    print(out.stderr.strip())
    print("work folder:", work)
    return 1 if report.failed else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
