// Ordered read streams over in-memory sources: merge order, group layout of
// the hierarchical stream, the read-ahead buffers' limits, and tag order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "TestUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/readstream.h"

namespace {

// Workers poll every 20 ms, so the pools stop quickly.
struct Pool : testutil::WorkerPool {
    explicit Pool(int workers) : testutil::WorkerPool(workers, 20) {}
};

// Builds a heap record that the caller must free with bam_destroy. dataPad lengthens the sequence,
// and the single match operation with it, to make a record large without adding more records.
bam1_t* makeRecord(const char* name, int tid, int pos, int flag = 0, const char* tag = nullptr, int dataPad = 0)
{
    bam1_t* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    uint32_t cigar = bam_cigar_gen(10, BAM_CMATCH);
    std::string seq(10 + size_t(dataPad), 'A');
    cigar = bam_cigar_gen(uint32_t(seq.size()), BAM_CMATCH);
    EXPECT_EQ(bam_build(b, name, int(std::strlen(name)), flag, tid, pos, pos + int(seq.size()), 60, 1, &cigar, -1, -1,
                        0, int(seq.size()), seq.c_str(), nullptr, 0, nullptr),
              0);
    // The length counts the terminating NUL, which a Z tag's value needs.
    if (tag) bam_append_tag(b, "XT", 'Z', int(std::strlen(tag)) + 1, reinterpret_cast<const uint8_t*>(tag));
    return b;
}

// Hands out copies of its records; counts reads.
class VectorStream : public ReadStream {
public:
    explicit VectorStream(int source) : source_(source) {}
    ~VectorStream() override
    {
        for (bam1_t* b : recs) bam_destroy(b);
    }
    int readHeader() override { return 0; }
    bam_header_t* getHeader() override { return nullptr; }
    // Returns 1 for a record and 0 at the end. A null *b is allocated here and a non-null one is
    // overwritten, so a caller can pass the same record each time and frees it once after the last
    // read.
    int read(bam1_t** b) override
    {
        if (next_ >= recs.size()) return 0;
        if (!*b) *b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
        bam_copy(*b, recs[next_++]);
        return 1;
    }
    int readWithSource(bam1_t** b, int* s) override
    {
        *s = source_;
        return read(b);
    }
    // Owned by the stream and freed in its destructor; tests fill it before reading starts.
    std::vector<bam1_t*> recs;

private:
    int source_;
    size_t next_ = 0;
};

// Reads until the stream returns zero or less. One record is reused for the whole loop, so each
// name is copied into a string before the next read overwrites it.
std::vector<std::pair<std::string, int>> drain(ReadStream& s)
{
    std::vector<std::pair<std::string, int>> out;
    bam1_t* b = nullptr;
    int src;
    while (s.readWithSource(&b, &src) > 0) out.emplace_back(bam_qname(b), src);
    bam_destroy(b);
    return out;
}

} // namespace

TEST(ReadStreamTest, EmptyAggregate)
{
    AggregateReadStream<BamCoordLess> s(nullptr, std::vector<ReadStream*>{});
    bam1_t* b = nullptr;
    EXPECT_EQ(s.read(&b), 0);
    // With no sources there is no next record, and peekSource reports this as -2, apart from real
    // source numbers and from -1.
    EXPECT_EQ(s.peekSource(), -2);
}

TEST(ReadStreamTest, CoordinateMergeKeepsSourcesAndDuplicates)
{
    VectorStream a(0), b(1), c(2);
    a.recs = {makeRecord("r1", 0, 10), makeRecord("r4", 0, 40), makeRecord("u1", -1, -1)};
    b.recs = {makeRecord("r2", 0, 20), makeRecord("r5", 1, 5)};
    c.recs = {makeRecord("r1", 0, 10), makeRecord("r3", 0, 30)}; // r1 equal to a's
    AggregateReadStream<BamCoordLess> s(nullptr, std::vector<ReadStream*>{&a, &b, &c});
    // r1 is equal in the first and third sources, so the merge may hand out either one first; the
    // test fixes the order of names but not which r1 leads.
    EXPECT_EQ(s.peekSource() == 0 || s.peekSource() == 2, true);
    auto got = drain(s);
    ASSERT_EQ(got.size(), 7u);
    std::vector<std::string> names;
    for (auto& g : got) names.push_back(g.first);
    // Reference comes before position, so r5 at 5 on reference 1 follows r4 at 40 on reference 0.
    // The unplaced u1, with reference -1, goes last instead of first, and both copies of r1 are
    // kept.
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r1", "r2", "r3", "r4", "r5", "u1"}));
    EXPECT_EQ(got[2].second, 1);
    EXPECT_EQ(got[6].second, 0);
}

