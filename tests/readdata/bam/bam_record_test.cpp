// Record layout helpers: building, CIGAR measures and kinds, validity bits,
// flag letters, sequence codes, back operations and mates.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/readdata/bam/bam_test_util.h"
#include "readdata/bam/bam.h"

namespace {

using bamtest::parseCigar;

// Turns the packed operation words back into text, so results can be compared as readable strings.
// No operations give an empty string.
std::string cigarText(const bam1_t* b)
{
    std::string s;
    for (int k = 0; k < b->n_cigar; ++k) {
        const uint32_t w = bam_cigar_word(bam_cigar(b), size_t(k));
        s += std::to_string(bam_cigar_oplen(w)) + BAM_CIGAR_LETTERS[bam_cigar_op(w)];
    }
    return s;
}

// Owns one record for the length of a test. The read lies on contig 0 and its mate on contig 0 at
// 500, which the mate checks below rely on.
struct Rec {
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    ~Rec() { bam_destroy(b); }
    // The end passed in is pos + 10 whatever the CIGAR says, so tests of the end call bam_calc_end
    // instead of relying on it. Without seq, the bases are all A.
    Rec(const std::string& cigar, int lqseq, int flag = 0, int pos = 100, int mapq = 60, const char* qual = nullptr,
        const char* seq = nullptr)
    {
        auto c = parseCigar(cigar);
        std::string s = seq ? seq : std::string(size_t(lqseq), 'A');
        EXPECT_EQ(bam_build(b, "q", 1, flag, 0, pos, pos + 10, mapq, int(c.size()), c.data(), 0, 500, 0, lqseq,
                            s.c_str(), qual, 0, nullptr),
                  0);
    }
};

} // namespace

// Kinds are sums of bits. As the cases show, 1 is a read length that disagrees with the CIGAR (10M
// with 12 bases), 2 a badly arranged one (a clip in the middle, a deletion at an edge), 4 an N
// operation, and 8 no reference bases covered. An empty CIGAR with 10 bases gives 1 + 2 + 8, but
// with none only 2 + 8.
TEST(BamRecord, CigarKinds)
{
    struct {
        const char* cigar;
        int lqseq;
        int kind;
    } cases[] = {
        {"5S10M", 15, 0},       {"10M5S", 15, 0},      {"5M5S5M", 15, 2},  {"3H5S10M", 15, 0},
        {"10M5S3H", 15, 0},     {"10M3H5M", 15, 2},    {"2D10M", 10, 2},   {"10M2D", 10, 2},
        {"5S2D10M", 15, 2},     {"5M2I3D5M", 12, 2},   {"5M0I5M", 10, 2},  {"5M100N5M", 10, 4},
        {"10M", 12, 1},         {"5S5H", 5, 2 | 8},    {"10I", 10, 8}, {"", 0, 2 | 8},
        {"", 10, 1 | 2 | 8},    {"5M1P5M", 10, 0},     {"5M1P5S", 10, 2},  {"1P5M", 5, 0},
        {"5=2X3M", 10, 0},
    };
    for (const auto& c : cases) {
        Rec r(c.cigar, c.lqseq);
        EXPECT_EQ(bam_cigar_kind(r.b, bam_cigar(r.b)), c.kind) << c.cigar << " " << c.lqseq;
    }
}

TEST(BamRecord, ValidityBits)
{
    {
        Rec r("", 10);
        EXPECT_EQ(bam_check_read(r.b), BAM_VALID_BADCIGAR | BAM_VALID_ZEROREFLEN | BAM_VALID_MALFORMED);
        // With no operations nothing is covered, so the end stays at the start position.
        EXPECT_EQ(bam_calc_end(r.b, bam_cigar(r.b)), 100);
    }
    {
        Rec r("", 10, BAM_FUNMAP | BAM_FPAIRED); // unplaced CIGAR bits never apply
        r.b->mtid = 3;
        EXPECT_EQ(bam_check_read(r.b), BAM_VALID_BADMATE);
    }
    {
        Rec r("10M", 10, 0, 100, 255);
        EXPECT_EQ(bam_check_read(r.b), BAM_VALID_NOMAPQ);
    }
    {
        Rec r("10M", 10, 0, 100, 0);
        EXPECT_EQ(bam_check_read(r.b), BAM_VALID_ZEROMAPQ);
    }
    {
        Rec r("10M", 10, BAM_FPAIRED);
        // The read is on contig 0, so a mapped mate on contig 1 sets the bit. Marking the mate
        // unmapped clears it.
        r.b->mtid = 1;
        EXPECT_EQ(bam_check_read(r.b), BAM_VALID_BADMATE);
        r.b->flag |= BAM_FMUNMAP;
        EXPECT_EQ(bam_check_read(r.b), 0);
    }
    {
        // The same CIGAR has only the N bit in the table above, so the malformed bit here comes
        // from position -1.
        Rec r("5M100N5M", 10, 0, -1);
        EXPECT_EQ(bam_check_read(r.b), BAM_VALID_NCIGAR | BAM_VALID_MALFORMED);
    }
}

