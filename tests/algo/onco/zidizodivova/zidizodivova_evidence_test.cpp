// The staged active-locus evidence of the older tumour-normal caller on
// small BAMs written from SAM lines: the tumour fraction, the tumour LOD
// bar, the base-quality floor with its depth, deletions and bases next to
// insertions, the normal's check and the switch that skips it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZIdizodivovaRunFixture.h"

namespace {

using oncotest::SamRead;
using zidizotest::ZRun;
using Z = ZIdizodivova;

using oncotest::addStack;

constexpr int kSite = oncotest::kStackSite; // 0-based position the tables look at
constexpr uint32_t kLo = 900, kHi = 1100; // the range examined

TEST(ZIdizodivovaEvidence, TumourFraction)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        const char* minFraction;
        int32_t flags;
    } cases[] = {
        {"0.02", 0},             // 2 in 100 is a candidate at 0.02, and its LOD is about 5.2
        {"0.021", Z::kLowFraction},
    };
    for (const Case& c : cases) {
        ZRun run;
        run.c1[kSite + 5] = 'N';
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 100, 2);
        run.start(sam, {"--min_tumor_allele_frac", c.minFraction});
        run.evidence(kLo, kHi);
        const Z::LocusRecord& r = run.record(kLo, kSite);
        EXPECT_EQ(r.tumorRef, 98);
        EXPECT_EQ(r.tumorNonRef, 2);
        EXPECT_EQ(r.depth, 100);
        EXPECT_DOUBLE_EQ(r.tumorFraction, 0.02);
        EXPECT_EQ(run.flags(kLo, kSite), c.flags) << c.minFraction;
        EXPECT_EQ(run.flags(kLo, kSite + 5), Z::kNotACGT);
        EXPECT_EQ(run.flags(kLo, kSite + 1), Z::kLowFraction); // reference only
        EXPECT_EQ(run.flags(kLo, kLo), Z::kNoTumorBase);        // no read
        if (c.flags == 0) {
            const double e = 0.001, f = 0.02;
            const double ref = 98 * std::log10(1 - e) + 2 * std::log10(e / 3);
            const double alt = 98 * std::log10((1 - f) * (1 - e) + f * e / 3) +
                               2 * std::log10(f * (1 - e) + (1 - f) * (1 - e) / 3);
            EXPECT_NEAR(r.tumorRefLogLik, ref, 1e-9);
            EXPECT_NEAR(r.tumorAltLogLik, alt, 1e-9);
            EXPECT_NEAR(r.tumorLod, alt - ref, 1e-9);
            EXPECT_EQ(run.engine->lodCandidates, (std::vector<int32_t>{kSite, int32_t(kHi)}));
        }
    }
}

TEST(ZIdizodivovaEvidence, LodEqualToTheBarFails)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    ZRun run;
    run.start({}, {});
    run.evidence(kLo, kHi);
    Z::Engine& e = *run.engine;
    struct Case {
        double refLogLik;
        int32_t flags;
    } cases[] = {{-5.0, Z::kLowTumorLod}, {-5.001, 0}, {-4.999, Z::kLowTumorLod}};
    for (const Case& c : cases) {
        e.locusFlags.assign(kHi - kLo, 0);
        e.candidates = {kSite, int32_t(kHi)};
        Z::LocusRecord& r = e.lociRecords[kSite - kLo];
        r.tumorAltLogLik = -1.0;
        r.tumorRefLogLik = c.refLogLik; // a LOD of 4, the default bar, fails
        e.locusFlags[kSite - kLo - 1] = Z::kLowFraction;
        e.selectLodCandidates(kLo, kHi);
        EXPECT_EQ(e.locusFlags[kSite - kLo], c.flags) << c.refLogLik;
        EXPECT_EQ(e.locusFlags[kSite - kLo - 1], Z::kLowFraction); // not a candidate: untouched
        EXPECT_EQ(e.lodCandidates.size(), c.flags ? 1u : 2u);
        EXPECT_EQ(e.lodCandidateCounts.back(), c.flags ? int32_t(kHi - kLo - 2) : int32_t(kHi - kLo - 1));
    }
}

