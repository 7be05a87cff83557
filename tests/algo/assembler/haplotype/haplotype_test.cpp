/*
 * Checks how a haplotype's CIGAR and bases become variant events against a reference haplotype,
 * how haplotypes are printed and copied, how bases map to small codes, and how a result set
 * refuses duplicates. Event tests build haplotypes from a start position and a CIGAR, run both
 * extraction methods and compare one text line per result. The checked method drops events that
 * touch an N, in either the allele or the reference, while the unchecked one reports them. Both
 * append to the caller's vector, and every event points back to its haplotype, which therefore has
 * to outlive it.
 */
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"

#include "tests/algo/assembler/assembler_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

using asmtest::describe;
using asmtest::HaplotypeMaker;

// Expected text reads type, zero-based half-open location, then allele. Insertions and deletions
// carry the reference base before them as anchor: 5M1D4M from 100 has its anchor at 104 and loses
// base 105, which gives DEL:104-106:A, where A is the anchor alone.
TEST(HaplotypeEvents, TableAgainstReference)
{
    // Reference window ACGTACGTAC at 100 on chr1.
    struct Case {
        const char* bases;
        int32_t start;
        const char* cigar;
        // Largest distance between two mismatches that still joins them into one event. Mismatches
        // at 3 and 5 stay apart with 1, but with 2 they become 103-106:CAG, including the matching
        // A between them.
        int mnp;
        const char* checked;   // getEvents
        const char* unchecked; // getEventsWithoutBaseCheck
    };
    const Case cases[] = {
        {"ACGTACGTAC", 100, "10M", 0, "", ""},
        {"ACGAACGTAC", 100, "10M", 0, "SNV:103-104:A", "SNV:103-104:A"},
        {"ACGNACGTAC", 100, "10M", 0, "", "SNV:103-104:N"},
        // Lower case is valid and compared as it is.
        {"aCGTACGTAC", 100, "10M", 0, "SNV:100-101:a", "SNV:100-101:a"},
        {"ACGTACGTAC", 100, "10X", 0, "", ""},
        // Mismatch groups: at 3 and 4, then at 3 and 5.
        {"ACGCGCGTAC", 100, "10M", 0, "SNV:103-104:C;SNV:104-105:G", "SNV:103-104:C;SNV:104-105:G"},
        {"ACGCGCGTAC", 100, "10M", 1, "SNV:103-105:CG", "SNV:103-105:CG"},
        {"ACGCAGGTAC", 100, "10M", 1, "SNV:103-104:C;SNV:105-106:G", "SNV:103-104:C;SNV:105-106:G"},
        {"ACGCAGGTAC", 100, "10M", 2, "SNV:103-106:CAG", "SNV:103-106:CAG"},
        // A group open at the end of an element closes there.
        {"ACGATTCCGTAC", 100, "4M2I6M", 5, "SNV:103-104:A;INS:103-104:ATT;SNV:104-105:C",
         "SNV:103-104:A;INS:103-104:ATT;SNV:104-105:C"},
        {"ACGTAGGCGTAC", 100, "5M2I5M", 0, "INS:104-105:AGG", "INS:104-105:AGG"},
        {"GGACGTACGTAC", 100, "2I10M", 0, "", ""},
        {"ACGTACGTACGG", 100, "10M2I", 0, "", ""},
        {"ACGTANNCGTAC", 100, "5M2I5M", 0, "", "INS:104-105:ANN"},
        {"ACGTAGTAC", 100, "5M1D4M", 0, "DEL:104-106:A", "DEL:104-106:A"},
        {"ACGTACGT", 100, "8M2D", 0, "DEL:107-110:T", "DEL:107-110:T"},
        // No anchor before a deletion at the window start.
        {"GTACGTAC", 100, "2D8M", 0, "", ""},
        {"GGGGGACGTACGTAC", 100, "5S10M", 0, "CLIP:100-101:GGGGGA", "CLIP:100-101:GGGGGA"},
        {"ACGTACGTACTTT", 100, "10M3S", 0, "CLIP:109-110:CTTT", "CLIP:109-110:CTTT"},
        {"NNACGTACGTAC", 100, "2S10M", 0, "", "CLIP:100-101:NNA"},
        // A haplotype starting inside the reference; N, H and P elements.
        {"GAAC", 102, "4M", 0, "SNV:103-104:A", "SNV:103-104:A"},
        {"ACGAC", 100, "3M2N2M", 0, "SNV:105-106:A;SNV:106-107:C", "SNV:105-106:A;SNV:106-107:C"},
        {"ACGTACGTAC", 100, "2H5M1P5M", 0, "", ""},
    };
    HaplotypeMaker mk;
    auto ref = mk.make("ACGTACGTAC", 100, "10M", true);
    for (const Case& c : cases) {
        auto h = mk.make(c.bases, c.start, c.cigar);
        // Fresh vectors are needed for each case because the extraction methods append.
        std::vector<HaplotypeEvent> checked, unchecked;
        h->getEvents(*ref, checked, c.mnp);
        h->getEventsWithoutBaseCheck(*ref, unchecked, c.mnp);
        EXPECT_EQ(describe(checked), c.checked) << c.bases << " " << c.cigar << " mnp " << c.mnp;
        EXPECT_EQ(describe(unchecked), c.unchecked) << c.bases << " " << c.cigar << " mnp " << c.mnp;
        for (const HaplotypeEvent& e : checked) {
            // The event has to name the haplotype it was read from, not the reference, since its
            // allele is found in that haplotype's bases.
            EXPECT_EQ(e.haplotype, h.get());
            EXPECT_STREQ(e.loc.contigName, "chr1");
        }
    }
}

