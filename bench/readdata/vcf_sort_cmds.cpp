// bench_vcf index IN [OUT]
//   Indexes a sorted VCF in place (no OUT) or copies it to OUT (compressed
//   for a ".gz" name) with its index.
// bench_vcf sort OUT IN... [-t N] [--tmp DIR]
//   Sorts the records of the inputs into OUT with its index; the contigs and
//   the header come from the first input. -t N > 1 sorts buckets on a pool
//   of N threads; --tmp puts the temporary files in DIR.
#include "bench/readdata/vcf_sort_cmds.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfIndexer.h"
#include "readdata/vcf/VcfSortBuffer.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

// Pool workers that keep taking tasks until the pool is dropped.
struct Workers {
    thread_coop pool;
    std::atomic<bool> running{true};
    explicit Workers(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.add_thread([this] {
                while (running.load()) pool.run(50);
            });
    }
    ~Workers()
    {
        running = false;
        pool.join();
    }
};

bool parseThreads(const char* s, int& v)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(s, &end, 10);
    if (errno || !*s || *end || n < 1 || n > 1024) return false;
    v = static_cast<int>(n);
    return true;
}

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int vcfIndexMain(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_vcf index IN [OUT]\n");
        return 1;
    }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        VcfIndexOptions opt;
        opt.label = "index";
        indexVcfFile(opt, argv[1], argc == 3 ? argv[2] : "");
        std::fprintf(stderr, "bench_vcf index: %.2f s\n", since(t0));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        if (!*e.what() || e.what()[std::strlen(e.what()) - 1] != '\n') std::fputc('\n', stderr);
        return 1;
    }
}

int vcfSortMain(int argc, char** argv)
{
    std::string out, tmp;
    std::vector<std::string> inputs;
    int threads = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            if (!parseThreads(argv[++i], threads)) {
                std::fprintf(stderr, "bench_vcf sort: -t takes a thread count from 1 to 1024, not %s\n", argv[i]);
                return 1;
            }
        } else if (std::strcmp(argv[i], "--tmp") == 0 && i + 1 < argc) {
            tmp = argv[++i];
        } else if (out.empty()) {
            out = argv[i];
        } else {
            inputs.push_back(argv[i]);
        }
    }
    if (out.empty() || inputs.empty()) {
        std::fprintf(stderr, "usage: bench_vcf sort OUT IN... [-t N] [--tmp DIR]\n");
        return 1;
    }
    try {
        const auto t0 = std::chrono::steady_clock::now();
        VCFHeader header;
        readVcfHeaderFile(inputs[0], header);
        // Contig names point into the header, which outlives the sort.
        std::vector<Contig> contigs;
        for (const auto& [assembly, list] : header.getContigs()) contigs.insert(contigs.end(), list.begin(), list.end());
        std::unique_ptr<Workers> workers;
        if (threads > 1) workers = std::make_unique<Workers>(threads);
        // sortVcfFiles step by step, to time feeding and merging apart.
        VcfSorter sorter("sort", contigs, out, 1000000, 256);
        sorter.setHeader(header);
        sorter.pool = workers ? &workers->pool : nullptr;
        sorter.tempDir = tmp;
        for (const std::string& in : inputs) sorter.addFile(in);
        const double fed = since(t0);
        sorter.finish();
        std::fprintf(stderr, "bench_vcf sort: %zu inputs, %d threads, %.2f s (feeding %.2f s)\n", inputs.size(),
                     threads, since(t0), fed);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        if (!*e.what() || e.what()[std::strlen(e.what()) - 1] != '\n') std::fputc('\n', stderr);
        return 1;
    }
}
