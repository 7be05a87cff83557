// Tranches: thresholds from truth sensitivities, their counts, the
// tranches file written and read back, and the files the reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/Error.h"

namespace {

// Checks how tranches are computed from scored sites and how they survive being written to a CSV
// file and read back. The tests build sites with site(), hand their addresses to computeTranches()
// through pointers(), and compare thresholds, counts and Ti/Tv ratios with numbers worked out by
// hand. Computed tranches and written rows run from the lowest target to the highest, while
// readTranches() returns the highest first, so the round trip compares opposite ends. Failures of
// reader and writer are checked by exception type and full message.
VariantDatum site(double lod, bool truth, bool known = false, bool snp = true, bool transition = false)
{
    VariantDatum d;
    d.lod = lod;
    d.truth = truth;
    d.known = known;
    d.snp = snp;
    d.transition = transition;
    return d;
}

// The pointers refer to the elements of `data`, so that vector must outlive them and must not grow
// while they are in use.
std::vector<Datum*> pointers(std::vector<VariantDatum>& data)
{
    std::vector<Datum*> out;
    for (VariantDatum& d : data) out.push_back(&d);
    return out;
}

// Kept as an array, not a pointer, so that sizeof gives the text's length plus the closing NUL;
// the round-trip test depends on it.
const char kHeader[] = "# Variant quality score tranches file\n# Version number 5\n"
                       "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                       "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";

TEST(Tranche, TenTruthSites)
{
    // 20 sites with lods 0..19 in shuffled order; truth at lods 3, 5, 6, ..., 13.
    std::vector<VariantDatum> data;
    const int order[] = {7, 19, 3, 0, 12, 5, 18, 1, 9, 14, 2, 6, 11, 17, 4, 8, 16, 10, 13, 15};
    for (int lod : order) data.push_back(site(lod, lod == 3 || (lod >= 5 && lod <= 13)));
    // A target of 90 allows a share of 0.1 of the ten truth sites to be lost. Lod 3 alone makes
    // 1/10, so the cut lands on lod 4 and leaves nine truth sites (lods 5 to 13) among 16 sites
    // (lods 4 to 19).
    const std::vector<Tranche> t = computeTranches(pointers(data), {100, 90, 99.9}, 1);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].targetTruthSensitivity, 90);
    EXPECT_EQ(t[1].targetTruthSensitivity, 99.9);
    EXPECT_EQ(t[2].targetTruthSensitivity, 100);
    // Threshold 0.1: the first position with one truth site below it is the
    // site after the lowest-scoring truth site (lod 3).
    EXPECT_EQ(t[0].minVQSLod, 4);
    EXPECT_EQ(t[0].callsAtTruthSites, 9);
    EXPECT_EQ(t[0].accessibleTruthSites, 10);
    EXPECT_EQ(t[0].numNovel, 16);
    EXPECT_EQ(t[0].name, "anonymous");
    // Threshold 0.001 needs a truth site below too; threshold 0 takes the
    // first position.
    EXPECT_EQ(t[1].minVQSLod, 4);
    EXPECT_EQ(t[2].minVQSLod, 0);
    EXPECT_EQ(t[2].callsAtTruthSites, 10);
    EXPECT_EQ(t[2].numNovel, 20);

    // The lowest truth site ties with the next site: it is counted too.
    for (VariantDatum& d : data)
        if (d.lod == 4) d.lod = 3;
    // The cut still falls behind the lowest truth site, but the site there now has lod 3 as well.
    // Counting goes by lod, not by position, so the truth site at lod 3 is back in and the count
    // is ten instead of nine.
    const std::vector<Tranche> tie = computeTranches(pointers(data), {90}, 1);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].minVQSLod, 3);
    EXPECT_EQ(tie[0].callsAtTruthSites, 10);
}

