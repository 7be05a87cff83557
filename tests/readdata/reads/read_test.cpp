// Read and BAMRead: buffers, lazy bases, BI/BD, record round trips, window
// and CIGAR walks, clip lengths. Records are built in memory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/readdata/bam/bam_test_util.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/bam/bam.h"

namespace {

using bamtest::parseCigar;

// A record owning its buffer.
struct Rec {
    // Filled by bam_build with a malloc'd data block that the destructor frees. Copying a Rec
    // would leave two owners of that block and free it twice, so tests keep each one in place and
    // pass its address.
    bam1_t b{};
    // Qualities are raw numbers, not text, and the arrays passed in carry no terminator, so their
    // length is taken from seq. Without them every base gets quality 30. The end handed to
    // bam_build is pos + 1 whatever the CIGAR says; the ends checked below, such as 16 for 6M at
    // 10, follow the CIGAR instead.
    Rec(const char* name, int flag, int tid, int pos, const char* cigar, const char* seq, const char* qual = nullptr,
        const std::string& aux = std::string(), int mtid = -1, int mpos = -1, int isize = 0, int mapq = 60)
    {
        auto c = parseCigar(cigar);
        std::string q = qual ? std::string(qual, std::strlen(seq)) : std::string(std::strlen(seq), char(30));
        int rc = bam_build(&b, name, int(std::strlen(name)), flag, tid, pos, pos + 1, mapq, int(c.size()), c.data(),
                           mtid, mpos, isize, int(std::strlen(seq)), seq, q.c_str(), int(aux.size()),
                           reinterpret_cast<const uint8_t*>(aux.data()));
        // EXPECT and not ASSERT: a fatal gtest assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(rc, 0);
    }
    ~Rec() { std::free(b.data); }
};

// Lays out one text field as BAM stores it: two tag letters, the type Z, the value and a closing
// NUL, so 4 bytes more than the value. The NUL counts in size(), which is what Rec passes on as
// the aux length.
std::string zTag(const char* tag, const std::string& value)
{
    std::string s(tag, 2);
    s += 'Z';
    s += value;
    s += '\0';
    return s;
}

} // namespace

// Maps a half-open reference window to a half-open range of query offsets; each read starts at
// 100. In 5M2I5M the inserted bases are offsets 5 and 6, so base 105 sits at offset 7: window
// 105-107 gives 7-9, while 100-105 ends at 7 and takes the insertion in. In 5M3D5M base 106 is
// deleted, so the range starts at offset 5, the first base after the gap.
TEST(ReadAlignment, QueryRangeOfWindows)
{
    struct Case {
        const char* cigar;
        int seqLen;
        uint32_t start, end;
        // A window that misses the read gives false, but one that lies on bases the read does not
        // store still gives true with an empty range, as 5-5 for 107-110 on five bases.
        bool ok;
        int qs, qe;
    } cases[] = {
        {"5S10M", 15, 100, 105, true, 5, 10},   // leading clip left out
        {"5S10M", 15, 105, 120, true, 10, 15},
        {"10M5S", 15, 100, 110, true, 0, 15},   // trailing clip included
        {"5M2I5M", 12, 105, 107, true, 7, 9},   // insertion before the window left out
        {"5M2I5M", 12, 100, 105, true, 0, 7},   // insertion after its last base included
        {"5M3D5M", 10, 106, 110, true, 5, 7},   // start inside the deletion
        {"10M", 10, 90, 100, false, -7, -7},
        {"10M", 10, 110, 120, false, -7, -7},
        // The CIGAR claims more bases than the read holds: offsets stay inside it.
        {"10M", 5, 100, 110, true, 0, 5},
        {"10M", 5, 107, 110, true, 5, 5},
        {"10M", 0, 100, 110, true, 0, 0},
    };
    for (const Case& c : cases) {
        std::string seq(size_t(c.seqLen), 'A');
        Rec r("r", 0, 0, 100, c.cigar, seq.c_str());
        BAMRead read(&r.b, nullptr, 0);
        // The -7 is no possible offset, so the failing cases also show that both outputs are left
        // untouched.
        int32_t qs = -7, qe = -7;
        EXPECT_EQ(getAlignment(&read, c.start, c.end, qs, qe), c.ok) << c.cigar << " " << c.start;
        EXPECT_EQ(qs, c.qs) << c.cigar << " [" << c.start << "," << c.end << ")";
        EXPECT_EQ(qe, c.qe) << c.cigar << " [" << c.start << "," << c.end << ")";
    }
}

