#pragma once

// The assembly round trip of the example data: for every truth record, the
// active region around it assembled from the example reads as the germline
// caller assembles it, then trimmed. Shared by the tests and bench_assembly.

#include "algo/assembler/assemblers/LocalAssembler.h"
#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"
#include "tests/algo/assembler/path_events_check.h"

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <stdexcept>

namespace truthcheck {

// The germline caller's assembler and trim settings.
inline HCLocalAssembler germlineAssembler()
{
    HCLocalAssembler a;
    a.kmerSizes = {10, 25};
    a.pruneFactor = 2;
    a.maxPathsPerGraph = 128;
    a.recoverDangling = true;
    a.minDanglingLength = 4;
    a.pruningSamples = 1;
    a.minBaseQual = 10;
    return a;
}

constexpr int kRegionExtension = 100;
// The caller's expected depth for the multi-k assembler (read cap and depth cap).
constexpr int kExpectedMultiKmerDepth = 1000;

// Events of a haplotype as VCF alleles against the window.
inline std::vector<pathcheck::Variant> variantsOf(const Haplotype& h, const Haplotype& ref, const std::string& chrom)
{
    std::vector<HaplotypeEvent> events;
    h.getEvents(ref, events, 0);
    std::vector<pathcheck::Variant> out;
    for (const HaplotypeEvent& e : events) {
        if (e.type == HaplotypeEvent::SOFTCLIP) continue;
        pathcheck::Variant v;
        v.chrom = chrom;
        v.pos = e.loc.start + 1;
        v.ref.assign(ref.bases + (e.loc.start - ref.loc.start), size_t(e.loc.end - e.loc.start));
        v.alt.assign(h.bases + e.altOffset, size_t(e.altLength));
        if (e.type == HaplotypeEvent::INSERTION) v.ref = v.ref.substr(0, 1);
        out.push_back(v);
    }
    return out;
}

struct CheckRegion {
    pathcheck::Variant truth;
    GenomeLoc region, window;
    std::string refBases;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    std::vector<Read*> reads;
    std::vector<ReadClip> clips;
    // Filled by assemble:
    std::vector<std::string> haplotypes; // "bases cigar" in result order
    bool found = false;
    std::string detail;
};

inline void loadRegion(CheckRegion& r, FAHandle& fa, const std::string& bamPath, uint32_t contigLength)
{
    const int32_t pos0 = int32_t(r.truth.pos - 1);
    r.region = GenomeLoc{std::max(0, pos0 - 150), std::min(int32_t(contigLength), pos0 + 150), r.truth.chrom.c_str()};
    r.window = GenomeLoc{std::max(0, r.region.start - kRegionExtension),
                         std::min(int32_t(contigLength), r.region.end + kRegionExtension), r.truth.chrom.c_str()};
    r.refBases.assign(size_t(r.window.end - r.window.start), 'N');
    if (fa.read(r.truth.chrom.c_str(), uint32_t(r.window.start), uint32_t(r.window.end), r.refBases.data()) !=
        r.window.end - r.window.start)
        throw std::runtime_error("cannot read the reference around " + r.truth.text());
    r.bam = openBamHandle(bamPath, nullptr, true);
    r.cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{r.bam.get()});
    if (!r.cache->setContig(r.truth.chrom.c_str())) throw std::runtime_error("no contig " + r.truth.chrom);
    r.cache->fill(uint32_t(r.window.start), uint32_t(r.window.end));
    std::list<Read*> reads;
    // Unmapped, secondary, QC-failed, duplicate and supplementary records
    // never reach the caller.
    r.cache->fetch(uint32_t(r.window.start), uint32_t(r.window.end), 0xF04, reads);
    r.reads.assign(reads.begin(), reads.end());
    clipReads(uint32_t(r.window.start), uint32_t(r.window.end), 10, r.reads, r.clips, CLIP_SOFT_INWARD_ONLY);
    adjustOverlappingMates(r.clips, 20, 0, 255);
}

// The germline caller's multi-k assembler (assembly mode bit 8) for a
// region of the given depth: k 10 only, long indels 100, 16 paths, 100000
// branch vertices, calibrated for a diploid sample; iterative is its
// co-aligned CIGAR setting.
inline MultiKmerAssembler germlineMultiKmerAssembler(int depth, bool iterative)
{
    static const KmerAssemblyParams calibrated = [] {
        KmerAssemblyParams p;
        initKmerAssemblyParams(p);
        calibrateKmerAssemblyParams(10, 2, p, 0.5 / 2, 1e-9, 80);
        return p;
    }();
    MultiKmerAssembler a;
    a.minBaseQual = 10;
    a.pruneFactor = 2;
    a.maxPruneFactor = 15;
    a.minKmerSize = a.maxKmerSize = 10;
    a.longIndelLength = 100;
    a.maxHaplotypePaths = 16;
    a.maxBranchVertices = 100000;
    a.iterativeCigars = iterative;
    a.setParams(calibrated, std::min(depth, kExpectedMultiKmerDepth));
    return a;
}

// How a region's haplotypes are made: the result set receives the
// reference first.
using RegionAssembly = std::function<void(const CheckRegion& r, const Haplotype& ref, AssemblyResultSet& result)>;

