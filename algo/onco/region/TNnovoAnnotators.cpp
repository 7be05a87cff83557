/*
 * Writes the per-variant annotations of one tumour-normal caller, from the scored reads of a
 * region or, for tandem repeats, from the alleles and the reference. The read-based annotators
 * share one path: check the context, walk the clips, keep those that used() accepts for a sample,
 * and assign each to an allele by its likelihood row. Results go into the record, and some also
 * into fields of the context for later steps. Working buffers live in per-thread storage, and
 * process-wide switches turn on diagnostic lines on stderr.
 */
#include "algo/onco/region/TNnovoAnnotators.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/onco/model/SomaticStats.h"
#include "algo/vcall/base/RegionReads.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

// Each switch stands alone and guards no other data, so relaxed access is enough. An annotate call
// loads its switch once, at the start.
std::atomic<bool> qssLines{false}, adLines{false}, pirLines{false};

// A bit of the context's readFlags, not of the alignment flag, where the same value has another
// meaning.
constexpr int32_t kMateCombined = 0x100; // the weaker mate of an overlapping pair: not hashable

// A read without a source gets -1, which matches no column whose sample index is zero or higher.
int32_t sampleOf(const Read* read) { return read->source ? read->source->sampleIndex : -1; }

// The caller's context, or null for another caller's: a caller's builders
// serve it alone, so another context only comes from a generic sweep over
// every registered annotator, which gets nothing written.
const AnnotationContextTNnovo* tnnovoContext(const AnnotationContext& ctx)
{
    const auto* c = dynamic_cast<const AnnotationContextTNnovo*>(&ctx);
    return c && c->alts ? c : nullptr;
}

// The same for the read-based annotators: null without reads.
const AnnotationContextTNnovo* readContext(const AnnotationContext& ctx)
{
    const AnnotationContextTNnovo* c = tnnovoContext(ctx);
    // Checked here once so that the annotators can dereference all four without further tests. The
    // tandem repeat annotator uses the weaker check above, as it needs no reads.
    return c && c->clips && c->reads && c->readAlleleLikelihoods && c->readFlags ? c : nullptr;
}

// Likelihoods form one row per clip with the reference in column 0 and the alternates after it,
// which is why calledAllele + 1 is the called column. With two alternates the width is 3, and the
// row of clip 4 starts at element 12.
size_t widthOf(const AnnotationContext& ctx) { return ctx.alts->size() + 1; }

// Whether clip r counts for the sample: a scored row, every bit of the
// mask, the sample; with mapq, a mapping quality neither 0 nor 255 except
// for the normal sample.
bool used(const AnnotationContextTNnovo& c, size_t r, int sample, bool mapq)
{
    const Read* read = (*c.clips)[r].read;
    // The first column alone tells whether the row was scored: NaN there rules the clip out.
    if (std::isnan(c.readAlleleLikelihoods[r * widthOf(c)])) return false;
    if (((*c.readFlags)[r] & c.readMask) != c.readMask || sampleOf(read) != sample) return false;
    return !mapq || sample == c.normalSampleIndex || (read->mapq != 0 && read->mapq != 255);
}

BestAllele bestOf(const AnnotationContextTNnovo& c, size_t r)
{
    return bestAlleleOf(c.readAlleleLikelihoods + r * widthOf(c), widthOf(c));
}

template <class Each>
void forEachColumn(const AnnotationContext& ctx, Each&& each)
{
    if (!ctx.sampleNames || !ctx.inputSampleOf) return;
    // Pairs an output column's name with its input sample index, so inputSampleOf must be at least
    // as long as sampleNames. Without either nothing is visited and no FORMAT value is written.
    for (size_t col = 0; col < ctx.sampleNames->size(); ++col) each((*ctx.sampleNames)[col], (*ctx.inputSampleOf)[col]);
}

