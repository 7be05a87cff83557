#pragma once

// The multi-k assembler: one k-mer graph at the smallest size, compressed
// into a path graph and grown one k at a time, so that repeats longer than
// the smallest k are resolved by the reads that span them; haplotypes are
// then read off the grown graph's paths.

#include "algo/assembler/assemblers/LocalAssembler.h"
#include "algo/assembler/graph/BestPaths.h"
#include "algo/assembler/graph/KmerPathGraph.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct ReadClip;

// Statistical settings of the multi-k assembler.
struct KmerAssemblyParams {
    double af = 0.2;              // allele fraction of a variant that should still be assembled
    double errorProb = 1e-9;      // tolerated probability of missing such a variant's k-mer
    double log10ErrorProb = -9.0; // log10 of errorProb
    double zThreshold = 3.0;      // normal quantile matching errorProb
    int minDepth = 200;           // depth at which such a variant is seen with probability 1 - errorProb
};

void initKmerAssemblyParams(KmerAssemblyParams& block);

// Deepest depth the calibration tries: a k-mer size at or above the read
// length gives no usable probability, and the search must end.
constexpr int kMaxCalibrationDepth = 100000;

// Recomputes block for allele fraction af and error probability errorProb,
// with k-mer size k, prune factor pruneFactor and reads readLength long.
void calibrateKmerAssemblyParams(int k, int pruneFactor, KmerAssemblyParams& block, double af, double errorProb,
                                 double readLength);

// log10 of the probability that a k-mer seen by each of depth reads with
// log10 probability log10KmerProb is seen fewer than pruneFactor times
// (only the count 0 when pruneFactor < 2).
double log10KmerMissProbability(int depth, int pruneFactor, double log10KmerProb);

// Weight below which a variant's k-mers would be pruned with probability
// errorProb, for an expected count lambda = depth x f: the Poisson quantile
// below 100, the normal approximation from 100 on.
int variantKmerFloor(double lambda, double f, const KmerAssemblyParams& params);

// At most about depth x (span + longest read) / longest read clips, spread
// evenly over the start positions; the same input gives the same output.
void downsampleReads(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int span, int depth);

// Outcome of the path-graph assembly of one region.
struct MultiKmerAssemblyResult {
    enum Status { FAILED = 0, HAS_VARIATION = 2 };
    MultiKmerAssemblyResult(int status, std::unique_ptr<GRAPH::KmerPathGraph> graph,
                            std::vector<std::string> extras);

    int status;
    std::unique_ptr<GRAPH::KmerPathGraph> pGraph_;
    std::vector<std::string> extraSequences; // letters of dropped isolated k-mers
};

// Longest reference the path graph can place: positions along it are kept
// in 16 bits.
constexpr uint64_t kMaxMultiKmerReference = 32767;

// Defaults are the germline caller's settings.
class MultiKmerAssembler : public AssemblerBase {
public:
    // As HCLocalAssembler::buildSequenceSet; with maskRefMismatches, read
    // bases that differ from the reference where refConfidence (one value
    // per reference haplotype position) is at least refConfidenceThreshold
    // get quality 0 and so end a piece.
    static std::unique_ptr<AssemblySequenceSet> buildSequenceSet(const MultiKmerAssembler& assembler,
                                                                 const std::vector<ReadClip>& clips,
                                                                 const Haplotype& ref,
                                                                 const std::vector<Haplotype*>& given,
                                                                 FILE* debugFile, int minLength,
                                                                 const std::vector<double>& refConfidence);

    void setParams(const KmerAssemblyParams& block, int depth);
    // Raises minKmerSize and pruneFactor for deep regions (before assembly).
    void adjustToInput(const AssemblySequenceSet& input);

    void runLocalAssembly_(AssemblySequenceSet* input, const Haplotype* ref, AssemblyResultSet* result) override;

    // The grown path graph of one region; FAILED without haplotypes.
    std::unique_ptr<MultiKmerAssemblyResult> assembleMultiKmer(const AssemblySequenceSet& input, const Haplotype& ref);
    void buildHaplotypesFromPaths(const MultiKmerAssemblyResult& assembled, const Haplotype& ref,
                                  AssemblyResultSet& result, const AssemblySequenceSet& input);
    // Every path against the reference, dangling ones completed from it.
    void computeCigar(std::vector<PathRecord>& paths, const Haplotype& ref, AssemblyResultSet& result);
    // Each path against the closest haplotype accepted so far; the result
    // set must hold only the reference.
    void computeCigarIterative(std::vector<PathRecord>& paths, AssemblyResultSet& result);

    int minKmerSize = 10;
    int maxKmerSize = 10;
    int longIndelLength = 100;   // limit of the long-indel test of the growth
    int maxHaplotypePaths = 16;  // paths beyond this are chosen by read support
    int maxBranchVertices = 100000;
    int minDp = 10; // region depth
    KmerAssemblyParams params;
    double refConfidenceThreshold = 0.0; // confidence from which a reference position is certain
    bool maskRefMismatches = false;
    bool keepDanglingPaths = false;
    bool iterativeCigars = false;

private:
    bool tracing() const { return debug || (debugFlags & 4) != 0; }
};

// Rewrites hap's CIGAR against ref so that its elements follow the letters:
// a difference region ending in a match becomes M with I or D, one at the
// start becomes S (the start moves past it), one left open at the end S.
// hap.loc.start must be its first base's reference position; loc is updated.
void normalizeHapCigar(Haplotype& hap, const Haplotype& ref);
