// Training counts of the score pass: per window of reads, the deep runs of
// positions become training sites, and the window's UMI families add their
// allele evidence at those sites. Large windows are split into pool tasks
// that fill private tables and add them into the shared ones under one
// mutex, so the sums do not depend on the task order.

#include "algo/dedup/UmiContext.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include "algo/umi/base/umi.h"
#include "algo/umi/group/BarcodeECC.h"
#include "algo/umi/model/UmiBigDataModel.h"
#include "algo/umi/model/UmiTraining.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

using UMI_MODEL::AlleleCount;
using UMI_MODEL::DepthCount;
using UMI_MODEL::LocusAlleleCount;
using UMI_MODEL::LocusDepthCount;
using UMI_MODEL::TidInterval;
using UMI_MODEL::UMIErrorModel;

namespace {

constexpr size_t kReadsPerTask = 2000;

// The training quality floor is taken per fixed block of the contig, so a
// site's floor does not depend on where the windows are cut. A block and
// its reads lie within the reads the score pass holds for any window that
// touches it (readahead 600 ahead, as far again behind).
constexpr int64_t kQualityBlock = 500;

// Histogram of base qualities by quality byte.
using QualityHistogram = std::array<int64_t, 256>;

struct LocusEnvironment {
    std::optional<int32_t> minDepth; // unset: the default of the context
    int32_t combineOverlap = 0;
    LocusEnvironment() { load(); }
    void load()
    {
        const char* d = std::getenv("model_locus_min_depth");
        minDepth = d ? std::optional<int32_t>(std::atoi(d)) : std::nullopt;
        const char* c = std::getenv("model_combine_overlap");
        combineOverlap = c ? std::atoi(c) : 0;
    }
};

LocusEnvironment& locusEnvironment()
{
    static LocusEnvironment env;
    return env;
}

// The quality blocks [first, first + count) of a window and their histograms.
struct QualityBlocks {
    int64_t first = 0;
    std::vector<QualityHistogram> hist;
    void add(const Read* r)
    {
        if (!r->quals || !r->hasQualities() || r->end <= r->pos) return;
        const int64_t lo = std::max<int64_t>(first, r->pos / kQualityBlock);
        const int64_t hi = std::min<int64_t>(first + int64_t(hist.size()), (int64_t(r->end) - 1) / kQualityBlock + 1);
        for (int64_t b = lo; b < hi; ++b) {
            QualityHistogram& h = hist[size_t(b - first)];
            for (int32_t k = 0; k < r->l_qseq; ++k) h[uint8_t(r->quals[k])] += 1;
        }
    }
    void operator+=(const QualityBlocks& o)
    {
        for (size_t b = 0; b < hist.size(); ++b)
            for (size_t q = 0; q < hist[b].size(); ++q) hist[b][q] += o.hist[b][q];
    }
};

// Of reads [first, last): the depth counts of those near the window (near
// tells), the qualities of all in the blocks they reach; with a mutex into
// private tables first, added into the shared ones at the end.
void collectDepthChunk(const std::vector<Read*>& reads, size_t first, size_t last,
                       const std::function<bool(const Read*)>& near, LocusDepthCount& depth, QualityBlocks& blocks,
                       std::mutex* mutex)
{
    std::optional<LocusDepthCount> own;
    std::optional<QualityBlocks> ownBlocks;
    if (mutex) {
        // The shared table changes only under the mutex: copy its shape there.
        {
            std::lock_guard<std::mutex> lock(*mutex);
            own.emplace(depth);
        }
        own->reset();
        ownBlocks.emplace();
        ownBlocks->first = blocks.first;
        ownBlocks->hist.assign(blocks.hist.size(), QualityHistogram{});
    }
    LocusDepthCount& target = own ? *own : depth;
    QualityBlocks& hist = ownBlocks ? *ownBlocks : blocks;
    for (size_t i = first; i < last; ++i) {
        Read* r = reads[i];
        if (near(r)) target.addRead(r);
        hist.add(r);
    }
    if (!mutex) return;
    std::lock_guard<std::mutex> lock(*mutex);
    depth += *own;
    blocks += *ownBlocks;
}

// Index of the first largest of n counts; 0 when there are none.
int32_t firstLargest(const int32_t* v, int32_t n)
{
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// The quality below which the lowest tenth of the window's bases lie:
// the highest q such that more than rint(0.9 T) qualities are q or higher.
int32_t trainingQualityThreshold(const QualityHistogram& qd)
{
    int64_t total = 0;
    for (int64_t c : qd) total += c;
    int64_t rest = int64_t(std::rint(0.9 * double(total)));
    for (int32_t q = 255; q >= 0; --q) {
        if (qd[size_t(q)] == 0) continue;
        rest -= qd[size_t(q)];
        if (rest < 0) return q;
    }
    return -1;
}

// Narrows a prepared datum to the reads of one strand (with their clips)
// for the life of the object; the layout stays the whole family's.
class StrandView {
public:
    StrandView(UMIErrorModel::DatumWithReads& d, const std::vector<size_t>& members) : d_(d)
    {
        reads_.swap(d.reads);
        clips_.swap(d.clips);
        for (size_t i : members) {
            d.reads.push_back(reads_[i]);
            d.clips.push_back(i < clips_.size() ? clips_[i] : UMI_MODEL::ReadClips::value_type{0, 0});
        }
    }
    ~StrandView()
    {
        d_.reads.swap(reads_);
        d_.clips.swap(clips_);
    }
    StrandView(const StrandView&) = delete;
    StrandView& operator=(const StrandView&) = delete;

private:
    UMIErrorModel::DatumWithReads& d_;
    std::vector<Read*> reads_;
    UMI_MODEL::ReadClips clips_;
};

struct Calculators {
    const UMI_MODEL::UMIBaseErrorModelByBigData* base;
    const UMI_MODEL::UMIIndelErrorModelByBigData* indel;
};

// Adds the evidence of data [first, last) to target; with a mutex through a
// private table over the same sites, added in under the mutex at the end.
void accumLocusChunk(const UMIParam& param, const Calculators& calc, const BarcodeECCModelBase* barcode,
                     std::vector<UMIErrorModel::DatumWithReads>& data, size_t first, size_t last,
                     LocusAlleleCount& table, std::mutex* mutex)
{
    std::optional<LocusAlleleCount> own;
    if (mutex) {
        // The shared table changes only under the mutex: copy its sites there.
        {
            std::lock_guard<std::mutex> lock(*mutex);
            own.emplace(table);
        }
        own->reset();
    }
    LocusAlleleCount& target = own ? *own : table;
    const bool splitStrands = barcode && barcode->mode() == 1;
    std::vector<size_t> strand[2];
    for (size_t k = first; k < last; ++k) {
        UMIErrorModel::DatumWithReads& d = data[k];
        d.prepare();
        bool duplex = false;
        if (splitStrands) {
            strand[0].clear();
            strand[1].clear();
            for (size_t i = 0; i < d.reads.size(); ++i) {
                const int32_t digit =
                    bam_get_tag_digit(static_cast<const BAMRead*>(d.reads[i]), param.umi_tag.c_str());
                if (digit == 0 || digit == 1) strand[digit].push_back(i);
            }
            if (strand[0].empty() && strand[1].empty()) continue;
            duplex = !strand[0].empty() && !strand[1].empty();
        }
        auto add = [&](auto* model) {
            UMI_MODEL::ModelContext ctx;
            ctx.columnEnd = d.columns;
            ctx.states = model->numStates();
            if (!duplex) {
                model->accumLocus(&ctx, d, target);
                return;
            }
            // The first strand's lists are kept by the table and compared
            // with the second's.
            target.duplex = 1;
            for (const auto& members : strand) {
                const StrandView view(d, members);
                model->accumLocus(&ctx, d, target);
            }
            target.duplex = 0;
        };
        if ((param.err_model_mode & 1) && calc.base) add(calc.base);
        if ((param.err_model_mode & 2) && calc.indel) add(calc.indel);
    }
    if (!mutex) return;
    std::lock_guard<std::mutex> lock(*mutex);
    UMI_MODEL::accumulateCounts(table.duplexCounters, own->duplexCounters);
    table += *own;
}

// Runs tasks on the pool and waits for them in submission order, helping
// the pool before each wait; the first failure is raised after all ended.
void runInOrder(thread_coop* pool, const std::vector<std::function<void()>>& tasks)
{
    std::vector<std::future<void>> futures;
    futures.reserve(tasks.size());
    for (const auto& t : tasks) futures.push_back(pool->async(t));
    waitAll(pool, futures);
}

bool mapped(const Read* r) { return !(r->flag & 0x4); }

} // namespace

void reloadLocusCountEnvironment() { locusEnvironment().load(); }

std::unique_ptr<LocusAlleleCount> UmiContext::collectLocusCounts(int64_t start, int64_t end,
                                                                const std::vector<Read*>& reads, thread_coop* pool)
{
    const int64_t border = barcodeModel ? 49 : 9;
    const int64_t margin = barcodeModel ? 50 : 10;
    const int32_t minDepth = locusEnvironment().minDepth.value_or(barcodeModel ? 1000 : 600);
    const int64_t wStart = std::max<int64_t>(0, start - border);
    int64_t wEnd = end + border;

    const Read* firstNear = nullptr;
    int64_t nearCount = 0;
    for (const Read* r : reads)
        if (r->pos < wEnd && r->end > wStart) {
            if (!firstNear) firstNear = r;
            ++nearCount;
        }
    if (nearCount == 0 || nearCount < minDepth) return nullptr;

    // The interval is built from the read's own contig index: going through
    // region text would misread contig names holding ':' or '-'.
    const int32_t tid = firstNear->tid;
    if (tid < 0) return nullptr;
    if (header && size_t(tid) < header->contigs.size() && header->contigs[size_t(tid)].length > 0)
        wEnd = std::min<int64_t>(wEnd, int64_t(header->contigs[size_t(tid)].length));
    if (wEnd <= wStart) return nullptr;
    const std::vector<TidInterval> window{{tid, uint32_t(wStart), uint32_t(wEnd)}};
    LocusDepthCount depth(window, param.err_model_mode & 3);
    const std::function<bool(const Read*)> near = [&](const Read* r) { return r->pos < wEnd && r->end > wStart; };
    QualityBlocks blocks;
    blocks.first = start / kQualityBlock;
    blocks.hist.assign(size_t((end - 1) / kQualityBlock + 1 - blocks.first), QualityHistogram{});
    if (pool && reads.size() > kReadsPerTask) {
        std::mutex mutex;
        std::vector<std::function<void()>> tasks;
        for (size_t first = 0; first < reads.size(); first += kReadsPerTask) {
            const size_t last = std::min(reads.size(), first + kReadsPerTask);
            tasks.push_back([&, first, last] { collectDepthChunk(reads, first, last, near, depth, blocks, &mutex); });
        }
        runInOrder(pool, tasks);
    } else {
        collectDepthChunk(reads, 0, reads.size(), near, depth, blocks, nullptr);
    }

    // Runs of deep positions at least `margin` long, clipped to the window.
    std::vector<TidInterval> training;
    const auto& sites = depth.intervals().begin()->second;
    auto closeRun = [&](int64_t runStart, int64_t runEnd) {
        if (runEnd - runStart < margin) return;
        const int64_t s = std::max(runStart, start), e = std::min(runEnd, end);
        if (s < e) training.push_back({tid, uint32_t(s), uint32_t(e)});
    };
    int64_t runStart = -1;
    for (size_t j = 0; j < sites.size(); ++j) {
        const DepthCount& d = sites[j];
        int64_t sum = 0;
        for (int32_t b = 0; b < std::clamp(d.baseSize, 0, 4); ++b) sum += d.base[b];
        const int64_t pos = wStart + int64_t(j);
        if (sum >= minDepth) {
            if (runStart < 0) runStart = pos;
        } else if (runStart >= 0) {
            closeRun(runStart, pos);
            runStart = -1;
        }
    }
    if (runStart >= 0) closeRun(runStart, wStart + int64_t(sites.size()));
    if (training.empty()) return nullptr;

    // Each block's floor: the quality below which the lowest tenth of the
    // bases of its reads lie, but at least 25. The calculators filter at the
    // lowest floor of the window, the sites at their own.
    std::vector<int32_t> floors(blocks.hist.size());
    for (size_t b = 0; b < floors.size(); ++b) floors[b] = std::max(trainingQualityThreshold(blocks.hist[b]), 25);
    int32_t lowest = INT32_MAX;
    auto table = std::make_unique<LocusAlleleCount>(training);
    for (auto& [iv, alleles] : table->intervals())
        for (size_t j = 0; j < alleles.size(); ++j) {
            const DepthCount& d = sites[size_t(iv.start - uint32_t(wStart)) + j];
            AlleleCount& a = alleles[j];
            a.base.minQual = floors[size_t((int64_t(iv.start) + int64_t(j)) / kQualityBlock - blocks.first)];
            lowest = std::min(lowest, a.base.minQual);
            a.base.major = d.baseSize <= 1 ? 0 : firstLargest(d.base, std::min(d.baseSize, 4));
            a.base.cells.assign(UMI_MODEL::kAlleleCells, UMI_MODEL::AlleleBaseCell{});
            if (param.err_model_mode & 2) {
                a.indel.major = firstLargest(d.indel, std::clamp(d.indelSize, 0, 5));
                a.indel.cells.assign(UMI_MODEL::kAlleleCells, 0);
            }
        }
    param.err_model_train_min_base_qual = lowest;
    return table;
}

void UmiContext::accumLocus(const std::vector<PairedReadCluster>& pairs, const std::vector<SingleReadCluster>& singles,
                            thread_coop* pool)
{
    if (!alleleCount) return;
    std::vector<PairedReadCluster> pairFamilies;
    std::vector<SingleReadCluster> singleFamilies;
    for (const PairedReadCluster& f : pairs) {
        if (f.reads.size() < 2) continue;
        if (barcodeModel)
            barcodeModel->correctPaired(f, pairFamilies, nullptr);
        else
            pairFamilies.push_back(f);
    }
    for (const SingleReadCluster& f : singles) {
        if (f.reads.size() < 2) continue;
        if (barcodeModel)
            barcodeModel->correctSingle(f, singleFamilies, nullptr);
        else
            singleFamilies.push_back(f);
    }

    const bool combine = locusEnvironment().combineOverlap != 0;
    std::vector<UMIErrorModel::DatumWithReads> data;
    size_t totalReads = 0;
    auto addDatum = [&](std::vector<Read*>&& reads) {
        totalReads += reads.size();
        data.emplace_back(&param, std::move(reads));
    };
    for (const PairedReadCluster& f : pairFamilies) {
        bool overlap = false;
        for (const auto& [a, b] : f.reads)
            if (a && b && readsOverlap(static_cast<const BAMRead*>(a), static_cast<const BAMRead*>(b))) {
                overlap = true;
                break;
            }
        if (overlap && combine) {
            if (f.reads.size() < 2) continue;
            std::vector<Read*> all;
            for (const auto& [a, b] : f.reads) {
                if (a) all.push_back(a);
                if (b) all.push_back(b);
            }
            addDatum(std::move(all));
            continue;
        }
        std::vector<Read*> first, second;
        for (const auto& [a, b] : f.reads) {
            if (a) first.push_back(a);
            if (b) second.push_back(b);
        }
        if (first.size() >= 2 && mapped(first[0])) addDatum(std::move(first));
        if (second.size() >= 2 && mapped(second[0])) addDatum(std::move(second));
    }
    for (const SingleReadCluster& f : singleFamilies)
        if (f.reads.size() >= 2 && mapped(f.reads[0])) addDatum(std::vector<Read*>(f.reads));
    if (data.empty()) return;

    // The calculators read the training quality threshold of param as it is now.
    const UMI_MODEL::UMIBaseErrorModelByBigData baseCalc(param);
    const UMI_MODEL::UMIIndelErrorModelByBigData indelCalc(param);
    const Calculators calc{&baseCalc, &indelCalc};
    LocusAlleleCount& table = *alleleCount;
    const BarcodeECCModelBase* barcode = barcodeModel.get();
    if (pool && totalReads > kReadsPerTask) {
        std::mutex mutex;
        std::vector<std::function<void()>> tasks;
        size_t first = 0, running = 0;
        for (size_t k = 0; k < data.size(); ++k) {
            running += data[k].reads.size();
            if (running < kReadsPerTask && k + 1 < data.size()) continue;
            const size_t last = k + 1;
            tasks.push_back([&, first, last] {
                accumLocusChunk(param, calc, barcode, data, first, last, table, &mutex);
            });
            first = last;
            running = 0;
        }
        runInOrder(pool, tasks);
    } else {
        accumLocusChunk(param, calc, barcode, data, 0, data.size(), table, nullptr);
    }
}

void UmiContext::loadTrainingPrepData(const std::vector<TidInterval>& intervals, const std::string& path)
{
    auto depth = std::make_unique<LocusDepthCount>(intervals, param.err_model_mode & 3);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw RuntimeError(format_message("%s: Failed to open file %s for read: %s\n", name.c_str(), path.c_str(),
                                          std::strerror(errno)));
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    auto readArray = [&](int32_t* values, int32_t size) {
        if (size <= 0 || std::fread(values, sizeof(int32_t), size_t(size), f) != size_t(size))
            throw RuntimeError(
                format_message("%s: Failed to load umi_training_prep_data file %s\n", name.c_str(), path.c_str()));
    };
    for (auto& [iv, sites] : depth->intervals())
        for (DepthCount& d : sites) {
            readArray(d.base, std::clamp(d.baseSize, 0, 4));
            readArray(d.indel, std::clamp(d.indelSize, 0, 5));
        }
    auto table = std::make_unique<LocusAlleleCount>(intervals);
    UMI_MODEL::SiteMask mask;
    depth->selectSites(mask, 1000000, 1000, 1.0);
    depth->prepareSites(mask, table.get());
    depthCount = std::move(depth);
    alleleCount = std::move(table);
}