// The whole read behind a clip's read: a realigned read holds only its
// clip's bases, so offsets and lengths count on the read it came from.
struct WholeRead {
    Read* read;
    // With an offset of 12, base 5 of the clip's read is base 17 of the whole read. It is 0 for a
    // read that was not realigned.
    int32_t offset; // of the clip read's first base
    explicit WholeRead(Read* r)
    {
        const auto* realigned = dynamic_cast<const RealignedRead*>(r);
        read = realigned ? realigned->original : r;
        offset = realigned ? realigned->originalOffset() : 0;
    }
};

// Scratch of the annotators: they are shared by the engines of every
// thread, and buffers that survive the calls keep the per-read work free
// of allocations.
struct Scratch {
    std::vector<uint64_t> left, right;
    std::vector<double> lists[8]; // rank sums: {alt, ref} x {BQ, clipping, MQ, read position}
    std::vector<std::pair<int, int>> groups;
    std::string hashes;
};
// Every caller on a thread gets the same object. An annotator must therefore clear the buffers it
// fills before use, and must not expect them to survive another annotator's call.
Scratch& scratch()
{
    thread_local Scratch s;
    return s;
}

// How many leading bases of s follow the unit from phase 0, at most limit.
int32_t followUnit(std::string_view s, std::string_view unit, size_t phase, size_t limit)
{
    // For "CACAG" and the unit "CA" from phase 0 the result is 4; "ACAT" from phase 1 gives 3. A
    // partly matched last unit counts base by base. The unit must not be empty, as its size is the
    // divisor.
    size_t n = 0;
    while (n < s.size() && n < limit && s[n] == unit[(phase + n) % unit.size()]) ++n;
    return int32_t(n);
}

// The query offset of pos in the clip's read, walking its match and
// deletion segments inside the search window (a deletion gives the base
// before it); -1 when none covers pos.
int32_t queryOffsetAt(const Read& read, const Read& whole, uint32_t pos)
{
    uint32_t start = uint32_t(read.pos), end = uint32_t(read.end);
    // A short-insert pair that faces itself: only the bases not shared
    // with the mate, so that one fragment does not count twice.
    const uint16_t f = whole.flag;
    const int32_t t = whole.isize;
    if ((f & 0x1) && !(f & 0x4) && !(f & 0x8) && ((f & 0x10) != 0) != ((f & 0x20) != 0) && t != 0 && t <= 100) {
        // The mate position is clamped to 0 before the cast, so a negative one cannot become a
        // huge start. On the other strand, a read covering 1000 to 1100 with insert size 80 and
        // its mate at 1000 has its end cut to 1080.
        if ((f & 0x10) && whole.mpos < int32_t(end) - 1) start = std::max(start, uint32_t(std::max(whole.mpos, 0)));
        if (!(f & 0x10) && int64_t(t) + whole.mpos >= int64_t(start))
            end = std::min<uint32_t>(end, start + uint32_t(std::abs(t)));
    }
    CigarIter it;
    read.initCigarIter(it, start, end, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (read.nextCigarSeg(it)) {
        // Segments come in reference order, so once one starts beyond pos no later one can cover
        // it.
        if (it.segRefStart > pos) break;
        if (pos >= it.refPos) continue;
        // A match starting at reference 500 and query 10 puts pos 503 at query 13. A deletion
        // starting at query 10 gives 9 for every position it spans, and one at query 0 gives -1,
        // meaning no base.
        const int32_t w = it.kind == CIGAR_KIND_DEL ? it.segQueryStart - 1
                                                    : it.segQueryStart + int32_t(pos - it.segRefStart);
        return w >= 0 ? w : -1;
    }
    return -1;
}

} // namespace