TEST(ReadStreamTest, TagOrderThenNamesFirstOfPairFirst)
{
    // The tag reaches BamTagLess through this call, not through the stream, so it has to come
    // before the merge below.
    setBamTagOrder("XT");
    VectorStream a(0), b(1);
    a.recs = {makeRecord("n2", 0, 1, 0, "AAA"), makeRecord("x", 0, 1, 0, "CCC")};
    b.recs = {makeRecord("z", 0, 1, 0, nullptr), makeRecord("n1", 0, 1, BAM_FREAD2, "AAA"),
              makeRecord("n1", 0, 1, BAM_FREAD1, "AAA")};
    // b is not in order by itself: sort its records as a writer would have.
    std::swap(b.recs[1], b.recs[2]);
    AggregateReadStream<BamTagLess> s(nullptr, std::vector<ReadStream*>{&a, &b});
    bam1_t* r = nullptr;
    std::vector<std::string> got;
    while (s.read(&r) > 0) got.push_back(std::string(bam_qname(r)) + ((r->flag & BAM_FREAD1) ? "/1" : ""));
    bam_destroy(r);
    // A record without the tag sorts first, then AAA before CCC. Within AAA, n1 precedes n2, and
    // the first read of the n1 pair precedes its mate.
    EXPECT_EQ(got, (std::vector<std::string>{"z", "n1/1", "n1", "n2", "x"}));
}

TEST(ReadStreamTest, ReadAheadBufferLimits)
{
    struct Case {
        int records;
        // 40000 extra bases make a record of about 60 KB, half a byte of sequence and one of
        // quality per base, so 300 records come to some 18 MB and test size instead of count.
        int pad; // extra bases per record
        int workers;
    } cases[] = {{0, 0, 0}, {5120, 0, 0}, {5121, 0, 2}, {12000, 0, 2}, {300, 40000, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.records);
        VectorStream inner(7);
        for (int i = 0; i < c.records; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "r%06d", i);
            inner.recs.push_back(makeRecord(name, 0, i, 0, nullptr, c.pad));
        }
        // Declared before the stream so that it is destroyed after it. Without workers the stream
        // gets a null pool and must return the same records.
        std::unique_ptr<Pool> p = c.workers ? std::make_unique<Pool>(c.workers) : nullptr;
        AsyncReadStream s(&inner, p ? &p->pool : nullptr);
        auto got = drain(s);
        ASSERT_EQ(got.size(), size_t(c.records));
        for (int i = 0; i < c.records; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "r%06d", i);
            ASSERT_EQ(got[size_t(i)].first, name);
            ASSERT_EQ(got[size_t(i)].second, 7);
        }
    }
}

TEST(ReadStreamTest, StopWhileFilling)
{
    VectorStream inner(0);
    for (int i = 0; i < 20000; ++i) inner.recs.push_back(makeRecord("r", 0, i));
    Pool p(2);
    AsyncReadStream s(&inner, &p.pool);
    bam1_t* b = nullptr;
    // A successful read shows that filling has begun before stop is called. The record belongs to
    // the caller and is freed separately from the stream.
    ASSERT_EQ(s.read(&b), 1);
    bam_destroy(b);
    s.stop(); // the fill ends after its current buffer; destruction then succeeds
}