inline void assembleReadThreading(const CheckRegion& r, const Haplotype& ref, AssemblyResultSet& result)
{
    HCLocalAssembler a = germlineAssembler();
    auto input = HCLocalAssembler::buildSequenceSet(a, r.clips, ref, {}, nullptr, 10);
    a.runLocalAssembly_(input.get(), &ref, &result);
}

// Mean read depth over the window, as the caller's coverage track gives it.
inline int windowDepth(const CheckRegion& r)
{
    uint64_t bases = 0;
    for (const ReadClip& c : r.clips) bases += c.rend > c.rstart ? c.rend - c.rstart : 0;
    const int64_t len = std::max<int64_t>(1, r.window.end - r.window.start);
    return int(bases / uint64_t(len));
}

inline void assembleMultiKmerWith(const CheckRegion& r, const Haplotype& ref, AssemblyResultSet& result,
                                  bool iterative)
{
    MultiKmerAssembler a = germlineMultiKmerAssembler(windowDepth(r), iterative);
    std::vector<ReadClip> kept;
    downsampleReads(r.clips, kept, int(ref.length), kExpectedMultiKmerDepth);
    auto input = MultiKmerAssembler::buildSequenceSet(a, kept, ref, {}, nullptr, 10, {});
    a.runLocalAssembly_(input.get(), &ref, &result);
}
inline void assembleMultiKmer(const CheckRegion& r, const Haplotype& ref, AssemblyResultSet& result)
{
    assembleMultiKmerWith(r, ref, result, false);
}
inline void assembleMultiKmerIterative(const CheckRegion& r, const Haplotype& ref, AssemblyResultSet& result)
{
    assembleMultiKmerWith(r, ref, result, true);
}

inline void assembleRegion(CheckRegion& r, const RegionAssembly& assemble = assembleReadThreading)
{
    Haplotype ref;
    ref.bases = r.refBases.data();
    ref.length = r.refBases.size();
    ref.loc = r.window;
    ref.isRef = true;
    ref.cigar.append(CigarOperator::M, ref.length);

    AssemblyResultSet result;
    assemble(r, ref, result);
    r.haplotypes.clear();
    bool assembled = false;
    for (const Haplotype* h : result.haplotypes) {
        r.haplotypes.push_back(std::string(h->bases, h->length) + " " + h->cigar.toString());
        for (const pathcheck::Variant& v : variantsOf(*h, ref, r.truth.chrom)) assembled = assembled || v == r.truth;
    }

    // Germline trim settings: paddings 150 and 20, repeat 75, extension 25.
    TrimParameters trim;
    GenomeLoc active{}, extended{};
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    trimAssemblyResult(trim, r.region, kRegionExtension, *result.refHaplotype, result.haplotypes, {}, active,
                       extended, trimmed, nullptr);
    bool kept = false;
    for (const auto& h : trimmed)
        for (const pathcheck::Variant& v : variantsOf(*h, ref, r.truth.chrom))
            kept =
                kept || (v == r.truth && v.pos - 1 >= active.start && v.pos - 1 + int64_t(v.ref.size()) <= active.end);
    r.found = assembled && kept;
    if (!r.found)
        r.detail = std::to_string(r.clips.size()) + " clips, " + std::to_string(result.haplotypes.size()) +
                   " haplotypes, " + (assembled ? "lost in trimming" : "not assembled");
}

// Every truth record of DIR/truth.vcf.gz (normalised by bcftools) with its
// region loaded from DIR/ref.fa and DIR/sample.bam; empty with *error set
// when bcftools fails.
inline std::vector<std::unique_ptr<CheckRegion>> loadRegions(const std::string& dir, std::string* error)
{
    const std::string fasta = dir + "/ref.fa", vcf = dir + "/truth.vcf.gz", bamPath = dir + "/sample.bam";
    std::vector<std::unique_ptr<CheckRegion>> regions;
    const auto records = pathcheck::normalisedRecords(vcf, fasta, error);
    FAHandle fa(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    fa.getContigs(contigs, byName);
    for (const auto& rec : records) {
        auto it = byName.find(rec.chrom);
        if (it == byName.end()) throw std::runtime_error("unknown contig " + rec.chrom);
        auto r = std::make_unique<CheckRegion>();
        r->truth = rec;
        loadRegion(*r, fa, bamPath, contigs[size_t(it->second)].length);
        regions.push_back(std::move(r));
    }
    return regions;
}

// Every region at once on a pool of the given size, each through fn.
template <class Fn>
void assembleOnPoolWith(std::vector<std::unique_ptr<CheckRegion>>& regions, int threads, const Fn& fn)
{
    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.add_thread([] {});
    struct Joiner {
        thread_coop& p;
        ~Joiner() { p.join(); }
    } joiner{pool};
    std::vector<std::future<void>> done;
    for (auto& r : regions) done.push_back(pool.async([&r, &fn] { fn(*r); }));
    pool.run(0);
    for (auto& f : done) f.get();
}

inline void assembleOnPool(std::vector<std::unique_ptr<CheckRegion>>& regions, int threads,
                           const RegionAssembly& assemble = assembleReadThreading)
{
    assembleOnPoolWith(regions, threads, [&assemble](CheckRegion& r) { assembleRegion(r, assemble); });
}

} // namespace truthcheck