// Collects, over tumour reads, how far the variant lies from each end of the whole read, then
// reports the median and the spread of both distances. The two sides are gathered separately, so
// one can be written without the other.
void tnnovo::PositionInReadAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const AnnotationContextTNnovo* c = readContext(ctx);
    if (!c) return;
    std::vector<uint64_t>& left = scratch().left;
    std::vector<uint64_t>& right = scratch().right;
    left.clear();
    right.clear();
    const bool lines = pirLines.load(std::memory_order_relaxed);
    for (size_t r = 0; r < c->clips->size(); ++r) {
        if (!used(*c, r, c->tumorSampleIndex, true)) continue;
        const BestAllele b = bestOf(*c, r);
        // Any alternate allele is accepted here, not just the called one as in the annotators that
        // compare reference with alternate.
        if (!b.informative || b.best == 0) continue;
        Read* read = (*c->clips)[r].read;
        int32_t qs = 0, qe = 0;
        if (!getAlignment(read, uint32_t(ctx.pos), uint32_t(record.end), qs, qe)) continue;
        const WholeRead whole(read);
        // The offset is moved from the clip's read to the whole read before the right distance is
        // taken. In a read of 100 bases, offset 30 leaves 69 bases to the right.
        qs += whole.offset;
        const int32_t toRight = whole.read->l_qseq - qs - 1;
        // Negative distances are dropped, since the list is unsigned and would hold them as huge
        // values.
        if (qs >= 0) {
            left.push_back(uint64_t(qs));
            if (lines) std::fprintf(stderr, "LEFT_PIR add read %s value %d\n", read->qname, qs);
        }
        if (toRight >= 0) {
            right.push_back(uint64_t(toRight));
            if (lines) std::fprintf(stderr, "RIGHT_PIR add read %s value %d\n", read->qname, toRight);
        }
    }
    // Reset before the lists are examined, so a side without reads leaves -1 in the context and
    // not the values of an earlier record.
    c->medianLeftOffset = c->medianRightOffset = c->madLeftOffset = c->madRightOffset = -1;
    if (!left.empty()) {
        medianAndMAD(left, c->medianLeftOffset, c->madLeftOffset);
        record.addInfo("MEDIAN_LEFT_OFFSET", "%.2f", c->medianLeftOffset);
        record.addInfo("MAD_LEFT_OFFSET", "%.2f", c->madLeftOffset);
    }
    if (!right.empty()) {
        medianAndMAD(right, c->medianRightOffset, c->madRightOffset);
        record.addInfo("MEDIAN_RIGHT_OFFSET", "%.2f", c->medianRightOffset);
        record.addInfo("MAD_RIGHT_OFFSET", "%.2f", c->madRightOffset);
    }
}

void tnnovo::OxoGReadCountsAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const AnnotationContextTNnovo* c = readContext(ctx);
    if (!c) return;
    const int called = c->calledAllele + 1;
    forEachColumn(ctx, [&](const std::string& name, int sample) {
        int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
        for (size_t r = 0; r < c->clips->size(); ++r) {
            const Read* read = (*c->clips)[r].read;
            // Pair orientation has a meaning only for paired reads, so single reads are left out
            // of all four counts.
            if (!(read->flag & 0x1) || !used(*c, r, sample, true)) continue;
            const BestAllele b = bestOf(*c, r);
            if (!b.informative) continue;
            // True when exactly one of "reverse strand" and "first in pair" holds: a forward first
            // read and a reverse second read both count as F1R2.
            const bool f1r2 = ((read->flag & 0x10) != 0) != ((read->flag & 0x40) != 0);
            if (b.best == 0) ++(f1r2 ? refF1R2 : refF2R1);
            // A read whose best allele is another alternate adds to neither pair of counts.
            if (b.best == called) ++(f1r2 ? altF1R2 : altF2R1);
        }
        record.addFormat(name, "ALT_F1R2", "%d", altF1R2);
        record.addFormat(name, "ALT_F2R1", "%d", altF2R1);
        record.addFormat(name, "REF_F1R2", "%d", refF1R2);
        record.addFormat(name, "REF_F2R1", "%d", refF2R1);
        const int alts = altF1R2 + altF2R1;
        const bool snv = record.ref.len == 1 && !record.alts.empty() && record.alts[0].len == 1;
        // The test on alts also keeps the division below from having a zero denominator. With
        // reference G, three F1R2 and one F2R1 alternate reads give 0.750; with reference C the
        // same reads give 0.250.
        if (alts > 0 && snv) {
            // Only upper-case A and C take the F2R1 form, as always written.
            const char b = record.ref.data[0];
            record.addFormat(name, "FOXOG", "%.3f", double(b == 'A' || b == 'C' ? altF2R1 : altF1R2) / alts);
        } else {
            record.addFormat(name, "FOXOG", "%s", ".");
        }
    });
}

