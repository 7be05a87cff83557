// The second stage of the SV detector on its own: loads the clipped-read
// breakpoints of a data evidence file as the detector does (non-synthetic
// mode), prepares the fusion seeds and times the indexed search; with
// --full also the all-pairs scan, and fails unless both found the same
// breakend pairs.
//
//   sv_second_stage [-t N] [--full] [--support N] [--repeat N] [--pairs OUT.tsv] -r REF.fa DATA.vcf.gz
//
// Prints the candidate count, the pairs found, the seconds of the indexed
// search (the median and the fastest of --repeat runs, the median CPU
// seconds and each phase's median), of the scan, and the peak resident
// size. --pairs writes the pairs found without addresses (both records as
// contig:position:side), for comparing runs of other thread counts or
// builds. Exit status 0, 1 on a failure or a difference (also between
// repeats), 2 on a bad command line.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/detect/DetectSVs.h"
#include "algo/sv/detect/SecondStage.h"
#include "algo/sv/zuda/ZUda.h"
#include "base/Error.h"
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

std::vector<std::string> flatten(const sv::BreakendIndex& index)
{
    std::vector<std::string> v;
    for (const auto& [contig, byRecord] : index)
        for (const auto& [record, pairs] : byRecord)
            for (const auto& p : pairs) {
                std::string s;
                appendf(s, "%s:%u %p %p %d %d %d %d %d %s %s", contig.c_str(), record, (const void*)p->first,
                        (const void*)p->second, p->pos1, p->pos2, p->offset, p->count1, p->count2, p->seq1.c_str(),
                        p->seq2.c_str());
                v.push_back(std::move(s));
            }
    return v;
}

// Address-free lines of the pairs, one per line, in index order.
bool writePairs(const std::string& path, const sv::BreakendIndex& index)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const auto name = [](const sv::PointMtStruct& p) { return std::to_string(p.pos) + ":" + p.side; };
    for (const auto& [contig, byRecord] : index)
        for (const auto& [record, pairs] : byRecord)
            for (const auto& p : pairs)
                std::fprintf(f, "%s\t%u\t%d:%s\t%d:%s\t%d\t%d\t%d\t%d\t%d\t%s\t%s\n", contig.c_str(), record,
                             p->contig1, name(*p->first).c_str(), p->contig2, name(*p->second).c_str(), p->pos1,
                             p->pos2, p->offset, p->count1, p->count2, p->seq1.c_str(), p->seq2.c_str());
    return std::fclose(f) == 0;
}

