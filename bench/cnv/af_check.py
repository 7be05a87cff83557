#!/usr/bin/python3
"""Independent transcription of the allele-fraction likelihoods, for the
vectors of tests/algo/cnv/revuv/allelic_fraction_test.cpp.

    af_check.py OUT.tsv [ROWS]
    af_check.py summaries OUT.tsv

Inputs come from the JDK's 48-bit generator seeded with 2024 (the test draws
the same numbers), one row of draws each: alt and ref counts 0-500 (drawn
again while both are 0), f in (0.001, 0.499), mean bias 0.8-1.2, bias
variance 0.01-0.2, outlier probability 0.001-0.1, bias 0.8-1.2. Writes per
row the site log-likelihood at (bias, f), the log-likelihood of a segment of
that one site at (mean bias, variance, outlier probability, f), and the
segment's initial minor fraction; %.17g. "summaries" writes the interval
(alpha 0.05) and deciles of 60 sample sets drawn from the generator seeded
with 99 (summary_sets). Needs numpy and scipy (Debian's python3-numpy,
python3-scipy).
"""
import math
import sys

import numpy as np
from scipy.special import betainc, gammaln


class Rand48:
    M, A, MASK = 0x5DEECE66D, 0xB, (1 << 48) - 1

    def __init__(self, seed):
        self.s = (seed ^ self.M) & self.MASK

    def _next(self, bits):
        self.s = (self.s * self.M + self.A) & self.MASK
        return self.s >> (48 - bits)

    def next_double(self):
        return ((self._next(26) << 27) + self._next(27)) * 2.0 ** -53


def draws(rows, seed=2024):
    g = Rand48(seed)
    for _ in range(rows):
        while True:
            a = int(g.next_double() * 501)
            r = int(g.next_double() * 501)
            if a or r:
                break
        f = 0.001 + 0.498 * g.next_double()
        mu = 0.8 + 0.4 * g.next_double()
        v = 0.01 + 0.19 * g.next_double()
        pi = 0.001 + 0.099 * g.next_double()
        bias = 0.8 + 0.4 * g.next_double()
        yield a, r, f, mu, v, pi, bias


def site_ll(a, r, lam, f):
    n = a + r
    t1 = a * math.log(1 - f) + r * (math.log(lam) + math.log(f)) - n * math.log(lam * f + 1 - f)
    t2 = r * (math.log(lam) + math.log(1 - f)) + a * math.log(f) - n * math.log(lam * (1 - f) + f)
    hi, lo = max(t1, t2), min(t1, t2)
    return hi + math.log(1 + math.exp(lo - hi))


def laplace(a, r, phi, alpha, beta, pi):
    n = a + r
    q = 1 - phi
    w = q * (a - alpha + 1) + beta * phi
    lam0 = (math.sqrt(w * w + 4 * beta * phi * q * (r + alpha - 1)) - w) / (2 * beta * q)
    y = q / (phi + q * lam0)
    kappa = n * y * y - (r + alpha - 1) / lam0 ** 2
    rho = 1 - kappa * lam0 ** 2
    tau = -kappa * lam0
    return (math.log((1 - pi) / 2) + alpha * math.log(beta) - gammaln(alpha) + a * math.log(phi)
            + r * math.log(q) + (r + alpha - rho) * math.log(lam0) + (tau - beta) * lam0
            - n * math.log(phi + q * lam0) + gammaln(rho) - rho * math.log(tau))


def segment_ll(sites, mu, v, pi, f):
    alpha, beta = mu * mu / v, mu / v
    total = 0.0
    for a, r in sites:
        n = a + r
        o = math.log(pi) + gammaln(a + 1) + gammaln(r + 1) - gammaln(n + 2)
        ta = laplace(a, r, f, alpha, beta, pi)
        tb = laplace(a, r, 1 - f, alpha, beta, pi)
        m = max(o, ta, tb)
        total += m + math.log(math.exp(o - m) + math.exp(ta - m) + math.exp(tb - m))
    return total


def init_minor(sites):
    minor = total = 0.0
    for a, r in sites:
        i = betainc(a + 1, r + 1, 0.5)
        minor += r * (1 - i) + a * i
        total += a + r
    return (minor + 1) / (total + 2)


def summary_sets(sets=60, seed=99):
    """Sample sets for the posterior summaries: sizes 1-300, skewed values,
    every third set rounded to one decimal (ties)."""
    g = Rand48(seed)
    for k in range(sets):
        n = 1 + int(g.next_double() * 300)
        xs = [g.next_double() ** 2 * 10 - 3 for _ in range(n)]
        if k % 3 == 2:
            xs = [round(x, 1) for x in xs]
        yield xs


def summarize(xs, alpha=0.05):
    """The interval and deciles of the posterior summary, with numpy."""
    s = np.sort(np.asarray(xs, dtype=float))
    n = len(s)
    k = int(np.floor(n * (1 - alpha)))
    lower, upper = s[0], s[-1]
    if k < n:
        for i in range(n - k):
            if s[i + k] - s[i] < upper - lower:
                lower, upper = s[i], s[i + k]
    deciles = []
    for p in range(10, 100, 10):
        c = (n + 1) * p / 100
        i = int(np.floor(c))
        deciles.append(s[0] if i < 1 else s[-1] if i >= n else s[i - 1] + (c - i) * (s[i] - s[i - 1]))
    return [lower, upper] + deciles


def main():
    if sys.argv[1] == "summaries":
        with open(sys.argv[2], "w") as fh:
            fh.write("# lower\tupper\tdeciles x 9 (bench/cnv/af_check.py summaries, Rand48 seed 99)\n")
            for xs in summary_sets():
                fh.write("\t".join("%.17g" % v for v in summarize(xs)) + "\n")
        return
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    with open(out, "w") as fh:
        fh.write("# site_ll\tsegment_ll\tinit_minor (bench/cnv/af_check.py, Rand48 seed 2024)\n")
        for a, r, f, mu, v, pi, bias in draws(rows):
            fh.write("%.17g\t%.17g\t%.17g\n" % (site_ll(a, r, bias, f), segment_ll([(a, r)], mu, v, pi, f),
                                                init_minor([(a, r)])))


if __name__ == "__main__":
    main()
