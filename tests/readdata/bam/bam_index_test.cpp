// BAI loading and saving, region queries through the cursor against
// samtools, and the cursor's window-by-window reading.

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/Error.h"
#include "tests/readdata/bam/bam_test_util.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/bamimpl.h"

using namespace bamtest;

namespace {

// End of a record as samtools' region filter sees it.
int64_t overlapEnd(const bam1_t* b)
{
    // Unmapped reads, and reads whose CIGAR covers no reference base, count as one base long. With
    // pos 99 such a record ends at 100, while one with 40M ends at 139; positions are 0-based and
    // the end is exclusive.
    int64_t rlen = (b->flag & BAM_FUNMAP) ? 0 : bam_cigar_ref_length(b, bam_cigar(b));
    return b->pos + (rlen ? rlen : 1);
}

using testutil::readFile;
using testutil::writeFile;

// Sorted, indexed BAM files shared by the tests of this file.
class BamIndexTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Without samtools it returns with both pointers
    // still null, which is why SetUp has to skip each test before its body uses them.
    static void SetUpTestSuite()
    {
        if (!haveSamtools()) return;
        tmp = new TempDir;
        files = new std::vector<std::string>;
        synthetic = makeSynthetic();
        // An input that samtools cannot sort or index is left out rather than failing the suite;
        // RandomRegionsMatchSamtools checks that enough files remain.
        for (const char* sam : {"ce#1000.sam", "index.sam", "ce#unmap2.sam", "xx#tlen.sam", "c1#pad2.sam"}) {
            std::string out = sortAndIndex(std::string(kTestData) + "/" + sam, sam);
            if (!out.empty()) files->push_back(out);
        }
        std::string example = std::string(PEL_SOURCE_DIR) + "/examples/sample.L1.bam";
        if (std::filesystem::exists(example)) {
            std::string out = sortAndIndex(example, "example");
            if (!out.empty()) files->push_back(out);
        }
        files->push_back(synthetic);
    }
    // Deleting null pointers does nothing, so this also serves a run in which SetUpTestSuite
    // returned early.
    static void TearDownTestSuite()
    {
        delete tmp;
        delete files;
        tmp = nullptr;
        files = nullptr;
    }
    // GTEST_SKIP in SetUp keeps the test body from running, so no test touches files or tmp when
    // they are null.
    void SetUp() override
    {
        if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
    }

    // Returns the path of the sorted BAM file, or an empty string when either command failed. The
    // index lands beside it as name.bam.bai. A name used twice would overwrite the earlier file,
    // so callers pass distinct ones.
    static std::string sortAndIndex(const std::string& in, const std::string& name)
    {
        std::string out = tmp->file(name + ".bam");
        int st = 0;
        run("samtools sort -o " + shq(out) + " " + shq(in) + " 2>/dev/null && samtools index " + shq(out) +
                " 2>/dev/null",
            &st);
        // The index command runs only after a successful sort, so a zero status covers both steps.
        return st == 0 ? out : std::string();
    }

    // Reads over several contigs (one without reads), long spliced reads
    // reaching the coarser bins, unmapped reads placed at their mates and
    // unplaced reads at the end.
    static std::string makeSynthetic()
    {
        // The order fixes the tid used across the tests: c1 is 0, c2 is 1, c3 is 2, c4 is 3 and c5
        // is 4. Changing lengths or order breaks tests that spell out these numbers.
        const std::vector<std::pair<std::string, int>> contigs = {
            {"c1", 5000000}, {"c2", 300000}, {"c3", 2000}, {"c4", 100000}, {"c5", 1000000}};
        // The fixed seed repeats the same reads in each run on one standard library. The standard
        // leaves the algorithm of uniform_int_distribution open, so another library may give other
        // reads; the tests compare with samtools' answers instead of stored ones.
        std::mt19937 rng(7);
        auto uni = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n";
        for (auto& [n, l] : contigs) sam << "@SQ\tSN:" << n << "\tLN:" << l << "\n";
        const char* bases = "ACGT";
        for (int i = 0; i < 12000; ++i) {
            int t = uni(0, 9);
            // Of the ten equally likely draws, five go to c1, two to c2, one to c3 and two to c5.
            // None goes to c4, which QueryEdges needs as the contig without reads.
            int tid = t < 5 ? 0 : t < 7 ? 1 : t < 8 ? 2 : 4;
            int len = contigs[size_t(tid)].second;
            int lq = uni(30, 150);
            std::string cigar;
            int ref = lq;
            // Draws 0 to 2 make a spliced, a clipped and a deleted alignment; 3 to 5 make a plain
            // match. In each case ref must follow the reference bases the CIGAR covers, and the M
            // and S lengths must add up to lq, the length of the sequence written.
            switch (uni(0, 5)) {
            case 0: {
                // With lq 100, a 30 and n 5000 this gives 30M5000N70M and ref 5100. Keeping a
                // below lq leaves at least one matched base on each side of the gap.
                int a = uni(1, lq - 1), n = uni(100, 200000);
                cigar = std::to_string(a) + "M" + std::to_string(n) + "N" + std::to_string(lq - a) + "M";
                ref = lq + n;
                break;
            }
            case 1: {
                // Clipped bases are in the sequence but cover no reference, hence lq - a. As lq is
                // at least 30 and a at most 20, at least ten matched bases remain.
                int a = uni(1, 20);
                cigar = std::to_string(a) + "S" + std::to_string(lq - a) + "M";
                ref = lq - a;
                break;
            }
            case 2: {
                int a = uni(1, lq - 1), d = uni(1, 10);
                cigar = std::to_string(a) + "M" + std::to_string(d) + "D" + std::to_string(lq - a) + "M";
                ref = lq + d;
                break;
            }
            default: cigar = std::to_string(lq) + "M";
            }
            // A long gap may not fit the contig, as on c3 with its 2000 bases. Falling back to a
            // plain match, at most 150 bases, keeps the range of positions drawn next from being
            // empty.
            if (ref >= len) {
                cigar = std::to_string(lq) + "M";
                ref = lq;
            }
            // SAM positions are 1-based, so the last base is at pos + ref - 1. On c3 with ref 100
            // the largest pos is 1901 and the read ends on base 2000.
            int pos = uni(1, len - ref + 1);
            // About one read in 31 is unmapped but keeps its contig and position. It belongs to
            // the contig's records and answers region queries, unlike the unplaced reads written
            // below.
            bool unmapped = uni(0, 30) == 0;
            std::string seq, qual;
            for (int k = 0; k < lq; ++k) {
                seq += bases[uni(0, 3)];
                qual += char('!' + uni(0, 40));
            }
            // Since C++17 chained << operands are evaluated left to right, so the random draws in
            // this statement come in a fixed order. Adding or moving a draw changes all reads
            // after it.
            sam << "r" << i << "\t" << (unmapped ? 4 : (uni(0, 1) ? 16 : 0)) << "\t" << contigs[size_t(tid)].first
                << "\t" << pos << "\t" << (unmapped ? 0 : uni(0, 60)) << "\t" << (unmapped ? "*" : cigar)
                << "\t*\t0\t0\t" << seq << "\t" << qual << "\tNM:i:" << uni(0, 5) << "\n";
        }
        // UnplacedFetchTwiceContinues, BuildsMissingIndex and UnplacedWithoutStatisticsBins spell
        // out this number as 40 or 39 and must change with it.
        for (int i = 0; i < 40; ++i) sam << "u" << i << "\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\n";
        std::string path = tmp->file("synthetic.sam");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // samtools opens the file.
        std::ofstream(path) << sam.str();
        return sortAndIndex(path, "synthetic");
    }

