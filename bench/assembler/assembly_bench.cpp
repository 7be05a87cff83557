// Local-assembly checks and timings (ninja bench_assembly).
//
//   bench_assembly --paths DIR
//       For every record of DIR/truth.vcf.gz (as `bcftools norm -f DIR/ref.fa`
//       writes it), applies it to a 500-base window of DIR/ref.fa, aligns
//       the result as an assembled path and lists its events. Prints
//       "found" or "missing" with CHROM:POS REF>ALT per record; exit status
//       1 when any is missing. Then the same for 40 indels planted at the
//       right end of repeats of DIR/ref.fa, expected where bcftools norm
//       moves them.
//
//   bench_assembly --check DIR
//       For every record of DIR/truth.vcf.gz, assembles the 300-base active
//       region centred on it, widened by 100 bases on each side, from the
//       reads of DIR/sample.bam clipped as the germline caller clips them,
//       with the germline settings, and trims the result. Prints "found" or
//       "missing" per record: found when a haplotype's events hold the record
//       exactly and a trimmed haplotype keeps it inside the trimmed active
//       region. Then assembles all regions at once on 8 pool threads and
//       compares the haplotypes. Exit status 1 on a miss or a difference.
//
//   --assembler rt|multik|fg|fg-softclip (with --check and --time)
//       The assembler, one of the table kAssemblers: read-threading
//       (default); multi-k as the germline caller sets it up with assembly
//       mode bit 8, checked with CIGARs against the reference and with
//       iterative CIGARs in turn; feature graph with the germline defaults,
//       without or with soft-clip extension.
//
//   bench_assembly --time [--fasta FILE] [--windows N] [--error RATE]
//       Per-region times (one thread, CPU time) of the whole local assembly
//       and trimming, on 100-base reads simulated at 30x with one SNV and one
//       indel: 300-base active regions in 500-base windows and 800-base
//       regions in 1-kb windows. Prints the median and 95th percentile; for
//       an assembler other than rt also the read-threading median on the
//       same windows and the ratio.
//
//   bench_assembly --time --homopolymer N ...
//       The same with a run of N A's planted 150 bases into every window
//       (inside the active region, clear of the SNV and the deletion): the
//       case where a path of k + 1 letters loops onto itself.
//
//   bench_assembly --build [--fasta FILE] [--windows N] [--seconds S]
//       Times the read-threading k-mer graph build (k 10 and 25) of 500-base
//       windows at 30x: 150-base reads simulated with 1% substitutions and a
//       heterozygous SNV and deletion, one thread.

#include "algo/assembler/assemblers/LocalAssembler.h"
#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/haplotype/AssemblySequenceSet.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "base/coop/thread_coop.h"
#include "bench/assembler/assembly_bench_fg.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"
#include "tests/algo/assembler/path_events_check.h"
#include "tests/algo/assembler/truth_regions_check.h"
#include "tests/algo/assembler/truth_regions_fg.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <cstdio>
#include <future>
#include <list>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: bench_assembly --paths DIR\n"
                         "       bench_assembly --check DIR [--assembler rt|multik|fg|fg-softclip]\n"
                         "       bench_assembly --time [--fasta FILE] [--windows N] [--error RATE] [--homopolymer N] [--assembler ...]\n"
                         "       bench_assembly --build [--fasta FILE] [--windows N] [--seconds S]\n");
    return 2;
}

int runPaths(const std::string& dir)
{
    const std::string fasta = dir + "/ref.fa", vcf = dir + "/truth.vcf.gz";
    std::string error;
    const auto records = pathcheck::normalisedRecords(vcf, fasta, &error);
    if (records.empty()) {
        std::fprintf(stderr, "bench_assembly: %s\n", error.empty() ? "no records" : error.c_str());
        return 1;
    }
    std::vector<std::pair<pathcheck::Variant, pathcheck::Variant>> cases;
    for (const auto& r : records) cases.emplace_back(r, r);

    const auto planted = pathcheck::plantedIndels(fasta, 40);
    testutil::TempDir tmp("pel_bench_asm");
    pathcheck::writeVcf(tmp.file("planted.vcf"), fasta, planted);
    const auto normalised = pathcheck::normalisedRecords(tmp.file("planted.vcf"), fasta, &error);
    if (normalised.size() != planted.size()) {
        std::fprintf(stderr, "bench_assembly: %s\n", error.empty() ? "bcftools norm lost records" : error.c_str());
        return 1;
    }
    for (size_t i = 0; i < planted.size(); ++i) cases.emplace_back(planted[i], normalised[i]);
    int missing = 0;
    for (const auto& o : pathcheck::check(fasta, cases)) {
        std::printf("%s %s\n", o.found ? "found" : "missing", o.expected.text().c_str());
        if (!o.found) {
            ++missing;
            std::fprintf(stderr, "  %s\n", o.detail.c_str());
        }
    }
    return missing ? 1 : 0;
}

