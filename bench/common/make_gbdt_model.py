#!/usr/bin/env python3
"""Random boosted-tree models and input rows for the tree predictor's checks.

  make_gbdt_model.py model OUT [--iterations 500] [--classes 4] [--leaves 21]
                     [--features 82] [--seed 1] [--binary]
  make_gbdt_model.py rows OUT [--rows 100000] [--features 82] [--seed 2]

The model mixes numerical splits of every missing type and default side with
categorical splits on the first eight features; thresholds and many row
values come from one grid of quarters, so ties are frequent. Rows hold NaN,
+-inf, zeros, values below 1e-35 and negative or unseen categories.
"""
import argparse
import random

GRID = [x / 4 for x in range(-40, 41)]
CATEGORICAL = 8  # features 0..7 are split as categories


def make_tree(rng, leaves, features):
    left, right, feat, thr, dtype = [], [], [], [], []
    cat_bounds, cat_bits = [0], []
    leaf_parent = {0: None}  # leaf -> (node, side)
    for n in range(leaves - 1):
        leaf = rng.randrange(n + 1)
        new_leaf = n + 1
        parent = leaf_parent[leaf]
        if parent is not None:
            (left if parent[1] == 0 else right)[parent[0]] = n
        left.append(~leaf)
        right.append(~new_leaf)
        leaf_parent[leaf] = (n, 0)
        leaf_parent[new_leaf] = (n, 1)
        if rng.random() < 0.15:
            feat.append(rng.randrange(CATEGORICAL))
            words = rng.randrange(1, 3)
            cat_bits.extend(rng.getrandbits(32) for _ in range(words))
            thr.append(float(len(cat_bounds) - 1))
            cat_bounds.append(len(cat_bits))
            dtype.append(1 | (rng.randrange(2) << 1) | (rng.choice([0, 2]) << 2))
        else:
            feat.append(rng.randrange(features))
            thr.append(rng.choice(GRID) if rng.random() < 0.7 else rng.gauss(0, 5))
            dtype.append((rng.randrange(2) << 1) | (rng.randrange(3) << 2))
    values = [rng.gauss(0, 0.1) for _ in range(leaves)]
    return feat, thr, dtype, left, right, values, cat_bounds, cat_bits


def fmt(xs):
    return " ".join(repr(float(x)) if isinstance(x, float) else str(x) for x in xs)


def write_model(a):
    rng = random.Random(a.seed)
    classes = 1 if a.binary else a.classes
    blocks = []
    for i in range(a.iterations * classes):
        feat, thr, dtype, left, right, values, cb, ct = make_tree(rng, a.leaves, a.features)
        ncat = len(cb) - 1
        b = [f"Tree={i}", f"num_leaves={a.leaves}", f"num_cat={ncat}", f"split_feature={fmt(feat)}",
             f"threshold={fmt(thr)}", f"decision_type={fmt(dtype)}", f"left_child={fmt(left)}",
             f"right_child={fmt(right)}", f"leaf_value={fmt(values)}"]
        if ncat:
            b += [f"cat_boundaries={fmt(cb)}", f"cat_threshold={fmt(ct)}"]
        b += ["is_linear=0", "shrinkage=0.05"]
        blocks.append("\n".join(b) + "\n\n\n")
    objective = "binary sigmoid:1" if a.binary else f"multiclass num_class:{classes}"
    head = ["tree", "version=v3", f"num_class={classes}", f"num_tree_per_iteration={classes}", "label_index=0",
            f"max_feature_idx={a.features - 1}", f"objective={objective}",
            "feature_names=" + " ".join(f"f{i}" for i in range(a.features)),
            "feature_infos=" + " ".join("none" for _ in range(a.features)),
            "tree_sizes=" + " ".join(str(len(b.encode())) for b in blocks), "", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(head))
        f.writelines(blocks)
        f.write("end of trees\n\nparameters:\nend of parameters\n")


def row_value(rng, feature):
    r = rng.random()
    if r < 0.05:
        return float("nan")
    if r < 0.08:
        return float("inf")
    if r < 0.10:
        return float("-inf")
    if r < 0.15:
        return 0.0
    if r < 0.17:
        return rng.choice([1e-36, -1e-36, 5e-36])
    if feature < CATEGORICAL:
        return float(rng.choice([rng.randrange(-3, 70), rng.randrange(0, 64) + rng.random(), 3e9]))
    if r < 0.45:
        return rng.choice(GRID)
    return rng.gauss(0, 5)


def write_rows(a):
    rng = random.Random(a.seed)
    with open(a.out, "w") as f:
        for _ in range(a.rows):
            f.write(",".join(repr(row_value(rng, i)) for i in range(a.features)) + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["model", "rows"])
    p.add_argument("out")
    p.add_argument("--iterations", type=int, default=500)
    p.add_argument("--classes", type=int, default=4)
    p.add_argument("--leaves", type=int, default=21)
    p.add_argument("--features", type=int, default=82)
    p.add_argument("--rows", type=int, default=100000)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--binary", action="store_true")
    a = p.parse_args()
    if a.seed is None:
        a.seed = 1 if a.what == "model" else 2
    write_model(a) if a.what == "model" else write_rows(a)


if __name__ == "__main__":
    main()
