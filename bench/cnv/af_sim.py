#!/usr/bin/python3
"""Simulated tumour het files with planted allele-fraction segments, and the
score of bench_cnv snpseg's answer against them.

    af_sim.py make SEED OUT_PREFIX      writes OUT_PREFIX.het and OUT_PREFIX.truth
    af_sim.py score OUT_PREFIX SNPSEG_OUTPUT
    af_sim.py double SEED IN.het OUT.het   IN's sites, then each contig again
                                           as CONTIG_copy with counts redrawn

make: two contigs of 8 segments each, 40-120 sites per segment, minor
fractions from 0.5, 0.4, 1/3, 0.2 and 0.05 (neighbours differ), depth 30-200,
a per-site allelic bias from a gamma distribution of mean 1.05 and variance
0.02 (reference reads favoured by it), the minor allele chosen by a coin, and
1% outlier sites whose alternate fraction is uniform. The truth file holds
one line per segment: contig, first and last site index within the file,
minor fraction.

joint: a whole run without reads for REvuv, with known parameters drawn
from SEED: a small reference (two contigs), capture targets, a tangent-
normalised table with known segment means, noise and outliers, the matching
calls file, and a tumour het file whose sites lie in the targets.

    af_sim.py joint SEED OUT_DIR           writes ref.fa(.fai), targets.bed,
                                           tn.tsv, calls.txt, tumor.het, truth.json
    af_sim.py jscore OUT_DIR OUT_PREFIX    one JSON line: per parameter and
                                           planted segment, whether the 95%
                                           interval of OUT_PREFIX.* holds the truth
    af_sim.py calibrate DRIVER N WORK      joint + REvuv + jscore over seeds
                                           1..N; prints the coverage of each kind

score: prints one line "boundaries FOUND/PLANTED bias FITTED frac_err MAX"
where a planted boundary is found when a segment of the answer ends within
three sites of it, and frac_err is the largest difference between a planted
segment's fraction and the fraction of the answer's segment holding most of
its sites.
"""
import sys

import numpy as np

FRACTIONS = [0.5, 0.4, 1 / 3, 0.2, 0.05]
MEAN_BIAS, BIAS_VAR = 1.05, 0.02


def make(seed, prefix):
    rng = np.random.default_rng(seed)
    shape = MEAN_BIAS ** 2 / BIAS_VAR
    scale = BIAS_VAR / MEAN_BIAS
    het, truth = [], []
    index = 0
    for contig in ("chrA", "chrB"):
        pos = 10000
        last = None
        for _ in range(8):
            f = last
            while f == last:
                f = FRACTIONS[rng.integers(len(FRACTIONS))]
            last = f
            count = int(rng.integers(40, 121))
            truth.append((contig, index, index + count - 1, f))
            for _ in range(count):
                depth = int(rng.integers(30, 201))
                if rng.random() < 0.01:
                    phi = rng.random()
                    alt = int(rng.binomial(depth, phi))
                else:
                    bias = rng.gamma(shape, scale)
                    phi = f if rng.random() < 0.5 else 1 - f  # alternate fraction
                    p_alt = phi / (phi + bias * (1 - phi))
                    alt = int(rng.binomial(depth, p_alt))
                het.append((contig, pos, depth - alt, alt))
                pos += int(rng.integers(50, 5000))
                index += 1
    with open(prefix + ".het", "w") as fh:
        for c, p, r, a in het:
            fh.write(f"{c}\t{p + 1}\t{r}\t{a}\n")
    with open(prefix + ".truth", "w") as fh:
        for c, first, last_, f in truth:
            fh.write(f"{c}\t{first}\t{last_}\t{f!r}\n")


def score(prefix, answer):
    sites = [line.split("\t")[:2] for line in open(prefix + ".het")]
    index = {(c, int(p) - 1): i for i, (c, p) in enumerate(sites)}
    truth = [(c, int(a), int(b), float(f)) for c, a, b, f in (line.split() for line in open(prefix + ".truth"))]
    lines = open(answer).read().split("\n")
    bias = float(lines[0].split("\t")[0])
    segs = []
    for line in lines[1:]:
        if line:
            c, first, last, n, f = line.split("\t")
            segs.append((index[(c, int(first))], index[(c, int(last))], float(f)))
    planted = [(t[2], t[3], truth[k + 1][3]) for k, t in enumerate(truth[:-1]) if truth[k + 1][0] == t[0]]
    ends = [s[1] for s in segs]
    missed = [f"{a:.3g}|{b:.3g}" for e, a, b in planted if not any(abs(x - e) <= 3 for x in ends)]
    err, worst = 0.0, ""
    errors = {}
    for c, a, b, f in truth:
        best = max(segs, key=lambda s: min(b, s[1]) - max(a, s[0]))
        d = abs(best[2] - f)
        errors.setdefault(f"{f:.3g}", []).append(d)
        if d > err:
            err, worst = d, f"{f:.3g}"
    by = " ".join(f"{k}:{max(v):.4f}" for k, v in sorted(errors.items()))
    print(f"boundaries {len(planted) - len(missed)}/{len(planted)} bias {bias:.4f} frac_err {err:.4f} "
          f"missed [{' '.join(missed)}] worst {worst} by_fraction {by}")


