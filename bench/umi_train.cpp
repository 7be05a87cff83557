// Trains the UMI error models from a UMI-ordered BAM (samtools sort -t XR)
// and writes their model files; prints the fitted rates, the objective
// evaluations and the times on standard error.
//
// usage: umi_train IN.bam [-t THREADS] [--mode 1|2|3] [-o PREFIX] [--big-data [--region TEXT]] [--plain]
//   default       the fits per family size through trainFromReadStreams;
//                 PREFIX.base.model and PREFIX.indel.model (default PREFIX: umi_train)
//   --big-data    the big-data models from the same reads: site depths (one
//                 read pass), the choice of deep training sites, the allele
//                 counts of every family at those sites (a second pass) and
//                 the fit of mu; PREFIX.bigdata.base.model and
//                 PREFIX.bigdata.indel.model. --region (text or interval
//                 file) limits the sites, else every contig of the header.
//   --plain       one read pass that only groups the records by UMI (the
//                 yardstick of the passes above)
// Settings such as locus_min_depth: --set KEY=VALUE (any key of the UMI
// consensus options), repeatable; --debug prints the fits' detail lines.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/group/ClusterUmi.h"
#include "algo/umi/model/UmiBigDataModel.h"
#include "algo/umi/model/UmiDepthCount.h"
#include "algo/umi/model/UmiTidIntervals.h"
#include "algo/umi/model/UmiTrainFromReads.h"
#include "algo/umi/model/UmiTraining.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/IntervalList.h"

using namespace UMI_MODEL;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Walks the table by read and family-size column, skipping empty slots. Column 0 stands for size
// 2, hence k + 2; a table with a single row is reported as size 0.
void printRates(const UMIErrorModel& m)
{
    const auto& table = m.mainSet().modelTable;
    for (size_t f = 0; f < table.size(); ++f)
        for (size_t k = 0; k < table[f].size(); ++k) {
            const ErrorModel* c = table[f][k];
            if (!c) continue;
            // Stays -1 when the entry is neither of the two classes tested below.
            double rate = -1;
            if (const auto* b = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(c)) rate = b->rate();
            if (const auto* i = dynamic_cast<const IndelErrorModel*>(c)) rate = i->params()[0];
            std::fprintf(stderr, "%s\tread%zu\tsize %zu\trate %.6g\n", m.name().c_str(), f,
                         table.size() == 1 ? size_t(0) : k + 2, rate);
            if (const auto* i = dynamic_cast<const IndelErrorModel*>(c))
                std::fprintf(stderr, "%s\tread%zu\tsize %zu\tinsertion rate %.6g\textension %.6g\n", m.name().c_str(),
                             f, table.size() == 1 ? size_t(0) : k + 2, i->params()[2], i->params()[1]);
        }
    std::fprintf(stderr, "%s\tevaluations %ld\n", m.name().c_str(), long(m.evaluations()));
}

void printMu(const char* name, const std::vector<double>& mu)
{
    std::fprintf(stderr, "%s\tmu", name);
    for (double v : mu) std::fprintf(stderr, " %.6g", v);
    std::fprintf(stderr, "\n");
}

