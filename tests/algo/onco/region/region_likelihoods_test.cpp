// Read likelihoods of a somatic region: alleles and event records, which
// clips are scored, the model-fit mark and mates by name.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "RegionFixtures.h"
#include "algo/onco/region/RegionLikelihoods.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

using onco::Caller;
using onco::GivenAllele;
using onco::GivenAlleleMap;
using regiontest::OwnedHap;
using regiontest::OwnedRead;

// "pos:refLen>altLen" per record ("pos:1>" for spanning ones).
std::vector<std::string> records(const GivenAlleleMap& map)
{
    // The trailing "i" stands for a set extension field. A spanning record has an altLen of 0 and
    // thus prints nothing after the ">".
    std::vector<std::string> out;
    for (const auto& [pos, list] : map)
        for (const GivenAllele& e : list)
            out.push_back(std::to_string(pos) + ":" + std::to_string(e.refLen) + ">" +
                          (e.altLen ? std::to_string(e.altLen) : "") + (e.extension ? "i" : ""));
    return out;
}

// Holds a random window of 40 bases starting at 500, so base i of r lies at position 500 + i. The
// haplotypes of the tests are edits of r.
struct EventFixture : ::testing::Test {
    const int32_t s = 500;
    const std::string r = regiontest::randomBases(40, 5);
    // Yields a base that differs from the reference at i, whatever the random sequence holds
    // there, so an edit made with it is a true mismatch.
    char other(size_t i) const { return r[i] == 'A' ? 'C' : 'A'; }

    // Puts the reference at index 0 and the given haplotype at index 1, checks what holds for
    // every input and returns the events as text.
    std::vector<std::string> run(Caller caller, const OwnedHap& hap)
    {
        OwnedHap ref(r, s, "40M", true);
        GivenAlleleMap events;
        std::vector<Allele> alleles;
        onco::buildAllelesAndEvents(caller, ref.hap, {&ref.hap, const_cast<Haplotype*>(&hap.hap)}, 1, events,
                                    alleles);
        EXPECT_EQ(alleles.size(), 2u);
        EXPECT_EQ(alleles[0].isRef, 1);
        EXPECT_EQ(alleles[1].length, int(hap.hap.length));
        // The reference has nothing to differ from, so each event must name haplotype 1.
        for (const auto& [pos, list] : events)
            for (const GivenAllele& e : list) EXPECT_EQ(e.haplotypeIndex, 1);
        return records(events);
    }
};

TEST_F(EventFixture, RecordsAndSpanningRecords)
{
    std::string mnp = r;
    mnp[10] = other(10);
    mnp[11] = other(11);
    const OwnedHap twoBases(mnp, s, "40M", false);
    // VUdizivodava2 joins the two neighbouring mismatches into one record at 510 and adds a
    // spanning record for the second base; ZIdizodivova reports two separate SNVs.
    EXPECT_EQ(run(Caller::VUdizivodava2, twoBases), (std::vector<std::string>{"510:2>2", "511:1>"}));
    EXPECT_EQ(run(Caller::ZIdizodivova, twoBases), (std::vector<std::string>{"510:1>1", "511:1>1"}));

    // Three bases deleted after 520.
    const OwnedHap del(r.substr(0, 21) + r.substr(24), s, "21M3D16M", false);
    // 21M ends at 500 + 20 = 520, the base that anchors the deletion. The record holds 4 reference
    // bases against 1, and for VUdizivodava2 the three deleted positions 521 to 523 get spanning
    // records.
    EXPECT_EQ(run(Caller::VUdizivodava2, del), (std::vector<std::string>{"520:4>1i", "521:1>", "522:1>", "523:1>"}));
    EXPECT_EQ(run(Caller::ZIdizodivova, del), (std::vector<std::string>{"520:4>1i"}));

    // A SNV and an insertion on one base: one record as long as the insertion.
    std::string snvIns = r.substr(0, 31) + "GG" + r.substr(31);
    // Base 30 is the anchor of the insertion behind it, so SNV and insertion meet in one record of
    // 1 reference base against 1 + 2 = 3.
    snvIns[30] = other(30);
    const OwnedHap both(snvIns, s, "31M2I9M", false);
    EXPECT_EQ(run(Caller::VUdizivodava2, both), (std::vector<std::string>{"530:1>3"}));
}

TEST_F(EventFixture, EventsWithNAreLeftOut)
{
    // N in the reference under a deletion; a SNV behind it is still taken
    // and starts afresh (no spanning records of the dropped deletion).
    std::string withN = r;
    // Base 22 is the middle one of the three deleted bases, 21 to 23, so the N is part of the
    // deletion's reference allele.
    withN[22] = 'N';
    OwnedHap ref(withN, s, "40M", true);
    std::string b = withN.substr(0, 21) + withN.substr(24);
    // Behind the deletion haplotype offsets are 3 lower than those of the window: base 30 of the
    // reference is base 27 here.
    b[30 - 3] = other(30);
    OwnedHap hap(b, s, "21M3D16M", false);
    GivenAlleleMap events;
    std::vector<Allele> alleles;
    onco::buildAllelesAndEvents(Caller::VUdizivodava2, ref.hap, {&ref.hap, &hap.hap}, 1, events, alleles);
    EXPECT_EQ(records(events), (std::vector<std::string>{"530:1>1"}));
}

