// The truth set of the training tables: region merging, truth SVs from VCF
// records (bgzip and tabix make the indexed fixture), the range lookup over
// candidate lists, the size match, the percentile line and the private
// copy of the C library's generator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/longread/SvTruth.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A region inside another must not shorten it: 200-300 is swallowed by 100-500 although it comes
// first in the input. Regions that share a bound are joined (100-200 and 200-300), while a gap of
// a single base, 200 to 201, keeps them apart.
TEST(SvTruth, RegionsMerge)
{
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        R in, want;
    };
    const Case cases[] = {
        {{{200, 300}, {100, 500}}, {{100, 500}}},
        {{{100, 200}, {200, 300}}, {{100, 300}}},
        {{{100, 200}, {201, 300}}, {{100, 200}, {201, 300}}},
        {{}, {}},
    };
    for (const Case& k : cases) {
        std::vector<TruthRegion> r;
        for (auto [s, e] : k.in) r.push_back({s, e});
        mergeRegions(r);
        R got;
        for (const TruthRegion& x : r) got.emplace_back(x.start, x.end);
        EXPECT_EQ(got, k.want);
    }
}

TEST(SvTruth, SvOfARecord)
{
    // 301 characters against a one-base REF, so the expected svlen is 301 - 1 = 300.
    const std::string alt301 = 'A' + std::string(300, 'C');
    struct Case {
        const char* ref;
        std::string alt;
        const char* info;
        const char* gt;
        uint32_t end; // the reader's record end
        bool ok;
        int32_t svlen;
        uint32_t svEnd;
        int32_t a0, a1;
        const char* err;
    };
    // For sequence alleles the length is ALT minus REF, so 1 - 10 gives -9, and the two-allele row
    // yields 300 rather than the 1 of AC. A symbolic DEL comes out negative even where SVLEN is
    // written as 500. With only END=1500 it is 1000 + 1 - 1500 = -499. A genotype of ./. counts as
    // alleles 0 and 0, but a single allele is refused.
    const Case cases[] = {
        {"A", alt301, ".", "0/1", 1001, true, 300, 1001, 0, 1, ""},
        {"A", alt301 + ",AC", ".", "1|1", 1001, true, 300, 1001, 1, 1, ""},
        {"ACGTACGTAC", "A", ".", "./.", 1010, true, -9, 1010, 0, 0, ""},
        {"A", "<DEL>", "SVTYPE=DEL;SVLEN=-500;END=1500", "0/1", 1500, true, -500, 1500, 0, 1, ""},
        {"A", "<DEL>", "SVLEN=500", "0/1", 1500, true, -500, 1500, 0, 1, ""},
        {"A", "<DEL>", "END=1500", "0/1", 1500, true, -499, 1500, 0, 1, ""},
        {"A", "<INS>", "SVLEN=300", "0/1", 1001, true, 300, 1001, 0, 1, ""},
        {"A", "<INS>", ".", "0/1", 1001, false, 0, 0, 0, 0, "Can't get svlen for sv at 1:1000\n"},
        {"A", "A]2:500]", ".", "0/1", 1001, false, 0, 0, 0, 0, "Can't get svlen for sv at 1:1000\n"},
        {"A", alt301, ".", "1", 1001, false, 0, 0, 0, 0, "Invalid gt for sv at 1:1000\n"},
        {"A", alt301, ".", nullptr, 1001, false, 0, 0, 0, 0, "Can't get gt for sv at 1:1000\n"},
        {"A", alt301, ".", "", 1001, false, 0, 0, 0, 0, "Can't get gt for sv at 1:1000\n"},
    };
    for (const Case& k : cases) {
        TruthSv sv;
        // Capturing around each call lets the empty err of the accepted rows prove that they print
        // nothing.
        CaptureStderr();
        const bool ok = truthSvOf("1", 1000, k.end, k.ref, k.alt.c_str(), k.info, k.gt, sv);
        EXPECT_EQ(GetCapturedStderr(), k.err) << k.alt;
        ASSERT_EQ(ok, k.ok) << k.alt;
        // Rejected rows carry zeros only to fill the struct, so the fields of sv are not compared
        // for them.
        if (!ok) continue;
        EXPECT_EQ(sv.start, 1000u);
        EXPECT_EQ(sv.svlen, k.svlen) << k.alt << " " << k.info;
        EXPECT_EQ(sv.end, k.svEnd) << k.alt;
        EXPECT_EQ(sv.allele0, k.a0);
        EXPECT_EQ(sv.allele1, k.a1);
    }
}