TEST(BamRecord, FlagLetters)
{
    char buf[24];
    // The highest bit comes first and a clear bit prints a dash. 0x63 has bits 0, 1, 5 and 6,
    // giving p, P, R and 1 from the right.
    bam_flag_letters(0x63, buf);
    EXPECT_STREQ(buf, "-----1R---Pp");
    // Bit 16 switches from the 12-letter form to 23 letters, which with the NUL fill the 24-byte
    // buffer exactly.
    bam_flag_letters(0x10063, buf);
    EXPECT_STREQ(buf, "------b---------1R---Pp");
    EXPECT_EQ(std::strlen(buf), 23u);
    // Bits 12 to 15 are clear here and show as the four dashes in the middle.
    bam_flag_letters(0x7F0FFF, buf);
    EXPECT_STREQ(buf, "zNC0nMb----Sdqs21RrUuPp");
}

TEST(BamRecord, SequenceCodes)
{
    const char* letters = "ACGTN";
    uint8_t packed[3];
    bam_pack_seq(5, packed, letters, 0);
    char out[6] = {};
    bam_unpack_seq(5, packed, out, 0);
    EXPECT_STREQ(out, "ACGTN");
    // A last argument of 1 reverses and complements: ACGTN is read from its end as N, A, C, G, T.
    bam_unpack_seq(5, packed, out, 1);
    EXPECT_STREQ(out, "NACGT");
    bam_pack_seq(5, packed, "acgtu", 1); // lower case; U is not a base
    bam_unpack_seq(5, packed, out, 0);
    EXPECT_STREQ(out, "NACGT");
    // Ambiguity codes complement too: reversed, SWMR is RMWS, and R becomes Y, M becomes K, while
    // W and S stay.
    bam_pack_seq(4, packed, "SWMR", 1);
    bam_unpack_seq(4, packed, out, 0);
    // The buffer held five letters before, so the string is cut at four explicitly.
    out[4] = 0;
    EXPECT_STREQ(out, "YKWS");
    // Every code round-trips, both directions.
    const char* all = "=ACMGRSVTWYHKDBN";
    uint8_t p16[8];
    char o16[17] = {};
    bam_pack_seq(16, p16, all, 0);
    bam_unpack_seq(16, p16, o16, 0);
    EXPECT_STREQ(o16, all);
    // Reversing on both packing and unpacking cancels out, which needs every code's complement to
    // lead back to it.
    bam_pack_seq(16, p16, all, 1);
    bam_unpack_seq(16, p16, o16, 1);
    EXPECT_STREQ(o16, all);
}

// A B operation steps back over read bases: 5M3B5M ends at 100 + 5 - 3 + 5 = 107. One at either
// edge has no effect. In the last case the 4 steps also cross the 2-base deletion, so 107 falls to
// 101 and 5M brings it to 106.
TEST(BamRecord, CalcEndWithBackOps)
{
    struct {
        const char* cigar;
        int end;
    } cases[] = {{"5M3B5M", 107}, {"10M2B", 110}, {"2B10M", 110}, {"10M", 110}, {"5M2D5M", 112}, {"5S5M", 105},
                 {"3M2D2M4B5M", 106}};
    for (const auto& c : cases) {
        Rec r(c.cigar, 10);
        EXPECT_EQ(bam_calc_end(r.b, bam_cigar(r.b)), c.end) << c.cigar;
    }
}

