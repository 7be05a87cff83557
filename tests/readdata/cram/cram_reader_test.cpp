// CRAM input through the alignment-file handle: whole files and regions
// against samtools, damaged files, read options and .crai loading.
//
// Data: the four CRAM files of the htslib-test package with their
// references, and CRAMs that samtools writes at test time from the example
// lanes (examples/) in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TestUtil.h"
#include "base/Crc32.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramSpanMap.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/ref/FAHandle.h"

namespace fs = std::filesystem;

namespace {

const std::string kHt = "/usr/share/htslib-test/test/";
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::lines;
using testutil::shq;

std::string sh(const std::string& cmd, int* status = nullptr) { return testutil::run(cmd, status); }

// SAM fields 1-11 and the tags other than MD and NM in name order, one
// line per record, from samtools view with the given arguments.
std::string records(const std::string& viewArgs)
{
    return sh("samtools view " + viewArgs +
              " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0..10], sort grep { !/^(MD|NM):/ } @F[11..$#F])'");
}

// Reads every record of a CRAM (or, with a region, the records a fetch
// state yields) and writes them to a BAM file. Throws what the reader throws.
void copyToBam(const std::string& cram, FAHandle* ref, const std::string& bam, int tid = -2, int beg = 0, int end = 0,
               const std::map<std::string, std::string>& options = {})
{
    std::unique_ptr<BAMHandle> in = openBamHandle(cram, ref, tid != -2);
    if (!options.empty()) in->setOptions(options);
    ASSERT_EQ(in->readHeader(), 0) << in->errorText();
    BAMImpl out(bam);
    out.open("w");
    out.setHeader(in->header());
    ASSERT_EQ(out.writeHeader(), 0);
    if (tid == -2) {
        bam1_t* b = nullptr;
        int r;
        while ((r = in->read(&b)) > 0) ASSERT_GE(out.writeRecord(b), 0);
        bam_destroy(b);
        if (r < 0) throw RuntimeError(std::string("read failed: ") + in->errorText());
    } else {
        auto st = in->newFetchState();
        for (st->fetch(tid, beg, end, 0); st->cur; st->next()) ASSERT_GE(out.writeRecord(st->cur), 0);
    }
    ASSERT_EQ(out.close(), 0);
}

class CramInput : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_cramin_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        // Small slices so that regions start and end inside containers.
        // lane3 is stored without read names: both sides make them up alike.
        // lane4 has many one-slice containers; lane5 containers that hold
        // two references, or one and the unplaced records.
        const std::string opts[] = {"version=3.0,seqs_per_slice=200,slices_per_container=3", "version=2.1",
                                    "version=3.0,multi_seq_per_slice=1,seqs_per_slice=500",
                                    "version=3.0,lossy_names=1", "version=3.0,seqs_per_slice=300",
                                    "version=3.0,multi_seq_per_slice=1,seqs_per_slice=5000"};
        for (int i = 0; i < 6; ++i) {
            const std::string out = dir_ + "/lane" + std::to_string(i) + ".cram";
            sh("samtools view -T " + shq(kEx + "ref.fa") + " -O cram," + opts[i] + " -o " + shq(out) + " " +
               shq(kEx + "sample.L1.bam") + " && samtools index " + shq(out));
        }
        sh("cp " + shq(kHt + "range.cram") + " " + shq(dir_ + "/range.cram") + " && samtools index " +
           shq(dir_ + "/range.cram"));
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is needed";
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { CramRef::release(ref_.get()); }

    FAHandle* ref(const std::string& path)
    {
        if (ref_) CramRef::release(ref_.get());
        ref_ = std::make_unique<FAHandle>(path.c_str());
        return ref_.get();
    }

    static inline std::string dir_;
    std::unique_ptr<FAHandle> ref_;
};

TEST_F(CramInput, WholeFilesReadAsSamtoolsReadsThem)
{
    struct Case {
        std::string cram, fasta;
    };
    const Case cases[] = {
        {kHt + "auxf#values_java.cram", kHt + "auxf.fa"},
        {kHt + "ce#5b_java.cram", kHt + "ce.fa"},
        {kHt + "xx#large_aux_java.cram", kHt + "xx.fa"},
        {dir_ + "/range.cram", kHt + "ce.fa"},
        {dir_ + "/lane0.cram", kEx + "ref.fa"},
        {dir_ + "/lane1.cram", kEx + "ref.fa"},
        {dir_ + "/lane2.cram", kEx + "ref.fa"},
        {dir_ + "/lane3.cram", kEx + "ref.fa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cram);
        const std::string out = dir_ + "/whole.bam";
        copyToBam(c.cram, ref(c.fasta), out);
        const std::string want = records("-T " + shq(c.fasta) + " " + shq(c.cram));
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(records(shq(out)) == want);
    }
}

TEST_F(CramInput, MdAndNmMatchCalmdAndCanBeSwitchedOff)
{
    const std::string cram = dir_ + "/lane0.cram", out = dir_ + "/md.bam";
    copyToBam(cram, ref(kEx + "ref.fa"), out);
    const std::string tags = "perl -F'\\t' -lane 'print join(\"\\t\", @F[0..3], sort grep { /^(MD|NM):/ } @F[11..$#F])'";
    const std::string ours = sh("samtools view " + shq(out) + " | " + tags);
    const std::string calmd = sh("samtools calmd " + shq(out) + " " + shq(kEx + "ref.fa") + " 2>/dev/null | grep -v '^@' | " + tags);
    ASSERT_FALSE(ours.empty());
    EXPECT_TRUE(ours == calmd);

    copyToBam(cram, ref(kEx + "ref.fa"), out, -2, 0, 0, {{"decode_md", "0"}});
    EXPECT_EQ(sh("samtools view " + shq(out) + " | grep -c 'MD:Z:'"), "0\n");
}

TEST_F(CramInput, RegionsReturnWhatSamtoolsReturns)
{
    struct Case {
        std::string cram, fasta;
        std::vector<std::string> contigs;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {dir_ + "/lane0.cram", kEx + "ref.fa", {"chrA", "chrB"}, {200000, 100000}},
        {dir_ + "/lane1.cram", kEx + "ref.fa", {"chrA", "chrB"}, {200000, 100000}},
        {dir_ + "/lane2.cram", kEx + "ref.fa", {"chrA", "chrB"}, {200000, 100000}},
        {dir_ + "/range.cram", kHt + "ce.fa", {"CHROMOSOME_I", "CHROMOSOME_II", "CHROMOSOME_III", "CHROMOSOME_IV"},
         {1009800, 5000, 5000, 5000}},
    };
    std::mt19937 rng(33);
    for (const Case& c : cases) {
        for (int k = 0; k < 6; ++k) {
            const int tid = int(rng() % c.contigs.size());
            const int len = c.lengths[size_t(tid)];
            const int beg = int(rng() % uint32_t(std::min(len, 5000) - 1));
            const int end = beg + 1 + int(rng() % 3000);
            const std::string region = c.contigs[size_t(tid)] + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
            SCOPED_TRACE(c.cram + " " + region);
            const std::string out = dir_ + "/region.bam";
            copyToBam(c.cram, ref(c.fasta), out, tid, beg, end);
            EXPECT_TRUE(records(shq(out)) == records("-T " + shq(c.fasta) + " " + shq(c.cram) + " " + region));
        }
    }
}

// The read cache's pattern: many fetches on one cursor, consecutive windows
// (which continue where the last stopped), regions sharing containers,
// seeks back into a container just left, jumps between references. Each
// fetch must give what samtools gives for its region from minpos on.
TEST_F(CramInput, FetchSequencesOnOneCursorMatchSamtools)
{
    struct Fetch {
        int tid, beg, end, minpos;
    };
    std::vector<Fetch> examples;
    for (int b = 0; b < 12000; b += 1500) examples.push_back({0, b, b + 1500, b}); // consecutive
    const Fetch more[] = {
        {0, 20000, 20600, 0}, {0, 20400, 23000, 0}, {0, 20100, 20300, 0}, // sharing containers
        {0, 30000, 30010, 0}, {0, 30020, 30030, 0}, {0, 30040, 30050, 0}, // one container, several regions
        {0, 20000, 20600, 0},                                            // back to a finished one
        {1, 500, 3000, 0},    {0, 100, 900, 0},     {1, 99000, 100000, 0}, // between references
        {0, 195000, 200000, 0}, {1, 0, 2000, 0},    {0, 199000, 200000, 0}, // around the reference change
        {0, 150000, 151000, 150000}, {0, 151000, 152000, 151000},
    };
    examples.insert(examples.end(), std::begin(more), std::end(more));
    const std::vector<Fetch> ce = {{0, 0, 1000, 0}, {0, 1000, 2000, 1000}, {1, 0, 5000, 0}, {0, 500, 1500, 0},
                                   {3, 100, 4000, 0}, {2, 0, 300, 0},      {2, 300, 600, 300}};
    struct Case {
        std::string cram, fasta;
        std::vector<std::string> contigs;
        const std::vector<Fetch>& fetches;
    };
    const Case cases[] = {
        {dir_ + "/lane0.cram", kEx + "ref.fa", {"chrA", "chrB"}, examples},
        {dir_ + "/lane2.cram", kEx + "ref.fa", {"chrA", "chrB"}, examples},
        {dir_ + "/lane4.cram", kEx + "ref.fa", {"chrA", "chrB"}, examples},
        {dir_ + "/lane5.cram", kEx + "ref.fa", {"chrA", "chrB"}, examples},
        {dir_ + "/range.cram", kHt + "ce.fa", {"CHROMOSOME_I", "CHROMOSOME_II", "CHROMOSOME_III", "CHROMOSOME_IV"}, ce},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cram);
        const std::string out = dir_ + "/seq.bam";
        std::string want;
        {
            std::unique_ptr<BAMHandle> in = openBamHandle(c.cram, ref(c.fasta), true);
            ASSERT_EQ(in->readHeader(), 0);
            BAMImpl w(out);
            w.open("w");
            w.setHeader(in->header());
            ASSERT_EQ(w.writeHeader(), 0);
            auto st = in->newFetchState();
            for (const Fetch& f : c.fetches) {
                for (st->fetch(f.tid, f.beg, f.end, f.minpos); st->cur; st->next()) ASSERT_GE(w.writeRecord(st->cur), 0);
                want += records("-T " + shq(c.fasta) + " " + shq(c.cram) + " " + c.contigs[size_t(f.tid)] + ":" +
                                std::to_string(f.beg + 1) + "-" + std::to_string(f.end) +
                                " | awk '$4 > " + std::to_string(f.minpos) + "'");
            }
            ASSERT_EQ(w.close(), 0);
        }
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(records(shq(out)) == want);
    }
}

