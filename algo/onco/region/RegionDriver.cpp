#include "algo/onco/region/RegionDriver.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/onco/region/RegionRealign.h"
#include "base/FatalCheck.h"
#include "base/Timer.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

constexpr uint32_t kPadding = 100;
constexpr double kLn10 = 2.302585092994046;

int32_t sampleOf(const Read& r) { return r.source ? r.source->sampleIndex : -1; }

Timer* stageTimer(const RegionRoad& road, const char* stage)
{
    static Timer* const timers[2][3] = {
        {getTimer("VUdizivodava2 assembly"), getTimer("VUdizivodava2 pairhmm"), getTimer("VUdizivodava2 realign")},
        {getTimer("ZIdizodivova assembly"), getTimer("ZIdizodivova pairhmm"), getTimer("ZIdizodivova realign")}};
    const int c = road.caller == Caller::VUdizivodava2 ? 0 : 1;
    const int s = stage[0] == 'a' ? 0 : stage[0] == 'p' ? 1 : 2;
    return road.stageTimers[s] ? road.stageTimers[s] : timers[c][s];
}

void printHaplotypeLine(FILE* out, const Haplotype& h)
{
    std::fprintf(out, "%s\t%d\t%lu\t%s\t", h.isRef ? "REF" : "HAP", h.loc.start + 1, static_cast<unsigned long>(h.length),
                 h.cigar.toString().c_str());
    std::fwrite(h.bases, 1, h.length, out);
    std::fputc('\n', out);
}

// The likelihood tables of a region (level bit 0x10): tumour clips first.
void dumpLikelihoods(const RegionRoad& road, const std::vector<Haplotype*>& haplotypes,
                     const std::vector<ReadClip>& clips, const std::vector<double>& matrix,
                     const std::vector<int32_t>& status, bool haplotypeLines)
{
    FILE* out = stderr;
    const size_t n = haplotypes.size();
    if (haplotypeLines)
        for (const Haplotype* h : haplotypes) printHaplotypeLine(out, *h);
    const bool vu = road.caller == Caller::VUdizivodava2;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!(status[r] & CLIP_PASS_MODEL_FILTER)) continue;
            const ReadClip& c = clips[r];
            const bool normal = sampleOf(*c.read) == road.normalSample && road.normalSample >= 0;
            if (normal != (pass == 1)) continue;
            std::fprintf(out, "R%d %s\t%u\t%d\t%s\t%c\n", int(r), c.read->qname, c.rstart + 1, c.qend - c.qstart,
                         c.read->cigarString().c_str(), normal ? 'N' : 'T');
            for (size_t a = 0; a < n; ++a) {
                const double v = matrix[r * n + a];
                if (vu)
                    std::fprintf(out, "\t%.2f", v * kLn10);
                else
                    std::fprintf(out, "\t%f", v);
            }
            std::fputc('\n', out);
        }
    }
}

} // namespace

bool regionInShard(const Locus& region, uint32_t shardStart, uint32_t shardEnd, uint32_t lastStart, uint32_t lastEnd)
{
    if (region.end <= shardStart) return false;
    if (region.start < shardEnd) return true;
    return lastStart < shardEnd && lastEnd > lastStart && lastEnd >= region.start;
}

Locus paddedWindow(const Locus& region, uint32_t contigLength)
{
    Locus w = region;
    w.start = region.start < kPadding ? 0 : region.start - kPadding;
    w.end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(region.end) + kPadding, contigLength));
    return w;
}

void dumpRegionReads(FILE* out, const std::vector<Read*>& reads, int32_t normalSample)
{
    int i = 0;
    for (Read* r : reads) {
        const bool normal = normalSample >= 0 && sampleOf(*r) == normalSample;
        std::fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", i++, normal ? 'N' : 'T', r->qname, unsigned(r->pos + 1),
                     int(r->mapq));
        const char* bases = r->getBases();
        const char* quals = r->getQuals();
        if (bases) std::fwrite(bases, 1, size_t(std::max(r->l_qseq, 0)), out);
        std::fputc('\t', out);
        for (int32_t k = 0; quals && k < r->l_qseq; ++k) std::fputc(char(quals[k] + 33), out);
        std::fprintf(out, "\t%s\n", r->cigarString().c_str());
    }
}

