"""Seeded copy-ratio profiles for bench/cnv/cbs_check.sh.

    cbs_profiles.py SEED INDEX OUT.tsv [N] [CHANGES]

Writes one profile (contig, start, stop, name, log2 value per line, contigs
in byte order of their names, as the segmentation sorts them) and prints
its settings line: method, undo rule, nperm, alpha. N and CHANGES fix the
size and the number of change points (the speed profiles); otherwise both
are drawn: 5 to 20,000 probes, 0 to 20 change points, noise sigma 0.1-0.8,
single-probe outliers, constant runs and tied values.
"""
import sys

import numpy as np


def main():
    seed, index, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng([seed, index])
    n = int(sys.argv[4]) if len(sys.argv) > 4 else int(round(np.exp(rng.uniform(np.log(5), np.log(20000)))))
    changes = int(sys.argv[5]) if len(sys.argv) > 5 else int(rng.integers(0, 21))
    sigma = rng.uniform(0.1, 0.8)
    level = np.zeros(n)
    for cut in np.sort(rng.integers(1, max(n, 2), size=min(changes, max(n - 1, 0)))):
        level[cut:] += rng.choice([-1, 1]) * rng.uniform(0.3, 1.5)
    x = level + rng.normal(0, sigma, n)
    if len(sys.argv) <= 4:
        for _ in range(int(rng.integers(0, 1 + n // 200))):  # single-probe outliers
            x[rng.integers(0, n)] += rng.choice([-1, 1]) * rng.uniform(3, 8) * sigma
        if n > 40 and rng.random() < 0.3:  # a constant run
            s = int(rng.integers(0, n - 20))
            x[s:s + int(rng.integers(5, 20))] = x[s]
        if rng.random() < 0.3:  # ties
            x = np.round(x, 1)
    contigs = ["c1"] if n < 100 or rng.random() < 0.6 else ["c1", "c10", "c2"][: int(rng.integers(2, 4))]
    contigs.sort()
    bounds = np.linspace(0, n, len(contigs) + 1).astype(int)
    with open(out, "w") as f:
        for c, lo, hi in zip(contigs, bounds[:-1], bounds[1:]):
            for i in range(lo, hi):
                f.write(f"{c}\t{(i - lo) * 1000 + 1}\t{(i - lo) * 1000 + 101}\tp{i}\t{x[i]!r}\n")
    methods = ["hybrid", "perm"] if n <= 3000 else ["hybrid"]
    print(methods[index % len(methods)], ["none", "prune", "sdundo"][index % 3],
          [10000, 1000][(index // 2) % 2], [0.01, 0.05][(index // 4) % 2])


if __name__ == "__main__":
    main()