// The length runs between the 5' ends, both counted, with a negative sign when the first read lies
// to the right: 300 - 100 + 1 = 201. Equal 5' ends give 0, as do different contigs or an unmapped
// mate.
TEST(BamRecord, Tlen)
{
    EXPECT_EQ(bam_calc_tlen(0, 0, 100, 150, 0, 0, 300, 350), 201);
    EXPECT_EQ(bam_calc_tlen(0, 0, 300, 350, 0, 0, 100, 150), -201);
    EXPECT_EQ(bam_calc_tlen(0, 0, 100, 150, 0, 0, 100, 150), 0);
    EXPECT_EQ(bam_calc_tlen(0, 0, 100, 150, 1, 0, 300, 350), 0);
    EXPECT_EQ(bam_calc_tlen(0, 0, 100, 150, 0, BAM_FUNMAP, 300, 350), 0);
    // A reverse read's 5' end is its last base, 349 since ends are exclusive, so 349 - 100 + 1 =
    // 250.
    EXPECT_EQ(bam_calc_tlen(0, 0, 100, 150, 0, BAM_FREVERSE, 300, 350), 250);
    uint16_t f1 = BAM_FUNMAP, f2 = BAM_FREVERSE | BAM_FMUNMAP | BAM_FMREVERSE;
    // Each read's own strand and unmapped bits overwrite the mate bits of the other. The first
    // read is forward, so the second loses its stale mate-reverse bit.
    bam_sync_mate_flags(f1, f2);
    EXPECT_EQ(f1, BAM_FUNMAP | BAM_FMREVERSE);
    EXPECT_EQ(f2, BAM_FREVERSE | BAM_FMUNMAP);
}

TEST(BamRecord, BuildFillsLayoutAndRefusesOverflow)
{
    Rec r("4M", 4, 0, 1000);
    EXPECT_EQ(bam_qual(r.b)[0], 0xFF); // null qualities mean none
    // Name with NUL, one CIGAR word, four bases in two bytes, and four qualities make 12, which
    // the capacity below rounds up to 16.
    EXPECT_EQ(r.b->data_len, 2 + 4 + 2 + 4);
    EXPECT_EQ(r.b->l_qname, 2);
    // 4681 is the first of the smallest bins, covering positions 0 to 16383.
    EXPECT_EQ(r.b->bin, 4681);
    EXPECT_EQ(r.b->m_data, 16); // powers of two

    uint32_t cig = bam_cigar_gen(4, BAM_CMATCH);
    std::string longName(255, 'n');
    bam1_t* b = r.b;
    // A shallow copy: the comparison after the refused calls covers the fields and the data
    // pointer, not the bytes it points to.
    bam1_t before = *b;
    // 255 letters and the NUL make 256, one more than the 8-bit name length can hold.
    EXPECT_EQ(bam_build(b, longName.c_str(), 255, 0, 0, 1, 5, 60, 1, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), -2);
    EXPECT_EQ(bam_build(b, "x", 1, 0x10000, 0, 1, 5, 60, 1, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), -2);
    EXPECT_EQ(bam_build(b, "x", 1, 0, 0, 1, 5, 256, 1, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), -2);
    // The operation count has 32 bits in memory: only a negative one, or
    // one whose words pass the 2 GiB a record holds, does not fit.
    EXPECT_EQ(bam_build(b, "x", 1, 0, 0, 1, 5, 60, -1, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), -2);
    // 600000000 words of 4 bytes are 2.4 billion bytes. The array holds a single word, so the
    // refusal has to come before the operations are read.
    EXPECT_EQ(bam_build(b, "x", 1, 0, 0, 1, 5, 60, 600000000, &cig, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), -2);
    EXPECT_EQ(bam_build(b, "x", 1, 0, 0, 1, 5, 60, 1, &cig, -1, -1, 0, -4, "ACGT", nullptr, 0, nullptr), -2);
    EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0); // refused calls leave it alone
    std::string name254(254, 'n');
    // The largest accepted values: 254 letters plus NUL, all 16 flag bits, and mapping quality
    // 255.
    EXPECT_EQ(bam_build(b, name254.c_str(), 254, 0xFFFF, 0, 1, 5, 255, 1, &cig, -1, -1, 0, 4, "ACGT", "!!!!", 0, nullptr), 0);
    EXPECT_EQ(b->l_qname, 255);
    EXPECT_EQ(b->flag, 0xFFFF);
}