    // Lines of the records our cursor yields for a region, filtered by the
    // overlap rule samtools applies (ours also yields records ending exactly
    // at beg).
    static std::vector<std::string> ours(BAMHandle::FetchState& c, const bam_header_t* h, int tid, int beg, int end)
    {
        // Runs the cursor to its end, where cur is null. For beg 100 a record at pos 60 with 40M
        // ends at 100 and is dropped here, as samtools would not print it. Unplaced records (tid
        // -1) have no position to compare and are all kept.
        std::vector<std::string> r;
        c.fetch(tid, beg, end, 0);
        for (; c.cur; c.next())
            if (tid < 0 || overlapEnd(c.cur) > beg) r.push_back(samLine(c.cur, h));
        return r;
    }

    // Both pointers stay null outside the suite's lifetime and when samtools is missing.
    static TempDir* tmp;
    static std::vector<std::string>* files;
    static std::string synthetic;
};

TempDir* BamIndexTest::tmp = nullptr;
std::vector<std::string>* BamIndexTest::files = nullptr;
std::string BamIndexTest::synthetic;

// The size check comes first so that both vectors can be indexed together. An ASSERT here leaves
// only this function, so the calling test goes on and may report further differences.
void expectSame(const std::vector<std::string>& ours, const std::vector<std::string>& theirs, const std::string& what)
{
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_TRUE(sameSamLine(ours[i], theirs[i])) << what;
}

} // namespace

// Compares random regions three ways: a new cursor for each region, one cursor reused for all of
// them, and samtools. A difference between the two cursors points to state left over from an
// earlier fetch.
TEST_F(BamIndexTest, RandomRegionsMatchSamtools)
{
    ASSERT_GE(files->size(), 5u);
    std::mt19937 rng(99);
    int nonEmpty = 0;
    for (const std::string& bam : *files) {
        auto h = openBamHandle(bam, nullptr, true);
        ASSERT_EQ(h->readHeader(), 0) << h->errorText();
        const bam_header_t* hdr = h->header();
        auto shared = h->newFetchState(); // reused across regions
        // samtools gives every region's records in turn from one run.
        std::vector<std::string> all;
        std::string list;
        for (int i = 0; i < 60; ++i) {
            int tid = std::uniform_int_distribution<int>(0, hdr->n_targets - 1)(rng);
            int len = int(hdr->target_len[tid]);
            int beg = std::uniform_int_distribution<int>(0, len - 1)(rng);
            static const int widths[] = {1, 10, 150, 2000, 30000, 400000, 1 << 30};
            int w = widths[std::uniform_int_distribution<int>(0, 6)(rng)];
            // The sum is taken in 64 bits because the widest window, 1 << 30, could carry an int
            // past its range on a long contig. Clipping to len makes that width mean "to the
            // contig's end".
            int end = int(std::min<int64_t>(int64_t(beg) + w, len));
            // The cursor takes 0-based, half-open ranges and samtools 1-based, inclusive ones, so
            // only the start shifts: beg 99 and end 200 become 100-200.
            std::string region = std::string(hdr->target_name[tid]) + ":" + std::to_string(beg + 1) + "-" +
                                 std::to_string(end);
            auto fresh = h->newFetchState();
            const std::vector<std::string> mine = ours(*fresh, hdr, tid, beg, end);
            expectSame(ours(*shared, hdr, tid, beg, end), mine, bam + " " + region + " (reused cursor)");
            // A record that overlaps two regions is kept twice. samtools also prints it once for
            // each region named, so the lists must not be made unique.
            all.insert(all.end(), mine.begin(), mine.end());
            list += ' ' + shq(region);
            if (!mine.empty()) ++nonEmpty;
        }
        expectSame(all, lines(run("samtools view " + shq(bam) + list)), bam + list);
        // Reads without coordinates, twice on one cursor.
        auto theirs = lines(run("samtools view " + shq(bam) + " '*'"));
        expectSame(ours(*shared, hdr, -1, 0, 0), theirs, bam + " *");
        // Moves the cursor away from the unplaced records. Without this read the second fetch
        // would go on after the last one and yield nothing, as UnplacedFetchTwiceContinues shows.
        ours(*shared, hdr, 0, 0, 1000);
        expectSame(ours(*shared, hdr, -1, 0, 0), theirs, bam + " * again");
    }
    // Guards against passing on empty answers alone. At least five files with 60 regions each make
    // 300 queries or more, of which over 150 must find something.
    EXPECT_GT(nonEmpty, 150);
}

