/*
 * Writes the tumour-normal fields of one called site's record and hands some of the numbers on to
 * the calling filters. annotateTNnovoSite runs the annotators it is given; the five defined here
 * cast the context back to AnnotationContextTNnovo, and the four read-based ones walk its clips,
 * pass them through used() and judge them by their row of likelihoods. Results for the filters go
 * into the context's mutable fields, which are copied into the CallSummary once the loop is over.
 * Builders at namespace scope register the annotators at start-up, and tandemRepeatOf works out
 * repeats from strings alone.
 */
#include "algo/onco/zidizodivova/TNnovoAnnotators.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "algo/annotator/RawData.h"
#include "algo/onco/model/SomaticStats.h"
#include "algo/onco/zidizodivova/ZIdizodivova.h"
#include "algo/vcall/base/RegionReads.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace onco {

namespace {

// Relaxed loads and stores are enough, as these flags guard no other data: a thread that sees a
// switch late merely starts printing later.
std::atomic<bool> qssLines{false}, adLines{false}, pirLines{false};

int32_t sampleOf(const Read* read) { return read->source ? read->source->sampleIndex : -1; }

// The caller's context, or null for another caller's: these builders serve
// ZIdizodivova alone, so another context only comes from a generic sweep
// over every registered annotator, which gets nothing written.
const AnnotationContextTNnovo* tnnovoContext(const AnnotationContext& ctx)
{
    // The pointer form of dynamic_cast gives null for a foreign context instead of throwing. The
    // alts are tested here because widthOf() dereferences them unchecked.
    const auto* c = dynamic_cast<const AnnotationContextTNnovo*>(&ctx);
    return c && c->alts ? c : nullptr;
}

// The same for the read-based annotators: null without reads.
const AnnotationContextTNnovo* readContext(const AnnotationContext& ctx)
{
    const AnnotationContextTNnovo* c = tnnovoContext(ctx);
    return c && c->clips && c->reads && c->readAlleleLikelihoods && c->readFlags ? c : nullptr;
}

// Columns in a row of likelihoods: the reference at 0, then one for each alternate. With two
// alternates the width is 3, and the row of clip 4 starts at index 12.
size_t widthOf(const AnnotationContext& ctx) { return ctx.alts->size() + 1; }

// Whether clip r counts for the sample: a scored row, every bit of the
// mask, the sample; with mapq, a mapping quality neither 0 nor 255 except
// for the normal sample.
bool used(const AnnotationContextTNnovo& c, size_t r, int sample, bool mapq)
{
    const Read* read = (*c.clips)[r].read;
    // NaN in the reference column marks a row without scores. It has to go before the alleles are
    // compared, as comparisons with NaN are false.
    if (std::isnan(c.readAlleleLikelihoods[r * widthOf(c)])) return false;
    if (((*c.readFlags)[r] & c.readMask) != c.readMask || sampleOf(read) != sample) return false;
    // In SAM, 255 means that no mapping quality is available, so it is refused like 0 and not
    // taken for a very good one.
    return !mapq || sample == c.normalSampleIndex || (read->mapq != 0 && read->mapq != 255);
}

BestAllele bestOf(const AnnotationContextTNnovo& c, size_t r)
{
    return bestAlleleOf(c.readAlleleLikelihoods + r * widthOf(c), widthOf(c));
}

// Pairs each output column with its input sample. The two vectors run in parallel, so
// inputSampleOf must be at least as long as sampleNames. If either is missing, no per-sample value
// is written and the normal sample's out fields stay as they were.
template <class Each>
void forEachColumn(const AnnotationContext& ctx, Each&& each)
{
    if (!ctx.sampleNames || !ctx.inputSampleOf) return;
    for (size_t col = 0; col < ctx.sampleNames->size(); ++col) each((*ctx.sampleNames)[col], (*ctx.inputSampleOf)[col]);
}

// Gathers how far the variant lies from both ends of the tumour reads that carry it, and reports
// median and MAD for each end. Left offsets 2, 3 and 5 give a median of 3 and, from the deviations
// 1, 0 and 2, a MAD of 1.
class PositionInReadAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo* c = readContext(ctx);
        if (!c) return;
        std::vector<uint64_t> left, right;
        const bool lines = pirLines.load(std::memory_order_relaxed);
        for (size_t r = 0; r < c->clips->size(); ++r) {
            if (!used(*c, r, c->tumorSampleIndex, true)) continue;
            const BestAllele b = bestOf(*c, r);
            // Reads of another alternate count here too, while the other read-based annotators
            // take just the reference and the called allele.
            if (!b.informative || b.best == 0) continue;
            const Read* read = (*c->clips)[r].read;
            int32_t qs = 0, qe = 0;
            if (!getAlignment(read, uint32_t(ctx.pos), uint32_t(record.end), qs, qe)) continue;
            // A realigned read holds only its clip's bases: offsets count
            // from the ends of the whole read it came from.
            int32_t length = read->l_qseq;
            if (const auto* realigned = dynamic_cast<const RealignedRead*>(read)) {
                // With 10 bases clipped off in front, offset 5 in the realigned read is offset 15
                // in the original; if that has 100 bases, 84 remain to the right.
                qs += realigned->originalOffset();
                length = realigned->original->l_qseq;
            }
            const int32_t toRight = length - qs - 1;
            // The two ends are tested apart, so a read may add to one list and not the other. The
            // test must precede the cast, which would turn a negative offset into a huge unsigned
            // one.
            if (qs >= 0) {
                left.push_back(uint64_t(qs));
                if (lines) std::fprintf(stderr, "LEFT_PIR add read %s value %d\n", read->qname, qs);
            }
            if (toRight >= 0) {
                right.push_back(uint64_t(toRight));
                if (lines) std::fprintf(stderr, "RIGHT_PIR add read %s value %d\n", read->qname, toRight);
            }
        }
        // -1 marks an end without offsets, since 0 is a real distance. Resetting before the tests
        // for empty lists keeps values of an earlier use of the context from showing through.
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
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo* c = readContext(ctx);
        if (!c) return;
        // calledAllele counts the alternates from 0, but column 0 of a row is the reference, hence
        // the shift by one.
        const int called = c->calledAllele + 1;
        forEachColumn(ctx, [&](const std::string& name, int sample) {
            int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
            for (size_t r = 0; r < c->clips->size(); ++r) {
                const Read* read = (*c->clips)[r].read;
                if (!(read->flag & 0x1) || !used(*c, r, sample, true)) continue;
                const BestAllele b = bestOf(*c, r);
                if (!b.informative) continue;
                // Bit 0x10 is the reverse strand and 0x40 the first read of the pair. A forward
                // first read (flag 99) and its reverse mate (147) both give true, F1R2; flags 83
                // and 163 both give false, F2R1. Mates of an ordinary pair thus land in the same
                // class.
                const bool f1r2 = ((read->flag & 0x10) != 0) != ((read->flag & 0x40) != 0);
                if (b.best == 0) ++(f1r2 ? refF1R2 : refF2R1);
                if (b.best == called) ++(f1r2 ? altF1R2 : altF2R1);
            }
            record.addFormat(name, "ALT_F1R2", "%d", altF1R2);
            record.addFormat(name, "ALT_F2R1", "%d", altF2R1);
            record.addFormat(name, "REF_F1R2", "%d", refF1R2);
            record.addFormat(name, "REF_F2R1", "%d", refF2R1);
            const int alts = altF1R2 + altF2R1;
            const bool snv = record.ref.len == 1 && !record.alts.empty() && record.alts[0].len == 1;
            if (alts > 0 && snv) {
                // Only upper-case A and C take the F2R1 form, as always written.
                const char b = record.ref.data[0];
                // With REF C, three F2R1 and one F1R2 alternate reads give 0.750; with REF G the
                // same reads give 0.250. The test for alts above 0 keeps the division off zero.
                record.addFormat(name, "FOXOG", "%.3f", double(b == 'A' || b == 'C' ? altF2R1 : altF1R2) / alts);
            } else {
                record.addFormat(name, "FOXOG", "%s", ".");
            }
        });
    }
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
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
                // A read that starts at or after the position has no base before it, so its first
                // base stands in.
                if (read->pos >= ctx.pos) qs = 0;
                // Keeps the quality lookup inside the read when the offset lies past its last
                // base.
                if (qs >= read->l_qseq) continue;
                const int q = static_cast<uint8_t>(read->getQuals()[qs]);
                if (b.best == 0) {
                    refSum += q;
                } else {
                    altSum += q;
                    if (lines) std::fprintf(stderr, "QSS alt : %s %d\n", read->qname, q);
                }
            }
            record.addFormat(name, "QSS", "%d,%d", refSum, altSum);
            // Set only while the normal sample's column is being written; without such a column
            // the context keeps its earlier value.
            if (sample == c->normalSampleIndex) c->normalAltQualSum = altSum;
        });
    }
};

class DepthPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo* c = readContext(ctx);
        if (!c) return;
        const size_t width = widthOf(ctx), called = size_t(c->calledAllele) + 1;
        const bool lines = adLines.load(std::memory_order_relaxed);
        forEachColumn(ctx, [&](const std::string& name, int sample) {
            int refs = 0, alts = 0;
            for (size_t r = 0; r < c->clips->size(); ++r) {
                if (!used(*c, r, sample, false)) continue;
                const double* row = c->readAlleleLikelihoods + r * width;
                // Compares the reference with the called allele alone, whatever a third allele
                // scores. Scores of -1.0 and -1.5 count for the reference; -1.0 and -1.1 are too
                // close and count for neither, so the two depths can add up to less than the
                // number of reads used.
                if (row[0] - row[called] > 0.2) {
                    ++refs;
                } else if (row[called] - row[0] > 0.2) {
                    ++alts;
                    if (lines) std::fprintf(stderr, "AD alt for %s : R%d %s \n", name.c_str(), int(r), (*c->clips)[r].read->qname);
                }
            }
            record.addFormat(name, "AD", "%d,%d", refs, alts);
            if (sample == c->normalSampleIndex) c->normalAltCount = alts;
        });
    }
};

class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    static const AnnotationDesc kDesc[];
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override
    {
        const AnnotationContextTNnovo* c = tnnovoContext(ctx);
        // The cast turns a negative calledAllele into a huge number, so this one test refuses both
        // ends of the range.
        if (!c || !c->alleleEvents || size_t(c->calledAllele) >= c->alleleEvents->size()) return;
        const VcfAllele& a = (*c->alleleEvents)[size_t(c->calledAllele)].alt;
        std::string_view after;
        // Index of POS + 1 within the reference window: a window from 100 and a position of 120
        // give 21. Outside the window the following bases stay empty, and the repeat is judged
        // from the alleles alone.
        const int64_t from = int64_t(ctx.pos) + 1 - ctx.refStart;
        if (ctx.refBases && from >= 0 && from < ctx.refEnd - ctx.refStart)
            after = std::string_view(ctx.refBases + from, size_t(ctx.refEnd - ctx.refStart - from));
        const TandemRepeat t = tandemRepeatOf(std::string_view(c->siteRef.data, size_t(c->siteRef.len)),
                                              std::string_view(a.data, size_t(std::max(a.len, 0))), after);
        // Without a repeat neither the record nor the context's repeat fields are touched.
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
};

