// The read transforms that rewrite a read: palindrome clipping (against
// examples/ref.fa) and the flow-read quality transform, on hand-made reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/filters/ClipPalindromeReadTransform.h"
#include "readdata/filters/UltimaReadFilter.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

const std::string kRefPath = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";

// Collects digits in n until a letter ends the count, so 10S40M yields two operations, 10 S and 40
// M. The operation code is the letter's position in BAM_CIGAR_LETTERS and strchr's result is used
// unchecked, so every letter has to be in that table. Digits after the last letter are dropped.
std::vector<uint32_t> parseCigar(const std::string& text)
{
    std::vector<uint32_t> ops;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        ops.push_back(bam_cigar_gen(n, uint32_t(std::strchr(BAM_CIGAR_LETTERS, c) - BAM_CIGAR_LETTERS)));
        // Without this reset the count of the next operation would continue the old one: after
        // 10S, 40M would be read as 1040M.
        n = 0;
    }
    return ops;
}

// Builds the raw auxiliary bytes of a BAM record. The calls append in order and return the object,
// so the order in the chain is the order of the tags in the record, and several tests depend on
// which tag stands before or after another.
struct Aux {
    std::vector<uint8_t> bytes;
    // A text tag is two name characters, the type Z, the text and a closing zero byte, so XY with
    // "keep" takes 8 bytes.
    Aux& z(const char* tag, const std::string& v)
    {
        bytes.insert(bytes.end(), {uint8_t(tag[0]), uint8_t(tag[1]), 'Z'});
        bytes.insert(bytes.end(), v.begin(), v.end());
        bytes.push_back(0);
        return *this;
    }
    // An array tag is the name, B, the element type c, a four-byte count and one signed byte per
    // element. The values {-1, 0, 1, 0} take 12 bytes, with -1 stored as 0xff. Values outside -128
    // to 127 would not survive the cast.
    Aux& int8s(const char* tag, const std::vector<int>& v)
    {
        bytes.insert(bytes.end(), {uint8_t(tag[0]), uint8_t(tag[1]), 'B', 'c'});
        const uint32_t n = uint32_t(v.size());
        // The count is copied in the byte order of the host, which matches BAM's little-endian
        // layout on a little-endian machine.
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
        for (int x : v) bytes.push_back(uint8_t(int8_t(x)));
        return *this;
    }
};

// The defaults describe an unpaired read at 1000 without a mate, so a test sets just the fields it
// is about. An empty cigar stands for one M over all letters.
struct Spec {
    int flag = 0;
    int pos = 1000;
    std::string cigar;
    std::string letters;
    std::string quals; // raw; empty: 30 each; "\xff": missing
    int mpos = -1;
    int isize = 0;
    Aux aux;
};

// Turns a Spec into a record. The caller owns b.data and releases it with std::free once a BAMRead
// has been made from it.
bam1_t build(const Spec& s)
{
    bam1_t b{};
    const auto ops = parseCigar(s.cigar.empty() ? std::to_string(s.letters.size()) + "M" : s.cigar);
    std::string q = s.quals.empty() ? std::string(s.letters.size(), char(30)) : s.quals;
    // The single byte 0xff is a marker, not a quality: it makes the quality pointer null. An empty
    // string could not serve, as it already selects 30 for each base.
    const char* qp = q == "\xff" ? nullptr : q.data();
    bam_build(&b, "r1", 2, s.flag, 0, s.pos, s.pos + 1, 60, int(ops.size()), ops.data(), s.mpos >= 0 ? 0 : -1,
              s.mpos, s.isize, int(s.letters.size()), s.letters.data(), qp, int(s.aux.bytes.size()),
              s.aux.bytes.data());
    // The clipping test compares the end before and after the filter, so it is calculated from the
    // CIGAR that was really stored in the record.
    b.end = bam_calc_end(&b, bam_cigar(&b));
    return b;
}

std::string tagText(BAMRead* r, const char* tag)
{
    const uint8_t* t = bam_find_tag(&r->bam, tag);
    const char* s = t ? bam_tag_string(t) : nullptr;
    return s ? s : "<none>";
}

