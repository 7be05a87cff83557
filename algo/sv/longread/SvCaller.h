#pragma once

// The call stage's calling run: candidates gathered into clusters of
// overlapping local events, clusters into shards of neighbours, one pool
// task per shard with its own calling context, and the calls written
// sorted into an indexed VCF.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/sv/longread/CallStage.h"
#include "algo/sv/longread/DiveZadaRE.h"
#include "algo/sv/longread/SvCandidate.h"
#include "algo/sv/longread/SvReadClips.h"
#include "algo/sv/longread/SvRecord.h"

class FAHandle;
class HapBamWriter;
class ReadCache;
class thread_coop;
class VCFHeader;
class VCFWriter;

using CallShard = std::vector<CallGroup>;

// Clusters of the candidates to call, in list order: local events joined
// while their ranges overlap within cluster_pad (oversized ones cut),
// medium deletions alone, breakend-like candidates alone or (ignore_bnd)
// not at all; segment candidates never.
std::vector<CallGroup> clusterCallCandidates(const DiveZadaRE::Param& p, std::vector<SVCalledCandidate>& list);
// Neighbouring clusters: a cluster joins the open shard when its first
// candidate lies on the shard's contig within group_shard_size of its start.
std::vector<CallShard> shardCallClusters(const DiveZadaRE::Param& p, const std::vector<CallGroup>& clusters);

// The two ways of calling, for callCluster.
using SingleCaller = std::function<void(const SVCandidate&, std::deque<SVCalledCandidate>&)>;
using RegionCaller = std::function<int32_t(int32_t tid, uint32_t s, uint32_t e, std::deque<SVCalledCandidate>&)>;

// The calls of one cluster tagged with cid and rid, appended to out: its
// local candidates alone or together through one window, then each
// breakend candidate alone.
void callCluster(const DiveZadaRE::Param& p, const CallGroup& cluster, int32_t cid, const SingleCaller& single,
                 const RegionCaller& region, std::vector<SVCalledCandidate>& out);

// Shard indexes of the environment's dbgshard list ("0,200"); empty: all.
std::vector<int32_t> debugShardList(const char* text);

struct SvCallCounts {
    // Smith-Waterman cells of the clusters whose largest candidate is under
    // 1 kb, under 10 kb, and larger.
    std::array<uint64_t, 3> cells{};
    uint64_t written = 0;
    uint64_t duplicates = 0; // equal to the previous record, written once
    uint64_t malformed = 0;  // no ALT, or depths that do not fit the ALTs
};

class SvCaller {
public:
    // Everything is borrowed; the list holds the candidates in candidate
    // order. hapBam may be null.
    SvCaller(const DiveZadaRE::Param& param, thread_coop* pool, FAHandle* reference, ReadCache* reads,
             HapBamWriter* hapBam, VCFHeader& header, const std::vector<Contig>& contigs,
             const std::vector<std::string>& samples, std::vector<SVCalledCandidate>& list, std::string output);
    virtual ~SvCaller();
    SvCaller(const SvCaller&) = delete;
    SvCaller& operator=(const SvCaller&) = delete;

    // Writes the header, calls every shard and writes the records, all
    // under the output's temporary name; haplotype records go to hapBam.
    void call();
    // Puts the finished VCF and its index in place.
    void publish();

    // The calls of one shard (cleared first); haplotype records, when
    // records is given, in making order.
    virtual void callShard(int32_t k, const CallShard& shard, std::vector<SVCalledCandidate>& out,
                           std::vector<OwnedBamRecord>* records);
    // Every shard on the pool, or (without one) the shards dbgshard picks;
    // the calls in shard order.
    void callShards(const std::vector<CallShard>& shards, std::vector<SVCalledCandidate>& calls);

    const SvCallCounts& counts() const { return counts_; }

private:
    void writeHeader();
    void writeCalls(std::vector<SVCalledCandidate>& calls);

    const DiveZadaRE::Param& param_;
    thread_coop* pool_;
    FAHandle* reference_;
    ReadCache* reads_;
    HapBamWriter* hapBam_;
    VCFHeader& header_;
    const std::vector<Contig>& contigs_;
    const std::vector<std::string>& samples_;
    std::vector<SVCalledCandidate>& list_;
    std::string output_;
    std::unique_ptr<VCFWriter> writer_;
    std::mutex cloning_; // clones of the reads and the reference are made one at a time
    SvCallCounts counts_;
    std::vector<std::array<uint64_t, 3>> shardCells_; // by shard, summed after the calling
};
