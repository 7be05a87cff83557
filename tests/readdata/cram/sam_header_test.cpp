// The SAM header model of CRAM files: parsing, lookups, edits, program
// chains, and regenerating the text of every htslib-test SAM file.

#include "readdata/cram/SamHeader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

// Lets unique_ptr call sam_hdr_release, so a header is released on each way out of a test, failed
// assertions included.
struct Del {
    void operator()(sam_hdr_rec* h) const { sam_hdr_release(h); }
};
using HeaderPtr = std::unique_ptr<sam_hdr_rec, Del>;

// Returns null when the text is refused. Stderr is captured even if the caller does not ask for
// it, which keeps the messages of expected failures out of the test log.
HeaderPtr parse(const std::string& text, std::string* err = nullptr)
{
    testing::internal::CaptureStderr();
    HeaderPtr h(sam_hdr_from_text(text.c_str(), text.size()));
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return h;
}

// Uses the stored length and not a terminating NUL. After edits it must follow
// sam_hdr_regenerate_text, which rebuilds the text from the tables.
std::string text(const sam_hdr_rec* h) { return std::string(sam_hdr_text(h), sam_hdr_text_length(h)); }

TEST(SamHeader, ParsesLinesIntoTables)
{
    // Four @SQ lines go in: a full one, one without SN, one without LN and a bare one. The bare
    // line gets no table entry, so three remain.
    HeaderPtr h = parse("@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n@SQ\tLN:5\n@SQ\tSN:chr2\n"
                        "@RG\tID:g1\tSM:s\n@CO\tfree: text\twith tabs\n@SQ\n");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->sq.size(), 3u);
    EXPECT_STREQ(h->sq[0].name.get(), "chr1");
    EXPECT_EQ(h->sq[0].length, 1000);
    EXPECT_EQ(h->sq[1].name, nullptr); // no SN: no name, not in the map
    EXPECT_EQ(h->sq[1].length, 5);
    // chr2 has no LN, so its length is 0.
    EXPECT_EQ(h->sq[2].length, 0);
    // Counts just the named entries, chr1 and chr2, and is therefore smaller than sq.
    EXPECT_EQ(h->sq_map.size(), 2u);
    EXPECT_EQ(sam_hdr_lookup_line(h.get(), "SQ", "SN", "chr2"), h->sq[2].line);
    // order is the zero-based position among lines of the same type: chr2 is the third @SQ, hence
    // 2.
    EXPECT_EQ(h->sq[2].line->order, 2);
    ASSERT_TRUE(sam_hdr_lookup_rg(h.get(), "g1"));
    EXPECT_EQ(sam_hdr_lookup_rg(h.get(), "g1")->name_len, 2);

    // With null for key and value the lookup asks for a line of the type and tests no tag.
    sam_hdr_line* co = sam_hdr_lookup_line(h.get(), "CO", nullptr, nullptr);
    ASSERT_TRUE(co);
    // A comment is not split at tabs or colons: the whole rest of the line is one tag with no
    // successor.
    EXPECT_STREQ(co->tag->str, "free: text\twith tabs");
    EXPECT_EQ(co->tag->next, nullptr);

    sam_hdr_line* hd = sam_hdr_lookup_line(h.get(), "HD", "VN", "1.5");
    ASSERT_TRUE(hd);
    EXPECT_EQ(sam_hdr_lookup_line(h.get(), "HD", "VN", "1.6"), nullptr);
    EXPECT_EQ(sam_hdr_lookup_line(h.get(), "RG", "SM", "s"), h->rg[0].line);
    // A dummy non-null value that is never dereferenced. It shows that the lookup overwrites prev
    // even when it finds nothing.
    sam_hdr_tag* prev = reinterpret_cast<sam_hdr_tag*>(1);
    EXPECT_EQ(sam_hdr_lookup_tag(h.get(), h->rg[0].line, "XX", &prev), nullptr);
    EXPECT_STREQ(prev->str, "SM:s"); // the last tag
}

TEST(SamHeader, ParseErrorsNameTheLine)
{
    // The messages count lines from 1 and quote the offending line without its newline. A key with
    // a digit such as S1 is refused, a comment needs its tab like other lines, and two tabs in a
    // row count as a malformed empty field.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"@HD\tVN:1.5\nSQ\tSN:x\n", "Header line does not start with '@' at line 2: \"SQ\tSN:x\"\n"},
        {"@HD\tVN:1.5\n@SQ\tSN:a\n@S1\tSN:b\n", "Header line does not have a two character key at line 3: \"@S1\tSN:b\"\n"},
        {"@SQ", "Missing tab at line 1: \"@SQ\"\n"},
        {"@SQ SN:x\n", "Missing tab at line 1: \"@SQ SN:x\"\n"},
        {"@COx\n", "Missing tab at line 1: \"@COx\"\n"},
        {"@SQ\tSN:x\t\tLN:1\n", "Malformed key:value pair at line 1: \"@SQ\tSN:x\t\tLN:1\"\n"},
        {"@SQ\tSNx\n", "Malformed key:value pair at line 1: \"@SQ\tSNx\"\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        // One bad line is enough for the whole text to be refused, even when the lines before it
        // are fine.
        EXPECT_FALSE(parse(c.text, &err)) << c.text;
        EXPECT_EQ(err, c.message);
    }
}