TEST(ZIdizodivovaEvidence, QualityFloorDeletionsAndInsertions)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    // Bases at the minimum quality are no observation, but count in the depth.
    {
        ZRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 20, 5, 10);
        run.start(sam, {});
        run.evidence(kLo, kHi);
        EXPECT_EQ(run.flags(kLo, kSite), Z::kNoTumorBase);
        EXPECT_EQ(run.record(kLo, kSite).depth, 20);
        EXPECT_EQ(run.record(kLo, kSite).tumorRef + run.record(kLo, kSite).tumorNonRef, 0);
    }
    // A deletion is a non-reference observation only below quality 30; a
    // matching base right before an insertion is one too.
    struct Case {
        const char* minBaseQual;
        int deletionNonRef;
    } cases[] = {{"10", 5}, {"29", 5}, {"30", 0}};
    for (const Case& c : cases) {
        ZRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 15, 0, 35);
        for (int i = 0; i < 5; ++i) {
            SamRead r = run.refRead("del" + std::to_string(i), kSite - 20, 61, 35);
            r.cigar = "20M1D40M";
            r.seq.erase(20, 1);
            r.qual.pop_back();
            sam.push_back(r);
        }
        for (int i = 0; i < 3; ++i) {
            SamRead r = run.refRead("ins" + std::to_string(i), kSite + 40, 58, 35);
            r.cigar = "21M2I37M";
            r.seq.insert(21, "AC");
            r.qual.insert(r.qual.end(), {35, 35});
            sam.push_back(r);
        }
        run.start(sam, {"--min_base_qual", c.minBaseQual});
        run.evidence(kLo, kHi);
        const Z::LocusRecord& del = run.record(kLo, kSite);
        EXPECT_EQ(del.depth, 20) << c.minBaseQual;
        EXPECT_EQ(del.tumorNonRef, c.deletionNonRef) << c.minBaseQual;
        EXPECT_EQ(del.tumorRef, 15) << c.minBaseQual;
        // The last base before the deletion: a matching base beside a gap.
        EXPECT_EQ(run.record(kLo, kSite - 1).tumorNonRef, 5);
        const Z::LocusRecord& ins = run.record(kLo, kSite + 60);
        EXPECT_EQ(ins.depth, 3);
        EXPECT_EQ(ins.tumorNonRef, 3) << c.minBaseQual;
        EXPECT_EQ(ins.tumorRef, 0);
        EXPECT_EQ(run.record(kLo, kSite + 61).tumorNonRef, 3); // right after the insertion
        EXPECT_EQ(run.record(kLo, kSite + 62).tumorRef, 3);
        EXPECT_EQ(run.record(kLo, kSite + 59).tumorRef, 3);
    }
}