// Consecutive windows continue sequentially and together yield every
// record of the contig exactly once.
TEST_F(BamIndexTest, ConsecutiveWindowsReadSequentially)
{
    auto h = openBamHandle(synthetic, nullptr, true);
    ASSERT_EQ(h->readHeader(), 0);
    const bam_header_t* hdr = h->header();
    auto c = h->newFetchState();
    for (int tid = 0; tid < hdr->n_targets; ++tid) {
        const int len = int(hdr->target_len[tid]);
        const int w = 25000;
        std::vector<std::string> got;
        int64_t seeksBefore = h->stats().seeks;
        for (int beg = 0; beg < len; beg += w) {
            // Passing beg as the last argument too gives each record to the window it starts in. A
            // 40M read at pos 24990 reaches into the window at 25000 but is delivered only by the
            // one from 0; otherwise it would be listed twice.
            c->fetch(tid, beg, std::min(beg + w, len), beg);
            for (; c->cur; c->next()) {
                EXPECT_GE(c->cur->pos, beg);
                got.push_back(samLine(c->cur, hdr));
            }
        }
        auto theirs = lines(run("samtools view " + shq(synthetic) + " " + hdr->target_name[tid]));
        expectSame(got, theirs, hdr->target_name[tid]);
        // c1 alone takes 200 windows, so a cursor that seeks for each window would fail at once.
        // The count belongs to the handle, so no other cursor may read between the two samples.
        EXPECT_LE(h->stats().seeks - seeksBefore, 2) << "contig " << tid;
    }
}

// The first pass, with no lower limit, counts how many records start at 150000 or later; the
// second must deliver exactly that many. The last check makes sure that there was something to
// skip.
TEST_F(BamIndexTest, MinposSkipsEarlierStarts)
{
    auto h = openBamHandle(synthetic, nullptr, true);
    ASSERT_EQ(h->readHeader(), 0);
    auto c = h->newFetchState();
    int all = 0, late = 0;
    for (c->fetch(0, 100000, 200000, 0); c->cur; c->next()) {
        ++all;
        if (c->cur->pos >= 150000) ++late;
    }
    int got = 0;
    for (c->fetch(0, 100000, 200000, 150000); c->cur; c->next()) {
        EXPECT_GE(c->cur->pos, 150000);
        ++got;
    }
    EXPECT_EQ(got, late);
    EXPECT_GT(all, got);
}

// Opening with false loads no index. The header still reads, and the error appears only when a
// region is asked for.
TEST_F(BamIndexTest, FetchWithoutIndexThrows)
{
    auto h = openBamHandle(synthetic, nullptr, false);
    ASSERT_EQ(h->readHeader(), 0);
    auto c = h->newFetchState();
    try {
        c->fetch(0, 0, 100, 0);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), ("Error: Index not loaded for BAM file " + synthetic + "\n").c_str());
    }
    // The count comes from the index, so without one it is 0 although the file has records.
    EXPECT_EQ(h->readCount(), 0);
}

// What we save (bins in ascending order) loads back equal, and samtools
// answers queries through it as through its own.
TEST_F(BamIndexTest, SavedIndexLoadsBackAndServesSamtools)
{
    for (const std::string& bam : *files) {
        BamIndex idx(bam, "0");
        // The same name serves each file in turn; both the copy and its index are overwritten
        // before they are read again.
        std::string copy = tmp->file("resaved.bam");
        std::filesystem::copy_file(bam, copy, std::filesystem::copy_options::overwrite_existing);
        idx.save(copy + ".bai");
        // Bins may be stored in another order than samtools wrote them, so the bytes can differ.
        // Equal content still takes the same number of bytes.
        EXPECT_EQ(readFile(copy + ".bai").size(), readFile(bam + ".bai").size()) << bam;
        BamIndex back(copy, "0");
        EXPECT_TRUE(idx.compare(back, stderr)) << bam;
        EXPECT_EQ(back.n_no_coor, idx.n_no_coor);
        auto count = lines(run("samtools view -c " + shq(bam)));
        ASSERT_EQ(count.size(), 1u);
        // samtools view -c counts mapped, unmapped and unplaced records alike, so readCount has to
        // include all three.
        EXPECT_EQ(idx.readCount(), std::stoll(count[0])) << bam;
        // Opened only for the contig names in its header, hence without an index.
        auto h = openBamHandle(bam, nullptr, false);
        ASSERT_EQ(h->readHeader(), 0);
        std::string regions;
        for (int tid = 0; tid < h->header()->n_targets; ++tid)
            regions += ' ' + shq(std::string(h->header()->target_name[tid]) + ":1000-60000");
        // The two BAM files are equal byte for byte, so a difference in the output can come only
        // from the index beside them.
        EXPECT_EQ(run("samtools view " + shq(copy) + regions), run("samtools view " + shq(bam) + regions))
            << bam << regions;
    }
}

