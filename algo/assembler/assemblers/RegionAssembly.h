#pragma once

// The assembly of one active region as the assembly-based callers run it:
// which assemblers run (read threading or multi-k, feature graph) for a
// region's mode, depth and given alleles, the given-allele haplotypes, the
// assembly histograms and the verbose trace. Each caller fills the settings
// from its own options; the functions run inside a region's task.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/assemblers/FeatureGraphAssembler.h"
#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/AssemblySequenceSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/haplotype/HaplotypeCoverage.h"
#include "readdata/reads/ReadClip.h"

class Logger;

// Histograms of the assembly (haplotype counts, reads the haplotypes miss).
struct AssemblyMetrics {
    std::vector<int64_t> hist_org_hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> hist_unmatched_read_ratio = std::vector<int64_t>(101);
    std::vector<int64_t> hist_hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> hist_poor_read_ratio = std::vector<int64_t>(101);
};

// Serialises concurrent regions' updates of one engine's metrics.
std::mutex& assemblyMetricsMutex();

// The assembly settings a caller's options fill; the defaults are those of
// the germline callers, each of which may change some in its own Param.
struct RegionAssemblySettings {
    int32_t pruneFactor = 2;
    int32_t ploidy = 2;              // sets the allele fraction the k-mer statistics aim at
    std::vector<int32_t> kmerSizes{10, 25};
    double kmerMissingRate = 1e-9;
    int32_t assembleMode = 1;        // bit 8: multi-k; low bits: which assemblers (chooseAssemblers)
    int32_t resampleDepth = 10000;   // depth from which the feature graph takes over
    int32_t expectDcovMK = 1000;     // multi-k: reads are downsampled to this depth
    int32_t assemblerMinBaseQual = 10;
    bool outputAssembleMetric = false;
    bool cleanNocallBase = false;
    bool coalignHap = false;
    // Feature-graph assembler settings.
    int32_t fgFixed1 = 10, fgFixed2 = 20;
    int32_t fgMinBaseQual = 15;
    int32_t fgMinDepth = 0;
    int32_t fgMinIndelSupport = 2;
    double fgMinIndelRatio = 0.01;
    int32_t fgMinSnpSupport = 2;
    double fgMinSnpRatio = 0.01;
    int32_t fgMinScaffoldSupport = 0;
    int32_t fgMaxHaplotype = 128;
    bool fgFixedFlag = true;
    bool fgExtendSoftclip = false;
    int32_t fgExtendSoftclipThresh = -10;
    // Multi-k assembler statistics, calibrated once for the smallest k-mer
    // size, the prune factor and the ploidy (calibratedKmerParams).
    KmerAssemblyParams kmerParams;
};

// Which assemblers a region gets.
struct AssemblerChoice {
    bool readThreading = false;
    bool featureGraph = false;
    bool multiKmer = false;        // the read-threading step uses the multi-k assembler
    bool featureIfFewHaps = false; // mode 4: feature graph also when read threading found <= 1 haplotype
};
// mode: assemble_mode; depth: the region's coverage. A mode whose low bits
// are above 4 selects no assembler: callers refuse it when parsing.
AssemblerChoice chooseAssemblers(int mode, int32_t depth, int32_t resampleDepth, bool givenAlleles);
// Whether mode selects some assembler.
bool assembleModeValid(int mode);

// Everything one region's assembly reads; nothing is owned.
struct RegionAssemblyInput {
    const RegionAssemblySettings* param = nullptr;
    const Haplotype* ref = nullptr;             // the window's reference haplotype
    const std::vector<ReadClip>* clips = nullptr;
    const std::vector<Haplotype*>* given = nullptr; // given-allele haplotypes
    const std::vector<double>* windowValues = nullptr;
    int32_t depth = 0;        // the region's coverage
    bool breakends = false;   // the caller calls breakends: dangling paths are kept
    int debugFlags = 0;       // of the dbgloc list
    FILE* debugFile = nullptr;
    AssemblyMetrics* metrics = nullptr; // counted when the option asks for it
    const Logger* logger = nullptr;     // the caller's, for the verbose trace
};

// Which assemblers ran, as bits.
enum RegionAssemblers : unsigned { kRanReadThreading = 1, kRanMultiKmer = 2, kRanFeatureGraph = 4 };

// Runs the chosen assemblers into result (reference haplotype first).
unsigned assembleRegion(const AssemblerChoice& choice, const RegionAssemblyInput& in, AssemblyResultSet& result);

// The multi-k assembler's statistics for the smallest of the k-mer sizes,
// the prune factor, allele fraction 0.5 / ploidy and the k-mer missing
// rate, for reads 80 bases long.
// Writes the histograms as the output_assemble_metric option shows them.
void printAssemblyMetrics(FILE* out, const AssemblyMetrics& m);

// The kmer_sizes list: "+" keeps the list and appends; items are decimal, 0x
// hexadecimal or 0 octal whole numbers above 0. Returns the text of the first
// bad item, or null.
const char* parseKmerSizes(const char* text, std::vector<int32_t>& sizes);

// Parses one option of the shared settings (the feature graph's, the
// multi-k assembler's and the assembly metrics); false when `opt` is none of
// them. A value out of form or range fails with "<algo>: invalid <opt> <value>".
bool parseAssemblyOption(const std::string& algo, const std::string& opt, const char* arg,
                         RegionAssemblySettings& param);

KmerAssemblyParams calibratedKmerParams(const RegionAssemblySettings& param);

// The feature-graph settings of the caller's options.
FeatureGraphSettings featureGraphSettings(const RegionAssemblySettings& param);

// Rows of evaluateHaps over the haplotypes' bases.
void evaluateHaplotypeCoverage(const AssemblySequenceSet& input, const std::vector<Haplotype*>& haplotypes,
                               std::vector<HapCoverInfo>& rows);

// One given allele at pos: REF and ALT bases (ALT empty: a site without a
// usable ALT, which only keeps its span in the trimmed region).
struct GivenAllele {
    uint32_t pos = 0;
    const char* ref = nullptr;
    int32_t refLen = 0;
    const char* alt = nullptr;
    int32_t altLen = 0;
};

// The given-allele haplotypes of a reference window and their events, one
// per allele that fits the window, in the order given. All haplotypes share
// bases, which is sized first and must outlive them.
struct GivenHaplotypes {
    std::vector<char> bases;
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> list;
    std::vector<HaplotypeEvent> events;
};
void buildGivenHaplotypes(const Haplotype& ref, const std::vector<GivenAllele>& alleles, GivenHaplotypes& out);