TEST(SamHeader, ProgramChains)
{
    // prev_id is an index into pg, so P2 pointing at P1 gives 0. pg_end lists the programs that no
    // other one names in PP, which here is just index 1.
    HeaderPtr h = parse("@PG\tID:P1\n@PG\tID:P2\tPP:P1\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pg[1].prev_id, 0);
    EXPECT_EQ(h->pg_end, std::vector<int>{1});

    // A PP naming a later line is linked afterwards; a dangling one fails the link only.
    HeaderPtr later = parse("@PG\tID:A\tPP:B\n@PG\tID:B\n@PG\tID:C\tPP:nowhere\n");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->pg[0].prev_id, 1);
    // A continues B, so B (index 1) is no chain end. A (0) and C (2) remain, C because nothing
    // names it.
    EXPECT_EQ(later->pg_end, (std::vector<int>{0, 2}));
    // Linking again still cannot resolve "nowhere" and returns -1, although parsing the same text
    // gave a usable header.
    EXPECT_EQ(sam_hdr_link_programs(later.get()), -1);
}

TEST(SamHeader, AddSetAndRegenerate)
{
    HeaderPtr h = parse("@SQ\tSN:c1\tLN:10\n@CO\tnote\n@HD\tVN:1.4\tSO:unknown\n@SQ\tSN:c2\tLN:20\n");
    ASSERT_TRUE(h);
    // Tags are passed as key and value pairs, and the null at the end marks where the list stops.
    EXPECT_EQ(sam_hdr_append_line(h.get(), "RG", "ID", "r1", "SM", "x", nullptr), 0);
    const char* more[] = {"DS", "extra", nullptr};
    // The pairs from the argument list come before those from the array: the expected line has
    // ID:r2 and then DS:extra.
    EXPECT_EQ(sam_hdr_vadd(h.get(), "RG", more, "ID", "r2", nullptr), 1);
    ASSERT_TRUE(sam_hdr_lookup_rg(h.get(), "r2"));
    sam_hdr_line* hd = sam_hdr_lookup_line(h.get(), "HD", nullptr, nullptr);
    // SO already exists and is changed in place, while GO is new and goes to the end of the line.
    ASSERT_EQ(sam_hdr_set_tags(h.get(), hd, "SO", "coordinate", "GO", "none", nullptr), 0);
    ASSERT_EQ(sam_hdr_regenerate_text(h.get()), 0);
    // @HD comes first although it was third in the input. The other types follow in the order they
    // were first seen, with the two @SQ lines brought together.
    EXPECT_EQ(text(h.get()), "@HD\tVN:1.4\tSO:coordinate\tGO:none\n"
                             "@SQ\tSN:c1\tLN:10\n@SQ\tSN:c2\tLN:20\n"
                             "@CO\tnote\n"
                             "@RG\tID:r1\tSM:x\n@RG\tID:r2\tDS:extra\n");
}

TEST(SamHeader, TextAppendfGrows)
{
    sam_text t;
    // Each call adds four digits and a comma, so 1000 calls give 5000 bytes and the buffer has to
    // grow along the way.
    for (int i = 0; i < 1000; ++i) ASSERT_GT(text_appendf(&t, "%04d,", i), 0);
    EXPECT_EQ(t.len, 5000u);
    EXPECT_EQ(std::string(t.s, 10), "0000,0001,");
    // The test frees the buffer itself with std::free.
    std::free(t.s);
}

// Every header of the htslib-test SAM files comes back with @HD first and
// each type's lines together, in their order.
TEST(SamHeader, RegeneratesEveryHtslibTestHeader)
{
    const std::string dir = "/usr/share/htslib-test/test";
    if (!std::filesystem::exists(dir) || !testutil::haveTool("samtools")) GTEST_SKIP() << "no htslib-test or samtools";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".sam") continue;
        int st = -1;
        // The expected text is built from what samtools prints and not from the raw file, so lines
        // samtools may add or change do not matter.
        const std::string hdr = testutil::run("samtools view -H " + testutil::shq(entry.path()) + " 2>/dev/null", &st);
        // Files samtools cannot read and files without a header are passed over, not counted as
        // failures.
        if (st != 0 || hdr.empty()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        HeaderPtr h = parse(hdr);
        ASSERT_TRUE(h);
        ASSERT_EQ(sam_hdr_regenerate_text(h.get()), 0);
        // Expected: the @HD line, then lines grouped by type in first-seen order.
        std::vector<std::string> order;
        std::map<std::string, std::string> byType;
        std::string hd;
        size_t pos = 0;
        while (pos < hdr.size()) {
            size_t eol = hdr.find('\n', pos);
            // The + 1 keeps the newline, so pieces can be joined as they are.
            std::string line = hdr.substr(pos, eol - pos + 1);
            pos = eol + 1;
            std::string type = line.substr(1, 2);
            // Four bytes are '@', two letters and the newline. Such a line has no tags and is not
            // expected in the regenerated text.
            if (line.size() == 4) continue; // a bare "@XY"
            if (type == "HD") {
                hd += line;
                continue;
            }
            if (!byType.count(type)) order.push_back(type);
            byType[type] += line;
        }
        std::string expected = hd;
        for (const auto& t : order) expected += byType[t];
        EXPECT_EQ(text(h.get()), expected);
        ++files;
    }
    // Guards against a run that passes because the skips above left almost nothing to compare.
    EXPECT_GT(files, 30);
}

} // namespace