struct Window {
    std::string ref;
    std::vector<std::string> reads;
};

// 30x of 150-base reads over the window, 1% substitutions, half the reads
// from a haplotype with one SNV and one 3-base deletion.
Window simulate(const std::string& ref, std::mt19937& rng)
{
    Window w;
    w.ref = ref;
    std::string alt = ref;
    alt[180] = alt[180] == 'A' ? 'G' : 'A';
    alt.erase(320, 3);
    const int readLen = 150, n = int(ref.size()) * 30 / readLen;
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < n; ++i) {
        const std::string& src = (i & 1) ? alt : ref;
        const size_t start = rng() % (src.size() - size_t(readLen) + 1);
        std::string r = src.substr(start, size_t(readLen));
        for (char& c : r) {
            if (u(rng) >= 0.01) continue;
            const uint32_t code = baseCodeTable[uint8_t(c)] & 3; // any other base
            c = "ACGT"[(code + 1 + rng() % 3) % 4];
        }
        w.reads.push_back(r);
    }
    return w;
}

double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct BuildStats {
    size_t builds = 0, refused = 0, vertices = 0;
};

// allowRefRepeats so that every build is timed whole; refused counts the
// windows the callers' first attempt would refuse.
void buildOnce(const Window& w, int k, BuildStats& st)
{
    static const char kRefSample[] = "XXX_UNNAMED_XXX", kSample[] = "sample";
    AssemblySequenceSet set(k, 10);
    set.addSequence(kRefSample, "ref", w.ref.data(), 0, int32_t(w.ref.size()), 1, 1);
    for (const std::string& r : w.reads) set.addSequence(kSample, "read", r.data(), 0, int32_t(r.size()), 1, 0);
    KmerDictionary dict;
    ReadSequenceKmerGraphBuilder builder(&dict, &set, k, false, 1, true);
    int ids = 0;
    auto g = builder.buildGraph(&ids, 0);
    ++st.builds;
    st.vertices += g->numVertices();
    for (const std::vector<uint64_t>* ids0 = &builder.samples()[0].sequences[0]->ids; ids0; ids0 = nullptr) {
        std::vector<uint64_t> sorted(*ids0);
        std::sort(sorted.begin(), sorted.end());
        st.refused += std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }
}

