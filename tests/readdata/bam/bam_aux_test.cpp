// Aux fields, record ordering and the text dump.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"

namespace {

// Checks the BAM aux-field, record-comparison, text-dump and NM/MD functions on small records
// built in memory, with no file involved. A fixture owns one record at tid 0, position 100, all
// bases C and all qualities 30, and its chained setters append tags in call order. Tests then look
// fields up, edit or compare them, and mostly judge the result by a one-line rendering of the tags
// or by raw aux bytes. Several tests keep changing one record step by step, so the order of their
// statements matters.
struct Rec {
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    explicit Rec(int lqseq = 4, const char* name = "q", int flag = 0, int mapq = 60)
    {
        // Qualities are raw values, not text: 30 prints as '?' (33 + 30 = 63) in the dump tests.
        std::string seq(size_t(lqseq), 'C'), qual(size_t(lqseq), 30);
        uint32_t cig = bam_cigar_gen(uint32_t(lqseq), BAM_CMATCH);
        // A length of 0 gives a record with neither CIGAR nor bases, because the operation count
        // drops to 0 with it. EXPECT is used since gtest's fatal ASSERT macros cannot be used in a
        // constructor.
        EXPECT_EQ(bam_build(b, name, int(std::strlen(name)), flag, 0, 100, 100 + lqseq, mapq, lqseq ? 1 : 0, &cig, 0,
                            300, 250, lqseq, seq.c_str(), qual.c_str(), 0, nullptr),
                  0);
    }
    ~Rec() { bam_destroy(b); }
    Rec& i(const char* tag, int32_t v) { return put(tag, 'i', &v, 4); }
    Rec& C(const char* tag, uint8_t v) { return put(tag, 'C', &v, 1); }
    Rec& f(const char* tag, float v) { return put(tag, 'f', &v, 4); }
    Rec& d(const char* tag, double v) { return put(tag, 'd', &v, 8); }
    Rec& A(const char* tag, char v) { return put(tag, 'A', &v, 1); }
    // The length includes the closing NUL, which is what ends a Z value inside the record: "grp1"
    // is stored as 5 bytes.
    Rec& Z(const char* tag, const char* s) { return put(tag, 'Z', s, int(std::strlen(s) + 1)); }
    // Appends an int16 array whose stored count may be made to disagree with its elements. A count
    // of -1 means "use the real size", so a test wanting a negative count on disk has to pass -2
    // or lower.
    Rec& Bs(const char* tag, std::vector<int16_t> v, int32_t count = -1)
    {
        // The layout of a B value is subtype byte, 4-byte count, then elements. {1, 2, 3} becomes
        // 1 + 4 + 6 = 11 bytes.
        std::vector<uint8_t> buf = {'s'};
        int32_t n = count >= 0 || count < -1 ? count : int32_t(v.size());
        buf.insert(buf.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
        buf.insert(buf.end(), reinterpret_cast<uint8_t*>(v.data()), reinterpret_cast<uint8_t*>(v.data() + v.size()));
        return put(tag, 'B', buf.data(), int(buf.size()));
    }
    Rec& put(const char* tag, char type, const void* v, int len)
    {
        bam_append_tag(b, tag, type, len, static_cast<const uint8_t*>(v));
        return *this;
    }
    // Returns a copy, so a snapshot taken before an edit can still be compared with the bytes
    // after it.
    std::vector<uint8_t> aux() const { return {bam_aux(b), bam_aux(b) + b->l_aux}; }
    std::string tags() const
    {
        std::vector<uint8_t*> fields;
        bam_list_tags(b, fields);
        std::string s;
        for (const uint8_t* f : fields) {
            char buf[256];
            bam_format_tag(buf, sizeof buf, f);
            s += std::string(s.empty() ? "" : " ") + buf;
        }
        return s;
    }
};

} // namespace

TEST(BamAux, FindSkipsEveryValueKind)
{
    Rec none;
    EXPECT_EQ(bam_find_tag(none.b, "NM"), nullptr);
    Rec r;
    // NM sits behind a string, a double and an array, so finding it requires the right size for
    // each of them; one wrong step would land in the middle of a value.
    r.Z("RG", "grp1").d("XD", 2.5).Bs("XB", {1, 2, 3}).i("NM", 7).A("XA", 'c').f("XF", 1.5f);
    ASSERT_NE(bam_find_tag(r.b, "NM"), nullptr);
    EXPECT_EQ(bam_tag_int(bam_find_tag(r.b, "NM")), 7);
    EXPECT_DOUBLE_EQ(bam_tag_double(bam_find_tag(r.b, "XD")), 2.5);
    EXPECT_STREQ(bam_tag_string(bam_find_tag(r.b, "RG")), "grp1");
    EXPECT_EQ(bam_tag_char(bam_find_tag(r.b, "XA")), 'c');
    EXPECT_FLOAT_EQ(bam_tag_float(bam_find_tag(r.b, "XF")), 1.5f);
    // A lookup returns a pointer to the type byte, so stepping back 2 reaches the start of the
    // field. The size is 3 for tag and type, 1 for the subtype, 4 for the count and 6 for three
    // int16 values: 14.
    EXPECT_EQ(bam_aux_field_size(bam_find_tag(r.b, "XB") - 2, r.b->data + r.b->data_len), 3 + 1 + 4 + 6);
    EXPECT_EQ(r.tags(), "RG:Z:grp1 XD:d:2.500000 XB:B:- NM:i:7 XA:A:c XF:f:1.500000");
    EXPECT_EQ(bam_tag_int(nullptr), 0);
    EXPECT_EQ(bam_tag_string(bam_find_tag(r.b, "NM")), nullptr);
}

// A negative array count or a value running past the record ends the walk.
TEST(BamAux, MalformedFieldsEndTheWalk)
{
    Rec r;
    // With a count of -2 the end of XB cannot be worked out, so AS behind it is unreachable
    // although it is well formed. NM comes earlier and is still found.
    r.i("NM", 1).Bs("XB", {1, 2}, -2).i("AS", 9);
    EXPECT_NE(bam_find_tag(r.b, "NM"), nullptr);
    EXPECT_EQ(bam_find_tag(r.b, "AS"), nullptr);
    EXPECT_EQ(bam_find_tag(r.b, "XB"), nullptr);
    EXPECT_EQ(r.tags(), "NM:i:1");

    Rec big;
    // One million int16 values would need 2,000,000 bytes, far beyond the end of this record.
    big.i("NM", 1).Bs("XB", {1, 2}, 1000000).i("AS", 9);
    EXPECT_EQ(bam_find_tag(big.b, "AS"), nullptr);

    Rec cut;
    cut.i("NM", 1);
    // A string without its NUL before the end of the record.
    bam_append_tag(cut.b, "RG", 'Z', 2, reinterpret_cast<const uint8_t*>("ab"));
    EXPECT_EQ(bam_find_tag(cut.b, "RG"), nullptr);
    EXPECT_EQ(cut.tags(), "NM:i:1");
}

TEST(BamAux, UpdateAndDelete)
{
    Rec r;
    r.Z("RG", "g").i("NM", 300).Z("XZ", "tail");
    const int len = r.b->data_len, laux = r.b->l_aux;
    uint8_t one = 5;
    bam_update_tag(r.b, "NM", 'C', 1, &one);
    // NM shrinks from a 4-byte 'i' to a 1-byte 'C', so both lengths fall by 3 and XZ has to move
    // down to close the gap. Updating RG below tests the opposite move, growing its value from 2
    // to 12 bytes.
    EXPECT_EQ(r.b->data_len, len - 3);
    EXPECT_EQ(r.b->l_aux, laux - 3);
    EXPECT_EQ(r.tags(), "RG:Z:g NM:i:5 XZ:Z:tail");

    bam_update_tag(r.b, "RG", 'Z', 12, reinterpret_cast<const uint8_t*>("longer-name"));
    EXPECT_EQ(r.tags(), "RG:Z:longer-name NM:i:5 XZ:Z:tail");
    bam_update_tag(r.b, "AS", 'C', 1, &one); // absent: appended
    EXPECT_EQ(r.tags(), "RG:Z:longer-name NM:i:5 XZ:Z:tail AS:i:5");

    auto before = r.aux();
    bam_delete_tag(r.b, bam_find_tag(r.b, "AS"));
    auto after = r.aux();
    // AS was the last field and takes 2 + 1 + 1 = 4 bytes, so what remains must be an exact prefix
    // of the earlier bytes.
    ASSERT_EQ(after.size(), before.size() - 4);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));
    r.Z("PG", "prog");
    bam_remove_pg_tag(r.b);
    EXPECT_EQ(r.tags(), "RG:Z:longer-name NM:i:5 XZ:Z:tail");
    bam_remove_pg_tag(r.b);
    EXPECT_EQ(r.tags(), "RG:Z:longer-name NM:i:5 XZ:Z:tail");
}

