#!/usr/bin/python3
"""Independent check of the somatic clustering model and its learning.

Computes the model's values from their definitions with scipy (beta-binomial
pmf, digamma) and compares them with bench_somatic_clustering:

  somatic_clustering_check.py values HARNESS
      50 (k, n, TLOD, indel length) cases on the three-cluster model (the new
      model plus a binomial cluster at 0.3 with weight 0.2): responsibilities,
      log10 weighted likelihoods, ln likelihood, error probability and error
      posterior agree to 1e-12 relative.
  somatic_clustering_check.py emstep HARNESS
      one EM step with prior update on 500 alleles agrees to 1e-9.
  somatic_clustering_check.py badinput HARNESS
      a short line, a negative count and an alt count above the depth stop
      the harness with a message naming the file and line.
  somatic_clustering_check.py all HARNESS
      values, emstep, badinput and planted (the ctest).
  somatic_clustering_check.py make N SEED OUT
      writes N planted alleles (depth Poisson(80); 40% at allele fraction
      0.45, 30% at 0.2, 30% at 0.08; TLOD from the binomial likelihood ratio)
      plus 20% error alleles of 1-3 reads.
  somatic_clustering_check.py planted HARNESS [N]
      runs the harness on a planted set at -t 1 and -t 8: identical output,
      binomial clusters within 0.03 of 0.2 and 0.08, none farther than 0.05
      from a planted fraction.
"""
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.special import digamma, logsumexp
from scipy.stats import betabinom

LOG10E = 0.4342944819032518
LN3 = math.log(3.0)


def binomial_cluster(mean, log_weight, sd=0.01):
    mean = min(mean, 0.99)
    v = (1 - mean) / (mean * sd * sd) - 1
    return {"kind": 1, "alpha": mean * v, "beta": v - mean * v, "logw": log_weight, "mean": mean}


def beta_cluster(alpha, beta, log_weight):
    return {"kind": 0, "alpha": alpha, "beta": beta, "logw": log_weight, "mean": 0.0}


def new_model(callable_sites=0.0):
    priors = {l: (math.log(1e-6) if l == 0 else math.log(1e-7)) for l in range(-10, 11)}
    return {
        "priors": priors,
        "clusters": [beta_cluster(1, 1, math.log(1.01)), beta_cluster(10, 1, math.log(0.01))],
        "vva": math.log(0.1),
        "callable": callable_sites,
    }


def three_clusters(callable_sites=0.0):
    m = new_model(callable_sites)
    m["clusters"].append(binomial_cluster(0.3, math.log(0.2)))
    return m


def log_prior(m, length):
    v = m["priors"].get(length)
    if v is None:
        v = min([1.0] + list(m["priors"].values()))
    return v - LN3 if length == 0 else v


def bb_logpmf(k, n, a, b):
    """ln BetaBinomial(k; n, a, b) for integer counts, exactly summed.

    B(k + a, n - k + b) / B(a, b) is a ratio of rising products, summed
    here as logs with fsum. scipy's betabinom goes through betaln, whose
    lgamma differences lose about 1e-11 when the shapes run to thousands
    (the binomial clusters), more than the tolerance of this check; it is
    kept as a cross-check at 1e-9.
    """
    terms = [math.log(a + i) for i in range(k)] + [math.log(b + j) for j in range(n - k)]
    terms += [-math.log(a + b + l) for l in range(n)]
    terms += [math.lgamma(n + 1), -math.lgamma(k + 1), -math.lgamma(n - k + 1)]
    v = math.fsum(terms)
    ref = betabinom.logpmf(k, n, a, b)
    assert abs(v - ref) <= 1e-9 * max(1.0, abs(v)), (k, n, a, b, v, ref)
    return v


def weighted_lls(m, k, n):
    """ln(weight_c * BetaBinomial(k; n, alpha_c, beta_c)) per cluster."""
    return np.array([c["logw"] + bb_logpmf(k, n, c["alpha"], c["beta"]) for c in m["clusters"]])


def responsibilities(m, k, n):
    v = weighted_lls(m, k, n)
    return np.exp(v - logsumexp(v))


def log_likelihood(m, k, n):
    return logsumexp(weighted_lls(m, k, n))


def two_state(log_a, p):
    """Probability of the 'no variant' state: (1 - e^p) against e^a."""
    lb = math.log1p(-math.exp(p))
    return 1.0 / (1.0 + math.exp(log_a - lb))


def error_probability(m, k, n, tlod, length):
    # Each cluster's evidence against a flat allele fraction, plus the TLOD.
    lr = [bb_logpmf(k, n, c["alpha"], c["beta"]) - bb_logpmf(k, n, 1, 1) + tlod + c["logw"]
          for c in m["clusters"]]
    p = log_prior(m, length)
    return two_state(logsumexp(lr) + p, p)


def error_posterior(log_odds, prior):
    return two_state(log_odds + prior, prior)