// Container offsets of a .crai, in file order, with the first position of
// each container's first row, and its reference.
struct ContainerRow {
    int64_t offset;
    int ref;
    int64_t start;
};
std::vector<ContainerRow> containerRows(const std::string& cram)
{
    std::vector<ContainerRow> rows;
    std::istringstream in(sh("zcat " + shq(cram + ".crai") + " | sort -n -k4,4 -s"));
    int ref;
    int64_t start, span, off, so, ss;
    while (in >> ref >> start >> span >> off >> so >> ss)
        if (rows.empty() || rows.back().offset != off) rows.push_back({off, ref, start});
    return rows;
}

// Reads until the reader finds the range over; counts the records up to
// the range end (1-based), which is its caller's to test.
int drain(CramReader& r, int64_t end)
{
    bam1_t* b = nullptr;
    int n = 0, got;
    while ((got = r.next(&b)) > 0) n += b->pos < end;
    bam_destroy(b);
    EXPECT_GE(got, 0) << r.errorText();
    return n;
}

TEST_F(CramInput, KnownContainersAreSteppedOverAndFinishedOnesReused)
{
    const std::string cram = dir_ + "/lane4.cram";
    const std::vector<ContainerRow> rows = containerRows(cram);
    ASSERT_GT(rows.size(), 50u);
    std::unique_ptr<BAMHandle> h = openBamHandle(cram, ref(kEx + "ref.fa"), false);
    CramReader& r = *static_cast<CRAMImpl&>(*h).reader();
    const CramReadStats& st = r.stats();
    const auto count = [&](const std::string& region) {
        return std::stoi(sh("samtools view -T " + shq(kEx + "ref.fa") + " " + shq(cram) + " " + region +
                            (region.find('|') == std::string::npos ? " | wc -l" : "")));
    };

    // A range on chrB from the first container: chrA's headers are read
    // once; the second pass steps over them by their known spans.
    int64_t firstB = 0;
    for (const ContainerRow& c : rows)
        if (c.ref == 1 && !firstB) firstB = c.offset;
    const int inB = count("chrB:1000-2000");
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const int64_t before = st.containers;
        r.setRange(1, 1000, 2000);
        ASSERT_EQ(r.seekToSlice(rows[0].offset, 0), 0);
        EXPECT_EQ(drain(r, 2000), inB);
        const int64_t read = st.containers - before;
        if (pass == 0)
            EXPECT_GT(read, int64_t(rows.size()) / 2);
        else
            EXPECT_LT(read, 5);
    }
    EXPECT_GT(r.spans().size(), rows.size() / 2);

    // A range inside container k: reading stops at the start of the next
    // container, and k, finished, is kept; seeking back to it reads nothing.
    const size_t k = 5;
    const int64_t pos = rows[k].start;
    ASSERT_GT(rows[k + 1].start, pos);
    // The records of container k that cover pos are those starting there.
    const std::string region =
        "chrA:" + std::to_string(pos) + "-" + std::to_string(pos) + " | awk '$4 >= " + std::to_string(pos) + "' | wc -l";
    r.setRange(0, pos, pos);
    ASSERT_EQ(r.seekToSlice(rows[k].offset, 0), 0);
    EXPECT_EQ(drain(r, pos), count(region));
    EXPECT_EQ(r.tell() >> 16, rows[k + 1].offset);
    const int64_t containers = st.containers, slices = st.slices;
    ASSERT_EQ(r.seekToSlice(rows[k].offset, 0), 0);
    EXPECT_EQ(drain(r, pos), count(region));
    EXPECT_EQ(st.slices, slices);
    EXPECT_EQ(st.containers, containers); // the next one is known to lie after

    // The slice in memory: a seek to it only rewinds.
    ASSERT_EQ(r.seekToSlice(rows[k].offset, 0), 0);
    const int64_t rewinds = st.rewind_slices;
    ASSERT_EQ(r.seekToSlice(rows[k].offset, 0), 0);
    EXPECT_EQ(st.rewind_slices, rewinds + 1);
    EXPECT_EQ(drain(r, pos), count(region));
}

TEST_F(CramInput, SeekBeyondTheSlicesTakesTheLastOne)
{
    const std::string cram = dir_ + "/lane0.cram"; // three slices a container
    const std::vector<ContainerRow> rows = containerRows(cram);
    std::unique_ptr<BAMHandle> h = openBamHandle(cram, ref(kEx + "ref.fa"), false);
    CramReader& r = *static_cast<CRAMImpl&>(*h).reader();
    testing::internal::CaptureStderr();
    ASSERT_EQ(r.seekToSlice(rows[1].offset, 5), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("slice 5, beyond the number of slices 3. Seek to slice 2 instead."),
              std::string::npos);
    EXPECT_EQ(r.tell(), rows[1].offset << 16 | 2);
}

TEST(CramSpanMap, ComparesWithRangesAndHalvesWhenFull)
{
    using S = CramRangeSide;
    struct Case {
        int ref;
        int64_t first, last;
        int rangeRef;
        int64_t start, end;
        S want;
    };
    const Case cases[] = {
        {-2, 1, 9, 3, 5, 6, S::Overlaps}, {2, 1, 9, -2, 0, 0, S::Overlaps}, // several references, no range
        {1, 1, 9, 2, 1, 9, S::Before},    {3, 1, 9, 2, 1, 9, S::After},
        {0, 1, 9, -1, 0, 0, S::Before},   {-1, 0, 0, 0, 1, 9, S::After},    // unplaced records come last
        {-1, 0, 0, -1, 0, 0, S::Overlaps},
        {2, 10, 19, 2, 20, 30, S::Before}, {2, 31, 40, 2, 20, 30, S::After},
        {2, 30, 40, 2, 20, 30, S::Overlaps}, {2, 10, 20, 2, 20, 30, S::Overlaps},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cramCompareToRange(c.ref, c.first, c.last, c.rangeRef, c.start, c.end), c.want)
            << c.ref << " " << c.first << "-" << c.last << " vs " << c.rangeRef << " " << c.start << "-" << c.end;

    CramSpanMap m;
    const int64_t n = int64_t(CramSpanMap::kMaxEntries) + 1;
    for (int64_t i = 0; i < n; ++i) m.put({i * 100, 0, i, i, 100, 90});
    EXPECT_EQ(m.size(), size_t(n));
    m.put({n * 100, 0, n, n, 100, 90});
    // Offsets 0 .. (n - 1) * 100 were present: those below the middle go.
    const int64_t kept = ((n - 1) * 100 / 2 + 99) / 100 * 100; // the first at or above it
    EXPECT_EQ(m.find(0), nullptr);
    EXPECT_EQ(m.find(kept - 100), nullptr);
    ASSERT_NE(m.find(kept), nullptr);
    EXPECT_EQ(m.find(kept)->totalSize, 100);
    ASSERT_NE(m.find(n * 100), nullptr);
    EXPECT_EQ(m.size(), size_t(n - kept / 100 + 1));
}

