/*
 * An opener turns text inputs into one shared table of read starts, each FakeReadSource walks that
 * table with its own cursor, and two counting algos sum reads per shard, one from the fake source
 * and one from a read cache. An engine's count runs from begin() through exec() or exec_no_coor()
 * to done(), which passes it on as a heap CountResult. merge() takes ownership of that result,
 * logs it in mergedShards() and adds it to the total that summary() reports. install() must run
 * before text inputs are opened, as it registers the opener.
 */
#include "TestAlgos.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "algo/core/DriverSettings.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"

// Finds the contig by name and rewinds the cursor, so a contig can be walked again. An unknown
// name leaves contig_ at -1, which turns fill() into a no-op and makes countStarting() return 0.
// taken_ is kept because it runs across contigs.
void FakeReadSource::setContig(const char* name)
{
    contig_ = -1;
    for (size_t i = 0; i < data_->names.size(); ++i)
        if (data_->names[i] == name) contig_ = static_cast<int>(i);
    loaded_ = 0;
    loadedTo_ = 0;
    // -1 means the supply has not been set up, so the next fetchNoCoor() starts again from the
    // full number.
    noCoorLeft_ = -1;
}

// Moves the cursor past each start below end; the step's start is ignored, so skipped stretches
// are loaded and counted as well. With starts 5, 10 and 20, an end of 20 loads two reads and
// leaves the one at 20 for a later call.
void FakeReadSource::fill(uint32_t, uint32_t end)
{
    if (contig_ < 0) return;
    const std::vector<uint32_t>& s = data_->starts[static_cast<size_t>(contig_)];
    while (loaded_ < s.size() && s[loaded_] < end) {
        ++loaded_;
        ++taken_;
    }
    loadedTo_ = std::max(loadedTo_, end);
}

// Hands out reads as bare counts: with 5 reads and n = 2, successive calls return 2, 2, 1 and then
// 0. batch_ keeps the last size for CountEngine::exec_no_coor().
size_t FakeReadSource::fetchNoCoor(size_t n)
{
    if (noCoorLeft_ < 0) noCoorLeft_ = data_->noCoor;
    batch_ = static_cast<size_t>(std::min<int64_t>(noCoorLeft_, static_cast<int64_t>(n)));
    noCoorLeft_ -= static_cast<int64_t>(batch_);
    taken_ += static_cast<int64_t>(batch_);
    return batch_;
}

// Compares names only, not lengths, and stops at the first contig the reference lacks.
int FakeReadSource::checkContigs(const std::vector<Contig>& reference) const
{
    for (const Contig& c : data_->contigs) {
        auto it = std::find_if(reference.begin(), reference.end(),
                               [&](const Contig& r) { return std::strcmp(r.name, c.name) == 0; });
        if (it == reference.end()) {
            std::fprintf(stderr, "Contig %s from the bam files is not present in the reference\n", c.name);
            return -1;
        }
    }
    return 0;
}

int64_t FakeReadSource::countStarting(uint32_t from, uint32_t to) const
{
    if (contig_ < 0) return 0;
    // A non-fatal check: the test is marked failed, but the count is still returned.
    EXPECT_GE(loadedTo_, to) << "reads of the step were not loaded";
    const std::vector<uint32_t>& s = data_->starts[static_cast<size_t>(contig_)];
    // Relies on sorted starts: for 5, 10, 10, 20 and the range [10, 20) the positions are 3 and 1,
    // giving 2 reads.
    return std::lower_bound(s.begin(), s.end(), to) - std::lower_bound(s.begin(), s.end(), from);
}

namespace {

std::unique_ptr<ReadSource> openFake(const DriverSettings& settings)
{
    auto data = std::make_shared<FakeReadSource::Data>();
    for (size_t f = 0; f < settings.inputs.size(); ++f) {
        std::ifstream in(settings.inputs[f]);
        if (!in) throw RuntimeError("cannot open " + settings.inputs[f]);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string a, b;
            uint32_t n = 0;
            if (line == "@nocount") {
                data->counts = false;
                continue;
            }
            if (line.rfind("@contig", 0) == 0) {
                words >> a >> b >> n;
                if (f == 0) {
                    data->names.push_back(b);
                    data->starts.emplace_back();
                    // The name stays null until all names are read, because growing the names
                    // vector can move the strings and leave c_str() pointers dangling.
                    data->contigs.push_back(Contig{nullptr, 0, n});
                }
                continue;
            }
            words >> a >> n;
            ++data->total;
            if (a == "*") {
                ++data->noCoor;
                continue;
            }
            auto it = std::find(data->names.begin(), data->names.end(), a);
            if (it == data->names.end()) throw RuntimeError("unknown contig " + a);
            data->starts[static_cast<size_t>(it - data->names.begin())].push_back(n);
        }
    }
    // Later inputs append to the same vectors, so sorting has to wait until all are read; fill()
    // and countStarting() depend on that order.
    for (size_t i = 0; i < data->names.size(); ++i) {
        data->contigs[i].name = data->names[i].c_str();
        std::sort(data->starts[i].begin(), data->starts[i].end());
    }
    return std::make_unique<FakeReadSource>(std::move(data));
}

