// Groups a coordinate-sorted, UMI-tagged BAM into UMI families: read pairs
// are collected into windows by the lower 5' position of the pair, each
// closed window is grouped by coordinates and split by UMI with barcode
// correction, and one line per family is printed, windows in order:
//
//   contig <TAB> lower 5' <TAB> label <TAB> pairs <TAB> first-read names (comma-separated)
//
// The output does not depend on the thread count. With --read-only the
// program reads and windows the reads the same way but groups nothing: the
// plain read pass the grouping is timed against. Times go to standard error.
//
// usage: umi_group IN.bam [-t THREADS] [--max-edit N] [--window W] [--read-only] [-o OUT]
//        umi_group --model-table     (times the build of one base model's pair table)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "algo/umi/BarcodeECC.h"
#include "algo/umi/ClusterUmi.h"
#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiErrorModel.h"
#include "algo/umi/umi.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/Read.h"

namespace {

// One worker at a time fills a window: groupWindow reads its reads and writes only its own out, so
// windows of a batch can be grouped side by side and printed later in order. The window owns its
// reads, and they are freed when the batch is cleared.
struct Window {
    int32_t tid = 0;
    int64_t index = 0; // lower 5' / width
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::string out;
};

struct Options {
    std::string input;
    std::string output;
    int threads = 1;
    int maxEdit = 1;
    int64_t width = 2000;
    bool readOnly = false;
};

// Reads can reach this far before the 5' position of their pair.
constexpr int64_t kReach = 2000;

// Raw pointers into the window's reads go through two steps: clustering by coordinates into paired
// and single families, then the barcode model splitting each of those by UMI. Lines are appended
// to w.out rather than printed, because several threads may run this at once. param, model and
// names are shared between them and are only read here.
void groupWindow(Window& w, const UMIParam& param, const BarcodeECCModelBase& model,
                 const std::vector<std::string>& names)
{
    std::vector<Read*> reads;
    reads.reserve(w.reads.size());
    for (auto& r : w.reads) reads.push_back(r.get());
    ClusterUmiReadsByCoord grouping(&param);
    std::vector<PairedReadCluster> paired, split;
    std::vector<SingleReadCluster> single, splitSingle;
    grouping.cluster(reads, paired, single);
    char buf[256];
    for (const auto& family : paired) {
        // The vector is reused from family to family; emptying it keeps the previous family's
        // parts from being printed again.
        split.clear();
        model.correctPaired(family, split, nullptr);
        for (const auto& f : split) {
            const Read* first = f.reads[0].first;
            const int64_t five = std::min(fivePrimePos(first, true), fivePrimePos(f.reads[0].second, true));
            // A read without a contig, or with a tid beyond the header's list, prints "*" instead
            // of indexing names out of range.
            const char* contig = first->tid >= 0 && size_t(first->tid) < names.size() ? names[size_t(first->tid)].c_str() : "*";
            std::snprintf(buf, sizeof buf, "%s\t%lld\t%s\t%zu\t", contig, (long long)five, f.barcode.c_str(),
                          f.reads.size());
            w.out += buf;
            // The name list grows with the family, so it is appended straight to out and does not
            // pass through the fixed-size buf.
            for (size_t i = 0; i < f.reads.size(); ++i) {
                if (i) w.out += ',';
                w.out += f.reads[i].first->qname;
            }
            w.out += '\n';
        }
    }
    for (const auto& family : single) {
        splitSingle.clear();
        model.correctSingle(family, splitSingle, nullptr);
        for (const auto& f : splitSingle) {
            const Read* first = f.reads[0];
            const char* contig = first->tid >= 0 && size_t(first->tid) < names.size() ? names[size_t(first->tid)].c_str() : "*";
            std::snprintf(buf, sizeof buf, "%s\t%lld\t%s\t%zu\t", contig, (long long)fivePrimePos(first, true),
                          f.barcode.c_str(), f.reads.size());
            w.out += buf;
            for (size_t i = 0; i < f.reads.size(); ++i) {
                if (i) w.out += ',';
                w.out += f.reads[i]->qname;
            }
            w.out += '\n';
        }
    }
}

int run(const Options& opt)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<BAMHandle> in = openBamHandle(opt.input, nullptr, false);
    if (in->readHeader() != 0) throw RuntimeError(in->errorText());
    std::vector<std::string> names;
    if (bam_header_t* h = in->header())
        for (int i = 0; i < h->n_targets; ++i) names.emplace_back(h->target_name[i]);
    FILE* out = opt.output.empty() ? stdout : std::fopen(opt.output.c_str(), "w");
    if (!out) throw RuntimeError("Cannot open file " + opt.output + "\n");

