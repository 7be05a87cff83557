// What a genotyped region leaves beside its records: the assembly metrics,
// the haplotype debug BAM, and the hold on the region's records while the
// phaser adds PGT and PID.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/Phaser.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "readdata/bam/BamAux.h"

namespace {

struct BamDeleter {
    void operator()(bam1_t* b) const { bam_destroy(b); }
};
using OwnedBam = std::unique_ptr<bam1_t, BamDeleter>;

OwnedBam newRecord()
{
    auto* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    return OwnedBam(b);
}

void addText(bam1_t* b, const char tag[2], const char* text)
{
    bam_append_tag(b, tag, 'Z', static_cast<int>(std::strlen(text) + 1), reinterpret_cast<const uint8_t*>(text));
}

} // namespace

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
    hapBam->flush(static_cast<int32_t>(std::max<int64_t>(flushTo, 0)));
    const uint32_t s = static_cast<uint32_t>(std::max(ref.loc.start, 0));
    const uint32_t e = static_cast<uint32_t>(std::max(ref.loc.end, 0));
    char zh[64], zr[96];
    // Records placed before the reference haplotype would fall before the
    // region's flush point: they are left out.
    auto admit = [&](OwnedBam& b) { return b->pos >= int32_t(s); };
    Read* templ = clips.front().read;
    for (size_t l = 0; l < nHaps; ++l) {
        HapRead read(*task.haplotypes[l], *templ);
        OwnedBam b = newRecord();
        read.toBam(b.get());
        if (!admit(b)) continue;
        std::snprintf(zh, sizeof zh, "A%u_%u_H%zu", s, e, l);
        addText(b.get(), "ZH", zh);
        hapBam->queue(b.release());
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& clip = clips[r];
        RealignedRead* realigned = r < task.realigned.size() ? static_cast<RealignedRead*>(task.realigned[r].get())
                                                             : nullptr;
        std::unique_ptr<RealignedRead> copy;
        if (!realigned) {
            copy = std::make_unique<RealignedRead>(true, *clip.read, clip.qstart, clip.qend, clip.rstart, clip.rend);
            realigned = copy.get();
        }
        OwnedBam b = newRecord();
        encodeWithReadGroup(*realigned, b.get());
        if (!admit(b)) continue;
        const int h = realigned->haplotype;
        std::snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, h);
        std::snprintf(zr, sizeof zr, "A%u_%u_H%d_R%zu", s, e, h, r);
        addText(b.get(), "ZH", zh);
        addText(b.get(), "ZR", zr);
        b->mapq = static_cast<uint8_t>(debugMappingQuality(lk.data() + r * nHaps, nHaps, b->mapq));
        hapBam->queue(b.release());
    }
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
