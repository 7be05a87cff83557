#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/core/Algo.h"
#include "readdata/ref/Contig.h"

class Sharder;
class thread_coop;
struct DriverSettings;

// The per-thread driver of the sharded pass: takes shards from the Sharder,
// loads their reads step by step, runs every algo's engine on them and posts
// the results. Everything it makes (context, engines, read and reference
// copies) is private to its thread.
struct Walker {
    Sharder* sharder = nullptr;
    const std::vector<Contig>* contigs = nullptr; // includes the no-coordinate pseudo-contig
    const std::map<std::string, int>* contigIndex = nullptr;
    // The same by the name's address in the contig table, which every
    // shard's contig is: one look-up per shard whatever the contig count.
    // Optional; contigIndex serves a name it lacks.
    const std::unordered_map<const char*, int>* contigByAddress = nullptr;
    const DriverSettings* settings = nullptr;
    std::vector<Algo*> algos;
    thread_coop* pool = nullptr; // may be null
    int index = 0;               // selects the walker's own queue

    void walk();
};

// Pool task body: runs the walk; any failure ends the run through the
// Sharder (the message is kept, the collector and other walkers stop).
void runWalker(Walker& walker);
