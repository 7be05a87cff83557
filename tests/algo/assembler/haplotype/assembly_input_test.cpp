/*
 * Passes one read at a time to an AssemblySequenceSet and checks the pieces it is cut into. An N
 * or a base of too low quality ends a piece, and pieces that are too short are dropped. The
 * running count, total length and longest piece must agree with the pieces found.
 */
#include "algo/assembler/haplotype/AssemblySequenceSet.h"

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AssemblySequenceSet, ReadsSplitIntoUsablePieces)
{
    struct Case {
        const char* bases;
        const char* quals; // phred + '0', so '0' is 0 and ':' is 10
        int qstart, qend;
        const char* pieces; // "start-stop," per piece, relative to qstart
    };
    const Case cases[] = {
        {"ACGTNACGTA", "::::::::::", 0, 10, "0-4,5-10,"},
        {"ACGTAACGTA", "::::5:::::", 0, 10, "0-4,5-10,"}, // quality 5 < 10 ends a piece
        {"ACGTAACGTA", "5555555555", 0, 10, ""},
        {"ACNTAACGTA", "::::::::::", 0, 10, "3-10,"},      // AC is one base short
        {"ACGTNACGTA", "::::::::::", 1, 9, "0-3,4-8,"},     // CGT is exactly long enough
        {"ACGTNACGTA", "::::::::::", 5, 5, ""},
        {"ACGTNACGTA", "::::::::::", 6, 4, ""},
    };
    ReadGroup rg;
    rg.sample = "NA1";
    for (const Case& c : cases) {
        // Local copies, since the qualities are shifted in place and the read points into both
        // strings.
        std::string bases = c.bases, quals = c.quals;
        for (char& q : quals) q = char(q - '0');
        Read r;
        r.qname = "read1";
        r.bases = bases.data();
        r.quals = quals.data();
        r.l_qseq = int32_t(bases.size());
        r.source = &rg;
        // Pieces need at least 3 bases, each of quality 10 or more.
        AssemblySequenceSet set(3, 10);
        // Takes slot 0, so the read's pieces start at index 1.
        set.addSequence("XXX_UNNAMED_XXX", "ref", "ACGT", 0, 4, 1, 1);
        // The quality pointer is already advanced to qstart, so its first value belongs to base
        // qstart.
        set.addRead(&r, c.qstart, c.qend, quals.data() + c.qstart);
        std::string got;
        int64_t total = 0;
        int longest = 0;
        for (size_t i = 1; i < set.sequences.size(); ++i) {
            const AssemblySequence& s = set.sequences[i];
            got += std::to_string(s.start) + "-" + std::to_string(s.stop) + ",";
            // The bases begin at qstart for each piece, not at the piece itself; start and stop
            // count from there, so 5-10 covers bases[5] to bases[9].
            EXPECT_EQ(s.bases, bases.data() + c.qstart);
            EXPECT_EQ(s.sample, rg.sample);
            EXPECT_STREQ(s.name, "read1");
            EXPECT_EQ(s.weight, 1);
            EXPECT_EQ(s.isRef, 0);
            total += s.stop - s.start;
            longest = std::max(longest, s.stop - s.start);
        }
        EXPECT_EQ(got, c.pieces) << c.bases << " " << c.quals << " [" << c.qstart << "," << c.qend << ")";
        // The first case, with pieces 0-4 and 5-10, gives count 2, total 9 and longest 5.
        EXPECT_EQ(set.count, int(set.sequences.size()) - 1);
        EXPECT_EQ(set.totalLength, total);
        EXPECT_EQ(set.maxLength, longest);
        EXPECT_EQ(set.sequences[0].isRef, 1); // addSequence leaves the counters alone
    }
}

} // namespace
