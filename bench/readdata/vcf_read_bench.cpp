// bench_vcf query IN REGION...   prints the lines VCFCache returns for each
//                                1-based region, in the order given
// bench_vcf scan IN [-t N]       walks every contig in 1 Mb windows on N
//                                threads and prints the record count
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "readdata/ref/Locus.h"
#include "readdata/vcf/VCFCache.h"

// Runs two read benchmarks over VCFCache. The query path handles one region at a time on a single
// cache: it selects the contig, loads the range, collects event pointers and prints them. The scan
// path cuts the contigs into shards, which threads claim through an atomic counter and walk window
// by window on their own clone, adding their counts to a shared total. On both paths setContig
// comes before load, and load before getEvents on the same range.
int vcfQueryMain(int argc, char** argv);
int vcfScanMain(int argc, char** argv);

namespace {

// An event's line with its cut columns joined again.
void printEvent(const VCFCache::Event& e, std::string& out)
{
    // The byte just before offsets[8] is left out, and the newline takes its place.
    const size_t n = e.offsets[8] - 1;
    out.assign(e.line, n);
    std::replace(out.begin(), out.end(), '\0', '\t');
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
}

} // namespace

int vcfQueryMain(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_vcf query IN REGION...\n");
        return 1;
    }
    VCFCache cache(argv[2]);
    std::vector<const VCFCache::Event*> events;
    std::string text;
    for (int i = 3; i < argc; ++i) {
        std::string region = argv[i];
        Locus locus;
        // A region that fails to parse ends the run with status 1, after the lines of the regions
        // before it were printed.
        if (!Locus::parse(locus, region.data())) {
            std::fprintf(stderr, "Failed to parse interval string %s\n", argv[i]);
            return 1;
        }
        cache.setContig(locus.contig);
        cache.load(locus.start, locus.end);
        events.clear();
        cache.getEvents(locus.start, locus.end, events);
        for (const VCFCache::Event* e : events) printEvent(*e, text);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int vcfScanMain(int argc, char** argv)
{
    long threads = 1;
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_vcf scan IN [-t N]\n");
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        // The value must be positive and end where the argument ends: "4" passes, while "0", "4x"
        // and a -t with nothing after it reach the usage message.
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc && (threads = std::strtol(argv[++i], &end, 10)) > 0 &&
            !*end)
            continue;
        std::fprintf(stderr, "usage: bench_vcf scan IN [-t N]\n");
        return 1;
    }
    constexpr uint32_t kWindow = 1000000;
    constexpr uint32_t kShardWindows = 8; // windows a thread walks in a row
    VCFCache primary(argv[2]);
    struct Shard {
        const char* contig;
        uint32_t start;
        uint32_t end;
    };
    std::vector<Shard> shards;
    for (const Contig& c : primary.getContigs()) {
        // A length of 0 or UINT32_MAX is walked up to UINT32_MAX.
        const uint64_t length = c.length == 0 || c.length == UINT32_MAX ? UINT32_MAX : c.length;
        // A contig of 20,000,000 bases gives shards starting at 0, 8,000,000 and 16,000,000, the
        // last cut at the contig's end. The sums are 64-bit because a start near UINT32_MAX plus
        // the shard size would wrap in 32 bits.
        for (uint64_t s = 0; s < length; s += uint64_t{kWindow} * kShardWindows)
            shards.push_back(Shard{c.name, static_cast<uint32_t>(s),
                                   static_cast<uint32_t>(std::min<uint64_t>(length, s + uint64_t{kWindow} * kShardWindows))});
    }
    std::atomic<size_t> nextShard{0};
    std::atomic<uint64_t> total{0};
    std::mutex failMutex;
    std::string failure;
    // An exception must not leave a std::thread, which would terminate the process, so each walker
    // catches its own and the first message is kept.
    auto walk = [&](VCFCache* cache) {
        try {
            std::vector<const VCFCache::Event*> events;
            uint64_t n = 0;
            // The atomic increment hands each index to one walker; a walker stops at its first
            // index past the end.
            for (size_t i; (i = nextShard++) < shards.size();) {
                const Shard& s = shards[i];
                cache->setContig(s.contig);
                for (uint64_t w = s.start; w < s.end; w += kWindow) {
                    const uint32_t a = static_cast<uint32_t>(w);
                    const uint32_t b = static_cast<uint32_t>(std::min<uint64_t>(s.end, w + kWindow));
                    cache->load(a, b);
                    events.clear();
                    // A record starting at 999,990 counts in the window from 0, even if the next
                    // window returns it too. The window ending at UINT32_MAX has no successor, so
                    // its upper test is dropped.
                    cache->getEvents(a, b, events);
                    // Each record once: in the window holding its start.
                    for (const VCFCache::Event* e : events) n += e->pos >= a && (e->pos < b || b == UINT32_MAX);
                }
            }
            cache->setContig(nullptr);
            total += n;
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(failMutex);
            if (failure.empty()) failure = e.what();
        }
    };
    {
        std::vector<std::unique_ptr<VCFCache>> clones;
        std::vector<std::thread> pool;
        // Walkers read through clones, as engines do; the primary instance
        // only holds the index.
        for (long t = 0; t < threads; ++t) clones.push_back(primary.clone());
        for (size_t t = 1; t < clones.size(); ++t) pool.emplace_back(walk, clones[t].get());
        // The calling thread is the first walker, so -t 1 starts no other thread.
        walk(clones[0].get());
        for (auto& t : pool) t.join();
    }
    // All walkers are joined by now, so failure is read without the lock. No count is printed,
    // since a failed walker's share is not in total.
    if (!failure.empty()) {
        std::fprintf(stderr, "%s", failure.c_str());
        return 1;
    }
    std::printf("records %llu\n", static_cast<unsigned long long>(total.load()));
    return 0;
}
