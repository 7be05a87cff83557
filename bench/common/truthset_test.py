#!/usr/bin/env python3
"""Checks of truthset.py: event normal forms, record selection, metrics.
   python3 bench/common/truthset_test.py"""
import argparse
import contextlib
import io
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
            (("c", 5, "A", "T"), "SRC=SNP;SITE=MULTIALLELIC", ["SNP alone", "second allele at a site"]),
            (("c", 5, "A", "T"), "SRC=SNP;SITE=IN_DELETION", ["SNP alone", "SNP in another sample's deletion"]),
            (("c", 5, "A", "AT"), "SRC=TANDEM;SITE=MULTIALLELIC",
             ["indel in a tandem repeat", "indel 1 bp", "second allele at a site"]),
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


class Diverge(unittest.TestCase):
    def copies(self, seq, n, seed):
        with tempfile.NamedTemporaryFile("w", suffix=".fa", delete=False) as f:
            truthset.write_fasta_record(f, "CHROMOSOME_I", seq)
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                truthset.cmd_diverge(argparse.Namespace(ref=f.name, copies=n, seed=seed))
        finally:
            os.unlink(f.name)
        records = []
        for line in out.getvalue().splitlines():
            if line.startswith(">"):
                records.append([line[1:], ""])
            else:
                records[-1][1] += line
        return records

    def test_copies(self):
        rng = random.Random(5)
        seq = "".join(rng.choice("ACGT") for _ in range(20000)) + "N" * 100
        copies = self.copies(seq, 3, 7)
        self.assertEqual([name for name, _ in copies], ["COPY_1", "COPY_2"])
        for _, c in copies:
            self.assertEqual(len(c), len(seq))
            self.assertEqual(c[-100:], "N" * 100)
            diff = sum(a != b for a, b in zip(seq, c)) / 20000
            self.assertTrue(0.05 < diff < 0.07, diff)
        self.assertNotEqual(copies[0][1], copies[1][1])
        self.assertEqual(self.copies(seq, 3, 7), copies)
        self.assertEqual(self.copies(seq, 1, 7), [])


