#include "algo/vcall/base/HapBamRecords.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/Error.h"
#include "base/StringUtil.h"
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

void queueRegionRecords(HapBamWriter& writer, int32_t flushTo, const Haplotype& ref,
                        const std::vector<const Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                        const std::function<RealignedRead*(size_t)>& realignedOf, const double* lk, size_t nHaps,
                        bool endInsertion, const RegionRecordRules& rules)
{
    if (clips.empty()) return;
    writer.flush(std::max<int32_t>(flushTo, 0));
    const uint32_t s = static_cast<uint32_t>(std::max(ref.loc.start, 0));
    const uint32_t e = static_cast<uint32_t>(std::max(ref.loc.end, 0));
    char zh[64], zr[96];
    auto admit = [&](const OwnedBam& b) {
        if (b->pos >= int32_t(s)) return true;
        if (rules.strictContig)
            throw RuntimeError(format_message("internal error: debug BAM record %s at %s:%lld starts before its "
                                              "window start %u",
                                              bam_qname(b.get()), rules.strictContig,
                                              static_cast<long long>(b->pos) + 1, s + 1));
        return false;
    };
    Read* templ = clips.front().read;
    for (size_t l = 0; l < haplotypes.size(); ++l) {
        HapRead read(*haplotypes[l], *templ);
        OwnedBam b = newRecord();
        read.toBam(b.get());
        if (!admit(b)) continue;
        std::snprintf(zh, sizeof zh, "A%u_%u_H%zu", s, e, l);
        addText(b.get(), "ZH", zh);
        writer.queue(b.release());
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& clip = clips[r];
        RealignedRead* realigned = realignedOf(r);
        std::unique_ptr<RealignedRead> copy;
        if (!realigned) {
            copy = std::make_unique<RealignedRead>(endInsertion, *clip.read, clip.qstart, clip.qend, clip.rstart,
                                                   clip.rend);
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
        b->mapq = static_cast<uint8_t>(rules.mapq ? rules.mapq(r, b->mapq)
                                                  : debugMappingQuality(lk + r * nHaps, nHaps, b->mapq));
        writer.queue(b.release());
    }
}