// bytes is whatever size the engine wants reported, independent of the memory really held.
class CountResult : public Algo::Result {
public:
    CountResult(int64_t n, int64_t size) : reads(n), bytes(size) {}
    int64_t size() const override { return bytes; }
    int64_t reads;
    int64_t bytes;
};

class CountEngine : public Algo::Engine {
public:
    CountEngine(const AlgoContext& ctx, CountReads* algo) : Engine(ctx, algo), owner(algo) {}
    void begin() override
    {
        Engine::begin();
        n = 0;
    }
    void exec(uint32_t from, uint32_t to) override
    {
        // Throws before counting, so the shard yields no result; with failInMerge set, merge()
        // throws instead.
        if (context->shard.seq == owner->failSeq && !owner->failInMerge) throwKind(owner->failKind, "engine failed");
        if (context->reads) n += static_cast<FakeReadSource*>(context->reads)->countStarting(from, to);
        start = to; // nothing before the step end is needed again
    }
    void exec_no_coor() override { n += static_cast<int64_t>(static_cast<FakeReadSource*>(context->reads)->batch()); }
    Algo::Result* done() override { return new CountResult(n, owner->resultSize); }

    CountReads* owner;
    int64_t n = 0;
};

// The constructor looks options up by name through the parsed index, so rows can be reordered.
const OptionSpec kCountOptions[] = {
    {"fail_seq", 1, 0, "Shard whose engine throws"},
    {"fail_kind", 1, 0, "exception, std or int"},
    {"fail_in_merge", 0, 0, "Throw in merge instead"},
    {"result_size", 1, 0, nullptr},
    {"fail_in_finish", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

} // namespace

// Any kind not listed, including the default "exception", falls through to RuntimeError.
[[noreturn]] void throwKind(const std::string& kind, const char* what)
{
    if (kind == "std") throw std::logic_error(what);
    if (kind == "int") throw 42;
    if (kind == "internal") throw InternalError(what);
    throw RuntimeError(what);
}

std::vector<MergedShard>& mergedShards()
{
    static std::vector<MergedShard> log;
    return log;
}

void FakeReadSource::install()
{
    setReadSourceOpener(openFake);
}

CountReads::CountReads(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kCountOptions);
    // Help returns before the mode bit is set and before the log is cleared.
    if (ctx.mode == kModeHelp) {
        std::fprintf(stderr, "Usage: --algo %s [options]\n", name.c_str());
        options.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    modes |= 1u << kModeSharded;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        if (opt == "fail_seq") failSeq = std::atoi(optarg);
        if (opt == "fail_kind") failKind = optarg;
        if (opt == "fail_in_merge") failInMerge = true;
        if (opt == "result_size") resultSize = std::atoll(optarg);
        if (opt == "fail_in_finish") failInFinish = true;
    }
    mergedShards().clear();
}

void CountReads::merge(const Shard& shard, Result* result)
{
    // Owning the result before the failure check frees it even when throwKind() throws; a failed
    // shard is neither logged nor added to the total.
    std::unique_ptr<CountResult> r(static_cast<CountResult*>(result));
    if (failInMerge && shard.seq == failSeq) throwKind(failKind, "merge failed");
    mergedShards().push_back(MergedShard{shard.contig, shard.start, shard.end, shard.unit, shard.seq, r->reads});
    total += r->reads;
}

Algo::Engine* CountReads::newEngine(const AlgoContext& ctx)
{
    return new CountEngine(ctx, this);
}

void CountReads::finish()
{
    if (failInFinish) throwKind(failKind, (name + ": cannot finish").c_str());
}

void CountReads::summary(RunSummary& s)
{
    s["reads counted"].push_back(std::to_string(total));
}

PEL_REGISTER_ALGO(CountReads, "CountReads", "");

namespace {

class BamCountEngine : public Algo::Engine {
public:
    using Engine::Engine;
    void begin() override
    {
        Engine::begin();
        n = 0;
    }
    void exec(uint32_t from, uint32_t to) override
    {
        reads.clear();
        readCacheOf(*context)->fetch(from, to, 0, reads);
        // Skips fetched reads that begin before the step, so that a read reaching over a boundary
        // is not counted twice: one starting at 95 is left out of a step from 100.
        for (const Read* r : reads)
            if (static_cast<uint32_t>(r->pos) >= from) ++n;
        start = to;
    }
    void exec_no_coor() override { n += static_cast<int64_t>(readCacheOf(*context)->reads().size()); }
    Algo::Result* done() override { return new CountResult(n, 1024); }

    std::list<Read*> reads;
    int64_t n = 0;
};

} // namespace

CountBamReads::CountBamReads(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes |= 1u << kModeSharded;
    mergedShards().clear();
}

void CountBamReads::merge(const Shard& shard, Result* result)
{
    // Takes ownership, so the result is freed when merge() returns.
    std::unique_ptr<CountResult> r(static_cast<CountResult*>(result));
    mergedShards().push_back(MergedShard{shard.contig, shard.start, shard.end, shard.unit, shard.seq, r->reads});
    total += r->reads;
}

Algo::Engine* CountBamReads::newEngine(const AlgoContext& ctx)
{
    return new BamCountEngine(ctx, this);
}

void CountBamReads::summary(RunSummary& s)
{
    s["reads counted"].push_back(std::to_string(total));
}

PEL_REGISTER_ALGO(CountBamReads, "CountBamReads", "");