// Neighbouring positions get different letters, which makes a tag cut at the wrong end visible:
// with first 'a', a string that lost its leading 10 characters starts with 'k'. The letters repeat
// after 26.
std::string perBase(size_t n, char first)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char(first + i % 26);
    return s;
}

// ---- palindrome clipping ------------------------------------------------------------

class ClipPalindrome : public testing::Test {
protected:
    void SetUp() override
    {
        header.contigIndex["chrA"] = 0;
        // The contig's name points into the key held by contigIndex. The key therefore has to be
        // inserted first and stay in place for as long as contigs is used.
        header.contigs.push_back(Contig{header.contigIndex.begin()->first.c_str(), 0, 200000});
        rg.header = &header;
        fa = std::make_unique<FAHandle>(kRefPath.c_str());
    }
    // Returns the half-open range [from, to) of chrA. The string is given its full length first
    // because the read writes straight into its buffer.
    std::string ref(int from, int to)
    {
        std::string s(size_t(to - from), ' ');
        fa->read("chrA", uint32_t(from), uint32_t(to), s.data());
        return s;
    }
    // Reverses first and then complements in place, so AACG becomes GCAA and then CGTT. Letters
    // other than A, C, G and T stay as they are.
    static std::string revcomp(const std::string& s)
    {
        std::string r(s.rbegin(), s.rend());
        for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c;
        return r;
    }
    // Changes the letters at the given positions into different ones: A becomes C and anything
    // else becomes A, so each listed position is sure to mismatch. It works on its own copy,
    // leaving the caller's string for the other cases.
    static std::string spoil(std::string s, std::initializer_list<size_t> at)
    {
        for (size_t i : at) s[i] = s[i] == 'A' ? 'C' : 'A';
        return s;
    }

    ReadFileHeader header{std::vector<BAMHandle*>{}};
    ReadGroup rg;
    std::unique_ptr<FAHandle> fa;
};