TEST(BamRecord, DupAndCopy)
{
    Rec r("4M", 4, 16, 77, 60, "ABCD");
    // Set by hand to tell the two ways of copying apart: bam_dup resets the end to 0, while
    // bam_copy keeps it.
    r.b->end = 81;
    bam1_t* d = bam_dup(r.b);
    EXPECT_EQ(d->m_data, d->data_len);
    EXPECT_EQ(d->end, 0);
    EXPECT_NE(d->data, r.b->data);
    EXPECT_EQ(std::memcmp(d->data, r.b->data, size_t(d->data_len)), 0);
    // Starts with less data than the source, so bam_copy has to enlarge the buffer.
    Rec small("", 0);
    bam_copy(small.b, r.b);
    EXPECT_EQ(small.b->end, 81);
    EXPECT_EQ(small.b->pos, 77);
    EXPECT_GE(small.b->m_data, r.b->data_len);
    EXPECT_EQ(std::memcmp(small.b->data, r.b->data, size_t(r.b->data_len)), 0);
    bam_destroy(d);
}

TEST(BamRecord, ResolveBackOps)
{
    // Quality letters: overlapping bases merge by the rules of the helper.
    Rec r("5M2B3M", 8, 0, 100, 60, "\x0a\x0a\x0a\x14\x1e\x05\x28\x0a", "ACGTAGTC");
    // The 2B lays the last three bases over positions 3 to 5, so eight bases become 5 - 2 + 3 = 6
    // and two pairs merge. Where they differ, the better base stays with the difference of the
    // qualities: 20 - 5 = 15 and 40 - 30 = 10.
    ASSERT_EQ(bam_resolve_back_ops(r.b), 0);
    EXPECT_EQ(cigarText(r.b), "6M");
    EXPECT_EQ(r.b->l_qseq, 6);
    char seq[7] = {};
    bam_unpack_seq(6, bam_seq(r.b), seq, 0);
    // Base 3 (T q20) vs later G (q5): different, earlier wins with 15.
    // Base 4 (A q30) vs later T (q40): later wins with 10. Then C q10.
    EXPECT_STREQ(seq, "ACGTTC");
    const uint8_t* q = bam_qual(r.b);
    EXPECT_EQ(q[3], 15);
    EXPECT_EQ(q[4], 10);
    EXPECT_EQ(q[5], 10);
    EXPECT_EQ(r.b->end, 106);

    // There is nothing before the first operation to step back over, so the call fails and leaves
    // the read marked unmapped.
    Rec first("2B5M", 5);
    EXPECT_EQ(bam_resolve_back_ops(first.b), -1);
    EXPECT_TRUE(first.b->flag & BAM_FUNMAP);
    // Five steps back do not fit into the three bases before them.
    Rec tooLong("3M5B5M", 8);
    EXPECT_EQ(bam_resolve_back_ops(tooLong.b), -1);
    // A trailing step back has no bases to merge, so it is simply dropped and the call succeeds.
    Rec trailing("5M2B", 5);
    EXPECT_EQ(bam_resolve_back_ops(trailing.b), 0);
    EXPECT_EQ(cigarText(trailing.b), "5M");
    Rec none("5M", 5);
    EXPECT_EQ(bam_resolve_back_ops(none.b), 0);
}

TEST(BamRecord, HeaderDupCompareDestroy)
{
    bam_header_t h{};
    h.n_targets = 2;
    // Arrays and strings come from the malloc family because bam_header_destroy releases them at
    // the end.
    h.target_name = static_cast<char**>(calloc(2, sizeof(char*)));
    h.target_len = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
    h.target_name[0] = strdup("chr1");
    h.target_name[1] = strdup("chr2");
    h.target_len[0] = 100;
    h.target_len[1] = 200;
    h.text = strdup("@HD\tVN:1.6\n");
    h.l_text = uint32_t(std::strlen(h.text));
    bam_header_t* d = bam_header_dup(&h);
    EXPECT_EQ(bam_header_compare(&h, d), 0);
    EXPECT_STREQ(d->text, h.text);
    // Changing one length is enough to make the headers differ. The sign follows the values: 200
    // against 150 is positive.
    d->target_len[1] = 150;
    EXPECT_GT(bam_header_compare(&h, d), 0);
    bam_header_t empty{};
    EXPECT_EQ(bam_header_compare(&empty, &empty), 0);
    EXPECT_GT(bam_header_compare(&h, &empty), 0);
    EXPECT_LT(bam_header_compare(&empty, &h), 0);
    EXPECT_EQ(bam_header_dup(nullptr), nullptr);
    bam_header_destroy(d);
    // bam_header_destroy releases the contents but not the struct, so the duplicate needs its own
    // free, while h lives on the stack.
    free(d);
    bam_header_destroy(&h);
}
