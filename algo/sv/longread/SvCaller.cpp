/*
 * Calls structural variants from an ordered candidate list and writes them as VCF records.
 * SvCaller::call() runs its stages in a fixed order: header, clusters, shards, calling, then
 * sorting and writing; publish() is a separate last step. Clusters and shards hold pointers into
 * the caller's list, so that list must not be resized or reordered until calling is over. Shards
 * may run at once on the pool, each with its own clones of the reference and the reads and its own
 * result slot. Results are joined in shard order, so the order of completion does not show in
 * them.
 */
#include "algo/sv/longread/SvCaller.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>
#include <utility>

#include "algo/sv/longread/SvConsensus.h"
#include "algo/sv/longread/SvRegionCall.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

int memMiB() { return int(maxRSS() >> 20); }

bool oneContigOpposite(const SVCandidate& c) { return c.contig0 == c.contig1 && c.neg0 != c.neg1; }

int64_t spanOf(const SVCandidate& c) { return int64_t(c.pos1) - int64_t(c.pos0); }

void printCluster(const CallGroup& cluster, const std::vector<Contig>& contigs)
{
    for (const SVCalledCandidate* c : cluster) {
        printCandidate(*c, stderr, contigs);
        std::fputc('\n', stderr);
    }
}

} // namespace

std::vector<CallGroup> clusterCallCandidates(const DiveZadaRE::Param& p, std::vector<SVCalledCandidate>& list)
{
    std::vector<CallGroup> clusters;
    CallGroup cur;
    int32_t curContig = -1;
    uint32_t lo = 0, hi = 0;
    const CallGroupLimits limits{p.cluster_pad, p.max_cluster_span, p.max_cluster_size};
    // Ends the open cluster, cutting it with splitCallGroup when it holds too many candidates or
    // spans too far; clear() after the move makes cur empty and fit for reuse.
    auto close = [&] {
        if (cur.empty()) return;
        if (int64_t(cur.size()) > p.max_cluster_size || int64_t(hi) - int64_t(lo) > p.max_cluster_span) {
            std::deque<CallGroup> pieces;
            splitCallGroup(limits, cur, pieces);
            for (CallGroup& g : pieces) clusters.push_back(std::move(g));
        } else {
            clusters.push_back(std::move(cur));
        }
        cur.clear();
    };
    const uint32_t pad = uint32_t(p.cluster_pad);
    for (SVCalledCandidate& c : list) {
        if (!c.split) continue;
        const int64_t d = spanOf(c);
        // A span shorter than len counts as local whatever max_del_span says: with max_del_span
        // 1000, a span of 5000 is still local when len is 6000.
        if (oneContigOpposite(c) && (d < c.len || d < p.max_del_span)) {
            const uint32_t rs = std::min(c.min0, c.min1), re = std::max(c.max0, c.max1);
            // lo and hi cover all members so far, so one wide candidate can pull in later ones.
            // With cluster_pad 100 and hi 5200, a range starting at 5299 passes the first overlap
            // test and one at 5300 does not.
            if (!cur.empty() && c.contig0 == curContig && rs < hi + pad && lo < re + pad) {
                cur.push_back(&c);
                lo = std::min(lo, rs);
                hi = std::max(hi, re);
                continue;
            }
            close();
            cur.push_back(&c);
            curContig = c.contig0;
            lo = rs;
            hi = re;
        } else if (oneContigOpposite(c) && d >= p.max_del_span && d < p.max_del_span_long) {
            if (!cur.empty()) clusters.push_back(std::move(cur));
            cur.clear();
            clusters.push_back({&c});
        } else if (!p.ignore_bnd) {
            // The open cluster is left open here, so a later local candidate can still join it,
            // and this one lands ahead of it in the result.
            clusters.push_back({&c});
        }
    }
    close();
    return clusters;
}

