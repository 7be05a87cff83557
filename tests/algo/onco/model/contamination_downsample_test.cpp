// Contamination downsampling over hand-made sites: the mixture targets, the
// assignment margin, the first-come and the seeded selection, eligibility,
// the diagnostic lines, and a site of 130,000 reads whose generator state
// overflows, against the Python transcription beside this file.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/onco/model/ContaminationDownsample.h"
#include "base/Error.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

using namespace onco;

constexpr int kTumor = 0, kNormal = 1;

// Reads of one site. Each read is given by the log10 likelihoods of its row.
struct Site {
    ReadGroup tumorGroup, normalGroup;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> matrix;
    std::vector<int32_t> flags;
    std::vector<DownsampleAllele> alleles;

    explicit Site(int nAllele)
    {
        tumorGroup.sampleIndex = kTumor;
        normalGroup.sampleIndex = kNormal;
        const char* texts[] = {"A", "C", "G", "T"};
        for (int a = 0; a < nAllele; ++a) alleles.push_back({texts[a], a});
    }
    void add(const std::vector<double>& row, int sample = kTumor, int32_t flag = 7)
    {
        auto read = std::make_unique<Read>();
        names.push_back('r' + std::to_string(reads.size()));
        read->source = sample == kTumor ? &tumorGroup : &normalGroup;
        read->pos = 100 + static_cast<int32_t>(reads.size());
        ReadClip clip;
        clip.read = read.get();
        clip.rstart = static_cast<uint32_t>(read->pos);
        clip.qend = 50;
        clips.push_back(clip);
        reads.push_back(std::move(read));
        matrix.insert(matrix.end(), row.begin(), row.end());
        flags.push_back(flag);
    }
    // n reads that clearly favour allele `allele` of nAllele.
    void addMany(int n, int allele, int sample = kTumor)
    {
        for (int i = 0; i < n; ++i) {
            std::vector<double> row(alleles.size(), -2.0);
            row[allele] = -0.1;
            add(row, sample);
        }
    }
    void run(const DownsampleSettings& s)
    {
        for (size_t i = 0; i < reads.size(); ++i) reads[i]->qname = names[i].c_str();
        contaminationDownsample(matrix, clips, flags, alleles, s);
    }
    // Indexes of the eligible reads left without the kept bit.
    std::vector<int> dropped() const
    {
        std::vector<int> out;
        for (size_t i = 0; i < flags.size(); ++i)
            if ((flags[i] & 7) == 7 && !(flags[i] & kDownsampleKept)) out.push_back(static_cast<int>(i));
        return out;
    }
};

DownsampleSettings settings(double fraction, int mode = 1)
{
    DownsampleSettings s;
    s.tumorSample = kTumor;
    s.fraction = fraction;
    s.mode = mode;
    return s;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(ContaminationDownsample, TargetsTable)
{
    struct Case {
        const char* name;
        int ref, alt;
        double fraction;
        int mode;
        std::vector<int> dropped;
    } cases[] = {
        // Score min(100 - 90, 100 - 20) = 10; (alt, alt) leaves (90, 0).
        {"90/10 at 0.1, seeded", 90, 10, 0.1, 1, range(90, 100)},
        {"90/10 at 0.1, first-come", 90, 10, 0.1, 0, range(90, 100)},
        // An even split scores 0 already.
        {"50/50 at 0.1", 50, 50, 0.1, 1, {}},
        // 9 * 0.1 < 1: nothing to remove.
        {"8/1 at 0.1", 8, 1, 0.1, 1, {}},
        // (alt, alt) with 5 to remove leaves (90, 5): the first five go.
        {"90/10 at 0.05, first-come", 90, 10, 0.05, 0, range(90, 95)},
        {"fraction 0", 90, 10, 0.0, 1, {}},
    };
    for (const Case& c : cases) {
        Site site(2);
        site.addMany(c.ref, 0);
        site.addMany(c.alt, 1);
        site.run(settings(c.fraction, c.mode));
        EXPECT_EQ(site.dropped(), c.dropped) << c.name;
        for (int32_t f : site.flags) EXPECT_EQ(f & ~kDownsampleKept, 7) << c.name;
    }
}

// The seeded choice drops exactly the quota, not always the first reads.
TEST(ContaminationDownsample, SeededChoiceDropsTheQuota)
{
    Site site(2);
    site.addMany(90, 0);
    site.addMany(10, 1);
    site.run(settings(0.05, 1));
    const std::vector<int> got = site.dropped();
    ASSERT_EQ(got.size(), 5u);
    for (int i : got) EXPECT_GE(i, 90);
    EXPECT_NE(got, range(90, 95));
}

// A runner-up exactly 0.2 below is not beaten by more than 0.2: the read is
// not assigned and always stays. So does one whose alleles tie within the
// tolerance (the lower column is the best, the other its runner-up).
TEST(ContaminationDownsample, UnassignedReadsStay)
{
    for (const std::vector<double>& row : {std::vector<double>{-0.2, 0.0}, std::vector<double>{0.0, 0.00005}}) {
        Site site(2);
        site.addMany(90, 0);
        site.addMany(10, 1);
        site.add(row);
        FILE* log = std::tmpfile();
        DownsampleSettings s = settings(0.1, 0);
        s.diagnostics = log;
        site.run(s);
        EXPECT_EQ(site.dropped(), range(90, 100));
        EXPECT_TRUE(site.flags[100] & kDownsampleKept);
        std::rewind(log);
        std::string text(1 << 16, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), log));
        std::fclose(log);
        EXPECT_EQ(text.find("R100 "), std::string::npos) << text;
        EXPECT_NE(text.find("totalValidRead 100 numReadsToRemove 10\n"), std::string::npos);
    }
}

