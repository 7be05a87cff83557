#!/usr/bin/env python3
"""Checks of truthset.py: event normal forms, record selection, metrics.
   python3 bench/truthset_test.py"""
import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import truthset  # noqa: E402


class NormalForm(unittest.TestCase):
    # Hand-made sequences; positions are 0-based, VCF POS is pos + 1.
    CASES = [
        # (what, seq, op, start, arg, pos, ref, alt, lo, hi)
        ("deletion inside a homopolymer slides to its start",
         "GTCAAAAAGT", "del", 6, 2, 2, "CAA", "C", 2, 9),
        ("insertion into a homopolymer slides to its start",
         "GTCAAAAAGT", "ins", 7, "A", 2, "C", "CA", 2, 9),
        ("dinucleotide repeat deletion, rotated unit",
         "GGTACACACAGG", "del", 4, 2, 2, "TAC", "T", 2, 11),
        ("dinucleotide repeat insertion, rotated unit",
         "GGTACACACAGG", "ins", 6, "CA", 2, "T", "TAC", 2, 11),
        ("unique sequence: no slide, anchor and next base reserved",
         "ACGTACGGTT", "del", 3, 2, 2, "GTA", "G", 2, 6),
        ("insertion after a base it repeats slides left by one",
         "ACGTACGGTT", "ins", 4, "TT", 2, "G", "GTT", 2, 5),
    ]

    def test_cases(self):
        for what, seq, op, start, arg, pos, ref, alt, lo, hi in self.CASES:
            with self.subTest(what):
                e = (truthset.deletion(seq, start, arg, "T") if op == "del"
                     else truthset.insertion(seq, start, arg, "T"))
                self.assertEqual((e.pos, e.ref, e.alt, e.lo, e.hi), (pos, ref, alt, lo, hi))
                self.assertEqual(seq[e.pos:e.pos + len(e.ref)], e.ref)

    def test_planted_events_apply_cleanly(self):
        # Every event's REF matches the sequence, events never share or touch
        # reserved bases, and the haplotype lengths add up.
        rng = random.Random(5)
        seq = "".join(rng.choice("ACGT") for _ in range(60000))
        seq = seq[:20000] + "A" * 12 + "CA" * 10 + "TTAGGC" * 6 + seq[20000:]
        p = truthset.Planter(seq, random.Random(7))
        p.plant(n_snps=150, n_indels=60, n_clusters=15)
        snps = sum(1 for e in p.events if len(e.ref) == len(e.alt))
        self.assertGreaterEqual(snps, 150)
        self.assertGreaterEqual(len(p.events) - snps, 60)
        for a, b in zip(p.events, p.events[1:]):
            self.assertLess(a.hi, b.lo, (a.pos, b.pos))
        for e in p.events:
            self.assertEqual(seq[e.pos:e.pos + len(e.ref)], e.ref)
            self.assertIn(e.gt, ("1|1", "1|0", "0|1"))
        for h in (0, 1):
            grow = sum(len(e.alt) - len(e.ref) for e in p.events if e.gt[2 * h] == "1")
            self.assertEqual(len(p.haplotype(h)), len(seq) + grow)


class Scoring(unittest.TestCase):
    HEADER = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
    # (record, kept as a call)
    RECORDS = [
        ("c\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1", True),
        ("c\t11\t.\tA\tG\t50\t.\t.\tGT:DP\t1|1:9", True),
        ("c\t12\t.\tA\tG\t50\tLowQual\t.\tGT\t0/1", False),
        ("c\t13\t.\tA\tG\t50\tPASS\t.\tGT\t0/0", False),
        ("c\t14\t.\tA\tG\t50\tPASS\t.\tGT\t./.", False),
        ("c\t15\t.\tA\t*\t50\tPASS\t.\tGT\t0/1", False),
        ("c\t16\t.\tA\t<*>\t50\tPASS\t.\tGT\t0/1", False),
        ("c\t17\t.\tA\t.\t50\tPASS\t.\tGT\t0/0", False),
        ("c\t18\t.\tac\ta\t50\tPASS\t.\tGT\t1", True),
        ("c\t19\t.\tA\tG\t50\tPASS\t.\tDP\t7", True),
    ]

    def test_record_selection(self):
        with tempfile.NamedTemporaryFile("w", suffix=".vcf", delete=False) as f:
            f.write(self.HEADER + "".join(r + "\n" for r, _ in self.RECORDS))
        try:
            keys = truthset.variant_keys(f.name, is_truth=False)
        finally:
            os.unlink(f.name)
        expect = {(r.split("\t")[0], int(r.split("\t")[1]), r.split("\t")[3].upper(), r.split("\t")[4].upper())
                  for r, kept in self.RECORDS if kept}
        self.assertEqual(keys, expect)

    def test_strata(self):
        cases = [
            (("c", 5, "A", "G"), "SRC=SNP", ["SNP alone"]),
            (("c", 5, "A", "G"), "SRC=SNP;CLUSTER=3", ["SNP in a cluster"]),
            (("c", 5, "AC", "A"), "SRC=HOMOPOLYMER", ["indel in a homopolymer", "indel 1 bp"]),
            (("c", 5, "A", "A" + "CA" * 2), "SRC=TANDEM", ["indel in a tandem repeat", "indel 2-4 bp"]),
            (("c", 5, "A" * 51, "A"), "SRC=RANDOM", ["indel elsewhere", "indel 26-50 bp"]),
            (("c", 5, "A", "A" * 52), "SRC=RANDOM", ["indel elsewhere", "indel over 50 bp"]),
            (("c", 5, "A", "AT"), "SRC=CLUSTER_INS;CLUSTER=9", ["indel in a cluster", "indel 1 bp"]),
            (("c", 5, "A", "AT"), ".", ["indel 1 bp"]),  # not made by plant
        ]
        for key, info, want in cases:
            with self.subTest(info=info, key=key):
                self.assertEqual(truthset.strata(key, info), want)
                self.assertTrue(set(want) <= set(truthset.STRATA))

    def test_metrics(self):
        t = {("c", i, "A", "G") for i in range(1, 11)}
        cases = [
            # calls, (tp, fp, fn, precision, recall, f1)
            (t, (10, 0, 0, 1.0, 1.0, 1.0)),
            (set(), (0, 0, 10, None, 0.0, 0.0)),  # no calls: precision undefined
            ({("c", i, "A", "G") for i in range(6, 16)}, (5, 5, 5, 0.5, 0.5, 0.5)),
            ({("c", 1, "A", "T")}, (0, 1, 10, 0.0, 0.0, 0.0)),  # same position, other allele
        ]
        for calls, want in cases:
            self.assertEqual(truthset.metrics(t, calls), want)
        self.assertEqual(truthset.metrics(set(), set()), (0, 0, 0, None, None, 0.0))


if __name__ == "__main__":
    unittest.main()
