#!/usr/bin/env python3
"""Random feature matrices for the trainer bench, in the matrix writer's form.

    make_gbdt_matrix.py ROWS COLS SEED OUT.csv

Label first (4 classes from a noisy score; the same score for every SEED,
so files of different seeds are training and validation sets of one model), then COLS features: most normal,
some with NaN, -999 and inf, and categorical codes in columns 2, 5 and 9
(10, 4 and 30 categories). Values are printed with 6 significant digits.
"""
import sys

import numpy as np

rows, cols, seed, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(seed)
x = rng.normal(size=(rows, cols))
cats = {2: 10, 5: 4, 9: 30}
for c, n in cats.items():
    x[:, c] = rng.integers(0, n, rows)
x[rng.random(rows) < 0.1, 1] = np.nan
x[rng.random(rows) < 0.05, 3] = -999
x[rng.random(rows) < 0.001, 4] = np.inf
w = np.random.default_rng(0).normal(size=cols) / np.sqrt(cols)  # one model for every seed
score = np.nan_to_num(x, nan=0.5, posinf=3, neginf=-3).clip(-3, 3) @ w
score += np.where(x[:, 2] > 6, 1.0, 0.0) + 0.3 * np.where(x[:, 5] == 1, 1.0, 0.0) + rng.normal(scale=0.7, size=rows)
label = np.digitize(score, [-0.35, 0.2, 0.75])
np.savetxt(out, np.column_stack([label, x]), fmt=["%d"] + ["%g"] * cols, delimiter=",")