int runBuild(const std::string& fasta, int windows, double seconds)
{
    FAHandle fa(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fa.getContigs(contigs, byName);
    if (contigs.empty() || contigs[0].length < 2000) {
        std::fprintf(stderr, "bench_assembly: %s has no contig of 2000 bases\n", fasta.c_str());
        return 1;
    }
    std::mt19937 rng(42);
    std::vector<Window> ws;
    for (int i = 0; i < windows; ++i) {
        const uint32_t start = 1000 + uint32_t(rng() % (contigs[0].length - 2000));
        std::string ref(500, 'N');
        if (fa.read(contigs[0].name, start, start + 500, ref.data()) != 500) return 1;
        ws.push_back(simulate(ref, rng));
    }
    std::printf("%d windows of 500 bases, %zu reads of 150 bases each (30x)\n", windows, ws[0].reads.size());
    for (int k : {10, 25}) {
        BuildStats st;
        for (const Window& w : ws) buildOnce(w, k, st); // warm-up
        st = BuildStats{};
        // Thread CPU time: the machine may be busy with other work.
        const double t0 = threadSeconds();
        double elapsed = 0;
        do {
            for (const Window& w : ws) buildOnce(w, k, st);
            elapsed = threadSeconds() - t0;
        } while (elapsed < seconds);
        std::printf("k=%d: %.3f ms CPU per window (%zu builds, %.0f vertices per graph; %.0f%% of the windows repeat a "
                    "k-mer in the reference)\n",
                    k, elapsed * 1e3 / double(st.builds), st.builds, double(st.vertices) / double(st.builds),
                    100.0 * double(st.refused) / double(st.builds));
    }
    return 0;
}


const FeatureGraphSettings* fgSettings(bool extendSoftclip)
{
    static FeatureGraphSettings plain, extended = [] {
        FeatureGraphSettings s;
        s.fg_extend_softclip = true;
        return s;
    }();
    return extendSoftclip ? &extended : &plain;
}

// One setting of an assembler as --check runs it.
struct CheckVariant {
    const char* label;
    std::function<void(truthcheck::CheckRegion&)> assemble;
};

int checkOne(std::vector<std::unique_ptr<truthcheck::CheckRegion>>& regions,
             const std::function<void(truthcheck::CheckRegion&)>& assemble)
{
    using namespace truthcheck;
    int missing = 0;
    for (auto& r : regions) {
        assemble(*r);
        std::printf("%s %s\n", r->found ? "found" : "missing", r->truth.text().c_str());
        if (!r->found) {
            ++missing;
            std::fprintf(stderr, "  %s\n", r->detail.c_str());
        }
    }
    std::printf("%zu of %zu found\n", regions.size() - size_t(missing), regions.size());

    // All regions at once on 8 pool threads: the same haplotypes.
    std::vector<std::vector<std::string>> serial;
    for (auto& r : regions) serial.push_back(r->haplotypes);
    assembleOnPoolWith(regions, 8, assemble);
    int differ = 0;
    for (size_t i = 0; i < regions.size(); ++i)
        if (regions[i]->haplotypes != serial[i]) {
            ++differ;
            std::fprintf(stderr, "  %s: other haplotypes on 8 threads\n", regions[i]->truth.text().c_str());
        }
    std::printf("8 threads: %s\n", differ ? "haplotypes differ" : "same haplotypes as one by one");
    return missing || differ ? 1 : 0;
}

int runCheck(const std::string& dir, const std::vector<CheckVariant>& variants)
{
    using namespace truthcheck;
    std::string error;
    auto regions = loadRegions(dir, &error);
    if (regions.empty()) {
        std::fprintf(stderr, "bench_assembly: %s\n", error.empty() ? "no records" : error.c_str());
        return 1;
    }
    int rc = 0;
    for (const CheckVariant& v : variants) {
        if (variants.size() > 1) std::printf("== %s\n", v.label);
        if (checkOne(regions, v.assemble) != 0) rc = 1;
    }
    return rc;
}

// ---- --time ----------------------------------------------------------------

struct TimedWindow {
    std::string ref;
    std::vector<std::string> reads;
    GenomeLoc window, region;
    std::vector<std::pair<size_t, bool>> origins; // per read: offset in its source, from the alternate
};

// 30x of 100-base reads; half from a haplotype with an SNV at the centre and
// a 2-base deletion 40 bases later; substitutions at the given rate.
TimedWindow simulateReads(const std::string& ref, int32_t start, double errorRate, std::mt19937& rng)
{
    TimedWindow w;
    w.ref = ref;
    const int32_t len = int32_t(ref.size()), pad = 100;
    w.window = GenomeLoc{start, start + len, "chrA"};
    w.region = GenomeLoc{start + pad, start + len - pad, "chrA"};
    std::string alt = ref;
    const size_t mid = ref.size() / 2;
    alt[mid] = alt[mid] == 'A' ? 'G' : 'A';
    alt.erase(mid + 40, 2);
    const int readLen = 100, n = len * 30 / readLen;
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < n; ++i) {
        const std::string& src = (i & 1) ? alt : ref;
        const size_t offset = rng() % (src.size() - size_t(readLen) + 1);
        std::string r = src.substr(offset, size_t(readLen));
        w.origins.emplace_back(offset, (i & 1) != 0);
        for (char& c : r)
            if (u(rng) < errorRate) c = "ACGT"[(baseCodeTable[uint8_t(c)] + 1 + rng() % 3) % 4];
        w.reads.push_back(std::move(r));
    }
    return w;
}

Haplotype windowReference(const TimedWindow& w)
{
    Haplotype ref;
    ref.bases = w.ref.data();
    ref.length = w.ref.size();
    ref.loc = w.window;
    ref.isRef = true;
    ref.cigar.append(CigarOperator::M, ref.length);
    return ref;
}

// Input as the callers build it: reference, then every read as one piece.
void addReads(AssemblySequenceSet& set, const TimedWindow& w, const Haplotype& ref)
{
    static const char kRef[] = "XXX_UNNAMED_XXX", kSample[] = "sample";
    set.addSequence(kRef, "ref", ref.bases, 0, int32_t(ref.length), 1, 1);
    for (const std::string& r : w.reads) {
        set.addSequence(kSample, "read", r.data(), 0, int32_t(r.size()), 1, 0);
        set.maxLength = std::max(set.maxLength, int32_t(r.size()));
        set.totalLength += int64_t(r.size());
        ++set.count;
    }
}

