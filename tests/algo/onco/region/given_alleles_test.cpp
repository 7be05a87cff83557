// Given alleles of a somatic region: how the given VCF's records become
// entries, and how entries are spliced into assembled haplotypes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RegionFixtures.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/onco/region/GivenAlleles.h"

namespace {

using onco::GivenAllele;
using onco::GivenAlleleMap;
using regiontest::OwnedHap;

// Flattens the map to "pos:REF>ALT" strings, by position and then in list order, so a case also
// checks the order of entries. Lengths are passed explicitly, and a null alt prints as nothing,
// which gives "100:A>" for a REF-only entry; its altLen has to be 0.
std::vector<std::string> entries(const GivenAlleleMap& map)
{
    std::vector<std::string> out;
    for (const auto& [pos, list] : map)
        for (const GivenAllele& e : list)
            out.push_back(std::to_string(pos) + ":" + std::string(e.ref, size_t(e.refLen)) + ">" +
                          std::string(e.alt ? e.alt : "", size_t(e.altLen)));
    return out;
}

TEST(GivenAlleles, Normalisation)
{
    struct Case {
        const char* name;
        uint32_t pos;
        const char* filter;
        const char* ref;
        const char* alt;
        bool includeAll;
        // Exclusive end: with 103, REF ACG at 100 covers 100 to 102 and stays, while ACGT also
        // covers 103 and is dropped.
        uint32_t windowEnd;
        std::vector<std::string> expected;
    };
    // Expected entries fix the trimming order, suffix before prefix: ACT>ACTCT loses CT and
    // becomes 100:A>ACT, where trimming the prefix first would give 102:T>TCT. GAT>GCT loses T,
    // then G, and moves to 101:A>C.
    const std::vector<Case> cases = {
        {"deletion and insertion share the REF", 100, "PASS", "ACT", "A,ACTCT", false, 500, {"100:ACT>A", "100:A>ACT"}},
        {"an insertion whose tail differs goes", 100, "PASS", "ACT", "A,ACTGA", false, 500, {"100:ACT>A"}},
        {"a shared suffix is trimmed", 100, ".", "AT", "GT,CT", false, 500, {"100:A>G", "100:A>C"}},
        {"a shared prefix moves the position", 100, ".", "GAT", "GCT", false, 500, {"101:A>C"}},
        {"star, NON_REF and breakends go", 100, "PASS", "A", "C,*,<NON_REF>,A]c2:100]", false, 500, {"100:A>C"}},
        {"nothing usable left: REF only", 100, "PASS", "ACG", "*,<NON_REF>", false, 500, {"100:A>"}},
        {"ALT dot: REF only", 100, "PASS", "ACG", ".", false, 500, {"100:A>"}},
        {"REF past the window", 100, "PASS", "ACGT", "A", false, 103, {}},
        {"REF ending at the window end", 100, "PASS", "ACG", "A", false, 103, {"100:ACG>A"}},
        {"a filtered record", 100, "LowQual", "A", "C", false, 500, {}},
        {"a filtered record with given_include_all", 100, "LowQual", "A", "C", true, 500, {"100:A>C"}},
        {"outside the region", 300, "PASS", "A", "C", false, 500, {}},
        {"same letters: no variant", 100, "PASS", "A", "A", false, 500, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new map for each case, since addGivenRecord adds to the one it is given.
        GivenAlleleMap map;
        onco::addGivenRecord(c.pos, c.filter, c.ref, c.alt, 50, 200, c.windowEnd, c.includeAll, map);
        EXPECT_EQ(entries(map), c.expected);
    }
}

TEST(GivenAlleles, CigarRebuild)
{
    struct Case {
        const char* source;
        // p counts haplotype bases, not reference bases. In 10M3D10M the deletion uses up none, so
        // p = 12 is the third base of the second 10M, and the insertion follows 3M of it.
        int32_t p, refLen, altLen;
        const char* expected; // "" when the rebuild fails
    };
    // The base at p stays matched and the length change comes right after it: at p = 5, 20M with
    // REF 3 and ALT 1 gives 6M, 2D and the remaining 12M. Equal lengths leave the CIGAR as it was.
    const std::vector<Case> cases = {
        {"20M", 5, 1, 1, "20M"},
        {"10M2I10M", 5, 1, 3, "6M2I4M2I10M"},
        {"20M", 5, 3, 1, "6M2D12M"},
        {"10M3D10M", 12, 1, 2, "10M3D3M1I7M"},
        {"10M5I10M", 9, 1, 2, ""},  // at the last base of an operation
        {"10M2I10M", 8, 3, 1, ""},  // the deletion runs past the operation
        {"10M", 12, 1, 2, ""},      // past every operation
        {"3I10M", 1, 1, 2, ""},     // inside a leading insertion
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " at " + std::to_string(c.p));
        Cigar out;
        const bool ok = onco::rebuildSplicedCigar(regiontest::cigarOf(c.source), c.p, c.refLen, c.altLen, out);
        EXPECT_EQ(ok, *c.expected != 0);
        if (ok) {
            EXPECT_EQ(out.toString(), c.expected);
        }
    }
}

// A 60-base reference window starting at 1000; the fixed seed gives the same bases on every run,
// so offset i stands for position s + i.
struct SpliceFixture : ::testing::Test {
    const int32_t s = 1000;
    const std::string r = regiontest::randomBases(60, 3);
    // Differs from the reference at any offset: A becomes C, and every other base becomes A.
    char other(size_t i) const { return r[i] == 'A' ? 'C' : 'A'; }
    std::string snv(size_t i) const
    {
        std::string b = r;
        b[i] = other(i);
        return b;
    }
};

TEST_F(SpliceFixture, OffsetsAfterIndels)
{
    OwnedHap ref(r, s, "60M", true);
    // A 2-base insertion after offset 9, and a 3-base deletion after offset 10.
    OwnedHap ins(r.substr(0, 10) + "TT" + r.substr(10), s, "10M2I50M", false);
    // Drops offsets 11 to 13, leaving 57 bases, which matches the 11M and 46M of the CIGAR.
    OwnedHap del(r.substr(0, 11) + r.substr(14), s, "11M3D46M", false);
    for (const OwnedHap* h : {&ins, &del}) {
        AssemblyResultSet set;
        set.add(&ref.hap);
        set.add(&h->hap);
        const std::string alt(1, other(30));
        GivenAlleleMap given;
        // The map is keyed by reference position, and the entry points into r and alt, so both
        // must outlive the splicing.
        given[uint32_t(s + 30)].push_back(GivenAllele{-1, r.data() + 30, 1, alt.data(), 1, 0});
        onco::spliceGivenAlleles(set, ref.hap, given, 1);
        // Two haplotypes went in and each yields one copy with the SNV; the copies are appended in
        // source order, so index 2 comes from the reference and 3 from the indel haplotype.
        ASSERT_EQ(set.haplotypes.size(), 4u);
        const Haplotype& fromRef = *set.haplotypes[2];
        const Haplotype& fromHap = *set.haplotypes[3];
        EXPECT_EQ(fromRef.bases[30], alt[0]);
        const size_t at = h == &ins ? 32 : 27; // p - s + 2, p - s - 3
        EXPECT_EQ(fromHap.bases[at], alt[0]);
        EXPECT_EQ(std::string(fromHap.bases, fromHap.length).substr(0, at), h->bases.substr(0, at));
        EXPECT_EQ(fromHap.cigar.toString(), h->hap.cigar.toString());
        EXPECT_FALSE(fromHap.isRef);
    }
}

TEST_F(SpliceFixture, PresentAllelesAndDeletionEnds)
{
    OwnedHap ref(r, s, "60M", true);
    OwnedHap mut(snv(30), s, "60M", false);
    OwnedHap del(r.substr(0, 11) + r.substr(14), s, "11M3D46M", false);
    AssemblyResultSet set;
    for (const OwnedHap* h : {&ref, &mut, &del}) set.add(&h->hap);
    GivenAlleleMap given;
    const std::string alt(1, other(30));
    given[uint32_t(s + 30)].push_back(GivenAllele{-1, r.data() + 30, 1, alt.data(), 1, 0});
    onco::spliceGivenAlleles(set, ref.hap, given, 1);
    // This also keeps the set at three for the next step, which reuses it and expects its
    // additions at indices 3 and 4.
    EXPECT_EQ(set.haplotypes.size(), 3u) << "an allele a haplotype carries adds nothing";

    // An insertion right where the deletion ends: only the reference takes it.
    const std::string insAlt = r.substr(14, 1) + "G";
    GivenAlleleMap atEnd;
    atEnd[uint32_t(s + 14)].push_back(GivenAllele{-1, r.data() + 14, 1, insAlt.data(), 2, 0});
    onco::spliceGivenAlleles(set, ref.hap, atEnd, 1);
    ASSERT_EQ(set.haplotypes.size(), 5u);
    EXPECT_EQ(set.haplotypes[3]->length, 61u);
    // The REF base at offset 14 stays matched, so 15M come before the inserted base and 45M after
    // it.
    EXPECT_EQ(set.haplotypes[3]->cigar.toString(), "15M1I45M");
    // The SNV's haplotype takes it too (shifted by the insertion); the
    // deletion's would have been 58 long.
    EXPECT_EQ(set.haplotypes[4]->length, 61u);
    // The inserted base lands at offset 15 and pushes the SNV from 30 to 31.
    EXPECT_EQ(set.haplotypes[4]->bases[31], other(30));
}

TEST_F(SpliceFixture, AtMostFiveHaplotypes)
{
    OwnedHap ref(r, s, "60M", true);
    // Each OwnedHap lives on the heap because the set is given the address of its hap, and
    // hap.bases points into its own string; growing the vector must not move either.
    std::vector<std::unique_ptr<OwnedHap>> haps;
    AssemblyResultSet set;
    set.add(&ref.hap);
    for (size_t i = 0; i < 6; ++i) {
        // SNVs fall at offsets 2, 6, 10, 14, 18 and 22, so the six haplotypes differ from each
        // other and none touches offset 50, where the given allele goes.
        haps.push_back(std::make_unique<OwnedHap>(snv(2 + 4 * i), s, "60M", false));
        set.add(&haps.back()->hap);
    }
    const std::string alt(1, other(50));
    GivenAlleleMap given;
    given[uint32_t(s + 50)].push_back(GivenAllele{-1, r.data() + 50, 1, alt.data(), 1, 0});
    onco::spliceGivenAlleles(set, ref.hap, given, 1);
    // Seven haplotypes went in, and five copies come out: from the reference and the first four
    // assembled ones.
    ASSERT_EQ(set.haplotypes.size(), 12u);
    for (size_t i = 7; i < 12; ++i) EXPECT_EQ(set.haplotypes[i]->bases[50], alt[0]);
    // The fifth and sixth assembled haplotypes got nothing.
    const std::string fifth = haps[4]->bases;
    // The fifth haplotype's SNV at offset 18 is inside the first 20 bases, so this prefix sets it
    // apart from the other sources.
    for (size_t i = 7; i < 12; ++i) EXPECT_NE(std::string(set.haplotypes[i]->bases, 60).substr(0, 20), fifth.substr(0, 20));
}

TEST_F(SpliceFixture, IdenticalCandidatesKeepTheReferenceCigar)
{
    OwnedHap ref(r, s, "60M", true);
    // A SNV at 40 behind a CIGAR in two pieces, so the source shows.
    OwnedHap mut(snv(40), s, "40M20M", false);
    AssemblyResultSet set;
    set.add(&ref.hap);
    set.add(&mut.hap);
    // At 20: first a SNV, then an MNP from 20 to 40 that the reference turns
    // into the same bases as the SNV spliced into the SNV haplotype.
    const std::string alt1(1, other(20));
    const std::string mnpRef = r.substr(20, 21);
    std::string mnpAlt = mnpRef;
    mnpAlt[0] = alt1[0];
    // Index 20 of the MNP is offset 40, so the reference with this allele carries both changes,
    // just like the SNV haplotype with alt1.
    mnpAlt[20] = other(40);
    GivenAlleleMap given;
    given[uint32_t(s + 20)].push_back(GivenAllele{-1, r.data() + 20, 1, alt1.data(), 1, 0});
    given[uint32_t(s + 20)].push_back(GivenAllele{-1, mnpRef.data(), 21, mnpAlt.data(), 21, 0});
    onco::spliceGivenAlleles(set, ref.hap, given, 1);
    // Two inputs plus two distinct results: the reference with only the SNV at 20, and the
    // sequence with both changes, which is kept once although more than one splice produces it.
    ASSERT_EQ(set.haplotypes.size(), 4u);
    std::string both = snv(40);
    both[20] = alt1[0];
    const Haplotype& h = *set.haplotypes[3];
    EXPECT_EQ(std::string(h.bases, h.length), both);
    // A copy taken from the SNV haplotype would show 40M20M, so 60M proves that the reference's
    // CIGAR was kept.
    EXPECT_EQ(h.cigar.toString(), "60M");
}

} // namespace