TEST(BamAux, StripBiBd)
{
    Rec r;
    r.Z("BI", "ABCDE").i("NM", 2).Z("BD", "AB");
    auto aux = r.aux();
    int n = -1;
    // The last two arguments are the numbers of qualities cut from the front and from the back.
    // Cutting 2 and 0 turns "ABCDE" into "CDE" and "AB" into an empty string, whose field stays. A
    // changed result comes in a new buffer that the caller frees.
    uint8_t* out = bam_strip_bi_bd(aux.data(), int(aux.size()), &n, 2, 0);
    ASSERT_NE(out, aux.data());
    Rec expected;
    expected.Z("BI", "CDE").i("NM", 2).Z("BD", "");
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected.aux());
    free(out);

    Rec plain;
    plain.i("NM", 2);
    auto paux = plain.aux();
    n = -1;
    // With nothing to cut, the input pointer itself comes back and n is left alone. A caller must
    // compare pointers before freeing the result or reading n.
    EXPECT_EQ(bam_strip_bi_bd(paux.data(), int(paux.size()), &n, 1, 1), paux.data());
    EXPECT_EQ(n, -1);

    // A BI/BD of another type holds no qualities to cut: it is kept as it is.
    Rec other;
    other.i("BI", 3).Z("BD", "ABC");
    auto oaux = other.aux();
    out = bam_strip_bi_bd(oaux.data(), int(oaux.size()), &n, 1, 1);
    Rec cut;
    cut.i("BI", 3).Z("BD", "B");
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), cut.aux());
    free(out);
    Rec onlyOther;
    onlyOther.i("BD", 3);
    auto naux = onlyOther.aux();
    n = -1;
    EXPECT_EQ(bam_strip_bi_bd(naux.data(), int(naux.size()), &n, 1, 1), naux.data());
    EXPECT_EQ(n, -1);
}

