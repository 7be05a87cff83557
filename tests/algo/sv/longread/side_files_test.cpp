// The collect stage's side files: signature lines written and parsed back
// (orientation letters, a missing line feed, unknown contigs, a kept
// carriage return, short lines, numbers read whole), field splitting, and
// the coverage file's round trip and its checks against the reference
// (contig count, bin counts, truncation, trailing bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/longread/SideFiles.h"
#include "base/Error.h"

namespace {

// Contigs a line may name, mapped to the index it must parse to. chr3 and chrX are left out so
// that the table below can use them as unknown contigs.
const std::map<std::string, int> kNames = {{"chr1", 0}, {"chr2", 1}};

struct Parsed {
    bool ok;
    SvEdgeSignature sig;
    std::string err;
    std::string name; // a copy: the signature's name points into the line
};

// Runs one line through the parser and gathers its result, its fields and what it printed. The
// line is taken by value because the parser gets a writable pointer to it. The 7 is the line
// number that the expected messages quote.
Parsed parseLine(std::string line)
{
    Parsed p;
    testing::internal::CaptureStderr();
    p.ok = parseSignature(kNames, line.data(), line.size(), p.sig, 7);
    p.err = testing::internal::GetCapturedStderr();
    // The copy must be made while the line is alive, and only a successful parse leaves a name
    // worth reading.
    if (p.ok) p.name = std::string(p.sig.name);
    // The line dies when this function returns, so the view into it is dropped here instead of
    // being handed out dangling.
    p.sig.name = {};
    return p;
}

TEST(LongReadSideFiles, SignatureLines)
{
    // In the expected fields a neg of 1 stands for exactly "+". Anything else gives 0, so "plus"
    // reads as 0, just as a lower-case "s" gives split 0. Only the line feed is cut from the end,
    // which leaves the carriage return in the name, and a tenth column is ignored. Numbers must be
    // used up whole: "1e3" and "5k" are refused, not read as 1 and 5.
    const struct {
        std::string line;
        bool ok;
        std::string fields; // contig0 pos0 neg0 contig1 pos1 neg1 len split name
        std::string err;
    } cases[] = {
        {"chr1\t10\t+\tchr2\t20\t-\t5\tS\tread1\n", true, "0 10 1 1 20 0 5 1 read1", ""},
        {"chr1\t10\t-\tchr1\t20\t-\t-5\tR\tr\n", true, "0 10 0 0 20 0 -5 0 r", ""},
        {"chr1\t10\tplus\tchr1\t20\t+\t0\ts\tr\n", true, "0 10 0 0 20 1 0 0 r", ""},
        {"chr1\t10\t+\tchr1\t20\t+\t0\tS\tr\r\n", true, "0 10 1 0 20 1 0 1 r\r", ""},
        {"chr1\t10\t+\tchr1\t20\t+\t0\tS\tr\tmore\n", true, "0 10 1 0 20 1 0 1 r", ""},
        {"chr1\t10\t+\tchr1\t20\t+\t0\tS\tr", false, "", "Incomplete line (without EOL) for line 7 chr1\t10\t+\tchr1\t20\t+\t0\tS\tr\n"},
        {"chr3\t10\t+\tchr1\t20\t+\t0\tS\tr\n", false, "", "Failed to parse tid0 chr3 for candidate 7\n"},
        {"chr1\t10\t+\tchrX\t20\t+\t0\tS\tr\n", false, "", "Failed to parse tid1 chrX for candidate 7\n"},
        {"chr1\t10\t+\tchr1\t20\t+\t0\tS\n", false, "", "parse candidate 7 failed due to column size 8\n"},
        {"chr1\t1e3\t+\tchr1\t20\t+\t0\tS\tr\n", false, "", "Failed to parse pos0 1e3 for candidate 7\n"},
        {"chr1\t10\t+\tchr1\t20\t+\t5k\tS\tr\n", false, "", "Failed to parse len 5k for candidate 7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Parsed p = parseLine(c.line);
        EXPECT_EQ(p.ok, c.ok);
        // Compared for accepted lines too, so a good line must print nothing.
        EXPECT_EQ(p.err, c.err);
        if (!p.ok) continue;
        const SvEdgeSignature& s = p.sig;
        // Same order as the fields column of the table; the flags print as 0 or 1.
        const std::string got = std::to_string(s.contig0) + " " + std::to_string(s.pos0) + " " +
                                std::to_string(s.neg0) + " " + std::to_string(s.contig1) + " " +
                                std::to_string(s.pos1) + " " + std::to_string(s.neg1) + " " + std::to_string(s.len) +
                                " " + std::to_string(s.split) + " " + p.name;
        EXPECT_EQ(got, c.fields);
    }
}

TEST(LongReadSideFiles, SplitFieldsKeepsEmptyFields)
{
    // Three tabs make four fields: the doubled tab gives an empty one in the middle and the final
    // tab an empty one at the end. The fields are compared as C strings, so each must be
    // terminated, and the text is passed as a writable buffer for that.
    std::string text = "a\t\tb\t";
    std::vector<char*> f;
    splitFields(text.data(), '\t', f);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_STREQ(f[0], "a");
    EXPECT_STREQ(f[1], "");
    EXPECT_STREQ(f[2], "b");
    EXPECT_STREQ(f[3], "");
}

TEST(LongReadSideFiles, WrittenLinesReadBack)
{
    const std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    std::deque<SvEdgeSignature> sigs(2);
    // The initialisers follow the struct's order: contig, position and neg of each end, then len,
    // split and name. A true neg is written as "+", and split as S or R.
    sigs[0] = {0, 10, true, 1, 20, false, -3, true, "n1"};
    sigs[1] = {1, 5, false, 1, 9, true, 4, false, "n2"};
    char* buf = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&buf, &size);
    writeSignatureLines(mem, sigs, contigs);
    // The pointer and size of a memory stream are only dependable after a flush or close, so the
    // stream is closed before the text is read. The buffer then belongs to the caller, who frees
    // it.
    std::fclose(mem);
    const std::string text(buf, size);
    std::free(buf);
    EXPECT_EQ(text, "chr1\t10\t+\tchr2\t20\t-\t-3\tS\tn1\nchr2\t5\t-\tchr2\t9\t+\t4\tR\tn2\n");

    std::deque<ReadAlignment> reads(3);
    // Two records share a name, so the second column counts 0, 1 for "a" and starts again at 0 for
    // "b".
    reads[0].name = reads[1].name = "a";
    reads[2].name = "b";
    reads[0].blocks = {{0, 1, 2, 3, 4}, {1, 9, 5, 6, 7}};
    // The query runs from 9 down to 8 here, and this is the block that is written with an asterisk
    // after it where the others have a space.
    reads[1].blocks = {{0, 5, 6, 9, 8}};
    reads[2].blocks = {{1, 7, 8, 0, 1}};
    mem = open_memstream(&buf, &size);
    writeAlignmentLines(mem, reads);
    std::fclose(mem);
    EXPECT_EQ(std::string(buf, size), "a\t0\t0:1-2:3-4 \t1:9-5:6-7 \na\t1\t0:5-6:9-8*\nb\t0\t1:7-8:0-1 \n");
    std::free(buf);
}

class LongReadCoverageFile : public testing::Test {
protected:
    void SetUp() override { dir_ = std::make_unique<testutil::TempDir>("pel_lr_cov"); }

