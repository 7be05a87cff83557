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
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/base/umi.h"
#include "algo/umi/group/BarcodeECC.h"
#include "algo/umi/group/ClusterUmi.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadArena.h"

namespace {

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

// One family's line up to the names: contig, 5' position, label and size.
void appendHead(std::string& out, const char* contig, int64_t five, const std::string& label, size_t size)
{
    char num[24];
    out += contig;
    out += '\t';
    out.append(num, std::to_chars(num, num + sizeof num, five).ptr);
    out += '\t';
    out += label;
    out += '\t';
    out.append(num, std::to_chars(num, num + sizeof num, size).ptr);
    out += '\t';
}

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
    auto contigOf = [&](const Read* r) {
        return r->tid >= 0 && size_t(r->tid) < names.size() ? names[size_t(r->tid)].c_str() : "*";
    };
    for (auto& family : paired) {
        split.clear();
        model.correctPaired(std::move(family), split, nullptr);
        for (const auto& f : split) {
            const Read* first = f.reads[0].first;
            const int64_t five = std::min(fivePrimePos(first, true), fivePrimePos(f.reads[0].second, true));
            appendHead(w.out, contigOf(first), five, f.barcode, f.reads.size());
            for (size_t i = 0; i < f.reads.size(); ++i) {
                if (i) w.out += ',';
                w.out += f.reads[i].first->qname;
            }
            w.out += '\n';
        }
    }
    for (auto& family : single) {
        splitSingle.clear();
        model.correctSingle(std::move(family), splitSingle, nullptr);
        for (const auto& f : splitSingle) {
            const Read* first = f.reads[0];
            appendHead(w.out, contigOf(first), fivePrimePos(first, true), f.barcode, f.reads.size());
            for (size_t i = 0; i < f.reads.size(); ++i) {
                if (i) w.out += ',';
                w.out += f.reads[i]->qname;
            }
            w.out += '\n';
        }
    }
}

// Closed windows are grouped as they come: inline with one thread, else by
// a pool of workers that take them in order while the reader goes on. The
// texts are written in window order; at most a few windows per worker are
// in flight, so memory does not grow with the thread count beyond that.
class Pipeline {
public:
    Pipeline(const Options& opt, FILE* out, const UMIParam& param, const BarcodeECCModelBase& model,
             const std::vector<std::string>& names)
        : opt_(opt), out_(out), param_(param), model_(model), names_(names)
    {
        if (opt.readOnly || opt.threads < 2) return;
        limit_ = size_t(opt.threads) * 2;
        for (int t = 0; t < opt.threads; ++t) workers_.emplace_back([this] { work(); });
    }
    ~Pipeline() { stop(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void submit(Window&& w)
    {
        if (workers_.empty()) {
            if (!opt_.readOnly) {
                groupWindow(w, param_, model_, names_);
                w.reads.clear();
            }
            write(w.out);
            return;
        }
        auto slot = std::make_unique<Slot>();
        slot->window = std::move(w);
        std::unique_lock<std::mutex> lock(mutex_);
        pending_.push_back(slot.get());
        inFlight_.push_back(std::move(slot));
        workAvailable_.notify_one();
        drain(lock, limit_);
    }
    // Writes what is still in flight; rethrows the first window's failure.
    void finish()
    {
        if (workers_.empty()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        drain(lock, 1);
    }
    int64_t families() const { return families_; }

private:
    struct Slot {
        Window window;
        bool done = false;
        std::string error;
    };

    // Writes finished windows from the front; waits while more than
    // keep - 1 are in flight.
    void drain(std::unique_lock<std::mutex>& lock, size_t keep)
    {
        while (!inFlight_.empty()) {
            Slot& front = *inFlight_.front();
            if (!front.done) {
                if (inFlight_.size() < keep) return;
                slotDone_.wait(lock, [&] { return front.done; });
            }
            std::unique_ptr<Slot> slot = std::move(inFlight_.front());
            inFlight_.pop_front();
            if (!slot->error.empty()) throw RuntimeError(slot->error);
            lock.unlock();
            write(slot->window.out);
            slot.reset();
            lock.lock();
        }
    }
    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            workAvailable_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            Slot* slot = pending_.front();
            pending_.pop_front();
            lock.unlock();
            try {
                groupWindow(slot->window, param_, model_, names_);
            } catch (const std::exception& e) {
                slot->error = e.what();
            }
            lock.lock();
            slot->done = true;
            slotDone_.notify_all();
        }
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            pending_.clear();
        }
        workAvailable_.notify_all();
        for (auto& t : workers_) t.join();
        workers_.clear();
    }
    void write(const std::string& text)
    {
        families_ += std::count(text.begin(), text.end(), '\n');
        if (std::fwrite(text.data(), 1, text.size(), out_) != text.size())
            throw RuntimeError("Cannot write the output\n");
    }

