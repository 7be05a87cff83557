#pragma once

// Which neighbour a weak joint segment (a spurious middle piece, or one with
// too few targets) is merged into: the left and the right neighbour are
// scored by how alike each is to the centre, first by the allele fractions
// of their sites, then by their copy ratios, last by distance. The larger
// score wins; exact ties go to a seeded coin.

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/cnv/revuv/JointSegment.h"
#include "algo/cnv/revuv/Sampling.h"

class AllelicFraction;

// (score of the left neighbour, score of the right one); (-1, -1) when the
// evidence of a kind is missing.
using ScorePair = std::pair<double, double>;

ScorePair similarityScores(const AllelicFraction& af, const JointSegment& left, const JointSegment& centre,
                           const JointSegment& right);
// (-1, -1) when a segment has no site.
ScorePair snpSimilarityScores(const AllelicFraction& af, const JointSegment& left, const JointSegment& centre,
                              const JointSegment& right);
// (-1, -1) when a segment has no target.
ScorePair targetSimilarityScores(const JointSegment& left, const JointSegment& centre, const JointSegment& right);
// The nearer neighbour scores higher. Gaps are signed: neighbours that
// overlap after their bounds were fitted count as touching.
ScorePair gapScores(const JointSegment& left, const JointSegment& centre, const JointSegment& right);

// Two-sample Kolmogorov-Smirnov distance; each element's empirical value in
// the other sample is found by halving, so among repeated values the one
// the halving meets first counts.
double ksStatistic(std::vector<double> a, std::vector<double> b);
// g = median of x - y (x in s1, y in s2), h = median of y - z (z in s3);
// the side with the smaller shift scores higher.
ScorePair shiftScores(const std::vector<double>& s1, const std::vector<double>& s2, const std::vector<double>& s3);
// Median of all differences x - y, as sorting all |x|·|y| of them would give
// (the mean of the two middle ones for an even count; NaN for none), found
// by selection over the sorted samples without storing the differences.
double medianOfDifferences(std::vector<double> x, std::vector<double> y);
// alt / (ref + alt); throws RuntimeError for a site without reads.
double altFraction(int32_t refCount, int32_t altCount);

// The decision rule: true to merge into the left neighbour. A coin is drawn
// only when the scores are equal or either is not a number.
bool mergeIntoLeft(const ScorePair& scores, Rand48& coin);