// CRAM 1.0 files come from a small writer of our own (make_cram1.py):
// no tool writes that version any more. samtools reads them back.
TEST_F(CramInput, Version1FilesAreRead)
{
    if (!testutil::haveTool("python3")) GTEST_SKIP() << "python3 is needed";
    const std::string make = "python3 " + shq(std::string(PEL_SOURCE_DIR) + "/tests/readdata/cram/make_cram1.py") +
                             " " + shq(kEx + "ref.fa") + " ";
    const std::string cram = dir_ + "/v10.cram", out = dir_ + "/v10.bam";
    sh(make + shq(cram) + " && samtools index " + shq(cram) + " 2>/dev/null");
    const std::string fa = shq(kEx + "ref.fa");
    copyToBam(cram, ref(kEx + "ref.fa"), out);
    const std::string want = records("-T " + fa + " " + shq(cram) + " 2>/dev/null");
    ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 3);
    EXPECT_EQ(records(shq(out)), want);
    // MD and NM as samtools computes them.
    const std::string mdnm = " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0..3], sort grep { /^(MD|NM):/ } @F[11..$#F])'";
    EXPECT_EQ(sh("samtools view " + shq(out) + mdnm), sh("samtools view -T " + fa + " " + shq(cram) + " 2>/dev/null" + mdnm));
    copyToBam(cram, ref(kEx + "ref.fa"), out, 0, 1119, 1200);
    EXPECT_EQ(records(shq(out)), records("-T " + fa + " " + shq(cram) + " chrA:1120-1200 2>/dev/null"));

    // An unmapped record: its own bases, no CIGAR.
    sh(make + shq(cram) + " unmapped");
    std::unique_ptr<BAMHandle> in = openBamHandle(cram, ref(kEx + "ref.fa"), false);
    ASSERT_EQ(in->readHeader(), 0);
    bam1_t* b = nullptr;
    int n = 0;
    while (in->read(&b) > 0) ++n;
    ASSERT_EQ(n, 4);
    EXPECT_EQ(b->flag, BAM_FUNMAP);
    EXPECT_EQ(b->pos, 1149);
    EXPECT_EQ(b->n_cigar, 0u);
    std::string seq(size_t(b->l_qseq), ' ');
    bam_unpack_seq(b->l_qseq, bam_seq(b), seq.data(), 0);
    EXPECT_EQ(seq, "ACGTNA");
    bam_destroy(b);
    in.reset();

    // A container of length 0 before the data: read over whole, stepped
    // over in a range.
    sh(make + shq(cram) + " empty");
    copyToBam(cram, ref(kEx + "ref.fa"), out);
    EXPECT_EQ(records(shq(out)), want);
    {
        std::unique_ptr<BAMHandle> h = openBamHandle(cram, ref(kEx + "ref.fa"), false);
        CramReader& r = *static_cast<CRAMImpl&>(*h).reader();
        const std::string head = testutil::readFile(cram).substr(26, 4);
        const int64_t first = 30 + int64_t(uint8_t(head[0]) | uint8_t(head[1]) << 8);
        r.setRange(0, 1120, 1200);
        ASSERT_EQ(r.seekToSlice(first, 0), 0);
        EXPECT_EQ(drain(r, 1200), 1);
        EXPECT_GT(r.tell() >> 16, first);
    }

    // Damage: a header length past the end, cuts inside the container fail;
    // flipped bits (no checksums before 3.0) may decode, but never crash.
    sh(make + shq(cram));
    const std::string data = testutil::readFile(cram), bad = dir_ + "/v10bad.cram";
    std::string big = data;
    big[29] = char(0x7f);
    testutil::writeFile(bad, big);
    EXPECT_THROW(openBamHandle(bad, ref(kEx + "ref.fa"), false), Exception);
    std::mt19937 rng(10);
    for (int k = 0; k < 40; ++k) {
        std::string d = data;
        const size_t at = 120 + rng() % (data.size() - 120);
        const bool cut = k % 2 == 0;
        if (cut)
            d.resize(at);
        else
            d[at] = char(d[at] ^ (1 << (rng() % 8)));
        SCOPED_TRACE((cut ? "cut at " : "flip at ") + std::to_string(at));
        testutil::writeFile(bad, d);
        bool failed = false;
        testing::internal::CaptureStderr();
        try {
            copyToBam(bad, ref(kEx + "ref.fa"), dir_ + "/v10bad.bam");
        } catch (const Exception&) {
            failed = true;
        }
        testing::internal::GetCapturedStderr();
        if (cut) {
            EXPECT_TRUE(failed);
        }
    }
}

// Damaged copies end with an error (a throw or a failed read), never a
// crash; under the sanitizers never a bad access either.
TEST_F(CramInput, DamagedFilesFailCleanly)
{
    const std::string src = dir_ + "/lane0.cram";
    const std::string data = testutil::readFile(src);
    ASSERT_GT(data.size(), 1000u);
    std::mt19937 rng(7);
    FAHandle* fa = ref(kEx + "ref.fa");
    for (int k = 0; k < 24; ++k) {
        std::string bad = data;
        const bool cut = k % 2 == 0;
        const size_t at = 26 + rng() % (data.size() - 26);
        if (cut)
            bad.resize(at);
        else
            bad[at] = char(bad[at] ^ (1 << (rng() % 8)));
        SCOPED_TRACE((cut ? "cut at " : "flip at ") + std::to_string(at));
        const std::string path = dir_ + "/bad.cram";
        testutil::writeFile(path, bad);
        fs::copy_file(src + ".crai", path + ".crai", fs::copy_options::overwrite_existing);
        bool failed = false;
        try {
            copyToBam(path, fa, dir_ + "/bad.bam");
            copyToBam(path, fa, dir_ + "/bad.bam", 0, 0, 200000);
            copyToBam(path, fa, dir_ + "/bad.bam", 1, 0, 100000);
        } catch (const Exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
    }
}

namespace {

// ITF-8 at data[at]: the value and its width.
std::pair<int64_t, size_t> itf8At(const std::string& data, size_t at)
{
    const auto b = [&](size_t k) { return int64_t(uint8_t(data[at + k])); };
    const int64_t first = b(0);
    if (first < 0x80) return {first, 1};
    if (first < 0xC0) return {((first & 0x3F) << 8) | b(1), 2};
    if (first < 0xE0) return {((first & 0x1F) << 16) | (b(1) << 8) | b(2), 3};
    if (first < 0xF0) return {((first & 0x0F) << 24) | (b(1) << 16) | (b(2) << 8) | b(3), 4};
    return {((first & 0x0F) << 28) | (b(1) << 20) | (b(2) << 12) | (b(3) << 4) | (b(4) & 0x0F), 5};
}

} // namespace

// A container of a version 2.1 file (no checksums) that counts one record
// more than its slices hold is damage named with the file and the offset,
// not a quiet decode of fewer records.
TEST_F(CramInput, ContainerCountingMoreRecordsThanItsSlicesIsDamage)
{
    const std::string good = dir_ + "/v21.cram", bad = dir_ + "/v21bad.cram";
    sh("samtools view -C --output-fmt-option version=2.1 -T " + shq(kEx + "ref.fa") + " -o " + shq(good) + " " +
       shq(kEx + "sample.bam"));
    ASSERT_TRUE(fs::exists(good));
    std::string data = testutil::readFile(good);
    // Past the file definition and the SAM header's container to the first
    // data container's record count.
    size_t at = 26;
    int32_t length = 0;
    std::memcpy(&length, data.data() + at, 4);
    size_t p = at + 4;
    for (int field = 0; field < 7; ++field) p += itf8At(data, p).second; // up to the block count
    const auto [landmarks, width] = itf8At(data, p);
    p += width;
    for (int64_t i = 0; i < landmarks; ++i) p += itf8At(data, p).second;
    at = p + size_t(length); // the first data container
    p = at + 4;
    for (int field = 0; field < 3; ++field) p += itf8At(data, p).second;
    const auto [records, w] = itf8At(data, p);
    ASSERT_EQ(w, 2u); // thousands of records: two bytes, and as many after one more
    const int64_t more = records + 1;
    data[p] = char(0x80 | (more >> 8));
    data[p + 1] = char(more & 0xFF);
    testutil::writeFile(bad, data);
    ASSERT_NO_THROW(copyToBam(good, ref(kEx + "ref.fa"), dir_ + "/x.bam"));
    testing::internal::CaptureStderr();
    EXPECT_THROW(copyToBam(bad, ref(kEx + "ref.fa"), dir_ + "/x.bam"), Exception);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(bad + ": slice "), std::string::npos) << err;
    EXPECT_NE(err.find("of the container at byte " + std::to_string(at)), std::string::npos) << err;
    EXPECT_NE(err.find("does not hold the records its container counts"), std::string::npos) << err;
}