    const Options& opt_;
    FILE* out_;
    const UMIParam& param_;
    const BarcodeECCModelBase& model_;
    const std::vector<std::string>& names_;
    size_t limit_ = 0;
    int64_t families_ = 0;
    std::mutex mutex_;
    std::condition_variable workAvailable_, slotDone_;
    std::deque<std::unique_ptr<Slot>> inFlight_; // window order
    std::deque<Slot*> pending_;                  // not yet taken by a worker
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

int run(const Options& opt)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<BAMHandle> in = openBamHandle(opt.input, nullptr, false);
    if (in->readHeader() != 0) throw RuntimeError(in->errorText());
    std::vector<std::string> names;
    if (bam_header_t* h = in->header())
        for (int i = 0; i < h->n_targets; ++i) names.emplace_back(h->target_name[i]);
    // Written under a hidden name and put in place only when complete.
    AtomicOutput atomic;
    FILE* out = stdout;
    if (!opt.output.empty()) {
        atomic = AtomicOutput(opt.output);
        const int fd = atomic.openForWrite();
        out = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (!out) throw RuntimeError("Cannot open file " + opt.output + "\n");
    }

    UMIParam param;
    param.init();
    std::unique_ptr<BarcodeECCModelBase> model;
    if (opt.maxEdit > 0)
        model = std::make_unique<BarcodeECCModelByMatch>(param.umi_tag, opt.maxEdit);
    else
        model = std::make_unique<BarcodeECCModelBase>(param.umi_tag);

    // Open windows by (tid, index); reads of a pair wait here for their mate.
    // The reads are cut from an arena, as the read cache does; the reader
    // thread makes and frees them all.
    ReadArena arena;
    std::map<std::pair<int32_t, int64_t>, Window> open;
    // Keyed by the read's own name; (tid, 5') of each waiting read.
    std::unordered_map<std::string_view, std::unique_ptr<BAMRead>> waiting;
    std::multimap<std::pair<int32_t, int64_t>, const BAMRead*> waitingBy5;
    int64_t records = 0;
    bool initialised = false;
    Pipeline pipeline(opt, out, param, *model, names);

    auto place = [&](int32_t tid, int64_t five, std::unique_ptr<BAMRead> r) {
        Window& w = open[{tid, five / opt.width}];
        w.tid = tid;
        w.index = five / opt.width;
        w.reads.push_back(std::move(r));
    };
    // Windows wholly before the frontier cannot receive another pair.
    auto closeBefore = [&](int32_t tid, int64_t pos) {
        std::pair<int32_t, int64_t> frontier{tid, pos - kReach};
        if (!waitingBy5.empty()) frontier = std::min(frontier, waitingBy5.begin()->first);
        while (!open.empty()) {
            auto it = open.begin();
            const std::pair<int32_t, int64_t> end{it->first.first, (it->first.second + 1) * opt.width};
            if (!(end < frontier)) break;
            pipeline.submit(std::move(it->second));
            open.erase(it);
        }
    };

    bam1_t* b = nullptr;
    int rc;
    while ((rc = in->read(&b)) > 0) {
        ++records;
        std::unique_ptr<BAMRead> r(BAMRead::make(&arena, b, nullptr, 0));
        if (!initialised && !opt.readOnly) {
            model->init(r.get(), "umi_group");
            initialised = true;
        }
        const int32_t tid = r->tid < 0 ? INT32_MAX : r->tid;
        const int64_t five = fivePrimePos(r.get(), true);
        const int64_t pos = r->pos;
        const bool paired = (r->flag & 0x1) && !(r->flag & 0x900);
        if (paired) {
            auto it = waiting.find(std::string_view(r->qname));
            if (it == waiting.end()) {
                waitingBy5.emplace(std::make_pair(tid, five), r.get());
                const std::string_view name(r->qname);
                waiting.emplace(name, std::move(r));
            } else {
                std::unique_ptr<BAMRead> mate = std::move(it->second);
                waiting.erase(it);
                const int32_t mtid = mate->tid < 0 ? INT32_MAX : mate->tid;
                const int64_t mfive = fivePrimePos(mate.get(), true);
                auto range = waitingBy5.equal_range({mtid, mfive});
                for (auto w = range.first; w != range.second; ++w)
                    if (w->second == mate.get()) {
                        waitingBy5.erase(w);
                        break;
                    }
                std::pair<int32_t, int64_t> key = std::min(std::make_pair(tid, five), std::make_pair(mtid, mfive));
                place(key.first, key.second, std::move(mate));
                place(key.first, key.second, std::move(r));
            }
        } else {
            place(tid, five, std::move(r));
        }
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
    for (auto& [key, w] : open) pipeline.submit(std::move(w));
    open.clear();
    pipeline.finish();
    const int64_t families = pipeline.families();
    if (out != stdout) {
        const bool failed = std::ferror(out) != 0;
        if (std::fclose(out) != 0 || failed) throw RuntimeError("Cannot write the output " + opt.output + "\n");
        atomic.commit();
    }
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
        // The input is never the output, by any name.
        keepClosedInputs(true);
        planInput("umi_group IN.bam", opt.input);
        planOutput("umi_group -o", opt.output);
        return run(opt);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
}
