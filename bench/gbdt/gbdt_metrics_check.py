#!/usr/bin/env python3
"""Our validation metrics against numpy's, from the library's margins.

    gbdt_metrics_check.py VALID.csv DIR

DIR holds margins.txt and metrics.txt from bench_gbdt_train --out. Prints
both and fails when they differ by more than 1e-12.
"""
import sys

import numpy as np

labels = np.loadtxt(sys.argv[1], delimiter=",", usecols=[0]).astype(int)
# The margins are floats printed with 9 digits: read them back as floats.
m = np.loadtxt(sys.argv[2] + "/margins.txt", dtype=np.float32, ndmin=2).astype(np.float64)
ours = np.loadtxt(sys.argv[2] + "/metrics.txt")
z = m - m.max(axis=1, keepdims=True)
p = np.exp(z) / np.exp(z).sum(axis=1, keepdims=True)
py = p[np.arange(len(labels)), labels]
logloss = np.mean(-np.log(np.maximum(py, 1e-15)))
mt = m[np.arange(len(labels)), labels]
others = m.copy()
others[np.arange(len(labels)), labels] = -np.inf
error = np.mean(others.max(axis=1) >= mt)
print("numpy multi_logloss %.17g ours %.17g" % (logloss, ours[0]))
print("numpy multi_error   %.17g ours %.17g" % (error, ours[1]))
sys.exit(0 if abs(logloss - ours[0]) <= 1e-12 and abs(error - ours[1]) <= 1e-12 else 1)
