// Read-pair local realignment: the anchored alignment and its anchor
// stripping, the cases where a family is left alone, a non-overlapping
// family realigned onto its representatives, and a template that starts
// before the contig (its reads keep their old alignment).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/realign/local_realign.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace UMI_MODEL;
using namespace umitest;

namespace {

// The outputs q and r exist only because cigarOps needs them; the tests want just the packed
// words. A word holds the length above its low four bits and the operation in them, so 10M is 160
// and 1D is 18.
std::vector<uint32_t> ops(const std::string& text)
{
    int32_t q, r;
    return cigarOps(text, q, r);
}

// Reverses ops(), so expectations compare as readable CIGARs. The operation code indexes a
// nine-letter string and must stay within 0 to 8; the word 18 gives length 1 and letter D.
std::string text(const std::vector<uint32_t>& c)
{
    std::string s;
    for (uint32_t e : c) s += std::to_string(e >> 4) + "MIDNSHP=X"[e & 0xf];
    return s;
}

// The object is built on the first call and shared by every later one. Contexts are handed its
// address, so it has to stay alive for the whole run.
const SMITHWATERMAN::Parameters& readParams()
{
    // The read matrix of the realigner: 2 / -8, N against N 2, Z only with Z.
    static const SMITHWATERMAN::Parameters* p = [] {
        // Static because w_matrix is given the array itself, which must outlive the lambda that
        // fills it.
        static int32_t m[36];
        // Rows and columns follow the alphabet below: index 4 is Z and index 5 is N. The test for
        // 4 comes first, so Z against N costs 10000 instead of scoring 0. N against a plain base
        // scores 0, where a mismatch costs 8.
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j)
                m[i * 6 + j] = (i == 4 || j == 4) ? ((i == 4 && j == 4) ? 10000 : -10000)
                               : (i == 5 && j == 5) ? 2
                               : (i == 5 || j == 5) ? 0
                               : i == j            ? 2
                                                   : -8;
        auto* q = new SMITHWATERMAN::Parameters(0, 0, -12, -2);
        q->setAlphabet("ACGTZ");
        q->w_matrix = m;
        return q;
    }();
    return *p;
}

} // namespace

