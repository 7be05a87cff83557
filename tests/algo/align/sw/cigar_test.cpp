/*
 * Checks that CIGAR text, packed elements and length totals agree, and that bad input never leaves
 * a half-built or wrapped result. Text goes through the parser and back through the printer, while
 * append and prepend build the same form step by step. Both ways merge equal neighbours. They
 * differ on bad input: the parser gives an empty Cigar, the builders throw.
 */
#include "algo/align/sw/Cigar.h"

#include "base/Error.h"

#include <gtest/gtest.h>

namespace {

TEST(Cigar, ParsesAndPrints)
{
    struct Case {
        const char* text;
        const char* printed;
        size_t elements;
    };
    const Case cases[] = {
        {"", "", 0},
        {"10M2I5M", "10M2I5M", 3},
        {"3M2M1I", "5M1I", 2},           // adjacent equal operations merge
        {"3=2X", "3=2X", 2},
        {" +4M1D", "4M1D", 2},           // strtol leniency
        {"1M1I1D1N1S1H1P1=1X1B", "1M1I1D1N1S1H1P1=1X1B", 10},
        // Malformed text gives an empty Cigar, never a partial one.
        {"0M", "", 0},
        {"-3M", "", 0},
        {"M", "", 0},
        {"3Q", "", 0},
        {"3M4", "", 0},
        {"5M3Q", "", 0},
        // Lengths beyond 28 bits are refused rather than wrapped.
        {"268435456M", "", 0},
        {"4294967297M", "", 0},
        {"268435455M1M", "", 0},
    };
    for (const Case& c : cases) {
        Cigar cig(c.text);
        EXPECT_EQ(cig.toString(), c.printed) << c.text;
        EXPECT_EQ(cig.size(), c.elements) << c.text;
    }
    // The largest length that fits is 2^28 - 1 = 268435455; one more base, even through a merge,
    // is refused.
    Cigar big("268435455M");
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(Cigar::getLength(big[0]), Cigar::kMaxLength);
    EXPECT_EQ(Cigar::getOp(big[0]), CigarOperator::M);
}

TEST(Cigar, OperationCodesAndLengths)
{
    Cigar eq("3=2X");
    EXPECT_EQ(Cigar::getOp(eq[0]), 7u);
    EXPECT_EQ(Cigar::getOp(eq[1]), 8u);

    Cigar c("2S5M1I3M2D4M1H");
    // The read counts S, M and I: 2 + 5 + 1 + 3 + 4 = 15. The reference counts M and D: 5 + 3 + 2
    // + 4 = 14.
    EXPECT_EQ(c.getReadLength(), 15u);
    EXPECT_EQ(c.getReferenceLength(), 14u);
    Cigar n("3M100N2M1P");
    EXPECT_EQ(n.getReadLength(), 5u);
    EXPECT_EQ(n.getReferenceLength(), 105u);
}

TEST(Cigar, AppendMergesAndRefusesOversizedLengths)
{
    Cigar c;
    c.append(CigarOperator::M, 3);
    c.append(CigarOperator::M, 2);
    c.append(CigarOperator::I, 0); // nothing
    c.append(CigarOperator::D, 1);
    c.prepend(CigarOperator::S, 2);
    c.prepend(CigarOperator::S, 1);
    EXPECT_EQ(c.toString(), "3S5M1D");
    // Merging with the trailing 1D would give 2^28, one too many.
    EXPECT_THROW(c.append(CigarOperator::D, Cigar::kMaxLength), InvalidArgument);
    EXPECT_THROW(Cigar::makeElement(CigarOperator::M, uint64_t(1) << 28), InvalidArgument);
    EXPECT_EQ(c.toString(), "3S5M1D"); // unchanged by the refused append
}

} // namespace