std::vector<CallShard> shardCallClusters(const DiveZadaRE::Param& p, const std::vector<CallGroup>& clusters)
{
    std::vector<CallShard> shards;
    int32_t contig = -1;
    uint32_t start = 0;
    for (const CallGroup& g : clusters) {
        const SVCalledCandidate& first = *g.front();
        // start stays at the first cluster's position and does not move with later ones: with
        // group_shard_size 1000000 and start 2000000, a cluster at 3000000 still joins and one at
        // 3000001 opens a new shard.
        if (shards.empty() || first.contig0 != contig || first.pos0 > start + uint32_t(p.group_shard_size)) {
            shards.emplace_back();
            contig = first.contig0;
            start = first.pos0;
        }
        shards.back().push_back(g);
    }
    return shards;
}

void callCluster(const DiveZadaRE::Param& p, const CallGroup& cluster, int32_t cid, const SingleCaller& single,
                 const RegionCaller& region, std::vector<SVCalledCandidate>& out)
{
    CallGroup local, bnds;
    for (SVCalledCandidate* c : cluster) {
        const int64_t d = spanOf(*c);
        // Tested against max_sv_size here, not the max_del_span of clusterCallCandidates, so a
        // medium deletion that was clustered alone can land in either group.
        const bool isLocal = !c->split || (oneContigOpposite(*c) && (d < c->len || d < p.max_sv_size));
        (isLocal ? local : bnds).push_back(c);
    }
    std::deque<SVCalledCandidate> calls;
    auto take = [&](int32_t rid) {
        for (SVCalledCandidate& c : calls) {
            c.cid = cid;
            c.rid = rid;
            out.push_back(std::move(c));
        }
        calls.clear();
    };
    int32_t r = 0;
    if (local.size() == 1) {
        single(*local.front(), calls);
        take(0);
        r = 1;
    } else if (local.size() > 1) {
        const SVCalledCandidate& first = *local.front();
        uint32_t lo = first.pos0, hi = first.pos0;
        for (const SVCalledCandidate* c : local) {
            lo = std::min({lo, c->min0, c->min1});
            hi = std::max({hi, c->max0, c->max1});
        }
        // Three outcomes: kRegionCalled keeps the joint calls under rid 0, kRegionSkipped leaves
        // the local candidates without calls, and any other value falls back to calling each one
        // alone.
        const int32_t result = region(first.contig0, lo, hi, calls);
        if (result == kRegionCalled) {
            take(0);
            r = 1;
        } else if (result != kRegionSkipped) {
            for (const SVCalledCandidate* c : local) {
                // Drops what the window attempt may have left behind, so that it is not tagged as
                // this candidate's.
                calls.clear();
                single(*c, calls);
                take(r++);
            }
        }
    }
    // rid runs on from the local calls: after three fallback candidates numbered 0 to 2, the first
    // breakend gets 3.
    for (const SVCalledCandidate* c : bnds) {
        calls.clear();
        single(*c, calls);
        take(r++);
    }
}

std::vector<int32_t> debugShardList(const char* text)
{
    std::vector<int32_t> list;
    if (!text) return list;
    const std::string all(text);
    // Runs up to and including from == size, which gives an empty last piece after a trailing
    // comma; empty pieces are skipped, so ",3,,7," yields 3 and 7.
    for (size_t from = 0; from <= all.size();) {
        size_t to = all.find(',', from);
        if (to == std::string::npos) to = all.size();
        const std::string piece = all.substr(from, to - from);
        from = to + 1;
        if (piece.empty()) continue;
        int32_t k = 0;
        if (!parseIntStrict(piece.c_str(), INT32_MIN, INT32_MAX, k))
            throw InvalidArgument(std::string("DiveZadaRE: invalid dbgshard ") + text);
        list.push_back(k);
    }
    return list;
}

SvCaller::SvCaller(const DiveZadaRE::Param& param, thread_coop* pool, FAHandle* reference, ReadCache* reads,
                   HapBamWriter* hapBam, VCFHeader& header, const std::vector<Contig>& contigs,
                   const std::vector<std::string>& samples, std::vector<SVCalledCandidate>& list, std::string output)
    : param_(param), pool_(pool), reference_(reference), reads_(reads), hapBam_(hapBam), header_(header),
      contigs_(contigs), samples_(samples), list_(list), output_(std::move(output))
{
}