def rel_close(a, b, tol):
    return abs(a - b) <= tol * max(abs(a), abs(b)) or abs(a - b) < 1e-300


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def check_values(harness):
    rng = np.random.default_rng(20261216)
    cases = []
    for i in range(50):
        n = int(rng.integers(1, 300))
        k = int(rng.integers(0, n + 1)) if i % 5 else int(rng.integers(0, 4))
        tlod = float(rng.uniform(-2, 60))
        length = int(rng.choice([0, 0, 0, -3, 2, 15, -12]))
        cases.append((k, n, tlod, length))
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
        for c in cases:
            f.write("%d\t%d\t%.17g\t%d\n" % c)
        path = f.name
    try:
        out = run([harness, "--eval", path]).splitlines()
    finally:
        os.unlink(path)
    m = three_clusters()
    bad = 0
    for (k, n, tlod, length), line in zip(cases, out):
        got = [float(x) for x in line.split("\t")[2:]]
        t = tlod / LOG10E
        want = list(responsibilities(m, k, n)) + list(weighted_lls(m, k, n) * LOG10E) + [
            log_likelihood(m, k, n), error_probability(m, k, n, t, length),
            error_posterior(t, log_prior(m, length))]
        names = ["resp0", "resp1", "resp2", "l10_0", "l10_1", "l10_2", "loglik", "error_prob", "error_post"]
        for name, g, w in zip(names, got, want):
            if not rel_close(g, w, 1e-12):
                bad += 1
                print("case k=%d n=%d tlod=%g len=%d %s: harness %.17g scipy %.17g" % (k, n, tlod, length, name, g, w))
    if len(out) != len(cases):
        print("harness printed %d cases of %d" % (len(out), len(cases)))
        bad += 1
    print("values: %d cases, %d mismatches" % (len(cases), bad))
    return bad == 0


def em_step(m, data, artifact_count, update_priors=True):
    """One EM step as the learning rules give it; data = list of dicts."""
    nc = len(m["clusters"])
    counts = [1.0] * nc
    resp = [[] for _ in range(nc)]
    lw = {l: 0.0 for l in range(-10, 11)}
    a_total = float(artifact_count)
    for d in data:
        h = error_probability(m, d["k"], d["n"], d["tlod"], d["len"])
        o = (1 - h) * (1 - d["ns"]) * (1 - d["a"])
        lw[d["len"]] = lw.get(d["len"], 0.0) + o
        r = responsibilities(m, d["k"], d["n"])
        for c in range(nc):
            counts[c] += r[c] * o
            resp[c].append(r[c] * o)
        a_total += d["a"]
    total = sum(counts)
    for c in range(nc):
        cl = m["clusters"][c]
        cl["logw"] = math.log(counts[c] / total)
        learn_cluster(cl, data, resp[c])
    if update_priors:
        s = sum(lw.values())
        m["vva"] = math.log((s + 1) / (s + a_total + 2))
        if m["callable"] != 0:
            for l in range(-10, 11):
                bound = 1e-8 if l == 0 else 1e-9
                m["priors"][l] = math.log(max(bound, lw[l] / m["callable"]))


def learn_cluster(cl, data, rho):
    if cl["kind"] == 1:
        k = 1e-4 + sum(r * d["k"] for r, d in zip(rho, data))
        n = 1e-4 + sum(r * d["n"] for r, d in zip(rho, data))
        mean = min(k / n, 0.99)
        v = (1 - mean) / (0.01 * mean * 0.01) - 1
        cl.update(mean=mean, alpha=mean * v, beta=v - mean * v)
        return
    a, b = cl["alpha"], cl["beta"]
    for _ in range(10):
        for d, r in zip(data, rho):
            k, n = d["k"], d["n"]
            u = digamma(n + a + b) - digamma(a + b)
            a2 = max(1.0, a + 0.01 * r * (digamma(k + a) - u - digamma(a)))
            b2 = max(0.5, b + 0.01 * r * (digamma(n - k + b) - u - digamma(b)))
            a, b = a2, b2
    cl.update(alpha=a, beta=b)


