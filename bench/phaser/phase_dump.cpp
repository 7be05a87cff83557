// The driver with VariantPhaser's test seams installed, for the checks in
// bench/phaser/ (ninja bench_phase_dump). Arguments are the driver's; the
// environment says what to record:
//
//   PHASE_DUMP_LOCI=FILE     per position of every locus pass: contig, pos,
//                            coverage, good depth, A C G T other, mismatches,
//                            deletions, candidate ("." or REF then ALTs)
//   PHASE_DUMP_REGIONS=FILE  per region: shard contig, start, end, span
//                            start, span end, the positions (comma-separated);
//                            per shard merged: "#shard", contig, start, end
//   PHASE_DUMP_LOCI_FROM/_TO (0-based, per contig) limit the loci lines.
//
// Regions are recorded in place of region phasing and shard results are
// dropped in place of the output, so the run goes over every shard and
// publishes nothing. At the end a line "tracker: max N positions, pending
// span M" goes to standard error: the most positions a tracker held after a
// locus pass, and the longest pending span (from the first pending
// variant's read start to the pass's start) at that moment.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "algo/phaser/VariantPhaser.h"
#include "base/CrashHandler.h"
#include "driver/Driver.h"

namespace {

std::mutex gLock;
FILE* gLoci = nullptr;
FILE* gRegions = nullptr;
uint32_t gFrom = 0, gTo = UINT32_MAX;
uint32_t gMaxTracker = 0, gMaxPending = 0;

FILE* openDump(const char* variable)
{
    const char* path = std::getenv(variable);
    if (!path || !*path) return nullptr;
    FILE* f = std::fopen(path, "w");
    if (!f) {
        std::perror(path);
        std::exit(2);
    }
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    installCrashHandler();
    startupHook();
    gLoci = openDump("PHASE_DUMP_LOCI");
    gRegions = openDump("PHASE_DUMP_REGIONS");
    if (const char* v = std::getenv("PHASE_DUMP_LOCI_FROM")) gFrom = uint32_t(std::strtoul(v, nullptr, 10));
    if (const char* v = std::getenv("PHASE_DUMP_LOCI_TO")) gTo = uint32_t(std::strtoul(v, nullptr, 10));

    auto& hooks = VariantPhaser::testHooks();
    hooks.loci = [](const VariantPhaser::LociView& v) {
        std::lock_guard<std::mutex> hold(gLock);
        const uint32_t pending =
            v.pending->empty() ? 0 : v.start - std::min(v.start, v.pending->front().span_s);
        gMaxTracker = std::max(gMaxTracker, v.tracker->length());
        gMaxPending = std::max(gMaxPending, pending);
        if (!gLoci) return;
        size_t c = 0;
        const auto& cands = *v.candidates;
        for (uint32_t p = std::max(v.start, gFrom); p < std::min(v.end, gTo); ++p) {
            const uint32_t i = p - v.start;
            const LocusCounts& k = v.counts[i];
            while (c < cands.size() && cands[c].pos < p) ++c;
            std::string cand = ".";
            if (c < cands.size() && cands[c].pos == p) cand = std::string(1, cands[c].ref) + cands[c].alts;
            std::fprintf(gLoci, "%s\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%s\n", v.contig, p, v.coverage[i], k.good,
                         k.bases[0], k.bases[1], k.bases[2], k.bases[3], k.bases[4], k.mismatches, k.deletions,
                         cand.c_str());
        }
        std::fflush(gLoci);
    };
    hooks.region = [](const VariantPhaser::Engine& e, const std::vector<VcfEvt>& region, uint32_t s, uint32_t t) {
        if (!gRegions) return;
        std::lock_guard<std::mutex> hold(gLock);
        const Shard& shard = e.context->shard;
        std::string positions;
        for (const VcfEvt& v : region) {
            if (!positions.empty()) positions += ',';
            positions += std::to_string(v.pos);
        }
        std::fprintf(gRegions, "%s\t%u\t%u\t%u\t%u\t%s\n", shard.contig, shard.start, shard.end, s, t,
                     positions.c_str());
        std::fflush(gRegions);
    };
    hooks.merge = [](const Shard& shard) {
        if (!gRegions) return;
        std::lock_guard<std::mutex> hold(gLock);
        std::fprintf(gRegions, "#shard\t%s\t%u\t%u\n", shard.contig, shard.start, shard.end);
        std::fflush(gRegions);
    };

    const int status = driverMain(argc, argv);
    std::fprintf(stderr, "tracker: max %u positions, pending span %u\n", gMaxTracker, gMaxPending);
    if (gLoci) std::fclose(gLoci);
    if (gRegions) std::fclose(gRegions);
    return status;
}