// Runs each case through the filter and its clone. The negative cases differ from the first in one
// condition, so a failure points at the check concerned. Matching 14 of 15 (0.93) has to clip and
// 13 of 15 (0.87) must not, which brackets the default fraction.
TEST_F(ClipPalindrome, ClipsInvertedCopiesOfTheFragmentEnd)
{
    const int fwd = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE;
    const int rev = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREVERSE;
    // Forward read at 1000, fragment end 1300: its first 15 bases copy the
    // reverse complement of [1285, 1300). Reverse read at 1200 whose mate
    // starts at 1000: its last 15 copy that of [1000, 1015).
    const std::string fwdLetters = revcomp(ref(1285, 1300)) + ref(1005, 1040);
    // Both reads have 50 letters. With 10S at 1000, base 10 of the forward read lies at 1000 and
    // base 15 at 1005, where plain reference resumes; the 5 bases between belong to the inverted
    // copy although they are aligned. The reverse read mirrors this, with reference up to 1235.
    const std::string revLetters = ref(1200, 1235) + revcomp(ref(1000, 1015));
    struct Case {
        const char* name;
        int flag, pos;
        std::string cigar, letters;
        int mpos, isize;
        std::string newCigar; // empty: unchanged
    };
    const std::vector<Case> cases = {
        {"forward, all 15 match", fwd, 1000, "10S40M", fwdLetters, 1200, 300, "10H40M"},
        {"forward, 14 of 15", fwd, 1000, "10S40M", spoil(fwdLetters, {3}), 1200, 300, "10H40M"},
        {"forward, 13 of 15", fwd, 1000, "10S40M", spoil(fwdLetters, {3, 12}), 1200, 300, ""},
        {"leading insertion", fwd, 1000, "10I40M", fwdLetters, 1200, 300, "10H40M"},
        {"reverse", rev, 1200, "40M10S", revLetters, 1000, -300, "40M10H"},
        {"size capped at the read length", fwd, 1000, "10S2M", revcomp(ref(1288, 1300)), 1200, 300, "10H2M"},
        {"unpaired", 0, 1000, "10S40M", fwdLetters, 1200, 300, ""},
        {"not proper", BAM_FPAIRED | BAM_FMREVERSE, 1000, "10S40M", fwdLetters, 1200, 300, ""},
        {"same strand", BAM_FPAIRED | BAM_FPROPER_PAIR, 1000, "10S40M", fwdLetters, 1200, 300, ""},
        {"mate unmapped", fwd | BAM_FMUNMAP, 1000, "10S40M", fwdLetters, 1200, 300, ""},
        {"isize 0", fwd, 1000, "10S40M", fwdLetters, 1200, 0, ""},
        {"no leading clip", fwd, 1000, "50M", fwdLetters, 1200, 300, ""},
    };
    ClipPalindromeReadTransform filter;
    filter.label = "ClipPalindromeReadTransform";
    ASSERT_TRUE(filter.init(&header, fa.get(), nullptr));
    // The clone gets no init of its own, so clone has to hand back a filter that is ready to run.
    std::unique_ptr<ReadFilter> clone(filter.clone(fa.get()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spec s;
        s.flag = c.flag;
        s.pos = c.pos;
        s.cigar = c.cigar;
        s.letters = c.letters;
        s.mpos = c.mpos;
        s.isize = c.isize;
        const size_t n = c.letters.size();
        // BI and OQ hold one character per base and must shrink with the read, while XY has to
        // survive whole. Placing XY between them also shows that the bytes around it are moved
        // correctly.
        s.aux.z("BI", perBase(n, 'a')).z("XY", "keep").z("OQ", perBase(n, 'A'));
        bam1_t b = build(s);
        auto read = std::make_unique<BAMRead>(&b, &rg, 0);
        std::free(b.data);
        // The same read goes through both filters, so the first run must leave it unchanged for
        // the second.
        for (ReadFilter* f : {static_cast<ReadFilter*>(&filter), clone.get()}) {
            Read* out = f->filter(read.get());
            if (c.newCigar.empty()) {
                EXPECT_EQ(out, read.get());
                continue;
            }
            // Has to stop the test before the unique_ptr below takes out: if the filter had
            // returned the read itself, it would be deleted twice.
            ASSERT_NE(out, read.get());
            std::unique_ptr<BAMRead> clipped(dynamic_cast<BAMRead*>(out));
            ASSERT_TRUE(clipped);
            const bool front = c.isize > 0;
            // For 50 letters keep is 40, for the short read 2. Forward cases lose their first 10
            // bases and the reverse case its last 10, and the tag checks use the same cut.
            const size_t keep = n - 10, from = front ? 10 : 0;
            EXPECT_EQ(clipped->cigarString(), c.newCigar);
            // The removed bases consumed no reference, so position, end and insert size all stay.
            EXPECT_EQ(clipped->pos, c.pos);
            EXPECT_EQ(clipped->end, read->end);
            EXPECT_EQ(clipped->isize, c.isize);
            EXPECT_EQ(std::string(clipped->getBases(), keep), c.letters.substr(from, keep));
            EXPECT_EQ(tagText(clipped.get(), "BI"), perBase(n, 'a').substr(from, keep));
            EXPECT_EQ(tagText(clipped.get(), "OQ"), perBase(n, 'A').substr(from, keep));
            EXPECT_EQ(tagText(clipped.get(), "XY"), "keep");
        }
    }
}

// Compares the whole of stderr, so an accepted string must print nothing and a refused one must
// print exactly its message, prefixed by the label.
TEST_F(ClipPalindrome, Parameters)
{
    struct Case {
        const char* params;
        bool ok;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"min_palindrome_size=8,min_match_fraction=0.75", true, ""},
        {"min_palindrome_size=1", false, "C: min_palindrome_size val 1 is out of range [2, 2147483647]\n"},
        {"min_palindrome_size=x", false, "C: Invalid min_palindrome_size value x\n"},
        {"min_match_fraction=1.5", false, "C: min_match_fraction val 1.5 is out of range [0, 1]\n"},
        {"size=3", false, "C: Unknown option size\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        ClipPalindromeReadTransform f;
        f.label = "C";
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.parse(c.params), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // After the refused 1 the field holds 2, the lower limit of the range.
        if (std::string(c.params) == "min_palindrome_size=1") {
            EXPECT_EQ(f.min_palindrome_size, 2);
        }
    }
    ClipPalindromeReadTransform f;
    f.label = "C";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.init(&header, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "C: requires reference\n");
}

// ---- flow-read qualities ----------------------------------------------------------------

struct UltimaCase {
    const char* name;
    // May be null, which parse has to accept like a string without options.
    const char* params;
    std::string letters;
    std::string quals;
    std::vector<int> tp;
    std::string t0;     // empty: none
    std::string bi, bd; // expected, as text
    std::string newQuals;
};

// Quality text as stored in string tags, offset by 33: 30 becomes '?' and 40 becomes 'I'. The
// function below keeps the plain values, as a BAM record stores base qualities.
std::string q33(std::initializer_list<int> v)
{
    std::string s;
    for (int x : v) s += char(x + 33);
    return s;
}

std::string raw(std::initializer_list<int> v)
{
    std::string s;
    for (int x : v) s += char(x);
    return s;
}

// A run shares its error among its bases: 10^-3 over the four bases of AAAA is about 10^-3.6,
// hence 36 in BI for each.
TEST(UltimaReadFilter, QualitiesFromHomopolymerRuns)
{
    // Where no flat_base_qual is given, the new base quality is the smaller of BI and BD: the
    // third base of ACGT has 40 and 32 and gets 32. In the capped case 250 + 6 + 33 does not fit a
    // byte, so the text stays at 255.
    const std::vector<UltimaCase> cases = {
        {"all different", nullptr, "ACGT", raw({30, 31, 32, 33}), {-1, 0, 1, 0}, "", q33({30, 40, 40, 40}),
         q33({40, 40, 32, 40}), raw({30, 40, 32, 40})},
        // t0 'I' is 40: 10^-3.2 + 10^-4 gives 31.
        {"all different with t0", nullptr, "ACGT", raw({30, 31, 32, 33}), {-1, 0, 1, 0}, "IIII",
         q33({30, 40, 40, 40}), q33({40, 40, 31, 40}), raw({30, 40, 31, 40})},
        {"run of four", nullptr, "AAAA", raw({30, 30, 30, 30}), {-1, 0, 0, 0}, "", q33({36, 36, 36, 36}),
         q33({40, 40, 40, 40}), raw({36, 36, 36, 36})},
        {"second half of a run not looked at", nullptr, "CC", raw({20, 20}), {0, 1}, "", q33({40, 40}),
         q33({40, 40}), raw({40, 40})},
        {"run of two from t0", nullptr, "CC", raw({20, 20}), {0, 1}, "?I", q33({40, 40}), q33({43, 43}),
         raw({40, 40})},
        {"capped at 255", nullptr, "AAAA", raw({250, 250, 250, 250}), {-1, 0, 0, 0}, "", std::string(4, char(255)),
         q33({40, 40, 40, 40}), raw({40, 40, 40, 40})},
        {"qualities kept", "flat_base_qual=0", "ACGT", raw({30, 31, 32, 33}), {-1, 0, 1, 0}, "",
         q33({30, 40, 40, 40}), q33({40, 40, 32, 40}), raw({30, 31, 32, 33})},
        {"flat qualities", "flat_base_qual=25,flat_ins_qual=35,flat_del_qual=38", "ACGT", raw({30, 31, 32, 33}),
         {0, 0, 0, 0}, "", q33({35, 35, 35, 35}), q33({38, 38, 38, 38}), raw({25, 25, 25, 25})},
    };
    for (const auto& c : cases) {
        // With room reserved through extraBytes the new tags fit the buffer; with 0 it has to grow
        // during the filter. Both ways must give the same read.
        for (bool reserved : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (reserved ? " (reserved)" : " (grown)"));
            UltimaReadFilter f;
            f.label = "U";
            ASSERT_TRUE(f.parse(c.params));
            Spec s;
            s.letters = c.letters;
            s.quals = c.quals;
            s.aux.z("XX", "x").int8s("tp", c.tp);
            if (!c.t0.empty()) s.aux.z("t0", c.t0);
            bam1_t b = build(s);
            BAMRead read(&b, nullptr, reserved ? f.extraBytes(nullptr, &b) : 0);
            std::free(b.data);
            read.getBases(); // decoded copy at the end of the buffer
            ASSERT_EQ(f.filter(&read), &read);
            EXPECT_EQ(tagText(&read, "BI"), c.bi);
            EXPECT_EQ(tagText(&read, "BD"), c.bd);
            EXPECT_EQ(std::string(read.quals, c.letters.size()), c.newQuals);
            EXPECT_EQ(std::string(read.getBases(), c.letters.size()), c.letters);
            EXPECT_EQ(std::string(read.getBI(), c.letters.size()), c.bi);
            EXPECT_EQ(tagText(&read, "XX"), "x");
            EXPECT_EQ(tagText(&read, "OQ"), "<none>");
        }
    }
}

