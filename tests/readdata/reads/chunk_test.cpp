// Chunk handles and the chunk-file merge: sorted chunks of records of
// examples/sample.bam, two per file, merged at one and several threads and
// compared with samtools merge of the same chunks written as files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/BamChunkImpl.h"
#include "readdata/bam/bamimpl.h"
#include "tests/readdata/bam/bam_test_util.h"

using namespace bamtest;
namespace fs = std::filesystem;

namespace {

using Input = BamRecords;

// Writes chunks one after another into one file; returns the offsets.
std::vector<uint64_t> writeChunks(const std::string& path, const bam_header_t* h,
                                  const std::vector<std::vector<const bam1_t*>>& chunks)
{
    // The header stays the caller's: it is lent to the writer for writeHeader and detached again
    // before any record is written.
    BAMImpl out(path);
    out.open("w");
    out.setHeader(const_cast<bam_header_t*>(h));
    EXPECT_EQ(out.writeHeader(), 0);
    out.setHeader(nullptr);
    // The first offset is the position just after the header, and one more is added after each
    // chunk. N chunks give N + 1 offsets, and chunk i runs from offsets[i] to offsets[i + 1].
    std::vector<uint64_t> offsets{static_cast<uint64_t>(out.tell())};
    for (auto& c : chunks) {
        for (const bam1_t* b : c) EXPECT_GT(out.writeRecord(b), 0);
        offsets.push_back(static_cast<uint64_t>(out.tell()));
    }
    EXPECT_EQ(out.close(), 0);
    return offsets;
}

// The parts hold borrowed pointers to records owned by in, so tests must not destroy them. Dealing
// the records out in file order keeps every part in the order of the sample file, which is what
// lets the tests treat a part as a sorted chunk.
class ChunkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveSamtools()) GTEST_SKIP() << "samtools not installed";
        loadBam(std::string(PEL_SOURCE_DIR) + "/examples/sample.bam", in);
        // The fixed seed gives the same split on every run, so a failure can be repeated.
        std::mt19937 rng(5);
        for (const bam1_t* b : in.recs) parts[rng() % 4].push_back(b);
    }
    TempDir tmp;
    Input in;
    std::vector<const bam1_t*> parts[4];
};

} // namespace

TEST_F(ChunkTest, ChunkHandlesStopAtTheirEnds)
{
    std::string f = tmp.file("c.bam");
    auto off = writeChunks(f, in.header, {parts[0], parts[1]});
    auto first = BamChunkImpl::open(f);
    // Starts as null and is reused for every read from both handles, so one bam_destroy at the end
    // releases it.
    bam1_t* b = nullptr;
    size_t n = 0;
    while (first->read(&b) > 0) ++n;
    EXPECT_EQ(n, parts[0].size() + parts[1].size()); // never limited: the whole file

    // The handle is at the end of the file by now. Setting the range also moves it back to off[0],
    // since the loop below reads parts[0] from its first record.
    BamChunkImpl::setRange(first.get(), off[0], off[1]);
    auto second = BamChunkImpl::openChunk(first.get(), off[1], off[2]);
    ASSERT_NE(second, nullptr);
    // The chunk handle shares the header object of the handle it was opened from instead of
    // holding another copy.
    EXPECT_EQ(second->header(), first->header());
    for (auto [h, want] : {std::pair{first.get(), &parts[0]}, std::pair{second.get(), &parts[1]}}) {
        size_t k = 0;
        while (h->read(&b) > 0) {
            ASSERT_LT(k, want->size());
            EXPECT_STREQ(bam_qname(b), bam_qname((*want)[k]));
            ++k;
        }
        // With the size check inside the loop, this rules out both running into the next chunk and
        // stopping too early.
        EXPECT_EQ(k, want->size());
    }
    bam_destroy(b);
}

