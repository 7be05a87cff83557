#!/usr/bin/env python3
"""The library's own Python training on the same matrix files, with the
parameters the trainer's backend maps to (bench/gbdt/gbdt_train.sh).

    gbdt_train_xgb.py TRAIN.csv VALID.csv ITERS THREADS CATS SEED

Prints the training seconds (data sets from the loaded arrays, the
iterations, the validation mlogloss of every iteration) and the last
validation mlogloss. Needs python3-xgboost (Debian's, run with /usr/bin/python3).
"""
import sys
import time

import numpy as np
import xgboost as xgb

train_path, valid_path, iters, threads, cats, seed = sys.argv[1:7]
iters, threads, seed = int(iters), int(threads), int(seed)
cats = [int(c) for c in cats.split(",") if c]


def load(path):
    m = np.loadtxt(path, delimiter=",", dtype=np.float32)
    x = m[:, 1:]
    x[np.isposinf(x)] = np.finfo(np.float32).max
    x[np.isneginf(x)] = -np.finfo(np.float32).max
    return x, m[:, 0]


xt, yt = load(train_path)
xv, yv = load(valid_path)
types = ["c" if i in cats else "q" for i in range(xt.shape[1])]
k = 4
r = 2.0 * (k - 1) / k  # the hessian scale of the backend
params = {
    "objective": "multi:softprob", "num_class": k, "base_score": 0.5, "tree_method": "hist",
    "grow_policy": "lossguide", "max_leaves": 21, "max_depth": 0, "eta": 0.05 * r, "alpha": 0.5,
    "lambda": 0.07 * r, "min_child_weight": 10 * r, "gamma": 0.0, "colsample_bytree": 0.6,
    "subsample": 0.8, "seed": seed, "nthread": threads, "max_cat_to_onehot": 4,
    "eval_metric": "mlogloss", "verbosity": 0,
}
t0 = time.monotonic()
dt = xgb.DMatrix(xt, label=yt, missing=np.nan, feature_types=types, enable_categorical=bool(cats), nthread=threads)
dv = xgb.DMatrix(xv, label=yv, missing=np.nan, feature_types=types, enable_categorical=bool(cats), nthread=threads)
res = {}
xgb.train(params, dt, iters, evals=[(dv, "valid")], evals_result=res, verbose_eval=False)
t1 = time.monotonic()
print("train_seconds\t%.3f" % (t1 - t0))
print("valid_multi_logloss\t%.17g" % res["valid"]["mlogloss"][-1])
