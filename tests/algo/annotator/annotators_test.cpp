// The core annotators on small hand-built sites, in each of their three
// situations: a pileup list of reads, a read table of clips with allele
// likelihoods, and no reads (joint calling, from raw values in the record).
// Rank sums are checked against an exact Mann-Whitney computation and
// ExcessHet against a direct Hardy-Weinberg enumeration, both written here.

#include "algo/annotator/CoreAnnotators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/FisherExact.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// BAM packs a CIGAR operation into 32 bits, with the length in the upper 28 and the operation code
// in the lower 4. Thus op(2, S) is 2 << 4 | 4 = 36.
constexpr uint32_t M = 0, I = 1, D = 2, S = 4;
uint32_t op(uint32_t len, uint32_t kind) { return len << 4 | kind; }

// A read built by hand: bases default to 'A', qualities to 30.
struct HandRead {
    std::string bases;
    std::vector<char> quals;
    std::vector<uint32_t> cigar;
    // Holds raw pointers into bases, quals and cigar above, so those vectors must not be resized
    // after construction, and a copied HandRead would still point at the original's buffers.
    Read read;

    HandRead(int pos, int len, const ReadGroup* rg, int mapq = 60, std::vector<uint32_t> ops = {})
        : bases(static_cast<size_t>(len), 'A'), quals(static_cast<size_t>(len), 30)
    {
        cigar = ops.empty() ? std::vector<uint32_t>{op(static_cast<uint32_t>(len), M)} : ops;
        int ref = 0;
        for (uint32_t c : cigar)
            if ((c & 0xf) == M || (c & 0xf) == D) ref += static_cast<int>(c >> 4);
        read.pos = pos;
        read.end = pos + ref;
        read.bases = bases.data();
        read.quals = quals.data();
        read.l_qseq = len;
        read.cigar = cigar.data();
        read.n_cigar = static_cast<int32_t>(cigar.size());
        read.source = rg;
        read.mapq = static_cast<uint8_t>(mapq);
    }
};

// One site with its samples; genotypes are set directly.
struct Site {
    std::string refText = "A";
    std::vector<std::string> altTexts = {"C"};
    // Views into altTexts, rebuilt by finish(); change altTexts before calling it, not after.
    std::vector<VcfAllele> alts;
    std::vector<std::string> names;
    // Identity maps between context samples and input or output samples, so sample s is S1, S2 and
    // so on in all three numberings.
    std::vector<int> in, out;
    std::vector<SampleLikelihoods> sls;
    AFResult af;
    // Owns the reads through pointers, so that the Read addresses kept in clips and reads, and the
    // references add() returns, stay valid as more reads are added.
    std::vector<std::unique_ptr<HandRead>> held;
    std::vector<Read*> reads;
    std::vector<ReadClip> clips;
    // Likelihoods as one flat array, one row per clip in the order of clips, with a value for REF
    // followed by one per ALT.
    std::vector<double> rows;
    std::vector<ReadGroup> groups;
    // After finish() this points at other members of the same Site, so the Site must stay in place
    // while the context is in use.
    AnnotationContext ctx;
    VCFRecord record;

    // groups gets its final size here and never grows, because reads keep pointers to its
    // elements.
    explicit Site(int samples = 1) : groups(static_cast<size_t>(samples))
    {
        initLog10Cache<double>(1000);
        for (int s = 0; s < samples; ++s) {
            names.push_back('S' + std::to_string(s + 1));
            in.push_back(s);
            out.push_back(s);
            groups[static_cast<size_t>(s)].sampleIndex = s;
        }
        sls.resize(static_cast<size_t>(samples));
        // An empty genotype means the sample is not called. Tests that need calls overwrite these
        // entries with allele counts, REF first.
        ctx.genotypes.assign(static_cast<size_t>(samples), {});
        af.log10PosteriorAC0 = -30;
        af.log10PRefByAllele = {-30};
    }

    HandRead& add(int pos, int len, int mapq = 60, int sample = 0, std::vector<uint32_t> ops = {})
    {
        held.push_back(std::make_unique<HandRead>(pos, len, &groups[static_cast<size_t>(sample)], mapq, ops));
        return *held.back();
    }
    // A read-table row for the last read added.
    void row(std::vector<double> likelihoods)
    {
        // Works on the last read in held, so call row() straight after the add() it belongs to.
        // The clip spans the complete read, soft-clipped bases included, while rstart and rend
        // cover just the aligned part.
        ReadClip c;
        c.read = &held.back()->read;
        c.qstart = 0;
        c.qend = c.read->l_qseq;
        c.rstart = static_cast<uint32_t>(c.read->pos);
        c.rend = static_cast<uint32_t>(c.read->end);
        clips.push_back(c);
        // The context passes on a bare pointer without a row length, so each row needs exactly one
        // value per allele. A short row would shift the ones after it.
        rows.insert(rows.end(), likelihoods.begin(), likelihoods.end());
    }

    // Fills the context; which reads forms it carries is up to the test.
    AnnotationContext& finish(int pos, double qual, bool pileup, bool table)
    {
        // The vectors are refilled from scratch, so a second call would not leave duplicates
        // behind.
        alts.clear();
        for (const std::string& a : altTexts) alts.push_back(VcfAllele{a.c_str(), static_cast<int32_t>(a.size())});
        reads.clear();
        for (auto& h : held) reads.push_back(&h->read);
        // Puts the pileup list in order of start position, with ties in the order of adding. The
        // clips and their rows are left as added, since they are matched by index.
        std::stable_sort(reads.begin(), reads.end(), [](Read* a, Read* b) { return a->pos < b->pos; });
        ctx.contig = "chr1";
        ctx.pos = pos;
        ctx.ref = VcfAllele{refText.c_str(), static_cast<int32_t>(refText.size())};
        ctx.alts = &alts;
        ctx.qual = qual;
        ctx.sampleLikelihoods = &sls;
        // A null pointer is how the context says that a read form is absent. Pileup alone, table
        // alone, both or neither give the situations the tests switch between.
        ctx.reads = pileup ? &reads : nullptr;
        ctx.clips = table ? &clips : nullptr;
        ctx.readAlleleLikelihoods = table ? rows.data() : nullptr;
        ctx.afResult = &af;
        ctx.sampleNames = &names;
        ctx.inputSampleOf = &in;
        ctx.outputSampleOf = &out;
        // Needs ctx.ref and alts filled in first, as the type is worked out from them.
        ctx.variantType = getVariantType(ctx.ref, alts);
        // An ALT with empty text stands for a dropped allele. It keeps its place in ctx.alts, so
        // genotype and likelihood indices still fit, but is left out of the record. The two lists
        // can therefore number the alleles differently.
        record.alts.clear();
        for (const VcfAllele& a : alts)
            if (a.len) record.alts.push_back(a);
        return ctx;
    }
};

// Builds an annotator ready for use. The order matters: the requested names go in first, then
// addHeader() rewrites them for the mode, so that in gVCF mode a request for MQ becomes RAW_MQ.
// Tests that read infoNames after this call see the rewritten set.
template <class X>
std::unique_ptr<Annotator> make(std::set<std::string> info, std::set<std::string> format = {}, bool gvcf = false)
{
    std::unique_ptr<Annotator> a(coreBuilder<X>()->create(gvcf));
    a->infoNames = std::move(info);
    a->formatNames = std::move(format);
    VCFHeader h;
    a->addHeader(h);
    return a;
}

