// Smith-Waterman engine throughput: haplotypes of 300 bases against a
// reference window of 500 bases, per engine on one core. Reports alignments
// per second for single alignments (both sequences given) and, for the
// engines with a stored reference, for series of haplotypes of one region.
// Then matrix cells per second of long-read polishing: clips of 1, 3 and 10 kb
// with a tenth of their bases in error against their consensus (match 1,
// mismatch -4, open -6, extend -1, end to end).

#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SmithWaterman.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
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

std::string randomSeq(std::mt19937& rng, int len)
{
    std::string s;
    for (int i = 0; i < len; ++i) s.push_back("ACGT"[rng() % 4]);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments: seconds per measurement (default 1), optionally one engine name.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    using namespace SMITHWATERMAN;
    std::mt19937 rng(42);
    const std::string ref = randomSeq(rng, 500);
    // Haplotypes: a 300-base stretch of the reference with a SNP or a short
    // indel each, so series share prefixes and suffixes.
    const std::string base = ref.substr(100, 300);
    std::vector<std::string> haps{base};
    std::vector<int32_t> hints{150}; // the changed position, as callers pass it
    while (haps.size() < 16) {
        std::string h = base;
        const size_t pos = 20 + rng() % 260;
        hints.push_back(int32_t(pos));
        switch (rng() % 3) {
        case 0: h[pos] = "ACGT"[(std::string("ACGT").find(h[pos]) + 1) % 4]; break;
        case 1: h.insert(pos, randomSeq(rng, 1 + int(rng() % 6))); break;
        default: h.erase(pos, 1 + rng() % 6);
        }
        haps.push_back(h);
    }
    const Parameters param(200, -150, -260, -11);
    const char* names[] = {"orig",    "base-ra", "base-ar", "sse2-ra",   "sse2-ar",
                           "sse4-ra", "sse4-ar", "avx2-ra",   "avx2-ar", "avx512-ra", "avx512-ar"};
    const auto runs = [](const std::string& name) {
        if (name.rfind("sse4", 0) == 0 && !cpuHasSse41()) return false;
        if (name.rfind("avx2", 0) == 0) return cpuHasSse41() && cpuHasAvx2();
        return name.rfind("avx512", 0) != 0 || (cpuHasSse41() && cpuHasAvx512bw());
    };
    std::printf("%-8s %-9s %12s %12s %12s\n", "engine", "strategy", "single/s", "series/s", "hinted/s");
    for (const char* name : names) {
        if (!only.empty() && only != name) continue;
        if (!runs(name)) continue;
        auto engine = makeEngine(name);
        for (int strategy : {ClipOverhangs, LocalAlignment}) {
            Cigar cig;
            SWAlignmentResult res(&cig);
            long done = 0;
            const double t0 = threadSeconds();
            double t = t0;
            while (t - t0 < seconds) {
                for (const auto& h : haps) {
                    res.reset();
                    engine->align(res, ref.data(), int32_t(ref.size()), h.data(), int32_t(h.size()), param,
                                  strategy);
                }
                done += long(haps.size());
                t = threadSeconds();
            }
            const double single = double(done) / (t - t0);
            // Series through the stored reference, without and with split hints.
            double series[2] = {0, 0};
            for (int hinted = 0; hinted < 2 && strategy == ClipOverhangs; ++hinted) {
                done = 0;
                const double s0 = threadSeconds();
                t = s0;
                while (t - s0 < seconds) {
                    engine->setReference(ref.data(), int32_t(ref.size()), 320, param, strategy);
                    for (size_t k = 0; k < haps.size(); ++k) {
                        res.reset();
                        engine->align(haps[k].data(), int32_t(haps[k].size()), res, hinted ? hints[k] : -1);
                    }
                    done += long(haps.size());
                    t = threadSeconds();
                }
                series[hinted] = double(done) / (t - s0);
            }
            std::printf("%-8s %-9d %12.0f %12.0f %12.0f\n", name, strategy, single, series[0], series[1]);
        }
    }

    const Parameters polish(1, -4, -6, -1);
    std::printf("\n%-9s %6s %14s\n", "engine", "clip", "cells/s");
    for (const int len : {1000, 3000, 10000}) {
        const std::string cons = randomSeq(rng, len);
        std::string clip;
        for (const char b : cons) {
            const unsigned e = rng() % 100;
            if (e < 3) continue;
            if (e < 6) clip.push_back("ACGT"[rng() % 4]);
            clip.push_back(e < 10 ? "ACGT"[rng() % 4] : b);
        }
        for (const char* name : names) {
            if (std::string(name) == "orig" || !runs(name) || (!only.empty() && only != name)) continue;
            if (len > 3000 && std::string(name).rfind("base", 0) == 0) continue; // minutes per run
            auto engine = makeEngine(name);
            Cigar cig;
            SWAlignmentResult res(&cig);
            double cells = 0;
            const double t0 = threadSeconds();
            double t = t0;
            while (t - t0 < seconds) {
                res.reset();
                engine->align(res, cons.data(), int32_t(cons.size()), clip.data(), int32_t(clip.size()), polish,
                              IndelOverhangs);
                cells += double(cons.size()) * double(clip.size());
                t = threadSeconds();
            }
            std::printf("%-9s %6d %14.3e\n", name, len, cells / (t - t0));
        }
    }
    return 0;
}