// Defined here, where VCFWriter is a complete type, as the header only declares it and unique_ptr
// needs the full type to delete it.
SvCaller::~SvCaller() = default;

void SvCaller::writeHeader()
{
    writer_ = std::make_unique<VCFWriter>("SvCaller");
    writer_->open(output_);
    if (!contigs_.empty()) writer_->getIndex()->setContigs(contigs_);
    header_.setContigs(contigs_, nullptr);
    header_.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header_.addInfo("SVLEN", "A", "Integer", "\"Difference in length between REF and ALT alleles\"");
    header_.addInfo("AF", "A", "Float", "\"Allele Frequency\"");
    header_.addInfo("END", "1", "Integer", "\"End position on CHROM\"");
    if (param_.debug != 0) {
        // Debug records carry these; declared so that readers take the lines as they are.
        header_.addInfo("CID", "1", "Integer", "\"Call cluster: shard times 10000 plus the cluster in the shard\"");
        header_.addInfo("RID", "1", "Integer", "\"Call within its cluster\"");
    }
    for (const std::string& s : samples_) header_.addSample(s);
    header_.addStdFormat("GT");
    header_.addStdFormat("AD");
    header_.addFormat("PID", "1", "String",
                      "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                      "samples) connects records within a phasing group\"");
    header_.addFormat("PGT", "1", "String",
                      "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                      "relation to one another\"");
    writer_->writeHeader(header_);
}

void SvCaller::call()
{
    writeHeader();
    std::fputs("Cluster candidates ...\n", stderr);
    const std::vector<CallGroup> clusters = clusterCallCandidates(param_, list_);
    const std::vector<CallShard> shards = shardCallClusters(param_, clusters);
    std::fprintf(stderr, "Total %d candidates, %d Clusters shards\n", int(list_.size()), int(shards.size()));
    if (param_.debug != 0) {
        for (size_t k = 0; k < shards.size(); ++k) {
            std::fprintf(stderr, "Candiates shard %d contains %d clusters :\n", int(k), int(shards[k].size()));
            for (size_t j = 0; j < shards[k].size(); ++j) {
                std::fprintf(stderr, "Candiates cluster %d-%d contains %d candidates :\n", int(k), int(j),
                             int(shards[k][j].size()));
                printCluster(shards[k][j], contigs_);
            }
        }
    }
    std::fputs("Calling candidates ...\n", stderr);
    std::vector<SVCalledCandidate> calls;
    callShards(shards, calls);
    writeCalls(calls);
    writer_->finishData();
}

void SvCaller::publish()
{
    if (writer_) writer_->publish();
}

namespace {

// Progress lines while the shards are called: at every tenth of the
// candidates and at least once a minute. Standard error only; the outputs
// never depend on it.
class CallProgress {
public:
    explicit CallProgress(const std::vector<CallShard>& shards) : shards_(shards.size()), start_(wallTime())
    {
        for (const CallShard& s : shards)
            for (const CallGroup& g : s) candidates_ += g.size();
        last_ = start_;
    }
    void shardDone(const CallShard& shard)
    {
        size_t n = 0;
        for (const CallGroup& g : shard) n += g.size();
        // Pool tasks can end on several threads at once, so the counts and the decision to print
        // are guarded together; the sum above needs no lock.
        std::lock_guard<std::mutex> lock(mutex_);
        ++doneShards_;
        doneCandidates_ += n;
        const double now = wallTime();
        // Integer tenths: of 250 candidates, 74 done give 2 and 75 give 3. With no candidates at
        // all the value is 10, which avoids a division by zero.
        const size_t tenth = candidates_ ? doneCandidates_ * 10 / candidates_ : 10;
        // Stays silent unless a new tenth is reached, 60 seconds have passed since the last line,
        // or this is the last shard; a jump to tenth 4 prints one line, after which nextTenth_ is
        // 5.
        if (tenth < nextTenth_ && now - last_ < 60 && doneShards_ < shards_) return;
        while (nextTenth_ <= tenth) ++nextTenth_;
        last_ = now;
        std::fprintf(stderr, "Calling candidates: %zu of %zu candidates, %zu of %zu shards, %.0f s\n", doneCandidates_,
                     candidates_, doneShards_, shards_, now - start_);
    }

private:
    std::mutex mutex_;
    size_t shards_ = 0, candidates_ = 0, doneShards_ = 0, doneCandidates_ = 0, nextTenth_ = 1;
    double start_ = 0, last_ = 0;
};

} // namespace