TEST(HaplotypeEvents, ReferenceNsAndAppending)
{
    HaplotypeMaker mk;
    auto ref = mk.make("ACNTACGTAC", 100, "10M", true);
    // A against N, a deletion of an N and an insertion anchored on an N.
    auto snv = mk.make("ACATACGTAC", 100, "10M");
    // The anchor is base 100 and the deleted bases are 101 to 104, so the N at 102 lies inside the
    // deletion although the reported allele is just A.
    auto del = mk.make("ACGTAC", 100, "1M4D5M");
    auto ins = mk.make("ACNGGTACGTAC", 100, "3M2I7M");
    std::vector<HaplotypeEvent> ev;
    snv->getEvents(*ref, ev, 0);
    del->getEvents(*ref, ev, 0);
    ins->getEvents(*ref, ev, 0);
    // Nothing was added by the three checked calls, so the same vector can go on to collect the
    // unchecked results from empty.
    EXPECT_EQ(describe(ev), "");
    snv->getEventsWithoutBaseCheck(*ref, ev, 0);
    del->getEventsWithoutBaseCheck(*ref, ev, 0);
    ins->getEventsWithoutBaseCheck(*ref, ev, 0);
    EXPECT_EQ(describe(ev), "SNV:102-103:A;DEL:100-105:A;INS:102-103:NGG");
    // The vector is appended to, never cleared.
    snv->getEventsWithoutBaseCheck(*ref, ev, 0);
    EXPECT_EQ(ev.size(), 4u);
}

TEST(HaplotypeEventsDeathTest, BrokenSoftClipsStopTheProgram)
{
    HaplotypeMaker mk;
    auto ref = mk.make("ACGTACGTAC", 100, "10M", true);
    // The clip is element 1 of 3, neither first nor last, which the extraction refuses.
    auto middle = mk.make("ACGTACGTAC", 100, "3M2S5M");
    // Here the clip is last, as required, but the insertion before it consumes no reference base.
    // A trailing clip is anchored on the preceding reference base, and at reference offset 0 there
    // is none.
    auto lonely = mk.make("ACG", 100, "1I2S");
    std::vector<HaplotypeEvent> ev;
    EXPECT_DEATH(middle->getEvents(*ref, ev, 0),
                 "algo/assembler/haplotype/Haplotype: getEvents: Assertion `iC == 0 \\|\\| iC == cigar.size\\(\\) - 1' failed");
    EXPECT_DEATH(lonely->getEventsWithoutBaseCheck(*ref, ev, 0),
                 "algo/assembler/haplotype/Haplotype: getEventsWithoutBaseCheck: Assertion `refPos \\+ delta >= 0' failed");
    GenomeLoc noContig{1, 2, nullptr};
    EXPECT_DEATH(noContig.toString(), "algo/assembler/haplotype/GenomeLoc: toString: Assertion `contigName' failed");
}

TEST(Haplotype, TextForms)
{
    // Text locations are one-based and inclusive, so the start grows by one and the half-open end
    // keeps its value.
    EXPECT_EQ((GenomeLoc{99, 200, "chr2"}).toString(), "chr2:100-200");

    HaplotypeMaker mk;
    auto ref = mk.make("ACGTACGTAC", 100, "10M", true);
    auto h = mk.make("ACGAACGTAC", 100, "10M");
    // The score is printed in thousandths, rounded to a whole number: -12.3456 becomes
    // -12346*.001.
    h->score = -12.3456;
    EXPECT_EQ(h->toString(true), "bases=ACGAACGTAC,len=10,GenomeLoc=chr1:101-110,isRef=f,score=-12346*.001,cigar=10M");
    EXPECT_EQ(ref->toString(false), "bases=ACGTACGTAC,len=10,GenomeLoc=chr1:101-110,isRef=t,score=0*.001,cigar=10M");

    char* text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer behind text; it may be read once the stream is closed and
    // must then be released with free.
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    auto del = mk.make("ACGTAGTAC", 100, "5M1D4M");
    // With false the score prints as 0 even though this haplotype still holds -12.3456.
    h->print(out, *ref, false);
    std::fputc('\n', out);
    del->print(out, *ref, false);
    std::fclose(out);
    EXPECT_STREQ(text,
                 "bases=ACGAACGTAC,len=10,GenomeLoc=chr1:101-110,isRef=f,score=0*.001,cigar=10M"
                 ",events=EventMap{chr1:104-104/A,}\n"
                 "bases=ACGTAGTAC,len=9,GenomeLoc=chr1:101-110,isRef=f,score=0*.001,cigar=5M1D4M"
                 ",events=EventMap{chr1:105-106/A,}");
    std::free(text);
}

