#!/usr/bin/python3
"""A coverage-format table of log2 coverage-like values for the panel speed
bench: ROWS targets x COLS normals, a few shared components (capture
efficiency, trends) plus noise, seeded, printed with five decimals; the same
values go to OUT.npy for numpy.

  pon_matrix.py ROWS COLS OUT.tsv
"""
import sys

import numpy as np


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    m, n, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(7)
    shared = rng.normal(size=(m, 4)) @ (rng.normal(size=(4, n)) * [[1.0], [0.5], [0.3], [0.2]]) * 0.5
    a = np.round(shared + rng.normal(scale=0.15, size=(m, n)), 5)
    np.save(out + ".npy", a)
    with open(out, "w") as f:
        f.write("contig\tstart\tstop\tname\t" + "\t".join("N%d" % j for j in range(n)) + "\n")
        for i in range(m):
            f.write("c%d\t%d\t%d\tT%d\t" % (i // 50000, (i % 50000) * 300, (i % 50000) * 300 + 200, i))
            f.write("\t".join("%.5f" % v for v in a[i]) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
