#!/usr/bin/env python3
"""An independent predictor of boosted-tree model texts, to check the C++ one.

  gbdt_oracle.py MODEL.txt ROWS.csv > OUT

Walks the same text with the format's decision rules, vectorised over rows
with numpy, and prints each row's probabilities with "%.17g", as
"bench_vmodel predict" does. The per-class sums add the trees in model order
as float64, and the final softmax or sigmoid uses math.exp (the C library's
exp, as the C++ code does), so both sides must agree to the last bit.
Needs the Debian package python3-numpy (run it with /usr/bin/python3).
"""
import math
import sys

import numpy as np

ZERO = float(np.float32(1e-35))


class Tree:
    pass


def read_model(path):
    text = open(path, "rb").read().split(b"\0", 1)[0].decode()
    head, _, body = text.partition("\nTree=0\n")
    header = dict(l.split("=", 1) for l in head.splitlines() if "=" in l)
    k = int(header["num_tree_per_iteration"])
    obj = header["objective"].split()
    sigmoid = float(obj[1].split(":")[1]) if obj[0] == "binary" else None
    trees = []
    body = "Tree=0\n" + body.split("end of trees", 1)[0]
    for block in body.split("Tree=")[1:]:
        kv = dict(l.split("=", 1) for l in block.splitlines()[1:] if "=" in l)
        t = Tree()
        t.leaves = int(kv["num_leaves"])
        t.leaf = np.array([float(v) for v in kv["leaf_value"].split()])
        t.ncat = int(kv["num_cat"])
        if t.leaves > 1:
            ints = lambda key: np.array([int(v) for v in kv[key].split()], dtype=np.int64)
            t.feat, t.left, t.right = ints("split_feature"), ints("left_child"), ints("right_child")
            t.dtype = ints("decision_type") if kv.get("decision_type", "").strip() else np.zeros(t.leaves - 1, np.int64)
            t.thr = np.array([float(v) for v in kv["threshold"].split()])
            if t.ncat:
                t.cb, t.ct = ints("cat_boundaries"), ints("cat_threshold")
        trees.append(t)
    return k, sigmoid, trees


def predict_raw(k, trees, x):
    x = x.copy()
    with np.errstate(invalid="ignore"):
        x[(x >= -ZERO) & (x <= ZERO)] = 0.0
    n = x.shape[0]
    raw = np.zeros((n, k))
    rows = np.arange(n)
    for i, t in enumerate(trees):
        if t.leaves == 1:
            raw[:, i % k] += t.leaf[0]
            continue
        node = np.zeros(n, np.int64)
        active = rows
        while active.size:
            nd = node[active]
            v = x[active, t.feat[nd]]
            th, dt = t.thr[nd], t.dtype[nd]
            miss = (dt >> 2) & 3
            nan = np.isnan(v)
            vn = np.where(nan & (miss != 2), 0.0, v)
            default = ((miss == 1) & (vn >= -ZERO) & (vn <= ZERO)) | ((miss == 2) & np.isnan(vn))
            with np.errstate(invalid="ignore"):
                left = np.where(default, (dt & 2) != 0, vn <= th)
            if t.ncat:
                cat = (dt & 1) == 1
                with np.errstate(invalid="ignore"):
                    ok = cat & ~nan & (v > -1.0) & (v < 2147483648.0)
                c = np.trunc(np.where(ok, v, 0.0)).astype(np.int64)
                s = np.where(cat, th, 0.0).astype(np.int64)
                lo, hi = t.cb[s], t.cb[np.minimum(s + 1, len(t.cb) - 1)]
                inside = ok & (c // 32 < hi - lo)
                bits = t.ct[np.where(inside, lo + c // 32, 0)] if len(t.ct) else np.zeros_like(c)
                cl = inside & (((bits >> (c % 32)) & 1) == 1)
                left = np.where(cat, cl, left)
            nxt = np.where(left, t.left[nd], t.right[nd])
            node[active] = nxt
            active = active[nxt >= 0]
        raw[:, i % k] += t.leaf[~node]
    return raw


def main():
    k, sigmoid, trees = read_model(sys.argv[1])
    x = np.loadtxt(sys.argv[2], delimiter=",", comments="#", ndmin=2)
    raw = predict_raw(k, trees, x)
    out = []
    for s in raw.tolist():
        if sigmoid is not None:
            p = [1.0 / (1.0 + math.exp(-sigmoid * s[0]))]
        else:
            wmax = s[0]
            for v in s[1:]:
                wmax = max(v, wmax)
            p = [math.exp(v - wmax) for v in s]
            total = 0.0
            for v in p:
                total += v
            p = [v / total for v in p]
        out.append(",".join("%.17g" % v for v in p))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
