#!/usr/bin/env python3
"""Recomputes the somatic models independently of our code and compares
them with bench_somatic_models, at least 1,000 seeded random cases each:

- digamma against scipy.special.digamma (x >= 0.001), within 1e-10;
- the allele log10 odds through a fixed point written here with gammaln
  and digamma and the same stopping rule, within 1e-6; a case whose stopping
  test lies within rounding of its bound may stop one pass apart and is
  listed (at most 1% of the cases);
- the posterior pseudocounts of the same fit, within 1e-9 relative;
- the three power tables from scipy.stats.binom with the boundary rule of
  the tables, within 1e-12 relative, at depths below and above the table;
- medianAndMAD with numpy and the single-precision mean, exactly.

Usage: somatic_models_check.py [BENCH_TOOL] [--seed N] [--cases N]
(default tool: build/bench/bench_somatic_models). Needs python3-scipy.
Exit status 1 when a check fails.
"""
import argparse
import math
import os
import random
import subprocess
import sys

import numpy as np
from scipy import special, stats

LOG10E = 0.4342944819032518
SETTLE = 0.001
MAX_PASSES = 1000
# A stopping test this close to its bound (relative) may fall either way by
# rounding.
BORDER = 1e-9


def run_tool(tool, lines):
    out = subprocess.run([tool], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    if len(out) != len(lines):
        sys.exit(f"{tool}: {len(out)} result lines for {len(lines)} cases")
    return out


def values(line):
    if line.startswith("error"):
        return None
    return [float(v) for v in line.split()]


# ---- the allele-fraction model ----

def fit(lik, prior):
    """Posterior pseudocounts; also the smallest relative distance of a
    stopping test from its bound (to tell rounding-sensitive cases)."""
    post = np.ones(len(prior))
    closest = math.inf
    for _ in range(MAX_PASSES):
        w = np.exp(special.digamma(post) - special.digamma(post.sum()))
        counts = np.zeros(len(prior))
        for row in lik:
            s = w * row
            total = s.sum()
            if not (total > 0 and math.isfinite(total)):
                continue
            counts += s / total
        new = counts + prior
        change = np.abs(new - post).sum()
        bound = SETTLE * new.sum()
        post = new
        if bound > 0:
            closest = min(closest, abs(change - bound) / bound)
        if change < bound:
            break
    return post, closest


def evidence(log10l, lik, prior):
    if len(prior) == 0:
        return 0.0, math.inf
    alpha, closest = fit(lik, prior)
    p = special.gammaln(prior.sum()) - special.gammaln(prior).sum()
    q = special.gammaln(alpha.sum()) - special.gammaln(alpha).sum()
    w = np.exp(special.digamma(alpha) - special.digamma(alpha.sum()))
    r = 0.0
    for row, row10 in zip(lik, log10l):
        s = w * row
        total = s.sum()
        if not (total > 0 and math.isfinite(total)):
            continue
        rho = s / total
        e = float(np.sum(np.where(rho > 0, rho * row10, 0.0)))
        big = rho >= 1e-8
        d = float(np.sum(rho[big] * np.log10(rho[big])))
        r += e - d
    return p * LOG10E - q * LOG10E + r, closest


def raised(log10l):
    top = log10l.max(axis=1, keepdims=True) if log10l.size else log10l
    return np.power(10.0, log10l - top)


def odds(log10l):
    n_allele = log10l.shape[1]
    full, closest = evidence(log10l, raised(log10l), np.ones(n_allele))
    out = []
    for a in range(1, n_allele):
        reduced = np.delete(log10l, a, axis=1)
        ev, c = evidence(reduced, raised(reduced), np.ones(n_allele - 1))
        closest = min(closest, c)
        out.append(full - ev)
    return out, closest


def random_site(rng, n_read, n_allele):
    """log10 likelihoods: each read favours one allele by a random margin;
    some sites carry reads hundreds of orders down (summed mates)."""
    m = np.empty((n_read, n_allele))
    alt_share = rng.choice([0.0, 0.05, 0.2, 0.5])
    for r in range(n_read):
        fav = 0 if rng.random() >= alt_share or n_allele == 1 else rng.randrange(1, n_allele)
        base = -rng.uniform(0, 3)
        if rng.random() < 0.02:
            base -= 400
        for a in range(n_allele):
            m[r, a] = base - (0 if a == fav else rng.uniform(0, 6))
    return m


# ---- the power tables ----

def tumor_lod(k, n, e, f0):
    g = k / n
    m = min(f0, g)

    def ref(x):
        return (1 - e) * (1 - x) + e * x

    def alt(x):
        return (1 - x) * e + x * (1 - e)

    def wl(c, p):
        return 0.0 if c == 0 else c * math.log10(p)

    return (wl(k, alt(g)) + wl(n - k, ref(g))) - (wl(k, alt(m)) + wl(n - k, ref(m)))


def boundary(n, e, f0, t):
    """(k*, weight, closest): closest is the nearest relative distance of a
    LOD to the threshold, where rounding may move the boundary."""
    if n <= 0:
        return -1, 0.0, math.inf
    prev = 0.0
    closest = math.inf
    for k in range(n + 1):
        lod = tumor_lod(k, n, e, f0)
        closest = min(closest, abs(lod - t) / max(abs(t), 1e-300))
        if lod >= t:
            return k, (1 - (t - prev) / (lod - prev)) if k > 0 else 0.0, closest
        prev = lod
    return -1, 0.0, closest


def tail_power(n, p, k, weight):
    if k < 0:
        return 0.0
    v = stats.binom.sf(k - 1, n, p)
    if k > 0:
        v += weight * stats.binom.pmf(k - 1, n, p)
    return float(v)


def normal_power(n, e, t):
    def lod(i):
        return (0.0 if i == 0 else i * math.log10(1 - e)) + (0.0 if n - i == 0 else (n - i) * math.log10(e)) \
            - n * math.log10(0.5)
    m = next((i for i in range(n + 1) if lod(i) >= t), -1)
    closest = min((abs(lod(i) - t) / max(abs(t), 1e-300) for i in range(n + 1)), default=math.inf)
    if m < 0:
        return 0.0, closest
    v = float(stats.binom.cdf(n - m, n, e))
    if m > 0:
        below = lod(m - 1)
        v += float(stats.binom.pmf(n - m + 1, n, e)) * (1 - (t - below) / (lod(m) - below))
    return v, closest


def rel_error(got, want):
    if got == want:
        return 0.0
    return abs(got - want) / max(abs(want), 1e-300)


class Report:
    def __init__(self):
        self.failed = False

    def line(self, name, cases, worst, bad, listed=None):
        text = f"{name:<22} {cases:>6} cases  max error {worst:.3g}  failures {bad}"
        if listed is not None:
            text += f"  rounding-listed {listed}"
        print(text)
        if bad:
            self.failed = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool", nargs="?", default="build/bench/bench_somatic_models")
    ap.add_argument("--seed", type=int, default=20261216)
    ap.add_argument("--cases", type=int, default=1000)
    args = ap.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"{args.tool}: not an executable (ninja bench_somatic_models)")
    rng = random.Random(args.seed)
    n_cases = args.cases
    report = Report()

    # digamma
    xs = [10 ** rng.uniform(-3, 3) for _ in range(n_cases)] + [49.0, 48.5, 1.0]
    got = run_tool(args.tool, [f"digamma {x!r}" for x in xs])
    errs = [abs(values(g)[0] - special.digamma(x)) / max(1.0, abs(special.digamma(x))) for g, x in zip(got, xs)]
    report.line("digamma", len(xs), max(errs), sum(e > 1e-10 for e in errs))

    # odds and posterior
    sites = []
    for _ in range(n_cases):
        n_read = rng.choice([0, 1, 2, 5, 20, 60, 150])
        n_allele = rng.choice([1, 2, 2, 3, 4])
        sites.append(random_site(rng, n_read, n_allele))
    lines = [f"odds {m.shape[0]} {m.shape[1]} " + " ".join(repr(float(v)) for v in m.ravel()) for m in sites]
    got = run_tool(args.tool, lines)
    worst, bad, listed, names = 0.0, 0, 0, []
    for i, (g, m) in enumerate(zip(got, sites)):
        want, closest = odds(m)
        have = values(g)
        if have is None or len(have) != len(want):
            bad += 1
            continue
        err = max((abs(a - b) / max(1.0, abs(b)) for a, b in zip(have, want)), default=0.0)
        if err > 1e-6:
            if closest < BORDER:
                listed += 1
                names.append(f"case {i}: {m.shape[0]} reads x {m.shape[1]}, odds {have} vs {want}")
                continue
            bad += 1
        worst = max(worst, err)
    if listed > n_cases // 100:
        bad += listed - n_cases // 100
    report.line("alleleLog10Odds", len(sites), worst, bad, listed)
    for n in names:
        print("   ", n)

    posts = []
    for m in sites[: n_cases]:
        prior = np.array([rng.uniform(0.1, 5) for _ in range(m.shape[1])])
        posts.append((m, prior, np.power(10.0, m)))
    lines = [f"posterior {m.shape[0]} {m.shape[1]} " + " ".join(repr(float(v)) for v in prior) + " "
             + " ".join(repr(float(v)) for v in lik.ravel()) for m, prior, lik in posts]
    got = run_tool(args.tool, lines)
    worst, bad, listed = 0.0, 0, 0
    for g, (m, prior, lik) in zip(got, posts):
        want, closest = fit(lik, prior)
        have = values(g)
        err = max((rel_error(a, b) for a, b in zip(have, want)), default=0.0)
        if err > 1e-9:
            if closest < BORDER:
                listed += 1
                continue
            bad += 1
        worst = max(worst, err)
    report.line("posterior", len(posts), worst, bad, listed)

    # power tables: parameter sets, each with depths below and above the table
    e_callers = float(np.float32(0.001))
    for kind in ("lodpower", "tumorpower", "normalpower"):
        lines, wants = [], []
        sets = max(1, n_cases // 50)
        for s in range(sets):
            n_table = 1024 if s % 2 == 0 else rng.randrange(16, 300)
            e = e_callers if s % 3 == 0 else 10 ** rng.uniform(-4, -1.5)
            f0 = 0.0 if s % 2 == 0 else rng.uniform(0, 0.1)
            t = rng.uniform(0.5, 8)
            w = rng.choice([0.0, 1.0, rng.random()])
            fp = rng.uniform(0.01, 0.5)
            errors_as_alt = rng.choice([0, 1])
            for _ in range(n_cases // sets + 1):
                depth = rng.randrange(0, n_table) if rng.random() < 0.5 else rng.randrange(n_table, 3 * n_table)
                if kind == "lodpower":
                    f = rng.choice([0.0, rng.uniform(0, 0.5)])
                    lines.append(f"lodpower {n_table} {e!r} {f0!r} {t!r} {w!r} {depth} {f!r}")
                    k, weight, closest = boundary(depth, e, f0, t)
                    p = (1 - f) * e * w + (1 - e) * f
                    wants.append((tail_power(depth, p, k, weight), closest))
                elif kind == "tumorpower":
                    lines.append(f"tumorpower {n_table} {e!r} {f0!r} {t!r} {fp!r} {errors_as_alt} {depth}")
                    k, weight, closest = boundary(depth, e, f0, t)
                    p = e * (1 - fp) * (1 if errors_as_alt else 0) + (1 - e) * fp
                    wants.append((tail_power(depth, p, k, weight), closest))
                else:
                    lines.append(f"normalpower {depth} {e!r} {t!r}")
                    wants.append(normal_power(depth, e, t))
        got = run_tool(args.tool, lines)
        worst, bad, listed = 0.0, 0, 0
        for g, (want, closest) in zip(got, wants):
            have = values(g)[0]
            err = rel_error(have, want)
            if err > 1e-12:
                if closest < BORDER:
                    listed += 1
                    continue
                bad += 1
            worst = max(worst, err)
        report.line(kind, len(lines), worst, bad, listed)

    # medianAndMAD
    lists = []
    for _ in range(n_cases):
        top = rng.choice([100, 2 ** 24, 2 ** 26, 2 ** 40])
        lists.append([rng.randrange(0, top) for _ in range(rng.randrange(0, 12))])
    got = run_tool(args.tool, ["medianmad " + " ".join(map(str, v)) for v in lists])
    bad = 0
    for g, v in zip(got, lists):
        have = values(g)
        if not v:
            want = [-1.0, -1.0]
        else:
            a = np.sort(np.array(v, dtype=np.int64))
            n = len(a)
            if n % 2:
                med = float(a[n // 2])
            else:
                med = float(np.float32(np.float32(int(a[n // 2 - 1]) + int(a[n // 2])) * np.float32(0.5)))
            dev = np.sort(np.abs(med - a.astype(np.float64)))
            mad = float(dev[n // 2]) if n % 2 else float((dev[n // 2 - 1] + dev[n // 2]) / 2)
            want = [med, mad]
        if have != want:
            bad += 1
    report.line("medianAndMAD", len(lists), 0.0, bad)
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
