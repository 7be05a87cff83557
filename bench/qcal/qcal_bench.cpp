// Recalibration counting costs (Google Benchmark; ninja bench_qcal):
// - the base alignment quality and the counting of 150-bp reads with and
//   without errors, per read, with the allocations per read (target 0);
// - the base alignment quality per read through each lane kernel;
// - one thread counting the example reads against one thread's rewrite of
//   the same reads into a BAM file (both read the input through the read
//   cache), on the example and on the example merged with itself (2x).
// Run: bench_qcal [--benchmark_filter=...]; needs samtools for the 2x input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "algo/qcal/BaqLanes.h"
#include "algo/qcal/RecalTables.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

// Every allocation of the process, to report allocations per read.
#include "bench/common/count_allocations.h"

namespace {

// Linear congruential generator, so a seed gives the same bases on each run. The base comes from
// bits 16 and 17 because the lowest bits of such a generator repeat after a few steps.
std::string randomBases(int n, unsigned seed)
{
    std::string s(size_t(n), 'A');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

// Makes 1000 reads laid end to end from position 100; the last ends at 150100, inside the 200000
// bases of ref. The counting takes raw pointers, so owned keeps the reads alive behind them, and
// rg is a member because the reads are given its address.
struct SyntheticReads {
    std::string ref = randomBases(200000, 99);
    ReadGroup rg;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;

    explicit SyntheticReads(bool events)
    {
        rg.id = "rg";
        rg.index = 0;
        const uint32_t cigar = bam_cigar_gen(150, 0);
        for (int i = 0; i < 1000; ++i) {
            const int pos = 100 + i * 150;
            std::string seq = ref.substr(size_t(pos), 150);
            if (events) {
                // The replacement differs from whatever base stands there, so with events each
                // read has exactly two mismatches, at offsets 40 and 110.
                seq[40] = seq[40] == 'A' ? 'C' : 'A';
                seq[110] = seq[110] == 'G' ? 'T' : 'G';
            }
            std::string quals(150, char(30));
            bam1_t b{};
            bam_build(&b, "r", 1, 0, 0, pos, pos + 150, 60, 1, &cigar, -1, -1, 0, 150, seq.data(), quals.data(), 0,
                      nullptr);
            owned.push_back(std::make_unique<BAMRead>(&b, &rg, 0));
            // bam_build allocates the record's data anew for each read, as b starts out zeroed, so
            // it is freed in each round.
            std::free(b.data);
            owned.back()->getBases();
            reads.push_back(owned.back().get());
        }
    }
};

void countSynthetic(benchmark::State& state)
{
    SyntheticReads in(state.range(0) != 0);
    RecalTables t;
    t.getRGId("rg", nullptr, "ILLUMINA");
    // Indexed by the read group's index in the header and holding its id in the tables, as
    // exampleCount fills it through lookupRGId. The single group here maps 0 to 0.
    const std::vector<int> map{0};
    auto pass = [&] {
        t.countReadRange(0, int32_t(in.ref.size()), 0, in.ref.data(), nullptr, 0, in.reads.data(),
                         in.reads.data() + in.reads.size(), 1, int32_t(in.ref.size()), map);
    };
    pass(); // grows the scratch buffers and allocates the cells
    // Read after the untimed pass, so the one-time growth of the buffers does not count towards
    // the allocations per read.
    const uint64_t before = gAllocations.load();
    for (auto _ : state) pass();
    const double reads = double(state.iterations()) * double(in.reads.size());
    state.SetItemsProcessed(int64_t(reads));
    // The rate flag divides the reads by the elapsed time and the invert flag turns the result
    // over, which gives seconds per read: 100000 reads in 0.2 s come out as 2e-06.
    state.counters["ns_per_read"] =
        benchmark::Counter(reads, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_read"] = double(gAllocations.load() - before) / reads;
}
BENCHMARK(countSynthetic)->Arg(0)->Arg(1)->ArgName("events")->Unit(benchmark::kMicrosecond);

void baq150(benchmark::State& state)
{
    RecalTables t;
    // The window is the 150 bases of the read with 3 more on either side, hence 156 and the offset
    // of 3 in the next line.
    const std::string ref = randomBases(156, 5);
    std::string query = ref.substr(3, 150);
    // Puts one certain mismatch near the middle, so the read does not simply equal the reference.
    query[70] = query[70] == 'A' ? 'C' : 'A';
    std::vector<uint8_t> quals(150, 30), baq(150);
    std::vector<int32_t> st(150);
    // An untimed call first, so buffers that t grows once are not charged to the loop.
    t.calcBAQ(ref.data(), 156, query.data(), 150, quals.data(), st.data(), baq.data());
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        t.calcBAQ(ref.data(), 156, query.data(), 150, quals.data(), st.data(), baq.data());
        // Makes the compiler treat the result as used, so it cannot drop the work.
        benchmark::DoNotOptimize(baq.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_read"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_read"] = double(gAllocations.load() - before) / double(state.iterations());
}
BENCHMARK(baq150)->Unit(benchmark::kMicrosecond);

// BAQ per read through each lane kernel (argument: its index in the kernel
// list, 0 the scalar one), on 64 150-bp reads that each need it, as the
// counting gathers them.
void baqLanes(benchmark::State& state)
{
    size_t count = 0;
    const BaqLaneKernel& k = baqLaneKernels(&count)[size_t(state.range(0))];
    // Tested before the kernel is installed, because running one the processor lacks instructions
    // for would end the whole benchmark.
    if (!k.supported()) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    state.SetLabel(k.name);
    RecalTables t;
    t.setBaqLaneKernel(k);
    constexpr int kReads = 64;
    // Job i uses the 156 bases from i * 200, so the windows do not overlap. The last starts at
    // 12600, within the 13000 bases made here.
    const std::string ref = randomBases(kReads * 200 + 200, 11);
    std::vector<std::string> queries;
    std::vector<uint8_t> quals(150, 30), baq(size_t(kReads) * 150);
    std::vector<int32_t> st(size_t(kReads) * 150);
    for (int i = 0; i < kReads; ++i) {
        std::string q = ref.substr(size_t(i) * 200 + 3, 150);
        // The mismatch moves with the read, from offset 20 to 83, so the lanes do not all work on
        // the same pattern.
        q[size_t(20 + i)] = q[size_t(20 + i)] == 'A' ? 'C' : 'A';
        queries.push_back(q);
    }
    // The jobs hold raw pointers into ref, queries, quals, st and baq, so none of these may be
    // resized from here on. All jobs read the same quals, while each writes its own 150 entries of
    // st and baq.
    std::vector<BaqJob> jobs;
    for (int i = 0; i < kReads; ++i)
        jobs.push_back(BaqJob{ref.data() + size_t(i) * 200, 156, queries[size_t(i)].data(), 150, quals.data(),
                              st.data() + size_t(i) * 150, baq.data() + size_t(i) * 150});
    t.calcBAQs(jobs.data(), jobs.size());
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        t.calcBAQs(jobs.data(), jobs.size());
        benchmark::DoNotOptimize(baq.data());
    }
    const double reads = double(state.iterations()) * kReads;
    state.SetItemsProcessed(int64_t(reads));
    state.counters["ns_per_read"] =
        benchmark::Counter(reads, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_read"] = double(gAllocations.load() - before) / reads;
}
// Asks for indices 0 to 3, so the kernel list has to hold at least four entries.
BENCHMARK(baqLanes)->DenseRange(0, 3)->ArgName("kernel")->Unit(benchmark::kMicrosecond);

// ---- the example reads: counting against rewriting, 1x and 2x ----

std::string example(const char* name) { return std::string(PEL_SOURCE_DIR) + "/examples/" + name; }

std::string inputOf(int copies)
{
    if (copies == 1) return example("sample.bam");
    // A static initialised by a call: the merge runs once per process, however often the
    // benchmarks ask for the path. The -f lets it replace a file left by an earlier run.
    static const std::string twice = [] {
        const std::string p = "/tmp/pel_qcal_bench_x2.bam";
        const std::string cmd = "samtools merge -f -o " + p + " " + example("sample.bam") + " " +
                                example("sample.bam") + " && samtools index " + p;
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", p.c_str());
        return p;
    }();
    return twice;
}

// One pass over the input through the read cache, contig by contig; `each`
// gets the contig's reads.
template <class F>
int64_t examplePass(const std::string& path, F&& each)
{
    FAHandle fa(example("ref.fa").c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fa.getContigs(contigs, byName);
    auto bam = openBamHandle(path, nullptr, true);
    ReadCache cache(std::vector<BAMHandle*>{bam.get()});
    int64_t n = 0;
    std::string ref;
    std::vector<Read*> reads;
    for (const Contig& c : contigs) {
        // Contigs of the reference that the cache does not accept are passed over and add nothing
        // to n.
        if (!cache.setContig(c.name)) continue;
        // Sized first, because the read below writes straight into the string's storage.
        ref.resize(c.length);
        (void)fa.read(c.name, 0, c.length, ref.data());
        cache.fill(0, c.length);
        reads.clear();
        cache.fetch(0, c.length, 0x3E0704, reads);
        n += int64_t(reads.size());
        // ref and reads are refilled for the next contig, so the callback has to finish with them
        // before it returns. It may also reorder reads, as exampleCount does, since n is already
        // updated.
        each(*cache.header(), *bam, ref, reads);
    }
    return n;
}

// Each iteration starts with empty tables, so the time includes reading the input, registering the
// groups and allocating cells, unlike countSynthetic, which warms up first.
void exampleCount(benchmark::State& state)
{
    const std::string path = inputOf(int(state.range(0)));
    int64_t reads = 0;
    for (auto _ : state) {
        RecalTables t;
        QCalOpList ops;
        std::vector<int> map;
        bool registered = false;
        reads += examplePass(path, [&](const ReadFileHeader& h, BAMHandle&, const std::string& ref,
                                       std::vector<Read*>& rs) {
            // The header is at hand only inside the callback, so the groups are registered at the
            // first contig and map is kept for the others.
            if (!registered) {
                for (const ReadGroup& rg : h.readGroups) t.getRGId(rg.id, rg.platformUnit, rg.platform);
                for (const ReadGroup& rg : h.readGroups) map.push_back(t.lookupRGId(rg.id, rg.platformUnit, rg.platform));
                registered = true;
            }
            // The engine's selection: no MAPQ 0 or 255, no N operations.
            size_t kept = 0;
            // Moves the chosen reads to the front in place. kept is never ahead of the read being
            // looked at, so none is overwritten too early; 5 reads with the second dropped leave
            // 4, and only those are counted.
            for (Read* r : rs) {
                if (r->mapq == 0 || r->mapq == 255) continue;
                PreparedRead pr;
                RecalTables::prepareRead(r, int32_t(ref.size()), ops, pr);
                if (!pr.gap) rs[kept++] = r;
            }
            t.countReadRange(0, int32_t(ref.size()), 0, ref.data(), nullptr, 0, rs.data(), rs.data() + kept, 64,
                             int32_t(ref.size()), map);
        });
    }
    state.SetItemsProcessed(reads);
}
BENCHMARK(exampleCount)->Arg(1)->Arg(2)->ArgName("copies")->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Writes each fetched read without exampleCount's selection, so the rewrite may handle more reads
// than are counted.
void exampleRewrite(benchmark::State& state)
{
    const std::string path = inputOf(int(state.range(0)));
    const std::string out = "/tmp/pel_qcal_bench_rewrite.bam";
    int64_t reads = 0;
    for (auto _ : state) {
        std::unique_ptr<ReadWriter> w;
        bam1_t record{};
        reads += examplePass(path, [&](const ReadFileHeader&, BAMHandle& in, const std::string&,
                                       std::vector<Read*>& rs) {
            // Opened at the first contig, because the output header is taken from the input
            // handle.
            if (!w) {
                w = newReadWriter(out, nullptr, {}, "bam");
                w->open(nullptr, bam_handle_header(in), 1, 1);
            }
            for (Read* r : rs) {
                r->toBam(&record);
                if (w->write(&record) < 0) state.SkipWithError("write failed");
            }
        });
        // One record serves all the reads of a pass, so its buffer is freed once, after the last
        // write.
        std::free(record.data);
        // w is still null if no contig was accepted. Otherwise done finishes the file, and errors
        // that appear only then are caught here.
        if (w && w->done() != 0) state.SkipWithError("close failed");
    }
    std::remove(out.c_str());
    state.SetItemsProcessed(reads);
}
BENCHMARK(exampleRewrite)->Arg(1)->Arg(2)->ArgName("copies")->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