// Builds, for each sample, four pairs of value lists from reads that support the reference or the
// called allele, and compares each pair with a rank sum test. Two plain means, the distance to the
// nearer read end and the quality around the variant, are gathered on the same pass.
void tnnovo::RankSumPerSampleAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const AnnotationContextTNnovo* c = readContext(ctx);
    if (!c) return;
    const int called = c->calledAllele + 1;
    const uint32_t pos = uint32_t(ctx.pos);
    Scratch& s = scratch();
    forEachColumn(ctx, [&](const std::string& name, int sample) {
        for (std::vector<double>& l : s.lists) l.clear();
        double endSum = 0, nbqSum = 0;
        long endCount = 0, nbqCount = 0;
        for (size_t r = 0; r < c->clips->size(); ++r) {
            if (!used(*c, r, sample, true)) continue;
            const BestAllele b = bestOf(*c, r);
            if (!b.informative || (b.best != 0 && b.best != called)) continue;
            const size_t side = b.best == 0 ? 1 : 0; // lists: ALT at even indexes, REF at odd
            const ReadClip& clip = (*c->clips)[r];
            const WholeRead whole(clip.read);
            const int32_t len = whole.read->l_qseq;
            const int32_t w = queryOffsetAt(*clip.read, *whole.read, pos);
            // Only reads with a base at the site give quality, mapping quality and position
            // values, so these three lists can be shorter than the clipping lists.
            if (w >= 0 && w + whole.offset < len) {
                const int32_t q = w + whole.offset;
                const char* quals = whole.read->getQuals();
                const uint8_t known = whole.read->qualityMask();
                // Distance to the nearer end: in a read of 100 bases, offset 30 gives 30 and
                // offset 70 gives 29.
                const int32_t d = q < len / 2 ? q : len - 1 - q;
                s.lists[0 + side].push_back(uint8_t(quals[q] & known));
                s.lists[4 + side].push_back(clip.read->mapq);
                s.lists[6 + side].push_back(d);
                endSum += d;
                ++endCount;
                if (side == 0) {
                    // Up to eleven bases, the site's own included, and for alternate reads only.
                    // The window is cut at the read's ends: at offset 2 of a long read it covers
                    // offsets 0 to 7, so the mean divides by the bases seen and not by a fixed
                    // eleven.
                    for (int32_t k = std::max(0, q - 5); k <= std::min(len - 1, q + 5); ++k) {
                        nbqSum += uint8_t(quals[k] & known);
                        ++nbqCount;
                    }
                }
            }
            // The bases of the whole read that lie outside the clip: 150 bases with a clip of 140
            // give 10. It stands outside the test above because it needs no base at the site.
            s.lists[2 + side].push_back(len - clip.queryLength());
        }
        static const char* const kNames[] = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS",
                                              "ReadPosRankSumPS"};
        // The order of kNames must follow the layout of the lists: test k compares list 2k, the
        // alternate values, with list 2k + 1, the reference values. A test that yields NaN writes
        // no field.
        for (size_t k = 0; k < 4; ++k) {
            int direction = -1;
            const double z = somaticRankSumZ(direction, s.lists[2 * k], s.lists[2 * k + 1], s.groups);
            if (!std::isnan(z)) record.addFormat(name, kNames[k], "%.3f", z);
        }
        if (endCount > 0) record.addFormat(name, "ReadPosEndDistPS", "%.3f", endSum / double(endCount));
        if (nbqCount > 0) record.addFormat(name, "NBQPS", "%.3f", nbqSum / double(nbqCount));
    });
}