TEST(Tranche, CountsAndRatios)
{
    std::vector<VariantDatum> data = {
        site(1, true, true, true, true),   site(2, false, true, true, false),  site(3, false, true, false, true),
        site(4, true, false, false, true), site(5, false, false, true, false), site(6, false, false, true, true),
        site(-1, false, true, true, true),
    };
    // Target 100 starts at the lowest lod, -1, so all seven sites are counted: four known (lods
    // -1, 1, 2, 3) and three novel (4, 5, 6).
    const std::vector<Tranche> t = computeTranches(pointers(data), {100}, 2);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].minVQSLod, -1);
    EXPECT_EQ(t[0].numKnown, 4);
    EXPECT_EQ(t[0].numNovel, 3);
    // Known: the non-SNP at lod 3 does not count; Ti 2 (lods -1, 1), Tv 1.
    EXPECT_DOUBLE_EQ(t[0].knownTiTv, 2.0);
    // Novel: every site counts, SNP or not: Ti 2 (4, 6), Tv 1 (5).
    EXPECT_DOUBLE_EQ(t[0].novelTiTv, 2.0);
    EXPECT_EQ(t[0].model, 2);

    // Without any transversion the ratio is 0.
    std::vector<VariantDatum> ti = {site(1, true, true, true, true), site(2, false, false, true, true)};
    // One known and one novel transition: both ratios would divide by zero, and 0 is expected in
    // place of infinity.
    const std::vector<Tranche> u = computeTranches(pointers(ti), {100}, 1);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].knownTiTv, 0.0);
    EXPECT_EQ(u[0].novelTiTv, 0.0);

    // No truth site: no tranche for any target; the file holds only its header.
    std::vector<VariantDatum> none = {site(1, false), site(2, false)};
    // Without truth sites no sensitivity can be defined, so even target 100, which otherwise takes
    // the first position, gives nothing.
    EXPECT_TRUE(computeTranches(pointers(none), {90, 99, 99.9, 100}, 1).empty());
    testutil::TempDir tmp("pel_tranche");
    writeTranches({}, tmp.file("t.csv"));
    EXPECT_EQ(testutil::readFile(tmp.file("t.csv")), kHeader);
    EXPECT_EQ(trancheModelName(4), "MNP");
    // Model numbers outside the known range give an empty name rather than an error.
    EXPECT_EQ(trancheModelName(5), "");
    EXPECT_EQ(trancheModelName(-1), "");
}

TEST(Tranche, FileNamesAndRoundTrip)
{
    std::vector<VariantDatum> data;
    // Lods rise from -2 to 7.99 in steps of 0.01. Every third site is a truth site, which makes
    // 334 of them (i = 0, 3, ..., 999).
    for (int i = 0; i < 1000; ++i) data.push_back(site(i * 0.01 - 2, i % 3 == 0, i % 2 == 0, true, i % 5 < 2));
    const std::vector<Tranche> t = computeTranches(pointers(data), {100, 99.9, 99, 90}, 1);
    ASSERT_EQ(t.size(), 4u);
    testutil::TempDir tmp("pel_tranche");
    const std::string path = tmp.file("t.csv");
    writeTranches(t, path);
    const std::string text = testutil::readFile(path);
    ASSERT_EQ(text.compare(0, sizeof kHeader - 1, kHeader), 0) << text;
    const char* names[] = {"VQSRTrancheSNP0.00to90.00", "VQSRTrancheSNP90.00to99.00", "VQSRTrancheSNP99.00to99.90",
                           "VQSRTrancheSNP99.90to100.00"};
    size_t at = 0;
    for (const char* n : names) {
        // Each search starts at the previous hit, so the names must appear in ascending order of
        // target. A name spans from the previous target, or 0.00 for the first, to its own.
        const size_t found = text.find(std::string(",") + n + ",SNP,", at);
        ASSERT_NE(found, std::string::npos) << n << "\n" << text;
        at = found;
    }
    EXPECT_NE(text.find("\n90.00,"), std::string::npos);
    // For target 90, 33 lost truth sites are 33/334 = 0.0988, still under 0.1, and 34 are 0.1018.
    // So 300 remain, and 300/334 is written as 0.8982, slightly below the target.
    EXPECT_NE(text.find(",334,300,0.8982\n"), std::string::npos) << text;

    const std::vector<Tranche> back = readTranches(path);
    ASSERT_EQ(back.size(), 4u);
    const double targets[] = {100, 99.9, 99, 90};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back[i].targetTruthSensitivity, targets[i]);
        EXPECT_EQ(back[i].name, names[3 - i]);
        EXPECT_EQ(back[i].model, 1);
        // The tolerance is half a unit in the fourth decimal, which leaves room for the rounding
        // of the written text.
        EXPECT_NEAR(back[i].minVQSLod, t[3 - i].minVQSLod, 5e-5);
        EXPECT_EQ(back[i].numKnown, t[3 - i].numKnown);
        EXPECT_EQ(back[i].callsAtTruthSites, t[3 - i].callsAtTruthSites);
    }
}

