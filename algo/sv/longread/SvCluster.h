#pragma once

// Signature clustering: the sorted signature queue is cut into groups of
// neighbours (one pool task per group); inside a group each read's
// signatures are joined and sorted into indels, segments and breakends;
// each kind is merged along runs of neighbours, then by a tree merge over
// all close pairs; the survivors get their breakend depths, spreads and
// filter bits. Also the breakend index and the high-level candidates made
// from segments whose two ends link to breakends elsewhere.

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "algo/sv/longread/DiveZadaRE.h"
#include "algo/sv/longread/SvCandidate.h"

class thread_coop;

// Per contig: breakend position to entries, each the candidate number in
// the low 32 bits and the end number (0 or 1) in the high 32 bits.
using BreakendIndex = std::vector<std::map<uint32_t, std::vector<uint64_t>>>;

void addToBreakendIndex(BreakendIndex& index, const SVCandidate& c, uint32_t i);
// Resizes index to contigCount maps and adds both ends of every candidate.
void buildBreakendIndex(BreakendIndex& index, const std::deque<SVCandidate>& queue, size_t contigCount);

// Candidate indices with an end on contig in [lo, hi] (and with the given
// isRefNeg for queryBreakends), ascending, split candidates only when asked.
void queryBreakends(const BreakendIndex& index, const std::deque<SVCandidate>& queue, int32_t contig, uint32_t lo,
                    uint32_t hi, bool neg, bool splitOnly, std::vector<uint32_t>& out);
void queryCandidates(const BreakendIndex& index, const std::deque<SVCandidate>& queue, int32_t contig, uint32_t lo,
                     uint32_t hi, bool splitOnly, std::vector<uint32_t>& out);

// Folds from into into: ranges widen, reads join (into's values win),
// support adds up, positions and len become support-weighted means.
void mergeCandidate(SVCandidate& into, const SVCandidate& from);

class SvCluster {
public:
    // Everything is borrowed and must outlive the object; nothing of it is
    // written, so groups run concurrently without locks.
    SvCluster(const std::vector<Contig>& contigs, const DiveZadaRE::Param& param,
              const std::vector<std::vector<uint64_t>>& coverage, uint64_t avgReadLen, thread_coop* pool, int debug);

    // Clusters the whole queue and appends the candidates, group by group.
    void cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidate>& out) const;
    // The groups [begin, end) of neighbouring signatures.
    std::vector<std::pair<size_t, size_t>> cutGroups(const std::deque<SvEdgeSignature>& sigs) const;
    void cluster_fine(int group, const std::deque<SvEdgeSignature>& sigs, size_t begin, size_t end,
                      std::vector<SVCandidate>& out) const;
    // in is sorted in candidate order.
    void cluster_scan(const std::vector<SVCandidate>& in, std::vector<SVCandidate>& out) const;
    // list grows by the merged candidates; survivors are annotated into out.
    void cluster_tree(std::vector<SVCandidate>& list, std::vector<SVCandidate>& out) const;
    // The pairs (a < b) of list within max_merge_dist, sorted by distance,
    // then a, then b.
    struct Pair {
        uint32_t a, b;
        double dist;
    };
    void closePairs(const std::vector<SVCandidate>& list, std::vector<Pair>& pairs) const;

    double candidateDistance(const SVCandidate& a, const SVCandidate& b) const;
    void annotateCandidate(SVCandidate& c) const;

    // The high-level candidates: segments whose ends meet split candidates
    // that lead to one far place become insertions there.
    void generate_sv(std::deque<SVCandidate>& queue) const;

    // Off: every pair of a list is compared (the reference the pruned
    // enumeration is checked against).
    void setPairPruning(bool on) { prune_ = on; }
    // Segment candidates dropped by the far-end contig-name rule of
    // generate_sv in its last run.
    mutable uint64_t skippedByContigName = 0;

private:
    void process(std::vector<SVCandidate>& list, std::vector<SVCandidate>& out) const;
    // Largest pos0 distance (same contig0, in either order) at which a may
    // still be within max_merge_dist of another candidate; negative: any.
    double pairReach(const SVCandidate& a) const;
    void trace(const char* text) const;

    const std::vector<Contig>& contigs_;
    const DiveZadaRE::Param& param_;
    const std::vector<std::vector<uint64_t>>& coverage_;
    uint64_t avgReadLen_;
    thread_coop* pool_;
    int debug_;
    bool prune_ = true;
};