// Pins down the return values: 0 for a valid range, even one that finds nothing, and 1 for a
// reversed range or a tid outside the index. The refused calls must leave chunks empty.
TEST_F(BamIndexTest, QueryEdges)
{
    BamIndex idx(synthetic, "0");
    std::vector<BamChunk> chunks;
    EXPECT_EQ(idx.query(0, 500, 500, chunks), 0);
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(idx.query(0, 500, 400, chunks), 1);
    EXPECT_EQ(idx.query(-1, 0, 400, chunks), 1);
    // Valid tids run from 0 to n_ref - 1, so n_ref is the first one outside.
    EXPECT_EQ(idx.query(idx.n_ref, 0, 400, chunks), 1); // beyond the index
    EXPECT_EQ(idx.query(1000000, 0, 400, chunks), 1);
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(idx.query(3, 0, 100000, chunks), 0); // contig without reads
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(idx.query(0, 0, 5000000, chunks), 0);
    ASSERT_FALSE(chunks.empty());
    // Chunks that overlap or touch come back as one. If one ended at an offset where the next
    // began, the strict comparison would fail; reading the list needs no jump back.
    for (size_t i = 1; i < chunks.size(); ++i) EXPECT_GT(chunks[i].beg, chunks[i - 1].end); // joined
    // A start past the linear index uses its last window.
    std::vector<BamChunk> past;
    EXPECT_EQ(idx.query(2, 1900, 1 << 29, past), 0);
    // The second value says whether the offset is exactly where the unplaced records start. It is
    // true here thanks to the statistics bins; UnplacedWithoutStatisticsBins covers the other
    // case.
    auto [off, exact] = idx.noCoorOffset(false);
    EXPECT_TRUE(exact);
    EXPECT_NE(off, ~uint64_t(0));

    // The constructor that takes a number makes an index of that many contigs with no chunks;
    // nothing has been written under this name. All bits set is the offset's value for "none", and
    // here that answer counts as exact.
    BamIndex empty(tmp->file("empty.bai"), 3);
    auto [eo, ee] = empty.noCoorOffset(false);
    EXPECT_EQ(eo, ~uint64_t(0));
    EXPECT_TRUE(ee);
    EXPECT_EQ(empty.readCount(), 0);
}

// Two names are tried: the BAM name with .bai appended, then the name with its extension replaced.
// The upper-case extension checks that the replacement does not depend on the letters being small.
TEST_F(BamIndexTest, IndexNames)
{
    std::string bam = tmp->file("Upper.BAM");
    std::filesystem::copy_file(synthetic, bam, std::filesystem::copy_options::overwrite_existing);
    try {
        BamIndex missing(bam, "0");
        FAIL();
    } catch (const InvalidArgument& e) {
        // Named after the first name tried, the one users expect.
        EXPECT_NE(std::string(e.what()).find("Failed to load index file " + tmp->file("Upper.BAM.bai") + ", No such file"),
                  std::string::npos)
            << e.what();
    }
    // Only the second name, Upper.bai, exists now, so loading can succeed only through it.
    std::filesystem::copy_file(synthetic + ".bai", tmp->file("Upper.bai"),
                               std::filesystem::copy_options::overwrite_existing);
    BamIndex found(bam, "0");
    EXPECT_EQ(found.n_ref, 5);
}

// Load mode 1 builds and saves a missing index (under the last name
// tried); mode 2 always rebuilds. The built index answers like samtools'.
TEST_F(BamIndexTest, BuildsMissingIndex)
{
    std::mt19937 rng(5);
    for (const char* mode : {"1", "2"}) {
        std::string stem = tmp->file(std::string("built") + mode);
        std::string bam = stem + ".bam";
        std::filesystem::copy_file(synthetic, bam, std::filesystem::copy_options::overwrite_existing);
        // Junk cannot be loaded as an index, so success in mode 2 shows that the existing file was
        // ignored and replaced.
        if (*mode == '2') writeFile(bam + ".bai", "junk");
        {
            // The scope ends the built index before the handle opens, so the queries below go
            // through the file that was saved.
            BamIndex built(bam, mode);
            EXPECT_EQ(built.n_no_coor, 40u);
        }
        EXPECT_TRUE(std::filesystem::exists(*mode == '1' ? stem + ".bai" : bam + ".bai")) << mode;
        auto h = openBamHandle(bam, nullptr, true);
        ASSERT_EQ(h->readHeader(), 0);
        auto c = h->newFetchState();
        std::vector<std::string> all;
        std::string regions;
        for (int i = 0; i < 20; ++i) {
            int tid = std::uniform_int_distribution<int>(0, 4)(rng);
            int len = int(h->header()->target_len[tid]);
            int beg = std::uniform_int_distribution<int>(0, len - 1)(rng);
            // beg is at most len - 1 and the width at least 1, so the range holds at least one
            // base even after clipping.
            int end = std::min(len, beg + std::uniform_int_distribution<int>(1, 300000)(rng));
            regions += ' ' + shq(std::string(h->header()->target_name[tid]) + ":" + std::to_string(beg + 1) + "-" +
                                 std::to_string(end));
            const std::vector<std::string> got = ours(*c, h->header(), tid, beg, end);
            all.insert(all.end(), got.begin(), got.end());
        }
        // samtools reads the original file through its own index here, so the index under test has
        // no part in the expected records.
        expectSame(all, lines(run("samtools view " + shq(synthetic) + regions)), regions);
        expectSame(ours(*c, h->header(), -1, 0, 0), lines(run("samtools view " + shq(synthetic) + " '*'")), "*");
    }
}

