#!/usr/bin/python3
"""The checker's own rules on hand-made cases (ctest bench_phase_check):
the candidate rule and the region cut, the cases the engine's tests use."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phase_loci_check as c  # noqa: E402


class Candidate(unittest.TestCase):
    def test_thresholds(self):
        A = ord("A")
        self.assertEqual(c.candidate(9, [5, 0, 4, 0, 0], 4, 0, A), ".")
        self.assertEqual(c.candidate(10, [5, 0, 5, 0, 0], 5, 0, A), "AG")
        self.assertEqual(c.candidate(20, [16, 0, 0, 3, 1], 4, 0, A), "AT")
        self.assertEqual(c.candidate(20, [17, 0, 0, 3, 0], 3, 0, A), ".")
        self.assertEqual(c.candidate(20, [10, 10, 0, 0, 0], 10, 4, A), ".")
        self.assertEqual(c.candidate(20, [4, 0, 8, 8, 0], 20, 0, ord("C")), "CAGT")
        self.assertEqual(c.candidate(20, [0, 10, 10, 0, 0], 20, 0, ord("N")), ".")


class Regions(unittest.TestCase):
    linked = [(100, 50, 250, 0), (200, 90, 300, 5), (300, 150, 400, 3), (400, 250, 500, 4)]

    def test_cuts(self):
        self.assertEqual(c.cut_regions(self.linked), [(50, 500, (100, 200, 300, 400))])
        self.assertEqual(c.cut_regions(self.linked, size=300),
                         [(50, 300, (100, 200)), (150, 500, (300, 400))])
        self.assertEqual(c.cut_regions(self.linked, min_link=4),
                         [(50, 300, (100, 200)), (150, 500, (300, 400))])
        self.assertEqual(c.cut_regions([(100, 50, 250, 0), (200, 90, 300, 0), (300, 150, 400, 3)]),
                         [(50, 250, (100,)), (90, 400, (200, 300))])


if __name__ == "__main__":
    unittest.main()