std::string info(const VCFRecord& r, const std::string& key)
{
    auto it = r.info.find(key);
    if (it == r.info.end()) return "<none>";
    std::string out;
    for (const std::string& v : it->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

std::string fmt(const VCFRecord& r, const std::string& sample, const std::string& key)
{
    auto s = r.format.find(sample);
    if (s == r.format.end()) return "<none>";
    auto it = s->second.find(key);
    if (it == s->second.end()) return "<none>";
    std::string out;
    for (const std::string& v : it->second) out += (out.empty() ? "" : ",") + v;
    return out;
}

std::string f3(double v)
{
    // Without this a tiny negative z such as -1e-17 would print as "-0.000" and fail the text
    // comparison.
    if (std::fabs(v) < 5e-4) v = 0; // as the annotators print a z of 0
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// ---- reference computations ----

double normalQuantile(double p)
{
    // Bisection on the normal distribution function 0.5 erfc(-z / sqrt 2).
    double lo = -40, hi = 40;
    // Halving an interval of width 80 this often goes past the resolution of a double, so no
    // stopping test is needed. When the distribution function at mid is below p the answer lies
    // higher and lo moves up; otherwise hi moves down. For p = 0.5 the result may be a hair below
    // zero, which f3 turns into 0.000.
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

// Mann-Whitney z of group x (ALT) against y (REF): with at most 9 values on
// each side the exact mid-p of U over every labelling of the pooled
// mid-ranks, turned into a normal quantile; otherwise the normal form with
// tie correction and the continuity term +1.
double mannWhitneyZ(const std::vector<int>& x, const std::vector<int>& y)
{
    if (x.empty() || y.empty()) return NAN;
    std::vector<int> pooled = x;
    pooled.insert(pooled.end(), y.begin(), y.end());
    const int n = static_cast<int>(pooled.size()), n1 = static_cast<int>(x.size()), n2 = static_cast<int>(y.size());
    // Tied values share the mean of the ranks they occupy. In the pool 20 25 30 30 30 32 35 40 41
    // the value 30 has two below it and three equal, so its rank is 2 + 4 / 2 = 4.
    auto midRank = [&](int v) {
        int below = 0, equal = 0;
        for (int w : pooled) below += w < v, equal += w == v;
        return below + (equal + 1) / 2.0;
    };
    std::vector<double> ranks;
    for (int v : pooled) ranks.push_back(midRank(v));
    // Rank sum of the chosen group less the smallest sum n1 values can have. The result counts the
    // pairs in which x beats y, ties as one half, and runs from 0 to n1 * n2.
    auto U = [&](const std::vector<bool>& inX) {
        double r = 0;
        for (int i = 0; i < n; ++i)
            if (inX[static_cast<size_t>(i)]) r += ranks[static_cast<size_t>(i)];
        return r - n1 * (n1 + 1) / 2.0;
    };
    // x was put first into the pool, so the real labelling marks the first n1 places.
    std::vector<bool> observed(static_cast<size_t>(n), false);
    for (int i = 0; i < n1; ++i) observed[static_cast<size_t>(i)] = true;
    const double u = U(observed);
    if (n1 <= 9 && n2 <= 9) {
        double below = 0, equal = 0, total = 0;
        // There are at most 18 pooled values here, hence at most 2^18 masks. Bit i says whether
        // pooled value i belongs to x, and masks without exactly n1 bits are not valid labellings.
        for (uint32_t mask = 0; mask < (1u << n); ++mask) {
            if (__builtin_popcount(mask) != n1) continue;
            std::vector<bool> inX(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) inX[static_cast<size_t>(i)] = mask >> i & 1;
            const double v = U(inX);
            // Ranks are multiples of one half, so the tolerance merely absorbs rounding and cannot
            // merge two different values of U.
            below += v < u - 1e-9;
            equal += std::fabs(v - u) < 1e-9;
            ++total;
        }
        // The observed labelling is itself among those counted, so equal is at least 1 and p lies
        // strictly between 0 and 1. For {4} against {10}, U is 0 out of the possible 0 and 1, so p
        // = 0.5 / 2 = 0.25 and z = -0.674.
        return normalQuantile((below + 0.5 * equal) / total);
    }
    // Sums t^3 - t over the runs of equal values in sorted order. A value that occurs once adds 0,
    // so without ties the correction vanishes.
    double ties = 0;
    std::vector<int> sorted = pooled;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        const double t = static_cast<double>(j - i);
        ties += t * t * t - t;
        i = j;
    }
    const double N = n;
    // When all values are equal there is a single run of length N, the variance is zero, and the
    // formula below would divide by zero. The terms are whole numbers, so the exact comparison
    // holds.
    if (ties == N * N * N - N) return 0;
    // Numerator and denominator are both doubled, which is why the variance has / 3 instead of the
    // usual / 12. For ten ALT values all above ten REF values, each group tied, U = 100, ties =
    // 1980 and z = 101 / sqrt(526.3) = 4.40.
    return (2 * u - n1 * n2 + 1) / std::sqrt(n1 * n2 * (N + 1) * (1 - ties / (N * N * N - N)) / 3);
}

// -10 log10 of the mid-p of an excess of heterozygotes: the probability of
// each het count j given n samples and R rare allele copies is
// proportional to 2^j / (rare homs! j! common homs!).
double excessHet(int a, int h, int b)
{
    // The arguments are the two homozygote counts with the het count between them. The less
    // frequent homozygote decides which allele is rare, so swapping a and b gives the same result.
    const int n = a + h + b, R = h + 2 * std::min(a, b);
    // With fewer than two rare copies just one het count is possible, and it would get half weight
    // in the loop below as well: p = 0.5, or 3.0103.
    if (R < 2) return -10 * std::log10(0.5);
    double total = 0, tail = 0;
    // Rare homozygotes take copies in pairs, so j has the parity of R. For 1/1/1, R = 3: j = 1
    // weighs 2 and j = 3 weighs 8 / 6, which gives p = (1 + 1.333) / 3.333 = 0.7 and a score of
    // 1.549.
    for (int j = R % 2; j <= R; j += 2) {
        const int rare = (R - j) / 2, common = n - j - rare;
        if (common < 0) continue;
        // lgamma(k + 1) is ln k!, so the factorials are combined as logarithms before the one
        // exponential.
        const double w = std::exp(j * std::log(2.0) - std::lgamma(rare + 1) - std::lgamma(j + 1) - std::lgamma(common + 1));
        total += w;
        // The observed count enters with half its weight and larger ones with full weight, which
        // is what makes this a mid-p.
        if (j == h) tail += 0.5 * w;
        if (j > h) tail += w;
    }
    return -10 * std::log10(tail / total);
}

// ---- depth and mapping quality ----

TEST(CoverageAnnotator, PileupDepthAndMappingQuality)
{
    Site s;
    for (int i = 0; i < 8; ++i) s.add(0, 20, 60);
    for (int i = 0; i < 2; ++i) s.add(0, 20, 255);
    s.add(0, 5, 60); // ends before the site
    s.ctx.genotypes[0] = {1, 1};
    // QD takes its depth from these AD counts: 300 / (5 + 5) = 30.00.
    s.record.addFormat("S1", "AD", "%s", "5,5");
    auto a = make<CoverageAnnotator>({"DP", "UDP", "MQ", "QD", "AS_MQ"});
    a->annotate(s.record, s.finish(10, 300, true, false));
    EXPECT_EQ(info(s.record, "DP"), "10");
    EXPECT_EQ(info(s.record, "UDP"), "10");
    EXPECT_EQ(info(s.record, "MQ"), "60.00"); // the 255 reads are left out
    EXPECT_EQ(info(s.record, "QD"), "30.00");
    EXPECT_EQ(info(s.record, "AS_MQ"), "0.00"); // no allele sums in a pileup

    Site g;
    for (int i = 0; i < 8; ++i) g.add(0, 20, 60);
    for (int i = 0; i < 2; ++i) g.add(0, 20, 255);
    auto gv = make<CoverageAnnotator>({"DP", "MQ", "AS_MQ"}, {}, true);
    // In gVCF mode the finished qualities are replaced by raw sums that can be merged later, and
    // MIN_DP is added although no FORMAT name was asked for.
    EXPECT_EQ(gv->infoNames, (std::set<std::string>{"DP", "RAW_MQ", "AS_RAW_MQ"}));
    EXPECT_EQ(gv->formatNames, (std::set<std::string>{"MIN_DP"}));
    gv->annotate(g.record, g.finish(10, 300, true, false));
    // Eight reads at 60 give 8 * 3600; the two reads at 255 add nothing, although DP counts them.
    EXPECT_EQ(info(g.record, "RAW_MQ"), "28800.00");
    EXPECT_EQ(info(g.record, "AS_RAW_MQ"), "0.000|0.000");
    EXPECT_EQ(info(g.record, "MQ"), "<none>");

    // No read covers the site: nothing at all.
    Site e;
    e.add(0, 5);
    e.ctx.genotypes[0] = {1, 1};
    // The genotype is a real het call, so the empty INFO is due to the lack of covering reads and
    // not to an uncalled sample.
    a->annotate(e.record, e.finish(10, 300, true, false));
    EXPECT_TRUE(e.record.info.empty());

    // A forward read of an 80-base fragment reads 20 bases of adapter.
    Site p;
    HandRead& r = p.add(0, 100);
    // The read starts at 0 and its fragment is 80 long, so site 90 lies past the fragment's end.
    // DP leaves the read out, while UDP still counts it. The second read has no pairing flags and
    // counts in both.
    r.read.flag = BAM_FPAIRED | BAM_FMREVERSE;
    r.read.isize = 80;
    r.read.mpos = 30;
    p.add(0, 100);
    a->annotate(p.record, p.finish(90, 300, true, false));
    EXPECT_EQ(info(p.record, "DP"), "1");
    EXPECT_EQ(info(p.record, "UDP"), "2");
}

TEST(CoverageAnnotator, RequestedNamesPerMode)
{
    // Outside gVCF mode the raw names become the finished ones, and MIN_DP gives way to QD. The
    // request below already has QD, and there MIN_DP survives.
    auto v = make<CoverageAnnotator>({"RAW_MQ", "AS_RAW_MQ"}, {"MIN_DP"});
    EXPECT_EQ(v->infoNames, (std::set<std::string>{"MQ", "AS_MQ", "QD"}));
    EXPECT_TRUE(v->formatNames.empty());
    auto q = make<CoverageAnnotator>({"QD"}, {"MIN_DP"});
    EXPECT_EQ(q->formatNames, (std::set<std::string>{"MIN_DP"}));
}

TEST(CoverageAnnotator, QualityByDepth)
{
    struct Case {
        const char* what;
        std::string ref, alt;
        const char* ad;
        double qual;
        bool pileup, table;
        const char* qd;
    };
    // The divisor is the AD total: 300 / 20 = 15.00, 300 / 19 = 15.79 and 200 / 25 = 8.00. With
    // both read forms present the long deletion scores half of its pileup value, 4.00.
    const Case cases[] = {
        {"variant depth", "A", "C", "10,10", 300, true, false, "15.00"},
        {"one ALT read: per-sample depth", "A", "C", "18,1", 300, true, false, "15.79"},
        {"6-base deletion, both read forms", "ACGTACG", "A", "15,10", 200, true, true, "4.00"},
        {"6-base deletion, pileup only", "ACGTACG", "A", "15,10", 200, true, false, "8.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        s.refText = c.ref;
        s.altTexts = {c.alt};
        // A single read makes the site covered. That the results match the AD totals shows that
        // the depth for QD is not counted from the reads.
        s.add(0, 20);
        s.ctx.genotypes[0] = {1, 1};
        s.record.addFormat("S1", "AD", "%s", c.ad);
        auto a = make<CoverageAnnotator>({"QD"});
        a->annotate(s.record, s.finish(10, c.qual, c.pileup, c.table));
        EXPECT_EQ(info(s.record, "QD"), c.qd);
    }
}

TEST(CoverageAnnotator, ReadTableMarkers)
{
    Site s;
    s.add(0, 20, 60);
    s.row({-5, 0}); // supports the ALT
    s.add(0, 20, 0);
    // The two markers are NaNs that differ in the sign bit alone. Ordinary comparisons cannot tell
    // them apart, so a change of sign here changes what the row means.
    s.row({NAN, 0}); // does not cover the site
    s.add(0, 20, 0);
    s.row({-NAN, 0}); // excluded from genotyping: depth only
    s.ctx.genotypes[0] = {1, 1};
    s.record.addFormat("S1", "AD", "%s", "0,1");
    auto a = make<CoverageAnnotator>({"DP", "UDP", "MQ", "AS_MQ"});
    auto z = make<MQZeroAnnotator>({"MQ0"});
    AnnotationContext& ctx = s.finish(10, 100, false, true);
    a->annotate(s.record, ctx);
    z->annotate(s.record, ctx);
    // UDP counts all three rows, and DP drops the one that does not cover the site. MQ is then
    // over mapping qualities 60 and 0, whereas AS_MQ uses just the read that supports the ALT.
    EXPECT_EQ(info(s.record, "UDP"), "3");
    EXPECT_EQ(info(s.record, "DP"), "2");
    EXPECT_EQ(info(s.record, "MQ"), "42.43"); // sqrt(3600 / 2)
    EXPECT_EQ(info(s.record, "AS_MQ"), "60.00");
    EXPECT_EQ(info(s.record, "MQ0"), "1");

    auto g = make<CoverageAnnotator>({"AS_MQ"}, {}, true);
    // A fresh record, so that the raw output is not mixed with the finished values written above.
    VCFRecord r;
    g->annotate(r, ctx);
    EXPECT_EQ(info(r, "AS_RAW_MQ"), "0.000|3600.000");
}

TEST(CoverageAnnotator, JointCallingFromRawValues)
{
    struct Case {
        const char* what;
        const char* dp;
        const char* raw;
        const char* minDp;
        const char* mq;
    };
    // MQ is the square root of RAW_MQ over DP less the MIN_DP of the hom-ref samples. In the first
    // case this is sqrt(72000 / (20 - 2 * 5)) = 84.85, and in the large cohort sqrt(3600000000 /
    // (1000010 - 10)) = 60.00.
    const Case cases[] = {
        {"two hom-ref blocks", "20", "72000", "5", "84.85"},
        // Hom-ref blocks that cover all of DP, or more: MQ 0, never NaN.
        {"nothing left", "20", "72000", "10", "0.00"},
        {"below zero", "20", "72000", "15", "0.00"},
        // Squared mapping qualities of a large cohort pass 2^31.
        {"past 32 bits", "1000010", "3600000000", "5", "60.00"},
        {"no RAW_MQ", "20", nullptr, "5", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s(3);
        // Two hom-ref samples and one het. S1 and S2 supply the MIN_DP to subtract, and S3 alone
        // supplies the depth for QD, 70 / 7 = 10.00.
        s.ctx.genotypes = {{2, 0}, {2, 0}, {1, 1}};
        s.record.addInfo("DP", "%s", c.dp);
        if (c.raw) s.record.addInfo("RAW_MQ", "%s", c.raw);
        for (const char* n : {"S1", "S2"}) s.record.addFormat(n, "MIN_DP", "%s", c.minDp);
        s.record.addFormat("S3", "DP", "%s", "7");
        auto a = make<CoverageAnnotator>({"DP", "MQ", "QD"});
        a->annotate(s.record, s.finish(10, 70, false, false));
        EXPECT_EQ(info(s.record, "MQ"), c.mq);
        // RAW_MQ and MIN_DP are inputs of the merge and must be gone from the finished record,
        // even in the cases where MQ comes out as 0.
        EXPECT_EQ(info(s.record, "RAW_MQ"), "<none>");
        EXPECT_EQ(fmt(s.record, "S1", "MIN_DP"), "<none>");
        EXPECT_EQ(info(s.record, "DP"), c.dp); // left as merged
        EXPECT_EQ(info(s.record, "QD"), "10.00"); // QUAL over the variant sample's DP
    }
    // An MQ already merged stays.
    Site k;
    k.ctx.genotypes = {{1, 1}};
    k.record.addInfo("DP", "%s", "10");
    // Had MQ been computed from these raw values it would be sqrt(100 / 10) = 3.16, so 42.00 can
    // only be the merged value.
    k.record.addInfo("RAW_MQ", "%s", "100");
    k.record.addInfo("MQ", "%s", "42.00");
    auto a = make<CoverageAnnotator>({"MQ"});
    a->annotate(k.record, k.finish(10, 70, false, false));
    EXPECT_EQ(info(k.record, "MQ"), "42.00");
    EXPECT_EQ(info(k.record, "RAW_MQ"), "<none>");
}

TEST(MQZeroAnnotator, PileupCountsOnlySnpSites)
{
    Site s;
    s.add(0, 20, 0);
    s.add(0, 20, 0);
    s.add(0, 20, 60);
    s.add(0, 5, 0); // ends before the site
    auto a = make<MQZeroAnnotator>({"MQ0"});
    a->annotate(s.record, s.finish(10, 50, true, false));
    EXPECT_EQ(info(s.record, "MQ0"), "2");
    Site i;
    i.altTexts = {"AT"};
    // This read has mapping quality 0 and covers the site, so the missing MQ0 comes from the
    // insertion and not from a lack of reads.
    i.add(0, 20, 0);
    a->annotate(i.record, i.finish(10, 50, true, false));
    EXPECT_EQ(info(i.record, "MQ0"), "<none>");
}

// ---- genotype summaries ----

TEST(AlleleCountAnnotator, CountsOverCalledSamples)
{
    struct Case {
        const char* what;
        std::vector<std::vector<int>> genotypes;
        std::vector<int> mle;
        std::vector<std::string> expect; // AN, AC, AF, MLEAC, MLEAF
    };
    // Genotypes are allele counts with REF first: {1, 1} is 0/1, {0, 2} is 1/1 and {2, 1} is a
    // triploid call. The first case has AN = 4, AC = 1 + 2 = 3 and AF = 0.75. In the capped case 5
    // / 2 would be 2.5, so MLEAF is held at 1.
    const Case cases[] = {
        {"0/1 and 1/1", {{1, 1}, {0, 2}}, {3}, {"4", "3", "0.75", "3", "0.75"}},
        {"an uncalled sample", {{1, 1}, {0, 2}, {}}, {3}, {"4", "3", "0.75", "3", "0.75"}},
        {"nobody called", {{}, {}}, {3}, {"<none>", "<none>", "<none>", "<none>", "<none>"}},
        {"MLEAF capped", {{1, 1}}, {5}, {"2", "1", "0.5", "5", "1"}},
        {"no MLE counts", {{1, 1}}, {}, {"2", "1", "0.5", "<none>", "<none>"}},
        {"one third", {{2, 1}}, {1}, {"3", "1", "0.333", "1", "0.333"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s(static_cast<int>(c.genotypes.size()));
        s.ctx.genotypes = c.genotypes;
        s.af.mleAlleleCounts = c.mle;
        auto a = make<AlleleCountAnnotator>({"AN", "AC", "AF", "MLEAC", "MLEAF"});
        a->annotate(s.record, s.finish(10, 50, false, false));
        const char* keys[] = {"AN", "AC", "AF", "MLEAC", "MLEAF"};
        for (int k = 0; k < 5; ++k) EXPECT_EQ(info(s.record, keys[k]), c.expect[static_cast<size_t>(k)]) << keys[k];
    }
    // Dropped ALTs are skipped: values for the kept ones only.
    Site m(1);
    // The empty ALT is the dropped one. Genotype and MLE counts still have a slot for it, and the
    // annotator must step over that slot without shifting G's count.
    m.altTexts = {"C", "", "G"};
    m.ctx.genotypes = {{0, 1, 0, 1}};
    m.af.mleAlleleCounts = {1, 0, 1};
    auto a = make<AlleleCountAnnotator>({"AN", "AC", "MLEAC"});
    a->annotate(m.record, m.finish(10, 50, false, false));
    EXPECT_EQ(info(m.record, "AC"), "1,1");
    EXPECT_EQ(info(m.record, "MLEAC"), "1,1");
}

TEST(GQStatAnnotator, NoCallsAndQualities)
{
    Site s(3);
    // Two of three samples have empty genotypes, so NCC is 2. Only gqMean is set; the deviation
    // keeps its default and must not be written.
    s.ctx.genotypes = {{1, 1}, {}, {}};
    s.ctx.gqMean = 42.5;
    auto a = make<GQStatAnnotator>({"CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"});
    a->annotate(s.record, s.finish(10, 50, false, false));
    EXPECT_EQ(info(s.record, "NCC"), "2");
    EXPECT_EQ(info(s.record, "GQ_MEAN"), "42.50");
    EXPECT_EQ(info(s.record, "GQ_STDDEV"), "<none>");
    EXPECT_EQ(info(s.record, "CCC"), "<none>");
}

TEST(InbreedingAnnotator, CoefficientsAndExcessHet)
{
    // Certain genotypes, so that the rounded counts are the calls.
    auto site = [](int homRef, int het, int homVar) {
        // Returned through a pointer so that the Site keeps its address from here on, which the
        // context filled in by finish() relies on.
        auto s = std::make_unique<Site>(homRef + het + homVar);
        size_t w = 0;
        auto put = [&](std::vector<int> g, std::vector<double> gl) {
            s->ctx.genotypes[w] = g;
            // w moves on here, after both the genotype and the likelihoods have gone to the same
            // sample. The likelihoods are ordered hom-ref, het, hom-var, and the called one is 20
            // log10 units ahead of the others.
            s->sls[w++].log10GLs = gl;
        };
        for (int i = 0; i < homRef; ++i) put({2, 0}, {0, -20, -20});
        for (int i = 0; i < het; ++i) put({1, 1}, {-20, 0, -20});
        for (int i = 0; i < homVar; ++i) put({0, 2}, {-20, -20, 0});
        return s;
    };
    auto a = make<InbreedingAnnotator>({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    struct Case {
        int a, h, b;
    };
    for (const Case& c : std::initializer_list<Case>{{0, 0, 10}, {0, 10, 0}, {5, 0, 5}, {3, 4, 3}, {10, 5, 1}, {1, 1, 1}, {40, 17, 3}}) {
        SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.h) + "/" + std::to_string(c.b));
        auto s = site(c.a, c.h, c.b);
        a->annotate(s->record, s->finish(10, 50, false, false));
        char want[64];
        std::snprintf(want, sizeof want, "%.4f", excessHet(c.a, c.h, c.b));
        EXPECT_EQ(info(s->record, "ExcessHet"), want);
        // Compares two truth values: the coefficient must be missing exactly when there are fewer
        // than 10 samples. Of these cases that is 1/1/1; several others sit right at the limit of
        // 10.
        EXPECT_EQ(info(s->record, "InbreedingCoeff") == "<none>", c.a + c.h + c.b < 10);
    }
    auto no = site(0, 0, 10);
    a->annotate(no->record, no->finish(10, 50, false, false));
    EXPECT_EQ(info(no->record, "ExcessHet"), "3.0103");
    auto nine = site(3, 3, 3);
    a->annotate(nine->record, nine->finish(10, 50, false, false));
    EXPECT_EQ(info(nine->record, "InbreedingCoeff"), "<none>");
    EXPECT_EQ(info(nine->record, "AS_InbreedingCoeff"), "<none>");
    // No heterozygotes among ten: full inbreeding.
    auto ten = site(5, 0, 5);
    a->annotate(ten->record, ten->finish(10, 50, false, false));
    // The coefficient is 1 - observed / expected hets. Ten samples with both alleles at one half
    // expect 5 and show 0, giving 1. Below, 100 samples expect 50 and show 50, giving 0.
    EXPECT_EQ(info(ten->record, "InbreedingCoeff"), "1.0000");
    EXPECT_EQ(info(ten->record, "AS_InbreedingCoeff"), "1.0000");
    // Hardy-Weinberg proportions: 0.
    auto hwe = site(25, 50, 25);
    a->annotate(hwe->record, hwe->finish(10, 50, false, false));
    EXPECT_EQ(info(hwe->record, "InbreedingCoeff"), "0.0000");
    // A reference site gets nothing.
    auto ref = site(5, 5, 0);
    // An ALT with the same text as REF makes the site non-variant, even though the samples still
    // carry het genotypes.
    ref->altTexts = {"A"};
    a->annotate(ref->record, ref->finish(10, 50, false, false));
    EXPECT_TRUE(ref->record.info.empty());
}

// ---- rank sums ----

TEST(RankSumAnnotator, PileupAgainstExactMannWhitney)
{
    struct Case {
        const char* what;
        std::vector<int> refQ, altQ;
    };
    // Group sizes lie on both sides of the limit of 9: the first two cases use the exact
    // enumeration, the second with 9 REF values at the very edge, and the others use the normal
    // form.
    const Case cases[] = {
        {"exact, mixed", {20, 25, 30, 30, 35}, {30, 32, 40, 41}},
        {"exact, ALT lower", {30, 31, 32, 33, 34, 35, 36, 37, 38}, {10, 31, 12, 20}},
        {"normal, ALT all higher", std::vector<int>(10, 20), std::vector<int>(10, 35)},
        {"normal, all tied", std::vector<int>(10, 30), std::vector<int>(10, 30)},
        {"normal, mixed ties", {20, 20, 25, 30, 30, 30, 31, 33, 35, 40, 12}, {30, 30, 35, 36, 40, 40, 20, 28, 29, 31}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        auto put = [&](int q, char base) {
            HandRead& r = s.add(0, 20);
            // Reads start at 0 without gaps or clips, so offset 10 is the base at site 10. The
            // base decides whether a read counts as REF or ALT.
            r.quals[10] = static_cast<char>(q);
            r.bases[10] = base;
        };
        for (int q : c.refQ) put(q, 'A');
        for (int q : c.altQ) put(q, 'C');
        auto a = make<RankSumAnnotator>({"BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ClippingRankSum"});
        a->annotate(s.record, s.finish(10, 50, true, false));
        std::vector<int> alt = c.altQ, ref = c.refQ;
        // ALT goes in as x, so a positive z means that the ALT reads have the higher qualities.
        // Swapping the arguments would flip the sign.
        EXPECT_EQ(info(s.record, "BaseQRankSum"), f3(mannWhitneyZ(alt, ref)));
        if (c.altQ.size() > 9) {
            // All reads have mapping quality 60, so the pool is one single tie and the z must be
            // 0.
            EXPECT_EQ(info(s.record, "MQRankSum"), "0.000");
        }
        EXPECT_EQ(info(s.record, "ClippingRankSum"), "<none>"); // pileups have no clipping lists
    }
    // Ten ALT reads all above ten REF reads: large and positive.
    Site s;
    for (int i = 0; i < 10; ++i) s.add(0, 20).quals[10] = 20;
    for (int i = 0; i < 10; ++i) {
        HandRead& r = s.add(0, 20);
        r.quals[10] = 35;
        r.bases[10] = 'C';
    }
    auto a = make<RankSumAnnotator>({"BaseQRankSum"});
    a->annotate(s.record, s.finish(10, 50, true, false));
    // The normal form gives about 4.40 here. The fixed bound does not go through mannWhitneyZ, so
    // it also catches a sign error shared by the annotator and the helper.
    EXPECT_GT(std::stod(info(s.record, "BaseQRankSum")), 3.5);
}

TEST(RankSumAnnotator, ReadPositionsAndIgnoredReads)
{
    Site s;
    s.add(90, 100);           // offset 10: position 10
    HandRead& alt = s.add(5, 100); // offset 95: position 4
    alt.bases[95] = 'C';
    // Lowers the qualities around the ALT base alone. The REF read stays at 30, so an NBQ of
    // exactly 20 shows that the REF read does not enter it.
    for (int k = 90; k < 100; ++k) alt.quals[static_cast<size_t>(k)] = 20;
    HandRead& low = s.add(50, 100); // base quality 5: ignored entirely
    low.quals[50] = 5;
    s.add(60, 100, 0); // mapping quality 0
    auto a = make<RankSumAnnotator>({"ReadPosEndDist", "NBQ", "MQRankSum", "ReadPosRankSum"});
    a->annotate(s.record, s.finish(100, 50, true, false));
    // Positions are distances to the nearer read end: min(10, 89) = 10 and min(95, 4) = 4, with 7
    // between them. The low-quality read would add 49 and the read of mapping quality 0 would add
    // 40.
    EXPECT_EQ(info(s.record, "ReadPosEndDist"), "7.000");
    // ALT read: offsets 90..99 at 20 plus 100 (clamped) none.
    EXPECT_EQ(info(s.record, "NBQ"), "20.000");
    EXPECT_EQ(info(s.record, "ReadPosRankSum"), f3(mannWhitneyZ({4}, {10})));

    Site r;
    r.add(0, 20);
    r.add(0, 20);
    a->annotate(r.record, r.finish(10, 50, true, false));
    EXPECT_EQ(info(r.record, "ReadPosRankSum"), "<none>"); // only REF reads
    // Offset 10 in 20 bases leaves 20 - 10 - 1 = 9 to the end, the smaller side. ReadPosEndDist
    // needs no ALT reads, unlike the rank sum.
    EXPECT_EQ(info(r.record, "ReadPosEndDist"), "9.000");
}

TEST(RankSumAnnotator, ReadTableHistogramsAndJointCalling)
{
    Site s;
    for (int i = 0; i < 12; ++i) {
        s.add(0, 20, 60);
        s.row({0, -3});
    }
    for (int i = 0; i < 3; ++i) {
        s.add(0, 20, 50);
        s.row({-3, 0});
    }
    for (int i = 0; i < 2; ++i) {
        s.add(0, 20, 60);
        s.row({-3, 0});
    }
    s.add(0, 20, 40);
    // The two likelihoods are just 0.1 apart, too close to assign the read to an allele. If it did
    // count, its quality of 40 would show up in the histogram.
    s.row({-3, -2.9}); // not informative
    s.add(0, 20, 40);
    s.row({-NAN, 0}); // excluded
    AnnotationContext& ctx = s.finish(10, 50, false, true);
    auto g = make<RankSumAnnotator>({"AS_MQRankSum", "MQRankSum"}, {}, true);
    EXPECT_TRUE(g->hasInfo("AS_RAW_MQRankSum"));
    g->annotate(s.record, ctx);
    // One histogram per allele, REF first and separated by a bar, each a list of value and count
    // pairs in rising order: twelve REF reads at 60, then ALT reads with three at 50 and two at
    // 60.
    EXPECT_EQ(info(s.record, "AS_RAW_MQRankSum"), "60,12|50,3,60,2");
    std::vector<int> ref(12, 60), alt = {50, 50, 50, 60, 60};
    EXPECT_EQ(info(s.record, "MQRankSum"), f3(mannWhitneyZ(alt, ref)));
    EXPECT_EQ(info(s.record, "ClippingRankSum"), "<none>"); // not requested
    auto v = make<RankSumAnnotator>({"AS_MQRankSum", "ClippingRankSum"});
    VCFRecord plain;
    v->annotate(plain, ctx);
    EXPECT_EQ(info(plain, "AS_MQRankSum"), f3(mannWhitneyZ(alt, ref)));
    EXPECT_EQ(info(plain, "ClippingRankSum"), "0.000"); // no clipped bases on either side

    // Joint calling of two such samples: the merged histogram doubles.
    Site j;
    // Counts are twice those above, so ref2 and alt2 below are the expanded lists. The z cannot be
    // obtained from the two per-sample z values; it has to be computed again from the histogram.
    j.record.addInfo("AS_RAW_MQRankSum", "%s", "60,24|50,6,60,4");
    j.record.addInfo("MQRankSum", "%s", "-1.5");
    v = make<RankSumAnnotator>({"AS_MQRankSum", "MQRankSum"});
    v->annotate(j.record, j.finish(10, 50, false, false));
    std::vector<int> ref2(24, 60), alt2 = {50, 50, 50, 50, 50, 50, 60, 60, 60, 60};
    EXPECT_EQ(info(j.record, "AS_MQRankSum"), f3(mannWhitneyZ(alt2, ref2)));
    EXPECT_EQ(info(j.record, "AS_RAW_MQRankSum"), "<none>");
    EXPECT_EQ(info(j.record, "MQRankSum"), "-1.5"); // the merged median stays

    // A non-variant joint record loses every merged rank-sum key.
    Site n;
    n.altTexts = {"A"};
    // v was asked for just AS_MQRankSum and MQRankSum, yet the other keys must go as well. The
    // removal does not depend on the requested names.
    for (const char* k : {"BaseQRankSum", "AS_RAW_MQRankSum", "ReadPosEndDist", "NBQ"}) n.record.addInfo(k, "%s", "1");
    v->annotate(n.record, n.finish(10, 50, false, false));
    EXPECT_TRUE(n.record.info.empty());
}

// ---- strand bias ----

TEST(StrandBiasAnnotator, PileupFilteredTable)
{
    Site s;
    auto put = [&](char base, bool reverse, int mapq) {
        HandRead& r = s.add(0, 20, mapq);
        r.bases[10] = base;
        if (reverse) r.read.flag = BAM_FREVERSE;
    };
    // Mapping quality 10: nothing passes the filtered table's bar.
    for (int i = 0; i < 10; ++i) put('A', false, 10);
    for (int i = 0; i < 10; ++i) put('C', true, 10);
    auto a = make<StrandBiasAnnotator>({"FS", "SOR"});
    a->annotate(s.record, s.finish(10, 50, true, false));
    // FS uses the filtered table, which is empty here and gives 0. SOR uses the unfiltered one,
    // where all REF reads are forward and all ALT reads reverse, so the strong bias still shows.
    EXPECT_EQ(info(s.record, "FS"), "0.000");
    // Tables are ordered REF forward, REF reverse, ALT forward, ALT reverse.
    const int t[4] = {10, 0, 0, 10};
    EXPECT_EQ(info(s.record, "SOR"), f3(strandOddsRatio(t)));

    // With good mapping qualities both tables agree.
    Site g;
    for (int i = 0; i < 20; ++i) {
        HandRead& r = g.add(0, 20, 60);
        r.bases[10] = i < 10 ? 'A' : 'C';
        if (i >= 10) r.read.flag = BAM_FREVERSE;
    }
    a->annotate(g.record, g.finish(10, 50, true, false));
    int copy[4] = {10, 0, 0, 10};
    const int target = 200;
    EXPECT_EQ(info(g.record, "FS"), f3(-10 * std::log10(fisherExactTest(&target, copy, false))));

    // No read covers the site: nothing.
    Site e;
    e.add(0, 5);
    a->annotate(e.record, e.finish(10, 50, true, false));
    EXPECT_TRUE(e.record.info.empty());
}

TEST(StrandBiasAnnotator, GvcfTablesAndJointCalling)
{
    Site s;
    auto put = [&](bool alt, bool reverse) {
        HandRead& r = s.add(0, 20);
        if (reverse) r.read.flag = BAM_FREVERSE;
        // The row alone decides the allele here. The bases stay 'A' even for ALT reads, so the
        // counts below come from the likelihoods.
        s.row(alt ? std::vector<double>{-3, 0} : std::vector<double>{0, -3});
    };
    put(false, false);
    put(false, false);
    put(false, true);
    for (int i = 0; i < 3; ++i) put(true, true);
    AnnotationContext& ctx = s.finish(10, 50, false, true);
    auto g = make<StrandBiasAnnotator>({"FS", "AS_FS"}, {"SAC"}, true);
    // gVCF mode adds the SB table and replaces the finished FS and AS_FS by AS_SB_TABLE, since
    // p-values of single samples cannot be merged but counts can.
    EXPECT_EQ(g->formatNames, (std::set<std::string>{"SAC", "SB"}));
    EXPECT_EQ(g->infoNames, (std::set<std::string>{"AS_SB_TABLE"}));
    g->annotate(s.record, ctx);
    EXPECT_EQ(fmt(s.record, "S1", "SB"), "2,1,0,3");
    EXPECT_EQ(fmt(s.record, "S1", "SAC"), "2,1,0,3");
    EXPECT_EQ(info(s.record, "AS_SB_TABLE"), "2,1|0,3");

    const int t[4] = {2, 1, 0, 3};
    int copy[4] = {2, 1, 0, 3};
    const int target = 200;
    // The lower bound of 0 covers a p that rounding has pushed slightly above 1, whose logarithm
    // would make the score negative.
    const std::string fs = f3(std::max(0.0, -10 * std::log10(fisherExactTest(&target, copy, false))));
    auto v = make<StrandBiasAnnotator>({"AS_FS", "AS_SOR", "FS", "SOR"});
    VCFRecord plain;
    v->annotate(plain, ctx);
    EXPECT_EQ(info(plain, "AS_FS"), fs);
    EXPECT_EQ(info(plain, "AS_SOR"), f3(strandOddsRatio(t)));
    EXPECT_EQ(info(plain, "FS"), fs);

    // Joint calling: the called sample's SB counts, the uncalled one's is
    // dropped all the same.
    Site j(2);
    j.ctx.genotypes = {{1, 1}, {}};
    j.record.addFormat("S1", "SB", "%s", "2,1,0,3");
    // If the uncalled S2 were added, the total would be 11,10,9,12 and FS would differ from fs.
    // The merged FS of 1.000 must be replaced by the new value.
    j.record.addFormat("S2", "SB", "%s", "9,9,9,9");
    j.record.addInfo("AS_SB_TABLE", "%s", "2,1|0,3");
    j.record.addInfo("FS", "%s", "1.000");
    v->annotate(j.record, j.finish(10, 50, false, false));
    EXPECT_EQ(info(j.record, "FS"), fs);
    EXPECT_EQ(info(j.record, "SOR"), f3(strandOddsRatio(t)));
    EXPECT_EQ(info(j.record, "AS_FS"), fs);
    EXPECT_EQ(info(j.record, "AS_SB_TABLE"), "<none>");
    EXPECT_EQ(fmt(j.record, "S1", "SB"), "<none>");
    EXPECT_EQ(fmt(j.record, "S2", "SB"), "<none>");

    // Nobody called: the merged FS stays.
    Site u(1);
    // The genotype is left empty, so no SB table is counted and there is nothing to compute a new
    // FS from. SB is removed even so.
    u.record.addFormat("S1", "SB", "%s", "2,1,0,3");
    u.record.addInfo("FS", "%s", "1.000");
    v->annotate(u.record, u.finish(10, 50, false, false));
    EXPECT_EQ(info(u.record, "FS"), "1.000");
    EXPECT_EQ(fmt(u.record, "S1", "SB"), "<none>");
}

// ---- sequence context and read medians ----

TEST(TandemRepeatAnnotator, RepeatUnitsAndCounts)
{
    struct Case {
        const char* what;
        std::string ref;
        std::vector<std::string> alts;
        std::string after; // reference from the base after the site's first
        const char* ru;
        const char* rpa;
    };
    // For the insertion, CA is added before CACAG: the reference holds two copies and the ALT
    // three, hence 2,3. The deletion takes one of the two away, hence 2,1. Inserting TT before
    // TTTG reduces to the unit T, with 3 copies against 5. An ALT as long as REF rules out the
    // complete site.
    const Case cases[] = {
        {"insertion", "A", {"ACA"}, "CACAG", "CA", "2,3"},
        {"deletion", "ACA", {"A"}, "CACAG", "CA", "2,1"},
        {"SNP", "A", {"C"}, "CACAG", "<none>", "<none>"},
        {"one ALT of REF's length", "A", {"AC", "G"}, "CACAG", "<none>", "<none>"},
        {"no repeat in the reference", "A", {"AT"}, "GGG", "<none>", "<none>"},
        {"homopolymer", "A", {"ATT"}, "TTTG", "T", "3,5"},
        {"soft-masked reference", "A", {"ACA"}, "cacag", "CA", "2,3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        s.refText = c.ref;
        s.altTexts = c.alts;
        const std::string window = "GA" + c.after; // the site at window offset 1
        // Position 9 is the window's first base, so the site at 10 falls on its 'A' and the repeat
        // starts right behind it. refEnd is one past the last base.
        s.ctx.refStart = 9;
        s.ctx.refEnd = 9 + static_cast<int>(window.size());
        s.ctx.refBases = window.c_str();
        auto a = make<TandemRepeatAnnotator>({"RU", "RPA", "STR"});
        a->annotate(s.record, s.finish(10, 50, false, false));
        EXPECT_EQ(info(s.record, "RU"), c.ru);
        EXPECT_EQ(info(s.record, "RPA"), c.rpa);
        EXPECT_EQ(s.record.info.count("STR"), std::string(c.ru) == "<none>" ? 0u : 1u);
    }
}

TEST(GCContentAnnotator, Window)
{
    // N is left out of the divisor: ACGTNN gives 2 / 4 = 50.00 and not 2 / 6. Lower-case bases
    // count like upper-case ones, and an empty window gives 0.00 instead of dividing by zero.
    for (auto [window, gc] : std::initializer_list<std::pair<const char*, const char*>>{
             {"ACGTNN", "50.00"}, {"ATTA", "0.00"}, {"acgGGC", "100.00"}, {"", "0.00"}}) {
        Site s;
        s.ctx.refStart = 0;
        s.ctx.refEnd = static_cast<int>(std::strlen(window));
        s.ctx.refBases = window;
        auto a = make<GCContentAnnotator>({"GC"});
        a->annotate(s.record, s.finish(1, 50, false, false));
        EXPECT_EQ(info(s.record, "GC"), gc) << window;
    }
}

TEST(EntropyAnnotator, HaplotypeSpread)
{
    Site s;
    std::vector<int> haps;
    for (int i = 0; i < 10; ++i) {
        s.add(0, 20);
        s.row({0, -1});
        haps.push_back(i % 2);
    }
    // This read and the one ending at 5 are both put on haplotype 0. Counting either would upset
    // the even 5 to 5 split and change the result.
    s.add(0, 20);
    s.row({-NAN, 0}); // excluded
    haps.push_back(0);
    s.add(0, 5);
    s.row({0, -1}); // its clip ends before the site
    haps.push_back(0);
    auto a = make<EntropyAnnotator>({"Entropy"});
    AnnotationContext& ctx = s.finish(10, 50, false, true);
    // haps runs parallel to the clips, one haplotype index per row. Its address is taken after the
    // last push_back, because growth could move the buffer.
    ctx.readHaplotypes = haps.data();
    a->annotate(s.record, ctx);
    EXPECT_EQ(info(s.record, "Entropy"), "0.24");
    Site e;
    a->annotate(e.record, e.finish(10, 50, false, true));
    // An empty read table still writes the key, with the text "nan"; the pileup case below leaves
    // it out.
    EXPECT_EQ(info(e.record, "Entropy"), "nan");
    Site p;
    p.add(0, 20);
    a->annotate(p.record, p.finish(10, 50, true, true));
    EXPECT_EQ(info(p.record, "Entropy"), "<none>"); // a pileup list present
}

TEST(MedianMetricsAnnotator, PerAlleleMedians)
{
    Site s;
    s.altTexts = {"C", "G"};
    const int lengths[] = {200, 300, 310, 400};
    for (int i = 0; i < 4; ++i) {
        // Two soft-clipped bases come before the alignment, so site 10 is read base 12, the one
        // whose quality is set below. The negative fragment lengths must count by their absolute
        // value.
        HandRead& r = s.add(0, 20, 50 + i, 0, {op(2, S), op(18, M)});
        r.read.isize = -lengths[i];
        r.quals[12] = static_cast<char>(20 + i);
        s.row({-3, 0, -3});
    }
    // The first 3 bases align at 5 to 7 and the deletion spans 8 to 11, so the read has no base at
    // site 10. It still counts for MFRL and MMQ but not for MBQ.
    HandRead& del = s.add(5, 10, 60, 0, {op(3, M), op(4, D), op(7, M)}); // site 10 in its deletion
    del.read.isize = 1000;
    s.row({-3, 0, -3});
    s.add(0, 20, 60).read.isize = 150;
    s.row({0, -3, -3});
    // If this read counted, the ALT lengths would be 200 300 310 400 999 1000 and the median would
    // move away from 310.
    s.add(0, 20, 0).read.isize = 999; // mapping quality 0
    s.row({-3, 0, -3});
    auto a = make<MedianMetricsAnnotator>({}, {"MBQ", "MPOS", "MFRL", "MMQ"});
    a->annotate(s.record, s.finish(10, 50, false, true));
    // MFRL starts with a value for REF, while MBQ, MMQ and MPOS list ALTs only. G has no
    // supporting reads and gets 0.
    EXPECT_EQ(fmt(s.record, "S1", "MFRL"), "150,310,0"); // 200 300 310 400 1000: 310
    EXPECT_EQ(fmt(s.record, "S1", "MBQ"), "22,0");       // 20..23 (even: (21 + 22 + 1) / 2)
    EXPECT_EQ(fmt(s.record, "S1", "MMQ"), "52,0");       // 50..53 and the deletion read's 60
    // Site 10 is 10 bases into the alignment; 20 bases in M and S: 20 - 10 - 1.
    EXPECT_EQ(fmt(s.record, "S1", "MPOS"), "9,0");

    Site f;
    for (int l : lengths) {
        f.add(0, 20).read.isize = l;
        f.row({-3, 0});
    }
    a->annotate(f.record, f.finish(10, 50, false, true));
    // An even count takes the two middle values rounded half up in integers: (300 + 310 + 1) / 2 =
    // 305. REF has no reads here, hence the leading 0.
    EXPECT_EQ(fmt(f.record, "S1", "MFRL"), "0,305");

    Site p;
    p.add(0, 20);
    a->annotate(p.record, p.finish(10, 50, true, false));
    EXPECT_TRUE(p.record.format.empty());
}

// ---- every registered builder ----

// Each builder's annotator, asked for every name of its table, in either
// mode, on a SNP and an indel in each read situation and with a sparse
// context: no crash, no change of requested names while annotating.
TEST(AllAnnotators, EverySituation)
{
    // Collected by address, so a builder registered under several names runs once.
    std::set<const AnnotatorBuilder*> builders;
    for (auto* reg : {&infoBuilders(), &formatBuilders()})
        for (const auto& [name, b] : *reg) builders.insert(b);
    EXPECT_GE(builders.size(), 12u);
    for (const AnnotatorBuilder* b : builders) {
        for (bool gvcf : {false, true}) {
            std::unique_ptr<Annotator> a(b->create(gvcf));
            // Walks the annotator's table up to its end marker and requests each name as INFO or
            // FORMAT according to its kind.
            for (const AnnotationDesc* d = a->desc; d->kind != kAnnotationEnd; ++d)
                (d->kind == kAnnotationInfo ? a->infoNames : a->formatNames).insert(d->id);
            VCFHeader h;
            a->addHeader(h);
            // Copied after addHeader(), which may itself rewrite the names; from here on they must
            // stay as they are.
            const auto info = a->infoNames, format = a->formatNames;
            for (const char* alt : {"C", "ACG", ""}) {
                // Bit 0 of the number turns the pileup on and bit 1 the read table, so 0 has no
                // reads and 3 has both.
                for (int situation = 0; situation < 4; ++situation) {
                    Site s(2);
                    s.altTexts = {alt, "T"};
                    s.ctx.genotypes = {{1, 1, 0}, {}};
                    // Three alleles in a diploid sample make six genotypes, so six likelihoods;
                    // the second sample keeps an empty list.
                    s.sls[0].log10GLs = {-3, 0, -3, -3, -3, -3};
                    s.add(0, 20, 60, 0);
                    s.row({0, -1, -2});
                    // 2 + 5 + 3 + 10 gives the 20 read bases, while the reference span is 15, so
                    // the read still covers site 10 after its clip and insertion.
                    s.add(0, 20, 0, 1, {op(2, S), op(5, M), op(3, I), op(10, M)});
                    s.row({-1, 0, -2});
                    const std::string window = "GATTACAGATTACA";
                    s.ctx.refStart = 5;
                    s.ctx.refEnd = 19;
                    s.ctx.refBases = window.c_str();
                    s.record.addFormat("S1", "AD", "%s", "3,4,0");
                    // Malformed merged values: a table with a missing count, a histogram with a
                    // letter as count and an empty allele, and a number that is no number. Parsing
                    // them must not bring the annotator down.
                    s.record.addInfo("AS_SB_TABLE", "%s", "1,2|3");
                    s.record.addInfo("AS_RAW_MQRankSum", "%s", "60,x|");
                    s.record.addInfo("RAW_MQ", "%s", "junk");
                    AnnotationContext& ctx = s.finish(10, 40, situation & 1, situation & 2);
                    // Cleared after finish(), which would set most of these pointers again. The
                    // situation with both read forms is the one that also runs without
                    // likelihoods, sample maps, reference bases and genotypes.
                    if (situation == 3) {
                        ctx.sampleLikelihoods = nullptr;
                        ctx.afResult = nullptr;
                        ctx.inputSampleOf = nullptr;
                        ctx.outputSampleOf = nullptr;
                        ctx.refBases = nullptr;
                        ctx.genotypes.clear();
                    }
                    a->annotate(s.record, ctx);
                }
            }
            EXPECT_EQ(a->infoNames, info);
            EXPECT_EQ(a->formatNames, format);
        }
    }
}

} // namespace
