#!/usr/bin/env python3
"""Peers of the candidate-model trainer on the same training tables
(bench/longread/sv_bench.sh train). Needs Debian's python3-sklearn and
python3-xgboost (run with /usr/bin/python3).

  model_compare.py sklearn PARAMS.json TEST_TABLE...
      HistGradientBoostingClassifier on the parameter file's training and
      validation rows, test error on the given tables beside the
      majority-class error, and its threads (OMP_NUM_THREADS; the bench
      sets 1)
  model_compare.py xgb PARAMS.json THREADS ROUNDS
      seconds of xgb.train with the mapped parameters and ROUNDS rounds,
      evaluated on the validation rows each round

Rows with flag 1 (label 0) and 7 (label 1) count; the ten features are in
the tables' order, type categorical.
"""
import json
import os
import sys
import time

import numpy as np


def load(paths):
    xs, ys = [], []
    for p in paths:
        with open(p) as f:
            next(f)
            for line in f:
                v = line.rstrip("\n").split(",")
                if v[0] not in ("1", "7"):
                    continue
                xs.append([float(t) for t in v[2:12]])
                ys.append(1 if v[0] == "7" else 0)
    return np.array(xs, dtype=np.float64).reshape(-1, 10), np.array(ys)


def params(path):
    doc = json.load(open(path))
    hp = {"num_trees": "10000", "learning_rate": "0.05", "num_leaves": "21", "feature_fraction": "0.6",
          "bagging_fraction": "0.8", "seed": "2019", "scale_pos_weight": "10", "early_stopping_round": "1000"}
    hp.update(doc.get("hyper_param", {}))
    base = os.path.dirname(os.path.abspath(path))
    split = lambda s: [os.path.join(base, p) for p in s.split(",") if p]
    return doc, hp, split(doc["train_data"]), split(doc["valid_data"])


def main():
    what = sys.argv[1]
    doc, hp, train, valid = params(sys.argv[2])
    xt, yt = load(train)
    xv, yv = load(valid)
    if what == "sklearn":
        from sklearn.ensemble import HistGradientBoostingClassifier
        xa, ya = np.vstack([xt, xv]), np.concatenate([yt, yv])
        xb, yb = load(sys.argv[3:])
        w = np.where(ya == 1, float(hp["scale_pos_weight"]), 1.0)
        m = HistGradientBoostingClassifier(learning_rate=float(hp["learning_rate"]), max_iter=int(hp["num_trees"]),
                                           max_leaf_nodes=int(hp["num_leaves"]), min_samples_leaf=20,
                                           l2_regularization=0.07, categorical_features=[0],
                                           random_state=int(hp["seed"]), early_stopping=False)
        t0 = time.monotonic()
        m.fit(xa, ya, sample_weight=w)
        seconds = time.monotonic() - t0
        p = m.predict(xb)
        print("sklearn_test_error %.6f majority_error %.6f seconds %.3f threads %s kept_flag7 %d/%d kept_flag1 %d/%d" %
              (np.mean(p != yb), min(np.mean(yb), 1 - np.mean(yb)), seconds, os.environ.get("OMP_NUM_THREADS", "all"),
               int(np.sum(p[yb == 1])),
               int(np.sum(yb == 1)), int(np.sum(p[yb == 0])), int(np.sum(yb == 0))))
    elif what == "xgb":
        import xgboost as xgb
        threads, rounds = int(sys.argv[3]), int(sys.argv[4])
        types = ["c"] + ["q"] * 9
        p = {"objective": "binary:logistic", "base_score": 0.5, "tree_method": "hist", "grow_policy": "lossguide",
             "max_leaves": int(hp["num_leaves"]), "max_depth": 0, "eta": float(hp["learning_rate"]), "alpha": 0.5,
             "lambda": 0.07, "min_child_weight": 10, "gamma": 0.0, "colsample_bytree": float(hp["feature_fraction"]),
             "subsample": float(hp["bagging_fraction"]), "scale_pos_weight": float(hp["scale_pos_weight"]),
             "seed": int(hp["seed"]), "nthread": threads, "max_cat_to_onehot": 4,
             "eval_metric": ["logloss", "error"], "verbosity": 0}
        t0 = time.monotonic()
        dt = xgb.DMatrix(xt.astype(np.float32), label=yt, feature_types=types, enable_categorical=True, nthread=threads)
        dv = xgb.DMatrix(xv.astype(np.float32), label=yv, feature_types=types, enable_categorical=True, nthread=threads)
        xgb.train(p, dt, rounds, evals=[(dv, "valid")], verbose_eval=False)
        print("xgb_train_seconds %.3f rounds %d" % (time.monotonic() - t0, rounds))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
