#!/usr/bin/env python3
"""Checks of sv_eval.py: breakends of each record form, the 100-base rule
at its edge, insertions, types, per-type figures, ignored calls and the
report.   python3 bench/sv/sv_eval_test.py"""
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sv_eval  # noqa: E402

HEADER = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"


def rec(chrom, pos, alt, info, rid=".", filt="PASS"):
    return sv_eval.Record("%s\t%d\t%s\tN\t%s\t.\t%s\t%s\n" % (chrom, pos, rid, alt, filt, info))


class Breakends(unittest.TestCase):
    CASES = [
        # (what, record, type, a, b)
        ("symbolic deletion with END", ("c1", 100, "<DEL>", "SVTYPE=DEL;END=900"), "DEL", ("c1", 100), ("c1", 900)),
        ("type from the ALT alone", ("c1", 100, "<INV>", "END=900"), "INV", ("c1", 100), ("c1", 900)),
        ("tandem duplication subtype", ("c1", 5, "<DUP:TANDEM>", "END=50"), "DUP", ("c1", 5), ("c1", 50)),
        ("translocation with CHR2 and END", ("c1", 7, "<TRA>", "SVTYPE=TRA;CHR2=c2;END=70"), "TRA", ("c1", 7),
         ("c2", 70)),
        ("breakend, mate after", ("c1", 10, "N[c3:300[", "SVTYPE=BND"), "TRA", ("c1", 10), ("c3", 300)),
        ("breakend, mate before", ("c1", 10, "]c3:300]N", ""), "TRA", ("c1", 10), ("c3", 300)),
        ("breakend with CHR2 and POS2", ("c1", 10, "<TRA>", "SVTYPE=BND;CHR2=c4;POS2=44;END=11"), "TRA",
         ("c1", 10), ("c4", 44)),
        ("insertion without END", ("c2", 400, "<INS>", "SVTYPE=INS;SVLEN=80"), "INS", ("c2", 400), ("c2", 400)),
    ]

    def test_cases(self):
        for what, args, t, a, b in self.CASES:
            with self.subTest(what):
                r = rec(*args)
                self.assertEqual((r.type, r.a, r.b), (t, a, b))

    def test_short_line_is_refused(self):
        with self.assertRaises(ValueError):
            sv_eval.Record("c1\t5\t.\n")


class Matching(unittest.TestCase):
    def test_slop_edge(self):
        event = rec("c1", 1000, "<DEL>", "END=5000")
        for shift, expected in ((0, True), (100, True), (-100, True), (101, False), (-101, False)):
            with self.subTest(shift=shift):
                self.assertEqual(sv_eval.matches(rec("c1", 1000 + shift, "<DEL>", "END=5000"), event, 100), expected)
                self.assertEqual(sv_eval.matches(rec("c1", 1000, "<DEL>", "END=%d" % (5000 + shift)), event, 100),
                                 expected)

    def test_either_order_and_contig(self):
        event = rec("c1", 1000, "<TRA>", "CHR2=c2;END=7000")
        self.assertTrue(sv_eval.matches(rec("c2", 7050, "N[c1:950[", ""), event, 100))
        self.assertFalse(sv_eval.matches(rec("c3", 7050, "N[c1:950[", ""), event, 100))

    def test_insertion(self):
        event = rec("c1", 2000, "<INS>", "SVTYPE=INS;END=2000")
        self.assertTrue(sv_eval.matches(rec("c1", 2090, "<INS>", "SVTYPE=INS"), event, 100))
        self.assertFalse(sv_eval.matches(rec("c1", 2101, "<INS>", "SVTYPE=INS"), event, 100))
        # A long call with one end at the insertion is no insertion call.
        self.assertFalse(sv_eval.matches(rec("c1", 2000, "<DEL>", "END=9000"), event, 100))


class Scoring(unittest.TestCase):
    def test_figures_per_type(self):
        events = [rec("c1", 1000, "<DEL>", "SVTYPE=DEL;END=3000", "d1"),
                  rec("c1", 9000, "<DEL>", "SVTYPE=DEL;END=9900", "d2"),
                  rec("c2", 500, "<INV>", "SVTYPE=INV;END=1500", "i1")]
        calls = [rec("c1", 1010, "<DEL>", "SVTYPE=DEL;END=2990"),
                 rec("c1", 1020, "<DEL>", "SVTYPE=DEL;END=2980"),  # a second hit of d1: still true
                 rec("c2", 500, "<INV>", "SVTYPE=INV;END=1500"),
                 rec("c2", 8000, "<INV>", "SVTYPE=INV;END=8800", "fp"),
                 rec("c1", 20000, "<DUP>", "SVTYPE=DUP;END=21000", "germ")]
        ignore = [rec("c1", 20050, "<DUP>", "SVTYPE=DUP;END=21000")]
        r = sv_eval.score(events, calls, 100, ignore)
        self.assertEqual(r["rows"]["DEL"]["events"], 2)
        self.assertEqual(r["rows"]["DEL"]["found"], 1)
        self.assertAlmostEqual(r["rows"]["DEL"]["recall"], 0.5)
        self.assertAlmostEqual(r["rows"]["DEL"]["precision"], 1.0)
        self.assertAlmostEqual(r["rows"]["DEL"]["f1"], 2 * 0.5 / 1.5)
        self.assertAlmostEqual(r["rows"]["INV"]["precision"], 0.5)
        self.assertEqual(r["rows"]["DUP"]["calls"], 0)
        self.assertEqual(r["ignored"], 1)
        self.assertEqual([e.id for e in r["misses"]], ["d2"])
        self.assertEqual([c.id for c in r["false"]], ["fp"])
        self.assertEqual(r["rows"]["all"]["calls"], 4)
        self.assertEqual(r["rows"]["all"]["true"], 3)

    def test_size_bands(self):
        events = [rec("c1", 100 * i, "<INS>", "SVTYPE=INS;SVLEN=%d" % n, "e%d" % i)
                  for i, n in enumerate((50, 149, 150, 299, 300, 400), 1)]
        events.append(rec("c2", 100, "<DEL>", "SVTYPE=DEL;END=900", "no size"))
        events.append(rec("c2", 100, "<TRA>", "SVTYPE=TRA;CHR2=c1;END=90;SVLEN=0", "size 0"))
        misses = [events[1], events[4]]
        self.assertEqual(sv_eval.band_rows(events, misses, [300, 150]),
                         [("INS", "0-149", 2, 1), ("INS", "150-299", 2, 2), ("INS", "300-", 2, 1)])

    def test_files_filters_and_report(self):
        with tempfile.TemporaryDirectory() as d:
            truth, calls = os.path.join(d, "t.vcf"), os.path.join(d, "c.vcf")
            with open(truth, "w") as f:
                f.write(HEADER + "c1\t100\tt1\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=900\n")
            with open(calls, "w") as f:
                f.write(HEADER + "c1\t100\tk1\tN\t<DEL>\t.\tLowQual\tSVTYPE=DEL;END=900\n")
            out = io.StringIO()
            sys_stdout, sys.stdout = sys.stdout, out
            try:
                sv_eval.main([truth, calls])
                sv_eval.main([truth, calls, "--all-filters"])
            finally:
                sys.stdout = sys_stdout
            text = out.getvalue()
            self.assertIn("DEL\t1\t0\t0.000\t0\t0\t-\t-\n", text)
            self.assertIn("DEL\t1\t1\t1.000\t1\t1\t1.000\t1.000\n", text)
            self.assertIn("misses: 1\n  DEL t1 c1:100 c1:900\n", text)


if __name__ == "__main__":
    unittest.main()