// BI/BD of another type than a string are no base qualities: a lookup
// finds none and says so, counted; a writer of its own strings drops them.
TEST(BamAux, BaseQualityFieldsOfOtherTypesCountAsAbsent)
{
    (void)bam_take_base_qual_reports();
    Rec r(4, "typed");
    r.C("BD", 7).Z("XX", "keep").i("BI", 3);
    testing::internal::CaptureStderr();
    // With the last argument false the lookup is silent and is not counted either.
    EXPECT_EQ(bam_find_base_quals(r.b, "BI", false), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(bam_take_base_qual_reports(), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(bam_find_base_quals(r.b, "BI", true), nullptr);
    uint8_t *bi = nullptr, *bd = nullptr;
    // Claiming reports BI and then BD, whatever their order in the record, and removes both
    // wrongly typed fields. With the lookup before it that makes three reports.
    bam_claim_base_quals(r.b, &bi, &bd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read typed has a BI field of type i, not a string of base qualities; treated as absent\n"
              "Warning: read typed has a BI field of type i, not a string of base qualities; treated as absent\n"
              "Warning: read typed has a BD field of type C, not a string of base qualities; treated as absent\n");
    EXPECT_EQ(bam_take_base_qual_reports(), 3);
    EXPECT_EQ(bi, nullptr);
    EXPECT_EQ(bd, nullptr);
    EXPECT_EQ(r.tags(), "XX:Z:keep");

    // Strings are found, and claimed in place.
    r.Z("BI", "ABCD").Z("BD", "EFGH");
    const uint8_t* found = bam_find_base_quals(r.b, "BD", true);
    ASSERT_NE(found, nullptr);
    bam_claim_base_quals(r.b, &bi, &bd);
    EXPECT_EQ(bd, found);
    // Claimed pointers address the type byte, so the qualities start one byte further on.
    EXPECT_STREQ(reinterpret_cast<const char*>(bi + 1), "ABCD");
    EXPECT_EQ(bam_take_base_qual_reports(), 0);

    // Past the first ten, reads are counted without a line each.
    Rec array(4, "many");
    array.Z("BI", "x");
    testing::internal::CaptureStderr();
    // A record with no BD at all is no cause for a warning; just a BD of the wrong type is.
    for (int i = 0; i < 12; ++i) (void)bam_find_base_quals(array.b, "BD", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    array.i("BD", 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 12; ++i) (void)bam_find_base_quals(array.b, "BD", true);
    const std::string log = testing::internal::GetCapturedStderr();
    // This test already printed three warnings, yet ten more lines appear: taking the reports
    // restarts the allowance as well as the count.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10);
    EXPECT_EQ(bam_take_base_qual_reports(), 12);
}

TEST(BamAux, CompareTag)
{
    Rec r;
    r.f("F1", 1.5f).f("F2", 2.5f).i("I3", 3).C("C5", 5).Z("ZZ", "x").A("AA", 'a');
    auto t = [&](const char* tag) { return bam_find_tag(r.b, tag); };
    EXPECT_EQ(bam_compare_tag(t("F1"), t("F2")), 0);
    // Integers compare by value whatever their stored width: 3 as 'i' against 5 as 'C' gives 3 - 5
    // = -2.
    EXPECT_EQ(bam_compare_tag(t("I3"), t("C5")), -2);
    EXPECT_EQ(bam_compare_tag(t("I3"), t("ZZ")), -4);
    EXPECT_EQ(bam_compare_tag(nullptr, nullptr), 0);
    // A missing tag orders before a present one, and two missing tags are equal.
    EXPECT_EQ(bam_compare_tag(t("I3"), nullptr), 1);
    EXPECT_EQ(bam_compare_tag(nullptr, t("I3")), -1);
}

// The two records are kept equal except for one property at a time, so each result can be put down
// to that property. This is why mapq, tid and the strand flag are restored before the next check.
TEST(BamAux, CompareRecords)
{
    Rec a(4, "q", 0x40, 30), b(4, "q", 0x80, 40);
    // Flags differ only in masked bits: step 5 passes, mapq decides.
    EXPECT_EQ(bam_compare(a.b, b.b, false, 0xC0), -10);
    EXPECT_LT(bam_compare(a.b, b.b, false, 0), 0);
    b.b->mapq = 30;
    EXPECT_EQ(bam_compare(a.b, b.b, false, 0xC0), 0);
    b.b->tid = -1; // unplaced orders last
    EXPECT_EQ(bam_compare(a.b, b.b, false, 0xC0), -1);
    // The third argument set to true leaves the differing tid out of the comparison.
    EXPECT_EQ(bam_compare(a.b, b.b, true, 0xC0), 0);
    b.b->tid = 0;
    b.b->flag |= BAM_FREVERSE;
    EXPECT_EQ(bam_compare(a.b, b.b, false, 0xC0), -1);
    b.b->flag &= ~BAM_FREVERSE;
    b.b->mpos = 1;
    EXPECT_NE(bam_compare(a.b, b.b, false, 0xC0), 0);
    EXPECT_EQ(bam_compare(a.b, b.b, false, 0xC0 | BAM_CMP_IGNORE_MATE), 0);
}

TEST(BamAux, CompareFull)
{
    Rec a(4), b(4);
    a.i("NM", 1).Z("RG", "g");
    b.Z("RG", "g").i("NM", 1);
    int core = 99;
    // Level 4 compares tags regardless of their order, while level 5 below also wants the same
    // bytes. The core result is written separately, replacing the 99.
    EXPECT_EQ(bam_compare_full(a.b, b.b, 4, nullptr, &core, false, 0), 0); // order ignored
    EXPECT_EQ(core, 0);
    EXPECT_NE(bam_compare_full(a.b, b.b, 5, nullptr, nullptr, false, 0), 0); // bytes differ
    std::vector<std::string> nm = {"NM"};
    // At level 2 the list names the tags to compare; at level 4 further down it names tags to
    // leave out.
    EXPECT_EQ(bam_compare_full(a.b, b.b, 2, &nm, nullptr, false, 0), 0);
    b.i("XX", 1);
    EXPECT_LT(bam_compare_full(a.b, b.b, 4, nullptr, nullptr, false, 0), 0);
    std::vector<std::string> xx = {"XX"};
    EXPECT_EQ(bam_compare_full(a.b, b.b, 4, &xx, nullptr, false, 0), 0); // listed tags dropped

    // Qualities and normalized CIGARs.
    bam_qual(b.b)[0] = 5;
    EXPECT_NE(bam_compare_full(a.b, b.b, 1, nullptr, nullptr, false, 0), 0);
    // Record b still carries its extra XX here, so equality also shows that level 1 does not look
    // at tags.
    EXPECT_EQ(bam_compare_full(a.b, b.b, 1, nullptr, nullptr, false, BAM_CMP_SKIP_QUAL), 0);
    bam_set_cigar_word(bam_cigar(b.b), 0, bam_cigar_gen(4, BAM_CEQUAL));
    EXPECT_NE(bam_compare_full(a.b, b.b, 1, nullptr, nullptr, false, BAM_CMP_SKIP_QUAL), 0);
    // Normalizing treats 4= and 4M as the same alignment.
    EXPECT_EQ(bam_compare_full(a.b, b.b, 1, nullptr, nullptr, false, BAM_CMP_SKIP_QUAL | BAM_CMP_NORMALIZE_CIGAR), 0);
}

TEST(BamAux, CompareFullChecksBiBd)
{
    std::vector<std::string> bi = {"BI"};
    Rec a(4, "readA"), b(4, "readA");
    // A BI string needs one quality per base. Two for a read of 4 raises an error that names the
    // file by argument position, which is why the second case passes the short record second.
    a.Z("BI", "AB"); // shorter than the read
    b.Z("BI", "ABCD");
    try {
        bam_compare_full(a.b, b.b, 2, &bi, nullptr, false, 0);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Corrupted aux data for tag BI in the first bam file, read name readA\n");
    }
    Rec c(4, "readA"), d(4, "readA");
    c.Z("BI", "ABC");
    d.Z("BI", "ABCD");
    try {
        bam_compare_full(d.b, c.b, 3, &bi, nullptr, false, 0);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Corrupted aux data for tag BI in the second bam file, read name readA\n");
    }
    // Another type is an ordinary value, compared as any other.
    c.b->l_aux = 0;
    // Drops the only tag by hand: BI:Z:ABC takes 3 + 3 + 1 = 7 bytes. Aux data lies at the end of
    // the record, so l_aux and data_len must shrink together. The integer BI removed later is also
    // 7 bytes, 3 + 4.
    c.b->data_len -= 7;
    c.i("BI", 4);
    EXPECT_NE(bam_compare_full(c.b, d.b, 3, &bi, nullptr, false, 0), 0);
    EXPECT_EQ(bam_compare_full(c.b, c.b, 2, &bi, nullptr, false, 0), 0);
    c.b->l_aux = 0;
    c.b->data_len -= 7;
    c.Z("BI", "ABCD");
    EXPECT_EQ(bam_compare_full(c.b, d.b, 2, &bi, nullptr, false, 0), 0);
}

TEST(BamAux, Dump)
{
    Rec r(4, "read1");
    r.b->isize = -250;
    r.i("NM", 1).Z("RG", "g");
    const char* names[] = {"chr1", "chr2"};
    char buf[8192];
    bam_dump(r.b, buf, sizeof buf, 0, names, 2);
    // Positions are stored from 0 and printed from 1, so 100, 104 and 300 show as 101, 105 and
    // 301.
    EXPECT_STREQ(buf, "chr1 101 105 0 read1 60 chr1 301 -250");
    bam_dump(r.b, buf, sizeof buf, 2, names, 2);
    EXPECT_STREQ(buf, "read1\t0\tchr1\t101\t60\t4M\t=\t301\t-250\tCCCC\t????\tNM:i:1\tRG:Z:g");
    // Only two names are passed, so mate tid 7 has none and prints as INVALID_TID instead of
    // indexing past the array.
    r.b->mtid = 7;
    r.b->bin = 1;
    bam_dump(r.b, buf, sizeof buf, 1, names, 2);
    EXPECT_STREQ(buf, "read1\t0\tchr1\t101\t60\t4M\tINVALID_TID\t301\t-250\tCCCC\t????\tbin=1(!)");
    int n = bam_dump(r.b, buf, 20, 1, names, 2);
    // The return value is the number of characters written, not the length the full text would
    // need as with snprintf. A 20-byte buffer holds 19 and the NUL, which cuts the line just after
    // the mapq.
    EXPECT_EQ(n, 19);
    EXPECT_EQ(std::string(buf), std::string("read1\t0\tchr1\t101\t60\t4M").substr(0, 19));

    // Bases and qualities would take 6,000 characters and fit the 8,192-byte buffer, so the "..."
    // comes from the read's length, not from lack of room.
    Rec big(3000);
    bam_dump(big.b, buf, sizeof buf, 2, names, 2);
    EXPECT_STREQ(buf, "q\t0\tchr1\t101\t60\t...\t=\t301\t250\t...\t...");
    bam_dump_header_line(buf, 0);
    EXPECT_STREQ(buf, "#tid pos end flag qname qual mtid mpos isize");
}

// NM and MD counted against a reference window; a record without bases of
// its own (SEQ *) gets neither, and its CIGAR never sends the count into
// the tags that follow.
TEST(BamAux, SetNmMdCountsOnlyRecordsWithTheirBases)
{
    const std::string ref(100, 'C');
    // The window reads CCACC..., so the read CCCC at 100 mismatches at 102 alone. That gives NM 1,
    // replacing the stale 7, and MD "2A1": two matches, reference A, one match.
    const std::string window = ref.substr(0, 2) + "A" + ref.substr(3); // window starts at 100
    Rec r;
    r.i("NM", 7);
    ASSERT_TRUE(bam_set_nm_md(r.b, window.data(), 100, 200));
    const uint8_t* nm = bam_find_tag(r.b, "NM");
    const uint8_t* md = bam_find_tag(r.b, "MD");
    ASSERT_TRUE(nm && md);
    EXPECT_EQ(bam_tag_int(nm), 1);
    EXPECT_STREQ(bam_tag_string(md), "2A1");

    // Built by hand because the fixture ties its CIGAR to the number of bases and cannot make a 4M
    // record with none.
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    const uint32_t cig = bam_cigar_gen(4, BAM_CMATCH);
    // The explicit length keeps the three zero bytes of the integer, which a plain C string would
    // lose.
    const std::string aux = std::string("NMi") + std::string("\x07\0\0\0", 4);
    ASSERT_EQ(bam_build(b, "noseq", 5, 0, 0, 100, 104, 60, 1, &cig, -1, -1, 0, 0, nullptr, nullptr, int(aux.size()),
                        reinterpret_cast<const uint8_t*>(aux.data())),
              0);
    EXPECT_FALSE(bam_set_nm_md(b, window.data(), 100, 200));
    // The old NM is removed even though the call returns false, so no outdated count stays behind.
    EXPECT_EQ(bam_find_tag(b, "NM"), nullptr);
    EXPECT_EQ(bam_find_tag(b, "MD"), nullptr);
    bam_destroy(b);
}