void SvCaller::callShards(const std::vector<CallShard>& shards, std::vector<SVCalledCandidate>& calls)
{
    const size_t n = shards.size();
    CallProgress progress(shards);
    // One slot per shard, so tasks add their cell counts without a lock. SumCells folds them into
    // counts_ when callShards is left, by an exception as well.
    shardCells_.assign(n, {});
    struct SumCells {
        SvCaller& c;
        ~SumCells()
        {
            for (const auto& k : c.shardCells_)
                for (size_t i = 0; i < k.size(); ++i) c.counts_.cells[i] += k[i];
        }
    } sum{*this};
    if (pool_ && pool_->num_threads() > 1) {
        // Sized in advance and not resized while tasks run, since each task writes through a
        // reference to its own element.
        std::vector<std::vector<SVCalledCandidate>> results(n);
        std::vector<std::vector<OwnedBamRecord>> records(hapBam_ ? n : 0);
        std::vector<std::future<void>> futures;
        futures.reserve(n);
        for (size_t k = 0; k < n; ++k)
            futures.push_back(pool_->async([this, k, &shards, &results, &records, &progress] {
                callShard(int32_t(k), shards[k], results[k], hapBam_ ? &records[k] : nullptr);
                progress.shardDone(shards[k]);
            }));
        // The tasks refer to locals of this method, so it must wait for them before it reads or
        // destroys those.
        waitAll(pool_, futures);
        for (size_t k = 0; k < n; ++k) {
            calls.insert(calls.end(), std::make_move_iterator(results[k].begin()),
                         std::make_move_iterator(results[k].end()));
            if (hapBam_)
                for (OwnedBamRecord& r : records[k]) hapBam_->queue(r.release());
        }
        return;
    }
    const std::vector<int32_t> chosen = debugShardList(std::getenv("dbgshard"));
    std::vector<SVCalledCandidate> one;
    std::vector<OwnedBamRecord> records;
    for (size_t k = 0; k < n; ++k) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), int32_t(k)) == chosen.end()) continue;
        if (k > 0 && k % 100 == 0)
            std::fprintf(stderr, "Call candiate shard %d, called %d\n", int(k), int(calls.size()));
        callShard(int32_t(k), shards[k], one, hapBam_ ? &records : nullptr);
        progress.shardDone(shards[k]);
        calls.insert(calls.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
        for (OwnedBamRecord& r : records) hapBam_->queue(r.release());
        // callShard clears its call list but not records; without this, the entries released above
        // would be queued again with the next shard.
        records.clear();
    }
}

