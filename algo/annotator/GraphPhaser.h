#pragma once

// Phasing along haplotype paths: each candidate haplotype is followed across
// the region's calls as a path of allele indices, and runs of consecutive
// calls are phased at once. Mode 0 phases windows that the haplotypes split
// into at most two non-reference paths; modes 1 and 2 decompose the sample's
// written genotypes into whole paths with a small least-squares solve.

#include <vector>

#include "algo/annotator/Phaser.h"

class GraphPhaser : public Phaser {
public:
    // haplotypeCount: the region's candidate haplotypes; records: the
    // region's record list (not owned); mode 0, 1 or anything else for 2.
    GraphPhaser(int haplotypeCount, std::vector<VCFRecord>* records, int mode);

    void add(const std::vector<VcfAllele>& alts, const std::vector<std::vector<int>>& alleleHaps) override;
    void phase(const char* sample) override;

    int phasedSpan() const { return phasedSpan_; }

    // Integer weights w >= 0 with sum_j w[j] * paths[j] == target, through
    // the normal equations: 1 when found, 0 when the system is singular,
    // 2 when the rounded solution is negative or not exact.
    static int solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& target,
                     std::vector<int>& weights);

private:
    using Path = std::vector<int>;

    void phase0(const std::string& sample);
    void phase1(const std::string& sample);
    void phase2(const std::string& sample);
    // Fills slotStart, indicators and the sample's counts from its GT values.
    void prepareSlots(const std::string& sample);
    // Distinct haplotype indicators over the slots of calls [s, e), ascending.
    std::vector<Path> windowPaths(size_t s, size_t e) const;
    std::vector<int> windowTarget(size_t s, size_t e) const;
    void writeSolved(const std::string& sample, size_t s, size_t e, const std::vector<Path>& paths,
                     const std::vector<int>& weights);
    VCFRecord& recordOf(size_t v) const { return (*records)[static_cast<size_t>(variantIds[v]) - 1]; }

    std::vector<VCFRecord>* records;
    int phasedSpan_ = 0;
    std::vector<int> variantIds;   // record number (1-based) per call
    std::vector<int> altCounts;    // ALTs passed per call, symbolic ones included
    std::vector<int> alleleCounts; // REF plus the real ALTs per call
    std::vector<std::vector<int>> realAlts; // per call: ALT number of each counted ALT
    std::vector<Path> paths;       // per haplotype: allele index per call, altCount + 1 for none
    int mode;

    // Slot tables of modes 1 and 2.
    std::vector<int> slotStart;     // per call, then the total
    std::vector<Path> indicators;   // per haplotype, over all slots
    std::vector<int> counts;        // the sample's allele counts per slot
};