namespace {

// A block of a CRAM 2.1 or 3.0 container: where it starts, where its data
// and CRC (3.0; 0 in 2.1) are, and its header fields.
struct BlockAt {
    size_t at, idAt, idWidth, dataAt, crcAt;
    int method, type;
    int64_t id, size;
};

// Where a container header's fields are: its record count and base count
// (ITF8 and LTF8 of the widths given), its slice count and its CRC (3.0; 0
// in 2.1).
struct ContainerAt {
    size_t at, recordsAt, recordsWidth, basesAt, basesWidth, slicesAt, crcAt;
};

size_t ltf8Width(const std::string& d, size_t p)
{
    const uint8_t b0 = uint8_t(d[p]);
    size_t n = 1;
    for (uint8_t m = 0x80; (b0 & m) && n < 9; m >>= 1) ++n;
    return n;
}

// The header of the container at `at`: its fields in *f, where its body
// starts (returned) and ends (*end).
size_t containerBody(const std::string& d, size_t at, size_t* end, ContainerAt* f)
{
    const bool v3 = d[4] >= 3;
    int32_t length = 0;
    std::memcpy(&length, d.data() + at, 4);
    size_t p = at + 4;
    for (int field = 0; field < 3; ++field) p += itf8At(d, p).second; // ref, start, span
    const size_t recordsAt = p;
    p += itf8At(d, p).second;
    p += v3 ? ltf8Width(d, p) : itf8At(d, p).second; // record counter
    const size_t basesAt = p;
    p += ltf8Width(d, p);
    p += itf8At(d, p).second; // blocks
    if (f) *f = {at, recordsAt, itf8At(d, recordsAt).second, basesAt, ltf8Width(d, basesAt), p, 0};
    const auto [landmarks, width] = itf8At(d, p);
    p += width;
    for (int64_t i = 0; i < landmarks; ++i) p += itf8At(d, p).second;
    if (f) f->crcAt = v3 ? p : 0;
    if (v3) p += 4; // CRC
    *end = p + size_t(length);
    return p;
}

// The blocks of a container body from p to end.
std::vector<BlockAt> blocksIn(const std::string& d, size_t p, size_t end)
{
    const bool v3 = d[4] >= 3;
    std::vector<BlockAt> blocks;
    while (p < end) {
        BlockAt b{};
        b.at = p;
        b.method = uint8_t(d[p]);
        b.type = uint8_t(d[p + 1]);
        p += 2;
        b.idAt = p;
        std::tie(b.id, b.idWidth) = itf8At(d, p);
        p += b.idWidth;
        const auto [size, w1] = itf8At(d, p);
        p += w1;
        p += itf8At(d, p).second; // raw size
        b.size = size;
        b.dataAt = p;
        p += size_t(size);
        b.crcAt = v3 ? p : 0;
        blocks.push_back(b);
        if (v3) p += 4;
    }
    return blocks;
}

// The blocks of the first data container (after the SAM header's).
std::vector<BlockAt> firstDataBlocks(const std::string& d, size_t* containerAt, ContainerAt* fields = nullptr)
{
    size_t end = 0;
    containerBody(d, 26, &end, nullptr);
    *containerAt = end;
    const size_t p = containerBody(d, end, &end, fields);
    return blocksIn(d, p, end);
}

// The data containers of a 2.1 or 3.0 file (after the SAM header's, before
// the end-of-file container), each with its blocks.
std::vector<std::pair<ContainerAt, std::vector<BlockAt>>> dataContainers(const std::string& d)
{
    std::vector<std::pair<ContainerAt, std::vector<BlockAt>>> out;
    size_t at = 0;
    containerBody(d, 26, &at, nullptr);
    const size_t last = d.size() - (d[4] >= 3 ? 38 : 30);
    while (at < last) {
        ContainerAt f{};
        size_t end = 0;
        const size_t p = containerBody(d, at, &end, &f);
        out.emplace_back(f, blocksIn(d, p, end));
        at = end;
    }
    return out;
}

// The CRC of the bytes from..crcAt stored at crcAt.
void fixCrc(std::string& d, size_t from, size_t crcAt)
{
    if (crcAt == 0) return;
    const uint32_t crc = crc32_generic(0, d.data() + from, crcAt - from);
    for (int i = 0; i < 4; ++i) d[crcAt + size_t(i)] = char(crc >> (8 * i) & 0xFF);
}

void fixCrc(std::string& d, const BlockAt& b) { fixCrc(d, b.at, b.crcAt); }

} // namespace

// Damage that keeps every checksum right: tag blocks whose content id was
// changed, so their tag's data is absent from the slice, and a raw block
// whose first value grows a byte, so the records no longer use its data up
// exactly. Each fails naming the file, never a quiet decode.
TEST_F(CramInput, DamageBehindRightChecksumsFails)
{
    const std::string good = dir_ + "/v30.cram", bad = dir_ + "/v30bad.cram";
    sh("samtools view -C -T " + shq(kEx + "ref.fa") + " -o " + shq(good) + " " + shq(kEx + "sample.bam") +
       " && samtools index " + shq(good));
    const std::string data = testutil::readFile(good);
    ASSERT_EQ(data.substr(4, 2), std::string("\3\0", 2));
    size_t containerAt = 0;
    const std::vector<BlockAt> blocks = firstDataBlocks(data, &containerAt);
    ASSERT_NO_THROW(copyToBam(good, ref(kEx + "ref.fa"), dir_ + "/x.bam"));
    auto tagBlock = [&](char a, char b, char type) {
        const int64_t id = int64_t(a) << 16 | int64_t(b) << 8 | type;
        return std::find_if(blocks.begin(), blocks.end(), [&](const BlockAt& x) { return x.id == id; });
    };
    const auto asBlock = tagBlock('A', 'S', 'C'), mcBlock = tagBlock('M', 'C', 'Z');
    const auto rawBlock = std::find_if(blocks.begin(), blocks.end(), [](const BlockAt& b) {
        return b.type == 4 && b.method == 0 && b.size > 0;
    });
    ASSERT_NE(asBlock, blocks.end());
    ASSERT_NE(mcBlock, blocks.end());
    ASSERT_NE(rawBlock, blocks.end());
    struct Case {
        const char* what;
        BlockAt block;
        size_t byte;
        uint8_t mask;
        const char* message;
    };
    const Case cases[] = {
        {"integer tag block id", *asBlock, asBlock->idAt + asBlock->idWidth - 1, 0x01, "cannot be decoded"},
        {"text tag block id", *mcBlock, mcBlock->idAt + mcBlock->idWidth - 1, 0x01, "cannot be decoded"},
        {"raw block value", *rawBlock, rawBlock->dataAt, 0x80, "do not use up block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = data;
        d[c.byte] = char(uint8_t(d[c.byte]) ^ c.mask);
        fixCrc(d, c.block);
        testutil::writeFile(bad, d);
        testing::internal::CaptureStderr();
        EXPECT_THROW(copyToBam(bad, ref(kEx + "ref.fa"), dir_ + "/x.bam"), Exception);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(bad + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(std::to_string(containerAt)), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Through the driver, where the readers of several shards meet the
        // slice: the finding is said once. The damage moves no container, so
        // the intact file's index maps the copy.
        sh("cp " + shq(good + ".crai") + " " + shq(bad + ".crai"));
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string("-t ") + threads);
            int status = 0;
            const std::string said = sh(std::string(PEL_DRIVER_PATH) + " -t " + threads +
                                            " --traverse_param 2000 -r " + shq(kEx + "ref.fa") + " -i " + shq(bad) +
                                            " --algo ReadWriter " + shq(dir_ + "/v30bad.bam") + " 2>&1 >/dev/null",
                                        &status);
            EXPECT_NE(status, 0) << said;
            size_t n = 0;
            for (size_t at = said.find(c.message); at != std::string::npos; at = said.find(c.message, at + 1)) ++n;
            EXPECT_EQ(n, 1u) << said;
        }
    }
}