void processRegionReads(const RegionRoad& road, const Locus& region, const Locus& window,
                        const std::vector<char>& refBases, const std::vector<Read*>& reads, int32_t depth,
                        GivenAlleleMap& given)
{
    const bool vu = road.caller == Caller::VUdizivodava2;
    std::vector<ReadClip> clips;
    clipReads(window.start, window.end, road.minBaseQual, reads, clips, road.clipFlags | (vu ? 4 : 0));
    if (!vu)
        clips.erase(std::remove_if(clips.begin(), clips.end(),
                                   [&](const ReadClip& c) { return c.read->mapq < road.minMapQual; }),
                    clips.end());

    const int level = road.debugLevel ? road.debugLevel(region.contig, window.start, window.end) : 0;
    std::unique_lock<std::mutex> lock;
    if (level >= 1 && road.debugMutex) {
        lock = std::unique_lock<std::mutex>(*road.debugMutex);
        std::fprintf(stderr, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
        std::fprintf(stderr, "%s:%u-%u\n", window.contig, window.start + 1, window.end);
    }
    if (level >= 1 && (level & 2)) {
        std::fputs(vu ? "c org reads for active region\n" : "org reads\n", stderr);
        dumpRegionReads(stderr, reads, road.normalSample);
    }

    Haplotype ref;
    ref.bases = refBases.data();
    ref.length = std::min<uint64_t>(refBases.size(), window.end - window.start);
    ref.loc = GenomeLoc{static_cast<int32_t>(window.start), static_cast<int32_t>(window.end), window.contig};
    ref.isRef = true;
    ref.cigar.append(CigarOperator::M, ref.length);

    AssemblyResultSet set;
    {
        TimerScope timing(stageTimer(road, "assembly"));
        assembleSomaticRegion(road.assembly, ref, clips, depth, given, level >= 1 ? level : 0, *road.logger, set);
    }
    FILE* trace = level >= 1 && (level & 32) ? stderr : nullptr;
    if (trace && vu) {
        std::fputs("c reads before trim\n", stderr);
        dumpRegionReads(stderr, reads, road.normalSample);
    }

    const GenomeLoc area{static_cast<int32_t>(region.start), static_cast<int32_t>(region.end), region.contig};
    GenomeLoc active{}, padded{};
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    const std::vector<HaplotypeEvent> noEvents;
    if (vu)
        computeTrimRegionVerbose(road.trim, area, ref, set.haplotypes, noEvents, active, padded, trimmed, trace);
    else
        trimAssemblyResult(road.trim, area, 100, ref, set.haplotypes, noEvents, active, padded, trimmed, trace);
    const Locus activeRegion{region.contig, uint32_t(std::max(active.start, 0)), uint32_t(std::max(active.end, 0))};
    const Locus paddedRegion{region.contig, uint32_t(std::max(padded.start, 0)), uint32_t(std::max(padded.end, 0))};
    std::vector<Haplotype*> haplotypes;
    for (auto& h : trimmed) haplotypes.push_back(h.get());
    if (road.assembled) {
        RegionAssembled done;
        done.region = &region;
        done.calling = activeRegion;
        done.depth = depth;
        done.clips = clips.size();
        done.haplotypes = &haplotypes;
        road.assembled(done);
    }
    if (trimmed.size() < (vu ? 2u : 1u)) return;
    if (lock.owns_lock()) std::fprintf(stderr, "#%s:%u-%u\n", region.contig, activeRegion.start + 1, activeRegion.end);
    calcRegion(road, region, activeRegion, paddedRegion, ref, haplotypes, reads, given);
}

void calcRegion(const RegionRoad& road, const Locus& region, const Locus& trimmed, const Locus& paddedTrimmed,
                const Haplotype& ref, const std::vector<Haplotype*>& haplotypes, const std::vector<Read*>& reads,
                GivenAlleleMap& given)
{
    const bool vu = road.caller == Caller::VUdizivodava2;
    GivenAlleleMap ownEvents;
    GivenAlleleMap& events = vu ? ownEvents : given;
    std::vector<Allele> alleles;
    buildAllelesAndEvents(road.caller, ref, haplotypes, road.assembly.maxMnpDistance, events, alleles, road.givenOnly);

    std::vector<ReadClip> clips;
    std::vector<int32_t> mates;
    std::deque<ReadClip> mateClips; // adjustClipSets' mates: they must not move
    if (vu) {
        clipReads(paddedTrimmed.start, paddedTrimmed.end, road.minBaseQual, reads, clips, road.clipFlags | 4);
        adjustClipSets(clips, reads, mateClips, 20, 255, 20);
    } else if (road.clipByMinBq) {
        clipReads(paddedTrimmed.start, paddedTrimmed.end, road.minBaseQual, reads, clips, 2);
        std::stable_sort(clips.begin(), clips.end(), clipLess);
        pairMatesByName(clips, mates);
    } else {
        std::vector<int> m;
        adjustOverlapRecords(paddedTrimmed.start, paddedTrimmed.end, reads, clips, m);
        mates.assign(m.begin(), m.end());
    }
    if (!vu && road.linkOverlappingMates) adjustOverlappingMates(clips, 20, 255, 20);

    const int level = road.debugLevel ? road.debugLevel(trimmed.contig, trimmed.start, trimmed.end) : 0;
    std::vector<int32_t> status;
    std::vector<double> matrix;
    FILE* out = stderr;
    std::vector<char> capped;
    // One clip line; capped qualities (mates agree at 20) or the read's own.
    auto printClip = [&](size_t r, bool withCaps) {
        const ReadClip& c = clips[r];
        const Read& read = *c.read;
        const bool normal = road.normalSample >= 0 && sampleOf(read) == road.normalSample;
        const int flags = int(read.flag) + (road.novoDiagnostics ? int(read.validity) * 65536 : 0);
        std::fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", int(r), normal ? 'N' : 'T', read.qname, c.rstart + 1,
                     int(read.mapq), flags);
        const int32_t len = c.qend - c.qstart;
        std::fwrite(c.read->getBases() + c.qstart, 1, size_t(std::max(len, 0)), out);
        capped.resize(size_t(std::max(len, 0)));
        const char* q = withCaps ? ReadClip::getQuals(capped.data(), c) : c.read->getQuals() + c.qstart;
        std::fputc('\t', out);
        for (int32_t k = 0; q && k < len; ++k) std::fputc(char(q[k] + 33), out);
        std::fputc('\n', out);
    };
    // The scored clips; a clip whose row opens with NaN is never scored.
    auto printScored = [&](bool withCaps) {
        for (size_t r = 0; r < clips.size(); ++r) {
            if (std::isnan(matrix[r * alleles.size()])) {
                PEL_CHECK(!(status[r] & CLIP_PASS_BASE_FILTER), "!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            printClip(r, withCaps);
        }
    };
    if (vu && (level & 8)) {
        std::fputs("c reads before phmm\n", out);
        for (size_t r = 0; r < clips.size(); ++r)
            if (clips[r].qend - clips[r].qstart >= 10) printClip(r, true);
        for (const Haplotype* h : haplotypes) printHaplotypeLine(out, *h);
    }
    if (!vu && (level & 0x20))
        for (size_t r = 0; r < clips.size(); ++r) printClip(r, false);
    auto qualified = [&](size_t tasks) {
        const unsigned long nc = static_cast<unsigned long>(clips.size()), na = alleles.size();
        if (vu && (level & 8)) {
            std::fputs("c reads after filtering:\n", out);
            printScored(true);
            const size_t scored = size_t(std::count_if(status.begin(), status.end(),
                                                       [](int32_t s) { return s & CLIP_PASS_BASE_FILTER; }));
            std::fprintf(out, "+%s:%u-%u R%zuxH%zu\n", trimmed.contig, trimmed.start + 1, trimmed.end, scored,
                         alleles.size());
        }
        auto sizeLine = [&] {
            if (!vu && (level & 8))
                std::fprintf(out, "+%s:%u-%u R%luxH%lu\n", trimmed.contig, trimmed.start, trimmed.end, nc, na);
        };
        if (!road.novoDiagnostics) sizeLine();
        if (!vu && (level & 0x10)) {
            std::fputs("reads after filtering:\n", out);
            printScored(false);
        }
        if (road.novoDiagnostics) sizeLine();
        // Ostrel announces every split job, even one whose reads fit one task.
        const bool split = road.novoDiagnostics ? road.pool && road.phmmChunkSize > 0 &&
                                                      uint64_t(road.phmmChunkSize) < uint64_t(nc) * na
                                                : tasks > 1;
        if ((level & 8) && split)
            std::fprintf(out, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", trimmed.contig, trimmed.start,
                         trimmed.end, nc, na, static_cast<unsigned long>(tasks));
    };
    {
        // Timed inside the tasks, as the germline caller does: the pool
        // threads' time counts, not only this thread's.
        const ClipQualification q =
            road.qualification ? *road.qualification : qualificationOf(road.caller, road.minMapQual, road.normalSample);
        scoreRegionClips(road.caller, q, road.phmm, road.pool, road.phmmChunkSize, (level & 8) ? -1 : 0, clips,
                         alleles, status, matrix, level ? std::function<void(size_t)>(qualified) : nullptr,
                         stageTimer(road, "pairhmm"), road.pairHmmCells);
    }

    std::vector<ReadClip> realigned = clips;
    // Mate links follow the copy.
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip* m = clips[i].mate;
        if (m >= clips.data() && m < clips.data() + clips.size()) realigned[i].mate = &realigned[size_t(m - clips.data())];
    }
    RealignBuffers& buffers = *road.realignBuffers;
    const std::vector<std::unique_ptr<RealignedRead>>& made = buffers.made;
    {
        TimerScope timing(stageTimer(road, "realign"));
        const size_t faults = realignClips(road.caller, ref, haplotypes, matrix, realigned, buffers);
        if (faults && road.lengthFaults) *road.lengthFaults += faults;
    }
    const size_t realignedCount =
        size_t(std::count_if(made.begin(), made.end(), [](const auto& r) { return r != nullptr; }));
    markModelFit(realigned, matrix, alleles.size(), road.maxErrorPerRead, status);
    if (road.hapBam && !realigned.empty()) {
        if (road.novoDebugRecords)
            queueNovoHaplotypeBamRecords(*road.hapBam, region.contig, region.start, ref, haplotypes, realigned, made,
                                         matrix, status);
        else
            queueHaplotypeBamRecords(*road.hapBam, region.start, ref, haplotypes, realigned, made, matrix);
    }
    if (level & 0x10) dumpLikelihoods(road, haplotypes, realigned, matrix, status, !(vu && (level & 8)));

    int32_t phaseSets = 0;
    RegionCall call;
    call.trimmed = trimmed;
    call.reads = &reads;
    call.clips = &realigned;
    call.alleles = &alleles;
    call.haplotypes = &haplotypes;
    call.level = level;
    call.mates = vu ? nullptr : &mates;
    call.matrix = &matrix;
    call.events = vu ? &ownEvents : nullptr;
    call.given = &given;
    call.status = &status;
    call.phaseSets = &phaseSets;
    call.realigned = realignedCount;
    if (road.genotype) road.genotype(call);
}

} // namespace onco