class Cohort(unittest.TestCase):
    def setUp(self):
        rng = random.Random(11)
        seq = "".join(rng.choice("ACGT") for _ in range(80000))
        self.seq = seq[:30000] + "A" * 12 + "CA" * 10 + "TTAGGC" * 6 + seq[30000:]

    def test_second_allele(self):
        seq = "GGTACACACAGGTTCAGTC"
        rng = random.Random(1)
        cases = [
            # (what, first event, (pos, ref, alt) of the second allele or None)
            ("a SNP gets a third base", truthset.Event(13, "T", "C", 13, 14, "SNP"), (13, "T", None)),
            ("a repeat deletion gets the unit inserted", truthset.deletion(seq, 4, 2, "TANDEM"), (2, "T", "TAC")),
            ("a repeat insertion gets the unit twice", truthset.insertion(seq, 6, "CA", "TANDEM"), (2, "T", "TACAC")),
        ]
        for what, e, want in cases:
            with self.subTest(what):
                p = truthset.second_allele(seq, e, rng)
                self.assertEqual((p.pos, p.ref), want[:2])
                if want[2]:
                    self.assertEqual(p.alt, want[2])
                else:
                    self.assertNotIn(p.alt, (e.ref, e.alt))
                self.assertEqual(seq[p.pos:p.pos + len(p.ref)], p.ref)

    def test_samples_share_and_differ(self):
        # Each sample's events apply cleanly on their own; the pool is split
        # into private, partly shared and common events; the extra alleles
        # sit at a pool event's site and go only to samples without it.
        n = 3
        events = truthset.plant_cohort(self.seq, random.Random(3), n, 300, 100, 10, 12, 8)
        carried = [sum(1 for g in e.gts if g) for e in events]
        self.assertTrue(all(1 <= c <= n for c in carried))
        for c in (1, 2, 3):
            self.assertGreater(carried.count(c), len(events) // 10, c)
        for s in range(n):
            mine = [e for e in events if e.gts[s]]
            for a, b in zip(mine, mine[1:]):
                self.assertLess(a.hi, b.lo)
            for e in mine:
                self.assertEqual(self.seq[e.pos:e.pos + len(e.ref)], e.ref)
                self.assertIn(e.gts[s], ("1|1", "1|0", "0|1"))
        pool = [e for e in events if not e.site]
        for kind, want in (("MULTIALLELIC", 12), ("IN_DELETION", 8)):
            extra = [e for e in events if e.site == kind]
            self.assertEqual(len(extra), want)
            for p in extra:
                hosts = [e for e in pool if e.lo <= p.pos < e.hi and (kind == "MULTIALLELIC" or len(e.ref) > len(e.alt))]
                self.assertEqual(len(hosts), 1, (kind, p.pos))
                host = hosts[0]
                if kind == "IN_DELETION":
                    self.assertTrue(host.pos < p.pos < host.pos + len(host.ref))
                self.assertFalse(any(a and b for a, b in zip(host.gts, p.gts)), (kind, p.pos))


class GenotypeComparison(unittest.TestCase):
    def test_cases(self):
        a = (["S1", "S2"], {("c", 1, "A", "G"): ["0/1", "0/0"], ("c", 2, "A", "G"): ["1/1", "0/1"],
                            ("c", 3, "A", "T"): ["0/1", "./."], ("c", 4, "A", "C"): ["0/1", "0/0"]})
        # Same samples in the other order; site 2 differs in S2, site 3 in
        # S2's missing call, site 4 only in a, site 5 only in b.
        b = (["S2", "S1"], {("c", 1, "A", "G"): ["0/0", "0/1"], ("c", 2, "A", "G"): ["1/1", "1/1"],
                            ("c", 3, "A", "T"): ["0/0", "0/1"], ("c", 5, "A", "C"): ["0/1", "0/0"]})
        sites, agree, diffs = truthset.compare_genotypes(a, b)
        self.assertEqual((sites, agree), (5, 1))
        self.assertEqual([(k[1], ga, gb) for k, ga, gb in diffs],
                         [(2, ["1/1", "0/1"], ["1/1", "1/1"]), (3, ["0/1", "./."], ["0/1", "0/0"]),
                          (4, ["0/1", "0/0"], None), (5, None, ["0/0", "0/1"])])
        # Only a's sites: site 5 no longer counts.
        sites, agree, diffs = truthset.compare_genotypes(a, b, a_only=True)
        self.assertEqual((sites, agree, [k[1] for k, _, _ in diffs]), (4, 1, [2, 3, 4]))
        with self.assertRaises(ValueError):
            truthset.compare_genotypes(a, (["S1", "S3"], {}))

    def test_table_reading(self):
        header = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
        rows = ["c\t1\t.\tA\tG\t50\tPASS\t.\tGT:DP\t1|0:5\t0/0:3",  # phase dropped, alleles sorted
                "c\t2\t.\tA\tG\t50\tPASS\t.\tGT\t0/0\t./.",  # nobody carries it: not a site
                "c\t3\t.\tA\t*\t50\tPASS\t.\tGT\t0/1\t0/0",  # spanning deletion: not a site
                "c\t4\t.\tA\tT\t50\tLowQual\t.\tGT\t./.\t1/1"]
        with tempfile.NamedTemporaryFile("w", suffix=".vcf", delete=False) as f:
            f.write(header + "".join(r + "\n" for r in rows))
        try:
            self.assertEqual(truthset.genotype_table(f.name),
                             (["S1", "S2"], {("c", 1, "A", "G"): ["0/1", "0/0"], ("c", 4, "A", "T"): ["./.", "1/1"]}))
        finally:
            os.unlink(f.name)


class Phasing(unittest.TestCase):
    HEADER = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"

    @staticmethod
    def write(rows, header=HEADER):
        f = tempfile.NamedTemporaryFile("w", suffix=".vcf", delete=False)
        f.write(header + "".join(r + "\n" for r in rows))
        f.close()
        return f.name

    def score(self, truth_gts, calls):
        truth = self.write([f"c\t{p}\t.\tA\tG\t.\tPASS\t.\tGT\t{gt}" for p, gt in truth_gts])
        calls = self.write([f"c\t{p}\t.\tA\tG\t50\tPASS\t.\t{fmt}\t{val}" for p, fmt, val in calls])
        try:
            return truthset.phase_agreement(truthset.phased_hets(truth, is_truth=True), truthset.phased_hets(calls))
        finally:
            os.unlink(truth)
            os.unlink(calls)

    def test_cases(self):
        truth = [(10, "0|1"), (20, "0|1"), (30, "1|0"), (40, "1|1"), (50, "0|1")]
        cases = [
            # (what, calls, (agree, pairs, adjacent agree, adjacent, sets, phased calls, not het in truth))
            ("all agree, the third on the other haplotype",
             [(10, "GT:PGT:PID", "0/1:0|1:10_A_G"), (20, "GT:PGT:PID", "0/1:0|1:10_A_G"),
              (30, "GT:PGT:PID", "0/1:1|0:10_A_G")], (3, 3, 2, 2, 1, 3, 0)),
            ("the whole set flipped still agrees",
             [(10, "GT:PGT:PID", "0/1:1|0:p"), (20, "GT:PGT:PID", "0/1:1|0:p"), (30, "GT:PGT:PID", "0/1:0|1:p")],
             (3, 3, 2, 2, 1, 3, 0)),
            ("one switched call in the middle breaks two of three pairs and both adjacent ones",
             [(10, "GT:PGT:PID", "0/1:0|1:p"), (20, "GT:PGT:PID", "0/1:1|0:p"), (30, "GT:PGT:PID", "0/1:1|0:p")],
             (1, 3, 0, 2, 1, 3, 0)),
            ("sets are scored apart; a lone call makes no pair",
             [(10, "GT:PGT:PID", "0/1:0|1:p"), (20, "GT:PGT:PID", "0/1:0|1:p"), (30, "GT:PGT:PID", "0/1:0|1:q")],
             (1, 1, 1, 1, 2, 3, 0)),
            ("homozygous, unphased and false calls are left out",
             [(10, "GT:PGT:PID", "0/1:0|1:p"), (40, "GT:PGT:PID", "0/1:0|1:p"), (45, "GT:PGT:PID", "0/1:0|1:p"),
              (20, "GT:PGT:PID", "0/1:.:."), (50, "GT", "0/1"), (30, "GT:PGT:PID", "1/1:1|1:p")],
             (0, 0, 0, 0, 1, 3, 2)),
            ("a phased GT with PS counts as a phase set",
             [(10, "GT:PS", "0|1:7"), (30, "GT:PS", "0|1:7"), (50, "GT:PS", "1|0:7")], (1, 3, 1, 2, 1, 3, 0)),
        ]
        for what, calls, want in cases:
            with self.subTest(what):
                r = self.score(truth, calls)
                self.assertEqual((r["agree"], r["pairs"], r["adjacent_agree"], r["adjacent"], r["sets"], r["calls"],
                                  r["not_het"]), want)

    def test_sample_by_name(self):
        header = self.HEADER.replace("\tS\n", "\tA\tB\n")
        path = self.write(["c\t10\t.\tA\tG\t50\tPASS\t.\tGT:PGT:PID\t0/0:.:.\t0/1:1|0:p"], header)
        try:
            self.assertEqual(truthset.phased_hets(path, "B"), {("c", 10, "A", "G"): (("c", "p"), 0)})
            self.assertEqual(truthset.phased_hets(path), {})
        finally:
            os.unlink(path)


class Timers(unittest.TestCase):
    def test_shares_and_cost_per_position(self):
        log = ("threads: 1 max 8\n"
               "Halvane activity: 12 calls 1.000 user 0.000 sys 1.100 real\n"
               "Halvane assembly: 3 calls 2.500 user 0.500 sys 3.200 real\n"
               "idle: 3 calls 0.000 user 0.000 sys 0.006 real\n"
               "overall: 21958656 mem 7.000 user 1.000 sys 5.000 real\n")
        with tempfile.TemporaryDirectory() as d:
            path, fai = os.path.join(d, "run.log"), os.path.join(d, "ref.fa.fai")
            with open(path, "w") as f:
                f.write(log)
            with open(fai, "w") as f:
                f.write("a\t600\t3\t60\t61\nb\t400\t700\t60\t61\n")
            self.assertEqual(truthset.read_timers(path)["overall"], (8.0, 5.0))
            import contextlib
            import io
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                truthset.cmd_timers(type("A", (), {"fai": fai, "logs": ["hv=" + path]}))
        row = [c.strip() for c in out.getvalue().splitlines()[2].strip("|").split("|")]
        # wall, CPU, activity 1/8, assembly 3/8, no pair-HMM or realignment
        # timer, idle 0, the rest, then 1 s over 1000 positions.
        self.assertEqual(row, ["hv", "5.00", "8.00", "12.5", "37.5", "-", "-", "0.0", "50.0", "1000000"])


if __name__ == "__main__":
    unittest.main()