namespace {
// One step of the CIGAR walk: half-open reference and query ranges, the operation's letter, and
// the kinds on either side. An insertion has an empty reference range, a deletion an empty query
// range.
struct Seg {
    uint32_t rs, re;
    int32_t qs, qe;
    char letter;
    uint32_t before, after;
    bool operator==(const Seg&) const = default;
};
// Lets gtest print a readable segment when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Seg& s)
{
    return o << s.letter << " ref[" << s.rs << "," << s.re << ") q[" << s.qs << "," << s.qe << ") " << s.before
             << "/" << s.after;
}
// Collects the segments until nextCigarSeg returns false. After each successful call the
// iterator's running positions stand at the end of the segment, so they serve as its end while the
// seg* fields hold its start.
std::vector<Seg> walk(const Read& r, uint32_t start, uint32_t end, uint32_t mask)
{
    std::vector<Seg> out;
    CigarIter it;
    r.initCigarIter(it, start, end, mask);
    while (r.nextCigarSeg(it))
        out.push_back({it.segRefStart, it.refPos, it.segQueryStart, it.queryPos, char(it.letter), it.kindBefore,
                       it.kindAfter});
    return out;
}
} // namespace

TEST(ReadAlignment, CigarSegmentsInsideWindows)
{
    Rec r("r", 0, 0, 100, "5M2I5M3D5M", "ACGTACGTACGTACGTA");
    BAMRead read(&r.b, nullptr, 0);
    // Insertions and deletions only.
    EXPECT_EQ(walk(read, 0, 1000, 6), (std::vector<Seg>{{105, 105, 5, 7, 'I', 1, 1}, {110, 113, 12, 12, 'D', 1, 1}}));
    // An insertion exactly at the window end is reported.
    EXPECT_EQ(walk(read, 100, 105, 2), (std::vector<Seg>{{105, 105, 5, 7, 'I', 1, 1}}));
    // Matches cut by the window report their own kind at the cut side.
    EXPECT_EQ(walk(read, 103, 107, 1),
              (std::vector<Seg>{{103, 105, 3, 5, 'M', 1, 2}, {105, 107, 7, 9, 'M', 2, 1}}));
    // With no cut by the window, the outer sides report 0 and the inner ones the neighbouring
    // insertion (2) or deletion (4), even though the mask leaves those out of the result.
    EXPECT_EQ(walk(read, 0, 1000, 1),
              (std::vector<Seg>{{100, 105, 0, 5, 'M', 0, 2}, {105, 110, 7, 12, 'M', 2, 4}, {113, 118, 12, 17, 'M', 4, 0}}));

    // A CIGAR longer than the bases: query offsets never pass the read's end.
    Rec shortSeq("s", 0, 0, 100, "3S10M", "ACGTAC");
    BAMRead s(&shortSeq.b, nullptr, 0);
    // Mask 17 is M plus S, so the leading clip is segment 0 and the match segment 1. The match
    // keeps its full reference span 100-110, but its query range stops at 6, the number of stored
    // bases.
    auto segs = walk(s, 0, 1000, 17);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1], (Seg{100, 110, 3, 6, 'M', 16, 0}));
}