// BI/BD arrays hold no base qualities: the filter writes its strings in
// their place, as for a read without them, and counts them.
TEST(UltimaReadFilter, BaseQualityFieldsOfOtherTypesAreReplaced)
{
    for (bool reserved : {true, false}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown");
        UltimaReadFilter f;
        f.label = "U";
        ASSERT_TRUE(f.parse(""));
        Spec s;
        s.letters = "ACGT";
        s.quals = raw({30, 31, 32, 33});
        // BD and BI stand on either side of the other tags, one too short and one with an element
        // per base, so even an array of the right length has to be replaced.
        s.aux.int8s("BD", {1, 2}).z("XX", "x").int8s("tp", {-1, 0, 1, 0}).int8s("BI", {1, 2, 3, 4});
        bam1_t b = build(s);
        BAMRead read(&b, nullptr, reserved ? f.extraBytes(nullptr, &b) : 0);
        std::free(b.data);
        (void)bam_take_base_qual_reports();
        testing::internal::CaptureStderr();
        ASSERT_EQ(f.filter(&read), &read);
        testing::internal::GetCapturedStderr();
        // The count was taken once before the filter ran, which leaves exactly the two fields
        // replaced here, BI and BD.
        EXPECT_EQ(bam_take_base_qual_reports(), 2);
        EXPECT_EQ(tagText(&read, "BI"), q33({30, 40, 40, 40}));
        EXPECT_EQ(tagText(&read, "BD"), q33({40, 40, 32, 40}));
        EXPECT_EQ(std::string(read.quals, 4), raw({30, 40, 32, 40}));
        EXPECT_EQ(tagText(&read, "XX"), "x");
    }
}