TEST(Tranche, ReaderTakesAnyOrderAndRefusesWhatItCannotRead)
{
    testutil::TempDir tmp("pel_tranche");
    const std::string head = kHeader;
    const std::string row90 = "90.00,1,2,0.5,2.0,1.5,VQSRTrancheSNP0.00to90.00,snp,10,9,0.9000\n";
    const std::string row99 = "99.00,1,2,0.5,2.0,-0.5,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.9000\n";
    const std::string row100 = "100.00,1,2,0.5,2.0,-9.5,VQSRTrancheSNP99.00to100.00,Snp,10,10,1.0000\n";
    const std::string path = tmp.file("any.csv");
    // The rows are neither ascending nor descending, and they spell the model as snp, SNP and Snp:
    // the reader has to sort by target and ignore the case of the model.
    testutil::writeFile(path, head + row99 + row100 + row90);
    const std::vector<Tranche> t = readTranches(path);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].targetTruthSensitivity, 100);
    EXPECT_EQ(t[1].targetTruthSensitivity, 99);
    EXPECT_EQ(t[2].targetTruthSensitivity, 90);
    EXPECT_EQ(t[2].name, "VQSRTrancheSNP0.00to90.00");
    EXPECT_EQ(t[2].minVQSLod, 1.5);

    struct Case {
        std::string text;
        std::string message;
    };
    // In order: a blank line between rows, a row with ten of the eleven columns, two models the
    // reader does not take (MNP has a name in trancheModelName() all the same), and a target above
    // 100.
    const Case cases[] = {
        {head + row90 + "\n" + row99, "Unsupported tranche file " + path},
        {head + row90 + "90.00,1,2,0.5,2.0,1.5,VQSRTrancheSNP0.00to90.00,SNP,10,9\n", "Unsupported tranche file " + path},
        {head + "90.00,1,2,0.5,2.0,1.5,VQSRTrancheMNP0.00to90.00,MNP,10,9,0.9\n",
         "Unsupported model=MNP in tranche file " + path},
        {head + "90.00,1,2,0.5,2.0,1.5,x,NON_VARIANT,10,9,0.9\n", "Unsupported model=NON_VARIANT in tranche file " + path},
        {head + "100.50,1,2,0.5,2.0,1.5,x,INDEL,10,9,0.9\n",
         "Invalid targetTruthSensitivity 100.500000: should be in range [0.0, 100.0] in tranch file " + path},
    };
    for (const Case& c : cases) {
        testutil::writeFile(path, c.text);
        try {
            readTranches(path);
            // Reached when the reader accepts the text; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    const std::string missing = tmp.file("none.csv");
    try {
        readTranches(missing);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open file " + missing + ", No such file or directory");
    }
}

TEST(Tranche, WriteFailuresAreReported)
{
    try {
        // /dev/full opens normally but fails writes with "no space left". The text is short enough
        // to stay in the buffer, so the error shows up when the file is closed.
        writeTranches({Tranche("anonymous", 90, 1, 0, 0, 0, 0, 1, 1, 1)}, "/dev/full");
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: VarCal: Failed to close file /dev/full: No space left on device\n");
    }
    testutil::TempDir tmp("pel_tranche");
    // Here the open itself fails because the directory does not exist, which is reported as
    // InvalidArgument and not as RuntimeError.
    const std::string path = tmp.file("no/such/dir/t.csv");
    try {
        writeTranches({}, path);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open file " + path + ", No such file or directory");
    }
}

} // namespace