// Soft clips widen the aligned span, hard clips do not: 3H5S10M4S2H at 40 aligns to 40-50 and
// widens to 35-54. The start stops at 0, as for 10S at position 4. When nothing is aligned, as in
// 4S3H2S, all six soft bases count both as leading and as trailing, and the H between them counts
// as neither.
TEST(ReadAlignment, ClipLengths)
{
    struct Case {
        const char* cigar;
        int pos;
        uint32_t clippedStart, clippedEnd, softLead, softTrail, hardLead, hardTrail;
    } cases[] = {
        {"10S20M", 4, 0, 24 + 0, 10, 0, 0, 0},
        {"10S20M", 40, 30, 60, 10, 0, 0, 0},
        {"3H10S20M", 40, 30, 60, 10, 0, 3, 0},
        {"3H5S10M4S2H", 40, 35, 54, 5, 4, 3, 2},
        {"10H", 40, 40, 40, 0, 0, 10, 0},
        {"4S3H2S", 40, 34, 46, 6, 6, 0, 0},
    };
    for (const Case& c : cases) {
        auto ops = parseCigar(c.cigar);
        // The sequence is made as long as the operations that consume query bases, so H adds
        // nothing and 10H gets an empty one.
        uint32_t q = 0;
        for (uint32_t op : ops)
            if (bam_op_consumes_query(bam_cigar_op(op))) q += bam_cigar_oplen(op);
        std::string seq(q, 'C');
        Rec r("r", 0, 0, c.pos, c.cigar, seq.c_str());
        BAMRead read(&r.b, nullptr, 0);
        // Starting at 99 shows that a length of zero is really written and not just left over.
        uint32_t a = 99, z = 99;
        EXPECT_EQ(read.softClippedStart(), c.clippedStart) << c.cigar;
        EXPECT_EQ(read.softClippedEnd(), c.clippedEnd) << c.cigar;
        read.getSoftClips(a, z);
        EXPECT_EQ(a, c.softLead) << c.cigar;
        EXPECT_EQ(z, c.softTrail) << c.cigar;
        read.getHardClips(a, z);
        EXPECT_EQ(a, c.hardLead) << c.cigar;
        EXPECT_EQ(z, c.hardTrail) << c.cigar;
    }
    // Indexes of the last leading and the first trailing S.
    auto ops = parseCigar("2H3S1S10M4S1H");
    // Adjacent clips of one kind add up: 3S and 1S give 4. The operations are numbered from 0 with
    // the hard clips counted, so the last leading S is number 2 and the first trailing S number 4.
    uint32_t lead = 0, trail = 0;
    int li = -1, ti = -1;
    EXPECT_TRUE(countLeadingClips(ops.data(), int(ops.size()), &lead, &trail, &li, &ti));
    EXPECT_EQ(lead, 4u);
    EXPECT_EQ(trail, 4u);
    EXPECT_EQ(li, 2);
    EXPECT_EQ(ti, 4);
    auto plain = parseCigar("10M");
    EXPECT_FALSE(countLeadingClips(plain.data(), 1, &lead, &trail, nullptr, nullptr));
}

// Counts bases in each soft clip that pass the cut-off of 20. The leading clip holds 10, 30, 30
// and the trailing one 30, 2, 40, so each gives 2; the four matched bases of quality 5 belong to
// neither.
TEST(ReadAlignment, ClipQualityCounts)
{
    const char quals[] = {10, 30, 30, 5, 5, 5, 5, 30, 2, 40};
    Rec r("r", 0, 0, 50, "3S4M3S", "ACGTACGTAC", quals);
    BAMRead read(&r.b, nullptr, 0);
    uint32_t a = 0, z = 0;
    read.clipQualCounts(a, z, 20);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(z, 2u);
    // Clips claiming more bases than stored count only the stored ones.
    const char q2[] = {30, 30};
    Rec s("s", 0, 0, 50, "5S4M", "AC", q2);
    BAMRead shortRead(&s.b, nullptr, 0);
    shortRead.clipQualCounts(a, z, 20);
    EXPECT_EQ(a, 2u);
}

TEST(ReadText, CigarFlagsAndOrder)
{
    Rec r("r", 0x63, 0, 50, "3S4M1I2D3M", "ACGTACGTACG");
    BAMRead read(&r.b, nullptr, 0);
    EXPECT_EQ(read.cigarString(), "3S4M1I2D3M");
    Rec none("n", 4, -1, -1, "", "ACGT");
    BAMRead unmapped(&none.b, nullptr, 0);
    EXPECT_EQ(unmapped.cigarString(), "");
    EXPECT_EQ(unmapped.end, 0); // pos + 1 without CIGAR
    // Cleared by hand because a read built without a read group is already marked malformed, and a
    // validity bit can lengthen the text: the zero-mapq bit below adds 11 characters to the plain
    // 12.
    read.validity = 0;
    EXPECT_EQ(read.flagString().size(), 12u);
    read.validity = BAM_VALID_ZEROMAPQ;
    EXPECT_EQ(read.flagString().size(), 23u);

    // Same contig and position for all three, so strand and then name decide the order.
    Rec a("a", 0, 0, 10, "5M", "ACGTA"), b("b", 0, 0, 10, "5M", "ACGTA"), ar("a", 16, 0, 10, "5M", "ACGTA");
    BAMRead ra(&a.b, nullptr, 0), rb(&b.b, nullptr, 0), rar(&ar.b, nullptr, 0);
    EXPECT_LT(compareReads(&ra, &rb), 0);
    EXPECT_GT(compareReads(&rar, &rb), 0); // reverse after forward, whatever the name
    EXPECT_EQ(compareReads(&ra, &ra), 0);
}

