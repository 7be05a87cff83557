/*
 * Checks the aligner that settles exactly matching ends first and runs dynamic programming on what
 * is left, along with the full-matrix alignment it can use for that middle part. Small helpers run
 * the overhang path, the full matrix alone or a plain engine on the same two sequences and turn
 * the results into comparable values. Expected outcomes come from an engine run on the whole or
 * the remaining sequence, or from short cases worked by hand. The random cases use a fixed seed.
 */
#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SmithWaterman.h"

#include "sw_test_util.h"

#include <gtest/gtest.h>

#include <random>

using namespace SMITHWATERMAN;
using swtest::Outcome;

namespace {

// Put on both ends of a sequence pair, this gives the two an exact common prefix and suffix of at
// least ten bases.
const std::string kPad = "NNNNNNNNNN";

// The options the CIGAR utilities of local assembly pass.
SWOverhangOptions assemblyOptions()
{
    SWOverhangOptions o;
    o.strategy = ClipOverhangs;
    o.fullMatrixFlags[1] = o.fullMatrixFlags[2] = 1;
    o.rerunIfAmbiguous = 1;
    o.backOffPrefix = 1;
    return o;
}

// Holds plain values only, so it outlives the Cigar that the aligner wrote into.
struct Full {
    Outcome out;
    bool mark1000, mark2000, ambiguous;
};

Full overhang(const SWOverhangOptions& o, const std::string& ref, const std::string& alt)
{
    // The result keeps a pointer to the Cigar, so the Cigar is declared first and everything
    // needed is copied out before both go away.
    Cigar c;
    SWAlignmentResult r(&c);
    const Parameters p = swtest::assemblyParams();
    alignWithOverhang(o, r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), p);
    return {swtest::toOutcome(r), r.mark1000 != 0, r.mark2000 != 0, r.indelAmbiguous != 0};
}

Full fullMatrix(int strategy, const std::string& ref, const std::string& alt,
                const Parameters& p = swtest::assemblyParams())
{
    Cigar c;
    SWAlignmentResult r(&c);
    // Only the strategy is set; the other options keep their defaults. The matrix gets the
    // sequences whole, with no exact ends taken off.
    SWOverhangOptions o;
    o.strategy = uint32_t(strategy);
    alignFullMatrix(o, r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), p);
    return {swtest::toOutcome(r), r.mark1000 != 0, r.mark2000 != 0, r.indelAmbiguous != 0};
}

Outcome engine(const std::string& ref, const std::string& alt, int strategy)
{
    return swtest::run(*SWEngine::create(), ref, alt, swtest::assemblyParams(), strategy);
}

TEST(SWFullMatrix, EqualsTheReferenceEngineAndMarksAmbiguousSteps)
{
    std::mt19937 rng(3);
    auto orig = makeEngine("orig");
    // With gap and mismatch costs all at -1, many paths score the same, so equal outcomes also
    // require the same choice between tied paths.
    const Parameters p(1, -1, -1, -1); // plenty of ties
    for (int k = 0; k < 300; ++k) {
        std::string ref, alt;
        for (int i = 0, n = 1 + int(rng() % 25); i < n; ++i) ref += "ACGT"[rng() % 4];
        for (int i = 0, n = 1 + int(rng() % 25); i < n; ++i) alt += "ACGT"[rng() % 4];
        for (int strategy = 0; strategy <= 3; ++strategy) {
            const Full f = fullMatrix(strategy, ref, alt, p);
            EXPECT_EQ(f.out, swtest::run(*orig, ref, alt, p, strategy)) << ref << " " << alt << " " << strategy;
            // Every insertion walked through the matrix is marked (a leading
            // I of leftover alternate bases is not walked).
            const Cigar c(f.out.cigar);
            for (size_t e = 1; e < c.size(); ++e)
                if (Cigar::getOp(c[e]) == CigarOperator::I) {
                    EXPECT_TRUE(f.mark2000) << f.out;
                }
        }
    }
    // The alternate runs out after eight bases; the two reference bases left over give no D and no
    // mark.
    const Full clean = fullMatrix(LeadingIndelOverhangs, "ACGTACGTAA", "ACGTACGT");
    EXPECT_EQ(clean.out.cigar, "8M");
    EXPECT_FALSE(clean.mark2000);
    EXPECT_FALSE(clean.mark1000);
    const Full ins = fullMatrix(LeadingIndelOverhangs, "ACGTACGT", "ACGTTACGT");
    // The extra T could stand before or after the T already there; it goes to the leftmost place,
    // after ACG.
    EXPECT_EQ(ins.out.cigar, "3M1I5M");
    EXPECT_TRUE(ins.mark2000);
}