// Damages copies of a good index in one place at a time. Content that is no BAI file raises
// InvalidArgument; a file that starts properly but is cut or holds impossible counts raises
// RuntimeError.
TEST_F(BamIndexTest, DamagedIndexFiles)
{
    std::string bam = tmp->file("d.bam");
    std::filesystem::copy_file(synthetic, bam, std::filesystem::copy_options::overwrite_existing);
    const std::string good = readFile(synthetic + ".bai");
    const std::string bai = bam + ".bai";

    auto bad = good;
    // The fourth byte closes the magic "BAI\1", so this alone makes the format unknown while the
    // rest stays intact.
    bad[3] = 2;
    writeFile(bai, bad);
    try {
        BamIndex i(bam, "0");
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), ("Error: Incorrect bam index file format for file " + bai + "\n").c_str());
    }

    // Cut anywhere before n_no_coor: truncated. Cut right before it: fine.
    for (size_t n = 0; n < good.size() - 8; n += (n < 64 ? 1 : 97)) {
        writeFile(bai, good.substr(0, n));
        try {
            BamIndex i(bam, "0");
            // ADD_FAILURE records the failure and lets the loop go on, so one bad length does not
            // hide others.
            ADD_FAILURE() << "loaded a file cut at " << n;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("corrupted/truncated file at offset"), std::string::npos);
        } catch (const InvalidArgument&) {
            EXPECT_LT(n, 4u); // no magic yet
        }
    }
    // The trailing count is optional in the format, so an index without it loads and reports 0.
    writeFile(bai, good.substr(0, good.size() - 8));
    BamIndex noCount(bam, "0");
    EXPECT_EQ(noCount.n_no_coor, 0u);

    // Counts larger than the file are refused before anything is allocated.
    for (size_t at : {size_t(4), size_t(8)}) {
        // Offset 4 holds the number of contigs and offset 8 the number of bins of the first
        // contig. Starting again from the good bytes keeps the two kinds of damage apart.
        bad = good;
        int32_t huge = 0x7ffffff0;
        std::memcpy(bad.data() + at, &huge, 4);
        writeFile(bai, bad);
        EXPECT_THROW(BamIndex(bam, "0"), RuntimeError) << at;
        // Taken as unsigned, -1 would be 4294967295, so the sign needs its own refusal.
        int32_t neg = -1;
        std::memcpy(bad.data() + at, &neg, 4);
        writeFile(bai, bad);
        EXPECT_THROW(BamIndex(bam, "0"), RuntimeError) << at;
    }
}

// An index made for another contig list is refused, not trusted.
TEST_F(BamIndexTest, IndexMustMatchTheFile)
{
    std::string bam = tmp->file("m.bam");
    std::filesystem::copy_file(synthetic, bam, std::filesystem::copy_options::overwrite_existing);
    BamIndex(bam + ".bai", 7).save(bam + ".bai");
    auto h = openBamHandle(bam, nullptr, true);
    // The contig counts, 7 in the index and 5 in the file, can be compared only once the header is
    // read. Opening therefore succeeds, and the mismatch shows as -1 with an error code and text
    // instead of an exception.
    EXPECT_EQ(h->readHeader(), -1);
    EXPECT_EQ(h->errorCode(), BAMImpl::kIndexMismatch);
    EXPECT_NE(std::string(h->errorText()).find("7 contigs"), std::string::npos) << h->errorText();

    auto h2 = openBamHandle(bam, nullptr, false);
    ASSERT_EQ(h2->readHeader(), 0);
    // Here the header is already known, so setIndex can compare at once and throws.
    EXPECT_THROW(h2->setIndex(new BamIndex(bam, "0")), RuntimeError);
}

// An index of another file whose offsets land inside this one: the first
// read where it points (where it says the placed records end, read with the
// header) fails, and the message says whose index it is.
TEST_F(BamIndexTest, IndexOfAnotherFileInsideIt)
{
    const std::string loose = tmp->file("loose.bam");
    int st = 0;
    // The same records in smaller-gain blocks: other block starts, a longer file.
    run("samtools view -b --output-fmt-option level=0 -o " + shq(loose) + " " + shq(synthetic), &st);
    ASSERT_EQ(st, 0);
    // An index offset holds a block's start in the compressed file in its upper bits and a
    // position inside the block in the lower 16. Packing the same records differently moves the
    // blocks, so the old offsets no longer fit.
    std::filesystem::copy_file(synthetic + ".bai", loose + ".bai", std::filesystem::copy_options::overwrite_existing);
    auto h = openBamHandle(loose, nullptr, true);
    ASSERT_EQ(h->readHeader(), -1);
    EXPECT_EQ(h->errorCode(), BAMImpl::kIndexMismatch);
    EXPECT_NE(std::string(h->errorText()).find("its index " + loose + ".bai does not belong to it"), std::string::npos)
        << h->errorText();
}

