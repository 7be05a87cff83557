// Primer trimming on hand-made reads against a small random reference: the
// amplicon table and options with their messages, matching (tolerance,
// scores, pairs, the soft-clip rescue), the three clip modes, and the
// statistics of per-thread copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "algo/rewrite/TrimPrimer.h"
#include "algo/rewrite/TrimPrimerReadTransform.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/FAHandle.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

// Turns text such as "17S108M20S" into packed BAM operations, so that a test can write a CIGAR the
// way SAM shows it. Empty text gives an empty list.
std::vector<uint32_t> parseCigar(const std::string& text)
{
    std::vector<uint32_t> ops;
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        // BAM keeps the length in the upper 28 bits and the operation in the lower 4, as the index
        // of its letter in the letter table. S has index 4, so "17S" becomes 17 * 16 + 4 = 276.
        ops.push_back(uint32_t(n << 4 | uint32_t(std::strchr(BAM_CIGAR_LETTERS, *end) - BAM_CIGAR_LETTERS)));
        // strtoul leaves end on the operation letter, so the next number starts one character
        // later.
        p = end + 1;
    }
    return ops;
}

// A read on contig chr1 that the trimmer sees through ReadLite.
struct FakeRead : ReadLite {
    // The trimmer reads through the virtual methods but edits this record, which the tests pass
    // separately; both views have to be of the same read.
    bam1_t rec{};
    std::string bases_;
    std::string contig = "chr1";
    std::string mate = "chr1";

    FakeRead(int pos, const std::string& cigar, std::string seq, int flag = 0, int mpos = -1, int isize = 0,
             std::vector<uint8_t> aux = {})
        : bases_(std::move(seq))
    {
        const std::vector<uint32_t> ops = parseCigar(cigar);
        // Qualities in a BAM record are plain numbers without the offset of 33 that SAM text has,
        // so the fill character is the value 30 itself.
        const std::string qual(bases_.size(), 30);
        // The end of the alignment follows from the CIGAR: only operations that use up reference
        // count, so "5M2I138M" at 1003 ends at 1003 + 143 = 1146.
        uint32_t refLen = 0;
        for (uint32_t c : ops)
            if (bam_op_consumes_ref(bam_cigar_op(c))) refLen += bam_cigar_oplen(c);
        EXPECT_EQ(bam_build(&rec, "q1", 2, flag, 0, pos, int(pos + refLen), 60, int(ops.size()), ops.data(), 0,
                            mpos, isize, int(bases_.size()), bases_.c_str(), qual.c_str(), int(aux.size()),
                            aux.data()),
                  0);
    }
    // Releases the data block of the record; a FakeRead owns exactly one.
    ~FakeRead() override { std::free(rec.data); }

    const char* qname() override { return bam_qname(&rec); }
    const char* contigName() override { return contig.c_str(); }
    const char* mateContigName() override { return mate.c_str(); }
    // Taken from the record, so it shrinks after a hard clip, while bases() goes on returning the
    // sequence the read was built with.
    int length() override { return rec.l_qseq; }
    int flag() override { return rec.flag; }
    const char* bases() override { return bases_.c_str(); }
    int pos() override { return rec.pos; }
    int end() override { return bam_calc_end(&rec, bam_cigar(&rec)); }
    int matePos() override { return rec.mpos; }
    int insertSize() override { return rec.isize; }
    void softClips(int* leading, int* trailing) override
    {
        uint32_t l = 0, t = 0;
        countLeadingClips(bam_cigar(&rec), rec.n_cigar, &l, &t, nullptr, nullptr);
        *leading = int(l);
        *trailing = int(t);
    }

    // An unmapped read has no operations left, and "*" is how SAM writes that.
    std::string cigar() const { return rec.n_cigar ? cigarToString(rec.n_cigar, bam_cigar(&rec)) : "*"; }
};