def make_alleles(n, seed, path):
    rng = np.random.default_rng(seed)
    rows = []
    fractions = [0.45] * 4 + [0.2] * 3 + [0.08] * 3
    for i in range(n):
        depth = max(1, int(rng.poisson(80)))
        f = fractions[i % 10]
        k = int(rng.binomial(depth, f))
        rows.append((k, depth))
    for _ in range(n // 5):
        depth = max(3, int(rng.poisson(80)))
        rows.append((int(rng.integers(1, 4)), depth))
    order = rng.permutation(len(rows))
    err = 1e-3
    with open(path, "w") as out:
        for j in order:
            k, depth = rows[j]
            f = k / depth
            # log10 likelihood ratio of the observed fraction against errors.
            ll_alt = k * math.log10(f) + (depth - k) * math.log10(1 - f) if 0 < f < 1 else 0.0
            ll_err = k * math.log10(err) + (depth - k) * math.log10(1 - err)
            length = 0 if j % 7 else int(rng.choice([-2, -1, 1, 3]))
            out.write("%d\t%d\t%.6f\t0\t0\t%d\n" % (k, depth, ll_alt - ll_err, length))


def check_emstep(harness):
    rng = np.random.default_rng(7)
    data = []
    artifacts = 0
    path = tempfile.mktemp(suffix=".tsv")
    with open(path, "w") as out:
        # 500 data gathered, besides the artifacts and the dropped alleles.
        while len(data) < 500:
            n = int(rng.integers(5, 150))
            k = int(rng.binomial(n, rng.choice([0.05, 0.2, 0.35, 0.5, 0.9])))
            tlod = float(rng.uniform(0, 40))
            a = float(rng.choice([0, 0, 0.1, 0.5, 0.95]))
            g = float(rng.choice([0, 0, 0.3, 0.92]))
            length = int(rng.choice([0, 0, 0, 1, -2, 12]))
            out.write("%d\t%d\t%.17g\t%.17g\t%.17g\t%d\n" % (k, n, tlod, a, g, length))
            # The gathering rule: artifacts are counted, non-somatic dropped.
            if a > 0.9:
                artifacts += 1
            elif g <= 0.9:
                data.append({"k": k, "n": n, "tlod": tlod / LOG10E, "a": a, "ns": 1 - (1 - a) * (1 - g), "len": length})
    try:
        out = run([harness, "--em-step", "--callable", "30000", path]).splitlines()
    finally:
        os.unlink(path)
    m = three_clusters(30000.0)
    em_step(m, data, artifacts)
    want = []
    for c in m["clusters"]:
        want.append(("cluster", [c["alpha"], c["beta"], c["logw"], c["mean"]]))
    want.append(("variant_vs_artifact", [m["vva"]]))
    for l in range(-10, 11):
        want.append(("prior %d" % l, [m["priors"][l]]))
    bad = 0
    for (name, values), line in zip(want, out):
        f = line.split("\t")
        got = [float(x) for x in (f[2:] if f[0] == "cluster" else f[-1:])]
        for g, w in zip(got, values):
            if not rel_close(g, w, 1e-9):
                bad += 1
                print("%s: harness %.17g scipy %.17g" % (name, g, w))
    if len(out) != len(want):
        print("harness printed %d lines, %d expected" % (len(out), len(want)))
        bad += 1
    print("emstep: %d data, %d artifacts, %d values, %d mismatches" % (len(data), artifacts, len(want), bad))
    return bad == 0


def check_planted(harness, n):
    path = tempfile.mktemp(suffix=".tsv")
    make_alleles(n, 4242, path)
    try:
        one = subprocess.run([harness, "-t", "1", "--callable", "3e7", path], check=True, capture_output=True, text=True)
        eight = subprocess.run([harness, "-t", "8", "--callable", "3e7", path], check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    sys.stderr.write(one.stderr + eight.stderr)
    ok = one.stdout == eight.stdout
    print("planted: output at -t 1 and -t 8 %s" % ("identical" if ok else "DIFFERS"))
    means = []
    for line in one.stdout.splitlines():
        print(line)
        if line.startswith("#<METADATA>Binomial cluster="):
            means.append(float(line.rsplit("mean = ", 1)[1]))
    planted = [0.45, 0.2, 0.08]
    for target in (0.2, 0.08):
        hit = any(abs(m - target) <= 0.03 for m in means)
        print("cluster within 0.03 of %.2f: %s" % (target, "yes" if hit else "NO"))
        ok = ok and hit
    for m in means:
        near = min(abs(m - p) for p in planted) <= 0.05
        if not near:
            print("cluster at %.3f is farther than 0.05 from every planted fraction" % m)
        ok = ok and near
    return ok


def check_bad_input(harness):
    """Malformed tables stop the harness with a message naming the line."""
    cases = [
        ("short line", "3\t20\t5\t0\t0\t0\n4\t20\t5\t0\t0\n", ":2: 5 fields, 6 expected"),
        ("negative count", "3\t20\t5\t0\t0\t0\n#note\n-1\t20\t5\t0\t0\t0\n", ':3: alt count "-1" is not a count'),
        ("alt above depth", "21\t20\t5\t0\t0\t0\n", ":1: alt count 21 above depth 20"),
    ]
    ok = True
    for name, text, want in cases:
        with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
            f.write(text)
            path = f.name
        try:
            r = subprocess.run([harness, path], capture_output=True, text=True)
        finally:
            os.unlink(path)
        good = r.returncode != 0 and (path + want) in r.stderr and not r.stdout
        print("bad input, %s: %s" % (name, "refused" if good else "NOT REFUSED AS EXPECTED: " + r.stderr.strip()))
        ok = ok and good
    return ok


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    cmd = sys.argv[1]
    if cmd == "make":
        make_alleles(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return
    harness = sys.argv[2]
    if cmd == "values":
        ok = check_values(harness)
    elif cmd == "emstep":
        ok = check_emstep(harness)
    elif cmd == "planted":
        ok = check_planted(harness, int(sys.argv[3]) if len(sys.argv) > 3 else 5000)
    elif cmd == "badinput":
        ok = check_bad_input(harness)
    elif cmd == "all":
        ok = all([check_values(harness), check_emstep(harness), check_bad_input(harness), check_planted(harness, 5000)])
    else:
        sys.exit(__doc__)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
