// The walk of one read over one repeat: what each insertion, deletion and
// mismatch inside or at the edges of a repeat does to the read, with hand
// CIGARs over a small reference, and a cursor reused from site to site.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/RepeatScan.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"

namespace {

using namespace hifihp;

// Reference: G C A A A A A A G T C A C A C A C A C G T C A (positions 0..)
// the A run is [2, 8), the AC repeat [10, 20) with five copies.
const std::string kRef = "GCAAAAAAGTCACACACACGTCAGGTCA";

// Owns the storage a Read needs for one hand CIGAR. read.cigar points into this object's own
// vector, so a copied TestRead would still point at the source's buffer; keep the object in place
// and alive while read is used.
struct TestRead {
    std::string seq;
    std::vector<uint32_t> cigar;
    Read read;
    TestRead(int64_t pos, const std::string& cig, const std::string& bases) : seq(bases)
    {
        int64_t ref = pos;
        for (size_t i = 0; i < cig.size();) {
            size_t j = i;
            while (std::isdigit(static_cast<unsigned char>(cig[j]))) ++j;
            const uint32_t n = uint32_t(std::stoul(cig.substr(i, j - i)));
            const uint32_t op = uint32_t(std::strchr("MIDNSHP=XB", cig[j]) - "MIDNSHP=XB");
            cigar.push_back(bam_cigar_gen(n, op));
            // M, D, N, = and X use up reference bases; insertions, clips and padding do not.
            // "4M2I14M" from 6 ends at 6 + 4 + 14 = 24, one past the last aligned base.
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) ref += n;
            i = j + 1;
        }
        read.pos = int32_t(pos);
        read.end = int32_t(ref);
        // Taken only after the loop, since a push_back that grows the vector would move the
        // buffer.
        read.cigar = cigar.data();
        read.n_cigar = int32_t(cigar.size());
        read.l_qseq = int32_t(seq.size());
        read.mapq = 60;
    }
};

// Holds the whole of kRef, so no read in these tests runs past its end: the furthest one stops at
// 27 of 28 bases.
RefWindow window()
{
    RefWindow w;
    w.S = 0;
    w.m = int64_t(kRef.size());
    w.bases.assign(kRef.begin(), kRef.end());
    return w;
}

TEST(RepeatWalk, EditsAtAndInsideTheRepeat)
{
    const RefWindow w = window();
    struct Case {
        const char* what;
        int64_t pos;
        const char* cigar;
        std::string bases;
        int64_t h, R;
        const char* unit;
        uint32_t profileAtEvents; // profile at every position (events shared or not)
        bool rejected;
        int64_t delta;
    };
    const std::string A = kRef;
    // Each read is cut from kRef to fit its CIGAR: "2M1D9M" leaves out base 2 and keeps 2 + 9 = 11
    // bases. Pairs of cases fix the borders. A base deleted within the A run rejects the read,
    // while one deleted within the AC repeat is accepted when nothing else is there. A deletion of
    // 9 to 11 starts before 10 and one of 18 to 20 runs past 20; both reject.
    const Case cases[] = {
        {"match A", 0, "12M", A.substr(0, 12), 2, 6, "A", 0, false, 0},
        {"1D at A's first base", 0, "2M1D9M", A.substr(0, 2) + A.substr(3, 9), 2, 6, "A", 0, false, -1},
        {"1D inside A", 0, "4M1D7M", A.substr(0, 4) + A.substr(5, 7), 2, 6, "A", 0, true, 0},
        {"A inserted at its start", 0, "2M1I10M", A.substr(0, 2) + "A" + A.substr(2, 10), 2, 6, "A", 0, false, 1},
        {"C inserted at its start", 0, "2M1I10M", A.substr(0, 2) + "C" + A.substr(2, 10), 2, 6, "A", 0, true, 0},
        {"A inserted inside", 0, "4M1I8M", A.substr(0, 4) + "A" + A.substr(4, 8), 2, 6, "A", 0, true, 0},
        {"insertion right after it", 0, "8M1I4M", A.substr(0, 8) + "A" + A.substr(8, 4), 2, 6, "A", 0, false, 0},
        {"AC inserted at AC's start", 6, "4M2I14M", A.substr(6, 4) + "AC" + A.substr(10, 14), 10, 10, "AC", 0, false, 2},
        {"CA inserted at AC's start", 6, "4M2I14M", A.substr(6, 4) + "CA" + A.substr(10, 14), 10, 10, "AC", 0, true, 0},
        {"ACAC inserted", 6, "4M4I14M", A.substr(6, 4) + "ACAC" + A.substr(10, 14), 10, 10, "AC", 0, false, 4},
        {"one base inserted inside AC, alone", 6, "7M1I11M", A.substr(6, 7) + "G" + A.substr(13, 11), 10, 10, "AC", 0,
         false, 1},
        {"one base inserted inside AC, shared", 6, "7M1I11M", A.substr(6, 7) + "G" + A.substr(13, 11), 10, 10, "AC",
         2, true, 0},
        {"one base deleted inside AC, alone", 6, "7M1D11M", A.substr(6, 7) + A.substr(14, 11), 10, 10, "AC", 0, false,
         -1},
        {"AC deleted at its start", 6, "4M2D12M", A.substr(6, 4) + A.substr(12, 12), 10, 10, "AC", 0, false, -2},
        {"deletion from before the repeat", 6, "3M3D12M", A.substr(6, 3) + A.substr(12, 12), 10, 10, "AC", 0, true, 0},
        {"deletion running past the repeat", 6, "12M3D6M", A.substr(6, 12) + A.substr(21, 6), 10, 10, "AC", 0, true, 0},
        {"mismatch inside, alone", 6, "18M", A.substr(6, 6) + "G" + A.substr(13, 11), 10, 10, "AC", 1, false, 0},
        {"mismatch inside, shared", 6, "18M", A.substr(6, 6) + "G" + A.substr(13, 11), 10, 10, "AC", 2, true, 0},
        {"soft clip before the window", 6, "3S18M", "TTT" + A.substr(6, 18), 10, 10, "AC", 0, false, 0},
    };
    for (const Case& c : cases) {
        TestRead t(c.pos, c.cigar, c.bases);
        // One value for every position, so a case need not say where its event is charged. A
        // read's own mismatch accounts for 1, which is why 1 is accepted as alone and 2 is
        // rejected as shared.
        const std::vector<uint32_t> profile(kRef.size(), c.profileAtEvents);
        CigarCursor cur;
        cur.reset(t.read);
        const RepeatWalk r = walkRepeat(t.read, t.seq.data(), cur, w, profile, c.h, c.R, c.unit, int(std::strlen(c.unit)));
        EXPECT_EQ(r.rejected, c.rejected) << c.what;
        // A rejected walk promises no usable length change or read span here, so those are
        // compared for accepted reads only.
        if (!c.rejected) {
            EXPECT_EQ(r.delta, c.delta) << c.what;
            EXPECT_LE(r.qStart, r.qEnd) << c.what;
        }
    }
}