// Adds up the base quality at the site over the reads of each allele. Unlike the rank sums, it
// works with offsets and qualities of the clip's own read, so no shift to the whole read is
// applied.
void tnnovo::BaseQualSumPerAlleleAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const AnnotationContextTNnovo* c = readContext(ctx);
    if (!c) return;
    const int called = c->calledAllele + 1;
    const bool lines = qssLines.load(std::memory_order_relaxed);
    forEachColumn(ctx, [&](const std::string& name, int sample) {
        int refSum = 0, altSum = 0;
        for (size_t r = 0; r < c->clips->size(); ++r) {
            Read* read = (*c->clips)[r].read;
            if (read->end <= ctx.pos || !used(*c, r, sample, true)) continue;
            const BestAllele b = bestOf(*c, r);
            if (!b.informative || (b.best != 0 && b.best != called)) continue;
            int32_t qs = 0, qe = 0;
            if (!getAlignment(read, uint32_t(ctx.pos), uint32_t(read->end), qs, qe)) continue;
            // A read that starts at or after the site has no earlier base to offer, so its first
            // base stands for it.
            if (read->pos >= ctx.pos) qs = 0;
            if (qs >= read->l_qseq) continue;
            const int q = static_cast<uint8_t>(read->getQuals()[qs] & read->qualityMask());
            if (b.best == 0) {
                refSum += q;
            } else {
                altSum += q;
                if (lines) std::fprintf(stderr, "QSS alt : %s %d\n", read->qname, q);
            }
        }
        record.addFormat(name, "QSS", "%d,%d", refSum, altSum);
        // Kept in the context for the normal sample alone, so that the sum is at hand without
        // parsing the record again.
        if (sample == c->normalSampleIndex) c->normalAltQualSum = altSum;
    });
}

// Counts the reads for the reference and the called allele in each sample. Mapping quality is not
// tested here, so reads with quality 0 or 255 that the other read-based annotators drop from the
// tumour still count, and the depths can exceed what those fields rest on.
void tnnovo::DepthPerAlleleAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const AnnotationContextTNnovo* c = readContext(ctx);
    if (!c) return;
    const size_t width = widthOf(ctx), called = size_t(c->calledAllele) + 1;
    const bool lines = adLines.load(std::memory_order_relaxed);
    const bool withHash = novoRules && hasFormat("ReadHash");
    // Looks at the filters already on the record, so triallelic_site must be set before this
    // annotator runs for the stricter rule to apply.
    const bool multi = novoRules && record.filters.count("triallelic_site") != 0;
    std::string& hashes = scratch().hashes;
    forEachColumn(ctx, [&](const std::string& name, int sample) {
        int refs = 0, alts = 0, hashable = 0;
        hashes.clear();
        for (size_t r = 0; r < c->clips->size(); ++r) {
            if (!used(*c, r, sample, false)) continue;
            const bool hashed = withHash && !((*c->readFlags)[r] & kMateCombined);
            // Counts every usable read that may be hashed, whichever allele it supports and even
            // if it supports none.
            if (hashed) ++hashable;
            bool ref = false, alt = false;
            if (multi) {
                const BestAllele b = bestOf(*c, r);
                ref = b.informative && b.best == 0;
                alt = b.informative && size_t(b.best) == called;
            } else {
                const double* row = c->readAlleleLikelihoods + r * width;
                // The two columns must differ by more than 0.2. Values of -3.0 and -3.5 count for
                // the reference, while -3.0 and -3.1 count for neither side. Other alternates are
                // not looked at on this path.
                ref = row[0] - row[called] > 0.2;
                alt = !ref && row[called] - row[0] > 0.2;
            }
            if (ref) ++refs;
            if (!alt) continue;
            ++alts;
            const Read* read = (*c->clips)[r].read;
            char id[6] = "";
            // A read with the combined-mate bit still counts as alternate depth but adds no
            // identifier, so ReadHash can list fewer reads than AD counts.
            if (hashed) {
                readHash(read->qname, id);
                hashes += '|';
                hashes += id;
            }
            if (lines) std::fprintf(stderr, "AD alt for %s : R%d %s %s\n", name.c_str(), int(r), read->qname, id);
        }
        record.addFormat(name, "AD", "%d,%d", refs, alts);
        // The value is the hashable count followed by a bar and five characters for each hashed
        // alternate read; with no such read it is the bare count.
        if (withHash) record.addFormat(name, "ReadHash", "%d%s", hashable, hashes.c_str());
        if (sample == c->normalSampleIndex) c->normalAltCount = alts;
    });
}

