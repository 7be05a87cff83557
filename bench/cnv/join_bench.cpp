// REvuv's joining of its SNP and copy-number segmentations, timed apart
// from the rest of the run, for bench/cnv/revuv_bench.sh:
//
//   bench_cnv join TUMOR.het CALLS TN.tsv SAMPLE [--copies K] [--min_snp_width N] [--rounds R] [--model]
//   bench_cnv shift N [--rounds R]
//
// join reads the het file, the calls and the tangent-normalised table (rows
// in file order) as REvuv does, merges the neutral segments, runs the SNP
// segmentation, then joins, fits the bounds and merges small segments R
// times (the coin reseeded before each). It prints the final joint segments
// as REvuv's debug listing does, and to standard error the segment counts
// and the processor seconds of the joining (fastest and median round).
// --copies K repeats targets, calls and sites on K contigs per contig (the
// copies renamed NAME~2 ...): K times the data, the same structure.
// --model then runs the joint model on the joint segments with the run's
// defaults (fit, merging, final fit) and prints the wall seconds of the
// SNP segmentation, the joining, the fits and the merging passes.
// shift times shiftScores on three samples of N values (no buffer of the
// N * N differences) and reports the peak resident memory.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/CoverageTable.h"
#include "algo/cnv/revuv/ACNVModeller.h"
#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/JoinSegments.h"
#include "algo/cnv/revuv/SegmentSimilarity.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "bench/cnv/bench_cnv.h"

namespace {

// This thread's processor time, in nanosecond steps: a round of the
// joining takes well under a millisecond.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string copyName(const std::string& contig, int32_t copy)
{
    return copy == 0 ? contig : contig + "~" + std::to_string(copy + 1);
}

int usage()
{
    std::fprintf(stderr, "usage: bench_cnv join TUMOR.het CALLS TN.tsv SAMPLE [--copies K] [--min_snp_width N] "
                         "[--rounds R] [--model]\n       bench_cnv shift N [--rounds R]\n");
    return 2;
}

} // namespace

