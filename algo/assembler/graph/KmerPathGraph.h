#pragma once

// The compact graph of the multi-k assembler: nodes are only the k-mers
// where something happens (branch points, dead ends, the reference ends),
// edges are the non-branching paths between them with all their bases.
// Indices into kmers and paths stay valid while a filled graph is
// processed: removed entries are only flagged.

#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace GRAPH {

class KmerPathGraph {
public:
    // Visit states of the graph walks.
    enum Visit : uint8_t { kNotVisited = 0, kInProgress = 1, kDone = 2 };

    struct Kmer {
        std::vector<int> inPaths;  // paths ending here, in the order added
        std::vector<int> outPaths; // paths starting here
        int refEvidence = -1;      // evidence list from the reference, or -1
        int readEvidence = -1;     // evidence list from the reads, or -1
        bool is_ref = false;
        bool not_valid = false;    // removed
        bool startOnce = false;    // the reference source, found once in the reference
        bool endOnce = false;      // the reference sink, likewise
        uint8_t visit = kNotVisited;
        int16_t refidx = 0;        // position along the reference
    };

    struct Path {
        std::string seq; // first base of the start k-mer to the last base of the end k-mer
        int start_kmer_id = -1;
        int end_kmer_id = -1;
        bool isRef = false;
        bool removed = false;
        bool loop = false; // closes a cycle
    };

    // Where one k-mer occurs in the input sequences.
    struct Evidence {
        int length = 0; // k-mer size
        std::vector<KmerOccurrence> entries;
    };

    KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;
    virtual ~KmerPathGraph() = default;

    // Appends a path from the caller's letters (moved in; seq is left empty)
    // and links it to its two k-mers.
    void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, int flag);
    // refidx of the reference k-mers from their first reference occurrence;
    // the start- and end-once marks of the reference ends.
    void set_refidx_start_end();
    // Marks the paths that close a cycle; true when any does.
    bool detectLoops();
    // Whether a non-reference path reachable from the reference source spans
    // a reference distance that differs from its length by more than
    // maxIndelLength.
    bool hasLongIndel(int maxIndelLength);
    // Joins the paths through every k-mer with one path in and one out.
    void mergePassThroughKmers();
    // Text dump; consistency problems go to standard error.
    void printGraph(FILE* out) const;
    int validKmerCount() const;

    // Empties the graph for a refill with k-mer size k; evidence lists are
    // kept and handed out again by takeEvidence.
    void reset(int kmerSize);
    // A cleared evidence list of this graph's k-mer size: a kept one first
    // (from the highest index down), else a new one.
    int takeEvidence();

    int k = 0;
    int ref_source = -1;
    int ref_sink = -1;
    std::deque<Kmer> kmers;
    std::deque<Path> paths;
    std::deque<Evidence> evidence;
    long evidenceReuse = -1; // highest index of a list takeEvidence may still reuse

private:
    bool loopWalk(int a);
    bool indelWalk(int a, int maxIndelLength);
};

} // namespace GRAPH