// Sets up one contig of 3000 bases and three amplicons on it for each test. Most tests then go the
// same way: make() builds a trimmer, matchAmplicon picks an amplicon for a read, and bam1_trim
// edits the record for that amplicon.
class TrimPrimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seed is fixed and the standard defines the output of mt19937 exactly, so the
        // reference is the same in each run and on each platform.
        std::mt19937 rng(7);
        ref_.resize(3000);
        for (char& c : ref_) c = "ACGT"[rng() % 4];
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < ref_.size(); i += 60) fa += ref_.substr(i, 60) + "\n";
        writeFile(dir_.file("ref.fa"), fa);
        // The index has to describe the file just written: 3000 bases, the first one at byte 6
        // after ">chr1" and its newline, 60 bases to a line and 61 bytes with the line end.
        writeFile(dir_.file("ref.fa.fai"), "chr1\t3000\t6\t60\t61\n");
        // Opened only after both the sequence and its index are on disk.
        fa_ = std::make_unique<FAHandle>(dir_.file("ref.fa").c_str());
        // amp1 has primers [1000, 1020) and [1128, 1150); amp2 and amp3 overlap.
        writeFile(dir_.file("amp.tsv"), "chr1\t1000\t1150\tamp1\t0\t+\t1020\t1128\n"
                                        "chr1\t2000\t2150\tamp2\t0\t+\t2020\t2130\n"
                                        "chr1\t2001\t2151\tamp3\t0\t+\t2021\t2131\n");
    }

    // extra is appended to the parameter string as it is, so it has to start with a comma. parse
    // comes before init because init needs the table name that parse reads. The checks are EXPECT
    // and not ASSERT, as an ASSERT cannot return from a function with a result.
    std::unique_ptr<TrimPrimer> make(const std::string& extra = "")
    {
        auto t = std::make_unique<TrimPrimer>("TP");
        const std::string params = "amplicon_table=" + dir_.file("amp.tsv") + extra;
        EXPECT_TRUE(t->parse(params.c_str()));
        EXPECT_TRUE(t->init(fa_.get()));
        return t;
    }
    // Positions are 0-based and to is excluded, like the amplicon table, so ref(1020, 1128) is the
    // insert of amp1.
    std::string ref(int from, int to) const { return ref_.substr(size_t(from), size_t(to - from)); }

    // Members are destroyed in reverse order, so the reference handle goes before the folder that
    // holds its file.
    TempDir dir_;
    std::string ref_;
    std::unique_ptr<FAHandle> fa_;
};

} // namespace

