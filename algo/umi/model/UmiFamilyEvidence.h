#pragma once

// The evidence of a UMI family, column by column of its composite
// alignment: each read's base (or signed indel length relative to the
// composite) in every column, overlapping mates paired into one
// observation, multiplied through the column's error model into the
// caller's likelihood vectors. In training mode with a LocusAlleleCount the
// observations go to the per-site counts instead. Each function keeps its
// own per-thread collector, so calls on many threads need no lock.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "algo/umi/model/UmiModel.h"

class Read;

namespace UMI_MODEL {

class LocusAlleleCount;

using ReadClips = std::vector<std::pair<uint32_t, uint32_t>>; // (leading, trailing) soft clip per read
using LengthHistogram = std::map<int32_t, int64_t>;

// Reads calc_overlap, skip_coord_end and debug_bibd again (they are read
// once, at first use); for tests.
void reloadEvidenceEnvironment();

// Whether column j of the context lies in a repeat of its category, with
// the smallest counting code (85 when none).
bool inRepeat(const ModelContext& ctx, int64_t j, int32_t* code);
// The component model of column j, or null.
const ErrorModel* columnModel(const ModelContext& ctx, int64_t j);

// likelihoods: n x 4 (column j at 4j); counts: n x 4 or null. precomputed:
// per read a row of 4 doubles per read position, or null.
void calcBaseConsensus(const ModelContext* ctx, int32_t minBaseQual, const std::vector<Read*>& reads,
                       const std::vector<const double*>* precomputed, const ReadClips& clips, int64_t winStart,
                       int64_t winEnd, int32_t n, const std::vector<uint8_t>& rawCigar,
                       const std::vector<uint32_t>& cigar, double* likelihoods, int32_t* counts,
                       LocusAlleleCount* sites, bool training);

// likelihoods: (n + 1) x dim (column k at (k + 1) x dim; the first dim are
// not written); counts likewise or null. Histograms may be null.
void calcIndelConsensus(const ModelContext* ctx, const std::vector<Read*>& reads,
                        const std::vector<const double*>* precomputed, const ReadClips& clips, int64_t winStart,
                        int64_t winEnd, int32_t n, const std::vector<uint8_t>& rawCigar,
                        const std::vector<uint32_t>& cigar, double* likelihoods, int32_t* counts,
                        LocusAlleleCount* sites, LengthHistogram* insertions, LengthHistogram* deletions,
                        LengthHistogram* repeatInsertions, LengthHistogram* repeatDeletions, bool training);

// A family whose reads share one layout: read positions are the columns.
// counts (n x 4) are required.
void calcBaseConsensusByReadPos(const ModelContext* ctx, int32_t minBaseQual, const std::vector<Read*>& reads,
                                double* likelihoods, int32_t* counts, LocusAlleleCount* sites);

} // namespace UMI_MODEL