TEST(Haplotype, CopiesOwnExactlyTheirBases)
{
    // Bases with no terminator and a zero byte inside are copied whole.
    const char raw[] = {'A', '\0', 'G', 'T', 'X'};
    Haplotype h;
    // Only the first four bytes belong to the haplotype. The X behind them shows that length sets
    // the end, and the zero byte would cut short any copy that relied on a terminator.
    h.bases = raw;
    h.length = 4;
    h.loc = GenomeLoc{5, 9, "chrX"};
    h.cigar = Cigar("4M");
    h.score = 2.5;
    Haplotype copy(h);
    EXPECT_TRUE(copy.ownsBases);
    EXPECT_NE(copy.bases, h.bases);
    EXPECT_EQ(std::string(copy.bases, 4), std::string(raw, 4));
    // This compares pointers, not text: the copy shares the contig name, so the name must outlive
    // both objects.
    EXPECT_EQ(copy.loc.contigName, h.loc.contigName);
    EXPECT_EQ(copy.cigar.toString(), "4M");
    EXPECT_EQ(copy.score, 2.5);
}

TEST(BaseCodeTable, CodesEveryByte)
{
    // Both letter cases share a code, and every other byte, N included, maps to 4. Counting in an
    // int lets the loop end after 255.
    for (int b = 0; b < 256; ++b) {
        uint32_t want = 4;
        switch (b) {
        case 'A': case 'a': want = 0; break;
        case 'C': case 'c': want = 1; break;
        case 'G': case 'g': want = 2; break;
        case 'T': case 't': want = 3; break;
        }
        EXPECT_EQ(baseCodeTable[size_t(b)], want) << b;
    }
}

TEST(AssemblyResultSet, KeepsDistinctHaplotypesInOrder)
{
    HaplotypeMaker mk;
    auto ref = mk.make("ACG", 0, "3M", true);
    // Same bases as the reference but another start and CIGAR, to show that only the bases decide
    // whether two haplotypes are equal.
    auto sameAsRef = mk.make("ACG", 5, "1M1I1M");
    auto ag = mk.make("AG", 0, "2M");
    auto ac = mk.make("AC", 0, "2M");
    {
        AssemblyResultSet set;
        EXPECT_TRUE(set.add(ref.get()));
        EXPECT_FALSE(set.add(ref.get()));
        EXPECT_FALSE(set.add(sameAsRef.get())); // equal bases: a duplicate
        EXPECT_TRUE(set.add(ag.get()));
        EXPECT_TRUE(set.add(ac.get()));
        ASSERT_EQ(set.haplotypes.size(), 3u);
        ASSERT_NE(set.refHaplotype, nullptr);
        EXPECT_EQ(set.refHaplotype, set.haplotypes[0]);
        EXPECT_NE(set.refHaplotype, ref.get()); // an owning copy
        EXPECT_TRUE(set.refHaplotype->ownsBases);
        std::vector<std::string> ordered;
        for (const Haplotype* h : set.haplotypeSet) ordered.emplace_back(h->bases, h->length);
        // The ordered set sorts by length first and by bases second, so ACG comes last although it
        // would precede AG alphabetically. The haplotypes vector keeps insertion order instead.
        EXPECT_EQ(ordered, (std::vector<std::string>{"AC", "AG", "ACG"}));
    }
    {
        // The non-reference copy came first: the reference is refused.
        AssemblyResultSet set;
        // The reference has to be added before any haplotype with equal bases; otherwise it is
        // refused as a duplicate and refHaplotype stays null.
        EXPECT_TRUE(set.add(sameAsRef.get()));
        EXPECT_FALSE(set.add(ref.get()));
        EXPECT_EQ(set.refHaplotype, nullptr);
    }
    // The passed haplotypes are untouched by the sets' destruction.
    EXPECT_EQ(std::string(ref->bases, ref->length), "ACG");
    EXPECT_FALSE(ref->ownsBases);
    AssemblyResultSet set;
    EXPECT_DEATH(set.add(nullptr), "algo/assembler/haplotype/AssemblyResultSet: add: Assertion `h != NULL' failed");
}

} // namespace