void tnnovo::TandemRepeatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const AnnotationContextTNnovo* c = tnnovoContext(ctx);
    // The cast turns a negative calledAllele into a huge index, so this one comparison rejects it
    // along with those past the end.
    if (!c || !c->alleleEvents || size_t(c->calledAllele) >= c->alleleEvents->size()) return;
    const VcfAllele& a = (*c->alleleEvents)[size_t(c->calledAllele)].alt;
    std::string_view after;
    // Index in the reference window of the base after the site: position 1000 in a window from 900
    // gives 101. If it falls outside the window, after stays empty and only the alleles' own bases
    // are counted.
    const int64_t from = int64_t(ctx.pos) + 1 - ctx.refStart;
    if (ctx.refBases && from >= 0 && from < ctx.refEnd - ctx.refStart)
        after = std::string_view(ctx.refBases + from, size_t(ctx.refEnd - ctx.refStart - from));
    const TandemRepeat t = tandemRepeatOf(std::string_view(c->siteRef.data, size_t(std::max(c->siteRef.len, 0))),
                                          std::string_view(a.data, size_t(std::max(a.len, 0))), after);
    // Zero counts are how tandemRepeatOf reports that there is no repeat; the record and the
    // context's repeat fields are then left untouched.
    if (t.refCount == 0 || t.altCount == 0) return;
    setInfo(record, "RU", "%s", t.unit.c_str());
    setInfoFlag(record, "STR", true);
    setInfo(record, "RPA", "%d", t.refCount);
    setInfo(record, "RPA", "%d", t.altCount);
    c->repeatUnitLength = t.unitLength;
    c->repeatUnit = t.unit;
    c->refRepeatCount = t.refCount;
    c->altRepeatCount = t.altCount;
}

