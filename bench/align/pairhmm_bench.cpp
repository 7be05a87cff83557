// Pair-HMM engine throughput: 64 reads of 150 bases against 8 haplotypes of
// 300 bases, per engine on one core. Reports cell updates per second, counting
// the cells each score actually computed (haplotype prefix/suffix reuse
// skips some) and, separately, the full R x L cells per pair.

#include "algo/align/pairhmm/PairHMMEngine.h"
#include "algo/align/pairhmm/pairhmm_internal.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// CPU time of this thread: the machine may be busy with other work.
double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

struct BenchRead {
    std::string bases;
    std::vector<uint8_t> quals;
};

}  // namespace

int main(int argc, char** argv)
{
    // Arguments: seconds per engine (default 1), optionally one engine name.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    const int R = 150, L = 300, nReads = 64, nHaps = 8;
    std::mt19937 rng(42);
    const char alphabet[] = "ACGT";
    std::string ref;
    for (int j = 0; j < L; ++j)
        ref.push_back(alphabet[rng() % 4]);
    // Haplotypes: the reference with one or two SNPs or a short indel each.
    std::vector<std::string> haps{ref};
    while (int(haps.size()) < nHaps) {
        std::string h = ref;
        const int pos = 20 + int(rng() % (L - 40));
        switch (rng() % 3) {
        case 0: h[pos] = h[pos] == 'A' ? 'C' : 'A'; break;
        case 1: h.erase(pos, 1 + rng() % 3); h.push_back('A'); break;
        default: h.insert(pos, "GT"); h.resize(L); break;
        }
        haps.push_back(h);
    }
    std::sort(haps.begin(), haps.end());
    std::vector<BenchRead> reads(nReads);
    for (auto& r : reads) {
        const std::string& h = haps[rng() % nHaps];
        const int start = int(rng() % (L - R));
        r.bases = h.substr(start, R);
        for (auto& b : r.bases)
            if (rng() % 100 == 0)
                b = alphabet[rng() % 4];
        for (int i = 0; i < R; ++i)
            r.quals.push_back(uint8_t(10 + rng() % 31));
    }

    const auto features = phmm_internal::readCpuFeatures();
    std::printf("%-8s %14s %14s %12s\n", "engine", "cells/s", "R*L cells/s", "checksum");
    for (const auto& name : PairHMM::engineNames()) {
        if (!only.empty() && name != only)
            continue;
        if ((name.find("sse") != std::string::npos && !phmm_internal::hasSSE41(features)) ||
            (name.find("avx") != std::string::npos && !phmm_internal::hasAVX(features)))
            continue;
        std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(name.c_str()));
        e->initialize(R, L, 0);
        double computed = 0, nominal = 0, checksum = 0;
        const double t0 = threadSeconds();
        double elapsed = 0;
        bool firstPass = true;
        do {
            for (const auto& r : reads) {
                for (int p = 0; p < R; ++p)
                    e->setReadPosition(R, p, r.quals[p], 45, 45, 10);
                for (const auto& h : haps) {
                    const double v = e->computeLikelihood(
                        R, reinterpret_cast<const uint8_t*>(r.bases.data()), int(h.size()),
                        reinterpret_cast<const uint8_t*>(h.data()), 0);
                    if (firstPass)
                        checksum += v;
                    const auto sp = e->lastSplit();
                    computed += double(R) * ((sp.F - sp.p) + std::max(0, sp.B - sp.s));
                    nominal += double(R) * double(h.size());
                }
            }
            firstPass = false;
            elapsed = threadSeconds() - t0;
        } while (elapsed < seconds);
        std::printf("%-8s %14.3e %14.3e %12.4f\n", name.c_str(), computed / elapsed,
                    nominal / elapsed, checksum);
    }
    return 0;
}