int joinCommand(int argc, char** argv)
{
    std::vector<const char*> positional;
    int32_t copies = 1, minWidth = 3, rounds = 50;
    bool model = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--model") == 0) {
            model = true;
            continue;
        }
        int32_t* option = std::strcmp(argv[i], "--copies") == 0          ? &copies
                          : std::strcmp(argv[i], "--min_snp_width") == 0 ? &minWidth
                          : std::strcmp(argv[i], "--rounds") == 0        ? &rounds
                                                                         : nullptr;
        if (option) {
            if (i + 1 >= argc || !parseIntStrict(argv[++i], 1, 1000, *option))
                throw InvalidArgument(std::string(argv[i - 1]) + ": not a number from 1 to 1000");
        } else if (argv[i][0] != '-') {
            positional.push_back(argv[i]);
        } else {
            return usage();
        }
    }
    if (positional.size() != 4) return usage();
    const std::string sample = positional[3];

    const std::unique_ptr<TargetWeightMatrix> table = readCoverageTable(positional[2], true, CoverageValues::kLogRatios);
    if (!table) throw RuntimeError(std::string("cannot read ") + positional[2]);
    int32_t column = -1;
    for (size_t j = 0; j < table->sampleNames.size(); ++j)
        if (table->sampleNames[j] == sample) column = int32_t(j);
    if (column < 0) throw RuntimeError("no column " + sample + " in " + positional[2]);
    const std::vector<double> values = table->getColumn(column);
    std::vector<const Target*> probes;
    for (const TargetPtr& t : table->targets) probes.push_back(t.get());
    const std::unique_ptr<Segments> calls = readCalls(sample, positional[1], probes, values.data());

    // The copies: targets, values and segments shifted by whole probe lists.
    const size_t n = probes.size();
    std::vector<Target> copiedTargets;
    copiedTargets.reserve(n * size_t(copies));
    std::vector<double> copiedValues;
    for (int32_t c = 0; c < copies; ++c)
        for (size_t i = 0; i < n; ++i) {
            copiedTargets.push_back({copyName(probes[i]->contig, c), probes[i]->start, probes[i]->stop,
                                     copyName(probes[i]->name, c)});
            copiedValues.push_back(values[i]);
        }
    std::vector<const Target*> copiedProbes;
    for (const Target& t : copiedTargets) copiedProbes.push_back(&t);
    Segments cnv(copiedProbes, copiedValues.data());
    for (int32_t c = 0; c < copies; ++c)
        for (const auto& s : calls->segmentList) {
            const auto offset = int32_t(n) * c;
            auto seg = std::make_unique<Segment>(copyName(s->contig, c), s->start + offset, s->end + offset, &cnv);
            seg->call = s->call;
            cnv.segmentList.push_back(std::move(seg));
        }
    cnv.mergeNeutral();

    AllelicFraction af;
    const std::vector<HetSite> sites = readHetPileups(positional[0]);
    for (int32_t c = 0; c < copies; ++c)
        for (HetSite s : sites) {
            s.contig = copyName(s.contig, c);
            af.inputSites.push_back(std::move(s));
        }
    af.debugOutputPath = positional[0];
    af.sortSitesByContig();
    af.prepare();
    const double snpStart = wallSeconds();
    af.runSnpSegmentation(25);
    const double snpSeconds = wallSeconds() - snpStart;

    // Every round allocates and frees the same few hundred kilobytes; glibc
    // would hand them back to the system after each round and the next one
    // would pay their page faults again, which is no cost of the joining.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    std::vector<double> times;
    std::vector<JointSegment> joint, final;
    size_t joined = 0;
    for (int32_t r = 0; r < rounds; ++r) {
        af.coin = Rand48(42);
        const double t0 = cpuSeconds();
        joint = af.joinSegments(cnv);
        joined = joint.size();
        for (JointSegment& j : joint) j.fitBounds();
        final = af.mergeSmallSegments(std::move(joint), minWidth);
        times.push_back(cpuSeconds() - t0);
    }
    printJointSegments(stdout, "After merging small segments:", final);
    std::fprintf(stderr,
                 "targets %zu, sites %zu, copy-number segments %zu, SNP segments %d, joint segments %zu, after "
                 "merging small segments %zu\njoin seconds (CPU, %d rounds): fastest %.6f, median %.6f\n",
                 copiedTargets.size(), af.sites.size(), cnv.segmentList.size(), af.segmentCount(), joined,
                 final.size(), rounds, *std::min_element(times.begin(), times.end()), median(times));
    if (model) {
        ACNVModeller modeller(final, af, {});
        const int32_t passes = modeller.fitAndMerge({});
        std::fprintf(stderr,
                     "finish wall seconds: SNP segmentation %.3f, joining %.6f, fits %.3f (%d), merging %.6f (%d "
                     "passes); %zu segments written\n",
                     snpSeconds, median(times), modeller.fitSeconds, modeller.fits, modeller.mergeSeconds, passes,
                     modeller.segments().size());
    }
    return 0;
}

int shiftCommand(int argc, char** argv)
{
    int32_t size = 0, rounds = 3;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], 1, 1000, rounds)) return usage();
        } else if (size == 0 && parseIntStrict(argv[i], 1, 1000000000, size)) {
        } else {
            return usage();
        }
    }
    if (size == 0) return usage();
    Rand48 g(5);
    std::vector<double> s[3];
    for (int k = 0; k < 3; ++k)
        for (int32_t i = 0; i < size; ++i) s[k].push_back(g.nextDouble() + 0.1 * k);
    std::vector<double> times;
    ScorePair scores;
    for (int32_t r = 0; r < rounds; ++r) {
        const double t0 = cpuSeconds();
        scores = shiftScores(s[0], s[1], s[2]);
        times.push_back(cpuSeconds() - t0);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("shiftScores of three samples of %d: (%.17g, %.17g), CPU seconds fastest %.6f, median %.6f, peak "
                "resident %.1f MB\n",
                size, scores.first, scores.second, *std::min_element(times.begin(), times.end()), median(times),
                double(usage.ru_maxrss) / 1024);
    return 0;
}
