#pragma once

// Candidate haplotypes of one active region straight from the alleles the
// reads show at each reference position, without a k-mer graph: variant
// positions are found by counting, linked by the reads that cover several
// of them and grouped into haplotype-sized colours. Useful at very high
// depth and for read ends the aligner soft-clipped.

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"

#include <vector>

struct ReadClip;

// Owned by the caller and only read during assembly; the defaults are the
// germline callers'.
struct FeatureGraphSettings {
    int minReadLength = 10;           // clips with fewer query bases are ignored
    int minMappingQuality = 20;       // reads below it are ignored
    int fg_min_base_qual = 15;        // a base counts only above this quality (0..255)
    int fg_min_depth = 0;             // positions with fewer observations are not examined
    int fg_min_indel_support = 2;     // reads an insertion or deletion allele needs
    double fg_min_indel_ratio = 0.01; // fraction of the depth an insertion or deletion allele needs
    int fg_min_snp_support = 2;       // reads a one-base allele needs
    double fg_min_snp_ratio = 0.01;   // fraction of the depth a one-base allele needs
    int fg_min_scaffold_support = 0;  // reads a linking pattern needs
    unsigned fg_max_haplotype = 128;  // most haplotypes made from colours
    bool recomputeCigar = true;       // realign each haplotype instead of its built CIGAR
    bool fg_extend_softclip = false;  // add the alleles of realigned soft-clipped ends
    int fg_extend_softclip_thresh = -10; // lowest alignment score per clipped base
};

class FeatureGraphAssembler {
public:
    FeatureGraphAssembler(const FeatureGraphSettings* settings, int debugFlags)
        : settings(settings), debugFlags(debugFlags)
    {
    }
    virtual ~FeatureGraphAssembler() = default;

    // Adds the haplotypes built from reads (clips of the region of
    // refHaplotype) to resultSet: reference first, then by score. The reads
    // and refHaplotype stay the caller's.
    void assemble(const Haplotype& refHaplotype, const std::vector<ReadClip>& reads, AssemblyResultSet& resultSet);

    const FeatureGraphSettings* settings; // not owned
    int debugFlags;                       // 4: trace on standard error; any: the colour coverage dump
};
