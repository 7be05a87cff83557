#!/usr/bin/env python3
"""Checks of repeatset.py on hand-made references.
   python3 bench/vcall/repeatset_test.py"""
import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import repeatset  # noqa: E402


def contig(rng, n):
    # Random bases with a homopolymer and a dinucleotide repeat every 1,500 bases.
    parts = []
    for i in range(n // 1500):
        parts.append("".join(rng.choice("ACGT") for _ in range(1480)))
        parts.append("G" + "A" * 8 + "G" if i % 2 else "G" + "CA" * 5 + "G")
    return "".join(parts)


class Plant(unittest.TestCase):
    def plant(self, contigs, sites):
        with tempfile.TemporaryDirectory() as d:
            ref = os.path.join(d, "ref.fa")
            repeatset.write_fasta(ref, contigs)
            prefix = os.path.join(d, "planted")
            argv = sys.argv
            sys.argv = ["repeatset.py", ref, prefix, "--sites", str(sites), "--seed", "3"]
            try:
                repeatset.main()
            finally:
                sys.argv = argv
            haps = [repeatset.read_fasta(f"{prefix}.hap{h}.fa") for h in (1, 2)]
            with open(prefix + ".vcf") as f:
                vcf = f.read().splitlines()
        return haps, vcf

    def test_every_contig(self):
        rng = random.Random(1)
        contigs = [("ONE", contig(rng, 90000)), ("TWO", contig(rng, 90000))]
        haps, vcf = self.plant(contigs, 20)
        for name, seq in contigs:
            self.assertIn(f"##contig=<ID={name},length={len(seq)}>", vcf)
        rows = [line.split("\t") for line in vcf if not line.startswith("#")]
        self.assertEqual(len(rows), 20)
        self.assertEqual({r[0] for r in rows}, {"ONE", "TWO"})
        seqs = dict(contigs)
        by_contig = {}
        for r in rows:
            by_contig.setdefault(r[0], []).append(int(r[1]))
            pos, ref = int(r[1]), r[3]
            self.assertEqual(seqs[r[0]][pos - 1:pos - 1 + len(ref)], ref)
        for positions in by_contig.values():
            self.assertEqual(positions, sorted(positions))
        # Each haplotype is the reference with its records applied.
        for h in (0, 1):
            self.assertEqual([name for name, _ in haps[h]], ["ONE", "TWO"])
            for name, seq in contigs:
                out, at = [], 0
                for r in rows:
                    if r[0] != name or r[9].split("|")[h] != "1":
                        continue
                    pos = int(r[1]) - 1
                    out.append(seq[at:pos] + r[4])
                    at = pos + len(r[3])
                out.append(seq[at:])
                self.assertEqual(dict(haps[h])[name], "".join(out))


if __name__ == "__main__":
    unittest.main()
