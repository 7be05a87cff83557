#pragma once

// The feature-graph branch of bench_assembly: the timed windows' simulated
// reads as aligned records (the assembler reads alleles off CIGARs), and
// one timed region.

#include "algo/assembler/assemblers/FeatureGraphAssembler.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "tests/algo/assembler/truth_regions_check.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fgbench {

// One window's reads as records, clipped as the germline caller clips them.
struct AlignedWindow {
    std::string ref;
    GenomeLoc window, region;
    std::vector<std::unique_ptr<BAMRead>> records;
    std::vector<ReadClip> clips;
};

// A read of 'length' bases at 'pos' whose CIGAR is given as runs of (op, length).
inline void addRead(AlignedWindow& w, int32_t pos, const std::string& bases,
                    const std::vector<std::pair<uint32_t, uint32_t>>& runs)
{
    std::vector<uint32_t> cigar;
    for (const auto& [op, len] : runs)
        if (len) cigar.push_back(bam_cigar_gen(len, op));
    const std::string qual(bases.size(), char(30)), name = 'r' + std::to_string(w.records.size());
    bam1_t b{};
    if (bam_build(&b, name.c_str(), int(name.size()), 0, 0, pos, 0, 60, int(cigar.size()), cigar.data(), -1, -1, 0,
                  int(bases.size()), bases.c_str(), qual.c_str(), 0, nullptr) != 0)
        throw std::runtime_error("cannot build a record");
    w.records.push_back(std::make_unique<BAMRead>(&b, nullptr, 0));
    std::free(b.data);
}

inline void finish(AlignedWindow& w)
{
    std::vector<Read*> reads;
    for (const auto& r : w.records) reads.push_back(r.get());
    clipReads(uint32_t(w.window.start), uint32_t(w.window.end), 10, reads, w.clips, CLIP_SOFT_INWARD_ONLY);
}

// Assembly and trimming of one window; returns the haplotype count.
inline size_t assembleTimed(const AlignedWindow& w, const FeatureGraphSettings& settings)
{
    Haplotype ref;
    ref.bases = w.ref.data();
    ref.length = w.ref.size();
    ref.loc = w.window;
    ref.isRef = true;
    ref.cigar.append(CigarOperator::M, ref.length);
    AssemblyResultSet result;
    FeatureGraphAssembler(&settings, 0).assemble(ref, w.clips, result);
    GenomeLoc active{}, extended{};
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    trimAssemblyResult(TrimParameters{}, w.region, truthcheck::kRegionExtension, *result.refHaplotype,
                       result.haplotypes, {}, active, extended, trimmed, nullptr);
    return result.haplotypes.size();
}

} // namespace fgbench