// The allele tables that accumulation tasks borrow, one task at a time
// each, so that a table needs no lock of its own.
class TableShelf {
public:
    void put(std::unique_ptr<LocusAlleleCount> t)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tables_.push_back(std::move(t));
        }
        // One table came back, so one waiter is enough to wake; it is notified after the lock is
        // released and does not run straight into it.
        ready_.notify_one();
    }
    // Blocks while the shelf is empty, so each table taken must be put back or later tasks may
    // wait forever. The caller owns the table in the meantime and fills it without locking.
    std::unique_ptr<LocusAlleleCount> take()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !tables_.empty(); });
        auto t = std::move(tables_.back());
        tables_.pop_back();
        return t;
    }
    // Every table, once no task holds one.
    std::vector<std::unique_ptr<LocusAlleleCount>> all()
    {
        // Leaves the shelf empty. A table still out with a task would be missing from the merged
        // counts.
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(tables_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::unique_ptr<LocusAlleleCount>> tables_;
};

// Reads kept for one batch of families and the families' data.
struct Batch {
    // Keeps the reads alive, because the datums are built from pointers to them and prepared only
    // later.
    std::vector<UmiGroup> groups;
    // A deque does not move its elements when it grows at the end.
    std::deque<UMIErrorModel::DatumWithReads> data;
    int64_t reads = 0;
};

// Carries the second read pass: addGroup collects families into a batch, accumulate cuts the batch
// into chunks, and accumRange counts each chunk into a table borrowed from the shelf. The caller
// merges the tables once the last batch is done.
struct BigDataTrainer {
    const UMIParam& param;
    const ClusterUmiReads& clusterer;
    thread_coop* pool;
    int32_t flags; // bit value 1 base, 2 indel
    // Both calculators are shared by the running tasks without a lock, so accumLocus has to keep
    // its changing state in the context, datum and table it is given.
    UMIBaseErrorModelByBigData baseCalc;
    UMIIndelErrorModelByBigData indelCalc;
    TableShelf shelf;
    // Changed only in addGroup and never by the pool's tasks, so plain integers do. used counts
    // the reads of the training lists, active those in lists that passed the filter.
    int64_t used = 0, active = 0;

    BigDataTrainer(const UMIParam& p, const ClusterUmiReads& c, thread_coop* pl, int32_t f)
        : param(p), clusterer(c), pool(pl), flags(f), baseCalc(p), indelCalc(p)
    {
    }

    void addGroup(UmiGroup& group, Batch& batch)
    {
        forEachTrainingList(param, clusterer, group, [&](const std::vector<Read*>& list) {
            used += int64_t(list.size());
            // A single read has no partner to disagree with, and an unmapped first read (0x4) has
            // no site to count at. The size is tested first, so list[0] exists. Mapped lists of 3
            // and 1 reads give used 4 and active 3.
            if (list.size() < 2 || (list[0]->flag & 0x4)) return;
            batch.data.emplace_back(&param, list);
            active += int64_t(list.size());
        });
        // Has to come before the group is moved away. It counts the whole group, filtered reads
        // included, since those take up memory too.
        batch.reads += int64_t(group.size());
        batch.groups.push_back(std::move(group));
    }

    // Each chunk prepares only its own datums.
    void accumRange(Batch& batch, size_t first, size_t end)
    {
        // One table serves the whole chunk, so the shelf's lock is taken twice per chunk and not
        // for each family.
        auto table = shelf.take();
        for (size_t i = first; i < end; ++i) {
            UMIErrorModel::DatumWithReads& d = batch.data[i];
            d.prepare();
            // A fresh context per datum, so the number of states set for indels does not carry
            // over to the base counting of the next one.
            ModelContext ctx;
            ctx.columnEnd = d.columns;
            if (flags & 1) baseCalc.accumLocus(&ctx, d, *table);
            if (flags & 2) {
                // Set only after the base counting, which runs with the context's default.
                ctx.states = indelCalc.numStates();
                indelCalc.accumLocus(&ctx, d, *table);
            }
        }
        shelf.put(std::move(table));
    }

    // Chunks of about 2000 reads, on the pool when there is one.
    void accumulate(Batch& batch)
    {
        std::vector<std::pair<size_t, size_t>> chunks;
        size_t first = 0;
        int64_t sum = 0;
        for (size_t i = 0; i < batch.data.size(); ++i) {
            sum += batch.data[i].size();
            // The datum that reaches the limit still belongs to the chunk. Sizes 1500, 700 and 900
            // give the range [0, 2) with 2200 reads, and the last datum becomes the remainder [2,
            // 3).
            if (sum >= 2000) {
                chunks.emplace_back(first, i + 1);
                first = i + 1;
                sum = 0;
            }
        }
        if (first < batch.data.size()) chunks.emplace_back(first, batch.data.size());
        if (!pool) {
            for (const auto& [a, b] : chunks) accumRange(batch, a, b);
            return;
        }
        std::vector<std::future<void>> futures;
        for (const auto& [a, b] : chunks)
            futures.push_back(pool->async([this, &batch, a = a, b = b] { accumRange(batch, a, b); }));
        pool->run(0);
        // The tasks hold a reference to the batch, so they must be finished before this returns
        // and the caller replaces it. get() also passes on an exception thrown by a task.
        for (auto& f : futures) f.get();
    }
};

struct Options {
    std::string input, prefix = "umi_train", region;
    // mode is a set of bits, as in BigDataTrainer::flags: 1 base, 2 indel, 3 both.
    int threads = 1, mode = 3;
    bool bigData = false, plain = false;
    int debug = 0;
    std::vector<std::pair<std::string, std::string>> settings;
};

int plainPass(const Options& o, const UMIParam& param)
{
    UmiFileSource source(o.input);
    int64_t reads = 0, groups = 0;
    const auto t0 = Clock::now();
    readUmiGroups(param, {&source}, [&](UmiGroup& g) {
        reads += int64_t(g.size());
        ++groups;
        return true;
    });
    std::fprintf(stderr, "plain pass\treads %ld\tgroups %ld\twall %.3f s\n", long(reads), long(groups), secondsSince(t0));
    return 0;
}

// The contigs are listed in header order, so that an index in the list equals the tid of the
// records. Without training intervals each contig is taken from 0 to its full length.
std::vector<TidInterval> trainingIntervals(const UMIParam& param, const bam_header_t* h)
{
    std::vector<Contig> contigs;
    for (int32_t i = 0; i < h->n_targets; ++i) contigs.push_back({h->target_name[i], 0, h->target_len[i]});
    if (param.training_intervals) return *makeTidIntervals(param.training_region, *param.training_intervals, contigs);
    std::vector<TidInterval> all;
    for (int32_t i = 0; i < h->n_targets; ++i) all.push_back({i, 0, h->target_len[i]});
    return all;
}

// Reads the file twice: once for the depths that choose the sites, once for the allele counts at
// those sites. The mu fits then work on the merged counts alone. A model that cannot be trained is
// reported and not saved, but the return value is still 0.
int bigData(const Options& o, const UMIParam& param, thread_coop* pool)
{
    const int32_t flags = o.mode & 3;
    std::vector<TidInterval> intervals;
    auto depth = [&] {
        UmiFileSource source(o.input);
        // Also fills the outer intervals, from which the allele tables are built later, so that
        // both kinds of table cover the same regions.
        intervals = trainingIntervals(param, source.header());
        auto d = std::make_unique<LocusDepthCount>(intervals, param.err_model_mode);
        while (const bam1_t* b = source.nextRecord())
            if (!(b->flag & 0x4)) d->addRecord(b);
        return d;
    };
    auto t0 = Clock::now();
    auto depthTable = depth();
    const double depthSecs = secondsSince(t0);
    std::fprintf(stderr, "site counting pass\twall %.3f s\n", depthSecs);

    t0 = Clock::now();
    SiteMask mask;
    depthTable->selectSites(mask, param.locus_max_sites, param.locus_min_depth, param.locus_max_delta);
    // One table per pool thread and one for the calling thread, which enters the pool in
    // accumulate. Without a pool a single table does.
    const int tables = pool ? int(pool->num_threads()) + 1 : 1;
    ClusterUmiReadsByCoord clusterer(&param);
    BigDataTrainer trainer(param, clusterer, pool, flags);
    for (int i = 0; i < tables; ++i) {
        auto t = std::make_unique<LocusAlleleCount>(intervals);
        // Each table is prepared from the same mask and thus has the same sites, which the merge
        // at the end relies on.
        depthTable->prepareSites(mask, t.get());
        trainer.shelf.put(std::move(t));
    }
    // The depths are no longer needed once the sites are set; freeing them makes room for the
    // second pass.
    depthTable.reset();
    const double selectSecs = secondsSince(t0);

    t0 = Clock::now();
    {
        UmiFileSource source(o.input);
        Batch batch;
        readUmiGroups(param, {&source}, [&](UmiGroup& g) {
            trainer.addGroup(g, batch);
            // Limits the reads held in memory. accumulate returns only when its tasks are done, so
            // the batch can be replaced at once.
            if (batch.reads >= 100000) {
                trainer.accumulate(batch);
                batch = Batch();
            }
            return true;
        });
        // Counts the last batch, which is usually below the limit and may be empty.
        trainer.accumulate(batch);
    }
    // Counters are integers: the merged table does not depend on which task
    // filled which table.
    auto all = trainer.shelf.all();
    // There is at least one table, so all[0] exists. The others are added to it, which is why the
    // loop starts at 1.
    auto merged = std::move(all[0]);
    for (size_t i = 1; i < all.size(); ++i) {
        accumulateCounts(merged->duplexCounters, all[i]->duplexCounters);
        *merged += *all[i];
    }
    all.clear();
    const double accumSecs = secondsSince(t0);
    std::fprintf(stderr, "Training used %ld reads, active %ld reads\n", long(trainer.used), long(trainer.active));
    std::fprintf(stderr, "site selection\twall %.3f s\nallele counting pass\twall %.3f s\n", selectSecs, accumSecs);

    t0 = Clock::now();
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    if (flags & 1) {
        base = std::make_unique<UMIBaseErrorModelByBigData>(param);
        if (!base->train(*merged)) base.reset();
    }
    if (flags & 2) {
        indel = std::make_unique<UMIIndelErrorModelByBigData>(param);
        if (!indel->train(*merged)) {
            indel.reset();
            // Second try for the indel model: a new object starts from the mu factors of the base
            // model. This is why the base model is fitted first, and why there is no second try
            // when it was not requested or its fit failed.
            if (base) {
                indel = std::make_unique<UMIIndelErrorModelByBigData>(param);
                indel->borrowedFactors = base->mu;
                std::fprintf(stderr, "Borrowed the mu factors from base error model to create indel error model.\n");
                if (!indel->train(*merged)) indel.reset();
            }
        }
    }
    std::fprintf(stderr, "mu fits\twall %.6f s\n", secondsSince(t0));
    if (base) {
        printMu(base->name().c_str(), base->mu);
        base->save(o.prefix + ".bigdata.base.model");
    } else {
        std::fprintf(stderr, "UMIBaseErrorModelByBigData\tnot trained\n");
    }
    if (indel) {
        printMu(indel->name().c_str(), indel->mu);
        indel->save(o.prefix + ".bigdata.indel.model");
    } else {
        std::fprintf(stderr, "UMIIndelErrorModelByBigData\tnot trained\n");
    }
    return 0;
}

int familyFits(const Options& o, const UMIParam& param, thread_coop* pool)
{
    ClusterUmiReadsByCoord clusterer(&param);
    UmiFileSource source(o.input);
    std::unique_ptr<UMIErrorModel> base, indel;
    const auto t0 = Clock::now();
    trainFromReadStreams(param, clusterer, base, indel, o.mode, {&source}, pool);
    std::fprintf(stderr, "threads %d wall %.3f s\n", o.threads, secondsSince(t0));
    // Both pointers start out empty, so a model that was not made is neither printed nor saved.
    if (base) {
        printRates(*base);
        base->save(o.prefix + ".base.model");
    }
    if (indel) {
        printRates(*indel);
        indel->save(o.prefix + ".indel.model");
    }
    return 0;
}

// Accepts only text that is a number to its last character: "12x" and the empty string fail.
// Values too large for long are clamped by strtol and then fail the range test. out keeps its old
// value on failure.
bool parseInt(const char* text, int lo, int hi, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: umi_train IN.bam [-t THREADS] [--mode 1|2|3] [-o PREFIX] [--big-data [--region TEXT]] "
                        "[--plain] [--set KEY=VALUE]... [--debug]\n";
    if (argc < 2) {
        std::fprintf(stderr, "%s", usage);
        return 1;
    }
    Options o;
    o.input = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches none of the branches and ends as an
        // unknown argument.
        const bool hasValue = i + 1 < argc;
        if (a == "-t" && hasValue) {
            if (!parseInt(argv[++i], 1, 256, o.threads)) {
                std::fprintf(stderr, "-t wants 1..256, not %s\n", argv[i]);
                return 1;
            }
        } else if (a == "--mode" && hasValue) {
            if (!parseInt(argv[++i], 1, 3, o.mode)) {
                std::fprintf(stderr, "--mode wants 1, 2 or 3, not %s\n", argv[i]);
                return 1;
            }
        } else if (a == "-o" && hasValue) {
            o.prefix = argv[++i];
        } else if (a == "--region" && hasValue) {
            o.region = argv[++i];
        } else if (a == "--set" && hasValue) {
            const std::string kv = argv[++i];
            // Splits at the first '=', so the value may contain more of them: a=b=c sets a to
            // "b=c". An empty key is refused.
            const size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "--set wants KEY=VALUE, not %s\n", kv.c_str());
                return 1;
            }
            o.settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--big-data") {
            o.bigData = true;
        } else if (a == "--debug") {
            o.debug = 1;
        } else if (a == "--plain") {
            o.plain = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), usage);
            return 1;
        }
    }
    try {
        UMIParam param;
        for (const auto& [k, v] : o.settings)
            if (!param.setOption(k.c_str(), v.c_str())) return 1;
        if (!o.region.empty() && !param.setOption("training_region", o.region.c_str())) return 1;
        param.err_model_debug = o.debug;
        // Runs after the options are applied, so it sees their final values.
        param.init();
        if (o.plain) return plainPass(o, param);
        thread_coop pool;
        // The calling thread counts as one of the threads: -t 4 adds three to the pool and bigData
        // prepares four tables. With -t 1 the pool stays empty and p is null, so the work runs in
        // the calling thread.
        for (int i = 1; i < o.threads; ++i) pool.add_thread([] {});
        thread_coop* p = o.threads > 1 ? &pool : nullptr;
        int rc = 0;
        try {
            rc = o.bigData ? bigData(o, param, p) : familyFits(o, param, p);
        } catch (...) {
            // The pool's threads are joined on the failure path too, before the pool is destroyed;
            // the outer handler then prints the message.
            pool.join();
            throw;
        }
        pool.join();
        return rc;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
}