size_t trimTimed(const TimedWindow& w, AssemblyResultSet& result)
{
    GenomeLoc active{}, extended{};
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    trimAssemblyResult(TrimParameters{}, w.region, truthcheck::kRegionExtension, *result.refHaplotype,
                       result.haplotypes, {}, active, extended, trimmed, nullptr);
    return result.haplotypes.size();
}

size_t assembleTimed(const TimedWindow& w)
{
    Haplotype ref = windowReference(w);
    HCLocalAssembler a = truthcheck::germlineAssembler();
    AssemblySequenceSet set(10, 10);
    addReads(set, w, ref);
    AssemblyResultSet result;
    a.runLocalAssembly_(&set, &ref, &result);
    return trimTimed(w, result);
}

size_t assembleTimedMultiKmer(const TimedWindow& w)
{
    Haplotype ref = windowReference(w);
    // 30x: the depth of the simulation.
    MultiKmerAssembler a = truthcheck::germlineMultiKmerAssembler(30, false);
    AssemblySequenceSet set(10, 10);
    addReads(set, w, ref);
    AssemblyResultSet result;
    a.runLocalAssembly_(&set, &ref, &result);
    return trimTimed(w, result);
}

using TimedAssembly = size_t (*)(const TimedWindow& w);

// The assemblers --assembler chooses: --check runs every variant in turn;
// --time times the simulated windows with timed, or, for the feature
// graph (fg set), with the windows' reads aligned.
struct AssemblerChoice {
    const char* name;
    std::vector<CheckVariant> variants;
    TimedAssembly timed;
    const FeatureGraphSettings* fg;
};

const std::vector<AssemblerChoice>& assemblers()
{
    using namespace truthcheck;
    static const std::vector<AssemblerChoice> kAssemblers = {
        {"rt", {{"read-threading", [](CheckRegion& r) { assembleRegion(r); }}}, assembleTimed, nullptr},
        {"multik",
         {{"multi-k, CIGARs against the reference", [](CheckRegion& r) { assembleRegion(r, assembleMultiKmer); }},
          {"multi-k, iterative CIGARs", [](CheckRegion& r) { assembleRegion(r, assembleMultiKmerIterative); }}},
         assembleTimedMultiKmer,
         nullptr},
        {"fg", {{"feature graph", [](CheckRegion& r) { assembleRegionFG(r, *fgSettings(false)); }}}, nullptr,
         fgSettings(false)},
        {"fg-softclip",
         {{"feature graph, soft-clip extension", [](CheckRegion& r) { assembleRegionFG(r, *fgSettings(true)); }}},
         nullptr,
         fgSettings(true)},
    };
    return kAssemblers;
}

// The reads of a timed window aligned as an aligner would: reads of the
// alternate carry the deletion 40 bases after the centre.
std::unique_ptr<fgbench::AlignedWindow> alignedWindow(const TimedWindow& w)
{
    auto a = std::make_unique<fgbench::AlignedWindow>();
    a->ref = w.ref;
    a->window = w.window;
    a->region = w.region;
    const size_t del = w.ref.size() / 2 + 40;
    for (size_t i = 0; i < w.reads.size(); ++i) {
        const auto [offset, alt] = w.origins[i];
        const uint32_t len = uint32_t(w.reads[i].size());
        const int32_t pos = w.window.start + int32_t(offset);
        if (!alt || offset + len <= del)
            fgbench::addRead(*a, pos, w.reads[i], {{BAM_CMATCH, len}});
        else if (offset >= del)
            fgbench::addRead(*a, pos + 2, w.reads[i], {{BAM_CMATCH, len}});
        else
            fgbench::addRead(*a, pos, w.reads[i],
                             {{BAM_CMATCH, uint32_t(del - offset)}, {BAM_CDEL, 2}, {BAM_CMATCH, uint32_t(offset + len - del)}});
    }
    fgbench::finish(*a);
    return a;
}

struct Timing {
    double median = 0, p95 = 0;
    size_t regions = 0, haplotypes = 0;
};

Timing timeWindows(size_t n, const std::function<size_t(size_t)>& once)
{
    for (size_t i = 0; i < n; ++i) once(i); // warm-up
    std::vector<double> ms;
    Timing t;
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < n; ++i) {
            const double t0 = threadSeconds();
            t.haplotypes += once(i);
            ms.push_back((threadSeconds() - t0) * 1e3);
        }
    std::sort(ms.begin(), ms.end());
    t.median = ms[ms.size() / 2];
    t.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    t.regions = ms.size();
    return t;
}