// Only the chosen sample's reads with every mask bit take part; the others
// keep their flags untouched.
TEST(ContaminationDownsample, Eligibility)
{
    Site site(2);
    site.addMany(90, 0);
    site.addMany(10, 1);
    site.addMany(5, 1, kNormal);
    site.add({-2.0, -0.1}, kTumor, 3); // lacks mask bit 4
    site.run(settings(0.1));
    for (int i = 0; i < 90; ++i) EXPECT_EQ(site.flags[i], 7 | kDownsampleKept) << i;
    for (int i = 90; i < 100; ++i) EXPECT_EQ(site.flags[i], 7) << i; // dropped
    for (int i = 100; i < 105; ++i) EXPECT_EQ(site.flags[i], 7) << i; // the normal's: untouched
    EXPECT_EQ(site.flags[105], 3);

    // The normal's turn: its five alt reads alone are a pure allele.
    Site normal(2);
    normal.addMany(20, 0);
    normal.addMany(5, 1, kNormal);
    DownsampleSettings s = settings(0.5);
    s.tumor = false;
    normal.run(s);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(normal.flags[i], 7);
    for (int i = 20; i < 25; ++i) EXPECT_EQ(normal.flags[i], 7 | kDownsampleKept);
}

TEST(ContaminationDownsample, OneColumnKeepsEveryRead)
{
    Site site(1);
    site.addMany(30, 0);
    site.run(settings(0.5));
    EXPECT_TRUE(site.dropped().empty());
}

TEST(ContaminationDownsample, DiagnosticLines)
{
    Site site(2);
    site.addMany(3, 0);
    site.addMany(1, 1);
    FILE* log = std::tmpfile();
    DownsampleSettings s = settings(0.5);
    s.diagnostics = log;
    s.sampleName = "TUMOR";
    site.run(s);
    std::rewind(log);
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), log));
    std::fclose(log);
    EXPECT_EQ(text,
              "contaminationDownsampling for sample TUMOR with frac 0.500000 nAllele=2\n"
              "reads for allele A*\n"
              "R0 r0\t101\t50\t\n"
              "R1 r1\t102\t50\t\n"
              "R2 r2\t103\t50\t\n"
              "reads for allele C\n"
              "R3 r3\t104\t50\t\n"
              "totalValidRead 4 numReadsToRemove 2\n"
              "Allele:\tA*\tC\n"
              "counts:\t3\t1\n"
              "target:\t1\t1\n"); // (A, A) leaves an even split
}

// Fewer than one read to remove: no targets are sought, so no "Allele:"
// lines follow the counts, and every eligible read stays.
TEST(ContaminationDownsample, NoQuotaWritesNoTargets)
{
    Site site(2);
    site.addMany(8, 0);
    site.addMany(1, 1);
    FILE* log = std::tmpfile();
    DownsampleSettings s = settings(0.1);
    s.diagnostics = log;
    site.run(s);
    std::rewind(log);
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), log));
    std::fclose(log);
    EXPECT_NE(text.find("totalValidRead 9 numReadsToRemove 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Allele:"), std::string::npos) << text;
    EXPECT_TRUE(site.dropped().empty());
    for (int32_t f : site.flags) EXPECT_EQ(f, 7 | kDownsampleKept);
}

TEST(ContaminationDownsample, SizeMismatchThrows)
{
    Site site(2);
    site.addMany(3, 0);
    site.matrix.pop_back();
    try {
        site.run(settings(0.1));
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "(int)readLikelihoods.size() == nRead * nAllele");
    }
}

// 70,000 reads of one allele: the generator's first state, 70,000 * 32719,
// passes 2^31. Counts 70,000 / 60,000 at 0.05 remove 6,500 reads, all of
// the reference (the split moves toward even).
TEST(ContaminationDownsample, OverflowingStateMatchesTheTranscription)
{
    if (!testutil::haveTool("python3")) GTEST_SKIP() << "python3 not installed";
    Site site(2);
    std::string best;
    for (int i = 0; i < 130000; ++i) {
        const int allele = i % 13 < 7 ? 0 : 1;
        site.addMany(1, allele);
        best += std::to_string(allele) + "\n";
    }
    site.run(settings(0.05));
    const std::vector<int> got = site.dropped();
    EXPECT_EQ(got.size(), 6500u);

    testutil::TempDir dir("pel_onco");
    testutil::writeFile(dir.file("best.txt"), best);
    const std::string script = std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/model/downsample_generator.py";
    int status = -1;
    const std::string out =
        testutil::run("python3 " + testutil::shq(script) + " " + testutil::shq(dir.file("best.txt")) + " 6500 0", &status);
    ASSERT_EQ(status, 0);
    std::string gotText;
    for (int i : got) gotText += std::to_string(i) + "\n";
    EXPECT_EQ(gotText, out);
}

}  // namespace
