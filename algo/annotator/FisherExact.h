#pragma once

// Fisher's exact test of a 2x2 table (a, b, c, d) = (REF forward, REF
// reverse, ALT forward, ALT reverse), as strand-bias statistics use it.

// Probability of the table given its row and column sums.
double hypergeometricProb(const int table[4]);

// p-value, at most 1. A table whose total exceeds twice *targetTotal is
// first scaled down to about that total (cells truncated). The table is
// scratch space: its contents afterwards are unspecified.
double fisherExactTest(const int* targetTotal, int table[4], bool oneSided);

// Symmetric odds ratio of the table, each cell first increased by 1.
double strandOddsRatio(const int table[4]);
