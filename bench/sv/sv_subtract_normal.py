#!/usr/bin/env python3
"""Somatic calls of a single-sample caller: the tumour's calls minus those
with a call on the normal whose two breakends both lie within SLOP bases.

  sv_subtract_normal.py TUMOR.vcf NORMAL.vcf OUT.vcf [--slop 100]

Breakends are read as sv_eval.py reads them; the header and the kept lines
are copied unchanged.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sv_eval import Index, Record, matches, open_text, read_records  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tumor")
    ap.add_argument("normal")
    ap.add_argument("out")
    ap.add_argument("--slop", type=int, default=100)
    a = ap.parse_args()
    normal = read_records(a.normal)
    index = Index(normal)
    kept = dropped = 0
    with open_text(a.tumor) as f, open(a.out, "w") as out:
        for line in f:
            if line.startswith("#") or not line.strip():
                out.write(line)
                continue
            call = Record(line)
            if any(matches(call, n, a.slop) for n in index.candidates(call, a.slop)):
                dropped += 1
                continue
            kept += 1
            out.write(line)
    print("kept %d tumour calls, dropped %d seen in the normal" % (kept, dropped), file=sys.stderr)


if __name__ == "__main__":
    main()