// The anchor is l query bases at one end of the CIGAR, and stripping has to keep the offset right
// for the remainder. For 1I4M6M with l = 3, the insertion uses one anchor base and the match two,
// leaving 2M6M; two reference bases went instead of three, so offset 5 becomes 5 + 2 - 3 = 4.
TEST(LocalRealign, StripAnchorCases)
{
    // The clip column counts the bases at an anchored end that were clipped or inserted. In 8M2S
    // with l = 3 at the end, the clip takes two anchor bases and the match gives up one, leaving
    // 7M and clip 2. A clip at the free end is not counted, as 2I10M shows.
    const struct {
        const char* name;
        const char* raw;
        int32_t offset;
        int32_t l;
        bool atEnd;
        bool ok;
        const char* cigar;
        int32_t newOffset;
        int32_t clip;
    } cases[] = {
        {"anchor inside the first match", "13M", 0, 3, false, true, "10M", 0, 0},
        {"anchor inside the last match", "10M3M", 4, 3, true, true, "10M", 4, 0},
        {"anchor that is the whole first match", "3M10M", 0, 3, false, true, "10M", 0, 0},
        {"anchored-start insertion shorter than the anchor", "1I4M6M", 5, 3, false, true, "2M6M", 4, 0},
        {"anchored-end clip shorter than the anchor", "8M2S", 0, 3, true, true, "7M", 0, 2},
        {"anchored-end clip, the rest from the match after a gap", "9M1D3M2S", 0, 3, true, true, "9M1D2M", 0, 2},
        {"anchored-end insertion shorter than the anchor", "9M1I", 0, 3, true, true, "7M", 0, 1},
        {"free-end deletion dropped", "10M2D", 0, 3, false, true, "7M", 0, 0},
        {"free-end insertion clipped", "2I10M", 0, 3, true, true, "2S7M", 0, 0},
        {"free-end deletion at the start moves the offset", "2D10M", 5, 3, true, true, "7M", 7, 0},
        {"anchored end that is no match", "5M2D", 0, 3, true, false, "", 0, 0},
        {"anchor clip as long as the anchor", "3S10M", 0, 3, false, false, "", 0, 0},
        {"match shorter than the anchor", "2M1D10M", 0, 3, false, false, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> cigar = ops(c.raw);
        // Starting at -1 makes a clip that was never written differ from a true 0.
        int32_t offset = c.offset, clip = -1;
        EXPECT_EQ(stripAnchor(cigar, offset, c.l, c.atEnd, &clip), c.ok);
        // After a failure the CIGAR, offset and clip are not part of what is checked.
        if (!c.ok) continue;
        EXPECT_EQ(text(cigar), c.cigar);
        EXPECT_EQ(offset, c.newOffset);
        EXPECT_EQ(clip, c.clip);
    }
}

TEST(LocalRealign, AlignAnchorCases)
{
    // Offset and refSpan describe the reference without its anchor: GGGGACGTACGTAC matches from 4
    // and spans 10, up to its end at 14. When nothing matches, one or two bases of equal length
    // still become a plain match, while three, or unequal lengths, return -1.
    const struct {
        const char* name;
        const char* ref;
        const char* seq;
        int32_t pad;
        bool atEnd;
        int rc;
        const char* cigar;
        int32_t offset;
        int32_t refSpan;
    } cases[] = {
        {"one Z at the start for pad 1000", "ACGTACGTACGGGG", "ACGTACGTAC", 1000, false, 0, "10M", 0, 10},
        {"one Z at the end for pad 1000", "GGGGACGTACGTAC", "ACGTACGTAC", 1000, true, 0, "10M", 4, 10},
        {"N anchor holds a leading mismatch", "TCGTACGTACGGGG", "ACGTACGTAC", 3, false, 0, "10M", 0, 10},
        {"overhang past the free end is clipped", "ACGTACGTAC", "ACGTACGTACTTTT", 3, false, 0, "10M4S", 0, 10},
        {"without an anchor the read finds its place", "GGGGACGTACGTACGGGG", "ACGTACGTAC", 0, false, 0, "10M", 4,
         10},
        {"a single unmatched base becomes a match", "A", "C", 0, false, 0, "1M", 0, 1},
        {"two unmatched bases become matches", "AC", "GT", 0, false, 0, "2M", 0, 2},
        {"three unmatched bases fail", "ACG", "TTT", 0, false, -1, "", 0, 0},
        {"lengths that differ fail", "AC", "T", 0, false, -1, "", 0, 0},
        {"empty reference", "", "ACGT", 3, false, -1, "", 0, 0},
        {"empty sequence", "ACGT", "", 3, false, -1, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case keeps a Z left in refBuffer by an earlier case from
        // satisfying the check below.
        RealignContext ctx(0, &readParams());
        int32_t clip = -1;
        const std::string ref = c.ref, seq = c.seq;
        EXPECT_EQ(align(ctx, ref.data(), int32_t(ref.size()), seq.data(), int32_t(seq.size()), c.pad, c.atEnd, &clip),
                  c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(text(ctx.cigar), c.cigar);
        EXPECT_EQ(ctx.offset, c.offset);
        EXPECT_EQ(ctx.refSpan, c.refSpan);
        // Holds for 10M4S too: its four clipped bases lie at the free end, not at the anchor.
        EXPECT_EQ(clip, 0);
        if (c.pad > 999) {
            EXPECT_NE(ctx.refBuffer.find('Z'), std::string::npos);
        }
    }
}

namespace {

// 85 bases long, so the furthest read used here, 25 bases from 60, ends exactly at its end. A
// longer request would be cut short by substr and no longer agree with its CIGAR.
constexpr const char* kRef = "TTGACCTAGGCATCGATCGGATCCTAGCTAGGCTTACGATCGATGCATGCAAGTCGACTGACTGGCATGCATCGATCGTAGCTAG";

std::string refAt(int32_t pos, int32_t len) { return std::string(kRef).substr(size_t(pos), size_t(len)); }

// The pairs hold the pointers that set hands out, so a Family must stay alive while its reads are
// in use.
struct Family {
    ReadSet set;
    std::vector<ReadPair> pairs;
    void add(const ReadSpec& a, const ReadSpec& b) { pairs.emplace_back(set.add(a), set.add(b)); }
};

// Flag 0x63 marks a properly paired first mate on the forward strand, 0x93 its second mate on the
// reverse strand. All reads share the tag ACGT, which the stderr checks search for.
ReadSpec readOf(const std::string& name, int flag, int32_t pos, const std::string& cigar, const std::string& bases,
              int32_t mpos)
{
    ReadSpec s;
    s.name = name;
    s.flag = flag;
    s.pos = pos;
    s.cigar = cigar;
    s.bases = bases;
    s.umi = "ACGT";
    s.mtid = 0;
    s.mpos = mpos;
    return s;
}

// Two pairs without indels and one whose first mate lacks the base at 30;
// the first mates start at 20, the second mates at mate (30: they overlap).
void addIndelFamily(Family& f, int32_t mate)
{
    for (int i = 0; i < 2; ++i)
        f.add(readOf('p' + std::to_string(i), 0x63, 20, "25M", refAt(20, 25), mate),
              readOf('p' + std::to_string(i), 0x93, mate, "25M", refAt(mate, 25), 20));
    // The read covers 20 to 29, skips 30 and continues from 31 to 44, so its 24 bases end where
    // the 25M reads end. Bases 30 and 31 are both G, and the deletion sits on the left one.
    f.add(readOf("d", 0x63, 20, "10M1D14M", refAt(20, 10) + refAt(31, 14), mate),
          readOf("d", 0x93, mate, "25M", refAt(mate, 25), 20));
}

} // namespace

TEST(LocalRealign, FamiliesLeftAlone)
{
    UMIParam param;
    std::vector<std::unique_ptr<Read>> out;
    {
        std::vector<ReadPair> none;
        RealignWindow w{10, 20};
        EXPECT_EQ(local_realign_readpairs(param, w, none, out), 0);
        EXPECT_EQ(w.start, 10);
    }
    {
        // Two overlapping pairs without clips or indels.
        Family f;
        for (int i = 0; i < 2; ++i)
            f.add(readOf('p' + std::to_string(i), 0x63, 10, "20M", refAt(10, 20), 20),
                  readOf('p' + std::to_string(i), 0x93, 20, "20M", refAt(20, 20), 10));
        // The copy holds pointers, so the later comparison shows that the same records are still
        // in place, not that their contents are unchanged.
        const auto before = f.pairs;
        RealignWindow w{10, 40};
        // The result is the pair count for an overlapping family even though nothing was
        // realigned; the non-overlapping families below give 0.
        EXPECT_EQ(local_realign_readpairs(param, w, f.pairs, out), 2);
        EXPECT_EQ(f.pairs, before);
    }
    {
        // Non-overlapping pairs whose reads differ only in clips: no indel.
        Family f;
        f.add(readOf("a", 0x63, 10, "3S12M", refAt(7, 15), 60), readOf("a", 0x93, 60, "15M", refAt(60, 15), 10));
        f.add(readOf("b", 0x63, 10, "15M", refAt(10, 15), 60), readOf("b", 0x93, 60, "15M", refAt(60, 15), 10));
        const auto before = f.pairs;
        RealignWindow w{0, 80};
        EXPECT_EQ(local_realign_readpairs(param, w, f.pairs, out), 0);
        EXPECT_EQ(f.pairs, before);
    }
    {
        // A single non-overlapping pair with a deletion.
        Family f;
        // The read covers 10 to 15 and 18 to 24. It does have an indel, but there is no second
        // pair to compare it with.
        f.add(readOf("a", 0x63, 10, "6M2D7M", refAt(10, 6) + refAt(18, 7), 60),
              readOf("a", 0x93, 60, "15M", refAt(60, 15), 10));
        const auto before = f.pairs;
        RealignWindow w{0, 80};
        EXPECT_EQ(local_realign_readpairs(param, w, f.pairs, out), 0);
        EXPECT_EQ(f.pairs, before);
    }
    // One vector serves all four blocks, so this shows that none of them created a read.
    EXPECT_TRUE(out.empty());
}

TEST(LocalRealign, NonOverlappingFamilyIsRealignedOntoItsRepresentatives)
{
    UMIParam param;
    Family f;
    // Three pairs agree; the fourth first mate calls the same bases with a
    // deletion placed elsewhere.
    for (int i = 0; i < 3; ++i)
        f.add(readOf('p' + std::to_string(i), 0x63, 10, "20M", refAt(10, 20), 60),
              readOf('p' + std::to_string(i), 0x93, 60, "20M", refAt(60, 20), 10));
    // Leaves out base 12, so its 20 bases span 21 positions and reach 30, where the other first
    // mates end at 29. This is the family's only indel, without which it would be left alone.
    f.add(readOf("q", 0x63, 10, "2M1D18M", refAt(10, 2) + refAt(13, 18), 60),
          readOf("q", 0x93, 60, "20M", refAt(60, 20), 10));
    // Owns the new reads, while f.pairs holds plain pointers, so it must outlive their use.
    std::vector<std::unique_ptr<Read>> out;
    RealignWindow w{0, 90};
    // A result of 0 does not mean unchanged: all eight reads are new here.
    EXPECT_EQ(local_realign_readpairs(param, w, f.pairs, out), 0);
    ASSERT_EQ(f.pairs.size(), 4u);
    EXPECT_EQ(out.size(), 8u);
    for (const auto& [a, b] : f.pairs) {
        for (Read* r : {a, b}) {
            SCOPED_TRACE(r->qname);
            EXPECT_GE(r->pos, 0);
            // The CIGAR covers the read's bases exactly.
            int32_t q = 0;
            for (int k = 0; k < r->n_cigar; ++k) {
                const uint32_t e = bam_cigar_word(r->cigar, size_t(k));
                if (bam_op_consumes_query(e & 0xf)) q += int32_t(e >> 4);
            }
            EXPECT_EQ(q, r->l_qseq);
        }
        EXPECT_EQ(a->pos, 10);
        EXPECT_EQ(b->pos, 60);
        EXPECT_EQ(b->cigarString(), "20M");
    }
}

// The forward mate's clip reaches 3 bases before the contig start, so the
// template starts there: realigned first mates would start below 0. Those
// pairs keep their old reads, and the outlier is reported.
TEST(LocalRealign, TemplateBeforeTheContigStartKeepsThePairs)
{
    UMIParam param;
    Family f;
    const std::string clip = "GGG";
    // Three clipped bases before position 0 put the template start at -3. The mates cover 0 to 19
    // and 8 to 27, so the family takes the overlapping path.
    f.add(readOf("a", 0x63, 0, "3S20M", clip + refAt(0, 20), 8), readOf("a", 0x93, 8, "20M", refAt(8, 20), 0));
    f.add(readOf("b", 0x63, 0, "3S20M", clip + refAt(0, 20), 8), readOf("b", 0x93, 8, "20M", refAt(8, 20), 0));
    // Deletes bases 5 and 6, giving 21 read bases against 23 in the other first mates, with the
    // same end on the contig.
    f.add(readOf("c", 0x63, 0, "3S5M2D13M", clip + refAt(0, 5) + refAt(7, 13), 8),
          readOf("c", 0x93, 8, "20M", refAt(8, 20), 0));
    const auto before = f.pairs;
    std::vector<std::unique_ptr<Read>> out;
    RealignWindow w{0, 30};
    testing::internal::CaptureStderr();
    const int n = local_realign_readpairs(param, w, f.pairs, out);
    // Reading the text also ends the capture, so this comes before the checks, whose own messages
    // should reach the console.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 3);
    EXPECT_NE(err.find("outlier read tag ACGT"), std::string::npos) << err;
    // No pair was realigned to a negative position.
    for (const auto& [a, b] : f.pairs) {
        EXPECT_GE(a->pos, 0);
        EXPECT_GE(b->pos, 0);
    }
    for (const auto& r : out) EXPECT_GE(r->pos, 0);
    // Pairs whose first mate would start below 0 are the old ones.
    size_t kept = 0;
    // Pairs compare by pointer and the old ones are all distinct, so each surviving pair adds
    // exactly one.
    for (const auto& p : f.pairs)
        for (const auto& old : before) kept += p == old;
    EXPECT_GT(kept, 0u);
}

// Overlapping mates: the representative pair becomes a template over both
// mates, every read is placed on it, and the window becomes the template's.
TEST(LocalRealign, OverlappingFamilyIsRealignedOntoTheTemplate)
{
    UMIParam param;
    Family f;
    addIndelFamily(f, 30);
    std::vector<std::unique_ptr<Read>> out;
    // The first mates start at 20 and the second mates end at 30 + 25 = 55, so the template's
    // range equals this window.
    RealignWindow w{20, 55};
    EXPECT_EQ(local_realign_readpairs(param, w, f.pairs, out), 3);
    EXPECT_EQ(w.start, 20);
    EXPECT_EQ(w.end, 55);
    ASSERT_EQ(f.pairs.size(), 3u);
    EXPECT_EQ(out.size(), 6u);
    // Indexed by the order of adding, which realignment must keep. The deletion in d survives
    // although both other pairs lack it.
    const char* firstCigars[] = {"25M", "25M", "10M1D14M"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.pairs[i].first->pos, 20);
        EXPECT_EQ(f.pairs[i].first->cigarString(), firstCigars[i]);
        EXPECT_EQ(f.pairs[i].second->pos, 30);
        EXPECT_EQ(f.pairs[i].second->cigarString(), "25M");
        // New records, with everything but position and CIGAR copied.
        EXPECT_STREQ(f.pairs[i].first->qname, i < 2 ? ('p' + std::to_string(i)).c_str() : "d");
        EXPECT_EQ(f.pairs[i].first->flag, 0x63);
        EXPECT_EQ(f.pairs[i].second->mpos, 20);
    }
}

TEST(LocalRealign, DebugPicturesOfBothPaths)
{
    for (int overlap = 0; overlap < 2; ++overlap) {
        SCOPED_TRACE(overlap);
        UMIParam param;
        param.debug = 3;
        Family f;
        // Mates at 60 cover 60 to 84 and miss the first mates, which end at 44; mates at 30
        // overlap them.
        addIndelFamily(f, overlap ? 30 : 60);
        std::vector<std::unique_ptr<Read>> out;
        RealignWindow w{20, 85};
        testing::internal::CaptureStderr();
        local_realign_readpairs(param, w, f.pairs, out);
        const std::string err = testing::internal::GetCapturedStderr();
        // The read d in its picture: its deleted base as '-'.
        EXPECT_NE(err.find(refAt(20, 10) + "-" + refAt(31, 14)), std::string::npos) << err;
        if (overlap) {
            EXPECT_NE(err.find("XR ACGT raw data"), std::string::npos) << err;
            // The window came in as 20 to 85 and is reported as the template's 20 to 55, 35 bases
            // long.
            EXPECT_NE(err.find("XR ACGT realigned data rlen 35 20 55"), std::string::npos) << err;
            EXPECT_NE(err.find("new read_pairs: d\t20\t10M1D14M\t30\t25M"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("new non-ovlp read_pairs: d\t20\t10M1D14M\t60\t25M"), std::string::npos) << err;
        }
    }
}

// Ranges are half-open. The first match covers 100 to 104 with bases 2 to 6, the deletion 105 and
// 106, the second match 107 to 111 with bases 7 to 11. Start 101 thus gives 2 + 1 = 3. A range
// that runs past the first match it touches gives null, even if a later match covers its end.
TEST(LocalRealign, ReadBasesAtTheFirstOverlappingSegment)
{
    ReadSet set;
    ReadSpec s;
    s.pos = 100;
    s.cigar = "2S5M2D5M";
    s.bases = "ggACGTACCGTA";
    Read* r = set.add(s);
    const struct {
        int64_t start, end;
        int offset; // into the bases; -1: null
    } cases[] = {
        {101, 104, 3},  // inside the first match
        {100, 105, 2},  // the whole first match
        {103, 108, -1}, // the first match ends before 108
        {107, 109, 7},  // the second match
        {105, 107, -1}, // only the deletion
        {90, 95, -1},   // before the read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const char* p = readBasesAt(r, c.start, c.end);
        if (c.offset < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            // Compares addresses, not text, so the result must point into the read's own bases.
            EXPECT_EQ(p, r->getBases() + c.offset);
        }
    }
}
