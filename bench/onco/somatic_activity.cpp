// Where a tumour-normal assembly caller becomes active: runs its engines over
// every contig of a somatic set (bench/onco/make_somatic_set.sh) in shards of
// SHARD bases and exec windows of WINDOW bases, on THREADS threads (one
// engine and one read source each, shards taken in turn), and prints each
// region piece handed to the region driver as "contig start end" (0-based,
// half-open) in shard order, then "# callable N" (VUdizivodava2) and
// "# activity CPU seconds".
//
//   bench_somatic_activity [--caller NAME] [-t THREADS] DATA [SHARD [WINDOW]] [-- caller options...]
//
// NAME is VUdizivodava2 (the default) or ZIdizodivova. Options after "--"
// go to the caller (--tumor_sample TUMOR --normal_sample NORMAL are always
// given).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <map>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/vudizivodava2/VUdizivodava2.h"
#include "algo/onco/zidizodivova/ZIdizodivova.h"
#include "base/Timer.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

// words becomes the caller's argument list: its name first, then the sample names, the options
// after "--", and the output path last.
struct Run {
    std::string data;
    uint32_t shardSize = 1000000, window = 10000;
    int threads = 1;
    std::vector<std::string> words;
};

// Cuts the contigs into shards, lets the threads claim them, then merges the results on the
// calling thread once every worker has joined.
template <class Caller>
int runCaller(const Run& run)
{
    FAHandle ref((run.data + "/ref.fa").c_str());
    DriverSettings s;
    s.inputs = {run.data + "/tumor.bam", run.data + "/normal.bam"};
    std::unique_ptr<ReadSource> reads = ReadCacheSource::open(s);
    AlgoContext ctx;
    ctx.reference = &ref;
    ctx.reads = reads.get();
    // The caller takes writable char pointers, so the words are copied and args points into the
    // copies. words must not be resized while args is in use. The closing null mirrors argv and is
    // left out of the count.
    std::vector<std::string> words = run.words;
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    Caller algo(ctx, static_cast<int>(words.size()), args.data());
    algo.init();

    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ref.getContigs(contigs, byName);
    // One shard and what its worker leaves for the merge. contig points into contigs, so that
    // vector must stay unchanged from here on.
    struct Piece {
        const Contig* contig;
        uint32_t from, to;
        std::string regions; // what the engine handed on
        Algo::Result* result = nullptr;
    };
    std::vector<Piece> shards;
    // With the default size a contig of 2,500,000 bases gives [0, 1000000), [1000000, 2000000) and
    // [2000000, 2500000). A contig of length 0 gives no shard.
    for (const Contig& c : contigs)
        for (uint32_t from = 0; from < c.length; from += run.shardSize)
            shards.push_back(Piece{&c, from, std::min<uint32_t>(c.length, from + run.shardSize), {}, nullptr});

    // Each fetch of next yields a different index, so a shard has one worker and its Piece needs
    // no lock. Likewise each thread writes only its own slot of errors.
    std::atomic<size_t> next{0};
    std::vector<std::string> errors(static_cast<size_t>(run.threads));
    auto walk = [&](int t) {
        try {
            std::unique_ptr<FAHandle> tref = ref.clone();
            std::unique_ptr<ReadSource> treads = reads->clone(tref.get());
            AlgoContext ectx = ctx;
            ectx.reference = tref.get();
            ectx.reads = treads.get();
            std::unique_ptr<typename Caller::Engine> engine(static_cast<typename Caller::Engine*>(algo.newEngine(ectx)));
            std::string* out = nullptr;
            // The hook is set once per engine but captures out by reference, so it writes to
            // whichever shard out points at. out must be set before the engine runs.
            engine->regionHook = [&](const Locus& l) {
                *out += std::string(l.contig) + "\t" + std::to_string(l.start) + "\t" + std::to_string(l.end) + "\n";
            };
            ReadCache* cache = readCacheOf(ectx);
            for (size_t i; (i = next++) < shards.size();) {
                Piece& p = shards[i];
                out = &p.regions;
                ectx.contig = cache->setContig(p.contig->name);
                ectx.shard = Shard{p.contig->name, p.from, p.to, 0, 0, nullptr};
                engine->begin();
                for (uint32_t w = p.from; w < p.to; w += run.window) {
                    const uint32_t e = std::min<uint32_t>(p.to, w + run.window);
                    // Reads are loaded from the engine's own start, which may differ from w, to
                    // 1000 bases past the window, clipped to the contig end. The sum is 64-bit so
                    // that it cannot wrap near the top of the 32-bit range.
                    cache->fill(engine->start, std::min<uint64_t>(p.contig->length, uint64_t(e) + 1000));
                    engine->exec(w, e);
                }
                // done() runs with reads loaded through the contig's end, not just 1000 bases past
                // the last window.
                cache->fill(engine->start, p.contig->length);
                p.result = engine->done();
            }
        } catch (const std::exception& e) {
            errors[static_cast<size_t>(t)] = e.what();
            // Makes the other workers stop after the shard they are on. An exception leaving a
            // thread would end the process, so its text is kept and thrown again after the join.
            next = shards.size();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < run.threads; ++t) pool.emplace_back(walk, t);
    for (std::thread& t : pool) t.join();
    for (const std::string& e : errors)
        if (!e.empty()) throw std::runtime_error(e);

    uint64_t callable = 0;
    // Goes by shard index, so output and merge order don't depend on which thread finished first.
    // callable is read before merge() is given the result.
    for (Piece& p : shards) {
        std::fputs(p.regions.c_str(), stdout);
        if constexpr (std::is_same_v<Caller, VUdizivodava2>)
            callable += static_cast<typename Caller::Result*>(p.result)->callable;
        algo.merge(Shard{p.contig->name, p.from, p.to, 0, 0, nullptr}, p.result);
    }
    algo.finish();
    const Timer* t = getTimer((algo.name + " activity").c_str());
    if constexpr (std::is_same_v<Caller, VUdizivodava2>)
        std::printf("# callable %llu\n", static_cast<unsigned long long>(callable));
    // The timer's user and system times are added and divided by 1e6 to print seconds.
    std::printf("# activity %.3f\n", double(t->user + t->sys) / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Run run;
    std::string caller = "VUdizivodava2";
    int i = 1;
    // Options are taken in pairs, so "-t 4 DATA" moves i from 1 to 3, where DATA is read. A thread
    // count below 1, or text that atoi reads as 0, becomes 1.
    for (; i + 1 < argc && argv[i][0] == '-' && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (std::strcmp(argv[i], "--caller") == 0)
            caller = argv[i + 1];
        else if (std::strcmp(argv[i], "-t") == 0)
            run.threads = std::max(1, std::atoi(argv[i + 1]));
        else
            break;
    }
    if (i >= argc || (caller != "VUdizivodava2" && caller != "ZIdizodivova")) {
        std::fprintf(stderr,
                     "usage: %s [--caller VUdizivodava2|ZIdizodivova] [-t THREADS] DATA [SHARD [WINDOW]] "
                     "[-- caller options...]\n",
                     argv[0]);
        return 2;
    }
    run.data = argv[i++];
    if (i < argc && std::string(argv[i]) != "--") run.shardSize = static_cast<uint32_t>(std::atol(argv[i++]));
    if (i < argc && std::string(argv[i]) != "--") run.window = static_cast<uint32_t>(std::atol(argv[i++]));
    run.words = {caller, "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    if (i < argc && std::string(argv[i]) == "--")
        for (++i; i < argc; ++i) run.words.emplace_back(argv[i]);
    // mkdtemp fills in the X's in place. The caller's output goes into this directory, which is
    // removed at the end even when the run throws.
    char tmpl[] = "/tmp/somatic_activity_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    run.words.push_back(std::string(tmpl) + "/out.vcf.gz");
    int status = 0;
    try {
        status = caller == "ZIdizodivova" ? runCaller<ZIdizodivova>(run) : runCaller<VUdizivodava2>(run);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::system((std::string("rm -rf ") + tmpl).c_str());
    return status;
}