TEST(UltimaReadFilter, OriginalQualities)
{
    // keep_oq saves the incoming qualities; use_oq brings them back.
    UltimaReadFilter keep, restore, restoreKeep;
    // The three filters form a chain: keep writes OQ on read, restoreKeep works on a copy of that
    // read, and restore then works on the read itself.
    keep.label = restore.label = restoreKeep.label = "U";
    ASSERT_TRUE(keep.parse("keep_oq=true"));
    ASSERT_TRUE(restore.parse("use_oq=true"));
    ASSERT_TRUE(restoreKeep.parse("use_oq=true,remove_oq=false"));
    Spec s;
    s.letters = "ACGT";
    s.quals = raw({30, 31, 32, 33});
    s.aux.int8s("tp", {-1, 0, 1, 0});
    bam1_t b = build(s);
    BAMRead read(&b, nullptr, keep.extraBytes(nullptr, &b));
    std::free(b.data);
    keep.filter(&read);
    EXPECT_EQ(tagText(&read, "OQ"), q33({30, 31, 32, 33}));
    EXPECT_EQ(std::string(read.quals, 4), raw({30, 40, 32, 40}));

    bam1_t copy{};
    // The copy must be made before restore runs, because restore removes OQ and both filters need
    // it as their source.
    read.toBam(&copy);
    BAMRead again(&copy, nullptr, 0);
    std::free(copy.data);
    restoreKeep.filter(&again);
    EXPECT_EQ(std::string(again.quals, 4), raw({30, 31, 32, 33}));
    EXPECT_EQ(tagText(&again, "OQ"), q33({30, 31, 32, 33}));
    // BI disappears although remove_bi_bd was not given: use_oq alone drops the computed strings.
    // OQ stays here because of remove_oq=false.
    EXPECT_EQ(tagText(&again, "BI"), "<none>");
    restore.filter(&read);
    EXPECT_EQ(std::string(read.quals, 4), raw({30, 31, 32, 33}));
    EXPECT_EQ(tagText(&read, "OQ"), "<none>");
    EXPECT_EQ(tagText(&read, "BD"), "<none>");
    EXPECT_EQ(read.getBI(), nullptr);
}

