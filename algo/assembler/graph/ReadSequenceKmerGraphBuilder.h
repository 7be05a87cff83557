#pragma once

// Threads one region's input sequences into a k-mer graph for one k-mer
// size. A k-mer found at most once in every sequence is unique and all its
// occurrences share one vertex; a k-mer that repeats inside some sequence is
// reached only along existing edges, so repeats do not fold the reference
// path onto itself.

#include "algo/assembler/graph/SeqBaseGraph.h"
#include "algo/assembler/haplotype/AssemblySequenceSet.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct KmerEntry {
    Kmer* kmer = nullptr;
    // Id of the k-mer that follows on next base A, C, G, T; -1 unknown. The
    // fifth slot stays -1: other bytes are always looked up by hash.
    int32_t successors[5] = {-1, -1, -1, -1, -1};
};

// The k-mer ids of one sequence, one per start position 0 .. stop - k.
struct KmerIdSequence {
    const AssemblySequence* sequenceForKmers = nullptr;
    std::vector<uint64_t> ids;
};

// Dense ids for the distinct k-mer texts of one region and k-mer size. Kmer
// records are never moved (blocks of 256) and point into the input or into
// ownedSequences, which must outlive the dictionary's users.
class KmerDictionary {
public:
    KmerDictionary();
    KmerDictionary(const KmerDictionary&) = delete;
    KmerDictionary& operator=(const KmerDictionary&) = delete;
    ~KmerDictionary();

    // Polynomial hash, base 33, bytes taken as signed; wraps around.
    static uint64_t hashKmer(const char* bytes, uint64_t length);

    // The id of the text, a new one (nextId) for an unseen text. hash must
    // be hashKmer of the text.
    int64_t internKmer(const char* bytes, uint64_t length, uint64_t hash);
    // Fills ids for sequence.bases[0 .. stop) (not from start).
    void computeKmerIds(const AssemblySequence& sequence, int kmerSize, KmerIdSequence& out);

    Kmer* kmer(int64_t id) const;
    const KmerEntry& entry(int64_t id) const;

    uint64_t nextId = 0;
    // Texts handed over so that k-mers may point into them.
    std::vector<std::unique_ptr<std::string>> ownedSequences;

    // The storage of a finished dictionary is kept for the thread's next one
    // (regions are assembled one after another on each pool thread).
    struct Storage;

private:
    void grow();

    std::unique_ptr<Storage> st_;
    size_t used_ = 0; // records taken from the current block
    size_t block_ = 0; // current block
    size_t mask_ = 0;
};

// The sequences of one sample, in input order.
struct SampleSequences {
    const char* sample = nullptr;
    std::vector<KmerIdSequence*> sequences;
};

struct KmerOccurrence {
    const AssemblySequence* sequence = nullptr;
    int position = 0;
};

class ReadSequenceKmerGraphBuilder {
public:
    using Graph = GRAPH::SeqKmerGraph;
    using Vertex = Graph::vertex_descriptor;

    // Groups the input by sample and interns every k-mer of every sequence at
    // least kmerSize long: the dictionary is complete before any build.
    // dictionary and input are not owned and must outlive the builder.
    ReadSequenceKmerGraphBuilder(KmerDictionary* dictionary, AssemblySequenceSet* input, int kmerSize,
                                 bool startAtKnownVertex, int numPruningSamples, bool allowRefRepeats);
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;
    ~ReadSequenceKmerGraphBuilder();

    // The read-threading build; null when the reference repeats a k-mer and
    // allowRefRepeats is false (the builder then holds no sequences).
    // debugFlags bit 0x20 dumps the graph after every sequence to stderr.
    std::unique_ptr<Graph> buildGraph(int* vertexIds, int debugFlags);
    // The multi-k build: every k-mer merges into its one vertex; never null.
    std::unique_ptr<Graph> buildGraphAllUnique(int* vertexIds, int debugFlags);

    void handleReadSequence(Graph& graph, const KmerIdSequence& sequence);
    Vertex traceNextKmerNotFound(Graph& graph, Vertex prev, const KmerIdSequence& sequence, uint64_t kmerId);

    // Appends {sequence, position} to list table[id] (reference) or
    // nonRefOffset + table[id] (others); negative table entries skip.
    void collectKmerOccurrences(const std::vector<int>& table, std::deque<std::vector<KmerOccurrence>>& lists,
                                int nonRefOffset) const;

    const std::vector<SampleSequences>& samples() const { return samples_; }
    const std::vector<int>& repeatCounts() const { return repeatCounts_; }
    // Per k-mer id of the last build: the one vertex of a unique k-mer, or null.
    const std::vector<Vertex>& uniqueVertices() const { return uniqueVertices_; }
    bool built() const { return built_; }

    int kmerSize;
    int numPruningSamples;
    bool extendCountsBackward = true;
    bool extendThroughBranches = false;
    bool allowRefRepeats;
    bool startAtKnownVertex;
    bool mergeAllKmers = false;

private:
    std::unique_ptr<Graph> build(int* vertexIds, int debugFlags, bool allUnique);
    // Counts repeated k-mers per sequence; true when the first one repeats.
    bool countRepeats();
    Vertex newVertex(Graph& graph, uint64_t kmerId);
    void addBackwardSupport(Graph& graph, Vertex v, const char* firstKmer, int p, int weight);
    void dump(const Graph& graph, const AssemblySequence& s, int debugFlags);

    KmerDictionary* dictionary_;
    AssemblySequenceSet* input_;
    bool built_ = false;
    int dumpCount_ = 0;
    int refSourceIdx_ = -1;
    std::vector<int> repeatCounts_;
    std::vector<Vertex> uniqueVertices_;
    std::vector<std::unique_ptr<KmerIdSequence>> owned_;
    std::vector<SampleSequences> samples_;
    // Scratch of the repeat count, per k-mer id: the last sequence that
    // showed the id, and the last one counted for it.
    std::vector<int32_t> seenIn_, countedIn_;
};
