/*
 * Turns one region's haplotypes and clips into tagged BAM records and hands them to the writer's
 * queue. The writer is flushed first, then the haplotypes are queued, then the clips, so the heap
 * settles the final order. Each record stays in an owning pointer until the queue takes it, so one
 * that is left out or hit by an exception is freed. All tags are built in one stack buffer whose
 * window prefix is written once.
 */
#include "algo/vcall/base/HapBamRecords.h"

#include <algorithm>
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

// Appends a Z tag of the text [text, end), ending it with a NUL at end.
void addText(bam1_t* b, const char tag[2], char* text, char* end)
{
    *end = '\0';
    // The length counts the NUL: "A1_2_H0" is 7 characters and goes in as 8 bytes.
    bam_append_tag(b, tag, 'Z', static_cast<int>(end - text + 1), reinterpret_cast<const uint8_t*>(text));
}

// Writes v in decimal at p, returns the end; no NUL. Every record gets two
// tags, and formatting them through printf was a third of this file's time.
char* putDecimal(char* p, int64_t v)
{
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
        *p++ = '-';
        // Negating as unsigned keeps INT64_MIN defined, where -v would overflow.
        u = uint64_t(0) - u;
    }
    // The largest uint64_t has exactly 20 digits.
    char digits[20];
    int n = 0;
    // Runs at least once so that 0 gives "0"; digits come lowest first, 120 as 0, 2, 1, and are
    // copied out backwards.
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    while (n) *p++ = digits[--n];
    return p;
}

} // namespace

void queueRegionRecords(HapBamWriter& writer, int32_t flushTo, const Haplotype& ref,
                        const std::vector<const Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                        const std::function<RealignedRead*(size_t)>& realignedOf, const double* lk, size_t nHaps,
                        bool endInsertion, const RegionRecordRules& rules)
{
    // Also guards clips.front() below; without clips the haplotypes are not queued either, and
    // nothing is flushed.
    if (clips.empty()) return;
    writer.flush(std::max<int32_t>(flushTo, 0));
    const uint32_t s = static_cast<uint32_t>(std::max(ref.loc.start, 0));
    const uint32_t e = static_cast<uint32_t>(std::max(ref.loc.end, 0));
    // ZH is "A<s>_<e>_H<h>", ZR that with "_R<r>"; the window part is the
    // same for every record of the region.
    char zh[96];
    // Points just behind the 'H'; each record overwrites the text from here. Window 100 to 250 and
    // haplotype 3 give "A100_250_H3".
    char* const hStart = [&] {
        char* p = zh;
        *p++ = 'A';
        p = putDecimal(p, s);
        *p++ = '_';
        p = putDecimal(p, e);
        *p++ = '_';
        *p++ = 'H';
        return p;
    }();
    auto admit = [&](const OwnedBam& b) {
        if (b->pos >= int32_t(s)) return true;
        if (rules.strictContig)
            throw InternalError(format_message("internal error: debug BAM record %s at %s:%lld starts before its "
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
        // The number is the index in haplotypes, so one left out does not renumber the rest.
        addText(b.get(), "ZH", zh, putDecimal(hStart, static_cast<int64_t>(l)));
        writer.queue(b.release());
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& clip = clips[r];
        RealignedRead* realigned = realignedOf(r);
        std::unique_ptr<RealignedRead> copy;
        // The copy must live to the end of this iteration, since realigned points at it.
        if (!realigned) {
            copy = std::make_unique<RealignedRead>(endInsertion, *clip.read, clip.qstart, clip.qend, clip.rstart,
                                                   clip.rend);
            realigned = copy.get();
        }
        OwnedBam b = newRecord();
        encodeWithReadGroup(*realigned, b.get());
        if (!admit(b)) continue;
        const int h = realigned->haplotype;
        // ZR extends the ZH text in place: the NUL that ended "A100_250_H3" becomes '_', giving
        // "A100_250_H3_R7" for clip 7. ZH has to be appended before that.
        char* end = putDecimal(hStart, h);
        addText(b.get(), "ZH", zh, end);
        *end = '_';
        end[1] = 'R';
        addText(b.get(), "ZR", zh, putDecimal(end + 2, static_cast<int64_t>(r)));
        // Row r starts at r * nHaps, by the clip's index, whether or not earlier clips were left
        // out.
        b->mapq = static_cast<uint8_t>(rules.mapq ? rules.mapq(r, b->mapq)
                                                  : debugMappingQuality(lk + r * nHaps, nHaps, b->mapq));
        writer.queue(b.release());
    }
}
