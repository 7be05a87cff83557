// The tumour-normal statistics of one event location: the normal's
// genotype as the tumour's background, allele fractions, TLOD, NLOD and
// NLODF, the high-confidence counts, their edge cases, and 1,000 random
// locations against a numpy transcription with exact log10 sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "LocationFixture.h"
#include "TestUtil.h"

namespace {

using namespace locationtest;
using ostrel::AltRefCounts;
using ostrel::TNInfo;

constexpr int32_t kMask = ostrel::CLIP_ALLELE_PASS_OVERLAP;
// A read needs all of these flags to enter the subset being counted. Tests remove one or add
// another to move a read out of it.
constexpr int32_t kIn = kEligible | ostrel::CLIP_PASS_CONTAMINATION | kMask;
// Log10 likelihoods for REF and ALT. Each row favours its allele by 2.9, far above the 0.1 margin
// below which a read counts for neither.
const std::vector<double> kRef{-0.1, -3}, kAlt{-3, -0.1};

// The accessors tlod() and nlod() take an allele index in which 0 is REF, so the first ALT is 1,
// whereas af, refCount and altCount are indexed by ALT alone and start at 0.
TNInfo tnInfo(Location& l, bool multi = false, ostrel::GenotypeFractions f = {}, int32_t mask = kMask)
{
    TNInfo info;
    ostrel::calcTNInfo(l.at(), mask, info, multi, f);
    return info;
}

// Here alt is the ALT index without REF, so 0 means likelihood column 1. The fixed 0.5 is the
// fraction used for the significance threshold.
AltRefCounts counts(Location& l, size_t alt = 0, bool multi = false, int32_t mask = kMask)
{
    AltRefCounts c;
    ostrel::calcAltRefCnt(l.at(), mask, alt, c, multi, 0.5);
    return c;
}

void reads(Location& l, int n, const std::vector<double>& row, int sample, int32_t flags = kIn, int mapq = 60)
{
    for (int i = 0; i < n; ++i) l.add(row, sample, flags, mapq);
}

// A heterozygous normal makes the tumour's background the 50/50 mix: the
// same tumour reads give a large TLOD against a REF normal, about none
// against a het one.
TEST(OstrelTNInfo, GermlineHetBackground)
{
    // Ten reads for each allele in the normal make (0, 1) the best genotype. REF alone scores 10 ×
    // -0.1 + 10 × -3 = -31, the even mix about 20 × -0.4 = -8, so NLOD is clearly negative. The
    // tumour fraction is also 0.5, which adds nothing to that background.
    Location het(2);
    reads(het, 10, kRef, kNormal);
    reads(het, 10, kAlt, kNormal);
    reads(het, 10, kRef, kTumor);
    reads(het, 10, kAlt, kTumor);
    const TNInfo h = tnInfo(het);
    EXPECT_EQ(h.besti, 0);
    EXPECT_EQ(h.bestj, 1);
    EXPECT_DOUBLE_EQ(h.af[0], 0.5);
    EXPECT_LT(h.tlod(1), 0.5);
    EXPECT_LT(h.nlod(1), 0); // the normal looks heterozygous

    // With a REF normal the tumour's background is REF alone, -31 for these reads, against about
    // -8 for the mix with the ALT, a TLOD near 23. For the normal, REF scores 20 × -0.1 = -2
    // against -8 for a het, an NLOD near 6.
    Location somatic(2);
    reads(somatic, 20, kRef, kNormal);
    reads(somatic, 10, kRef, kTumor);
    reads(somatic, 10, kAlt, kTumor);
    const TNInfo s = tnInfo(somatic);
    EXPECT_EQ(s.besti, 0);
    EXPECT_EQ(s.bestj, 0);
    EXPECT_GT(s.tlod(1), 15);
    EXPECT_GT(s.nlod(1), 5);
}

TEST(OstrelTNInfo, EdgeCases)
{
    // No read in the subset: every number 0, genotype (0, 0).
    Location empty(3);
    // The reads are eligible but lack the contamination and mask flags, so the location has ten
    // reads and the subset none.
    reads(empty, 5, {-0.1, -3, -3}, kTumor, kEligible);
    reads(empty, 5, {-3, -0.1, -3}, kNormal, kEligible);
    for (bool multi : {false, true}) {
        const TNInfo e = tnInfo(empty, multi);
        EXPECT_EQ(e.besti, 0);
        EXPECT_EQ(e.bestj, 0);
        EXPECT_EQ(e.count, 0);
        for (const std::vector<double>* v : {&e.af, &e.tumorGL, &e.normalGL, &e.normalGLF})
            for (double x : *v) EXPECT_EQ(x, 0);
        for (const std::vector<int32_t>* v : {&e.refCount, &e.altCount})
            for (int32_t x : *v) EXPECT_EQ(x, 0);
    }

    // A tumour read within 0.1 of its background counts in neither count
    // but enters tumorGL.
    Location close(2);
    reads(close, 3, kAlt, kTumor);
    // The two likelihoods differ by 0.05, less than the margin of 0.1. With no normal reads the
    // background is REF, so this read adds its -1.0 to the three ALT reads' -3 each.
    close.add({-1.0, -1.05}, kTumor, kIn);
    const TNInfo c = tnInfo(close);
    EXPECT_EQ(c.altCount[0], 3);
    EXPECT_EQ(c.refCount[0], 0);
    EXPECT_DOUBLE_EQ(c.tumorGL[0], 3 * -3.0 + -1.0);

    // af 0 and min_tumor_gl_frac 0: log10(0) drops the ALT term; TLOD 0.
    Location pure(2);
    // No read supports the ALT, so its fraction is exactly 0 and not merely small.
    reads(pure, 10, kRef, kTumor);
    const TNInfo p = tnInfo(pure);
    EXPECT_EQ(p.af[0], 0);
    EXPECT_EQ(p.tlod(1), 0);

    // Mapping quality 0 normal reads count in NLODF, not in NLOD; mates
    // folded into their partner count in neither.
    Location mq(2);
    reads(mq, 4, kRef, kNormal, kIn, 0);
    reads(mq, 4, kRef, kNormal, kIn | ostrel::CLIP_MATE_COMBINED);
    const TNInfo m = tnInfo(mq);
    EXPECT_EQ(m.normalGL[0], 0);
    // Only the four reads of mapping quality 0 are in the sum. Had the combined mates been counted
    // as well, it would be 8 × -0.1.
    EXPECT_DOUBLE_EQ(m.normalGLF[0], 4 * -0.1);
}

TEST(OstrelAltRefCnt, EdgeCases)
{
    // No supporting tumour read: the threshold is 0.1.
    Location none(2);
    reads(none, 5, kRef, kTumor);
    // The threshold is not among the returned counts, so the test reads it from the diagnostic
    // output, and the result of counts() is ignored.
    none.diagnostics = std::tmpfile();
    counts(none);
    EXPECT_NE(readBack(none.diagnostics).find("call_alt_idx = 0 sig_thresh = 0.100000\n"), std::string::npos);
    std::fclose(none.diagnostics);

    // Bi-allelic: a normal read with L[0] == L[a] is skipped.
    Location tie(2);
    reads(tie, 2, kAlt, kTumor);
    tie.add({-0.5, -0.5}, kNormal);
    reads(tie, 3, kRef, kNormal);
    // Entries 0 and 2 are the ALT reads of tumour and normal, 3 the normal's REF reads, 6 and 7
    // the totals. The tied read is missing even from the total: four normal reads were added, but
    // [7] is 3.
    const AltRefCounts t = counts(tie);
    EXPECT_EQ(t[7], 3);
    EXPECT_EQ(t[3], 3);
    EXPECT_EQ(t[2], 0);
    EXPECT_EQ(t[0], 2);
    EXPECT_EQ(t[6], 2);

    // Multi-allelic: a normal read for another ALT counts in [7] and [8]
    // only.
    Location multi(3);
    reads(multi, 4, {-3, -0.1, -3}, kTumor);
    reads(multi, 2, {-0.1, -3, -3}, kTumor);
    reads(multi, 1, {-3, -3, -0.1}, kNormal);
    reads(multi, 2, {-0.1, -3, -3}, kNormal);
    // The tumour has 4 ALT and 2 REF reads, 6 in total. The normal has 2 REF reads and one for the
    // second ALT, so its total is 3 although [2] and [3] add up to 2.
    const AltRefCounts x = counts(multi, 0, true);
    EXPECT_EQ(x, (AltRefCounts{4, 2, 0, 2, 0, 2, 6, 3, 3}));

    // The tumour counts ignore the mask: the same for both subsets; the
    // normal's differ.
    Location masks(2);
    // Two of the tumour's five reads and four of the normal's five carry the second mask as well.
    // The lone normal ALT read has the first mask only, so it counts in [2] for one subset and
    // drops out for the other.
    reads(masks, 3, kAlt, kTumor);
    reads(masks, 2, kAlt, kTumor, kIn | ostrel::CLIP_ALLELE_PASS_OVERLAP_LOWMQ);
    reads(masks, 4, kRef, kNormal, kIn | ostrel::CLIP_ALLELE_PASS_OVERLAP_LOWMQ);
    reads(masks, 1, kAlt, kNormal);
    for (bool m : {false, true}) {
        const AltRefCounts a = counts(masks, 0, m, kMask);
        const AltRefCounts b = counts(masks, 0, m, ostrel::CLIP_ALLELE_PASS_OVERLAP_LOWMQ);
        for (int i : {0, 1, 6}) EXPECT_EQ(a[size_t(i)], b[size_t(i)]) << i;
        EXPECT_EQ(a[0], 5);
        EXPECT_EQ(a[7], 5);
        EXPECT_EQ(b[7], 4);
        EXPECT_EQ(a[2], 1);
        EXPECT_EQ(b[2], 0);
    }

    // Without a normal only the tumour counts are filled.
    masks.withNormal = false;
    const AltRefCounts solo = counts(masks);
    EXPECT_EQ(solo[7], 0);
    EXPECT_EQ(solo[3], 0);
}

// ---- against numpy ----

struct RandomCase {
    Location l;
    bool multi;
    ostrel::GenotypeFractions f;
    explicit RandomCase(size_t width) : l(width) {}
};

void writeCase(std::string& out, RandomCase& c)
{
    char buf[128];
    // The header gives the ALT count, read count, settings and mask, and one line per read
    // follows. The reference script reads this by position, so the order must not change on one
    // side alone. Seventeen significant digits reproduce a double exactly.
    std::snprintf(buf, sizeof buf, "case %zu %zu %d %.17g %.17g %.17g %d %d\n", c.l.width - 1, c.l.clips.size(),
                  c.multi ? 1 : 0, c.f.minTumorGlFrac, c.f.minNormalGlfFrac, c.f.sigThreshFrac, c.l.withNormal ? 1 : 0,
                  kMask);
    out += buf;
    for (size_t r = 0; r < c.l.clips.size(); ++r) {
        std::snprintf(buf, sizeof buf, "%d %d %d", c.l.reads[r]->source->sampleIndex, c.l.status[r],
                      int(c.l.reads[r]->mapq));
        out += buf;
        for (size_t k = 0; k < c.l.width; ++k) {
            const double v = c.l.likelihoods[r * c.l.width + k];
            // NaN is spelled out because printf may print it with a sign, depending on the
            // platform.
            if (std::isnan(v)) {
                out += " nan";
                continue;
            }
            std::snprintf(buf, sizeof buf, " %.17g", v);
            out += buf;
        }
        out += '\n';
    }
}

TEST(OstrelTNInfo, RandomLocationsMatchNumpy)
{
    if (!testutil::haveTool("python3")) GTEST_SKIP() << "python3 not installed";
    // The fixed seed repeats the same cases with a given standard library, so a reported index can
    // be looked up again.
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<RandomCase> cases;
    // Exactly 1000 cases are added, so the vector does not reallocate and no Location is moved
    // after it was filled.
    cases.reserve(1000);
    std::string input;
    for (int i = 0; i < 1000; ++i) {
        const size_t nAlt = 1 + size_t(u(rng) * 3);
        RandomCase& c = cases.emplace_back(nAlt + 1);
        c.multi = u(rng) < 0.4;
        c.l.withNormal = u(rng) < 0.85;
        c.f.minTumorGlFrac = u(rng) < 0.5 ? 0 : 0.05;
        c.f.minNormalGlfFrac = u(rng) < 0.5 ? 0.2 : 0.0;
        c.f.sigThreshFrac = u(rng) < 0.5 ? 0.5 : 1.0;
        const int n = int(u(rng) * 40);
        for (int r = 0; r < n; ++r) {
            const int sample = c.l.withNormal && u(rng) < 0.45 ? kNormal : kTumor;
            int32_t flags = kEligible | ostrel::CLIP_PASS_CONTAMINATION;
            if (u(rng) < 0.8) flags |= kMask;
            if (u(rng) < 0.1) flags |= ostrel::CLIP_MATE_COMBINED;
            const int mapq = u(rng) < 0.1 ? 0 : 60;
            std::vector<double> row(nAlt + 1);
            const double shape = u(rng);
            const size_t favoured = size_t(u(rng) * double(nAlt + 1));
            for (size_t k = 0; k <= nAlt; ++k) {
                // About half of the reads clearly prefer one allele, 0 to -0.3 against -0.5 or
                // lower. The rest draw every allele from 0 to -4, which gives close calls and
                // reads near the margin.
                if (shape < 0.5) row[k] = k == favoured ? -u(rng) * 0.3 : -0.5 - u(rng) * 5;
                else row[k] = -u(rng) * 4;
            }
            if (shape > 0.95) row[nAlt] = row[0];                  // an exact tie
            // Missing likelihoods are given only to reads outside the mask, so a NaN in a result
            // would mean that an excluded read was used.
            if ((flags & kMask) == 0 && u(rng) < 0.3) row.assign(nAlt + 1, std::nan("")); // no likelihoods
            c.l.add(row, sample, flags, mapq);
        }
        writeCase(input, c);
    }
    testutil::TempDir dir("pel_ostrel_tn");
    testutil::writeFile(dir.file("cases.txt"), input);
    const std::string script = std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/ostrel/tn_info_reference.py";
    // Starting from -1 means the assertion below passes only if run() reports success.
    int status = -1;
    const std::string out =
        testutil::run("/usr/bin/python3 " + testutil::shq(script) + " " + testutil::shq(dir.file("cases.txt")), &status);
    ASSERT_EQ(status, 0);

    std::istringstream lines(out);
    std::string line;
    size_t index = 0, ambiguous = 0;
    // The log-sum table's error per term.
    constexpr double kTerm = 3e-5;
    for (RandomCase& c : cases) {
        ASSERT_TRUE(std::getline(lines, line)) << index;
        std::istringstream w(line);
        const size_t nAlt = c.l.width - 1, n = c.l.width;
        int besti, bestj, count, amb;
        w >> besti >> bestj >> count >> amb;
        TNInfo info;
        ostrel::calcTNInfo(c.l.at(), kMask, info, c.multi, c.f);
        // The error grows with the number of terms, so the tolerance does too: 39 reads, the
        // largest case, allow about 0.0012. The small constant covers locations without reads.
        const double tol = double(c.l.clips.size()) * kTerm + 1e-9;
        // A case the script flags as ambiguous is not compared. Its output line has already been
        // consumed and index still advances, so the following cases stay paired with their lines.
        if (amb) {
            ++ambiguous;
            ++index;
            continue;
        }
        EXPECT_EQ(info.besti, besti) << index;
        EXPECT_EQ(info.bestj, bestj) << index;
        EXPECT_EQ(info.count, count) << index;
        // Each call takes its numbers from the same stream, so the calls below must follow the
        // order in which the script prints. If a line is too short, stod throws on the empty word.
        auto near = [&](const std::vector<double>& got, size_t size, const char* what) {
            for (size_t k = 0; k < size; ++k) {
                std::string word;
                w >> word;
                const double want = std::stod(word);
                EXPECT_NEAR(got[k], want, tol) << index << " " << what << "[" << k << "]";
            }
        };
        near(info.af, nAlt, "af");
        near(info.tumorGL, n, "tumorGL");
        near(info.normalGL, n, "normalGL");
        near(info.normalGLF, n, "normalGLF");
        // Counts are integers and do not pass through the log-sum table, so they must match
        // exactly.
        for (const std::vector<int32_t>* v : {&info.refCount, &info.altCount})
            for (size_t k = 0; k < nAlt; ++k) {
                int32_t want;
                w >> want;
                EXPECT_EQ((*v)[k], want) << index;
            }
        // The rest of the line holds nine counts for each ALT, in the order of the AltRefCounts
        // entries.
        for (size_t a = 0; a < nAlt; ++a) {
            AltRefCounts got;
            ostrel::calcAltRefCnt(c.l.at(), kMask, a, got, c.multi, c.f.sigThreshFrac);
            for (size_t k = 0; k < 9; ++k) {
                int32_t want;
                w >> want;
                EXPECT_EQ(got[k], want) << index << " alt " << a << " count " << k;
            }
        }
        ++index;
    }
    // Skipped cases prove nothing, so this limit ensures that more than 990 of the 1000 were
    // really compared.
    EXPECT_LT(ambiguous, 10u);
}

} // namespace