TEST(SvTruth, LoadFromFiles)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip or tabix is missing";
    testutil::TempDir dir("pel_sv_truth");
    testutil::writeFile(dir.file("t.bed"), "1\t100\t500\n1\t200\t300\n2\t10\t20\nchrX\t0\t10\n");
    const std::string ins = 'A' + std::string(300, 'C');
    // POS is 1-based here and the messages are 0-based: the record at 3001 is reported as 1:3000.
    // Contig 1 has one usable record, one with a failing FILTER, one with a haploid GT and one
    // without GT. The record on contig 2 shows that a FILTER of "." is accepted.
    testutil::writeFile(dir.file("t.vcf"),
                        "##fileformat=VCFv4.2\n##contig=<ID=1,length=10000>\n##contig=<ID=2,length=10000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
                        "1\t1001\t.\tA\t" + ins + "\t.\tPASS\t.\tGT\t0/1\n"
                        "1\t2001\t.\tA\t" + ins + "\t.\tLowQual\t.\tGT\t1/1\n"
                        "1\t3001\t.\tA\t" + ins + "\t.\t.\t.\tGT\t1\n"
                        "1\t4001\t.\tA\t" + ins + "\t.\t.\t.\tDP\t5\n"
                        "2\t501\t.\tACGT\tA\t.\t.\t.\tGT:DP\t1|1:5\n");
    ASSERT_EQ(testutil::sh("cd " + testutil::shq(dir.path()) + " && bgzip t.vcf && tabix -p vcf t.vcf.gz").status, 0);
    const std::vector<Contig> contigs = {{"1", 0, 10000}, {"2", 0, 10000}};
    // The mapped value is the contig's index in contigs, and the checks below use the same index
    // into truth.regions and truth.svs.
    const std::map<std::string, int> byName = {{"1", 0}, {"2", 1}};
    SvTruth truth;
    CaptureStderr();
    loadTruth(contigs, byName, 0, dir.file("t.bed"), dir.file("t.vcf.gz"), truth);
    const std::string err = GetCapturedStderr();
    // A contig that is not in byName is reported, and loading goes on with the other lines.
    EXPECT_NE(err.find("Unknown contig chrX in bed file " + dir.file("t.bed") + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid gt for sv at 1:3000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Can't get gt for sv at 1:4000\n"), std::string::npos) << err;
    ASSERT_EQ(truth.regions[0].size(), 1u);
    EXPECT_EQ(truth.regions[0][0].start, 100u);
    EXPECT_EQ(truth.regions[0][0].end, 500u);
    ASSERT_EQ(truth.svs[0].size(), 1u) << "LowQual and the bad genotypes are skipped";
    EXPECT_EQ(truth.svs[0][0].svlen, 300);
    // The end is the start plus the REF length, 1000 + 1, so an insertion's length does not move
    // it.
    EXPECT_EQ(truth.svs[0][0].end, 1001u);
    ASSERT_EQ(truth.svs[1].size(), 1u);
    EXPECT_EQ(truth.svs[1][0].svlen, -3);
    // The sample column is 1|1:5, so the genotype has to be cut off at the colon before it is
    // read.
    EXPECT_EQ(truth.svs[1][0].allele0, 1);
}

std::vector<LabelledCandidate> spans(const std::vector<std::pair<uint32_t, uint32_t>>& s, int excludedAt = -1)
{
    std::vector<LabelledCandidate> out;
    for (auto [a, b] : s) {
        LabelledCandidate l;
        l.c.pos0 = a;
        l.c.pos1 = b;
        // out.size() is still the index of the element being built, because the push comes after
        // it. The default of -1 equals no index, so nothing is filtered.
        l.c.filter = int(out.size()) == excludedAt ? 1 : 0;
        out.push_back(l);
    }
    return out;
}

TEST(SvTruth, OverlappingCandidates)
{
    // The starts ascend but the ends do not: candidate 1 ends at 400, after candidate 2 at 350. A
    // search that relied on sorted ends could miss it. Candidate 2 is the filtered one, which the
    // flag in the first two rows drops or keeps.
    const auto list = spans({{100, 200}, {150, 400}, {300, 350}, {500, 600}, {900, 950}}, 2);
    struct Case {
        size_t hint;
        uint32_t low, high;
        bool only;
        std::vector<size_t> want;
        size_t next;
    };
    // The returned index is one past the first candidate starting beyond the range, capped at the
    // list size: for 250-320 that candidate is 3 (500-600), giving 4. The hint is only a starting
    // point, so 99 lies past the end of the list and 4 lies behind a range that needs the search
    // to go back.
    const Case cases[] = {
        {0, 250, 320, true, {1}, 4},
        {0, 250, 320, false, {1, 2}, 4},
        {99, 550, 1000, true, {3, 4}, 5},
        {99, 960, 2000, true, {}, 5},
        {4, 0, 90, true, {}, 1},
    };
    for (const Case& k : cases) {
        std::vector<size_t> out;
        EXPECT_EQ(findOverlappingCandidates(list, k.hint, k.low, k.high, k.only, out), k.next) << k.low;
        EXPECT_EQ(out, k.want) << k.low;
    }
    // The leftover 7 checks that the output is cleared even when the list is empty and the hint
    // points outside it.
    std::vector<size_t> out{7};
    EXPECT_EQ(findOverlappingCandidates({}, 3, 0, 10, true, out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(SvTruth, SizeMatch)
{
    struct Case {
        int64_t d, t;
        bool want;
    };
    // Signs must agree, so 100 never matches -100. Being 10 off 100 or 10 off 300 passes, while 30
    // off 100 and 60 off 300 fail, and so does a candidate much larger than the truth.
    const Case cases[] = {{-90, -100, true}, {-70, -100, false}, {-500, -100, false}, {100, -100, false},
                          {-100, -100, true}, {290, 300, true}, {240, 300, false}};
    for (const Case& k : cases) EXPECT_EQ(sizeMatches(k.d, k.t), k.want) << k.d << " " << k.t;
}

TEST(SvTruth, Percentiles)
{
    CaptureStderr();
    printPercentiles({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const std::string line = GetCapturedStderr();
    // The values fit index n * p / 100 capped at the last element: 50% of ten values is index 5,
    // which holds 6, and 100% would be index 10 but stays at 9. The tab in each item matters,
    // since 0%:1 without it would also be found inside 100%:10.
    for (const char* item : {"0%:1\t", "50%:6\t", "90%:10\t", "100%:10\t", "1%:1\t", "99%:10\t"})
        EXPECT_NE(line.find(item), std::string::npos) << item;
    EXPECT_EQ(line.back(), '\n');
    CaptureStderr();
    printPercentiles({});
    EXPECT_EQ(GetCapturedStderr(), "\n");
}

TEST(SvTruth, PrivateGeneratorIsTheCLibrarys)
{
    // The C standard defines rand() without seeding as srand(1), and the default-constructed CRand
    // has to start from that same state. The seed is set explicitly because other tests in the
    // process may have used rand().
    std::srand(1);
    CRand r;
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(r.next(), std::rand()) << i;
}

} // namespace
