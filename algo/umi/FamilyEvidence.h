#pragma once

// How the consensus caller turns a family into per-column likelihoods: the
// base evidence of reads sharing one layout (columns are read positions),
// and the base and indel evidence over a family's composite alignment. The
// caller takes any implementation; PlainFamilyEvidence is the built-in one
// and treats every read as a single observation under the context's main
// model (no pairing of overlapping mates, no repeat-category models).
//
// Buffers: base likelihoods n x 4 (column j at 4j), indel likelihoods
// (n + 1) x S (column k at (k + 1) x S, row 0 untouched); counts of the same
// shape. Priors, when given, hold per read a row of likelihoods per read
// position (4 or S doubles), or null for a read without one.

#include <cstdint>
#include <utility>
#include <vector>

class Read;

namespace UMI_MODEL {
struct ModelContext;
}

using ClipPairs = std::vector<std::pair<uint32_t, uint32_t>>;

class FamilyEvidence {
public:
    virtual ~FamilyEvidence() = default;
    virtual void baseByReadPos(const UMI_MODEL::ModelContext& ctx, int32_t minBaseQual,
                               const std::vector<Read*>& reads, double* likelihoods, int32_t* counts) const = 0;
    virtual void base(const UMI_MODEL::ModelContext& ctx, int32_t minBaseQual, const std::vector<Read*>& reads,
                      const std::vector<const double*>* priors, const ClipPairs& clips, int64_t start, int64_t end,
                      int32_t columns, const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
                      double* likelihoods, int32_t* counts) const = 0;
    virtual void indel(const UMI_MODEL::ModelContext& ctx, const std::vector<Read*>& reads,
                       const std::vector<const double*>* priors, const ClipPairs& clips, int64_t start, int64_t end,
                       int32_t columns, const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
                       double* likelihoods, int32_t* counts) const = 0;
};

class PlainFamilyEvidence : public FamilyEvidence {
public:
    void baseByReadPos(const UMI_MODEL::ModelContext& ctx, int32_t minBaseQual, const std::vector<Read*>& reads,
                       double* likelihoods, int32_t* counts) const override;
    void base(const UMI_MODEL::ModelContext& ctx, int32_t minBaseQual, const std::vector<Read*>& reads,
              const std::vector<const double*>* priors, const ClipPairs& clips, int64_t start, int64_t end,
              int32_t columns, const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
              double* likelihoods, int32_t* counts) const override;
    void indel(const UMI_MODEL::ModelContext& ctx, const std::vector<Read*>& reads,
               const std::vector<const double*>* priors, const ClipPairs& clips, int64_t start, int64_t end,
               int32_t columns, const std::vector<uint8_t>& rawCigar, const std::vector<uint32_t>& cigar,
               double* likelihoods, int32_t* counts) const override;
};

const FamilyEvidence& plainFamilyEvidence();