// One buffer holds the record, then the extra bytes asked for (7 here), then room for one
// character per base (6). The bases are decoded into that last part on the first getBases call,
// and later calls return the same pointer.
TEST(BAMReadTest, BufferLayoutAndLazyBases)
{
    Rec r("read1", 0, 0, 10, "6M", "ACGTNA");
    BAMRead read(&r.b, nullptr, 7);
    EXPECT_EQ(read.bam.m_data, r.b.data_len + 7 + 6);
    EXPECT_EQ(read.bases, nullptr);
    const char* b1 = read.getBases();
    EXPECT_EQ(b1, reinterpret_cast<const char*>(read.bam.data + read.bam.data_len + 7));
    EXPECT_EQ(std::string(b1, 6), "ACGTNA");
    EXPECT_EQ(read.getBases(), b1);
    EXPECT_EQ(read.filterBytes(), read.bam.data + read.bam.data_len);
    EXPECT_STREQ(read.qname, "read1");
    EXPECT_EQ(read.end, 16);
    // No read group: marked malformed.
    EXPECT_TRUE(read.validity & BAM_VALID_MALFORMED);
}

TEST(BAMReadTest, ContigLengthMarksMalformed)
{
    ReadFileHeader header(std::vector<BAMHandle*>{});
    header.contigIndex["c"] = 0;
    header.contigs.push_back(Contig{header.contigIndex.begin()->first.c_str(), 0, 100});
    ReadGroup rg;
    rg.header = &header;
    // On a contig of length 100, 10M at 90 ends exactly at 100 and is accepted; at 95 it would end
    // at 105. Both reads get a group with a header, since a missing group alone would mark them
    // malformed.
    Rec inside("a", 0, 0, 90, "10M", "ACGTACGTAC"), past("b", 0, 0, 95, "10M", "ACGTACGTAC");
    BAMRead ok(&inside.b, &rg, 0), bad(&past.b, &rg, 0);
    EXPECT_FALSE(ok.validity & BAM_VALID_MALFORMED);
    EXPECT_TRUE(bad.validity & BAM_VALID_MALFORMED);
    EXPECT_STREQ(ok.contigName(), "c");
    EXPECT_EQ(ok.mateContigName(), nullptr);
}

TEST(BAMReadTest, BaseInsertionAndDeletionQualities)
{
    Rec none("r", 0, 0, 10, "4M", "ACGT");
    BAMRead r0(&none.b, nullptr, 0);
    EXPECT_EQ(r0.getBI(), nullptr);
    EXPECT_EQ(r0.getBI(), nullptr);
    EXPECT_EQ(r0.getBD(), nullptr);

    Rec good("g", 0, 0, 10, "4M", "ACGT", nullptr, zTag("BI", "ABCD") + zTag("BD", "EFGH"));
    BAMRead r1(&good.b, nullptr, 0);
    EXPECT_EQ(std::string(r1.getBI()), "ABCD");
    EXPECT_EQ(std::string(r1.getBD()), "EFGH");
    EXPECT_EQ(r1.getBI(), r1.getBI());

    // Four bases with a BI of three and a BD of five: too short and too long are both refused, and
    // the error names the read and the tag.
    Rec shortBi("bad", 0, 0, 10, "4M", "ACGT", nullptr, zTag("BI", "ABC") + zTag("BD", "ABCDE"));
    BAMRead r2(&shortBi.b, nullptr, 0);
    try {
        r2.getBI();
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read bad has BI length not consistent with seq length\n");
    }
    try {
        r2.getBD();
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Read bad has BD length not consistent with seq length\n");
    }

    // A value of another type is no quality string, even when its bytes
    // happen to have the right length: absent, said once per read and counted.
    const std::string fourBytes = std::string("BIi") + std::string("ABC\0", 4) + "BDH" + std::string("ABCD\0", 5);
    // The i value fills four bytes and the H text has four characters, the same as the base count,
    // so a length check alone would let both through.
    Rec typed("typed", 0, 0, 10, "4M", "ACGT", nullptr, fourBytes);
    BAMRead r3(&typed.b, nullptr, 0);
    (void)bam_take_base_qual_reports();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r3.getBI(), nullptr);
        EXPECT_EQ(r3.getBD(), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read typed has a BI field of type i, not a string of base qualities; treated as absent\n"
              "Warning: read typed has a BD field of type H, not a string of base qualities; treated as absent\n");
    // Four calls made two reports, one for each tag. The count taken and dropped before the loop
    // keeps reports from earlier reads out of this number.
    EXPECT_EQ(bam_take_base_qual_reports(), 2);
}