    UMIParam param;
    param.init();
    std::unique_ptr<BarcodeECCModelBase> model;
    // An edit limit of 0 or less selects the plain base class; a positive one selects the matching
    // model with that limit.
    if (opt.maxEdit > 0)
        model = std::make_unique<BarcodeECCModelByMatch>(param.umi_tag, opt.maxEdit);
    else
        model = std::make_unique<BarcodeECCModelBase>(param.umi_tag);

    // Open windows by (tid, index); reads of a pair wait here for their mate.
    std::map<std::pair<int32_t, int64_t>, Window> open;
    // Holds the first read seen of each pair, by name. Each entry has a twin in waitingBy5, and
    // the two must be added and removed together.
    std::unordered_map<std::string, std::unique_ptr<BAMRead>> waiting;
    // Ordered so that begin() is the lowest position still waiting, which closeBefore needs. A
    // multimap, since several waiting reads may share one 5' position.
    std::multimap<std::pair<int32_t, int64_t>, std::string> waitingBy5; // (tid, 5') of a waiting read
    std::deque<Window> ready;
    int64_t records = 0, families = 0;
    bool initialised = false;

    // Creates the window on first use. With a width of 2000, a 5' position of 4500 goes to index
    // 2, which covers 4000 to 5999.
    auto place = [&](int32_t tid, int64_t five, std::unique_ptr<BAMRead> r) {
        Window& w = open[{tid, five / opt.width}];
        w.tid = tid;
        w.index = five / opt.width;
        w.reads.push_back(std::move(r));
    };
    // Groups and prints the closed windows in batches, so that threads are not started for each
    // window. With 8 threads a batch waits for 32 windows unless all is set. In read-only mode out
    // stays empty and the windows are simply dropped.
    auto flushReady = [&](bool all) {
        if (ready.empty() || (!all && ready.size() < size_t(opt.threads) * 4)) return;
        if (!opt.readOnly) {
            std::atomic<size_t> next{0};
            std::mutex failedLock;
            std::string failed;
            auto work = [&] {
                try {
                    // The shared counter hands each window to exactly one worker, whichever is
                    // free next, so a crowded window does not hold up the others.
                    for (size_t i; (i = next.fetch_add(1)) < ready.size();)
                        groupWindow(ready[i], param, *model, names);
                } catch (const Exception& e) {
                    std::lock_guard<std::mutex> lock(failedLock);
                    if (failed.empty()) failed = e.what();
                    // Moving the counter to the end stops the other workers from taking further
                    // windows; those already begun are finished.
                    next = ready.size();
                }
            };
            std::vector<std::thread> pool;
            // Starts at 1 because the calling thread does its share through work() below.
            for (int t = 1; t < opt.threads; ++t) pool.emplace_back(work);
            work();
            for (auto& t : pool) t.join();
            // Read without the lock, which is fine once the threads are joined. Throwing here
            // means nothing of a failed batch is printed.
            if (!failed.empty()) throw RuntimeError(failed);
        }
        for (auto& w : ready) {
            // Each family ends in one newline, so counting newlines counts families.
            families += std::count(w.out.begin(), w.out.end(), '\n');
            if (std::fwrite(w.out.data(), 1, w.out.size(), out) != w.out.size())
                throw RuntimeError("Cannot write the output\n");
        }
        ready.clear();
    };
    // Windows wholly before the frontier cannot receive another pair.
    auto closeBefore = [&](int32_t tid, int64_t pos) {
        std::pair<int32_t, int64_t> frontier{tid, pos - kReach};
        // A waiting read may still pull its pair into its own window, so the frontier may not pass
        // the lowest one. A read whose mate lies far away therefore keeps later windows open, and
        // in memory, until the mate arrives.
        if (!waitingBy5.empty()) frontier = std::min(frontier, waitingBy5.begin()->first);
        while (!open.empty()) {
            auto it = open.begin();
            const std::pair<int32_t, int64_t> end{it->first.first, (it->first.second + 1) * opt.width};
            // Pairs compare by tid first, so moving to a new contig releases the windows of
            // earlier ones. On one contig with width 2000 and nothing waiting, window 2 ends at
            // 6000 and closes once pos reaches 8001. The map is sorted, so the first window that
            // must stay open ends the search.
            if (!(end < frontier)) break;
            ready.push_back(std::move(it->second));
            open.erase(it);
        }
        flushReady(false);
    };

