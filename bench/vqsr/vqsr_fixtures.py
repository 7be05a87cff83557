#!/usr/bin/python3
"""Writes the committed fixtures of the recalibration model's tests, so that
CI needs no Python:

  tests/algo/vqsr/data/spd_matrices.txt   random SPD matrices (n = 1..10) with
                                          numpy's Cholesky factor, inverse,
                                          log-determinant and a log10 density
  tests/base/data/digamma_scipy.txt       scipy's digamma at points from 1e-3 to 1e3
  tests/algo/vqsr/data/mixture_<k>.txt    2- and 3-cluster data with the means
                                          and weights that sklearn's
                                          BayesianGaussianMixture finds

Run once from the repository root: /usr/bin/python3 bench/vqsr/vqsr_fixtures.py
(Debian: python3-numpy, python3-scipy, python3-sklearn).
"""
import math
import sys

import numpy as np
from scipy.special import digamma
from sklearn.mixture import BayesianGaussianMixture


def g(x):
    return "%.17g" % x


def spd(out):
    rng = np.random.default_rng(20261215)
    with open(out, "w") as f:
        f.write("# n, then rows of: matrix, Cholesky factor L (lower), inverse; then "
                "log det, the point x, mean mu and log10 N(x; mu, matrix)\n")
        for n in range(1, 11):
            for _ in range(3):
                b = rng.normal(size=(n, n))
                a = b @ b.T + n * 0.5 * np.eye(n)
                l = np.linalg.cholesky(a)
                inv = np.linalg.inv(a)
                sign, logdet = np.linalg.slogdet(a)
                assert sign > 0
                x = rng.normal(size=n)
                mu = rng.normal(size=n)
                d = x - mu
                ln = -0.5 * (n * math.log(2 * math.pi) + logdet + d @ inv @ d)
                f.write("%d\n" % n)
                for m in (a, l, inv):
                    f.write(" ".join(g(v) for v in m.reshape(-1)) + "\n")
                f.write(g(logdet) + "\n")
                f.write(" ".join(g(v) for v in x) + "\n")
                f.write(" ".join(g(v) for v in mu) + "\n")
                f.write(g(ln / math.log(10)) + "\n")


def psi(out):
    xs = list(np.geomspace(1e-3, 1e3, 200)) + [0.5, 1.0, 1.5, 2.0, 10.0, 10.5, 11.0, 19.5, 20.0, 10.0005]
    with open(out, "w") as f:
        f.write("# x digamma(x)\n")
        for x in xs:
            f.write("%s %s\n" % (g(x), g(digamma(x))))


def mixture(out, means, sds, weights, count, seed, iterations):
    rng = np.random.default_rng(seed)
    means = np.array(means, dtype=float)
    n = means.shape[1]
    labels = rng.choice(len(weights), size=count, p=weights)
    data = means[labels] + rng.normal(size=(count, n)) * np.array(sds)[labels][:, None]
    bgm = BayesianGaussianMixture(n_components=len(weights), max_iter=iterations, tol=1e-6,
                                  weight_concentration_prior_type="dirichlet_distribution",
                                  weight_concentration_prior=0.001, mean_precision_prior=1.0,
                                  mean_prior=np.zeros(n), degrees_of_freedom_prior=n + 2.0,
                                  random_state=7, n_init=3)
    bgm.fit(data)
    with open(out, "w") as f:
        f.write("# K n count; the true means, sds and weights; sklearn's means and weights; the data\n")
        f.write("%d %d %d\n" % (len(weights), n, count))
        for k in range(len(weights)):
            f.write(" ".join(g(v) for v in means[k]) + " %s %s\n" % (g(sds[k]), g(weights[k])))
        for k in range(len(weights)):
            f.write(" ".join(g(v) for v in bgm.means_[k]) + " %s\n" % g(bgm.weights_[k]))
        for row in data:
            f.write(" ".join("%.9g" % v for v in row) + "\n")
    return bgm


def main():
    spd("tests/algo/vqsr/data/spd_matrices.txt")
    psi("tests/base/data/digamma_scipy.txt")
    mixture("tests/algo/vqsr/data/mixture_2.txt", [[-1.5, 1.0], [1.5, -0.5]], [0.5, 0.7], [0.6, 0.4], 3000, 1, 200)
    mixture("tests/algo/vqsr/data/mixture_3.txt", [[-2.0, 0.0, 1.0], [1.5, 1.5, -1.0], [0.5, -2.0, 0.5]],
            [0.5, 0.6, 0.4], [0.5, 0.3, 0.2], 3000, 2, 200)
    return 0


if __name__ == "__main__":
    sys.exit(main())