void SvCaller::callShard(int32_t k, const CallShard& shard, std::vector<SVCalledCandidate>& out,
                         std::vector<OwnedBamRecord>* records)
{
    // Both are declared before ctx, which is given bare pointers to them, and so outlive it.
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<ReadCache> cache;
    {
        // Tasks clone from the same two objects, so cloning takes turns; fa is made first because
        // the clone of the read cache is given it.
        std::lock_guard<std::mutex> lock(cloning_);
        if (reference_) fa = reference_->clone();
        if (reads_) cache = reads_->clone(fa.get());
    }
    SvCallContext ctx(cache.get(), param_, fa.get());
    ctx.contigs = &contigs_;
    ctx.hapRecords = records;
    // A shard's windows are called in order; the alignments of each
    // window's clips are spread over the pool, so that a few heavy windows
    // do not hold the run.
    if (pool_ && pool_->num_threads() > 1) ctx.pool = pool_;
    out.clear();
    const bool debug = param_.debug != 0;
    const std::time_t t0 = std::time(nullptr);
    if (debug)
        std::fprintf(stderr, "Call sv cluster shard %d (%d) begin, peakmem=%d:\n", k, int(shard.size()), memMiB());
    const SingleCaller single = [&ctx](const SVCandidate& c, std::deque<SVCalledCandidate>& calls) {
        callSingleCanidate(ctx, c, calls);
    };
    const RegionCaller region = [&ctx](int32_t tid, uint32_t s, uint32_t e, std::deque<SVCalledCandidate>& calls) {
        return callRegionBases(ctx, tid, s, e, calls);
    };
    for (size_t j = 0; j < shard.size(); ++j) {
        const int32_t cid = k * 10000 + int32_t(j);
        const CallGroup& cluster = shard[j];
        if (debug)
            std::fprintf(stderr, "Call sv cluster %d (%d) begin, peakmem=%d:\n", cid, int(cluster.size()), memMiB());
        if (param_.debug >= 2) printCluster(cluster, contigs_);
        const uint64_t cells0 = swTally().cells;
        try {
            callCluster(param_, cluster, cid, single, region, out);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Failed to call cluster shard %d cluster %d\n", k, int(j));
            // Rethrown with the shard and cluster number, which the inner message need not name;
            // the first failure ends the shard.
            throw RuntimeError("DiveZadaRE: failed to call cluster shard " + std::to_string(k) + " cluster " +
                               std::to_string(j) + ": " + e.what());
        }
        // Only the largest net size in the cluster picks the bucket: 999 goes to 0, 1000 to 1 and
        // 10000 to 2. The slot is tested because callShard may be called without callShards, and
        // then has none.
        int32_t largest = 0;
        for (const SVCalledCandidate* c : cluster) {
            int32_t net = 0;
            shapeOf(*c, param_.max_sv_size, &net);
            largest = std::max(largest, net);
        }
        if (size_t(k) < shardCells_.size())
            shardCells_[size_t(k)][largest < 1000 ? 0 : largest < 10000 ? 1 : 2] += swTally().cells - cells0;
        // ctx serves the whole shard, so reads held for one cluster are let go before the next.
        ctx.ownedReads.clear();
        if (debug)
            std::fprintf(stderr, "Call sv cluster %d (%d) end, peakmem=%d:\n", cid, int(cluster.size()), memMiB());
    }
    if (debug)
        std::fprintf(stderr, "Call sv cluster shard %d (%d) end, runtime:%.3fs peakmem=%d\n", k, int(shard.size()),
                     std::difftime(std::time(nullptr), t0), memMiB());
}

void SvCaller::writeCalls(std::vector<SVCalledCandidate>& calls)
{
    // Calls arrive in shard and cluster order; sorting brings calls that compare equal together,
    // which the duplicate test below relies on, and stability keeps ties in shard order.
    std::stable_sort(calls.begin(), calls.end(), candidateLess);
    const SvRefReader ref = [this](int32_t tid, uint32_t s, uint32_t e) {
        std::string buf(size_t(e - s), '\0');
        const int n = reference_->read(contigs_.at(size_t(tid)).name, s, e, buf.data());
        // A short read shrinks the text to what was read, and a negative result gives an empty
        // string; a tid outside contigs_ has already thrown from at().
        buf.resize(size_t(std::max(n, 0)));
        return buf;
    };
    const SVCalledCandidate* last = nullptr;
    SvRecordLine line;
    for (const SVCalledCandidate& c : calls) {
        // last points to the last record written, not the last one seen, so a call that was
        // rejected does not hide the next one.
        if (last && sameCall(*last, c)) {
            ++counts_.duplicates;
            continue;
        }
        const SvRecordVerdict v = formatSvRecord(param_, c, contigs_, ref, line);
        // Verdicts other than Written and Malformed drop the call without counting it.
        if (v == SvRecordVerdict::Malformed) ++counts_.malformed;
        if (v != SvRecordVerdict::Written) continue;
        writer_->continueContig(contigs_.at(size_t(c.contig0)).name);
        if (writer_->output()->write(line.text.data(), line.text.size()) != int64_t(line.text.size()))
            throw RuntimeError("SvCaller: failed to write " + output_);
        writer_->indexRecord(line.start, line.end);
        ++counts_.written;
        last = &c;
    }
}
