/*
 * Turns families of reads that share a UMI tag into per-site allele counts and trains the base and
 * indel error models from the sum. collectTable lends a fixed set of count tables through a queue;
 * in each region's collection task makeData turns families into training data and accumulate adds
 * these to whichever tables are free. After the last region the tables are merged into one, which
 * trainModels hands to the models. Training data hold plain pointers to reads that their batch
 * owns, so the batch must outlive them.
 */
#include "algo/umi/model/UmiBigDataBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <span>

#include "algo/umi/base/umi.h"
#include "algo/umi/group/ClusterUmi.h"
#include "algo/umi/model/UmiDepthCount.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/readstream.h"

namespace UMI_MODEL {

namespace {

// Reads per accumulation chunk: large enough to pay for a pool task, small
// enough to balance the tables.
constexpr int64_t kAccumChunkReads = 2000;

// Unset or empty gives the fallback. The whole text must be a number from 1 to 2147483647: "0",
// "-5" and "12k" all throw, the last because parsing stops at the "k".
int32_t envInt(const char* name, int32_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long x = std::strtol(v, &end, 10);
    if (*end || x <= 0 || x > 2147483647L)
        throw InvalidArgument(format_message("Invalid value of %s: %s\n", name, v));
    return int32_t(x);
}

int32_t modelCombineOverlap()
{
    // Read once, at the first call; later changes of the variable have no effect. Text that is not
    // a number counts as 0, which leaves combining off.
    static const int32_t v = [] {
        const char* s = std::getenv("model_combine_overlap");
        return s ? std::atoi(s) : 0;
    }();
    return v;
}

// Bytes of one table, for the debug line.
int64_t tableBytes(const LocusAlleleCount& t)
{
    int64_t bytes = int64_t(sizeof(LocusAlleleCount));
    // Counts elements in use, not vector capacity, and leaves out the map nodes, the lookup index
    // and the stored duplex lists, so the total is a lower estimate.
    for (const auto& [iv, sites] : t.intervals()) {
        bytes += int64_t(sizeof(iv)) + int64_t(sites.size() * sizeof(AlleleCount));
        for (const AlleleCount& s : sites)
            bytes += int64_t(s.base.cells.size() * sizeof(AlleleBaseCell) + s.indel.cells.size() * sizeof(int32_t));
    }
    return bytes;
}

// Takes the reads by value so that a caller can move a list it is done with or pass a copy of one
// it will reuse. The datum keeps the address of param, which must therefore outlive the data.
void addDatum(const UMIParam& param, std::vector<Read*> reads, UmiTrainingData* data, int64_t& active)
{
    active += int64_t(reads.size());
    data->push_back(std::make_unique<UMIErrorModel::DatumWithReads>(&param, std::move(reads)));
}

} // namespace

int32_t umiReadChunkSize()
{
    static const int32_t v = envInt("umi_read_chunk_size", 268435456);
    return v;
}

// ---- build ------------------------------------------------------------------------------------

std::unique_ptr<LocusAlleleCount> UMIErrorModelBigDataBuilder::collectTable(
    const UMIParam& param, const ClusterUmiReads* cluster, int32_t flags, const std::vector<Region>& regions,
    const std::vector<TidInterval>& intervals, LocusDepthCount* depth, thread_coop* pool)
{
    // The number of tables: one per pool thread, and one when there is no pool.
    const int32_t T = pool ? std::max<int32_t>(int32_t(pool->num_threads()), 1) : 1;
    TableQueue queue(TableQueue::kUnbounded);
    SiteMask mask;
    if (depth) depth->selectSites(mask, param.locus_max_sites, param.locus_min_depth, param.locus_max_delta);
    std::vector<std::unique_ptr<LocusAlleleCount>> tables;
    for (int32_t i = 0; i < T; ++i) {
        tables.push_back(std::make_unique<LocusAlleleCount>(intervals));
        // Each table is prepared from the same mask, so the selected sites and their major states
        // agree when the tables are added up. Without depth the sites keep major -1.
        if (depth) depth->prepareSites(mask, tables.back().get());
        // The queue only lends plain pointers; ownership stays in tables until the merge.
        queue.push(tables.back().get());
    }
    // The family order of every region reader.
    setBamTagOrder(param.umi_tag.c_str());

    std::atomic<int64_t> used{0}, active{0};
    if (pool && !regions.empty()) {
        // Threads are split evenly between regions, at least one each: 16 threads over 5 regions
        // give 3, 4 threads over 10 regions give 0, raised to 1.
        const int32_t threads = std::max<int32_t>(T / int32_t(regions.size()), 1);
        std::vector<std::future<void>> futures;
        for (const Region& r : regions)
            futures.push_back(pool->async([&, threads, r] {
                collectRegion(param, cluster, flags, r, &queue, pool, threads, used, active);
            }));
        // The tasks refer to this function's queue and counters, so they must finish before the
        // merge starts.
        waitAll(pool, futures);
    } else {
        UMIErrorModelBigDataBuilder b(param);
        for (const Region& r : regions) b.collect(cluster, flags, r, &queue, nullptr, 1, used, active);
    }

    // Every table is back in the queue once every region has finished.
    queue.push(nullptr);
    std::unique_ptr<LocusAlleleCount> merged;
    int64_t bytes = 0;
    // The null pushed above ends the loop; without it the last pop would wait for a table that
    // never comes.
    while (LocusAlleleCount* t = queue.pop()) {
        bytes += tableBytes(*t);
        // The first table popped becomes the sum, which saves allocating another. Its ownership
        // moves out of tables; the rest are freed with the vector on return.
        if (!merged) {
            for (auto& owned : tables)
                if (owned.get() == t) merged = std::move(owned);
            continue;
        }
        // Added separately because the table's += belongs to the base class and sums only the
        // per-site records.
        accumulateCounts(merged->duplexCounters, t->duplexCounters);
        *merged += *t;
    }
    if (param.debug) std::fprintf(stderr, "total ac mem %ldMB\n", long(bytes >> 20));
    std::fprintf(stderr, "Training used %ld reads, active %ld reads\n", long(used.load()), long(active.load()));
    return merged;
}

// The base model is trained first because the indel model may need its factors. Each out pointer
// is set only after a successful training, so null tells the caller that the model was not
// requested or failed.
void UMIErrorModelBigDataBuilder::trainModels(const UMIParam& param, int32_t flags, const LocusAlleleCount& table,
                                              std::unique_ptr<UMIBaseErrorModelByBigData>& baseOut,
                                              std::unique_ptr<UMIIndelErrorModelByBigData>& indelOut)
{
    baseOut.reset();
    indelOut.reset();
    if (flags & kBase) {
        if (param.debug > 1) table.dump(stderr, nullptr);
        auto m = std::make_unique<UMIBaseErrorModelByBigData>(param);
        if (m->train(table)) baseOut = std::move(m);
    }
    if (flags & kIndel) {
        if (param.debug > 1) table.dump(stderr, nullptr);
        auto m = std::make_unique<UMIIndelErrorModelByBigData>(param);
        bool trained = m->train(table);
        // A second attempt needs a base model trained in this same call; with kIndel alone a
        // failed first attempt is final.
        if (!trained && baseOut) {
            m->borrowedFactors = baseOut->mu;
            std::fprintf(stderr, "Borrowed the mu factors from base error model to create indel error model.\n");
            trained = m->train(table);
            // The borrowed factors are scaled by the indel rate estimate; a
            // rate that is not a positive number leaves no usable model.
            if (!trained)
                std::fprintf(stderr, "Failed to train the indel error model: no positive indel rate estimate to "
                                     "scale the borrowed factors\n");
        }
        if (trained) indelOut = std::move(m);
    }
}

void UMIErrorModelBigDataBuilder::build(const UMIParam& param, const ClusterUmiReads* cluster,
                                        std::unique_ptr<UMIBaseErrorModelByBigData>& baseOut,
                                        std::unique_ptr<UMIIndelErrorModelByBigData>& indelOut, int32_t flags,
                                        const std::vector<Region>& regions, const std::vector<TidInterval>& intervals,
                                        LocusDepthCount* depth, thread_coop* pool)
{
    // Cleared before collection as well, so an exception there does not leave the caller with
    // models of an earlier run.
    baseOut.reset();
    indelOut.reset();
    std::unique_ptr<LocusAlleleCount> merged = collectTable(param, cluster, flags, regions, intervals, depth, pool);
    if (merged) trainModels(param, flags, *merged, baseOut, indelOut);
}

// ---- one region -------------------------------------------------------------------------------

void collectRegion(const UMIParam& param, const ClusterUmiReads* cluster, int32_t flags,
                   const UMIErrorModelBigDataBuilder::Region& region, UMIErrorModelBigDataBuilder::TableQueue* queue,
                   thread_coop* pool, int32_t threads, std::atomic<int64_t>& used, std::atomic<int64_t>& active)
{
    // A builder of its own for each task: collect sets and clears the member tmpLocusACQueue, so
    // regions running at once on one builder would clear each other's queue.
    UMIErrorModelBigDataBuilder b(param);
    b.collect(cluster, flags, region, queue, pool, threads, used, active);
}

void UMIErrorModelBigDataBuilder::collect(const ClusterUmiReads* cluster, int32_t flags, const Region& region,
                                          TableQueue* queue, thread_coop* pool, int32_t threads,
                                          std::atomic<int64_t>& used, std::atomic<int64_t>& active)
{
    // Resets the member however collect is left, by exception too. Declared first, it is destroyed
    // last, after the task that uses the queue.
    struct Clear {
        TableQueue*& q;
        ~Clear() { q = nullptr; }
    } clear{tmpLocusACQueue};
    tmpLocusACQueue = queue;
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    // These models stay untrained and serve only as calculators of counts. A kind that was not
    // asked for stays null and accumulate skips it.
    if (flags & kBase) base = std::make_unique<UMIBaseErrorModelByBigData>(param);
    if (flags & kIndel) indel = std::make_unique<UMIIndelErrorModelByBigData>(param);
    // Families are formed on whole tags; duplex strands are told apart by
    // their last digit when the data are made.
    UMIParam copy = param;
    // The sign is forced negative whatever it was: 2 and -2 both become -2, and 0 stays 0.
    if (copy.duplex != 0) copy.duplex = -std::abs(copy.duplex);
    // collectTable has already set this order before any region starts; the test serves callers
    // that use collect directly.
    if (std::string(bamTagOrder()) != copy.umi_tag.substr(0, 2)) setBamTagOrder(copy.umi_tag.c_str());
    // The stream reads on the task's own reader thread: read-ahead tasks on
    // the shared pool could wait forever while every pool thread runs a
    // region task that waits for this reader.
    auto* stream = new MultiChunkStream(region.path, region.offsets, nullptr);
    // The callbacks hold references to copy, base and indel, and the data point to copy as their
    // settings, so all three are declared before the task and outlive it.
    UmiCollectLocusACTask task(
        &copy, stream, umiReadChunkSize(), threads,
        [&](UmiFamilyList* batch, UmiTrainingData* data) { makeData(copy, cluster, batch, data, used, active); },
        [&](UmiFamilyList* batch, UmiTrainingData* data) { accumulate(base.get(), indel.get(), batch, data, pool); });
    task.run();
}

// ---- the two steps of the collection task -----------------------------------------------------

void UMIErrorModelBigDataBuilder::makeData(const UMIParam& param, const ClusterUmiReads* cluster,
                                           UmiFamilyList* batch, UmiTrainingData* data, std::atomic<int64_t>& used,
                                           std::atomic<int64_t>& active)
{
    const char tag[2] = {param.umi_tag[0], param.umi_tag.size() > 1 ? param.umi_tag[1] : '\0'};
    const bool combine = modelCombineOverlap() != 0;
    // Counted locally and added to the shared atomics once per batch, which keeps the loops free
    // of contention.
    int64_t nUsed = 0, nActive = 0;
    std::vector<Read*> reads, firsts, seconds;
    std::vector<PairedReadCluster> paired;
    std::vector<SingleReadCluster> single;
    for (UmiFamily& group : *batch) {
        // Also guards the access to the first read in the duplex test below.
        if (group.reads.empty()) continue;
        // With duplex on, a family whose tag digit is 2 is skipped and counted as neither used nor
        // active. Its first read speaks for all, since families are formed on whole tags.
        if (param.duplex != 0 && bam_get_tag_digit(group.reads[0].get(), tag) == 2) continue;
        reads.clear();
        for (auto& r : group.reads) reads.push_back(r.get());
        cluster->cluster(std::span<Read*>(reads), paired, single);
        for (const PairedReadCluster& f : paired) {
            bool overlaps = false;
            firsts.clear();
            seconds.clear();
            // Either mate of a pair may be null. One overlapping pair marks the whole family as
            // overlapping.
            for (const auto& [a, b] : f.reads) {
                if (a && b && readsOverlap(a, b)) overlaps = true;
                // Sides are chosen by the SAM flag 0x80, second read of a pair, not by the
                // position within the pair.
                for (Read* r : {a, b})
                    if (r) ((r->flag & 0x80) ? seconds : firsts).push_back(r);
            }
            nUsed += int64_t(firsts.size() + seconds.size());
            // Both mates go into one datum: three complete pairs give one of 6 reads instead of
            // two of 3. A lone pair is dropped, since its two reads come from one fragment and
            // show no repeat observation.
            if (overlaps && combine) {
                if (f.reads.size() < 2) continue;
                std::vector<Read*> all;
                for (const auto& [a, b] : f.reads)
                    for (Read* r : {a, b})
                        if (r) all.push_back(r);
                addDatum(param, std::move(all), data, nActive);
                continue;
            }
            // Each side stands alone and needs two reads; flag 0x4, unmapped, is tested on its
            // first read only. Two pairs with one second mate absent give firsts 2 and seconds 1:
            // 3 reads used, 2 active. The list is copied because firsts and seconds are refilled
            // for the next family.
            for (std::vector<Read*>* side : {&firsts, &seconds})
                if (side->size() >= 2 && !((*side)[0]->flag & 0x4)) addDatum(param, *side, data, nActive);
        }
        for (const SingleReadCluster& f : single) {
            nUsed += int64_t(f.reads.size());
            if (f.reads.size() >= 2) addDatum(param, f.reads, data, nActive);
        }
    }
    used += nUsed;
    active += nActive;
}

void UMIErrorModelBigDataBuilder::accumulate(const UMIBaseErrorModelByBigData* base,
                                             const UMIIndelErrorModelByBigData* indel, UmiFamilyList* batch,
                                             UmiTrainingData* data, thread_coop* pool)
{
    // The models take turns over the same data. run returns only when its chunks are done, so
    // nothing reads the data once they are cleared below.
    for (const UMIErrorModel* m : {static_cast<const UMIErrorModel*>(base), static_cast<const UMIErrorModel*>(indel)}) {
        if (!m) continue;
        BigDataAccumFunc f;
        f.model = m;
        f.pool = pool;
        f.queue = tmpLocusACQueue;
        f.run(*data);
    }
    // Data first, then the batch: the data point to reads that the batch owns.
    data->clear();
    batch->clear();
}

// ---- accumulation -----------------------------------------------------------------------------

void UMIErrorModelBigDataBuilder::BigDataAccumFunc::run(const UmiTrainingData& d)
{
    data = &d;
    std::vector<std::pair<int32_t, int32_t>> chunks;
    int64_t sum = 0;
    int32_t first = 0;
    // A chunk closes at the datum that brings it to 2000 reads, and a datum is never split. Sizes
    // 1500, 600, 300 give [0, 2) with 2100 reads, and the rest, [2, 3), is added after the loop.
    for (int32_t i = 0; i < int32_t(d.size()); ++i) {
        sum += d[size_t(i)]->size();
        if (sum >= kAccumChunkReads) {
            chunks.emplace_back(first, i + 1);
            first = i + 1;
            sum = 0;
        }
    }
    if (first < int32_t(d.size())) chunks.emplace_back(first, int32_t(d.size()));
    if (!pool) {
        for (const auto& [a, b] : chunks) accumOne(a, b);
        return;
    }
    std::vector<std::future<void>> futures;
    for (const auto& [a, b] : chunks) futures.push_back(pool->async([this, a, b] { accumOne(a, b); }));
    // The tasks use this object and the caller's data, so run must not return before they end.
    waitAll(pool, futures);
}

void UMIErrorModelBigDataBuilder::BigDataAccumFunc::accumOne(int32_t first, int32_t end)
{
    PEL_CHECK(queue != nullptr, "tmpLocusACQueue");
    // Popping gives this call sole use of the table, so counts and the lookup hint need no lock. A
    // table that was not given back would be absent from the final merge.
    LocusAlleleCount* t = queue->pop();
    PEL_CHECK(t != nullptr, "tmpLocusACQueue");
    // The table goes back even when a datum fails.
    struct GiveBack {
        TableQueue* q;
        LocusAlleleCount* t;
        ~GiveBack() { q->push(t); }
    } giveBack{queue, t};
    // The model's actual type decides which counts are added; the cast that does not fit gives
    // null.
    const auto* baseCalc = dynamic_cast<const UMIBaseErrorModelByBigData*>(model);
    const auto* indelCalc = dynamic_cast<const UMIIndelErrorModelByBigData*>(model);
    for (int32_t i = first; i < end; ++i) {
        const auto* d = dynamic_cast<const UMIErrorModel::DatumWithReads*>((*data)[size_t(i)].get());
        if (!d) continue;
        // A prepared copy: the layout is needed only for this call.
        UMIErrorModel::DatumWithReads copy(d->settings, d->reads);
        // Must come before columns is read for the context below. The layout is freed with the
        // copy after each datum, so memory does not grow with the chunk.
        copy.prepare();
        ModelContext ctx(nullptr);
        ctx.states = model->numStates();
        ctx.columnEnd = copy.columns;
        if (baseCalc) baseCalc->accumLocus(&ctx, copy, *t);
        if (indelCalc) indelCalc->accumLocus(&ctx, copy, *t);
    }
}

} // namespace UMI_MODEL
