#pragma once

// The best paths from the reference source to the reference sink of a
// sequence graph, read out as candidate haplotypes.

#include "algo/assembler/graph/KmerPathGraph.h"
#include "algo/assembler/graph/SeqBaseGraph.h"

#include <string>
#include <vector>

struct PathRecord {
    double score = 0;  // log10 of the product of the edge weight shares
    std::string bases;
    bool isReference = false;
    bool startFlag = true;
    bool endFlag = true;
};

// Up to K paths from get_ref_source() to get_ref_sink(), best first. Each
// edge scores log10 of its weight share among the out-edges of its tail that
// lead to the sink (weights below 0.5 count as 0.5). The graph must have a
// reference source and sink and no cycle. Renumbers the vertex ids to their
// list positions.
void findKBestPaths(GRAPH::SeqGraph& graph, unsigned K, std::vector<PathRecord>& out);

// Most path records enumerateKmerPaths holds at once, over all k-mers: a
// graph with more distinct paths is not read out (every extra branch point
// can double the count).
constexpr size_t kMaxKmerPathRecords = 10000;

// Every path from every source k-mer (valid, no in-paths) to a dead end,
// scores 0, appended to out. A k-mer met again while its own paths are
// being listed (a cycle) contributes the paths listed so far. trace writes
// each k-mer's list to standard error. False, with out restored, when the
// records would pass kMaxKmerPathRecords.
bool enumerateKmerPaths(const GRAPH::KmerPathGraph& graph, std::vector<PathRecord>& out, bool trace);