namespace {

// ITF8 of v (and LTF8, which agrees below 2^28).
std::string itf8Of(uint32_t v)
{
    if (v < 0x80) return std::string(1, char(v));
    if (v < 0x4000) return {char(0x80 | v >> 8), char(v & 0xFF)};
    if (v < 0x200000) return {char(0xC0 | v >> 16), char(v >> 8 & 0xFF), char(v & 0xFF)};
    return {char(0xE0 | v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}

// The records of an indexed CRAM as the walkers read them: each reference
// in consecutive windows of 500 bases through the index (a record belongs
// to the window it starts in), then the unplaced ones. -1 with *why set
// when the reader refused the file.
int64_t readByIndex(const std::string& cram, FAHandle* ref, std::string* why)
{
    try {
        std::unique_ptr<BAMHandle> in = openBamHandle(cram, ref, true);
        if (in->readHeader() != 0) return *why = in->errorText(), -1;
        const bam_header_t* h = in->header();
        auto st = in->newFetchState();
        int64_t n = 0;
        for (int tid = 0; tid < h->n_targets; ++tid)
            for (int beg = 0; beg < int(h->target_len[tid]); beg += 500)
                for (st->fetch(tid, beg, beg + 500, beg); st->cur; st->next()) ++n;
        for (st->fetch(-1, 0, 0, 0); st->cur; st->next()) ++n;
        return n;
    } catch (const Exception& e) {
        *why = e.what();
        return -1;
    }
}

} // namespace

// Damaged copies of small sorted CRAMs, 3.0 with multi-reference slices and
// 2.1 with single- and multi-reference ones and small containers, read as
// the walkers read them: a container or slice header count changed, payload
// bytes of every block of the first data container flipped, with the
// checksum left and fixed.
// Each copy is refused naming the file, or read whole; none is read short.
// The index is the one samtools builds from the copy, or the intact file's
// where samtools refuses the copy.
TEST_F(CramInput, DamagedCopiesAreRefusedOrReadWhole)
{
    const std::string small = dir_ + "/dmg.bam";
    sh("samtools view -b -o " + shq(small) + " " + shq(kEx + "sample.L1.bam") + " chrA:1-7000 chrB:1-7000");
    const int64_t total = std::stoll(sh("samtools view -c " + shq(small)));
    ASSERT_GT(total, 1000);
    FAHandle* fa = ref(kEx + "ref.fa");
    // The last one's base counts take two bytes: 65535 takes three.
    const char* sources[] = {"version=3.0,multi_seq_per_slice=1", "version=2.1",
                             "version=2.1,multi_seq_per_slice=1,seqs_per_slice=400",
                             "version=2.1,seqs_per_slice=50,slices_per_container=2"};
    int copies = 0, refused = 0;
    for (const char* opts : sources) {
        const std::string good = dir_ + "/dmg.cram", bad = dir_ + "/dmgbad.cram";
        ASSERT_EQ(sh("samtools view -T " + shq(kEx + "ref.fa") + " -O cram," + opts + " -o " + shq(good) + " " +
                     shq(small) + " && samtools index " + shq(good) + " && echo ok"),
                  "ok\n");
        std::string why;
        ASSERT_EQ(readByIndex(good, fa, &why), total) << why;
        const std::string data = testutil::readFile(good);
        size_t containerAt = 0;
        ContainerAt head{};
        const std::vector<BlockAt> blocks = firstDataBlocks(data, &containerAt, &head);
        ASSERT_GT(blocks.size(), 10u);

        std::vector<std::pair<std::string, std::string>> copiesOf; // what, bytes
        // Container header counts, written anew (a wider value moves the
        // rest, or is written over the fields after it).
        auto header = [&](const std::string& what, size_t at, size_t width, uint32_t v) {
            std::string d = data;
            const std::string e = itf8Of(v);
            d.replace(at, width, e);
            fixCrc(d, head.at, head.crcAt ? head.crcAt + e.size() - width : 0);
            copiesOf.emplace_back(what, d);
            if (e.size() <= width) return;
            d = data;
            d.replace(at, e.size(), e);
            fixCrc(d, head.at, head.crcAt);
            copiesOf.emplace_back(what + ", written over the next field", d);
        };
        const uint32_t records = uint32_t(itf8At(data, head.recordsAt).first);
        header("container records + 1", head.recordsAt, head.recordsWidth, records + 1);
        header("container records - 1", head.recordsAt, head.recordsWidth, records - 1);
        header("container bases 65535", head.basesAt, head.basesWidth, 65535);
        header("container bases 0", head.basesAt, head.basesWidth, 0);
        header("container slices 0", head.slicesAt, itf8At(data, head.slicesAt).second, 0);
        for (const BlockAt& b : blocks) {
            const std::string name = "block " + std::to_string(&b - blocks.data()) + " (type " + std::to_string(b.type) +
                                     ", content id " + std::to_string(b.id) + ")";
            if (b.method == 0 && (b.type == 2 || b.type == 3)) {
                // The slice header's record count, after the reference
                // fields of a mapped slice.
                size_t p = b.dataAt;
                for (int i = 0; i < (b.type == 2 ? 3 : 0); ++i) p += itf8At(data, p).second;
                const auto [n, w] = itf8At(data, p);
                const std::string e = itf8Of(uint32_t(n + 1));
                if (e.size() == w) {
                    std::string d = data;
                    d.replace(p, w, e);
                    fixCrc(d, b);
                    copiesOf.emplace_back(name + " records + 1", d);
                }
            }
            if (b.size == 0) continue;
            for (size_t k : {size_t(0), size_t(b.size / 2)}) {
                for (bool fixed : {false, true}) {
                    if (fixed && !b.crcAt) continue;
                    std::string d = data;
                    d[b.dataAt + k] = char(uint8_t(d[b.dataAt + k]) ^ 0x10);
                    if (fixed) fixCrc(d, b);
                    copiesOf.emplace_back(name + " byte " + std::to_string(k) + (fixed ? ", checksum fixed" : ""), d);
                }
            }
        }
        for (const auto& [what, d] : copiesOf) {
            SCOPED_TRACE(std::string(opts) + ": " + what);
            testutil::writeFile(bad, d);
            fs::remove(bad + ".crai");
            int status = 0;
            sh("samtools index " + shq(bad) + " 2>/dev/null", &status);
            if (status != 0) fs::copy_file(good + ".crai", bad + ".crai", fs::copy_options::overwrite_existing);
            testing::internal::CaptureStderr();
            why.clear();
            const int64_t n = readByIndex(bad, fa, &why);
            const std::string err = testing::internal::GetCapturedStderr();
            ++copies;
            if (n < 0) {
                ++refused;
                EXPECT_NE(why.find(bad), std::string::npos) << why;
            } else {
                EXPECT_EQ(n, total) << err;
            }
        }
    }
    EXPECT_GT(copies, 150);
    EXPECT_GT(refused, copies / 3);
}

namespace {

// Field k (reference, start, span, container, slice offset, slice size) of
// a .crai row.
int64_t craiField(const std::string& row, int k)
{
    std::istringstream in(row);
    int64_t v = 0;
    for (int i = 0; i <= k; ++i) in >> v;
    return v;
}

std::string withCraiField(std::string row, int k, int64_t v)
{
    size_t b = 0;
    for (int i = 0; i < k; ++i) b = row.find('\t', b) + 1;
    return row.replace(b, row.find('\t', b) - b, std::to_string(v));
}

// Damaged copies of the rows of a .crai (in file order, unplaced last).
std::vector<std::pair<std::string, std::vector<std::string>>> damagedRows(const std::vector<std::string>& rows)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const size_t mid = rows.size() / 2;
    for (const auto& [which, k] : {std::pair<const char*, size_t>{"first", 0}, {"middle", mid}, {"last", rows.size() - 1}}) {
        std::vector<std::string> r = rows;
        r.erase(r.begin() + std::ptrdiff_t(k));
        out.emplace_back(std::string(which) + " row dropped", r);
    }
    out.emplace_back("rows reversed", std::vector<std::string>(rows.rbegin(), rows.rend()));
    std::vector<std::string> r = rows;
    r.insert(r.end(), rows.begin(), rows.end());
    out.emplace_back("rows repeated", r);
    r = rows;
    r.push_back(rows[mid]);
    out.emplace_back("middle row repeated at the end", r);
    for (const auto& [which, k] : {std::pair<const char*, size_t>{"first", 0}, {"middle", mid}}) {
        r = rows;
        r[k] = withCraiField(rows[k], 1, craiField(rows[k], 1) + 5000);
        out.emplace_back(std::string(which) + " row's start moved by 5000", r);
        r[k] = withCraiField(rows[k], 0, craiField(rows[k], 0) + 1);
        out.emplace_back(std::string(which) + " row's reference id raised by one", r);
    }
    r = rows;
    r.back() = withCraiField(rows.back(), 0, 0);
    out.emplace_back("last row's unplaced records on the first reference", r);
    return out;
}

// One sorted lane cut (chrA's start, chrB's end, then the unplaced reads),
// the windows read from it and how many records it holds in all and in them.
struct LaneCut {
    std::string windows = "chrA:1-500,chrA:2001-2600,chrB:60001-100000";
    int64_t total = 0, inWindows = 0;
};
LaneCut makeLaneCut(const std::string& bam)
{
    LaneCut c;
    sh("samtools view -b -o " + shq(bam) + " " + shq(kEx + "sample.L1.bam") +
       " chrA:1-3000 chrB:55000-100000 '*' && samtools index " + shq(bam));
    std::string regions = c.windows;
    std::replace(regions.begin(), regions.end(), ',', ' ');
    c.total = std::stoll(sh("samtools view -c " + shq(bam)));
    c.inWindows = std::stoll(sh("samtools view -c -M " + shq(bam) + " " + regions));
    return c;
}

// Records written, or -1 when the run failed (-2: and left an output): the
// driver's ReadWriter on cram, whole or through windows, at `threads`
// threads. *err: its messages.
int64_t driverReads(const std::string& cram, const std::string& fa, const std::string& windows, const char* threads,
                    const std::string& out, std::string* err)
{
    fs::remove(out);
    int status = 0;
    *err = sh(std::string(PEL_DRIVER_PATH) + " -t " + threads + " -r " + shq(fa) + " -i " + shq(cram) +
                  (windows.empty() ? "" : " --interval " + windows) + " --algo ReadWriter " + shq(out) +
                  " 2>&1 >/dev/null",
              &status);
    if (status != 0) return fs::exists(out) ? -2 : -1;
    return std::stoll(sh("samtools view -c " + shq(out)));
}

} // namespace

// Damaged or stale indexes and damaged record counts, read as a user reads:
// the driver, through the whole file and through windows, at one and eight
// threads. Sources: one sorted lane cut (chrA's start, chrB's end, then the
// unplaced reads) written by samtools as 3.0 (plain, three slices a
// container, multi-reference slices, no_ref, embed_ref) and 2.1 (plain,
// multi-reference slices). Each source is read intact (and, without its
// index, by the library); some are paired with a .crai whose rows were
// dropped, reordered, repeated, moved or given another reference, or with
// another source's index; some are damaged (a data container counting no
// records; in the multi-reference file a core block byte flipped, checksum
// fixed) and paired with samtools' index of the copy (the intact file's
// where samtools refuses the copy). Each run of a damaged copy is refused
// naming the file, or gives every record: never fewer with exit 0.
TEST_F(CramInput, DamagedIndexesAndRecordCountsAreRefusedOrReadWhole)
{
    const std::string cut = dir_ + "/cut.bam", fa = kEx + "ref.fa";
    const auto [windows, total, inWindows] = makeLaneCut(cut);
    ASSERT_GT(std::stoll(sh("samtools view -c " + shq(cut) + " '*'")), 100);
    ASSERT_GT(inWindows, 1000);
    ASSERT_LT(inWindows, total);

    int runs = 0, refused = 0;
    // An intact file is read whole; a damaged copy is read whole or refused
    // naming it, with no output left.
    auto readAll = [&](const std::string& cram, bool intact) {
        const std::string out = dir_ + "/ixout.bam";
        for (const char* threads : {"1", "8"}) {
            for (const bool window : {false, true}) {
                SCOPED_TRACE(std::string("-t ") + threads + (window ? " --interval " + windows : " whole"));
                std::string err;
                const int64_t n = driverReads(cram, fa, window ? windows : "", threads, out, &err);
                ++runs;
                if (n < 0 && !intact) {
                    ++refused;
                    EXPECT_NE(err.find("Error: Failed to "), std::string::npos) << err;
                    EXPECT_NE(err.find(cram), std::string::npos) << err;
                    EXPECT_EQ(n, -1) << "output left behind";
                    continue;
                }
                ASSERT_GE(n, 0) << err;
                EXPECT_EQ(n, window ? inWindows : total) << err;
            }
        }
    };

    // The damage each source gets; the others are read intact only.
    enum : int { kIndex = 1, kCounts = 2, kCore = 4 };
    const std::pair<std::string, int> sources[] = {
        {"version=3.0", kCounts},
        {"version=3.0,seqs_per_slice=300,slices_per_container=3", kIndex},
        {"version=3.0,multi_seq_per_slice=1,seqs_per_slice=500", kIndex | kCounts | kCore},
        {"version=3.0,no_ref=1", 0},
        {"version=3.0,embed_ref=1,seqs_per_slice=1000", 0},
        {"version=2.1", kIndex | kCounts},
        {"version=2.1,multi_seq_per_slice=1,seqs_per_slice=700", 0},
    };
    std::vector<std::string> otherRows; // the index of the source before
    for (const auto& [opts, damage] : sources) {
        SCOPED_TRACE(opts);
        const std::string good = dir_ + "/ix.cram", bad = dir_ + "/ixbad.cram";
        ASSERT_EQ(sh("samtools view -T " + shq(fa) + " -O cram," + opts + " -o " + shq(good) + " " + shq(cut) +
                     " && samtools index " + shq(good) + " && echo ok"),
                  "ok\n");
        readAll(good, true);
        copyToBam(good, ref(fa), dir_ + "/ixlib.bam");
        EXPECT_EQ(std::stoll(sh("samtools view -c " + shq(dir_ + "/ixlib.bam"))), total);
        const std::string data = testutil::readFile(good);
        const std::vector<std::string> rows = lines(sh("zcat " + shq(good + ".crai")));
        ASSERT_GT(rows.size(), 2u);
        ASSERT_EQ(rows.back().substr(0, 3), "-1\t");

        if (damage & kIndex) {
            auto indexes = damagedRows(rows);
            indexes.emplace_back("the index of another source", otherRows);
            for (const auto& [what, crai] : indexes) {
                SCOPED_TRACE(what);
                testutil::writeFile(bad, data);
                std::string text;
                for (const std::string& r : crai) text += r + '\n';
                testutil::writeFile(dir_ + "/rows.txt", text);
                sh("gzip -c " + shq(dir_ + "/rows.txt") + " > " + shq(bad + ".crai"));
                readAll(bad, false);
            }
        }
        otherRows = rows;

        std::vector<std::pair<std::string, std::string>> copies;
        const auto containers = dataContainers(data);
        ASSERT_GT(containers.size(), 2u);
        if (damage & kCounts)
            for (size_t k : {size_t(0), containers.size() / 2, containers.size() - 1}) {
                // 0 in as many bytes as the count took.
                static const char zero[3][3] = {{0}, {char(0x80), 0}, {char(0xC0), 0, 0}};
                const ContainerAt& c = containers[k].first;
                ASSERT_LE(c.recordsWidth, 3u);
                std::string d = data;
                d.replace(c.recordsAt, c.recordsWidth, zero[c.recordsWidth - 1], c.recordsWidth);
                fixCrc(d, c.at, c.crcAt);
                copies.emplace_back("container " + std::to_string(k) + " counts no records", d);
            }
        if (damage & kCore)
            for (const auto& [c, blocks] : containers)
                for (const BlockAt& b : blocks) {
                    if (b.type != 5 || b.id != 0 || b.method != 0 || b.size < 2) continue;
                    for (const int64_t k : {int64_t(0), b.size / 2}) {
                        std::string d = data;
                        d[b.dataAt + size_t(k)] = char(uint8_t(d[b.dataAt + size_t(k)]) ^ 0x10);
                        fixCrc(d, b);
                        copies.emplace_back("core block of the container at byte " + std::to_string(c.at) + ", byte " +
                                                std::to_string(k) + " flipped",
                                            d);
                    }
                }
        for (const auto& [what, d] : copies) {
            SCOPED_TRACE(what);
            testutil::writeFile(bad, d);
            fs::remove(bad + ".crai");
            int status = 0;
            sh("samtools index " + shq(bad) + " 2>/dev/null", &status);
            if (status != 0) fs::copy_file(good + ".crai", bad + ".crai", fs::copy_options::overwrite_existing);
            readAll(bad, false);
        }
    }
    EXPECT_GT(refused, runs / 2);

    // The driver takes only files sorted by coordinate: one whose header
    // says SO:unknown is read by the library through its index and without,
    // an unsorted one (which samtools does not index) without.
    const std::string unknown = dir_ + "/ixunknown.cram", unsorted = dir_ + "/ixunsorted.cram";
    ASSERT_EQ(sh("samtools view -h " + shq(cut) + " | sed 's/SO:coordinate/SO:unknown/' | samtools view -T " +
                 shq(fa) + " -O cram -o " + shq(unknown) + " - && samtools index " + shq(unknown) +
                 " && samtools sort -n " + shq(cut) + " 2>/dev/null | samtools view -T " + shq(fa) + " -O cram -o " +
                 shq(unsorted) + " - && echo ok"),
              "ok\n");
    std::string why;
    EXPECT_EQ(readByIndex(unknown, ref(fa), &why), total) << why;
    for (const std::string& cram : {unknown, unsorted}) {
        SCOPED_TRACE(cram);
        copyToBam(cram, ref(fa), dir_ + "/ixlib.bam");
        EXPECT_EQ(std::stoll(sh("samtools view -c " + shq(dir_ + "/ixlib.bam"))), total);
    }
}

namespace {

// Damaged copies of a .bai (its chunks in file order, the statistics
// pseudo-bins aside), each saved beside the CRAM `bad`.
std::vector<std::string> damageBai(const std::string& good, const std::string& bad)
{
    std::vector<std::string> out;
    const auto save = [&](const std::string& what, const auto& change) {
        BamIndex idx(good, "0");
        change(idx);
        idx.save(bad + ".bai." + std::to_string(out.size()));
        out.push_back(what);
    };
    struct At {
        uint64_t beg;
        size_t tid;
        int bin;
        size_t k;
    };
    std::vector<At> chunks;
    {
        BamIndex idx(good, "0");
        for (size_t t = 0; t < idx.bins.size(); ++t)
            for (const auto& [bin, list] : idx.bins[t])
                if (bin != BamIndex::kStatsBin)
                    for (size_t k = 0; k < list.size(); ++k) chunks.push_back({list[k].beg, t, bin, k});
    }
    std::sort(chunks.begin(), chunks.end(), [](const At& a, const At& b) { return a.beg < b.beg; });
    const size_t mid = chunks.size() / 2;
    for (const auto& [which, k] : {std::pair<const char*, size_t>{"first", 0}, {"second", 1}, {"middle", mid},
                                   {"last", chunks.size() - 1}}) {
        const At a = chunks[k];
        save(std::string(which) + " chunk dropped", [&](BamIndex& idx) {
            auto& list = idx.bins[a.tid][a.bin];
            list.erase(list.begin() + std::ptrdiff_t(a.k));
            if (list.empty()) idx.bins[a.tid].erase(a.bin);
        });
    }
    for (const auto& [which, k] : {std::pair<const char*, size_t>{"first", 0}, {"middle", mid}}) {
        const At a = chunks[k];
        save(std::string(which) + " chunk filed under the next bin", [&](BamIndex& idx) {
            const BamChunk c = idx.bins[a.tid][a.bin][a.k];
            auto& list = idx.bins[a.tid][a.bin];
            list.erase(list.begin() + std::ptrdiff_t(a.k));
            if (list.empty()) idx.bins[a.tid].erase(a.bin);
            idx.bins[a.tid][a.bin + 1].push_back(c);
        });
    }
    for (size_t t = 0; t < 2; ++t) {
        const std::string contig = "contig " + std::to_string(t);
        save(contig + "'s chunks dropped", [&](BamIndex& idx) {
            std::erase_if(idx.bins[t], [](const auto& b) { return b.first != BamIndex::kStatsBin; });
        });
        save(contig + "'s linear index one container later", [&](BamIndex& idx) {
            for (uint64_t& v : idx.linear[t]) v += uint64_t(1) << 16;
        });
        save(contig + "'s read count one less", [&](BamIndex& idx) { --idx.bins[t][BamIndex::kStatsBin][1].beg; });
        save(contig + "'s reads said to end where they start", [&](BamIndex& idx) {
            auto& stats = idx.bins[t][BamIndex::kStatsBin];
            stats[0].end = stats[0].beg;
        });
    }
    save("contigs swapped", [](BamIndex& idx) {
        std::swap(idx.bins[0], idx.bins[1]);
        std::swap(idx.linear[0], idx.linear[1]);
    });
    save("last contig dropped", [](BamIndex& idx) {
        idx.bins.pop_back();
        idx.linear.pop_back();
        --idx.n_ref;
    });
    save("no unplaced reads counted", [](BamIndex& idx) { idx.n_no_coor = 0; });
    return out;
}

} // namespace

// A CRAM read through the .bai our writer puts beside it (no .crai there),
// as a user reads: the driver, whole and through windows, at one and eight
// threads. Sources: the lane cut of the .crai test written by the library's
// writer (3.0 plain, three slices a container, multi-reference slices that
// join the last placed reads and the unplaced ones; 2.1), each read intact
// with and without its .crai, then with a damaged .bai (chunks dropped or
// filed under another bin, a contig's chunks dropped, its linear index,
// read count or end changed, contigs swapped or dropped), the .bai of a
// shorter earlier version of the file (reads appended on the last contig,
// or a contig appended), or another source's. Each run of a damaged or
// stale index is refused naming the file and the index, or gives every
// record. A changed read count, or a stale index, is refused by every whole
// read; an index that ends before the file's last contig, or another
// file's, by every read.
TEST_F(CramInput, DamagedOrStaleBaiIsRefusedOrReadWhole)
{
    const std::string cut = dir_ + "/baicut.bam", fa = kEx + "ref.fa";
    const auto [windows, total, inWindows] = makeLaneCut(cut);
    ASSERT_LT(inWindows, total);
    std::unique_ptr<BAMHandle> in = openBamHandle(cut, nullptr, false);
    ASSERT_EQ(in->readHeader(), 0);
    using Record = std::unique_ptr<bam1_t, void (*)(bam1_t*)>;
    std::vector<Record> recs;
    size_t chrAEnd = 0, chrBHalf = 0; // the shorter versions
    for (;;) {
        bam1_t* b = nullptr;
        const int got = in->read(&b);
        Record owned(b, bam_destroy); // the read that finds the end allocates one too
        if (got <= 0) break;
        recs.push_back(std::move(owned));
        if (b->tid == 0) chrAEnd = recs.size();
        if (b->tid == 1 && b->pos < 80000) chrBHalf = recs.size();
    }
    ASSERT_EQ(int64_t(recs.size()), total);
    FAHandle* reference = ref(fa);
    const auto write = [&](const std::string& cram, const ReadWriter::Options& opts, size_t n) {
        CramWriter w(cram, reference, opts);
        w.open(nullptr, in->header(), 1, 1);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(w.write(recs[i].get()), 0);
        ASSERT_EQ(w.done(), 0) << w.errorText();
    };

    const std::string out = dir_ + "/baiout.bam";
    int runs = 0, refused = 0;
    // Every run gives every record, or (not intact) is refused naming the
    // file and its index with no output left. The runs refused: bit 0 whole
    // at one thread, 1 windows, 2 whole at eight threads, 3 windows.
    const auto readAll = [&](const std::string& cram, bool intact) {
        int no = 0, bit = 0;
        for (const char* threads : {"1", "8"})
            for (const bool window : {false, true}) {
                SCOPED_TRACE(std::string("-t ") + threads + (window ? " --interval " + windows : " whole"));
                std::string err;
                const int64_t n = driverReads(cram, fa, window ? windows : "", threads, out, &err);
                ++runs;
                ++bit;
                if (n < 0 && !intact) {
                    ++refused;
                    no |= 1 << (bit - 1);
                    EXPECT_EQ(n, -1) << "output left behind";
                    EXPECT_NE(err.find("Error: Failed to "), std::string::npos) << err;
                    EXPECT_NE(err.find(cram + ".bai"), std::string::npos) << err;
                    continue;
                }
                EXPECT_EQ(n, window ? inWindows : total) << err;
            }
        return no;
    };

    // Whether the damaged copies of the index are read too; the stale and
    // foreign ones always are.
    const std::tuple<const char*, ReadWriter::Options, bool> sources[] = {
        {"3.0", {}, false},
        {"three slices a container", {{"reads_per_slice", "300"}, {"slices_per_container", "3"}}, true},
        {"multi-reference slices", {{"multi_ref_per_slice", "1"}, {"reads_per_slice", "400"}}, true},
        {"2.1", {{"version", "2.1"}}, false},
    };
    const std::string good = dir_ + "/bai.cram", bad = dir_ + "/baibad.cram", other = dir_ + "/baiother.cram";
    for (const auto& [name, opts, damaged] : sources) {
        SCOPED_TRACE(name);
        // Shorter earlier versions first, each index kept.
        write(good, opts, chrAEnd);
        fs::rename(good + ".bai", dir_ + "/bai.contigAdded.bai");
        write(good, opts, chrBHalf);
        fs::rename(good + ".bai", dir_ + "/bai.readsAdded.bai");
        write(good, opts, recs.size());
        readAll(good, true);
        fs::remove(good + ".crai");
        readAll(good, true);

        std::vector<std::string> what = damaged ? damageBai(good, bad) : std::vector<std::string>();
        const size_t stale = what.size();
        fs::rename(dir_ + "/bai.readsAdded.bai", bad + ".bai." + std::to_string(what.size()));
        what.push_back("the index before reads were appended");
        fs::rename(dir_ + "/bai.contigAdded.bai", bad + ".bai." + std::to_string(what.size()));
        what.push_back("the index before a contig was appended");
        if (fs::exists(other + ".bai")) {
            fs::copy_file(other + ".bai", bad + ".bai." + std::to_string(what.size()));
            what.push_back("another source's index");
        }
        fs::copy_file(good, bad, fs::copy_options::overwrite_existing);
        for (size_t k = 0; k < what.size(); ++k) {
            SCOPED_TRACE(what[k]);
            fs::rename(bad + ".bai." + std::to_string(k), bad + ".bai");
            const int no = readAll(bad, false);
            if (k >= stale || what[k].find("read count") != std::string::npos) {
                EXPECT_EQ(no & 5, 5);
            }
            if (k > stale || what[k] == "contigs swapped" || what[k] == "last contig dropped") {
                EXPECT_EQ(no, 15);
            }
        }
        fs::rename(good, other);
        fs::rename(good + ".bai", other + ".bai");
    }
    EXPECT_GT(refused, runs / 4);
}

// Inputs a user meets that are not what their index makes them look like,
// read through the driver whole and by windows at one and eight threads:
// per-contig CRAMs (3.0 and 2.1) and BAMs joined by samtools cat with their
// contigs out of header order or with the unplaced reads between, each
// indexed by samtools; a multi-reference CRAM
// whose core block's last byte was flipped (checksum fixed, indexed again)
// so that its first container's last record lands inside the next
// container's span; a read that covers no reference base at a window's
// start; a CRAM 3.1. Each run is refused naming the file and the cause, or
// gives samtools' records.
TEST_F(CramInput, UnsortedDamagedAndSpanlessInputsThroughTheDriver)
{
    testutil::TempDir tmp("pel_cramorder");
    const std::string d = tmp.path(), fa = kEx + "ref.fa", ce = kHt + "ce.fa";
    const std::string sub = d + "/sub.bam";
    sh("samtools view -b -s 11.09 -o " + shq(sub) + " " + shq(kEx + "sample.bam") + " && samtools index " + shq(sub));
    // Pieces of sub.bam: name and region.
    const std::pair<const char*, const char*> pieces[] = {{"A", "chrA"}, {"B", "chrB"}, {"U", "'*'"}};
    const auto join = [&](const std::string& name, const std::string& ext, std::initializer_list<const char*> order) {
        std::string parts;
        for (const char* p : order) parts += " " + shq(d + "/" + p + ext);
        const std::string out = d + "/" + name + ext;
        sh("samtools cat -o " + shq(out) + parts + " && samtools index " + shq(out));
        return out;
    };
    for (const auto& [name, what] : pieces) {
        sh("samtools view -b -o " + shq(d + "/" + name + ".bam") + " " + shq(sub) + " " + what);
        for (const char* v : {"3.0", "2.1"})
            sh("samtools view -T " + shq(fa) + " -O cram,version=" + v + ",seqs_per_slice=500 -o " +
               shq(d + "/" + name + ".v" + v + ".cram") + " " + shq(d + "/" + name + ".bam"));
    }

    // Multi-reference slices of 30 records; the flipped bit moves record 30
    // of the first data container from CHROMOSOME_I:1000213 to 1000277.
    const std::string idx = d + "/idx.cram", bad = d + "/bad.cram";
    sh("samtools addreplacerg -r 'ID:x\\tSM:s' -O sam " + shq(kHt + "index.sam") + " 2>/dev/null | samtools view -T " +
       shq(ce) + " -O cram,version=3.0,multi_seq_per_slice=1,seqs_per_slice=30 -o " + shq(idx) + " -");
    {
        std::string data = testutil::readFile(idx);
        size_t at = 0;
        const std::vector<BlockAt> blocks = firstDataBlocks(data, &at);
        const auto core = std::find_if(blocks.begin(), blocks.end(), [](const BlockAt& b) { return b.type == 5; });
        ASSERT_NE(core, blocks.end());
        ASSERT_EQ(core->method, 0);
        data[core->dataAt + size_t(core->size) - 1] ^= 0x40;
        fixCrc(data, *core);
        testutil::writeFile(bad, data);
        sh("samtools index " + shq(bad));
    }

    // htslib-test's padded reads on a 16-base c1 (read s8 at c1:6 is 7P2I2P).
    const std::string c1 = d + "/c1.fa", pad = d + "/pad.cram";
    testutil::writeFile(c1, ">c1\nAACCGCGGTTACGTAC\n");
    sh("samtools faidx " + shq(c1) + " && samtools view -T " + shq(c1) + " -O cram,version=3.0 -o " + shq(pad) + " " +
       shq(kHt + "mpileup/c1#pad3.sam") + " 2>/dev/null && samtools index " + shq(pad));

    const std::string v31 = d + "/v31.cram";
    sh("samtools view -T " + shq(fa) + " -O cram,version=3.1 -o " + shq(v31) + " " + shq(sub) +
       " 2>/dev/null && samtools index " + shq(v31));

    const std::string laneWindows = "chrA:1-60000,chrA:150001-200000,chrB:1-30000,chrB:70001-100000";
    const std::string notSorted = ": the file is not sorted by coordinate; sort it (samtools sort) and index the sorted file";
    struct Case {
        std::string file, fa, windows;
        std::vector<std::string> refusal; // empty: samtools' records
    };
    std::vector<Case> cases;
    for (const char* v : {".v3.0.cram", ".v2.1.cram"}) {
        cases.push_back({join("BA", v, {"B", "A"}), fa, laneWindows,
                         {"its reads of chrA come after those of chrB" + notSorted}});
        cases.push_back({join("AUB", v, {"A", "U", "B"}), fa, laneWindows,
                         {"its reads of chrB come after its unplaced reads" + notSorted}});
    }
    cases.push_back({join("BA", ".bam", {"B", "A"}), fa, laneWindows,
                     {"its reads of chrA come after those of chrB" + notSorted}});
    cases.push_back({bad, ce, "CHROMOSOME_I:1000200-1000220,CHROMOSOME_I:1000235-1000237",
                     {"comes after CHROMOSOME_I:1000277; the file is not sorted by coordinate"}});
    cases.push_back({pad, c1, "c1:6-16", {}});
    cases.push_back({v31, fa, "chrA:100-2000", {"CRAM block compression method", "(CRAM 3.1) is not supported"}});

    const auto sorted = [](const std::string& viewArgs) {
        return sh("samtools view " + viewArgs + " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0..10], sort grep { "
                  "!/^(MD|NM):/ } @F[11..$#F])' | LC_ALL=C sort");
    };
    const std::string out = d + "/out.bam";
    for (const Case& c : cases) {
        for (const std::string& windows : {std::string(), c.windows}) {
            for (const char* threads : {"1", "8"}) {
                SCOPED_TRACE(c.file + " -t " + threads + (windows.empty() ? " whole" : " " + windows));
                std::string err;
                const int64_t n = driverReads(c.file, c.fa, windows, threads, out, &err);
                if (!c.refusal.empty()) {
                    EXPECT_EQ(n, -1) << err;
                    EXPECT_NE(err.find(c.file + ": "), std::string::npos) << err;
                    for (const std::string& part : c.refusal) EXPECT_NE(err.find(part), std::string::npos) << err;
                    EXPECT_EQ(err.find("rebuild the index"), std::string::npos) << err;
                    if (c.file == v31) {
                        EXPECT_EQ(err.find("corrupted"), std::string::npos) << err;
                    }
                    continue;
                }
                ASSERT_GE(n, 0) << err;
                std::string regions = windows;
                std::replace(regions.begin(), regions.end(), ',', ' ');
                const std::string want =
                    sorted((regions.empty() ? "-T " : "-M -T ") + shq(c.fa) + " " + shq(c.file) + " " + regions);
                EXPECT_EQ(n, std::count(want.begin(), want.end(), '\n'));
                EXPECT_TRUE(sorted(shq(out)) == want);
            }
        }
    }
}

TEST_F(CramInput, ReferenceFaults)
{
    const std::string cram = dir_ + "/lane0.cram";
    // One base changed in the middle of chrA: the slice MD5 tells.
    const std::string mut = dir_ + "/mut.fa";
    sh("(samtools faidx " + shq(kEx + "ref.fa") + " chrA | awk 'NR==100{ $0 = substr($0,1,5) \"N\" substr($0,7) } {print}';"
       " samtools faidx " + shq(kEx + "ref.fa") + " chrB) > " + shq(mut) + " && samtools faidx " + shq(mut));
    EXPECT_THROW(copyToBam(cram, ref(mut), dir_ + "/x.bam"), Exception);
    // ... unless the check is switched off.
    EXPECT_NO_THROW(copyToBam(cram, ref(mut), dir_ + "/x.bam", -2, 0, 0, {{"ignore_md5", ""}}));

    // A reference without chrB: reading chrB's slices fails naming it.
    const std::string onlyA = dir_ + "/onlyA.fa";
    sh("samtools faidx " + shq(kEx + "ref.fa") + " chrA > " + shq(onlyA) + " && samtools faidx " + shq(onlyA));
    for (const std::string& c : {cram, dir_ + "/lane2.cram"}) {
        SCOPED_TRACE(c);
        testing::internal::CaptureStderr();
        EXPECT_THROW(copyToBam(c, ref(onlyA), dir_ + "/x.bam", 1, 0, 100000), Exception);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("chrB"), std::string::npos);
    }

