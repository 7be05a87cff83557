// Front end of REvuv's SNP segmentation for bench/cnv/af_sim.py and
// bench/cnv/revuv_bench.sh:
//
//   bench_cnv snpseg TUMOR.het [--max_snp_iter N] [--signal FILE] [--debug] [--time]
//
// Reads a het file, segments its sites as REvuv's finish does (contig
// order, preparation, fits alternating with segmentations), then fits the
// allele-fraction model once on the final segments and prints the mean
// bias, bias variance and outlier probability on one line, then one line
// per SNP segment: contig, 0-based position of its first and of its last
// site, site count, minor fraction. --signal writes the first pass's
// per-site estimates (contig, 0-based position, value) for a check against
// another segmentation; --debug sets REvuv's debug level to 1 (its lines
// and debug files, beside TUMOR.het); --time prints the seconds of each
// step to standard error (processor time).
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/DebugLevel.h"
#include "algo/cnv/revuv/HetSite.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "bench/cnv/bench_cnv.h"

int snpsegCommand(int argc, char** argv)
{
    const char* hetPath = nullptr;
    const char* signalPath = nullptr;
    int32_t maxIterations = 25;
    bool timing = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--max_snp_iter") == 0 && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], 1, INT32_MAX, maxIterations))
                throw InvalidArgument(std::string("--max_snp_iter: not a positive integer: ") + argv[i]);
        } else if (std::strcmp(argv[i], "--signal") == 0 && i + 1 < argc) {
            signalPath = argv[++i];
        } else if (std::strcmp(argv[i], "--debug") == 0) {
            revuvDebugLevel = 1;
        } else if (std::strcmp(argv[i], "--time") == 0) {
            timing = true;
        } else if (!hetPath && argv[i][0] != '-') {
            hetPath = argv[i];
        } else {
            std::fprintf(stderr, "usage: bench_cnv snpseg TUMOR.het [--max_snp_iter N] [--signal FILE] [--debug] "
                                 "[--time]\n");
            return 2;
        }
    }
    if (!hetPath) {
        std::fprintf(stderr, "usage: bench_cnv snpseg TUMOR.het [--max_snp_iter N] [--signal FILE] [--debug] [--time]\n");
        return 2;
    }
    // Processor seconds: one thread works, and the figure should not move
    // with what else the machine runs.
    struct Clock {
        using time_point = std::clock_t;
        static time_point now() { return std::clock(); }
    };
    auto seconds = [](Clock::time_point from) { return double(std::clock() - from) / CLOCKS_PER_SEC; };

    AllelicFraction af;
    af.inputSites = readHetPileups(hetPath);
    if (af.inputSites.empty()) throw RuntimeError(std::string("no site in ") + hetPath);
    af.debugOutputPath = hetPath;
    auto t0 = Clock::now();
    af.sortSitesByContig();
    af.prepare();
    const double tPrepare = seconds(t0);
    if (signalPath) {
        FILE* f = std::fopen(signalPath, "w");
        if (!f) throw RuntimeError(std::string("cannot write ") + signalPath);
        for (size_t i = 0; i < af.sites.size(); ++i)
            std::fprintf(f, "%s\t%u\t%.17g\n", af.sites[i].contig.c_str(), af.sites[i].position,
                         af.siteMinorFractionCache[i]);
        if (std::fclose(f) != 0) throw RuntimeError(std::string("cannot write ") + signalPath);
    }
    t0 = Clock::now();
    const int32_t segmentations = af.runSnpSegmentation(maxIterations);
    const double tSegmentation = seconds(t0);
    t0 = Clock::now();
    af.fit();
    const double tFit = seconds(t0);

    std::printf("%.6f\t%.6f\t%.6f\n", af.meanBias, af.biasVariance, af.outlierProbability);
    for (int32_t s = 0; s < af.segmentCount(); ++s) {
        const auto [first, end] = af.segmentSites(s);
        std::printf("%s\t%u\t%u\t%d\t%.6f\n", af.sites[size_t(first)].contig.c_str(), af.sites[size_t(first)].position,
                    af.sites[size_t(end - 1)].position, end - first, af.segmentMinorFractions[size_t(s)]);
    }
    if (timing)
        std::fprintf(stderr,
                     "sites %zu (CPU): prepare %.3f s, SNP segmentation %.3f s (%d segmentations), fit %.3f s (%d rounds)\n"
                     "seconds\t%.6f\t%.6f\t%.6f\tsegmentations\t%d\n",
                     af.sites.size(), tPrepare, tSegmentation, segmentations, tFit, af.lastFitRounds, tPrepare,
                     tSegmentation, tFit, segmentations);
    return 0;
}