TEST_F(ChunkTest, MergeEqualsSamtoolsMerge)
{
    // Two files with two chunks each hold the same four parts that samtools gets as four separate
    // files, so both merges see the same records.
    std::vector<ChunkEntry> chunks;
    chunks.push_back({tmp.file("a.bam"), writeChunks(tmp.file("a.bam"), in.header, {parts[0], parts[1]})});
    chunks.push_back({tmp.file("b.bam"), writeChunks(tmp.file("b.bam"), in.header, {parts[2], parts[3]})});
    std::string files;
    for (int i = 0; i < 4; ++i) {
        std::string p = tmp.file("part" + std::to_string(i) + ".bam");
        writeChunks(p, in.header, {parts[i]});
        files += ' ' + shq(p);
    }
    std::string expected = tmp.file("expected.bam");
    int st = 0;
    // The -c and -p options combine equal @RG and @PG IDs of the four inputs. Without them
    // samtools would add suffixes to the repeated IDs, and the RG tags in the records would no
    // longer match.
    run("samtools merge --no-PG -c -p -f -o " + shq(expected) + files, &st);
    ASSERT_EQ(st, 0);
    auto expectedLines = lines(run("samtools view " + shq(expected)));
    // Reduces a SAM line to its third and fourth columns, reference name and position, for example
    // "chrA:5000".
    auto positions = [](const std::vector<std::string>& v) {
        std::vector<std::string> r;
        for (auto& l : v) {
            auto f = split(l, '\t');
            r.push_back(f[2] + ":" + f[3]);
        }
        return r;
    };

    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        std::string out = tmp.file("merged" + std::to_string(threads) + ".bam");
        // The last argument tells the merge whether to remove its inputs. It has to be false here,
        // because the second round of the loop reads the same chunk files again.
        uint64_t total = merge_chunkfiles("", chunks, out, in.header, {}, "BAM", threads, false);
        EXPECT_EQ(total, in.recs.size());
        run("samtools quickcheck " + shq(out), &st);
        EXPECT_EQ(st, 0);
        auto got = lines(run("samtools view " + shq(out)));
        // Same records in the same coordinate order; records at one position
        // may leave in another order (samtools breaks ties by file).
        EXPECT_TRUE(positions(got) == positions(expectedLines));
        // Positions alone would not notice a changed or swapped record. Comparing sorted copies of
        // the full lines does, without depending on how ties were broken.
        auto a = got, b = expectedLines;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_TRUE(a == b);
        // @PG lines are left out because they record the commands that handled each file, and
        // those differ between the two outputs.
        EXPECT_EQ(run("samtools view -H " + shq(out) + " | grep -v '^@PG'"),
                  run("samtools view -H " + shq(expected) + " | grep -v '^@PG'"));
        // Only the samtools file is indexed here. The region count below needs an index for the
        // merged file too, so the merge has to have written one itself.
        run("samtools index " + shq(expected), &st);
        EXPECT_EQ(run("samtools idxstats " + shq(out)), run("samtools idxstats " + shq(expected)));
        EXPECT_EQ(run("samtools view -c " + shq(out) + " chrA:5000-9000 chrB:1-300"),
                  run("samtools view -c " + shq(expected) + " chrA:5000-9000 chrB:1-300"));
    }
    EXPECT_TRUE(fs::exists(chunks[0].path));
}