    std::string write(const CoverageData& cov)
    {
        // The name is fixed, so a second write in one test replaces the first file. Closing it
        // before returning makes sure that its bytes can be read back.
        const std::string path = dir_->file("s.cov");
        FILE* f = std::fopen(path.c_str(), "wb");
        writeCoverageBytes(f, cov);
        std::fclose(f);
        return path;
    }
    // Loads with bins of 100 bases and turns the outcome into text: an empty string means that the
    // file was accepted. An exception of another type isn't caught and fails the test.
    std::string loadError(const std::string& path, const std::vector<Contig>& contigs, CoverageData& cov)
    {
        try {
            readCoverageFile("DiveZadaRE", path, contigs, 100, cov);
        } catch (const InvalidArgument& e) {
            return e.what();
        }
        return "";
    }

    std::unique_ptr<testutil::TempDir> dir_;
    // With bins of 100 bases these lengths need 4 and 2 bins, which is why the tables written
    // below have those sizes.
    const std::vector<Contig> contigs_ = {{"c1", 0, 250}, {"c2", 0, 99}};
};

TEST_F(LongReadCoverageFile, RoundTripAndLayout)
{
    CoverageData cov;
    cov.avgReadLen = (1ull << 32) + 1234; // the low 32 bits are kept
    cov.parsedReads = 77;
    // The value of 2 to the 40th shows that bins keep more than 32 bits.
    cov.bins = {{1, 2, 3, 4}, {uint64_t(1) << 40, 0}};
    // One bin more than it takes to cover the contig: 250 bases need 3 and get 4, 99 bases need 1
    // and get 2.
    EXPECT_EQ(coverageBinCount(250, 100), 4u);
    EXPECT_EQ(coverageBinCount(99, 100), 2u);
    const std::string path = write(cov);
    const std::string bytes = testutil::readFile(path);
    // A header of 12 bytes, then for each contig a 4-byte bin count and 8 bytes per bin: 4 + 32
    // and 4 + 16, 68 in all.
    ASSERT_EQ(bytes.size(), 12u + 4 + 32 + 4 + 16);
    // Three little-endian 32-bit numbers: 1234 (0x4d2), 77 reads (0x4d) and 2 contigs. The
    // explicit length is needed because the text holds zero bytes.
    EXPECT_EQ(bytes.substr(0, 12), std::string("\xd2\x04\0\0\x4d\0\0\0\x02\0\0\0", 12));
    CoverageData back;
    EXPECT_EQ(loadError(path, contigs_, back), "");
    EXPECT_EQ(back.avgReadLen, 1234u);
    EXPECT_EQ(back.parsedReads, 77u);
    EXPECT_EQ(back.bins, cov.bins);
}

TEST_F(LongReadCoverageFile, RefusedFiles)
{
    CoverageData good;
    good.bins = {{1, 2, 3, 4}, {5, 6}};
    const std::string path = write(good);
    const std::string bytes = testutil::readFile(path);
    const std::string mismatch = "DiveZadaRE: coverage file " + path + " does not match the reference";
    const std::string truncated = "DiveZadaRE: coverage file " + path + " is truncated";
    // A length of 350 needs 5 bins where the file has 4, so it is a mismatch. The huge count has
    // no bins after it and yet must be reported as a mismatch, not as truncation: the count has to
    // be checked against the reference before a table of that size is allocated or read.
    const struct {
        const char* what;
        std::string bytes;
        std::vector<Contig> contigs;
        std::string message;
    } cases[] = {
        {"cut in the header", bytes.substr(0, 10), contigs_, truncated},
        {"cut in a table", bytes.substr(0, bytes.size() - 1), contigs_, truncated},
        {"empty", "", contigs_, truncated},
        {"a byte more", bytes + "x", contigs_, mismatch},
        {"another contig count", bytes, {{"c1", 0, 250}}, mismatch},
        {"another length", bytes, {{"c1", 0, 350}, {"c2", 0, 99}}, mismatch},
        {"a huge bin count", bytes.substr(0, 12) + std::string("\xff\xff\xff\x7f", 4), contigs_, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same path, since the expected messages were built with it.
        testutil::writeFile(path, c.bytes);
        CoverageData cov;
        cov.parsedReads = 5;
        EXPECT_EQ(loadError(path, c.contigs, cov), c.message);
        EXPECT_EQ(cov.parsedReads, 5u); // untouched
    }
    CoverageData cov;
    EXPECT_EQ(loadError(dir_->file("absent.cov"), contigs_, cov), "DiveZadaRE: can't open coverage file ");
}

} // namespace
