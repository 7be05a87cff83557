// SVSolver on its own, as the driver runs it in finish, with a choice of
// search: the seed index (default) or the all-pairs scan that the index
// must equal.
//
//   sv_solver [-t N] [--all_pairs] -r REF.fa -v IN.vcf.gz OUT.vcf.gz [SVSolver options]
//
// Prints the breakend and match counts, the seconds of the whole run and
// the peak resident size. Exit status 0, 1 on a failure, 2 on a bad
// command line.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/solver/SVSolver.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/ref/FAHandle.h"

namespace {

struct Workers {
    thread_coop pool;
    std::atomic<bool> running{true};
    explicit Workers(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.add_thread([this] {
                while (running.load()) pool.run(20);
            });
    }
    ~Workers()
    {
        running = false;
        pool.join();
    }
};

int run(int argc, char** argv)
{
    int threads = 8;
    bool allPairs = false;
    std::string ref;
    std::vector<char*> algoArgs{const_cast<char*>("SVSolver")};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-t" && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], 1, 1024, threads)) return 2;
        } else if (a == "-r" && i + 1 < argc) {
            ref = argv[++i];
        } else if (a == "--all_pairs") {
            allPairs = true;
        } else {
            algoArgs.push_back(argv[i]);
        }
    }
    if (ref.empty() || algoArgs.size() < 2) return 2;
    algoArgs.push_back(nullptr);

    FAHandle fasta(ref.c_str());
    Workers workers(threads);
    AlgoContext ctx;
    ctx.mode = kModeTraversal;
    ctx.reference = &fasta;
    ctx.pool = &workers.pool;
    const double t0 = wallTime();
    SVSolver solver(ctx, int(algoArgs.size()) - 1, algoArgs.data());
    solver.useAllPairsScan(allPairs);
    solver.init();
    solver.finish();
    const double seconds = wallTime() - t0;
    size_t mated = 0;
    for (const svsolver::Breakend& b : solver.breakends()) mated += b.match != nullptr;
    std::printf("threads\t%d\nsearch\t%s\nbreakends\t%zu\nmated\t%zu\nseconds\t%.3f\npeak_mb\t%lld\n", threads,
                allPairs ? "all_pairs" : "indexed", solver.breakends().size(), mated, seconds,
                (long long)(maxRSS() >> 20));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int rc = run(argc, argv);
        if (rc == 2)
            std::fputs("usage: sv_solver [-t N] [--all_pairs] -r REF.fa -v IN.vcf.gz OUT.vcf.gz [options]\n", stderr);
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