TEST_F(ChunkTest, ChunkIndexFilesAndDebugMode)
{
    std::vector<ChunkEntry> chunks;
    chunks.push_back({tmp.file("a.bam"), writeChunks(tmp.file("a.bam"), in.header, {parts[0], parts[1]})});
    chunks.push_back({tmp.file("b.bam"), writeChunks(tmp.file("b.bam"), in.header, {parts[2]})});
    std::string idx = tmp.file("list.idx");
    ASSERT_TRUE(writeChunkIndex(chunks, idx));
    auto text = lines(run("cat " + shq(idx)));
    // One line per chunk, not per file: two for a.bam and one for b.bam.
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text[0], chunks[0].path + "[0] " + std::to_string(chunks[0].offsets[0]) + " " +
                           std::to_string(chunks[0].offsets[1]));
    // A bare path stands for the whole file after its header.
    run("echo " + shq(tmp.file("b.bam")) + " >> " + shq(idx));
    std::vector<ChunkEntry> back;
    ASSERT_TRUE(readChunkIndex(idx, back));
    // The two lines of a.bam are joined again into one entry with three offsets. The b.bam range
    // and the bare b.bam path stay separate entries, although they name the same file.
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].path, chunks[0].path);
    EXPECT_EQ(back[0].offsets, chunks[0].offsets);
    EXPECT_EQ(back[1].offsets, chunks[1].offsets);
    EXPECT_EQ(back[2].offsets[0], chunks[1].offsets[0]);
    // The largest offset serves as an open end, so reading goes on to the end of the file.
    EXPECT_EQ(back[2].offsets[1], uint64_t(INT64_MAX));

    // Debug mode keeps the inputs and writes the list beside the output.
    std::string out = tmp.file("dbg.bam");
    // The variable is set for the whole process. It outweighs the true passed as the last
    // argument, and it has to be unset before the next merge, which checks that the inputs do get
    // removed.
    setenv("debug_multichunk", "1", 1);
    uint64_t total = merge_chunkfiles("", chunks, out, in.header, {}, "bam", 0, true);
    unsetenv("debug_multichunk");
    EXPECT_EQ(total, parts[0].size() + parts[1].size() + parts[2].size());
    EXPECT_TRUE(fs::exists(chunks[0].path));
    EXPECT_TRUE(fs::exists(out + ".chunks.idx"));
    // Without it, the inputs go.
    total = merge_chunkfiles("", chunks, tmp.file("rm.bam"), in.header, {}, "bam", 2, true);
    EXPECT_FALSE(fs::exists(chunks[0].path));
    EXPECT_FALSE(fs::exists(chunks[1].path));
}

#include "base/coop/thread_coop.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/reads/readstream.h"

// Ten chunk handles on a pool of four: groups of 3, 3, 3 and 1 handles, and
// two second-level groups; the merge stays in coordinate order.
TEST_F(ChunkTest, HierarchicalGroupsOverTenChunks)
{
    std::vector<std::vector<const bam1_t*>> ten(10);
    // Dealing in turn keeps each of the ten lists in the order of the sample, so every chunk is
    // sorted.
    for (size_t i = 0; i < in.recs.size(); ++i) ten[i % 10].push_back(in.recs[i]);
    std::string f = tmp.file("ten.bam");
    auto off = writeChunks(f, in.header, ten);
    std::vector<std::unique_ptr<BamChunkImpl>> handles;
    handles.push_back(BamChunkImpl::open(f));
    BamChunkImpl::setRange(handles[0].get(), off[0], off[1]);
    // The first handle must be open before the others, because they are opened from it.
    for (size_t i = 1; i < 10; ++i) handles.push_back(BamChunkImpl::openChunk(handles[0].get(), off[i], off[i + 1]));
    // One handle is enough to build the merged header, as all ten read the same file.
    ReadFileHeader merged(std::vector<BAMHandle*>{handles[0].get()});
    std::vector<BAMHandle*> hs;
    for (auto& h : handles) hs.push_back(h.get());
    // The stream is given this pool and is declared after it and after the handles, so it is
    // destroyed before both.
    testutil::WorkerPool w(4, 20);
    HierarchicalReadStream<BamCoordLess> s(&merged, hs, &w.pool);
    EXPECT_EQ(s.firstLevelGroups(), 4u);
    EXPECT_EQ(s.secondLevelGroups(), 2u);
    bam1_t* b = nullptr;
    // Chunks are sorted by coordinate only, so only coordinates are in order.
    std::pair<uint32_t, int32_t> last{0, -1};
    size_t n = 0;
    int src;
    while (s.readWithSource(&b, &src) > 0) {
        ASSERT_GE(src, 0);
        ASSERT_LT(src, 10);
        // The cast turns tid -1 of unplaced records into the largest unsigned value, so they
        // compare as last, where coordinate order puts them.
        std::pair<uint32_t, int32_t> here{static_cast<uint32_t>(b->tid), b->pos};
        ASSERT_LE(last, here);
        last = here;
        ++n;
    }
    EXPECT_EQ(n, in.recs.size());
    bam_destroy(b);
}