TEST(SWFullMatrix, LocalStrategyClosesLikeIndelOverhangs)
{
    // No clipping: the last-row overhang becomes M and the leftover
    // reference one D.
    const Full f = fullMatrix(LocalAlignment, "TTTTACGT", "ACGTGG");
    // The 6M is the four matching bases plus the two G's that run past the end of the reference.
    // The score counts the matches alone: 4 * 200 = 800.
    EXPECT_EQ(f.out, (Outcome{"4D6M", 800, 0, 8, 4}));
}

TEST(SWOverhang, ExactSequencesNeedNoDynamicProgramming)
{
    const std::string seq = kPad + "ACGTTGCAAGT" + kPad;
    for (uint32_t strategy : {0u, 1u}) {
        SWOverhangOptions o = assemblyOptions();
        o.strategy = strategy;
        const Full f = overhang(o, seq, seq);
        EXPECT_EQ(f.out.cigar, "31M");
        EXPECT_EQ(f.out.offset, 0);
        // This tells the shortcut from a real alignment, which would score 31 matches at 200 each.
        EXPECT_EQ(f.out.score, 0); // left as reset
    }
    SWOverhangOptions o = assemblyOptions();
    o.strategy = IndelOverhangs;
    // The two leftover reference bases are dropped without a D, but in the reverse case below
    // leftover alternate bases must be kept, as an insertion.
    EXPECT_EQ(overhang(o, "ACGTAA", "ACGT").out.cigar, "4M");   // alternate is a prefix
    EXPECT_EQ(overhang(o, "ACGT", "ACGTGG").out.cigar, "4M2I"); // reference is a prefix
}

TEST(SWOverhang, UnpaddedClipAlignmentIsTheEnginesAlignment)
{
    const std::string ref = "ACGTTACGTAGGCT", alt = "ACGTACGTAGGGCT";
    // Compares the whole outcome, score and offset included, not just the CIGAR.
    EXPECT_EQ(overhang(assemblyOptions(), ref, alt).out, engine(ref, alt, ClipOverhangs));
}

TEST(SWOverhang, LeadingIndelPrefixIsSettledAndScored)
{
    SWOverhangOptions o;
    o.strategy = LeadingIndelOverhangs;
    const std::string ref = "ACGTAGGTTCCAT", alt = "ACGTACCTTCCATGG";
    const Full f = overhang(o, ref, alt);
    // The sequences share ACGTA, so the expected result is an engine run on what follows those
    // five bases, with 5M put in front and five matches at 200 added to the score.
    Outcome rest = engine(ref.substr(5), alt.substr(5), LeadingIndelOverhangs);
    Cigar c(rest.cigar);
    c.prepend(CigarOperator::M, 5);
    EXPECT_EQ(f.out.cigar, c.toString());
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(Cigar::getOp(c[0]), CigarOperator::M);
    // The prefix merges with an M that opens the rest, so the first element may be longer than 5.
    EXPECT_GE(Cigar::getLength(c[0]), 5u);
    EXPECT_EQ(f.out.score, rest.score + 5 * 200);
    EXPECT_EQ(f.out.offset, 0);
}