// CPU seconds of the whole process so far, all threads.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int run(int argc, char** argv)
{
    int threads = 8, support = -1000, repeat = 1;
    bool full = false;
    std::string ref, data, pairsPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-t" && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], 0, 1024, threads)) return 2;
        } else if (a == "--support" && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], -999, 1000000, support)) return 2;
        } else if (a == "--repeat" && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], 1, 1000, repeat)) return 2;
        } else if (a == "--pairs" && i + 1 < argc) {
            pairsPath = argv[++i];
        } else if (a == "-r" && i + 1 < argc) {
            ref = argv[++i];
        } else if (a == "--full") {
            full = true;
        } else if (data.empty() && a[0] != '-') {
            data = a;
        } else {
            return 2;
        }
    }
    if (ref.empty() || data.empty()) return 2;

    FAHandle fasta(ref.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fasta.getContigs(contigs, byName);
    ZUda::OncoSVAlgoParam param{};
    ZUda::setDefaults(param);
    param.syn_mode = 0;

    double t0 = wallTime();
    sv::BaseArena arena;
    sv::BreakpointMap breakpoints;
    sv::loadBreakpoints(data, contigs, false, sv::mapqThreshold(param), arena, breakpoints);
    std::map<std::string, int32_t> ordinals;
    std::vector<const Contig*> ordinalContigs;
    sv::buildContigOrdinals(ordinals, contigs, ordinalContigs, breakpoints);
    int64_t over3 = 0;
    for (const auto& [contig, points] : breakpoints)
        for (const sv::PointMtStruct& p : points) over3 += p.rct > 3;
    const int32_t minSupport = sv::supportInEffect(support, sv::automaticMinSupport(over3, breakpoints.empty()));
    sv::FusionCandidates candidates;
    const sv::FusionSeeds seeds = sv::prepareFusionSeeds(breakpoints, param.minMatchLen, minSupport, candidates);
    std::fprintf(stderr, "loaded in %.2f s\n", wallTime() - t0);

    sv::SecondStageSettings settings;
    settings.minSupport = minSupport;
    settings.minLen = uint32_t(param.minMatchLen);
    settings.limits.minDist = param.MinSVSize;
    settings.limits.k = seeds.k;
    std::vector<sv::PMUGroup> groups;
    std::unique_ptr<Workers> workers;
    if (threads > 0) workers = std::make_unique<Workers>(threads);
    thread_coop* pool = workers ? &workers->pool : nullptr;

    std::vector<std::string> found;
    std::vector<double> seconds, cpu;
    std::vector<sv::SecondStagePhases> phases(static_cast<size_t>(repeat));
    int status = 0;
    for (int r = 0; r < repeat; ++r) {
        sv::BreakendIndex indexed;
        const double c0 = cpuSeconds();
        t0 = wallTime();
        sv::runSecondStage(pool, candidates, ordinals, groups, settings, seeds.maxWords, indexed, false,
                           &phases[size_t(r)]);
        seconds.push_back(wallTime() - t0);
        cpu.push_back(cpuSeconds() - c0);
        auto pairs = flatten(indexed);
        if (r == 0) {
            found = std::move(pairs);
            if (!pairsPath.empty() && !writePairs(pairsPath, indexed)) {
                std::fprintf(stderr, "cannot write %s\n", pairsPath.c_str());
                return 1;
            }
        }
        else if (pairs != found)
            status = 1;
    }
    std::printf("threads\t%d\nsupport\t%d\ncandidates\t%lld\npairs\t%zu\nindexed_seconds\t%.4f\n", threads, minSupport,
                (long long)seeds.candidates, found.size(), median(seconds));
    std::printf("indexed_min_seconds\t%.4f\nindexed_cpu_seconds\t%.4f\n", *std::min_element(seconds.begin(), seconds.end()),
                median(cpu));
    const std::pair<const char*, double sv::SecondStagePhases::*> names[] = {
        {"entries", &sv::SecondStagePhases::entries}, {"seed_table", &sv::SecondStagePhases::seedTable},
        {"bit_table", &sv::SecondStagePhases::bitTable}, {"match", &sv::SecondStagePhases::match},
        {"output", &sv::SecondStagePhases::output}};
    for (const auto& [name, field] : names) {
        std::vector<double> v;
        for (const auto& p : phases) v.push_back(p.*field);
        std::printf("phase_%s_seconds\t%.4f\n", name, median(v));
    }
    if (status != 0) std::printf("repeats_identical\tno\n");
    if (full) {
        sv::BreakendIndex scan;
        t0 = wallTime();
        sv::runSecondStage(pool, candidates, ordinals, groups, settings, seeds.maxWords, scan, true);
        std::printf("full_scan_seconds\t%.3f\n", wallTime() - t0);
        const bool same = flatten(scan) == found;
        std::printf("identical\t%s\n", same ? "yes" : "no");
        if (!same) status = 1;
    }
    std::printf("peak_mb\t%lld\n", (long long)(maxRSS() >> 20));
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int rc = run(argc, argv);
        if (rc == 2)
            std::fputs("usage: sv_second_stage [-t N] [--full] [--support N] [--repeat N] [--pairs OUT.tsv] -r REF.fa "
                       "DATA.vcf.gz\n", stderr);
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
