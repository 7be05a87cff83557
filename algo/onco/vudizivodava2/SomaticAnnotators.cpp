/*
 * Assigns each read at a somatic site to the allele it clearly supports and writes depths,
 * orientation counts, medians and strand counts from that into the VCF record. annotateSomaticSite
 * does the assignment once, lends the results to the annotators through the context and withdraws
 * them afterwards; an annotator run outside that call writes nothing. Likelihoods form a matrix
 * with one row per clip and one column per allele, REF in column 0 and alts[k] in column k + 1,
 * and per-allele counts use the same numbering. Builders defined at the end register the
 * annotators during static initialization.
 */
#include "algo/onco/vudizivodava2/SomaticAnnotators.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/annotator/RawData.h"
#include "algo/annotator/annotator_internal.h"
#include "algo/onco/vudizivodava2/VUdizivodava2.h"
#include "readdata/reads/ReadClip.h"

namespace onco {

using annot::sampleIndexOf;

namespace {

// REF and the ALTs still written, as matrix columns.
std::vector<int> writtenColumns(const std::vector<VcfAllele>& alts)
{
    // An ALT of length 0 is no longer written, but it keeps its matrix column. With three ALTs of
    // which the second is dropped, the result is 0, 1, 3.
    std::vector<int> columns{0};
    for (size_t k = 0; k < alts.size(); ++k)
        if (alts[k].len != 0) columns.push_back(int(k) + 1);
    return columns;
}

// The caller's context, or null for another caller's: these builders serve
// VUdizivodava2 alone, so another context only comes from a generic sweep
// over every registered annotator, which gets nothing written.
const SomaticAnnotationContext* somaticContext(const AnnotationContext& ctx)
{
    const auto* s = dynamic_cast<const SomaticAnnotationContext*>(&ctx);
    // bestAllele is set only while annotateSomaticSite runs. It sets alleleReadCounts and
    // siteOffsets along with it, which is why the annotators use those two without a check of
    // their own.
    return s && s->clips && s->bestAllele && s->sampleNames && s->inputSampleOf ? s : nullptr;
}

// Dropped ALTs are included, because this is the row stride of the likelihood matrix; the count of
// written columns would misplace every row after the first.
size_t widthOf(const AnnotationContext& ctx) { return ctx.alts->size() + 1; }

// The query offset of pos in the read: negated inside a deletion.
int32_t siteOffset(const Read& read, uint32_t pos)
{
    int32_t qs = 0, qe = 0;
    if (!getAlignment(&read, pos, pos + 1, qs, qe)) return kNoSiteOffset;
    CigarIter it;
    read.initCigarIter(it, uint32_t(std::max(read.pos, 0)), uint32_t(std::max(read.end, 0)),
                       CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT);
    while (read.nextCigarSeg(it)) {
        if (pos < it.segRefStart || pos >= it.refPos) continue;
        if (it.kind == CIGAR_KIND_MATCH) return it.segQueryStart + int32_t(pos - it.segRefStart);
        // For 40M3D60M, a position inside the deletion gives -40: the sign tells that the read has
        // no base there, and the absolute value still says where in the read the gap lies.
        if (it.kind == CIGAR_KIND_DEL) return -it.segQueryStart;
    }
    // Reached when the position is aligned but no match or deletion segment covers it.
    return qs;
}

template <class X>
class SomaticBuilder : public AlgoSpecificAnnotatorBuilder<X, VUdizivodava2> {
public:
    using AlgoSpecificAnnotatorBuilder<X, VUdizivodava2>::AlgoSpecificAnnotatorBuilder;
    // The five annotators share this raw data type, so the choice is made once in the template.
    Annotator::RawData* newRawData(const char* key) const override { return new MedianRawData(key); }
};

} // namespace

// Returns the matrix column of the allele the read supports, or -1 if it supports none clearly. A
// NaN in the REF column marks a row without likelihoods, and mapping quality 255 means "not
// available" in SAM, so such reads are turned away along with those of quality 0.
int32_t supportedAllele(const ReadClip& clip, const double* row, const std::vector<int>& columns)
{
    if (std::isnan(row[0]) || clip.read->mapq == 0 || clip.read->mapq == 255) return -1;
    double best = 0, second = 0;
    const int at = annot::bestOf(row, columns, best, second);
    // bestOf answers with an index into columns, which is translated back to a matrix column here.
    // The lead over the runner-up must exceed the margin; a lead exactly equal to it leaves the
    // read unassigned.
    return at >= 0 && best - second > kAssignMargin ? columns[size_t(at)] : -1;
}

// Fills best and offsets in parallel with clips, and counts by matrix column. Reads without a
// clear allele keep -1 and kNoSiteOffset and are not counted, so counts adds up to the number of
// assigned reads.
void assignReads(const std::vector<ReadClip>& clips, const double* readAlleles, const std::vector<VcfAllele>& alts,
                 uint32_t pos, std::vector<int32_t>& best, std::vector<int32_t>& counts,
                 std::vector<int32_t>& offsets)
{
    const size_t width = alts.size() + 1;
    const std::vector<int> columns = writtenColumns(alts);
    best.assign(clips.size(), -1);
    counts.assign(width, 0);
    offsets.assign(clips.size(), kNoSiteOffset);
    for (size_t r = 0; r < clips.size(); ++r) {
        const int32_t a = supportedAllele(clips[r], readAlleles + r * width, columns);
        if (a < 0) continue;
        best[r] = a;
        ++counts[size_t(a)];
        offsets[r] = siteOffset(*clips[r].read, pos);
    }
}

// Computes the read assignment once per site and runs the annotators on it. The likelihoods and
// ALTs in the context must be final by then, since the annotators combine them with the stored
// assignment.
void annotateSomaticSite(const std::vector<Annotator*>& annotators, SomaticAnnotationContext& ctx, VCFRecord& record)
{
    std::vector<int32_t> best, counts, offsets;
    assignReads(*ctx.clips, ctx.readAlleleLikelihoods, *ctx.alts, uint32_t(ctx.pos), best, counts, offsets);
    ctx.bestAllele = &best;
    ctx.alleleReadCounts = &counts;
    ctx.siteOffsets = &offsets;
    for (const Annotator* a : annotators) a->annotate(record, ctx);
    // The pointers refer to local vectors, so they are cleared before those go out of scope.
    // somaticContext then rejects the context again.
    ctx.bestAllele = ctx.alleleReadCounts = ctx.siteOffsets = nullptr;
}

// The INFO and FORMAT entries share a key but count different reads; see annotate. The
// kAnnotationEnd row closes the table, as it does in the tables below.
const AnnotationDesc CoverageAnnotator::kDesc[] = {
    {kAnnotationInfo, "DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\""},
    {kAnnotationFormat, "DP", "1", "Integer",
     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc AlleleDepthAnnotator::kDesc[] = {
    {kAnnotationFormat, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc OxoGReadCountsAnnotator::kDesc[] = {
    {kAnnotationFormat, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {kAnnotationFormat, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// In VCF, Number R means one value per allele including REF, and A one per ALT. This is why MPOS
// has no value for column 0.
const AnnotationDesc MedianMetricsAnnotator::kDesc[] = {
    {kAnnotationInfo, "MBQ", "R", "Integer", "\"median base quality\""},
    {kAnnotationInfo, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {kAnnotationInfo, "MFRL", "R", "Integer", "\"median fragment length\""},
    {kAnnotationInfo, "MMQ", "R", "Integer", "\"median mapping quality\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDesc StrandBiasAnnotator::kDesc[] = {
    {kAnnotationInfo, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests. Includes the reference and alleles "
     "separated by |.\""},
    {kAnnotationFormat, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias.\""},
    {kAnnotationEnd, nullptr, nullptr, nullptr, nullptr},
};

// INFO DP counts reads that have likelihoods, even when they favour no allele, while FORMAT DP
// counts only assigned reads of the sample. With ten clips, one without likelihoods and two
// undecided, INFO gives 9 and the samples share at most 7.
void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const SomaticAnnotationContext* somatic = somaticContext(ctx);
    if (!somatic) return;
    const SomaticAnnotationContext& s = *somatic;
    const size_t width = widthOf(ctx);
    int depth = 0;
    for (size_t r = 0; r < ctx.clips->size(); ++r)
        if (!std::isnan(ctx.readAlleleLikelihoods[r * width])) ++depth;
    record.addInfo("DP", "%d", depth);
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        // Output samples may be numbered differently from the input samples the reads refer to, so
        // each is translated before reads are compared with it.
        const int sample = (*ctx.inputSampleOf)[c];
        int n = 0;
        for (size_t r = 0; r < ctx.clips->size(); ++r)
            if ((*s.bestAllele)[r] >= 0 && sampleIndexOf((*ctx.clips)[r].read) == sample) ++n;
        record.addFormat((*ctx.sampleNames)[c], "DP", "%d", n);
    }
}

void AlleleDepthAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const SomaticAnnotationContext* somatic = somaticContext(ctx);
    if (!somatic) return;
    const SomaticAnnotationContext& s = *somatic;
    const std::vector<int> columns = writtenColumns(*ctx.alts);
    std::vector<int> counts(widthOf(ctx));
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        const int sample = (*ctx.inputSampleOf)[c];
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t r = 0; r < ctx.clips->size(); ++r) {
            const int32_t a = (*s.bestAllele)[r];
            if (a >= 0 && sampleIndexOf((*ctx.clips)[r].read) == sample) ++counts[size_t(a)];
        }
        // The Number R list is built by one call per written allele, in column order, REF first.
        // As assigned reads always fall in a written column, the values add up to the sample's
        // FORMAT DP.
        for (int col : columns) record.addFormat((*ctx.sampleNames)[c], "AD", "%d", counts[size_t(col)]);
    }
}

// Splits each allele's reads by pair orientation, per sample. Only reads with an actual base at
// the site take part, as the quality test needs one.
void OxoGReadCountsAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const SomaticAnnotationContext* somatic = somaticContext(ctx);
    if (!somatic) return;
    const SomaticAnnotationContext& s = *somatic;
    const std::vector<int> columns = writtenColumns(*ctx.alts);
    const size_t width = widthOf(ctx);
    std::vector<int> f1r2(width), f2r1(width);
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        const int sample = (*ctx.inputSampleOf)[c];
        std::fill(f1r2.begin(), f1r2.end(), 0);
        std::fill(f2r1.begin(), f2r1.end(), 0);
        for (size_t r = 0; r < ctx.clips->size(); ++r) {
            const ReadClip& clip = (*ctx.clips)[r];
            const int32_t a = (*s.bestAllele)[r], o = (*s.siteOffsets)[r];
            if (a < 0 || o < 0 || sampleIndexOf(clip.read) != sample) continue;
            // Bases below quality 20 are left out, so the two counts together can be lower than
            // AD.
            if (ReadClip::getQual(clip, o) < 20) continue;
            const bool first = (clip.read->flag & 0x40) != 0, reverse = (clip.read->flag & 0x10) != 0;
            // A first read on the forward strand and a second read on the reverse strand both come
            // from an F1R2 pair; the other two combinations are F2R1. Comparing the two flags
            // covers the four cases.
            ++(first != reverse ? f1r2 : f2r1)[size_t(a)];
        }
        const std::string& name = (*ctx.sampleNames)[c];
        for (int col : columns) {
            record.addFormat(name, "F1R2", "%d", f1r2[size_t(col)]);
            record.addFormat(name, "F2R1", "%d", f2r1[size_t(col)]);
        }
    }
}

// Collects the values per allele across the samples together, since these are INFO fields, and
// writes the medians for the alleles still in the record.
void MedianMetricsAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const SomaticAnnotationContext* somatic = somaticContext(ctx);
    if (!somatic) return;
    const SomaticAnnotationContext& s = *somatic;
    const std::vector<int> columns = writtenColumns(*ctx.alts);
    const size_t width = widthOf(ctx);
    std::vector<std::vector<int>> frl(width), mq(width), bq(width), position(width);
    for (size_t a = 0; a < width; ++a) {
        // The assigned read count is an upper limit for each list; base quality and position may
        // receive fewer values.
        const size_t n = size_t((*s.alleleReadCounts)[a]);
        frl[a].reserve(n);
        mq[a].reserve(n);
        bq[a].reserve(n);
        position[a].reserve(n);
    }
    for (size_t r = 0; r < ctx.clips->size(); ++r) {
        const int32_t b = (*s.bestAllele)[r];
        if (b < 0) continue;
        const ReadClip& clip = (*ctx.clips)[r];
        const Read& read = *clip.read;
        const int32_t o = (*s.siteOffsets)[r];
        // The two mates of a fragment carry the template length with opposite signs, so the sign
        // is removed before taking the median.
        frl[size_t(b)].push_back(std::abs(read.isize));
        mq[size_t(b)].push_back(read.mapq);
        if (o >= 0) bq[size_t(b)].push_back(ReadClip::getQual(clip, o));
        if (b >= 1 && o != kNoSiteOffset) {
            uint32_t lead = 0, trail = 0;
            read.getHardClips(lead, trail);
            // Undoes the negation of siteOffset, so reads with a deletion at the site still give a
            // position although they give no base quality.
            const int a = std::abs(o);
            // Distance to the nearer end of the read as sequenced, hard-clipped bases included.
            // With 100 stored bases, offset 30 and 5 bases clipped in front, it is min(35, 69) =
            // 35.
            position[size_t(b)].push_back(std::min(int(lead) + a, read.l_qseq - a - 1 + int(trail)));
        }
    }
    for (int col : columns) {
        const size_t a = size_t(col);
        setInfo(record, "MFRL", "%d", annot::medianInt(frl[a]));
        setInfo(record, "MBQ", "%d", annot::medianInt(bq[a]));
        // An allele without reads gets a fixed default here and for MPOS, while the fragment
        // length and base quality above take whatever medianInt gives for an empty list.
        setInfo(record, "MMQ", "%d", mq[a].empty() ? kDefaultMappingQuality : annot::medianInt(mq[a]));
        if (col > 0) setInfo(record, "MPOS", "%d", position[a].empty() ? kDefaultPosition : annot::medianInt(position[a]));
    }
}

// Counts strands per sample for SB and sums them over samples for AS_SB_TABLE. It calls
// supportedAllele itself instead of reading bestAllele, so a change to that rule reaches this
// annotator as well.
void StrandBiasAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    if (!somaticContext(ctx)) return;
    const std::vector<int> columns = writtenColumns(*ctx.alts);
    const size_t width = widthOf(ctx);
    std::vector<int> forward(width), reverse(width), tableForward(width, 0), tableReverse(width, 0);
    for (size_t c = 0; c < ctx.sampleNames->size(); ++c) {
        const int sample = (*ctx.inputSampleOf)[c];
        std::fill(forward.begin(), forward.end(), 0);
        std::fill(reverse.begin(), reverse.end(), 0);
        for (size_t r = 0; r < ctx.clips->size(); ++r) {
            const ReadClip& clip = (*ctx.clips)[r];
            if (sampleIndexOf(clip.read) != sample) continue;
            const int32_t a = supportedAllele(clip, ctx.readAlleleLikelihoods + r * width, columns);
            if (a < 0) continue;
            ++((clip.read->flag & 0x10) ? reverse : forward)[size_t(a)];
        }
        int altForward = 0, altReverse = 0;
        for (size_t k = 1; k < columns.size(); ++k) {
            altForward += forward[size_t(columns[k])];
            altReverse += reverse[size_t(columns[k])];
        }
        const std::string& name = (*ctx.sampleNames)[c];
        // The order is fixed: REF forward, REF reverse, ALT forward, ALT reverse. SB has four
        // values however many ALTs there are, so their counts are pooled, whereas the table keeps
        // them apart.
        setFormatInt(record, name, "SB", forward[0]);
        setFormatInt(record, name, "SB", reverse[0]);
        setFormatInt(record, name, "SB", altForward);
        setFormatInt(record, name, "SB", altReverse);
        // Samples with two reads or fewer say nothing about strand bias.
        if (forward[0] + reverse[0] + altForward + altReverse <= 2) continue;
        // Only the table leaves out small samples; their SB values have already been written at
        // this point.
        for (int col : columns) {
            tableForward[size_t(col)] += forward[size_t(col)];
            tableReverse[size_t(col)] += reverse[size_t(col)];
        }
    }
    std::string table;
    for (size_t k = 0; k < columns.size(); ++k) {
        if (k) table += '|';
        // Gives text such as "12,9|3,4": forward and reverse for REF, then for each written ALT.
        table += std::to_string(tableForward[size_t(columns[k])]) + "," + std::to_string(tableReverse[size_t(columns[k])]);
    }
    setInfo(record, "AS_SB_TABLE", "%s", table.c_str());
}

namespace {

// The builders have static storage because the registry is handed their addresses. They stand
// before registered, as objects in one source file are initialized in the order of their
// definition.
const SomaticBuilder<CoverageAnnotator> coverageBuilder(CoverageAnnotator::kDesc);
const SomaticBuilder<AlleleDepthAnnotator> alleleDepthBuilder(AlleleDepthAnnotator::kDesc);
const SomaticBuilder<OxoGReadCountsAnnotator> oxoGBuilder(OxoGReadCountsAnnotator::kDesc);
const SomaticBuilder<MedianMetricsAnnotator> medianBuilder(MedianMetricsAnnotator::kDesc);
const SomaticBuilder<StrandBiasAnnotator> strandBiasBuilder(StrandBiasAnnotator::kDesc);
// The variable exists for the side effect of its initializer. The && chain stops at the first
// registration that returns false, and the annotators after it are then not registered.
[[maybe_unused]] const bool registered = registerAnnotator(&coverageBuilder, CoverageAnnotator::kDesc) &&
                                         registerAnnotator(&alleleDepthBuilder, AlleleDepthAnnotator::kDesc) &&
                                         registerAnnotator(&oxoGBuilder, OxoGReadCountsAnnotator::kDesc) &&
                                         registerAnnotator(&medianBuilder, MedianMetricsAnnotator::kDesc) &&
                                         registerAnnotator(&strandBiasBuilder, StrandBiasAnnotator::kDesc);

} // namespace

} // namespace onco