// An index of another (longer) file points past this file's end; an index
// older than its file is used with a warning.
TEST_F(BamIndexTest, IndexOfAnotherFileOrOlderThanItsFile)
{
    const std::string small = tmp->file("small.bam");
    int st = 0;
    // samtools closes this file with the end-of-file block, so it is complete and the index gets
    // the blame. The file cut in half below lacks that block, and there the file itself is called
    // truncated.
    run("samtools view -H -b -o " + shq(small) + " " + shq(synthetic), &st); // the header alone
    ASSERT_EQ(st, 0);
    std::filesystem::copy_file(synthetic + ".bai", small + ".bai", std::filesystem::copy_options::overwrite_existing);
    try {
        BamIndex other(small, "0");
        FAIL() << "accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Index file " + small + ".bai does not belong to " + small +
                                             ": it points past the end of the file; rebuild the index\n");
    }

    // Cut short, without its end-of-file block: truncated, not another file's index.
    const std::string cut = tmp->file("cut.bam");
    const std::string whole = testutil::readFile(synthetic);
    testutil::writeFile(cut, whole.substr(0, whole.size() / 2));
    std::filesystem::copy_file(synthetic + ".bai", cut + ".bai", std::filesystem::copy_options::overwrite_existing);
    try {
        BamIndex truncated(cut, "0");
        FAIL() << "accepted";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Truncated file " + cut + ": its index " + cut + ".bai points past its end\n");
    }

    const std::string copy = tmp->file("copy.bam");
    std::filesystem::copy_file(synthetic, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(synthetic + ".bai", copy + ".bai", std::filesystem::copy_options::overwrite_existing);
    // Both times are set relative to the BAM file's own, so the result does not depend on how
    // quickly the copies were made or on the clock's resolution.
    const auto now = std::filesystem::last_write_time(copy);
    std::filesystem::last_write_time(copy + ".bai", now - std::chrono::hours(1));
    // gtest allows one capture of stderr at a time, so this one must be fetched before the next
    // begins.
    testing::internal::CaptureStderr();
    BamIndex older(copy, "0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: index file " + copy + ".bai is older than " + copy +
                                                          "; rebuild the index if the file was rewritten\n");
    EXPECT_EQ(older.n_ref, 5);
    std::filesystem::last_write_time(copy + ".bai", now + std::chrono::hours(1));
    testing::internal::CaptureStderr();
    BamIndex newer(copy, "0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The header names a contig but no record lies on it, so there are no chunks from which to work
// out where the unplaced records start.
TEST_F(BamIndexTest, UnplacedOnlyFile)
{
    std::string sam = tmp->file("u.sam");
    std::ofstream(sam) << "@SQ\tSN:c\tLN:100\nu1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\nu2\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n";
    std::string bam = sortAndIndex(sam, "unplaced");
    ASSERT_FALSE(bam.empty());
    auto h = openBamHandle(bam, nullptr, true);
    ASSERT_EQ(h->readHeader(), 0);
    auto c = h->newFetchState();
    std::vector<std::string> names;
    for (c->fetch(-1, 0, 0, 0); c->cur; c->next()) names.push_back(bam_qname(c->cur));
    EXPECT_EQ(names, (std::vector<std::string>{"u1", "u2"}));
    // Going back to the empty contig after the unplaced records must give no record and no error.
    c->fetch(0, 0, 100, 0);
    EXPECT_EQ(c->cur, nullptr);
    EXPECT_EQ(h->readCount(), 2);
}

// Without statistics pseudo-bins the unplaced records are found by reading
// on from the last chunk of the last contig.
TEST_F(BamIndexTest, UnplacedWithoutStatisticsBins)
{
    auto h = openBamHandle(synthetic, nullptr, false);
    ASSERT_EQ(h->readHeader(), 0);
    auto* idx = new BamIndex(synthetic, "0");
    // The pseudo-bins hold each contig's offsets and read counts, not alignments, so region
    // queries do not need them.
    for (auto& bins : idx->bins) bins.erase(BamIndex::kStatsBin);
    // False means the offset is only a place from which to read on; placed records may still come
    // before the first unplaced one.
    EXPECT_FALSE(idx->noCoorOffset(false).second);
    h->setIndex(idx);
    // The per-contig counts went with the pseudo-bins, so only the unplaced reads are left in the
    // sum.
    EXPECT_EQ(h->readCount(), 40); // n_no_coor only
    auto theirs = lines(run("samtools view " + shq(synthetic) + " '*'"));
    auto c = h->newFetchState();
    std::vector<std::string> got;
    for (c->fetch(-1, 0, 0, 0); c->cur; c->next()) got.push_back(samLine(c->cur, h->header()));
    expectSame(got, theirs, "unplaced");
}

// A second fetch of the unplaced records continues where the first stopped.
TEST_F(BamIndexTest, UnplacedFetchTwiceContinues)
{
    auto h = openBamHandle(synthetic, nullptr, true);
    ASSERT_EQ(h->readHeader(), 0);
    auto c = h->newFetchState();
    c->fetch(-1, 0, 0, 0);
    ASSERT_NE(c->cur, nullptr);
    c->next();
    ASSERT_NE(c->cur, nullptr);
    std::string second = bam_qname(c->cur);
    // The record that is current but not yet passed by next() must come again, not be skipped. Of
    // 40 unplaced records one has been passed, so 39 remain, counting the current one.
    c->fetch(-1, 0, 0, 0);
    ASSERT_NE(c->cur, nullptr);
    EXPECT_EQ(second, bam_qname(c->cur));
    int rest = 0;
    for (; c->cur; c->next()) ++rest;
    EXPECT_EQ(rest, 39);
    c->fetch(-1, 0, 0, 0);
    EXPECT_EQ(c->cur, nullptr);
}

// An index of an earlier, shorter version of the file (its first blocks
// unchanged, indexed by samtools) ends where the file goes on with records
// with a position: refused with the header, naming the index. One that ends
// among the unplaced records reads as the file.
TEST_F(BamIndexTest, IndexOfAShorterVersionOfTheFile)
{
    const std::string whole = readFile(synthetic);
    const size_t blocks = bgzfBlockStarts(whole).size();
    // Keeps the five cuts below distinct: with 9 blocks they are 1, 2, 4, 6 and 7.
    ASSERT_GT(blocks, 8u);
    const std::string bam = tmp->file("grown.bam");
    writeFile(bam, whole);
    const std::string placed = run("samtools view -c -F 4 " + shq(synthetic) + " 2>&1");
    const std::vector<std::string> unplaced = lines(run("samtools view " + shq(synthetic) + " '*'"));
    int refused = 0;
    for (size_t n : {size_t(1), size_t(2), blocks / 2, blocks - 3, blocks - 2}) {
        SCOPED_TRACE(n);
        const std::string prefix = tmp->file("prefix.bam");
        writeFile(prefix, bgzfFirstBlocks(whole, n));
        int st = 0;
        run("samtools index " + shq(prefix) + " 2>/dev/null", &st);
        ASSERT_EQ(st, 0);
        // The index is right for the prefix but now lies beside the whole file, which goes on
        // after the last record it knows.
        std::filesystem::copy_file(prefix + ".bai", bam + ".bai", std::filesystem::copy_options::overwrite_existing);
        auto h = openBamHandle(bam, nullptr, true);
        if (h->readHeader() != 0) {
            ++refused;
            EXPECT_EQ(h->errorCode(), BAMImpl::kIndexMismatch);
            // All contig names of the synthetic file begin with c, so the check holds whichever
            // contig the message names.
            EXPECT_NE(std::string(h->errorText()).find("its index " + bam + ".bai leaves out the file's reads from c"),
                      std::string::npos)
                << h->errorText();
            EXPECT_NE(std::string(h->errorText()).find("; rebuild the index"), std::string::npos);
            continue;
        }
        // Accepted only when the prefix holds every record with a position.
        EXPECT_EQ(run("samtools view -c -F 4 " + shq(prefix) + " 2>&1"), placed);
        auto c = h->newFetchState();
        std::vector<std::string> got;
        for (c->fetch(-1, 0, 0, 0); c->cur; c->next()) got.push_back(samLine(c->cur, h->header()));
        expectSame(got, unplaced, "unplaced");
    }
    // Which cuts are refused depends on how the records fall into blocks. Requiring three of the
    // five keeps the test from passing by the accepted branch alone.
    EXPECT_GE(refused, 3);
}

// A read of a whole contig, at once or window after window from its start,
// delivers the records the index's statistics count there, or fails naming
// the index. Reads of part of a contig are not compared.
TEST_F(BamIndexTest, WholeContigReadsMatchTheIndexCounts)
{
    auto h = openBamHandle(synthetic, nullptr, true);
    ASSERT_EQ(h->readHeader(), 0);
    // The handle gives out its index through a more general type; the cast reaches the bins, and
    // the test alters the very index the handle reads with.
    auto* bai = dynamic_cast<BamIndex*>(h->index());
    ASSERT_NE(bai, nullptr);
    // The second pair of the statistics bin holds counts instead of offsets: mapped reads in beg,
    // unmapped ones in end.
    bai->bins[0][BamIndex::kStatsBin].at(1).beg += 1; // one mapped record more than c1 holds
    const int len = int(h->header()->target_len[0]);
    struct Case {
        const char* what;
        int from, step, skip; // windows of step bases from `from`; skip: the window left out (-1 none)
        bool refused;
    } cases[] = {
        {"whole", 0, len, -1, true},
        {"windows from the start", 0, 300000, -1, true},
        {"windows from 1", 1, 300000, -1, false},
        {"windows with a gap", 0, 300000, 3, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new cursor for each case, so that its windows cannot be taken as going on from those
        // of the case before.
        auto c = h->newFetchState();
        try {
            int i = 0;
            // With a step of 300000 c1 takes 17 windows, the last from 4800000 to 5000000. Leaving
            // out i = 3 skips 900000 to 1200000, so that case no longer reads the whole contig.
            for (int beg = k.from; beg < len; beg += k.step, ++i) {
                if (i == k.skip) continue;
                for (c->fetch(0, beg, std::min(beg + k.step, len), beg); c->cur; c->next()) {
                }
            }
            // Reached only when all windows were read without an exception, which the refused
            // cases must not manage.
            EXPECT_FALSE(k.refused);
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(k.refused) << e.what();
            // This count includes the unmapped reads placed on c1, so the n + 1 in the message is
            // the sum of the index's mapped and unmapped counts.
            const long long n = std::stoll(lines(run("samtools view -c " + shq(synthetic) + " c1")).at(0));
            const std::string want = "Error: Failed to read " + synthetic + ": its index " + synthetic +
                                     ".bai counts " + std::to_string(n + 1) + " reads on c1, but the file holds " +
                                     std::to_string(n) + " there";
            EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
            EXPECT_NE(std::string(e.what()).find("; rebuild the index\n"), std::string::npos);
        }
    }
    // The other contigs still agree.
    auto c = h->newFetchState();
    // Only the statistics of c1 were altered. Reading the rest whole must not throw; an exception
    // here would fail the test.
    for (int tid = 1; tid < h->header()->n_targets; ++tid)
        for (c->fetch(tid, 0, int(h->header()->target_len[tid]), 0); c->cur; c->next()) {
        }
}

// With only a CSI index beside the file the message says which index the
// driver reads.
TEST_F(BamIndexTest, OnlyACsiIndex)
{
    const std::string bam = tmp->file("csi.bam");
    std::filesystem::copy_file(synthetic, bam, std::filesystem::copy_options::overwrite_existing);
    int st = 0;
    run("samtools index -c " + shq(bam), &st);
    ASSERT_EQ(st, 0);
    try {
        // The exception comes from opening with an index wanted, before any header is read.
        openBamHandle(bam, nullptr, true);
        FAIL() << "opened without a .bai";
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to load index file " + bam +
                                             ".bai, No such file or directory: there is only the CSI index " + bam +
                                             ".csi, and the driver reads .bai indexes for BAM files; make one with "
                                             "samtools index (without -c)\n");
    }
}

// Files samtools indexes, read contig by contig (whole, and window after
// window) and their unplaced records, through its index as made and without
// the statistics pseudo-bins: what samtools reads.
TEST_F(BamIndexTest, LegalIndexesReadAsSamtools)
{
    const char* contigs = "@SQ\tSN:c1\tLN:50000\n@SQ\tSN:c2\tLN:20000\n@SQ\tSN:c3\tLN:30000\n";
    // n reads on contig from pos in steps; unmapped ones placed there when
    // flag has 4.
    auto reads = [](const char* contig, int n, int pos, int step, int flag) {
        // Builds n records of 40 bases each. For c1 with 3000 reads from 1 in steps of 15 the last
        // starts at 44986 and ends at 45025, inside the 50000 bases; new cases must keep within
        // their contig too.
        std::string s;
        for (int i = 0; i < n; ++i)
            s += std::string(contig) + "_" + std::to_string(i) + "\t" + std::to_string(flag) + "\t" + contig + "\t" +
                 std::to_string(pos + i * step) + "\t" + (flag & 4 ? "0\t*" : "30\t40M") +
                 "\t*\t0\t0\tACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT\t*\n";
        return s;
    };
    const std::string unplaced = "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\nu2\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n";
    // The cases vary which contigs are empty and what comes last in the file. Three of the five
    // have no unplaced reads, so for them the final fetch must yield nothing.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"unplaced_last", reads("c1", 3000, 1, 15, 0) + reads("c3", 800, 100, 30, 16) + unplaced},
        {"last_contig_empty", reads("c1", 3000, 1, 15, 0) + reads("c2", 800, 100, 20, 0)},
        {"first_contig_empty", reads("c2", 2000, 1, 9, 0) + reads("c3", 800, 100, 30, 0) + unplaced},
        {"unmapped_placed_last", reads("c1", 3000, 1, 15, 0) + reads("c3", 50, 29000, 10, 4)},
        {"header_only", ""},
    };
    for (const auto& k : cases) {
        const std::string sam = tmp->file(std::string(k.name) + ".sam");
        writeFile(sam, std::string(contigs) + k.body);
        const std::string bam = sortAndIndex(sam, k.name);
        ASSERT_FALSE(bam.empty()) << k.name;
        const std::vector<std::string> noCoor = lines(run("samtools view " + shq(bam) + " '*' 2>/dev/null"));
        // The order matters: the second pass overwrites samtools' index with the stripped one, so
        // the index as made has to be tried first.
        for (bool strip : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (strip ? " without statistics" : ""));
            if (strip) {
                BamIndex idx(bam, "0");
                for (auto& bins : idx.bins) bins.erase(BamIndex::kStatsBin);
                idx.save(bam + ".bai");
            }
            auto h = openBamHandle(bam, nullptr, true);
            ASSERT_EQ(h->readHeader(), 0) << h->errorText();
            const bam_header_t* hdr = h->header();
            auto c = h->newFetchState();
            for (int tid = 0; tid < hdr->n_targets; ++tid) {
                const int len = int(hdr->target_len[tid]);
                // In the second pass samtools itself reads through the stripped index, so both
                // sides answer from the same file.
                const std::vector<std::string> theirs =
                    lines(run("samtools view " + shq(bam) + " " + hdr->target_name[tid]));
                expectSame(ours(*c, hdr, tid, 0, len), theirs, hdr->target_name[tid]);
                std::vector<std::string> got;
                for (int beg = 0; beg < len; beg += 1000)
                    for (c->fetch(tid, beg, std::min(beg + 1000, len), beg); c->cur; c->next())
                        got.push_back(samLine(c->cur, hdr));
                expectSame(got, theirs, std::string(hdr->target_name[tid]) + " by windows");
            }
            expectSame(ours(*c, hdr, -1, 0, 0), noCoor, "unplaced");
        }
    }
}

