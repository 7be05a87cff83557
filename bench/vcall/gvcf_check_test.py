#!/usr/bin/env python3
"""Checks of gvcf_check.sh on small hand-made GVCFs, one per kind of fault.
   python3 bench/vcall/gvcf_check_test.py"""
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BANDS = [(0, 20), (20, 40), (40, 2147483647)]  # gq_bands 20,40


def header(bands=BANDS, samples=("S",)):
    lines = ["##fileformat=VCFv4.2",
             '##ALT=<ID=NON_REF,Description="Any other allele">',
             '##INFO=<ID=END,Number=1,Type=Integer,Description="Block end">',
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
             "##contig=<ID=c1,length=20>", "##contig=<ID=c2,length=5>"]
    lines += [f"##GVCFBlock{a}-{b}=minGQ={a}(inclusive),maxGQ={b}(exclusive)" for a, b in bands]
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(samples))
    return "\n".join(lines) + "\n"


def block(contig, pos, end, gq, samples=1):
    return f"{contig}\t{pos}\t.\tA\t<NON_REF>\t.\t.\tEND={end}\tGT:GQ" + f"\t0/0:{gq}" * samples


def record(contig, pos, ref, alt="C"):
    return f"{contig}\t{pos}\t.\t{ref}\t{alt},<NON_REF>\t50\t.\t.\tGT:GQ\t0/1:30"


# c1 (20 bp): blocks 1-4 and 5-9 in different bands, a deletion 10-12, a block
# 13-19 and a SNP at 20; c2 (5 bp): one block.
GOOD = [block("c1", 1, 4, 10), block("c1", 5, 9, 45), record("c1", 10, "AAA", "A"),
        block("c1", 13, 19, 25), record("c1", 20, "A"), block("c2", 1, 5, 99)]


def replace(rows, i, new):
    return rows[:i] + new + rows[i + 1:]


class GvcfCheck(unittest.TestCase):
    # (what, records, header, exit status, text the output must hold)
    CASES = [
        ("a good GVCF", GOOD, header(), 0, "2 contigs, 25 positions in 4 blocks and 2 records, 3 bands"),
        ("a record over a position that a record covers too", GOOD[:3] + [record("c1", 11, "A")] + GOOD[3:],
         header(), 0, "PASS"),
        ("touching blocks of one band, one on the band edge (PL rounding)",
         replace(GOOD, 0, [block("c1", 1, 2, 20), block("c1", 3, 4, 30)]), header(), 0, "1 touching same-band"),
        ("a gap between blocks", replace(GOOD, 1, [block("c1", 6, 9, 45)]), header(), 1, "1 gap"),
        ("a gap at a contig end", replace(GOOD, 5, [block("c2", 1, 4, 99)]), header(), 1, "c2:5-5 (contig end)"),
        ("a contig without lines", GOOD[:5], header(), 1, "c2:1-5 (no lines)"),
        ("blocks overlapping", replace(GOOD, 1, [block("c1", 4, 9, 45)]), header(), 1, "1 overlap"),
        ("a block inside a deletion", replace(GOOD, 3, [block("c1", 12, 19, 25)]), header(), 1, "1 overlap"),
        ("a record inside a block", GOOD[:4] + [record("c1", 15, "A")] + GOOD[4:], header(), 1, "1 overlap"),
        ("a block past the contig end", replace(GOOD, 5, [block("c2", 1, 6, 99)]), header(), 1, "past contig end"),
        ("touching blocks of one band", replace(GOOD, 0, [block("c1", 1, 2, 21), block("c1", 3, 4, 30)]),
         header(), 1, "1 same band as the touching block"),
        ("a block GQ above 99", replace(GOOD, 5, [block("c2", 1, 5, 120)]), header(), 1, "1 block GQ"),
        ("a block without GQ", replace(GOOD, 5, [block("c2", 1, 5, ".")]), header(), 1, "1 block GQ"),
        ("a block without END", replace(GOOD, 5, [block("c2", 1, 5, 99).replace("END=5", ".")]),
         header(), 1, "1 block END"),
        ("lines out of order", [GOOD[1], GOOD[0]] + GOOD[2:], header(), 1, "unsorted"),
        ("contigs out of order", GOOD[5:] + GOOD[:5], header(), 1, "unsorted"),
        ("no GVCFBlock lines", GOOD, header(bands=[]), 1, "no GVCFBlock header lines"),
        ("bands with a hole", GOOD, header(bands=[(0, 20), (30, 2147483647)]), 1, "do not tile"),
        ("two samples", [block("c1", 1, 20, 10, 2), block("c2", 1, 5, 10, 2)], header(samples=("S", "T")),
         1, "2 samples"),
    ]

    def run_check(self, text, fai="c1\t20\t4\t20\t21\nc2\t5\t30\t5\t6\n"):
        with tempfile.TemporaryDirectory() as d:
            gvcf, ref = os.path.join(d, "t.g.vcf"), os.path.join(d, "ref.fa")
            with open(gvcf, "w") as f:
                f.write(text)
            with open(ref + ".fai", "w") as f:
                f.write(fai)
            return subprocess.run(["bash", os.path.join(HERE, "gvcf_check.sh"), gvcf, ref],
                                  capture_output=True, text=True)

    def test_cases(self):
        for what, rows, head, status, want in self.CASES:
            with self.subTest(what):
                r = self.run_check(head + "".join(row + "\n" for row in rows))
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                lines = r.stdout.splitlines()
                self.assertTrue(lines[0].startswith("gvcf_check: " + ("PASS" if status == 0 else "FAIL")), lines)
                self.assertIn(want, r.stdout)
                if status:  # the offending lines follow the verdict
                    self.assertGreater(len(lines), 1 if "samples" not in want else 0)

    def test_unreadable_input(self):
        r = subprocess.run(["bash", os.path.join(HERE, "gvcf_check.sh"), "/nonexistent.g.vcf.gz", "/nonexistent.fa"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