// Each table lists the fields an annotator writes, as kind, name, number, type and quoted
// description, and must end with the kAnnotationEnd entry. The names have to match the strings
// used in annotate.
const AnnotationDesc tnnovo::PositionInReadAnnotator::kDesc[] = {
    {kAnnotationInfo, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {kAnnotationInfo, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {kAnnotationInfo, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and "
     "the variant\""},
    {kAnnotationInfo, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc tnnovo::OxoGReadCountsAnnotator::kDesc[] = {
    {kAnnotationFormat, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {kAnnotationFormat, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {kAnnotationFormat, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {kAnnotationFormat, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {kAnnotationFormat, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc tnnovo::RankSumPerSampleAnnotator::kDesc[] = {
    {kAnnotationFormat, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {kAnnotationFormat, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {kAnnotationFormat, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {kAnnotationFormat, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {kAnnotationFormat, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {kAnnotationFormat, "NBQPS", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc tnnovo::BaseQualSumPerAlleleAnnotator::kDesc[] = {
    {kAnnotationFormat, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc tnnovo::DepthPerAlleleAnnotator::kDesc[] = {
    {kAnnotationFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// Repeats the AD entry and adds ReadHash, which the shared annotate code writes only under
// novoRules and when hasFormat finds the field.
const AnnotationDesc tnnovo::NovoDepthPerAlleleAnnotator::kDesc[] = {
    {kAnnotationFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {kAnnotationFormat, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc tnnovo::TandemRepeatAnnotator::kDesc[] = {
    {kAnnotationInfo, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {kAnnotationInfo, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {kAnnotationInfo, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

void switchOnTNnovoDiagnostics()
{
    qssLines.store(true, std::memory_order_relaxed);
    adLines.store(true, std::memory_order_relaxed);
    pirLines.store(true, std::memory_order_relaxed);
}

bool tnnovoDiagnosticsOn()
{
    // True only when all three are set, so a reader on another thread may still see false while
    // they are being switched on.
    return qssLines.load(std::memory_order_relaxed) && adLines.load(std::memory_order_relaxed) &&
           pirLines.load(std::memory_order_relaxed);
}

void readHash(const char* name, char out[6])
{
    // Exactly 64 characters, so any six bits pick one.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t h = 0;
    // Each character as a signed byte, widened to 64 bits; the product wraps.
    for (const char* p = name; p && *p; ++p) h = h * 131 + uint64_t(int64_t(static_cast<signed char>(*p)));
    // Takes the low 30 bits in five groups of six, lowest first. The name "AB" gives 65 * 131 + 66
    // = 8581 and so "FGCAA". Different names can share an identifier. A null or empty name gives
    // "AAAAA".
    for (int k = 0; k < 5; ++k) out[k] = kAlphabet[(h >> (6 * k)) & 63];
    out[5] = '\0';
}

// Finds the unit by which the two alleles differ and counts it in each, letting the run continue
// into the following reference. With R "G", A "GCACA" and "CACAT" after it, the unit is "CA", the
// reference count 2 and the alternate count 4.
TandemRepeat tandemRepeatOf(std::string_view R, std::string_view A, std::string_view refAfter)
{
    TandemRepeat t;
    if (A.empty() || R.empty() || A.size() == R.size()) return t;
    // The longer allele without its first base, which the alleles are taken to share. The lengths
    // differ and neither is empty, so at least one base remains.
    const std::string_view X = (R.size() > A.size() ? R : A).substr(1);
    const size_t m = X.size();
    size_t u = m;
    // Tries unit lengths from short to long, so the smallest one that divides m and repeats
    // throughout wins. In "CACA" length 1 fails at once and length 2 holds. If none fits, u stays
    // m and the whole stretch is the unit.
    for (size_t k = 1; m >= 2 && k <= m / 2; ++k) {
        if (m % k != 0) continue;
        size_t j = 0;
        while (j + k < m && X[j] == X[j + k]) ++j;
        if (j + k >= m) {
            u = k;
            break;
        }
    }
    if (u == 0) return t;
    const std::string_view U = X.substr(0, u);
    int32_t c = followUnit(R.substr(1), U, 0, R.size() - 1);
    int32_t e = followUnit(A.substr(1), U, 0, A.size() - 1);
    // Whole units inside the reference allele itself, taken before c is extended and later
    // subtracted from both counts; it is 0 when that allele is a single base.
    const int32_t f = c / int32_t(u);
    // A repeat that fills the allele runs on into the reference after POS.
    if (size_t(c) == R.size() - 1) c += followUnit(refAfter, U, (R.size() - 1) % u, refAfter.size());
    // The phase carries on where the allele stopped: three bases of a two-base unit resume at the
    // unit's second base. An allele that broke off the pattern earlier is not extended.
    if (size_t(e) == A.size() - 1) e += followUnit(refAfter, U, (A.size() - 1) % u, refAfter.size());
    const int32_t refCount = c / int32_t(u) - f, altCount = e / int32_t(u) - f;
    // Returns the untouched result, so callers see either a complete repeat or none.
    if (refCount == 0 || altCount == 0) return t;
    t.refCount = refCount;
    t.altCount = altCount;
    t.unitLength = int32_t(u);
    t.unit.assign(U);
    return t;
}

} // namespace onco