// In these tables the third field is the VCF Number: 1 for a single value, R for one per allele
// with the reference first, 0 for a flag. The kAnnotationEnd row closes a table and must stay
// last.
const AnnotationDesc PositionInReadAnnotator::kDesc[] = {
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

const AnnotationDesc OxoGReadCountsAnnotator::kDesc[] = {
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

const AnnotationDesc BaseQualSumPerAlleleAnnotator::kDesc[] = {
    {kAnnotationFormat, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc DepthPerAlleleAnnotator::kDesc[] = {
    {kAnnotationFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc TandemRepeatAnnotator::kDesc[] = {
    {kAnnotationInfo, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {kAnnotationInfo, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {kAnnotationInfo, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

template <class X>
class TNnovoBuilder : public AlgoSpecificAnnotatorBuilder<X, ZIdizodivova> {
public:
    using AlgoSpecificAnnotatorBuilder<X, ZIdizodivova>::AlgoSpecificAnnotatorBuilder;
    Annotator::RawData* newRawData(const char* key) const override { return new MedianRawData(key); }
};

// Registration takes the addresses of these builders, so they need static lifetime, and they must
// stand above registered, as objects in one file are initialised in order of definition.
const TNnovoBuilder<PositionInReadAnnotator> positionBuilder(PositionInReadAnnotator::kDesc);
const TNnovoBuilder<OxoGReadCountsAnnotator> oxoGBuilder(OxoGReadCountsAnnotator::kDesc);
const TNnovoBuilder<BaseQualSumPerAlleleAnnotator> qssBuilder(BaseQualSumPerAlleleAnnotator::kDesc);
const TNnovoBuilder<DepthPerAlleleAnnotator> depthBuilder(DepthPerAlleleAnnotator::kDesc);
const TNnovoBuilder<TandemRepeatAnnotator> repeatBuilder(TandemRepeatAnnotator::kDesc);
// The && chain stops at the first registration that returns false, leaving the later ones undone.
[[maybe_unused]] const bool registered = registerAnnotator(&positionBuilder, PositionInReadAnnotator::kDesc) &&
                                         registerAnnotator(&oxoGBuilder, OxoGReadCountsAnnotator::kDesc) &&
                                         registerAnnotator(&qssBuilder, BaseQualSumPerAlleleAnnotator::kDesc) &&
                                         registerAnnotator(&depthBuilder, DepthPerAlleleAnnotator::kDesc) &&
                                         registerAnnotator(&repeatBuilder, TandemRepeatAnnotator::kDesc);

// How many leading bases of s follow the unit from phase 0, at most limit.
int32_t followUnit(std::string_view s, std::string_view unit, size_t phase, size_t limit)
{
    // The unit must not be empty, as its size is the divisor. From phase 1 of the unit CA, the
    // string ACAT gives 3.
    size_t n = 0;
    while (n < s.size() && n < limit && s[n] == unit[(phase + n) % unit.size()]) ++n;
    return int32_t(n);
}

} // namespace

void switchOnTNnovoDiagnostics()
{
    qssLines.store(true, std::memory_order_relaxed);
    adLines.store(true, std::memory_order_relaxed);
    pirLines.store(true, std::memory_order_relaxed);
}

// The flags are stored one after another, so a call made during the switch-on can still give
// false.
bool tnnovoDiagnosticsOn()
{
    return qssLines.load(std::memory_order_relaxed) && adLines.load(std::memory_order_relaxed) &&
           pirLines.load(std::memory_order_relaxed);
}

// Finds the unit in the longer allele without its first base, then counts copies on both alleles.
// For REF GCA, ALT GCACA and CACACAT after POS, the unit is CA; the alleles match 2 and 4 bases,
// and both run on through 6 more. That makes 4 and 5 copies, less the one REF copy that refAfter
// holds again: 3 and 4.
TandemRepeat tandemRepeatOf(std::string_view R, std::string_view A, std::string_view refAfter)
{
    TandemRepeat t;
    if (A.empty() || R.empty() || A.size() == R.size()) return t;
    const std::string_view X = (R.size() > A.size() ? R : A).substr(1);
    const size_t m = X.size();
    size_t u = m;
    // Tries the divisors of the length from the smallest up, so the shortest period wins: CACACA
    // gives 2, AAAA gives 1. CAT has no shorter period and stays a unit of 3.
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
    const int32_t f = c / int32_t(u);
    // A repeat that fills the allele runs on into the reference after POS.
    if (size_t(c) == R.size() - 1) c += followUnit(refAfter, U, (R.size() - 1) % u, refAfter.size());
    if (size_t(e) == A.size() - 1) e += followUnit(refAfter, U, (A.size() - 1) % u, refAfter.size());
    // f takes out the copies counted twice, as refAfter begins with REF's own bases. Deleting the
    // sole copy, REF GCA to ALT G before CAT, gives 1 and 0, which is not reported as a repeat.
    const int32_t refCount = c / int32_t(u) - f, altCount = e / int32_t(u) - f;
    if (refCount == 0 || altCount == 0) return t;
    t.refCount = refCount;
    t.altCount = altCount;
    t.unitLength = int32_t(u);
    t.unit.assign(U);
    return t;
}

// Use a freshly filled context for each site: an annotator that finds nothing may leave its out
// fields alone, and whatever they hold is copied to the summary. The copying has to follow the
// loop, which fills them.
void annotateTNnovoSite(const std::vector<Annotator*>& annotators, const AnnotationContextTNnovo& ctx,
                        VCFRecord& record, CallSummary& summary)
{
    for (const Annotator* a : annotators) a->annotate(record, ctx);
    summary.normalAltQualSum = ctx.normalAltQualSum;
    summary.normalAltCount = ctx.normalAltCount;
    summary.medianLeftOffset = ctx.medianLeftOffset;
    summary.medianRightOffset = ctx.medianRightOffset;
    summary.madLeftOffset = ctx.madLeftOffset;
    summary.madRightOffset = ctx.madRightOffset;
    summary.repeatUnitLength = ctx.repeatUnitLength;
    summary.repeatUnit = ctx.repeatUnit;
    summary.refRepeatCount = ctx.refRepeatCount;
    summary.altRepeatCount = ctx.altRepeatCount;
}

} // namespace onco