TEST(ReadStreamTest, GroupCountsFromPoolAndSetting)
{
    Pool p(4);
    int g, h;
    readstream_detail::groupCounts(&p.pool, g, h);
    EXPECT_EQ(g, 4);
    EXPECT_EQ(h, 2);
    readstream_detail::groupCounts(nullptr, g, h);
    // Without a pool only the first count is checked; h is left open.
    EXPECT_EQ(g, 1);
}

// ---- ordered block writer -----------------------------------------------------

#include "readdata/reads/OrderedBlockWriter.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/bam/ReadWriter.h"

namespace {

// Keeps the names of what it is given.
class CaptureWriter : public ReadWriter {
public:
    CaptureWriter() : ReadWriter("capture", {}) {}
    int done() override
    {
        // Counted instead of stored as a flag, so the tests can tell a second call to done from a
        // single one.
        ++finished;
        return 0;
    }
    int write(const bam1_t* b) override
    {
        names.emplace_back(bam_qname(b));
        return 0;
    }
    void setAsync(thread_coop*) override {}
    std::vector<std::string> names;
    int finished = 0;
};

// Drops records whose position is odd, or every record.
class DropFilter : public RawReadFilter {
public:
    explicit DropFilter(bool all) : all_(all) {}
    // A null result drops the record, and otherwise the same pointer is passed on. The filter does
    // not free what it drops.
    bam1_t* filter(bam1_t* b, int32_t) override { return all_ || (b->pos & 1) ? nullptr : b; }
    // The copy carries all_, so a clone drops the same records as its original.
    RawReadFilter* clone(FAHandle*) override { return new DropFilter(all_); }

private:
    bool all_;
};

} // namespace

TEST(BlockStreamTest, OrderKeptThroughFiltersAtOneAndSeveralThreads)
{
    // 0 stands for a null pool; the other counts start a pool of that size. Output must be the
    // same for each.
    for (int workers : {0, 1, 3}) {
        for (bool withFilter : {false, true}) {
            SCOPED_TRACE(std::to_string(workers) + (withFilter ? " filtered" : ""));
            VectorStream in(0);
            std::vector<std::string> expected;
            for (int i = 0; i < 3000; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "r%05d", i);
                in.recs.push_back(makeRecord(name, 0, i));
                // Position equals i, so the filter leaves the even ones, 1500 of 3000.
                if (!withFilter || !(i & 1)) expected.emplace_back(name);
            }
            std::unique_ptr<Pool> p = workers ? std::make_unique<Pool>(workers) : nullptr;
            CaptureWriter out;
            DropFilter drop(false);
            std::vector<RawReadFilter*> raw;
            if (withFilter) raw.push_back(&drop);
            // Tiny blocks: many of them, finishing filtering out of order.
            BlockStream bs(nullptr, &in, &out, {}, raw, 4000, 3, p ? &p->pool : nullptr);
            bs.run();
            // total counts records read, before filtering, so it stays 3000 when half of them are
            // dropped.
            EXPECT_EQ(bs.total, 3000u);
            EXPECT_EQ(out.finished, 1);
            EXPECT_TRUE(out.names == expected);
        }
    }
}

TEST(BlockStreamTest, EmptyInputAndAllDropped)
{
    VectorStream empty(0);
    CaptureWriter out;
    BlockStream bs(nullptr, &empty, &out, {}, {}, 16777216, 2, nullptr);
    bs.run();
    EXPECT_EQ(bs.total, 0u);
    // The writer has to be finished once even when no record reached it, both for empty input and
    // when the filter drops everything.
    EXPECT_EQ(out.finished, 1);

    VectorStream in(0);
    for (int i = 0; i < 100; ++i) in.recs.push_back(makeRecord("r", 0, i));
    CaptureWriter out2;
    DropFilter all(true);
    BlockStream bs2(nullptr, &in, &out2, {}, {&all}, 16777216, 2, nullptr);
    bs2.run();
    // All 100 records are counted as read although none is written.
    EXPECT_EQ(bs2.total, 100u);
    EXPECT_TRUE(out2.names.empty());
    EXPECT_EQ(out2.finished, 1);
}
