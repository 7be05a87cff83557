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

  cnv_pon_check.py panel SET_DIR BUILD_DIR
      Panel creation (--create_pon over the 12 normals): the column totals,
      the low-median filter and the log normalisation recomputed here from
      the run's coverage table and compared with the saved panel (target and
      sample lists, log_normals, target factors, variances); then the same
      run on the table with one normal's counts on one contig scaled by 1.5,
      whose quality pass should remove that normal and only it.

Needs Debian's python3 with python3-numpy and python3-h5py.
"""
import math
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


# ---- panel creation recomputed ----

def column_totals(counts):
    """Each sample over its total: whole counts summed in 64 bits, the total
    in single precision; a sample without reads keeps its zeros."""
    out = counts.astype(float).copy()
    for j in range(out.shape[1]):
        total = 0
        for v in counts[:, j]:
            total = int(float(total) + float(v))
        d = float(np.float32(total))
        if d != 0:
            out[:, j] = counts[:, j] / d
    return out


def round_half_away(y):
    r = math.floor(y)
    return r + 1.0 if y - r >= 0.5 else r


def round_for_median(x):
    scale = 1.0
    if 1e-10 < x < 1:
        while x < 1:
            x *= 10
            scale *= 10
    return round_half_away(x * 1000) / 1000 / scale


def percentile(values, p):
    v = np.sort(np.asarray(values, dtype=float).ravel())
    n = len(v)
    pos = 0.0 if p <= 0 else float(n) if p >= 100 else float(n + 1) * p / 100.0
    k = math.floor(pos)
    if k < 1:
        return v[0]
    if k >= n:
        return v[n - 1]
    i = int(k)
    return v[i - 1] + (pos - k) * (v[i] - v[i - 1])


def low_median_filter(m, pct):
    m = np.vectorize(round_for_median)(m)
    med = np.median(m, axis=1)
    threshold = percentile(med, pct)
    with np.errstate(divide="ignore", invalid="ignore"):
        keep = ~((med - threshold) / threshold < -1e-5)
    m, med = m[keep], med[keep]
    with np.errstate(divide="ignore", invalid="ignore"):
        m = np.where(med[:, None] == 0, 0.0, m / med[:, None])
    return keep, m, med


def filter_and_log(m, samples, targets, p_zero_sample=2, p_zero_target=5, p_outlier=2.5, p_truncate=0.1):
    zero = np.abs(m) < 1e-10
    max_zeros = math.ceil(p_zero_sample * m.shape[0] / 100)
    keep_s = zero.sum(axis=0) <= max_zeros
    m, samples = m[:, keep_s], [s for s, k in zip(samples, keep_s) if k]
    zero = np.abs(m) < 1e-10
    max_zeros = math.ceil(p_zero_target * m.shape[1] / 100)
    keep_t = zero.sum(axis=1) <= max_zeros
    m, targets = m[keep_t], [t for t, k in zip(targets, keep_t) if k]
    med = np.median(m, axis=0)
    lo, hi = percentile(med, p_outlier), percentile(med, 100 - p_outlier)
    keep_s = ~((med < lo) | (med > hi))
    m, samples = m[:, keep_s], [s for s, k in zip(samples, keep_s) if k]
    rows = []
    for i in range(m.shape[0]):
        z = np.abs(m[i]) < 1e-10
        if z.all():
            rows.append(False)
            continue
        rows.append(True)
        if z.any():
            m[i, z] = np.median(m[i, ~z])
    rows = np.array(rows)
    m, targets = m[rows], [t for t, k in zip(targets, rows) if k]
    lo, hi = percentile(m, p_truncate), percentile(m, 100 - p_truncate)
    m = np.where(m > hi, hi, np.where(m < lo, lo, m))
    m = np.log2(m / np.median(m, axis=0))
    m = m - np.median(np.median(m, axis=0))
    return m, samples, targets


def check_panel_creation(report, work, table, h5_path, label):
    import h5py
    header, rows, counts = read_table(table)
    names = header[4:]
    with h5py.File(h5_path, "r") as f:
        fnt_samples = [x.decode() for x in f["/fnt_control_matrix/axis0"][:]]
        ln_samples = [x.decode() for x in f["/log_normals/block0_items"][:]]
        fnt_targets = [x.decode() for x in f["/target_factors/index"][:]]
        ln_targets = [x.decode() for x in f["/reduced_pon/axis1"][:]]
        log_normals = f["/log_normals/block0_values"][:].T
        fnt = f["/fnt_control_matrix/block0_values"][:].T
        factors = f["/target_factors/values"][:]
        variances = f["/target_variances/block0_values"][:]
        reduced = f["/reduced_pon/block0_values"][:].T
        reduced_pinv = f["/reduced_pon_pinv/block0_values"][:]
    keep_t, m, med = low_median_filter(column_totals(counts), 25)
    targets = [r[3] for r, k in zip(rows, keep_t) if k]
    report.equal(label + ": factor targets", fnt_targets, targets)
    report.equal(label + ": target factors exact", bool(np.array_equal(factors, med)), True)
    # The quality pass removes samples; the panel lists those kept.
    cols = [names.index(s) for s in fnt_samples]
    m = m[:, cols]
    report.check(label + ": factor-normalised counts", float(np.max(np.abs(fnt - m))), 0.0)
    ln, samples, ln_t = filter_and_log(m.copy(), list(fnt_samples), list(targets))
    report.equal(label + ": panel samples", ln_samples, samples)
    report.equal(label + ": panel targets", ln_targets, ln_t)
    if ln.shape == log_normals.shape:
        report.check(label + ": log_normals", float(np.max(np.abs(ln - log_normals))), 1e-12)
    at = [targets.index(t) for t in ln_t]
    tn = tangent_normalize(m[at], reduced, reduced_pinv)
    report.check(label + ": target variances", float(np.max(np.abs(np.var(tn, axis=1, ddof=1) - variances))), 1e-9)
    return fnt_samples


def panel(set_dir, build_dir):
    report = Report()
    driver = os.path.join(build_dir, "driver")
    normals = sorted((f for f in os.listdir(set_dir) if f.startswith("normal") and f.endswith(".bam")
                      and f[6:-4].isdigit()), key=lambda f: int(f[6:-4]))
    work = tempfile.mkdtemp(prefix="cnv_panel_check_")
    inputs = []
    for n in normals:
        inputs += ["-i", os.path.join(set_dir, n)]
    ref = os.path.join(set_dir, "ref.fa")
    pon = os.path.join(work, "pon.h5")
    out = subprocess.run([driver, "-t", "8", "-r", ref] + inputs + ["--algo", "CNV", "--target",
                          os.path.join(set_dir, "targets.bed"), "--create_pon", pon],
                         check=True, capture_output=True, text=True)
    print("%d normals; %s" % (len(normals), " ".join(l for l in out.stderr.splitlines() if "removed" in l)))
    check_panel_creation(report, work, pon + ".targetWeights", pon, "panel of %d" % len(normals))

    # One normal gains a whole contig: the quality pass removes it, only it.
    header, rows, counts = read_table(pon + ".targetWeights")
    victim = 3
    gained_contig = rows[0][0]
    gained = counts.copy()
    for t, r in enumerate(rows):
        if r[0] == gained_contig:
            gained[t, victim] = math.floor(gained[t, victim] * 1.5)
    table = os.path.join(work, "gained.tsv")
    write_table(table, header, rows, gained, fmt_value=lambda x: "%d" % x)
    gpon = os.path.join(work, "gained.h5")
    out = subprocess.run([driver, "-r", ref, "--algo", "CNV", "--coverage", table, "--create_pon", gpon],
                         capture_output=True, text=True)
    print("\n".join(l for l in out.stderr.splitlines() if "suspicious" in l or "removed" in l))
    report.equal("gained normal: run succeeds", out.returncode, 0)
    if out.returncode == 0:
        kept = check_panel_creation(report, work, table, gpon, "gained normal")
        report.equal("gained normal: removed samples", sorted(set(header[4:]) - set(kept)), [header[4 + victim]])
    print("work folder:", work)
    return 1 if report.failed else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "panel":
        return panel(sys.argv[2], sys.argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