TEST(RepeatWalk, ACursorMovedAlongGivesWhatFreshCursorsGive)
{
    const RefWindow w = window();
    const std::vector<uint32_t> profile(kRef.size(), 0);
    const std::string A = kRef;
    // The deletion hits base 2, the start of the first site; the inserted AC comes before base 15,
    // within the second. The cursor must therefore carry the right read offset past a deletion to
    // reach the second site.
    TestRead t(0, "2M1D12M2I10M", A.substr(0, 2) + A.substr(3, 12) + "AC" + A.substr(15, 10));
    CigarCursor moving;
    moving.reset(t.read);
    // Sites go in ascending order, as the moving cursor is not reset between them. At the first
    // site both cursors are newly reset, so the second round is the one that can tell them apart.
    for (auto [h, R, unit] : {std::tuple<int64_t, int64_t, const char*>{2, 6, "A"}, {10, 10, "AC"}}) {
        CigarCursor fresh;
        fresh.reset(t.read);
        const RepeatWalk a = walkRepeat(t.read, t.seq.data(), fresh, w, profile, h, R, unit, int(std::strlen(unit)));
        const RepeatWalk b = walkRepeat(t.read, t.seq.data(), moving, w, profile, h, R, unit, int(std::strlen(unit)));
        // Whether the walk accepts is left open; the two results must only agree, and that
        // includes the span and length change of a rejected one.
        EXPECT_EQ(a.rejected, b.rejected) << h;
        EXPECT_EQ(a.delta, b.delta) << h;
        EXPECT_EQ(a.qStart, b.qStart) << h;
        EXPECT_EQ(a.qEnd, b.qEnd) << h;
    }
}

TEST(RepeatWalk, ErrorProfileCountsMismatchesInsertionsAndDeletedBases)
{
    const RefWindow w = window();
    const std::string A = kRef;
    TestRead t(0, "3M1D3M2I4M", A.substr(0, 3) + A.substr(4, 3) + "GG" + "TTCA");
    std::vector<uint32_t> profile(kRef.size(), 0);
    addErrorProfile(t.read, t.seq.data(), w, profile);
    // Base 3 deleted; "GG" inserted before 7; TTCA against AGTC at 7..10.
    std::vector<uint32_t> want(kRef.size(), 0);
    // Position 7 gets 2 from two events: the insertion before it counts once although it has two
    // bases, and the read's T mismatches the reference A. Positions 8 to 10 have one mismatch
    // each.
    want[3] = 1;
    want[7] = 2;
    want[8] = want[9] = want[10] = 1;
    EXPECT_EQ(profile, want);
}

} // namespace