int runTime(const std::string& fasta, int windows, double errorRate, const AssemblerChoice& assembler,
            int homopolymer)
{
    FAHandle fa(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fa.getContigs(contigs, byName);
    if (contigs.empty() || contigs[0].length < 4000) {
        std::fprintf(stderr, "bench_assembly: %s has no contig of 4000 bases\n", fasta.c_str());
        return 1;
    }
    std::mt19937 rng(7);
    std::printf("%s assembler, %d windows each, 100-base reads at 30x, %.2f%% substitutions, one thread\n",
                assembler.name, windows, 100 * errorRate);
    if (homopolymer > 0) std::printf("a run of %d A's 150 bases into every window\n", homopolymer);
    const AssemblerChoice& rt = assemblers().front();
    for (int width : {500, 1000}) {
        std::vector<TimedWindow> ws;
        for (int i = 0; i < windows; ++i) {
            const uint32_t start = 1000 + uint32_t(rng() % (contigs[0].length - 2000 - uint32_t(width)));
            std::string ref(size_t(width), 'N');
            if (fa.read(contigs[0].name, start, start + uint32_t(width), ref.data()) != width) return 1;
            if (homopolymer > 0) ref.replace(150, size_t(homopolymer), size_t(homopolymer), 'A');
            ws.push_back(simulateReads(ref, int32_t(start), errorRate, rng));
        }
        std::vector<std::unique_ptr<fgbench::AlignedWindow>> aligned;
        if (assembler.fg)
            for (const TimedWindow& w : ws) aligned.push_back(alignedWindow(w));
        const Timing t = timeWindows(ws.size(), [&](size_t i) {
            return assembler.fg ? fgbench::assembleTimed(*aligned[i], *assembler.fg) : assembler.timed(ws[i]);
        });
        std::printf("%d-base window (%d-base active region): median %.2f ms, 95th percentile %.2f ms per region "
                    "(%zu regions, %.1f haplotypes each)\n",
                    width, width - 2 * truthcheck::kRegionExtension, t.median, t.p95, t.regions,
                    double(t.haplotypes) / double(t.regions));
        if (&assembler != &rt) {
            const Timing base = timeWindows(ws.size(), [&](size_t i) { return rt.timed(ws[i]); });
            std::printf("  read-threading on the same windows: median %.2f ms; ratio %.2f\n", base.median,
                        base.median > 0 ? t.median / base.median : 0.0);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string paths, checkDir, fasta = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";
    bool build = false, time = false;
    const AssemblerChoice* assembler = &assemblers().front();
    double errorRate = 0.01;
    int windows = 20, homopolymer = 0;
    double seconds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--paths" && hasValue)
            paths = argv[++i];
        else if (a == "--check" && hasValue)
            checkDir = argv[++i];
        else if (a == "--assembler" && hasValue) {
            const std::string name = argv[++i];
            assembler = nullptr;
            for (const AssemblerChoice& c : assemblers())
                if (name == c.name) assembler = &c;
            if (!assembler) {
                std::string names;
                for (const AssemblerChoice& c : assemblers()) names += std::string(names.empty() ? "" : ", ") + c.name;
                std::fprintf(stderr, "bench_assembly: unknown assembler %s (one of %s)\n", name.c_str(),
                             names.c_str());
                return 2;
            }
        } else if (a == "--time")
            time = true;
        else if (a == "--error" && hasValue)
            errorRate = std::atof(argv[++i]);
        else if (a == "--build")
            build = true;
        else if (a == "--fasta" && hasValue)
            fasta = argv[++i];
        else if (a == "--windows" && hasValue)
            windows = std::max(1, std::atoi(argv[++i]));
        else if (a == "--homopolymer" && hasValue)
            homopolymer = std::clamp(std::atoi(argv[++i]), 0, 100);
        else if (a == "--seconds" && hasValue)
            seconds = std::atof(argv[++i]);
        else
            return usage();
    }
    if (paths.empty() && checkDir.empty() && !build && !time) return usage();
    try {
        int rc = 0;
        if (!paths.empty()) rc = runPaths(paths);
        if (!checkDir.empty() && runCheck(checkDir, assembler->variants) != 0) rc = 1;
        if (time && runTime(fasta, windows, errorRate, *assembler, homopolymer) != 0) rc = 1;
        if (build && runBuild(fasta, windows, seconds) != 0) rc = 1;
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_assembly: %s\n", e.what());
        return 1;
    }
}