TEST(BAMReadTest, ToBamWritesMergedTidsAndDropsPG)
{
    Rec r("r", 0x41, 3, 100, "2S8M", "ACGTACGTAC", nullptr, zTag("PG", "bwa") + zTag("XX", "y"), 3, 200, 110, 37);
    BAMRead read(&r.b, nullptr, 0);
    // The record still says contig 3. These changes touch the read's own fields, and toBam must
    // write those over the stored values: flag 0x41 with the duplicate bit 0x400 becomes 0x441.
    read.tid = 1;
    read.mtid = 1;
    read.flag |= BAM_FDUP;

    bam1_t out{};
    out.data = static_cast<uint8_t*>(std::malloc(4096));
    out.m_data = 4096;
    uint8_t* buf = out.data;
    read.toBam(&out);
    EXPECT_EQ(out.data, buf); // large enough: reused
    EXPECT_EQ(out.tid, 1);
    EXPECT_EQ(out.mtid, 1);
    EXPECT_EQ(out.flag, 0x441);
    EXPECT_EQ(out.pos, 100);
    EXPECT_EQ(out.mpos, 200);
    EXPECT_EQ(out.isize, 110);
    EXPECT_EQ(out.mapq, 37);
    EXPECT_EQ(out.bin, r.b.bin);
    EXPECT_EQ(bam_find_tag(&out, "PG"), nullptr);
    ASSERT_NE(bam_find_tag(&out, "XX"), nullptr);
    // The dropped PG field is 7 bytes: tag, type, three letters and the NUL.
    EXPECT_EQ(out.data_len, r.b.data_len - 7);
    std::free(out.data);

    // Small destination: replaced by an exact-size buffer.
    bam1_t small{};
    small.data = static_cast<uint8_t*>(std::malloc(4));
    small.m_data = 4;
    read.toBam(&small);
    // The new buffer is sized for the whole source record, PG field included, so its capacity is 7
    // bytes more than the data written.
    EXPECT_EQ(small.m_data, r.b.data_len);
    std::free(small.data);
}

TEST(BAMReadTest, BaseReadToBamAndSetCore)
{
    Rec r("frag", 0x10, 2, 100, "3M1D4M", "ACGTACG", nullptr, zTag("XX", "y"), 2, 300, 250, 20);
    BAMRead src(&r.b, nullptr, 0);
    // A new BAMRead has null bases until they are asked for, so they are decoded before the plain
    // Read below is copied from it.
    src.getBases();
    Read copy = src; // a derived read starts from the fields of another
    bam1_t out{};
    copy.toBam(&out);
    EXPECT_EQ(out.l_aux, 0);
    EXPECT_EQ(out.end, 108);
    // Name with its NUL, three CIGAR operations of 4 bytes, seven bases packed two to a byte and
    // rounded up, then seven qualities. The XX field is not carried over.
    EXPECT_EQ(out.data_len, 5 + 12 + 4 + 7);
    EXPECT_EQ(bam_compare_full(&out, &r.b, 1, nullptr, nullptr, false, 0), 0);

    Read back;
    // Set before setCore to show that the call leaves the input index alone while it fills the
    // fields from the record.
    back.inputIndex = 5;
    back.setCore(&out);
    EXPECT_EQ(back.inputIndex, 5);
    EXPECT_EQ(back.end, 108);
    EXPECT_EQ(back.bases, nullptr);
    EXPECT_EQ(back.mpos, 300);
    EXPECT_EQ(back.cigarString(), "3M1D4M");
    std::free(out.data);
}

// 5M covers 8-12, two bases in bin 0 and three in bin 1. The deletion moves the position to 16
// without counting, and the insertion neither moves nor counts. The last 5M covers 16-20, four
// more in bin 1 and one in bin 2. The value returned is the number of CIGAR operations, 4 here,
// not of bases.
TEST(ReadDepth, AlignedBasesPerBin)
{
    Rec r("r", 0, 0, 8, "5M3D2I5M", "ACGTACGTACGT");
    BinnedDepth d;
    d.binWidth = 10;
    d.bins.assign(1, std::vector<int>(3, 0));
    EXPECT_EQ(addAlignedBasesPerBin(d, &r.b), 4);
    EXPECT_EQ(d.bins[0], (std::vector<int>{2, 7, 1}));
    Rec other("o", 0, 5, 8, "5M", "ACGTA"); // contig outside the table
    EXPECT_EQ(addAlignedBasesPerBin(d, &other.b), 1);
}
