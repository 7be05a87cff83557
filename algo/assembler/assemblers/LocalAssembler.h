#pragma once

// Turns the reads of one active region into candidate haplotypes. A caller
// makes one assembler per region, fills its settings, builds the input set
// and runs the assembly once; every haplotype it accepts lands in the
// caller's result set, the reference first.

#include "algo/assembler/graph/SeqBaseGraph.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/AssemblySequenceSet.h"
#include "algo/assembler/haplotype/Haplotype.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct ReadClip;
class KmerDictionary;

class AssemblerBase {
public:
    virtual ~AssemblerBase() = default;
    // input stays the caller's; ref is read only.
    virtual void runLocalAssembly_(AssemblySequenceSet* input, const Haplotype* ref, AssemblyResultSet* result) = 0;

    bool debug = false; // write the stage graphs to dot files in the current directory
    int debugFlags = 0; // value 4: trace and stage graphs on standard error
    int minBaseQual = 10;   // lowest base quality used; its low byte goes to the input set
    int pruneFactor = 2;    // chains weaker than this are pruned
    int maxPruneFactor = 15; // bound of a raised prune factor (multi-k assembler)
    bool reserved = false;
};

// Outcome of one k-mer size.
struct AssemblyResult {
    enum Status { FAILED = 0, REFERENCE_ONLY = 1, HAS_VARIATION = 2 };
    AssemblyResult(int status, std::unique_ptr<GRAPH::SeqGraph> graph);

    int status;
    std::unique_ptr<GRAPH::SeqGraph> pGraph_; // present unless FAILED
};

// The read-threading assembler. Defaults are the germline caller's settings.
class HCLocalAssembler : public AssemblerBase {
public:
    // The input of one region: the reference, each given haplotype (weight
    // 1000), then the usable pieces of each read clip. Entries point into
    // ref, the haplotypes and the reads, which must outlive the set.
    // debugFile (may be null) receives the clips.
    static std::unique_ptr<AssemblySequenceSet> buildSequenceSet(const HCLocalAssembler& assembler,
                                                                 const std::vector<ReadClip>& clips,
                                                                 const Haplotype& ref,
                                                                 const std::vector<Haplotype*>& given,
                                                                 FILE* debugFile, int minLength);

    void runLocalAssembly_(AssemblySequenceSet* input, const Haplotype* ref, AssemblyResultSet* result) override;

    // One k-mer size: null when the size is unusable (a refused build, a
    // cycle, too little complexity).
    std::unique_ptr<AssemblyResult> buildGraphForKmer(const AssemblySequenceSet& input, const Haplotype& ref,
                                                      int kmerSize, bool allowLowComplexity, bool allowRefRepeats,
                                                      bool checkCyclesAfterPruning);
    // Clean-up of a converted graph; returns the status.
    int finishSeqGraph(GRAPH::SeqGraph& graph);
    // Haplotypes from the best paths of each graph, in list order.
    void findBestPaths(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& ref, AssemblyResultSet& result);

    int maxPathsPerGraph = 128;  // best paths taken from each graph
    bool reserved2 = false;
    bool recoverDangling = true; // also: reads may start threading at new k-mers
    int minDanglingLength = 4;
    int reserved3 = 128;
    std::vector<int> kmerSizes{10, 25}; // tried first, in order
    bool fixedKmerSizes = false;       // no larger sizes; low complexity accepted
    int pruningSamples = 1;            // per-sample counts an edge keeps for pruning
    bool trimToReferencePaths = true;  // drop k-mer vertices off the reference source-sink paths
    bool returnRawSeqGraph = false;    // take the converted graph as it is
    bool allowRefRepeats = false;
    bool cycleCheckAfterPruning = false;
    int kmerVertexIds = 0; // id counters of this region's graphs, across all sizes
    int seqVertexIds = 0;
    bool adaptivePruning = false;
    double pruningErrorRate = 0.001;
    double pruningLod = 1.0;
    double pruningSeedLod = 4.0;
    int adaptiveMaxVariants = 100;

private:
    bool tracing() const { return debug || (debugFlags & 4) != 0; }
    template <class G>
    void dumpGraph(const G& graph, const char* name);
    std::unique_ptr<GRAPH::SeqGraph> kmerGraphToSeqGraph(const GRAPH::SeqKmerGraph& graph);
};

// Removes the non-reference edges hanging off before the reference source
// and after the reference sink, then the vertices left without edges.
void trimNonRefEnds(GRAPH::SeqGraph& graph);

// Dot text of a sequence graph: edges dotted grey when 0 < multiplicity <
// pruneFactor, reference edges with a second red line; header wraps it in
// a digraph. False on a write error.
[[nodiscard]] bool printSeqGraphDot(const GRAPH::SeqGraph& graph, FILE* out, int pruneFactor, bool header);