def double(seed, src, dst):
    """Twice the sites of a het file: the second copy of each contig redraws
    every site's alternate count from its own fraction and depth."""
    rng = np.random.default_rng(seed)
    rows = [line.rstrip("\n").split("\t") for line in open(src) if line.strip() and not line.startswith(("#", "CONTIG"))]
    with open(dst, "w") as fh:
        for c, p, r, a in (row[:4] for row in rows):
            fh.write(f"{c}\t{p}\t{r}\t{a}\n")
        for c, p, r, a in (row[:4] for row in rows):
            n = int(r) + int(a)
            alt = int(rng.binomial(n, int(a) / n))
            fh.write(f"{c}_copy\t{p}\t{n - alt}\t{alt}\n")


JOINT_MEANS = [-1.0, -0.4, 0.0, 0.35, 0.7]
JOINT_FRACTIONS = [0.4, 1 / 3, 0.25, 0.15, 0.08]


def joint(seed, out):
    """Two contigs of five segments each; every segment 30-70 targets of 200
    bases one every 1000, and 20-60 het sites inside them. Neighbours differ
    in mean and in minor fraction. Copy ratios: the segment mean plus normal
    noise, or with the outlier probability uniform over [-3, 3]. Sites: depth
    30-200, gamma allelic bias, outliers with a uniform alternate fraction."""
    import json
    import os
    rng = np.random.default_rng(seed)
    truth = {
        "variance": float(rng.uniform(0.1, 0.25)) ** 2,
        "cr_outlier": float(rng.uniform(0.01, 0.05)),
        "mean_bias": float(rng.uniform(0.95, 1.15)),
        "bias_variance": float(rng.uniform(0.005, 0.03)),
        "af_outlier": float(rng.uniform(0.005, 0.03)),
        "segments": [],
    }
    os.makedirs(out, exist_ok=True)
    shape = truth["mean_bias"] ** 2 / truth["bias_variance"]
    scale = truth["bias_variance"] / truth["mean_bias"]
    sd = truth["variance"] ** 0.5
    tn, calls, het, bed, contigs = [], [], [], [], []
    for contig in ("chrA", "chrB"):
        pos = 5000
        last_mean = last_frac = None
        for _ in range(5):
            mean, frac = last_mean, last_frac
            while mean == last_mean:
                mean = JOINT_MEANS[rng.integers(len(JOINT_MEANS))]
            while frac == last_frac:
                frac = JOINT_FRACTIONS[rng.integers(len(JOINT_FRACTIONS))]
            last_mean, last_frac = mean, frac
            n = int(rng.integers(30, 71))
            starts = [pos + 1000 * k for k in range(n)]
            pos += 1000 * n
            for k, st in enumerate(starts):
                v = rng.uniform(-3, 3) if rng.random() < truth["cr_outlier"] else rng.normal(mean, sd)
                tn.append((contig, st, st + 200, f"{contig}_{st}", v))
                bed.append((contig, st, st + 200))
            calls.append((contig, starts[0] + 1, starts[-1] + 200, n, mean,
                          "+" if mean > 0.2 else "-" if mean < -0.2 else "0"))
            m = int(rng.integers(20, 61))
            picks = sorted(rng.choice(n * 200, size=m, replace=False))
            for q in picks:
                p0 = starts[q // 200] + q % 200
                depth = int(rng.integers(30, 201))
                if rng.random() < truth["af_outlier"]:
                    alt = int(rng.binomial(depth, rng.random()))
                else:
                    bias = rng.gamma(shape, scale)
                    phi = frac if rng.random() < 0.5 else 1 - frac
                    alt = int(rng.binomial(depth, phi / (phi + bias * (1 - phi))))
                het.append((contig, p0, depth - alt, alt))
            truth["segments"].append({"contig": contig, "start": starts[0], "end": starts[-1] + 200,
                                      "mean": mean, "fraction": frac})
        contigs.append((contig, pos + 5000))
    with open(os.path.join(out, "ref.fa"), "w") as fa, open(os.path.join(out, "ref.fa.fai"), "w") as fai:
        offset = 0
        for name, length in contigs:
            head = f">{name}\n"
            offset += len(head)
            fa.write(head)
            seq = "".join("ACGT"[b] for b in rng.integers(0, 4, length))
            for k in range(0, length, 60):
                fa.write(seq[k:k + 60] + "\n")
            fai.write(f"{name}\t{length}\t{offset}\t60\t61\n")
            offset += length + (length + 59) // 60
    with open(os.path.join(out, "targets.bed"), "w") as fh:
        fh.writelines(f"{c}\t{a}\t{b}\n" for c, a, b in bed)
    with open(os.path.join(out, "tn.tsv"), "w") as fh:
        fh.write("contig\tstart\tstop\tname\tTUMOUR\n")
        fh.writelines(f"{c}\t{a + 1}\t{b}\t{name}\t{v:.6f}\n" for c, a, b, name, v in tn)
    with open(os.path.join(out, "calls.txt"), "w") as fh:
        fh.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
        fh.writelines(f"TUMOUR\t{c}\t{a}\t{b}\t{n}\t{2 ** m:.6f}\t{call}\n" for c, a, b, n, m, call in calls)
    with open(os.path.join(out, "tumor.het"), "w") as fh:
        fh.writelines(f"{c}\t{p + 1}\t{r}\t{a}\n" for c, p, r, a in het)
    with open(os.path.join(out, "truth.json"), "w") as fh:
        json.dump(truth, fh)


def jscore(out, prefix):
    """Whether each 95% interval holds the truth: the five global
    parameters, and per planted segment the copy-ratio mean and the minor
    fraction of the result segment overlapping it most."""
    import json
    import os
    truth = json.load(open(os.path.join(out, "truth.json")))

    def params(path):
        rows = {}
        for line in open(path).read().split("\n")[1:]:
            if line:
                f = line.split("\t")
                rows[f[0]] = (float(f[1]), float(f[2]), float(f[3]))
        return rows

    af, cr = params(prefix + ".af.param"), params(prefix + ".cr.param")
    hit = {}

    def inside(name, value, row):
        hit.setdefault(name, []).append(row[1] <= value <= row[2])

    inside("mean_bias", truth["mean_bias"], af["MEAN_BIAS"])
    inside("bias_variance", truth["bias_variance"], af["BIAS_VARIANCE"])
    inside("af_outlier", truth["af_outlier"], af["OUTLIER_PROBABILITY"])
    inside("variance", truth["variance"], cr["VARIANCE"])
    inside("cr_outlier", truth["cr_outlier"], cr["OUTLIER_PROBABILITY"])
    segs = []
    for line in open(prefix + ".seg").read().split("\n")[1:]:
        if line:
            f = line.split("\t")
            segs.append((f[1], int(f[2]), int(f[3]), [float(x) for x in f[6:9]], [float(x) for x in f[18:21]]))
    errors = {"mean": [], "fraction": []}
    for t in truth["segments"]:
        best = max((s for s in segs if s[0] == t["contig"]),
                   key=lambda s: min(t["end"], s[2]) - max(t["start"], s[1]))
        inside("segment_mean", t["mean"], best[3])
        inside("fraction", t["fraction"], best[4])
        errors["mean"].append(abs(best[3][0] - t["mean"]))
        errors["fraction"].append(abs(best[4][0] - t["fraction"]))
    print(json.dumps({"hit": hit, "segments": len(segs), "planted": len(truth["segments"]),
                      "max_error": {k: max(v) for k, v in errors.items()}}))


def calibrate(driver, n, work):
    import json
    import os
    import subprocess
    totals = {}
    fails = 0
    for seed in range(1, n + 1):
        d = os.path.join(work, f"set{seed}")
        joint(seed, d)
        cmd = [driver, "-t", "2", "-r", "ref.fa", "--interval", "targets.bed", "--algo", "REvuv", "--tumor_sample",
               "TUMOUR", "--normal_sample", "NORMAL", "--tan_normal", "tn.tsv", "--cnv", "calls.txt",
               "--no_merge_neutral", "--tumor_het", "tumor.het", "out"]
        r = subprocess.run(cmd, cwd=d, capture_output=True, text=True)
        if r.returncode != 0:
            fails += 1
            print(f"seed {seed}: REvuv failed: {r.stderr.strip().splitlines()[-1:]}")
            continue
        line = subprocess.run([sys.executable, __file__, "jscore", d, os.path.join(d, "out")], capture_output=True,
                              text=True, check=True).stdout
        res = json.loads(line)
        for k, v in res["hit"].items():
            t = totals.setdefault(k, [0, 0])  # intervals holding the truth, intervals
            t[0] += sum(v)
            t[1] += len(v)
        print(f"seed {seed}: {res['segments']} segments for {res['planted']} planted, "
              f"misses {[k for k, v in res['hit'].items() if not all(v)]}, max errors {res['max_error']}")
    print(f"calibration over {n} data sets ({fails} failed runs): share of 95% intervals holding the truth")
    for k, (hits, count) in totals.items():
        print(f"  {k}: {hits}/{count} = {hits / max(count, 1):.3f}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "joint":
        joint(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "jscore":
        jscore(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "calibrate":
        calibrate(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "double":
        double(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        score(sys.argv[2], sys.argv[3])