    // An indexed CRAM input without a reference is refused.
    EXPECT_THROW(openBamHandle(cram, nullptr, true), InvalidArgument);
}

TEST_F(CramInput, ReadOptions)
{
    std::unique_ptr<BAMHandle> h = openBamHandle(dir_ + "/lane0.cram", ref(kEx + "ref.fa"), false);
    struct Case {
        std::map<std::string, std::string> options;
        const char* error; // null: accepted
    };
    const Case cases[] = {
        {{{"decode_md", ""}, {"ignore_md5", "1"}, {"ignore_crc32", "0"}, {"verbose", "0"}}, nullptr},
        {{{"bam_compression", "5"}, {"async_pool_mem", "x"}}, nullptr},
        {{{"zz", "1"}, {"decode_md", "1"}, {"aa", ""}}, "cram_read_options: Unknown option keys: aa, zz\n"},
        {{{"decode_md", "yes"}}, "cram_read_options: Invalid decode_md value yes\n"},
        {{{"version", "3.0"}}, "cram_read_options: Unknown option keys: version\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        try {
            EXPECT_TRUE(h->setOptions(c.options));
            EXPECT_EQ(c.error, nullptr);
        } catch (const InvalidArgument& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(CramInput, Cram31IsRefusedNamingTheMethod)
{
    const std::string cram = dir_ + "/v31.cram";
    sh("samtools view -T " + shq(kEx + "ref.fa") + " -O cram,version=3.1 -o " + shq(cram) + " " +
       shq(kEx + "sample.L1.bam") + " 2>/dev/null");
    testing::internal::CaptureStderr();
    std::string why;
    try {
        copyToBam(cram, ref(kEx + "ref.fa"), dir_ + "/x.bam");
    } catch (const Exception& e) {
        why = e.what();
    }
    // The refusal names the method; a sound file is not called corrupt.
    const std::string said = testing::internal::GetCapturedStderr() + why;
    EXPECT_NE(why.find("CRAM block compression method"), std::string::npos) << said;
    EXPECT_NE(said.find("(CRAM 3.1) is not supported"), std::string::npos) << said;
    EXPECT_EQ(said.find("corrupted"), std::string::npos) << said;
}

// .crai rows written by hand: every run of a reference's rows is kept,
// slices are renumbered per container, malformed lines are skipped.
TEST(CramIndexTable, LoadsAndQueriesRows)
{
    testutil::TempDir dir("pel_crai");
    const std::string cram = dir.path() + "/x.cram";
    const std::string rows = "0\t1\t100\t100\t10\t50\n"
                             "0\t90\t100\t100\t60\t50\n"
                             "1\t1\t50\t200\t10\t50\n"
                             "0\t500\t100\t300\t10\t50\n" // a second run of reference 0
                             "junk line\n"
                             "-1\t0\t0\t400\t10\t50\n";
    testutil::writeFile(dir.path() + "/rows.txt", rows);
    sh("gzip -c " + shq(dir.path() + "/rows.txt") + " > " + shq(cram + ".crai"));
    CramIndexTable t;
    ASSERT_TRUE(t.load(cram));
    struct Q {
        int tid, beg, end;
        std::vector<BamChunk> want;
    };
    const auto v = [](uint64_t off, uint64_t slice) { return off << 16 | slice; };
    const Q queries[] = {
        {0, 0, 50, {{v(100, 0), v(100, 1)}}},
        {0, 95, 120, {{v(100, 0), v(100, 2)}}}, // neighbouring slices join
        {0, 520, 560, {{v(300, 0), v(300, 1)}}},
        {0, 200, 400, {}},
        {1, 0, 10, {{v(200, 0), v(200, 1)}}},
        {-1, -1, -1, {{v(400, 0), ~uint64_t(0)}}},
        {5, 0, 10, {}},
    };
    for (const Q& q : queries) {
        SCOPED_TRACE(std::to_string(q.tid) + ":" + std::to_string(q.beg));
        std::vector<BamChunk> got;
        t.chunks(q.tid, q.beg, q.end, got);
        ASSERT_EQ(got.size(), q.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].beg, q.want[i].beg);
            EXPECT_EQ(got[i].end, q.want[i].end);
        }
    }

    testutil::writeFile(dir.path() + "/rows.txt", "-2\t1\t1\t1\t1\t1\n");
    sh("gzip -c " + shq(dir.path() + "/rows.txt") + " > " + shq(cram + ".crai"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load(cram));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Malformed index file, refid -2"), std::string::npos);
}

} // namespace
