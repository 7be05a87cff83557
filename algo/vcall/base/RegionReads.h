#pragma once

// What the assembly callers share once a region's reads are scored against
// its haplotypes: reads realigned to their best haplotype, the test of which
// read positions rule out a nearby indel (GVCF reference confidence), the
// debug BAM's mapping quality and the ALT limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "algo/align/sw/Cigar.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

// A short fragment read through into its adapter: a read of a proper
// opposite-strand pair with an insert size in (-inf, 100] other than 0 keeps
// only [start, end) that its fragment covers (start and end narrowed).
void narrowToFragment(const Read& read, uint32_t& start, uint32_t& end);

// A read realigned to its best haplotype: the original read's bases and
// qualities at a new start with a new CIGAR (soft clips outside the clip).
class RealignedRead : public Read {
public:
    // With endInsertion, an insertion at either end of the alignment becomes
    // a soft clip; deletions before its first base move the start.
    RealignedRead(Read& original, uint32_t newStart, const Cigar& alignment, int32_t qstart, int32_t qend, int hap,
                  bool endInsertion);
    // A read cut to a clip as it was aligned (haplotype -1), for the debug
    // BAM: query [qstart, qend) over reference [rstart, rend); soft-clipped
    // bases inside the reference range count as aligned. With endInsertion
    // an insertion at either end becomes a soft clip.
    RealignedRead(bool endInsertion, Read& original, int32_t qstart, int32_t qend, uint32_t rstart, uint32_t rend);
    // Only the clip's bases [qstart, qend) at newStart with the given
    // alignment, which may hard-clip the rest of the read; deletions before
    // its first base move the start.
    RealignedRead(Read& original, uint32_t newStart, const Cigar& alignment, int32_t qstart, int32_t qend, int hap);
    // Makes this read what that constructor makes, reusing its CIGAR buffer.
    void reset(Read& original, uint32_t newStart, const Cigar& alignment, int32_t qstart, int32_t qend, int hap);
    const char* getBases() override;
    const char* getQuals() override;
    const char* getBI() override;
    const char* getBD() override;

    // The original's query offset of this read's first base.
    int32_t originalOffset() const { return offset; }

    Read* original; // owned by the read cache
    int haplotype;  // index among the region's haplotypes

private:
    std::vector<uint32_t> ops;
    int32_t offset = 0; // first query base of the original that this read holds
};

// Which positions of an ungapped stretch of a read tell an indel from the
// reference: read r and qualities q from query offset qo up to qe against
// reference f from fo up to fl. Result i (of n) is -1 when a shift of 1..m
// bases explains the bases from i on at most as well as no shift, or too
// few bases follow; else the quality sum of the unshifted mismatches.
// out holds 2n values: the n results, then scratch.
void markIndelInformative(const char* r, const uint8_t* q, int32_t qo, int32_t qe, const char* f, int32_t fo,
                          int32_t fl, int m, int n, std::vector<int32_t>& out);

// MAPQ of a read of the debug BAM from its row of haplotype likelihoods:
// 10 x (best - second best), within 0..254; a read the model rejected
// (positive NaN) gets 0, an excluded one (negative NaN) keeps `own`.
int debugMappingQuality(const double* row, size_t haplotypes, int own);

// The ALTs (1-based) kept when at most m of them may stay: those of the
// highest totals (totals[0] is the REF's), ties at the cut in order.
std::vector<size_t> keptAlleles(const std::vector<double>& totals, size_t m);

// Applies the ALT limit m (0: none) to a site: keeps the ALTs that
// keptAlleles picks from totals, in the read-by-allele rows (alts.size() + 1
// wide, one row a read), in alts and altAux, and in the per-allele
// alleleLists (REF first).
template <class Alt, class Aux>
void limitAlts(size_t m, const std::vector<double>& totals, size_t nReads, std::vector<double>& rows,
               std::vector<Alt>& alts, std::vector<Aux>& altAux, std::vector<std::vector<int>>& alleleLists)
{
    const size_t n = alts.size();
    if (m == 0 || m >= n) return;
    const std::vector<size_t> keep = keptAlleles(totals, m);
    const size_t w = keep.size() + 1;
    std::vector<double> kept(nReads * w);
    for (size_t r = 0; r < nReads; ++r) {
        kept[r * w] = rows[r * (n + 1)];
        for (size_t i = 0; i < keep.size(); ++i) kept[r * w + i + 1] = rows[r * (n + 1) + keep[i]];
    }
    std::vector<Alt> keptAlts;
    std::vector<Aux> keptAux;
    std::vector<std::vector<int>> keptLists{std::move(alleleLists[0])};
    for (size_t k : keep) {
        keptAlts.push_back(alts[k - 1]);
        keptAux.push_back(altAux[k - 1]);
        keptLists.push_back(std::move(alleleLists[k]));
    }
    alts.swap(keptAlts);
    altAux.swap(keptAux);
    alleleLists.swap(keptLists);
    rows.swap(kept);
}

// Each read's likelihood of each allele of a site at pos whose REF spans
// span bases: that of its best haplotype among alleleHaps[k] (haplotype
// indices of nHaps; others are passed over). A read that does not reach the
// site gets positive NaN rows, one the model excluded keeps its NaN; with
// nonRef the last allele is <NON_REF>, as likely as the read's second-best.
// rows: clips x alleles; scores[k] sums the ALT columns (scores[0] stays 0).
void siteAlleleLikelihoods(const std::vector<ReadClip>& clips, size_t nReads, const std::vector<double>& hapLikelihoods,
                           size_t nHaps, const std::vector<std::vector<int>>& alleleHaps, int64_t pos, int64_t span,
                           bool nonRef, std::vector<double>& rows, std::vector<double>& scores);

// Realigns clips [first, last) in place to their most likely haplotype
// (likelihoods: clips x haplotypes, a NaN first value skips the clip);
// made[i] owns clip i's new read. flags & 16 checks the CIGAR lengths.
void realignClipChunk(const std::vector<std::unique_ptr<Haplotype>>& haps, const double* likelihoods,
                      const Haplotype& ref, std::vector<ReadClip>& clips, std::vector<std::unique_ptr<Read>>& made,
                      size_t first, size_t last, int flags);
