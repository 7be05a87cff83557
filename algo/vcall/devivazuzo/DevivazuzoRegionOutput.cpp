// What a genotyped region leaves beside its records: the assembly metrics,
// the haplotype debug BAM, and the hold on the region's records while the
// phaser adds PGT and PID.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/Phaser.h"
#include "algo/vcall/base/HapBamRecords.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "readdata/bam/BamAux.h"

void Devivazuzo::Engine::recordRegionDiagnostics(AssemblyTask& task, const Haplotype& ref)
{
    const std::vector<ReadClip>& clips = task.genotypeClips;
    const size_t nHaps = task.haplotypes.size();
    const std::vector<double>& lk = task.hapLikelihoods;
    if (clips.empty()) return;

    if (param.outputAssembleMetric) {
        size_t evaluated = 0, poor = 0;
        for (size_t r = 0; r < clips.size(); ++r) {
            const double first = lk[r * nHaps];
            if (std::isnan(first) && std::signbit(first)) continue;
            ++evaluated;
            if (std::isnan(first)) ++poor;
        }
        if (evaluated > 0) ++metrics.hist_poor_read_ratio[poor * 100 / evaluated];
        ++metrics.hist_hcnt[std::min<size_t>(nHaps, 128)];
    }

    if (!hapBam) return;
    const int64_t flushTo = int64_t(task.region.start) - param.regionExtension;
    std::vector<const Haplotype*> haps;
    for (const auto& h : task.haplotypes) haps.push_back(h.get());
    queueRegionRecords(
        *hapBam, static_cast<int32_t>(std::max<int64_t>(flushTo, 0)), ref, haps, clips,
        [&](size_t r) {
            return r < task.realigned.size() ? static_cast<RealignedRead*>(task.realigned[r].get()) : nullptr;
        },
        lk.data(), nHaps, true);
}

void Devivazuzo::Engine::startPhasing(const AssemblyTask& task)
{
    if (param.phasing == 0) return;
    int refIndex = -1;
    for (size_t h = 0; h < task.haplotypes.size() && refIndex < 0; ++h)
        if (task.haplotypes[h]->isRef) refIndex = static_cast<int>(h);
    holdRecords = true;
    phaser = std::make_unique<BuggyPhaser>(static_cast<int>(task.haplotypes.size()), refIndex, &recordBuffer, 2);
}

void Devivazuzo::Engine::finishPhasing()
{
    if (phaser) {
        if (!samples.empty()) phaser->phase(samples.front().c_str());
        phaser.reset();
    }
    if (!holdRecords) return;
    holdRecords = false;
    for (VCFRecord& r : recordBuffer) writeRecord(r);
    recordBuffer.clear();
    heldBases.clear();
}

void Devivazuzo::Engine::writeRecord(VCFRecord& record)
{
    if (!holdRecords) {
        VariantCallAlgo::Engine::writeRecord(record);
        return;
    }
    const bool block = !record.alts.empty() && record.alts.front().len == 1 && record.alts.front().data[0] == kNonRefCode;
    // A reference block ahead of the region's first call is final already.
    if (block && recordBuffer.empty()) {
        VariantCallAlgo::Engine::writeRecord(record);
        return;
    }
    recordBuffer.push_back(record);
    if (block) {
        // A block's bases are reused once it is handed over: the copy keeps
        // its first base (the reference base at its position) itself.
        heldBases.push_back(record.ref.len > 0 ? record.ref.data[0] : 'N');
        recordBuffer.back().ref = VcfAllele{&heldBases.back(), 1};
    }
}
