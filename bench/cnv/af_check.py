#!/usr/bin/python3
"""Independent transcription of the allele-fraction likelihoods, for the
vectors of tests/algo/cnv/revuv/allelic_fraction_test.cpp.

    af_check.py OUT.tsv [ROWS]

Inputs come from the JDK's 48-bit generator seeded with 2024 (the test draws
the same numbers), one row of draws each: alt and ref counts 0-500 (drawn
again while both are 0), f in (0.001, 0.499), mean bias 0.8-1.2, bias
variance 0.01-0.2, outlier probability 0.001-0.1, bias 0.8-1.2. Writes per
row the site log-likelihood at (bias, f), the log-likelihood of a segment of
that one site at (mean bias, variance, outlier probability, f), and the
segment's initial minor fraction; %.17g. Needs numpy and scipy (Debian's
python3-numpy, python3-scipy).
"""
import math
import sys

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


def main():
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    with open(out, "w") as fh:
        fh.write("# site_ll\tsegment_ll\tinit_minor (bench/cnv/af_check.py, Rand48 seed 2024)\n")
        for a, r, f, mu, v, pi, bias in draws(rows):
            fh.write("%.17g\t%.17g\t%.17g\n" % (site_ll(a, r, bias, f), segment_ll([(a, r)], mu, v, pi, f),
                                                init_minor([(a, r)])))


if __name__ == "__main__":
    main()