// A source with fewer contigs than the merged header has its tids rewritten.
TEST_F(ChunkTest, SourcesWithOtherContigNumberingAreTranslated)
{
    std::string full = tmp.file("full.bam");
    // A single record is enough here: this file is needed for its header, which lists both contigs
    // and fixes the merged order as chrA, chrB.
    writeChunks(full, in.header, {{in.recs.front()}});
    // Only chrB, so its tid 0 is chrB.
    std::string onlyB = tmp.file("onlyb.bam");
    int st = 0;
    // SAM text names contigs instead of numbering them. With the chrA @SQ line filtered out,
    // converting back to BAM numbers chrB from the remaining header, as 0.
    run("samtools view -h " + shq(std::string(PEL_SOURCE_DIR) + "/examples/sample.bam") +
            " chrB:1-2000 | grep -v '^@SQ.*chrA' | sed 's/\\tchrB\\t/\\tchrB\\t/' | samtools view -b -o " + shq(onlyB) +
            " - 2>/dev/null",
        &st);
    ASSERT_EQ(st, 0);
    BAMImpl a(full), bh(onlyB);
    a.open("r");
    bh.open("r");
    ASSERT_EQ(a.readHeader(), 0);
    ASSERT_EQ(bh.readHeader(), 0);
    ASSERT_EQ(bh.header()->n_targets, 1);
    ReadFileHeader merged(std::vector<BAMHandle*>{&a, &bh});
    AggregateReadStream<BamCoordLess> s(&merged, std::vector<BAMHandle*>{&a, &bh}, 0);
    // Only the second source needs rewriting: its tid 0 has to become 1. The numbering of the
    // first already equals the merged one.
    EXPECT_EQ(s.translateCount(), 1);
    bam1_t* b = nullptr;
    int src;
    size_t fromB = 0;
    while (s.readWithSource(&b, &src) > 0) {
        if (src == 1) {
            EXPECT_EQ(b->tid, 1);
            ++fromB;
        } else {
            EXPECT_EQ(b->tid, 0);
        }
    }
    // Guards against a pass in which no record of the second source came through and the tid check
    // never ran.
    EXPECT_GT(fromB, 0u);
    bam_destroy(b);
}

// Two chunks of one file, each written in RG-tag order, read as one stream
// in tag order; every record reports source 0.
TEST_F(ChunkTest, MultiChunkStreamInTagOrder)
{
    // BamTagLess is created without a tag, so the order has to be chosen before the chunks are
    // sorted or the stream compares records.
    setBamTagOrder("RG");
    BamTagLess after;
    std::vector<std::vector<const bam1_t*>> chunks{parts[0], parts[1]};
    // The arguments are swapped because the comparison answers whether its first record comes
    // later, as a heap with the smallest on top needs. std::sort wants the opposite question to
    // get ascending tags.
    for (auto& c : chunks) std::sort(c.begin(), c.end(), [&](const bam1_t* x, const bam1_t* y) { return after(y, x); });
    std::string f = tmp.file("tag.bam");
    auto off = writeChunks(f, in.header, chunks);
    // Three offsets describe two ranges of the file, which the stream merges as separate sorted
    // inputs.
    MultiChunkStream s(f, off, nullptr);
    EXPECT_EQ(s.getHeader()->n_targets, 2);
    bam1_t* b = nullptr;
    std::string lastRg;
    size_t n = 0;
    int src = -1;
    while (s.readWithSource(&b, &src) > 0) {
        EXPECT_EQ(src, 0);
        std::string rg = bam_tag_string(bam_find_tag(b, "RG"));
        ASSERT_LE(lastRg, rg);
        lastRg = rg;
        ++n;
    }
    EXPECT_EQ(n, parts[0].size() + parts[1].size());
    bam_destroy(b);
}