TEST(UltimaReadFilter, LeftAloneOrRefused)
{
    UltimaReadFilter f;
    f.label = "U";
    struct Case {
        const char* name;
        Aux aux;
        std::string quals;
        const char* error; // null: the read is left unchanged
    };
    // Reads without tp or without qualities pass through untouched, even when BI is an array that
    // would otherwise be replaced. A per-base tag whose length is not 4 is refused with an
    // exception that names the read.
    const std::vector<Case> cases = {
        {"no tp", Aux(), "", nullptr},
        {"missing qualities", Aux().int8s("tp", {0, 0, 0, 0}), "\xff", nullptr},
        {"missing qualities, BI an array", Aux().int8s("tp", {0, 0, 0, 0}).int8s("BI", {1, 2, 3, 4}), "\xff",
         nullptr},
        {"tp too short", Aux().int8s("tp", {0, 0, 0}), "",
         "tp tag length is different from the read length for read r1.\n"},
        {"t0 too long", Aux().int8s("tp", {0, 0, 0, 0}).z("t0", "IIIII"), "",
         "t0 tag length is different from the read length for read r1.\n"},
        {"short BI", Aux().int8s("tp", {0, 0, 0, 0}).z("BI", "II"), "",
         "Read r1 has BI length not consistent with seq length\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spec s;
        s.letters = "ACGT";
        s.quals = c.quals;
        s.aux = c.aux;
        bam1_t b = build(s);
        BAMRead read(&b, nullptr, 0);
        // Snapshot of the complete record, so the comparison below covers every byte and not just
        // the tags the filter knows.
        const std::vector<uint8_t> before(b.data, b.data + b.data_len);
        std::free(b.data);
        if (!c.error) {
            EXPECT_EQ(f.filter(&read), &read);
            EXPECT_EQ(std::vector<uint8_t>(read.bam.data, read.bam.data + read.bam.data_len), before);
            continue;
        }
        try {
            f.filter(&read);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            // Searches for the message inside what(), which may carry more text around it.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(UltimaReadFilter, Parameters)
{
    struct Case {
        const char* params;
        bool ok;
        const char* message;
    };
    // remove_bi_bd=true is refused without use_oq=true, while turning it off together with use_oq
    // is accepted. The flat qualities must fit one byte, so 256 is the first value too large.
    const std::vector<Case> cases = {
        {"flat_base_qual=20,keep_oq=true", true, ""},
        {"use_oq=true,remove_bi_bd=false", true, ""},
        {"remove_bi_bd=true", false, "U: remove_bi_bd should be used with use_oq=true\n"},
        {"flat_ins_qual=256", false, "U: flat_ins_qual val 256 is out of range [0, 255]\n"},
        {"flat_del_qual=q", false, "U: Invalid flat_del_qual value q\n"},
        {"keep_oq=yes", false, "U: Unknown keep_oq val yes\n"},
        {"bogus=1", false, "U: Unknown option bogus\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        UltimaReadFilter f;
        f.label = "U";
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.parse(c.params), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

} // namespace