    bam1_t* b = nullptr;
    int rc;
    while ((rc = in->read(&b)) > 0) {
        ++records;
        auto r = std::make_unique<BAMRead>(b, nullptr, 0);
        // The model is set up from the first record, before any window can be grouped. Read-only
        // runs never use it.
        if (!initialised && !opt.readOnly) {
            model->init(r.get(), "umi_group");
            initialised = true;
        }
        // Reads without a contig come last in a coordinate-sorted file; the largest tid gives them
        // the same place in the window order.
        const int32_t tid = r->tid < 0 ? INT32_MAX : r->tid;
        const int64_t five = fivePrimePos(r.get(), true);
        const int64_t pos = r->pos;
        // Secondary (0x100) and supplementary (0x800) records share the name of their primary read
        // and would be mistaken for its mate, so they are placed as single reads.
        const bool paired = (r->flag & 0x1) && !(r->flag & 0x900);
        if (paired) {
            const std::string name = r->qname;
            auto it = waiting.find(name);
            if (it == waiting.end()) {
                waitingBy5.emplace(std::make_pair(tid, five), name);
                waiting.emplace(name, std::move(r));
            } else {
                // The read is moved out before the erase, which would otherwise destroy it.
                std::unique_ptr<BAMRead> mate = std::move(it->second);
                waiting.erase(it);
                const int32_t mtid = mate->tid < 0 ? INT32_MAX : mate->tid;
                const int64_t mfive = fivePrimePos(mate.get(), true);
                // Recomputing the mate's key finds the entries made at the same position; the name
                // picks the right one. An entry left behind would hold the frontier back for the
                // rest of the run.
                auto range = waitingBy5.equal_range({mtid, mfive});
                for (auto w = range.first; w != range.second; ++w)
                    if (w->second == name) {
                        waitingBy5.erase(w);
                        break;
                    }
                // Both reads get the lower key, so they share a window: 5' positions 4900 and 6100
                // on one contig both go to index 2 at width 2000.
                std::pair<int32_t, int64_t> key = std::min(std::make_pair(tid, five), std::make_pair(mtid, mfive));
                place(key.first, key.second, std::move(mate));
                place(key.first, key.second, std::move(r));
            }
        } else {
            place(tid, five, std::move(r));
        }
        // Looking for closable windows once per 1024 records keeps its cost low; windows only stay
        // open a little longer.
        if ((records & 1023) == 0) closeBefore(tid, pos);
    }
    bam_destroy(b);
    if (rc < 0) throw RuntimeError(in->errorText());
    // Reads whose mate never came are grouped as single reads.
    for (auto& [name, r] : waiting) {
        const int32_t tid = r->tid < 0 ? INT32_MAX : r->tid;
        place(tid, fivePrimePos(r.get(), true), std::move(r));
    }
    waiting.clear();
    // The map's order carries on from the windows already in ready, so the output stays in window
    // order.
    for (auto& [key, w] : open) ready.push_back(std::move(w));
    open.clear();
    flushReady(true);
    // Closing writes out what is still buffered, so a full disk may show only here.
    if (out != stdout && std::fclose(out) != 0) throw RuntimeError("Cannot close the output\n");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "umi_group: %lld records, %lld families, %.3f s (%s, %d threads)\n", (long long)records,
                 (long long)families, s, opt.readOnly ? "read only" : "grouped", opt.threads);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the option's value, so the loop does not take the value for another
        // argument.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "umi_group: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-t")
            opt.threads = std::max(1, std::atoi(value()));
        else if (a == "--max-edit")
            opt.maxEdit = std::atoi(value());
        else if (a == "--window")
            opt.width = std::max(1000, std::atoi(value()));
        else if (a == "--read-only")
            opt.readOnly = true;
        else if (a == "-o")
            opt.output = value();
        else if (a == "--model-table") {
            const auto t0 = std::chrono::steady_clock::now();
            UMI_MODEL::SimpleBaseErrorModelWithLookupTable m;
            m.init(0, true, 1e-4);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("base model with its pair table: %.3f s (check %.6g)\n", s, m.lookup(1, 30, 2, 20)[3]);
            return 0;
        }
        else if (opt.input.empty())
            opt.input = a;
        else {
            std::fprintf(stderr, "usage: umi_group IN.bam [-t N] [--max-edit N] [--window W] [--read-only] [-o OUT]\n");
            return 2;
        }
    }
    if (opt.input.empty()) {
        std::fprintf(stderr, "usage: umi_group IN.bam [-t N] [--max-edit N] [--window W] [--read-only] [-o OUT]\n");
        return 2;
    }
    try {
        return run(opt);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
}