namespace {

// The example header with its text replaced (contigs kept).
struct HeaderCopy {
    // The parameter hides the member of the same name, hence this->h in the body. The old text is
    // freed before it is replaced, and the new one comes from strdup so that bam_header_destroy
    // can free it like the original.
    explicit HeaderCopy(const bam_header_t* h, const std::string& text) : h(bam_header_dup(h))
    {
        std::free(this->h->text);
        this->h->text = strdup(text.c_str());
        this->h->l_text = uint32_t(text.size());
    }
    ~HeaderCopy()
    {
        bam_header_destroy(h);
        std::free(h);
    }
    // Owned by this struct and released in its destructor, so an instance must not be copied.
    bam_header_t* h;
};

const char* const kSq = "@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n";

} // namespace

// Part files carry the header their run built: in tag order, or without
// SO:coordinate, @HD, @RG or SM. The chunk readers take them as they are.
TEST_F(ChunkTest, PartFilesWithTheirRunsHeaderAreAccepted)
{
    const std::string rg = "@RG\tID:L1\tSM:SAMPLE1\n@RG\tID:L2\tSM:SAMPLE1\n";
    // Merging inputs into a ReadFileHeader rejects headers like the first three for their sort
    // order or missing @HD. Chunk reading has to work without those checks, because the parts come
    // from a run that sorted them itself.
    const std::string texts[] = {
        std::string("@HD\tVN:1.6\tSO:unsorted\n") + kSq + rg,
        std::string("@HD\tVN:1.6\tGO:query\n") + kSq + rg,
        std::string(kSq) + rg,
        std::string("@HD\tVN:1.6\tSO:coordinate\n") + kSq,
        std::string("@HD\tVN:1.6\tSO:coordinate\n") + kSq + "@RG\tID:L1\n@RG\tID:L2\n",
    };
    setBamTagOrder("RG");
    BamTagLess after;
    int i = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        HeaderCopy header(in.header, text);
        // Tag order, read through MultiChunkStream.
        std::vector<std::vector<const bam1_t*>> tagged{parts[0], parts[1]};
        for (auto& c : tagged)
            std::sort(c.begin(), c.end(), [&](const bam1_t* x, const bam1_t* y) { return after(y, x); });
        const std::string f = tmp.file("tag" + std::to_string(i) + ".bam");
        const auto off = writeChunks(f, header.h, tagged);
        size_t n = 0;
        {
            // Tag-ordered chunks get past a header that says unsorted, or even coordinate, so the
            // order comes from setBamTagOrder and not from the SO field.
            MultiChunkStream s(f, off, nullptr);
            bam1_t* b = nullptr;
            while (s.read(&b) > 0) ++n;
            bam_destroy(b);
        }
        EXPECT_EQ(n, parts[0].size() + parts[1].size());

        // Coordinate-sorted chunks merged into one output.
        std::vector<ChunkEntry> chunks;
        // The case number is part of each file name, so no case reads or overwrites the files of
        // another.
        const std::string c = tmp.file("coord" + std::to_string(i) + ".bam");
        chunks.push_back({c, writeChunks(c, header.h, {parts[2], parts[3]})});
        const std::string out = tmp.file("merged" + std::to_string(i) + ".bam");
        EXPECT_EQ(merge_chunkfiles("", chunks, out, header.h, {}, "BAM", 2, true), parts[2].size() + parts[3].size());
        int st = 0;
        run("samtools quickcheck " + shq(out), &st);
        EXPECT_EQ(st, 0);
        EXPECT_FALSE(fs::exists(c)); // the parts are removed when asked
        ++i;
    }
}