TEST(ZIdizodivovaEvidence, NormalCheck)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    struct Case {
        const char* name;
        int normalAlts;
        std::vector<std::string> options;
        bool dropNormalName; // the caller without a normal name
        int32_t flags;
        int depth;
    } cases[] = {
        // normalNonRef equal to max_normalAlt_active (4) is flagged; 3 is not.
        {"four", 4, {}, false, Z::kNormalEvidence, 30 + 64},
        {"three", 3, {}, false, 0, 30 + 63},
        {"a bar of five", 4, {"--max_normalAlt_active", "5"}, false, 0, 30 + 64},
        {"normal LOD bar", 3, {"--min_normalLOD_active", "9"}, false, Z::kNormalEvidence, 30 + 63},
        {"no normal name", 4, {}, true, 0, 30 + 64},
        // The normal reads are never read: the depth is the tumour's.
        {"ignored", 4, {"--ignore_normal_lod_loc", "1"}, false, 0, 30},
    };
    for (const Case& c : cases) {
        ZRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 30, 10);
        addStack(run, sam, "normal", 60 + c.normalAlts, c.normalAlts);
        // A tumour read below the mapping-quality floor counts nowhere.
        SamRead low = run.refRead("lowmq", kSite - 20, 60, 30);
        low.mapq = 19;
        low.seq[20] = run.altAt(kSite);
        sam.push_back(low);
        run.start(sam, c.options);
        if (c.dropNormalName) run.algo->options.normalSample.clear();
        run.evidence(kLo, kHi);
        const Z::LocusRecord& r = run.record(kLo, kSite);
        EXPECT_EQ(r.tumorNonRef, 10) << c.name;
        EXPECT_EQ(r.depth, c.depth) << c.name;
        EXPECT_EQ(run.flags(kLo, kSite), c.flags) << c.name;
        const bool read = c.depth > 30;
        EXPECT_EQ(r.normalNonRef, read ? c.normalAlts : 0) << c.name;
        EXPECT_EQ(r.normalRef, read ? 60 : 0) << c.name;
        EXPECT_EQ(r.marks & 1, read ? 1 : 0) << c.name;
        // Positions that did not pass the tumour stages read no normal read.
        EXPECT_EQ(run.record(kLo, kSite + 1).depth, 30) << c.name;
    }
}

// The engine's activity: an active site becomes a region handed on, and a
// site whose normal carries the allele does not.
TEST(ZIdizodivovaEvidence, RegionsHandedOn)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    for (int normalAlts : {0, 20}) {
        ZRun run;
        std::vector<SamRead> sam;
        addStack(run, sam, "tumor", 30, 10);
        addStack(run, sam, "normal", 40, normalAlts);
        run.start(sam, {});
        run.setShard(0, 3000);
        run.engine->begin();
        for (uint32_t w = 0; w < 3000; w += 500) run.engine->exec(w, w + 500);
        auto* result = static_cast<Z::Result*>(run.engine->done());
        EXPECT_EQ(result->areaPart, "");
        EXPECT_EQ(result->hapBamPart, "");
        run.algo->merge(run.ectx.shard, result);
        run.algo->finish();
        if (normalAlts) {
            EXPECT_TRUE(run.regions.empty());
            continue;
        }
        ASSERT_EQ(run.regions.size(), 1u);
        EXPECT_LE(run.regions[0].start, uint32_t(kSite));
        EXPECT_GT(run.regions[0].end, uint32_t(kSite));
    }
}

} // namespace

namespace {

// The per-range work areas are the engine's and keep their storage from
// range to range: nothing is allocated per position once the first range
// of a size has run.
TEST(ZIdizodivovaEvidence, RangesReuseTheirStorage)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    ZRun run;
    std::vector<SamRead> sam;
    addStack(run, sam, "tumor", 30, 10);
    addStack(run, sam, "normal", 40, 2);
    run.start(sam, {});
    run.evidence(kLo, kHi);
    Z::Engine& e = *run.engine;
    e.candidates.reserve(kHi - kLo + 1);
    e.lodCandidates.reserve(kHi - kLo + 1);
    const void* storage[] = {e.lociRecords.data(), e.locusFlags.data(), e.candidateCounts.data(),
                             e.lodCandidateCounts.data(), e.candidates.data(), e.lodCandidates.data()};
    struct Range {
        uint32_t lo, hi;
    } ranges[] = {{kLo, kHi}, {950, 1050}, {990, 1010}, {kLo, kHi}, {1000, 1001}};
    for (const Range& r : ranges) {
        e.findActiveLoci(r.lo, r.hi);
        const void* now[] = {e.lociRecords.data(), e.locusFlags.data(), e.candidateCounts.data(),
                             e.lodCandidateCounts.data(), e.candidates.data(), e.lodCandidates.data()};
        for (size_t i = 0; i < std::size(now); ++i) EXPECT_EQ(now[i], storage[i]) << r.lo << "-" << r.hi << " " << i;
        EXPECT_EQ(e.locusFlags[kSite - r.lo], 0) << r.lo; // the site stays active
    }
}

} // namespace
