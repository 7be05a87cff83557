/*
 * Turns the reads of one window into evidence text. A single pass files the discordant reads of
 * both samples that start in the region and adds the tumour reads to a per-base depth over the
 * fetch window. The filed reads are then sorted into full record order and printed, each at its
 * mate's position. The clip evidence step runs last because it needs the finished depth.
 */
#include "algo/sv/zuda/SvEvidence.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "algo/sv/zuda/SvTables.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

namespace sv {

namespace {

// A read's record for the full record order: a view of its own record when
// it has one, else a copy made by toBam.
struct RecordOf {
    Read* read = nullptr;
    bam1_t rec{};
    bool owned = false;
};

// Frees only the buffers toBam filled; a viewed record points at memory the list does not own.
// Copying the list would free those buffers twice.
struct RecordList {
    std::vector<RecordOf> items;
    ~RecordList()
    {
        for (RecordOf& r : items)
            if (r.owned) std::free(r.rec.data);
    }
    void add(Read* read)
    {
        RecordOf r;
        r.read = read;
        if (!read->viewBam(&r.rec)) {
            r.rec = bam1_t{};
            read->toBam(&r.rec);
            r.owned = true;
        }
        items.push_back(r);
    }
};


const char* contigNameOf(const EvidenceWindow& w, int32_t tid)
{
    if (tid < 0 || !w.contigs || static_cast<size_t>(tid) >= w.contigs->size()) return nullptr;
    return (*w.contigs)[static_cast<size_t>(tid)].name;
}

} // namespace

int pairClass(const Read& read, int32_t minIsize, int32_t maxIsize)
{
    if (read.flag & BAM_FMUNMAP) return kPairMateUnmapped;
    const bool reverse = read.flag & BAM_FREVERSE, mateReverse = read.flag & BAM_FMREVERSE;
    if (reverse == mateReverse) return kPairSameStrand;
    // A translocation pair whose two positions happen to lie close is no
    // proper pair.
    if (read.mtid != read.tid) return kPairDistance;
    // Distance from the forward read to the reverse one, so both mates get the same class: forward
    // at 100 and reverse at 400 give 300 from either side. It is negative when the reverse read
    // starts first. Both limits are exclusive, and 64 bits keep the subtraction from overflowing.
    const int64_t d = reverse ? int64_t(read.pos) - read.mpos : int64_t(read.mpos) - read.pos;
    if (d > minIsize && d < maxIsize) return kPairProper;
    return kPairDistance;
}

void writeEvidence(const EvidenceWindow& w, EvidenceOutput& out)
{
    const ZUda::OncoSVAlgoParam& p = *w.param;
    const uint8_t minMapq = static_cast<uint8_t>(p.min_maq_sv & 0xFF);
    std::vector<uint64_t> depth(w.fetchEnd > w.fetchBegin ? w.fetchEnd - w.fetchBegin : 0, 0);
    RecordList filed;
    for (Read* read : *w.reads) {
        const int32_t sample = read->source ? read->source->sampleIndex : -1;
        const bool tumor = sample >= 0 && sample == w.tumorIndex;
        const bool normal = sample >= 0 && sample == w.normalIndex;
        if (!tumor && !normal) {
            // Counted once, by the region its read starts in.
            if (uint32_t(read->pos) >= w.regionBegin && uint32_t(read->pos) < w.regionEnd) ++out.unassigned;
            continue;
        }
        // The start must lie in the region, not just the fetch window, so a read fetched by
        // neighbouring windows is filed once.
        if (read->pos >= 0 && uint32_t(read->pos) >= w.regionBegin && uint32_t(read->pos) < w.regionEnd &&
            read->mapq >= minMapq && read->mapq != 255 && (read->flag & BAM_FPAIRED) && !(read->flag & BAM_FUNMAP) &&
            pairClass(*read, p.min_isize, p.max_isize) != kPairProper)
            filed.add(read);
        if (tumor) {
            // Clamping to the fetch window keeps the index inside depth; a read wholly outside it
            // gives a >= b and adds nothing.
            const uint32_t a = std::max<uint32_t>(uint32_t(std::max(read->pos, 0)), w.fetchBegin);
            const uint32_t b = std::min<uint32_t>(uint32_t(std::max(read->end, 0)), w.fetchEnd);
            for (uint32_t i = a; i < b; ++i) ++depth[i - w.fetchBegin];
        }
    }
    std::stable_sort(filed.items.begin(), filed.items.end(), [](const RecordOf& a, const RecordOf& b) {
        return bam_compare_full(&a.rec, &b.rec, 2, nullptr, nullptr, true, 0) < 0;
    });
    for (const RecordOf& r : filed.items) {
        const Read& read = *r.read;
        const char* mateContig = contigNameOf(w, read.mtid);
        const char* ownContig = contigNameOf(w, read.tid);
        if (!ownContig) ownContig = w.contig;
        const bool tumor = read.source->sampleIndex == w.tumorIndex;
        // The position column is the mate's and 1-based, while the read's own start stays 0-based:
        // mpos 999 prints 1000, pos 499 prints 499.
        appendf(out.mate, "%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
                mateContig ? mateContig : "*", uint32_t(read.mpos + 1), read.qname, int(read.flag), "AR",
                pairClass(read, p.min_isize, p.max_isize), "TN", tumor ? 1 : 0, "OR",
                (read.flag & BAM_FREVERSE) ? 0 : 1, kKeyMateContig, ownContig ? ownContig : "*", kKeyMatePos,
                uint32_t(read.pos), kKeyMateMapq, int(read.mapq), kKeyMateEnd, int(read.end));
    }
    writeClipEvidence(w, depth, out.data);
}

} // namespace sv
