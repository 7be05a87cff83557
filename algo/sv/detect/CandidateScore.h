#pragma once

// The two piecewise-linear scores that rank breakend pairs and insertions:
// sums of clamped, weighted features read from one parameter record.

#include <cstdint>

namespace sv {

// One feature's range and weight: nothing at or below low, the full range
// above high, negative weights for penalties.
struct ScoreTriplet {
    double low = 0;
    double high = 0;
    double weight = 0;
};

struct ScoreParams {
    ScoreTriplet t1{6.0, 40.0, 11.0 / 34.0};    // mean mapping quality (up to 11)
    ScoreTriplet t2{20.0, 40.0, 0.1};           // anchor length (2)
    ScoreTriplet t3{10.0, 20.0, 1.4};           // matched flank (14)
    ScoreTriplet t4{0.0, 2.0, -15.0};           // normal reads (-30)
    ScoreTriplet t5{0.0, 10.0, 3.2};            // tumour reads (32)
    ScoreTriplet t6{-600.0, 0.0, 1.0 / 60.0};   // negated distance to a call (10)
    ScoreTriplet t7{-1000.0, -500.0, 0.02};     // negated breakend distance (10)
    ScoreTriplet t8{5.0, 10.0, 0.2};            // clipped-read support (1)
    ScoreTriplet t9{0.0, 20.0, -1.5};           // junction offset or spread (-30)
    ScoreTriplet t10{20.0, 50.0, 1.0 / 3.0};    // clip length (10)
};

double scoreTerm(double x, const ScoreTriplet& t);

// Breakend pairs. f6 and f7 enter negated, so smaller distances score
// higher; f9's term is divided by 10 unless weighted.
double pairScore(const ScoreParams& p, bool weighted, double f1, double f2, double f3, double f4, double f5,
                 double f6, double f7, double f8, double f9);

// Insertions: a, b, c, e, h are mapping quality, anchor length, clip
// length, read support and the spread of the two breakpoints. Each side
// scores the better of its tumour count (tens of reads) and its nearness to
// a call; the weaker side counts.
double insertionScore(const ScoreParams& p, uint64_t normal1, uint64_t normal2, uint64_t tumour1, uint64_t tumour2,
                      uint64_t dist1, uint64_t dist2, double a, double b, double c, double e, double h);

} // namespace sv