TEST(SWOverhang, MiddleIsAlignedEndToEnd)
{
    // Prefix and suffix match exactly; only the middle goes through the
    // full-matrix alignment.
    const std::string ref = kPad + "ACGTACCCGTAGGCAT" + kPad, alt = kPad + "ACGTCCCGGAGGCAT" + kPad;
    SWOverhangOptions o = assemblyOptions();
    // Keeps the pieced-together result even if an indel in it is ambiguous; a rerun would replace
    // it with the engine's.
    o.rerunIfAmbiguous = 0;
    const Full f = overhang(o, ref, alt);
    // The CIGAR must account for all 35 alternate and all 36 reference bases, so nothing at the
    // ends is lost when the parts are joined.
    EXPECT_EQ(Cigar(f.out.cigar).getReadLength(), alt.size());
    EXPECT_EQ(Cigar(f.out.cigar).getReferenceLength(), ref.size());
    EXPECT_EQ(f.out.offset, 0);
    const Cigar c(f.out.cigar);
    EXPECT_EQ(Cigar::getOp(c[0]), CigarOperator::M);
    // The exact prefix is the pad plus ACGT, 14 bases; the check leaves room for one base handed
    // back to the middle.
    EXPECT_GE(Cigar::getLength(c[0]), 13u);
}

TEST(SWOverhang, AmbiguousIndelNextToTheExactPartIsRedone)
{
    // One extra T in a homopolymer: the insertion placed beside the exact
    // suffix could move into it.
    const std::string ref = kPad + "GATTACA" + kPad, alt = kPad + "GATTTACA" + kPad;
    SWOverhangOptions o = assemblyOptions();
    o.rerunIfAmbiguous = 0;
    const Full kept = overhang(o, ref, alt);
    EXPECT_TRUE(kept.ambiguous);
    // The 15M is the exact suffix, TTACA and the pad. The common prefix would reach 14 bases and
    // overlap it, so it stops at 12, after GA, and the extra T falls between the two.
    EXPECT_EQ(kept.out.cigar, "12M1I15M");
    o.rerunIfAmbiguous = 1;
    const Full redone = overhang(o, ref, alt);
    EXPECT_FALSE(redone.ambiguous);
    // The redo aligns the full sequences, so it must match the engine in every value, and the
    // ambiguity flag is cleared.
    EXPECT_EQ(redone.out, engine(ref, alt, ClipOverhangs));
}

TEST(SWOverhang, AmbiguousIndelNextToTheExactPrefixIsRedone)
{
    // One extra A in a homopolymer right after the exact prefix, and a
    // mismatch further on so the middle needs alignment: the insertion that
    // opens the middle could move left into the prefix.
    const std::string ref = kPad + "CAAAGT" + kPad, alt = kPad + "CAAAAGC" + kPad;
    SWOverhangOptions o = assemblyOptions();
    o.rerunIfAmbiguous = 0;
    // After the common prefix, which ends in CAAA, the middle is GT against AGC, so the extra A
    // comes first in it.
    o.fullMatrixFlags[1] = o.fullMatrixFlags[2] = 0; // the engine aligns the middle
    const Full kept = overhang(o, ref, alt);
    EXPECT_TRUE(kept.ambiguous) << kept.out;
    EXPECT_EQ(Cigar(kept.out.cigar).getReadLength(), alt.size());
    o.rerunIfAmbiguous = 1;
    EXPECT_EQ(overhang(o, ref, alt).out, engine(ref, alt, ClipOverhangs));
}

TEST(SWOverhangDeathTest, MatrixIsRefused)
{
    // In this style the child process starts the test program afresh instead of going on from a
    // fork, which is sounder if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Declared outside the macro because commas inside braces would split its arguments.
    static const int32_t w[4] = {1, -1, -1, 1};
    // The two sequences are equal, so the matrix is refused even where no scoring would be needed.
    // The last argument is a pattern looked for in the child's error output.
    EXPECT_DEATH(
        {
            Parameters p(1, -1, -1, -1);
            p.w_matrix = w;
            Cigar c;
            SWAlignmentResult r(&c);
            alignWithOverhang(assemblyOptions(), r, "ACGT", 4, "ACGT", 4, p);
        },
        "!param.w_matrix");
}

} // namespace