// Chunks of a damaged index that begin inside a record: the read there
// fails naming the index.
TEST_F(BamIndexTest, ChunksIntoARecord)
{
    auto h = openBamHandle(synthetic, nullptr, true);
    ASSERT_EQ(h->readHeader(), 0);
    auto* bai = dynamic_cast<BamIndex*>(h->index());
    ASSERT_NE(bai, nullptr);
    // Adding 1 to an offset moves it one byte on within the uncompressed block, from a record's
    // start to inside it. The statistics bin is left alone because its second pair holds counts,
    // not offsets.
    for (auto& [bin, chunks] : bai->bins[1])
        if (bin != BamIndex::kStatsBin)
            for (BamChunk& c : chunks) c.beg += 1;
    auto c = h->newFetchState();
    try {
        for (c->fetch(1, 0, 100000, 0); c->cur; c->next()) {
        }
        FAIL() << "read through a damaged index";
    } catch (const RuntimeError& e) {
        // The message is checked in two parts because the text between them, in the brackets,
        // depends on what the misplaced read came upon.
        EXPECT_NE(std::string(e.what()).find("Error: Failed to read " + synthetic + ": its index " + synthetic +
                                             ".bai does not belong to it ("),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(" where the index points); rebuild the index\n"), std::string::npos);
    }
}