// Makes a clip of the first len bases. The end is simply pos + len, which is right for reads
// aligned without indels. The clip points into r, so r must outlive it.
ReadClip clipOf(OwnedRead& r, int32_t len)
{
    ReadClip c;
    c.read = &r.read;
    c.qstart = 0;
    c.qend = len;
    c.rstart = uint32_t(r.read.pos);
    c.rend = uint32_t(r.read.pos + len);
    return c;
}

// The cases sit on both sides of the limits: 9 and 10 bases for VUdizivodava2, 29 and 30 for
// ZIdizodivova. The read without a group has enough length but mapping quality 10, and is refused,
// so it does not get the length-only rule of the normal.
TEST(RegionLikelihoods, Qualification)
{
    ReadGroup tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    struct Case {
        const char* name;
        Caller caller;
        int32_t len;
        int mapq;
        ReadGroup* group;
        uint8_t validity;
        bool scored;
    };
    const std::vector<Case> cases = {
        {"9 bases", Caller::VUdizivodava2, 9, 60, &tumor, 0, false},
        {"10 bases", Caller::VUdizivodava2, 10, 60, &tumor, 0, true},
        {"any mapping quality", Caller::VUdizivodava2, 10, 0, &tumor, BAM_VALID_BADMATE, true},
        {"29 bases", Caller::ZIdizodivova, 29, 60, &tumor, 0, false},
        {"30 bases", Caller::ZIdizodivova, 30, 60, &tumor, 0, true},
        {"tumour below the mapping quality", Caller::ZIdizodivova, 30, 19, &tumor, 0, false},
        {"tumour with its mate elsewhere", Caller::ZIdizodivova, 30, 60, &tumor, BAM_VALID_BADMATE, false},
        {"normal needs only the length", Caller::ZIdizodivova, 30, 0, &normal, BAM_VALID_BADMATE, true},
        {"a read without read group", Caller::ZIdizodivova, 30, 10, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedRead read("r", 100, std::string(size_t(c.len), 'A'), (std::to_string(c.len) + "M").c_str(), c.mapq);
        read.read.source = c.group;
        read.read.validity = c.validity;
        const std::vector<ReadClip> clips{clipOf(read, c.len)};
        std::vector<int32_t> status(1, 0);
        std::vector<double> matrix(2, 0.0);
        // The 20 is the mapping quality that the case with 19 falls just short of; the matrix has
        // two columns for its single clip.
        onco::prefilterReads(c.caller, onco::qualificationOf(c.caller, 20, 1), clips, 2, status, matrix);
        EXPECT_EQ(status[0], c.scored ? onco::CLIP_PASS_BASE_FILTER : 0);
        EXPECT_EQ(std::isnan(matrix[0]), !c.scored);
        if (!c.scored) {
            // An unscored clip is marked with a negative NaN. isnan does not see the sign, so it
            // is checked on its own.
            EXPECT_TRUE(std::signbit(matrix[0]));
        }
    }
}

// A clip fits if its best likelihood reaches the budget. By rows, the best values are -8 (on the
// budget, fits), -8.0001 (just below), a row starting with NaN (not marked despite its -1) and -3
// (fits).
TEST(RegionLikelihoods, ModelFitBudget)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    OwnedRead read("r", 100, std::string(100, 'A'), "100M");
    const std::vector<ReadClip> clips(4, clipOf(read, 100));
    // 100 bases: -4 x min(ceil(2), 2) = -8.
    const std::vector<double> matrix{-8.0, -20.0, -20.0, -8.0001, nan, -1.0, -30.0, -3.0};
    std::vector<int32_t> status(4, onco::CLIP_PASS_BASE_FILTER);
    onco::markModelFit(clips, matrix, 2, 2.0, status);
    // Fitting clips go from 1 to 3: the mark is added to the status they had and does not replace
    // it.
    EXPECT_EQ(status, (std::vector<int32_t>{3, 1, 1, 3}));
    std::vector<int32_t> tight(4, 0);
    // The cap of 0.5 lowers the allowance to -4 x 0.5 = -2, which even the -3 of the last clip
    // misses.
    onco::markModelFit(clips, matrix, 2, 0.5, tight); // budget -2
    EXPECT_EQ(tight, (std::vector<int32_t>{0, 0, 0, 0}));
}

// Clip 2 pairs with clip 0 and sets its mate to 2; clip 3 then does the same and overwrites that
// with 3. The lone name keeps -1.
TEST(RegionLikelihoods, MatesByName)
{
    OwnedRead a("pair", 100, std::string(50, 'A'), "50M"), b("other", 110, std::string(50, 'A'), "50M"),
        c("pair", 120, std::string(50, 'A'), "50M"), d("pair", 130, std::string(50, 'A'), "50M");
    const std::vector<ReadClip> clips{clipOf(a, 50), clipOf(b, 50), clipOf(c, 50), clipOf(d, 50)};
    std::vector<int32_t> mates;
    onco::pairMatesByName(clips, mates);
    // Every later clip of a name pairs with its first, which keeps the latest.
    EXPECT_EQ(mates, (std::vector<int32_t>{3, -1, 0, 0}));
}

} // namespace
