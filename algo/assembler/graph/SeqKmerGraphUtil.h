#pragma once

// Rejoins dangling branches of a k-mer graph to the reference path: a tail
// leaves the reference and ends, a head starts nowhere and joins it. Each
// branch is aligned against the reference bases beside the vertex where it
// meets the reference; a simple alignment earns one non-reference edge.
// The graph must be free of cycles.

#include "algo/align/sw/Cigar.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graph/SeqBaseGraph.h"

#include <string>
#include <vector>

struct DanglingEndRecovery {
    // Mismatches allowed when a head is rejoined; below 1: one per kmerSize
    // aligned bases, at least one.
    int headMismatchLimit = -1;
    KmerDictionary* dictionary = nullptr; // the graph builder's; receives head extensions
    GRAPH::SeqKmerGraph* graph = nullptr;
};

struct DanglingMergeResult {
    // Both paths begin at the vertex where the branch meets the reference.
    std::vector<GRAPH::SeqKmerGraph::vertex_descriptor> danglingPath;
    std::vector<GRAPH::SeqKmerGraph::vertex_descriptor> referencePath;
    std::string danglingBases;
    std::string referenceBases;
    Cigar cigar; // danglingBases against referenceBases, trailing deletion removed
};

void recoverDanglingTails(DanglingEndRecovery& ctx, int pruneFactor, int minDanglingLength);
// vertex must have no out-edges. 1 when an edge was added.
int recoverDanglingTail(DanglingEndRecovery& ctx, GRAPH::SeqKmerGraph::vertex_descriptor vertex, int pruneFactor,
                        int minDanglingLength);
int mergeDanglingTail(DanglingEndRecovery& ctx, const DanglingMergeResult& result);

void recoverDanglingHeads(DanglingEndRecovery& ctx, int pruneFactor, int minDanglingLength);
int recoverDanglingHead(DanglingEndRecovery& ctx, GRAPH::SeqKmerGraph::vertex_descriptor vertex, int pruneFactor,
                        int minDanglingLength);
// May extend result.danglingPath with new vertices when the alignment
// reaches into the head's first k-mer.
int mergeDanglingHead(DanglingEndRecovery& ctx, DanglingMergeResult& result);