TEST_F(TrimPrimerTest, TrimsReadsAsTheirAmpliconSays)
{
    struct Case {
        const char* name;
        const char* options;
        int pos;
        const char* cigar;
        int flag;
        int mpos, isize;
        int wantPos;         // -1: no match
        const char* wantCigar;
        int wantLength;
        int wantFlag;
    };
    // In the first case the read covers [1003, 1148) and the insert is [1020, 1128), so 17 bases
    // go on the left, 108 stay and 20 go on the right. An insertion in the primer adds its 2 bases
    // to the left clip (19), and the alignment then ends at 1146, leaving 18 on the right. With
    // the deletion at 1020 the kept part starts behind it, at 1022, with 106 bases. The paired
    // read ends at 1103, before the right primer, so only its start is clipped.
    const Case cases[] = {
        {"soft", ",clip=soft", 1003, "145M", 0, -1, 0, 1020, "17S108M20S", 145, 0},
        {"hard", ",clip=hard", 1003, "145M", 0, -1, 0, 1020, "17H108M20H", 108, 0},
        {"insertion in the primer", ",clip=soft", 1003, "5M2I138M", 0, -1, 0, 1020, "19S108M18S", 145, 0},
        {"old hard clips stay outermost", ",clip=hard", 1003, "3H145M", 0, -1, 0, 1020, "20H108M20H", 108, 0},
        {"soft after old hard clips", ",clip=soft", 1003, "3H145M2H", 0, -1, 0, 1020, "3H17S108M20S2H", 145, 0},
        {"deletion at the primer end", ",clip=soft", 1003, "17M2D126M", 0, -1, 0, 1022, "17S106M20S", 143, 0},
        // Only primer bases: nothing left aligned.
        {"unmapped", ",clip=soft,match_mode=0", 1001, "18M", 3, 1100, 0, 1001, "*", 18, 5},
        {"paired forward", ",clip=soft", 1003, "100M", 0x1 | 0x20, 1048, 145, 1020, "17S83M", 100, 0x21},
        {"beyond tolerance", ",clip=soft", 1006, "139M", 0, -1, 0, -1, "", 0, 0},
        {"secondary", ",clip=soft", 1003, "145M", 0x100, -1, 0, -1, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(c.options);
        const std::vector<uint32_t> ops = parseCigar(c.cigar);
        // The sequence must have as many bases as the CIGAR uses up. Hard clips and deletions use
        // none, so "3H145M2H" needs 145 and "17M2D126M" needs 143.
        int qlen = 0;
        for (uint32_t x : ops)
            if (bam_op_consumes_query(bam_cigar_op(x))) qlen += int(bam_cigar_oplen(x));
        FakeRead r(c.pos, c.cigar, std::string(size_t(qlen), 'A'), c.flag, c.mpos, c.isize);
        // Goes into matchAmplicon by address and from there into bam1_trim, so the two calls
        // belong together and in this order.
        int o = 0;
        const Amplicon* a = t->matchAmplicon(r, &o);
        if (c.wantPos < 0) {
            EXPECT_EQ(a, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr);
        // Ids count the table rows from 0, so this is amp1.
        EXPECT_EQ(a->id, 0);
        t->bam1_trim(a, r, &r.rec, o, t->clip);
        EXPECT_EQ(r.rec.pos, c.wantPos);
        EXPECT_EQ(r.cigar(), c.wantCigar);
        EXPECT_EQ(r.rec.l_qseq, c.wantLength);
        EXPECT_EQ(r.rec.flag, c.wantFlag);
        // The id of the matched amplicon is stored as text under the tag ZA.
        EXPECT_STREQ(bam_tag_string(bam_find_tag(&r.rec, "ZA")), "0");
        if (c.wantFlag & BAM_FUNMAP) {
            // The flag goes from 3 to 5: paired stays, the proper-pair bit is cleared and the
            // unmapped bit is set. The sequence keeps its 18 bases and the position stays, while
            // the quality drops to 0.
            EXPECT_EQ(r.rec.mapq, 0);
            // Without a CIGAR the record is binned as if it covered one base. 4681 is the first of
            // the smallest BAM bins, of 16384 bases each, and 1001 >> 14 is 0.
            EXPECT_EQ(r.rec.bin, 4681 + (c.pos >> 14));
            EXPECT_EQ(r.rec.end, c.pos + 1);
        } else {
            // Clipping moves the start and the end, and a BAM index groups records by bin, so the
            // bin has to be worked out again from the new range.
            EXPECT_EQ(r.rec.bin, bam_reg2bin(uint32_t(r.rec.pos), uint32_t(bam_calc_end(&r.rec, bam_cigar(&r.rec)))));
        }
    }
}

// This mode hides the primer from later steps by its quality alone: position and CIGAR must come
// out as they went in.
TEST_F(TrimPrimerTest, LowQualityModeMasksPrimerBases)
{
    auto t = make(",trim_base_qual=2");
    FakeRead r(1003, "145M", std::string(145, 'A'));
    int o = 0;
    const Amplicon* a = t->matchAmplicon(r, &o);
    ASSERT_NE(a, nullptr);
    t->bam1_trim(a, r, &r.rec, o, TrimPrimer::kLowBq);
    EXPECT_EQ(r.rec.pos, 1003);
    EXPECT_EQ(r.cigar(), "145M");
    const uint8_t* q = bam_qual(&r.rec);
    // The offsets are distances from the read start at 1003: the insert begins at 1020 - 1003 = 17
    // and ends at 1128 - 1003 = 125. The bases between keep their quality of 30.
    for (int i = 0; i < 145; ++i) EXPECT_EQ(q[i], i < 17 || i >= 125 ? 2 : 30) << i;
}

// The score is the distance at the start plus the distance at the end, and the smallest one wins.
// The third row of the table has id 2 and the second has id 1.
TEST_F(TrimPrimerTest, BestScoreAndToleranceEdges)
{
    auto t = make();
    // amp2 scores 2 + 1, amp3 1 + 0.
    FakeRead lower(2002, "149M", std::string(149, 'A'));
    // amp2 1 + 0 and amp3 0 + 1: the first met stays.
    FakeRead tie(2001, "149M", std::string(149, 'A'));
    int o = 0;
    // This read covers [2002, 2151), so amp3, met later but closer, has to replace amp2.
    EXPECT_EQ(t->matchAmplicon(lower, &o)->id, 2);
    // This read covers [2001, 2150) and both amplicons score 1, so an equal score must not replace
    // the earlier one.
    EXPECT_EQ(t->matchAmplicon(tie, &o)->id, 1);
    // A start-only search finds a PCR start at x - t, not at x + t.
    FakeRead any(1000, "10M", std::string(10, 'A'));
    // amp1 starts at 1000. From 995 it lies 5 bases ahead and is not found; from 1005 it lies 5
    // bases behind and is.
    EXPECT_EQ(t->findAmplicon(any, 995, 995, 1, 0), nullptr);
    EXPECT_NE(t->findAmplicon(any, 1005, 1005, 1, 0), nullptr);
}

TEST_F(TrimPrimerTest, SoftClippedPrimerIsRescued)
{
    // Aligned [1003, 1120), then 25 clipped bases: two junk bases and the
    // reference from 1120 on, so the right primer sits 10 bases into the clip.
    const std::string seq = ref(1003, 1120) + "GG" + ref(1120, 1143);
    // Runs the same read with the rescue off and on, to show that the match comes from the option
    // and not from the aligned part.
    for (int advanced : {0, 1}) {
        SCOPED_TRACE(advanced);
        auto t = make(",trim_base_qual=0,advanced_match=" + std::to_string(advanced));
        FakeRead r(1003, "117M25S", seq);
        int o = 0;
        const Amplicon* a = t->matchAmplicon(r, &o);
        // Without the rescue the right end counts as 1120, which is 30 bases short of the PCR end
        // at 1150.
        if (!advanced) {
            EXPECT_EQ(a, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr);
        t->bam1_trim(a, r, &r.rec, o, TrimPrimer::kLowBq);
        // The right bound is the alignment end plus the primer's offset in
        // the clip (1130), not the insert end (1128).
        const uint8_t* q = bam_qual(&r.rec);
        // Other bases have quality 30 and trim_base_qual is 0 here, so counting zeros counts the
        // masked bases.
        int masked = 0;
        for (int i = 0; i < 142; ++i) masked += q[i] == 0;
        // On the left 1020 - 1003 = 17. On the right the bound 1130 is read offset 1130 - 1003 =
        // 127, which leaves 142 - 127 = 15 bases. With 1128 as the bound it would be 17.
        EXPECT_EQ(masked, 17 + 15);
    }
}

// Tags with one value per base have to be cut together with the sequence; otherwise their values
// would belong to the wrong bases after a hard clip.
TEST_F(TrimPrimerTest, TagsAndPerBaseFields)
{
    std::string values(145, '@');
    // The values run through 90 different printable characters from '!' to 'z', so a cut that is
    // off by one base gives a different string.
    for (int i = 0; i < 145; ++i) values[size_t(i)] = char('!' + i % 90);
    // One per-base string field, then NM.
    auto fields = [](const char* tag, const std::string& v) {
        // The raw layout of BAM tags: two letters, a type, the value. Z is text ended by a zero
        // byte and c is one signed byte. The zero byte is added as a string of length 1, because
        // inside a literal it would end the text early.
        const std::string field = tag + std::string("Z") + v + std::string(1, '\0') + "NMc" + std::string(1, '\3');
        return std::vector<uint8_t>(field.begin(), field.end());
    };
    for (const char* tag : {"BI", "BD", "OQ"}) {
        SCOPED_TRACE(tag);
        auto t = make(",clip=hard");
        FakeRead r(1003, "145M", std::string(145, 'A'), 0, -1, 0, fields(tag, values));
        int o = 0;
        const Amplicon* a = t->matchAmplicon(r, &o);
        ASSERT_NE(a, nullptr);
        t->bam1_trim(a, r, &r.rec, o, TrimPrimer::kHard);
        // 17 values are dropped in front and 108 kept, the same cut as for the bases.
        EXPECT_EQ(bam_tag_string(bam_find_tag(&r.rec, tag)), values.substr(17, 108));
        // NM counted again over the 108 bases left, not the old 3.
        const std::string kept = ref(1020, 1128);
        ASSERT_NE(bam_find_tag(&r.rec, "NM"), nullptr);
        // The read consists of A's only, so its mismatches are the reference bases in the insert
        // that are not A.
        EXPECT_EQ(bam_tag_int(bam_find_tag(&r.rec, "NM")), int(kept.size()) - std::count(kept.begin(), kept.end(), 'A'));
        // Trimming again keeps one amplicon tag.
        t->bam1_trim(a, r, &r.rec, o, TrimPrimer::kHard);
        // The record has now been trimmed twice. Looking a tag up by name would find only the
        // first, so the fields are listed and counted to show that ZA was replaced and not added
        // again.
        std::vector<uint8_t*> all;
        bam_list_tags(&r.rec, all);
        int za = 0;
        for (uint8_t* f : all) za += f[0] == 'Z' && f[1] == 'A';
        EXPECT_EQ(za, 1);

        // A field that does not have one value per base is an error, never
        // a cut out of bounds.
        FakeRead shortField(1003, "145M", std::string(145, 'A'), 0, -1, 0, fields(tag, values.substr(0, 100)));
        // FAIL is reached only if no exception comes. The message has to name the read, the tag
        // and both lengths, so that the bad record can be found in a large file.
        try {
            t->bam1_trim(a, shortField, &shortField.rec, o, TrimPrimer::kHard);
            FAIL() << "short field accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Read q1 has a " + std::string(tag) +
                                                 " tag of 100 values for its 145 bases"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(TrimPrimerTest, AmpliconTableMessages)
{
    struct Case {
        const char* name;
        std::string table;
        std::string err; // empty: loads
        size_t count;
    };
    std::string twelve;
    // The insert start 90 lies before the PCR start 100, so each of the 12 rows is wrong, but only
    // the first ten are reported.
    for (int i = 0; i < 12; ++i) twelve += "chr1\t100\t200\ta" + std::to_string(i) + "\t0\t+\t90\t150\n";
    std::string tenMessages;
    for (int i = 1; i <= 10; ++i) tenMessages += "insert start < PCR start at line " + std::to_string(i) + "\n";
    // Line numbers count skipped lines too. Columns may be separated by spaces, even several, as
    // well as by tabs, while two tabs in a row make an empty field, which is an error. Rows are
    // duplicates when their PCR start and end agree, even if name and insert differ. One bad row
    // can give several messages, as the last case shows.
    const Case cases[] = {
        {"comments", "track x\n# c\n\nchr1 100  200 a 0 + 110 190\nchr1\t300\t400\tb\t0\t+\t310\t390\n", "", 2},
        {"nine fields", "chr1\t1\t9\ta\t0\t+\t2\t8\nchr1\t1\t9\ta\t0\t+\t2\t8\tx\n", "Failed to parse line 2\n", 0},
        {"empty field", "chr1\t1\t9\t\t0\t+\t2\t8\n", "Failed to parse line 1\n", 0},
        {"insert before primer", "chr1\t100\t200\ta\t0\t+\t90\t150\n", "insert start < PCR start at line 1\n", 0},
        {"ten errors at most", twelve, tenMessages, 0},
        {"duplicate", "chr1\t1\t9\ta\t0\t+\t2\t8\nchr1\t1\t9\tb\t0\t+\t3\t7\n", "Duplictated amplicon at line 2\n", 0},
        {"bad numbers", "chr1\tx\t9\ta\t0\t+\t-2\t8\n",
         "Invalid PCR start value x at line 1\nInvalid insert start value -2 at line 1\n"
         "insert end < insert start at line 1\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_.file("t.tsv"), c.table);
        TrimPrimer t("TP");
        // Sets the file name directly and calls only the loader, so there is no check against a
        // reference here and standard error holds nothing but the loader's messages.
        t.amplicon_table = dir_.file("t.tsv");
        testing::internal::CaptureStderr();
        const bool ok = t.loadAmpliconTable();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(ok, c.err.empty());
        if (ok) {
            ASSERT_EQ(t.amplicons().size(), c.count);
            // Ids are handed out in table order without gaps, which lets them serve as an index
            // into the list.
            for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(t.amplicons()[i].id, int64_t(i));
            EXPECT_EQ(t.amplicons()[0].line, 4);
        }
    }
}

TEST_F(TrimPrimerTest, InitAndOptionMessages)
{
    struct Case {
        std::string params;
        std::string table; // written when not empty, and init is run
        std::string err;
        bool ok;
    };
    const std::string tsv = dir_.file("amp.tsv");
    // Range errors and unreadable numbers have different messages, and trailing characters such as
    // "5x" make a number unreadable. One run can report more than one problem, as with colour. The
    // table is 0-based and messages are 1-based, so the row from 2900 to 3001 is shown as
    // 2901-3001, one base past the 3000 of the contig.
    const Case cases[] = {
        {"align_tol=200,amplicon_table=" + tsv, "", "TP: align_tol val 200 is out of range [0, 100]\n", false},
        {"align_tol=abc,amplicon_table=" + tsv, "", "TP: Invalid align_tol value abc\n", false},
        {"align_tol=5x,amplicon_table=" + tsv, "", "TP: Invalid align_tol value 5x\n", false},
        {"trim_base_qual=5x,amplicon_table=" + tsv, "", "TP: Invalid trim_base_qual value 5x\n", false},
        {"clip=none,amplicon_table=" + tsv, "", "TP: Unknown clip value none\n", false},
        {"amplicon_tag=XYZ,amplicon_table=" + tsv, "", "Invalid amplicon_tag 'XYZ': 2 bytes exact\n", false},
        {"trim_base_qual=256,amplicon_table=" + tsv, "", "TP: trim_base_qual val 256 is out of range [0, 255]\n",
         false},
        {"colour=1", "", "TP: Unknown option colour\nTP: requires amplicon_table\n", false},
        {"amplicon_table=" + dir_.file("past.tsv"), "chr1\t2900\t3001\ta\t0\t+\t2910\t2990\n",
         "TP: amplicon chr1:2901-3001 at line 1 of " + dir_.file("past.tsv") +
             " ends past contig chr1 of 3000 bases\n",
         false},
        {"amplicon_table=" + dir_.file("other.tsv"), "chr2\t1\t9\ta\t0\t+\t2\t8\n",
         "TP: contig chr2 in the amplicon table don't match the reference", false},
        {"amplicon_table=" + dir_.file("none.tsv"), "",
         "Failed to open file " + dir_.file("none.tsv") + ": No such file or directory\nTP: failed to load "
         "amplicon_table " + dir_.file("none.tsv") + "\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        if (!c.table.empty()) {
            // Takes the path from behind the first '=', so a case that brings its own table must
            // have amplicon_table as its only parameter.
            const std::string path = c.params.substr(c.params.find('=') + 1);
            writeFile(path, c.table);
        }
        TrimPrimer t("TP");
        testing::internal::CaptureStderr();
        bool ok = t.parse(c.params.c_str());
        // init runs only after a successful parse; the captured text therefore holds the messages
        // of the stage that failed.
        if (ok) ok = t.init(fa_.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(ok, c.ok);
    }
}

// parse already tries whether the report can be written, so that a bad path fails at the start and
// not after a long run. The trial must leave no trace on disk.
TEST_F(TrimPrimerTest, MetricsCheckKeepsAnExistingFile)
{
    const std::string m = dir_.file("m.txt");
    writeFile(m, "earlier run\n");
    TrimPrimer t("TP");
    // The table name x does not exist, but parse does not open it.
    EXPECT_TRUE(t.parse(("calc_stat=0,metrics=" + m + ",amplicon_table=x").c_str()));
    // A metrics file needs the counts, so it switches the statistics on even though calc_stat=0
    // was given.
    EXPECT_EQ(t.calc_stat, 1);
    EXPECT_EQ(testutil::readFile(m), "earlier run\n");
    // A new path is tried and left absent.
    TrimPrimer u("TP");
    EXPECT_TRUE(u.parse(("metrics=" + dir_.file("new.txt") + ",amplicon_table=x").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("new.txt")));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(u.parse("metrics=/nonexistent/dir/m.txt"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file /nonexistent/dir/m.txt: "),
              std::string::npos);
}

// Threads work on clones of one filter, and the counts of the clones must add up in the parent's
// report: 4 threads with 10 matching reads each give 40.
TEST_F(TrimPrimerTest, CopiesAddTheirCountsToTheReport)
{
    const std::string m = dir_.file("m.txt");
    TrimPrimerReadTransform parent;
    parent.label = "TP";
    ASSERT_TRUE(parent.parse(("amplicon_table=" + dir_.file("amp.tsv") + ",metrics=" + m).c_str()));
    // Comes before the threads start, because the clones are used without an init of their own.
    ASSERT_TRUE(parent.init(nullptr, fa_.get(), nullptr));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&parent] {
            // The clone lives until the end of the thread function, so it is gone before the
            // parent reports.
            std::unique_ptr<ReadFilter> copy(parent.clone(nullptr));
            TrimPrimer& t = static_cast<TrimPrimerReadTransform&>(*copy).trimmer();
            for (int i = 0; i < 10; ++i) {
                // Covers [1003, 1148), within tolerance of both ends of amp1, so it counts under
                // match_both_ends. It goes straight to the trimmer and not through filter.
                FakeRead r(1003, "145M", std::string(145, 'A'));
                int o = 0;
                EXPECT_NE(t.matchAmplicon(r, &o), nullptr);
            }
            // Unmapped reads are skipped and, through the filter, unmatched.
            bam1_t b{};
            EXPECT_EQ(bam_build(&b, "u", 1, BAM_FUNMAP, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 4, "ACGT", nullptr, 0,
                                nullptr),
                      0);
            BAMRead unmapped(&b, nullptr, 0);
            std::free(b.data);
            // A null result means that the read is dropped, which is the default for a read
            // without an amplicon. The call adds one to both unmatched and skipped, hence 4 of
            // each.
            EXPECT_EQ(copy->filter(&unmapped), nullptr);
        });
    // finish may only run once the clones have stopped counting, so the join has to come first.
    for (auto& th : threads) th.join();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(parent.finish());
    const std::string summary = testing::internal::GetCapturedStderr();
    EXPECT_EQ(summary, "Amplicon stat:\ntotal_matched : 40\nmatch_start : 0\nmatch_end : 0\nmatch_both_ends : 40\n"
                       "unmatched : 4\nskipped : 4\ncross_matched : 0\n");
    const std::string report = testutil::readFile(m);
    // The file starts with the very text printed to standard error; the tables for single
    // amplicons follow it.
    EXPECT_EQ(report.substr(0, summary.size()), summary);
    const std::string rule(67, '-');
    // Starts are written 1-based and ends unchanged, so the half-open range [1000, 1150) of the
    // table appears as 1001 1150. Amplicons without a match get a row of zeros.
    EXPECT_EQ(report.substr(summary.size()),
              rule + "\nid total_matches match_start match_end match_both chr pcr_start pcr_end insert_start "
                     "insert_end\n0 40 0 0 40 chr1 1001 1150 1021 1128\n1 0 0 0 0 chr1 2001 2150 2021 2130\n"
                     "2 0 0 0 0 chr1 2002 2151 2022 2131\n" +
                  rule + "\ncross matched:\namp1 amp2 matches\n");

    // The unmatched read passes with discard_unmatched=0.
    TrimPrimerReadTransform keep;
    keep.label = "TP";
    ASSERT_TRUE(keep.parse(("discard_unmatched=0,calc_stat=0,amplicon_table=" + dir_.file("amp.tsv")).c_str()));
    ASSERT_TRUE(keep.init(nullptr, fa_.get(), nullptr));
    bam1_t b{};
    ASSERT_EQ(bam_build(&b, "u", 1, BAM_FUNMAP, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr), 0);
    BAMRead unmapped(&b, nullptr, 0);
    std::free(b.data);
    // The same pointer comes back: the read is passed on as it is and not replaced.
    EXPECT_EQ(keep.filter(&unmapped), &unmapped);

    // A report that cannot be written fails the run.
    TrimPrimerReadTransform full;
    full.label = "TP";
    // Opening /dev/full works and parse accepts it. Writing to it fails for lack of space, and
    // with buffered output that error only shows when the file is flushed and closed.
    ASSERT_TRUE(full.parse(("metrics=/dev/full,amplicon_table=" + dir_.file("amp.tsv")).c_str()));
    ASSERT_TRUE(full.init(nullptr, fa_.get(), nullptr));
    testing::internal::CaptureStderr();
    // The result of closing has to reach the caller, or a cut-off report would pass for a complete
    // one.
    EXPECT_FALSE(full.finish());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to close file /dev/full: No space left on device"),
              std::string::npos);
}

TEST(TrimPrimerReadTransform, RegisteredHiddenWithItsHelp)
{
    ReadFilterBuilder* b = findReadFilterBuilder("TrimPrimerReadTransform");
    ASSERT_NE(b, nullptr);
    // The filter can be found by its name but is kept out of the printed list of filters.
    EXPECT_FALSE(b->listed());
    testing::internal::CaptureStderr();
    b->help("TrimPrimerReadTransform");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TrimPrimerReadTransform option:\n\n  --read_filter TrimPrimerReadTransform,amplicon_table=STRING,"
              "trim_base_qual=INT,align_tol=INT\n\n");
    // Without parameters it is built (the table is asked for by init).
    std::unique_ptr<ReadFilter> f = b->create("TrimPrimerReadTransform", nullptr);
    ASSERT_NE(f, nullptr);
    // Cloning has to work before init as well, and the copy keeps the label, which begins the
    // messages.
    std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
    EXPECT_EQ(copy->label, "TrimPrimerReadTransform");
    testing::internal::CaptureStderr();
    // Neither a reference nor a table is given; the reference is checked first, so only its
    // message appears.
    EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TrimPrimerReadTransform: requires reference\n");
}

// A read that fits an amplicon at one end only has to be counted under the right end, also when
// that end is the mate's.
TEST_F(TrimPrimerTest, OneEndMatchesCountedByTheEndThatMatched)
{
    struct Case {
        const char* name;
        int pos;
        const char* cigar;
        int flag, mpos, isize;
        int start, end; // match_start, match_end of amp1
    };
    // amp1 spans [1000, 1150). The unpaired reads touch one of its ends with their own start or
    // end. Both paired reads cover [1040, 1140), 40 and 10 bases away from the PCR ends, so the
    // fragment decides: forward it reaches 1040 + 110 = 1150, the PCR end, and in reverse it
    // starts at the mate's 1000, the PCR start.
    const Case cases[] = {
        // Unpaired, its own end at the PCR end.
        {"unpaired end", 1050, "100M", 0, -1, 0, 0, 1},
        {"unpaired start", 1000, "100M", 0, -1, 0, 1, 0},
        // Paired, only the mate's end matches: the fragment's far end.
        {"forward, mate end", 1040, "100M", 0x1 | 0x20, 1050, 110, 0, 1},
        {"reverse, mate start", 1040, "100M", 0x1 | 0x10, 1000, -140, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // match_mode=0 accepts a match at one end, which these reads need.
        auto t = make(",match_mode=0");
        FakeRead r(c.pos, c.cigar, std::string(100, 'A'), c.flag, c.mpos, c.isize);
        int o = 0;
        EXPECT_NE(t->matchAmplicon(r, &o), nullptr);
        // The counters are indexed by amplicon id, so this is amp1. The trimmer is new for each
        // case, so the counts start at zero.
        const AmpliconStats::Counts& n = t->statistics().counters[0];
        EXPECT_EQ(n.total_matches, 1);
        EXPECT_EQ(n.match_start, c.start);
        EXPECT_EQ(n.match_end, c.end);
    }
}

TEST_F(TrimPrimerTest, TrimmedReadsCountNmAndMdForWhatStaysAligned)
{
    // A mismatch in the primer at 1008 and one in the insert at 1053.
    const auto mutate = [this](std::string s, int from, std::initializer_list<int> at) {
        // Puts in C where the reference has A, and A elsewhere, so the new base differs from the
        // reference whatever the random sequence holds. p is a contig position and from the
        // position of the first base of s.
        for (int p : at) s[size_t(p - from)] = ref_[size_t(p)] == 'A' ? 'C' : 'A';
        return s;
    };
    // 1008 lies in the left primer and is clipped away, 1053 lies in the insert, so one of the two
    // mismatches must be left in NM.
    const std::string twoMismatches = mutate(ref(1003, 1148), 1003, {1008, 1053});
    // Leaves out reference bases 1063 and 1064, to go with the CIGAR 60M2D83M: 60 + 83 = 143
    // bases.
    const std::string deletion = ref(1003, 1063) + ref(1065, 1148);
    // MD counts from the new start 1020: 1053 - 1020 = 33 matches, the reference base at the
    // mismatch, then 1128 - 1054 = 74 matches, in all 108 bases.
    const std::string oneMismatch = "33" + ref(1053, 1054) + "74";
    // The stale fields of the untrimmed read.
    const std::string stale = std::string("NMc") + '\7' + "MDZ145" + '\0';
    struct Case {
        const char* name;
        const char* options;
        int pos;
        const char* cigar;
        std::string seq;
        int wantNm; // -1: neither NM nor MD
        std::string wantMd;
    };
    // In the deletion case MD has 1063 - 1020 = 43 matches, the two deleted bases after '^' and
    // 1128 - 1065 = 63 matches, and the 2 deleted bases count in NM. The read of 200 bases ends at
    // 1203, past the PCR end at 1150; there both tags have to go, since keeping the old values
    // would describe an alignment that no longer exists.
    const Case cases[] = {
        {"soft", ",clip=soft", 1003, "145M", twoMismatches, 1, oneMismatch},
        {"hard", ",clip=hard", 1003, "145M", twoMismatches, 1, oneMismatch},
        {"deletion kept", ",clip=soft", 1003, "60M2D83M", deletion, 2, "43^" + ref(1063, 1065) + "63"},
        // Trimmed at its start only, it still reaches past the amplicon.
        {"past the amplicon", ",clip=soft,match_mode=0,trim_mode=0", 1003, "200M", ref(1003, 1203), -1, ""},
        // The alignment does not change: the fields stay as they were.
        {"low_bq", "", 1003, "145M", twoMismatches, 7, "145"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = make(c.options);
        FakeRead r(c.pos, c.cigar, c.seq, 0, -1, 0, std::vector<uint8_t>(stale.begin(), stale.end()));
        int o = 0;
        const Amplicon* a = t->matchAmplicon(r, &o);
        ASSERT_NE(a, nullptr);
        // The last case sets no clip option, which leaves clip negative, so the test picks the
        // masking mode itself.
        t->bam1_trim(a, r, &r.rec, o, t->clip < 0 ? TrimPrimer::kLowBq : t->clip);
        const uint8_t* nm = bam_find_tag(&r.rec, "NM");
        const uint8_t* md = bam_find_tag(&r.rec, "MD");
        if (c.wantNm < 0) {
            EXPECT_EQ(nm, nullptr);
            EXPECT_EQ(md, nullptr);
            continue;
        }
        // Reports the failure and moves on to the next case, because the checks below read through
        // both pointers.
        if (!nm || !md) {
            ADD_FAILURE() << "NM or MD missing";
            continue;
        }
        EXPECT_EQ(bam_tag_int(nm), c.wantNm);
        EXPECT_EQ(bam_tag_string(md), c.wantMd);
    }
}
