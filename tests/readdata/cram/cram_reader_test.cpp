// CRAM input through the alignment-file handle: whole files and regions
// against samtools, damaged files, read options and .crai loading.
//
// Data: the four CRAM files of the htslib-test package with their
// references, and CRAMs that samtools writes at test time from the example
// lanes (examples/) in a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRef.h"
#include "readdata/ref/FAHandle.h"

namespace fs = std::filesystem;

namespace {

const std::string kHt = "/usr/share/htslib-test/test/";
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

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
        const std::string opts[] = {"version=3.0,seqs_per_slice=200,slices_per_container=3", "version=2.1",
                                    "version=3.0,multi_seq_per_slice=1,seqs_per_slice=500",
                                    "version=3.0,lossy_names=1"};
        for (int i = 0; i < 4; ++i) {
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
    EXPECT_THROW(copyToBam(cram, ref(kEx + "ref.fa"), dir_ + "/x.bam"), Exception);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(CRAM 3.1) is not supported"), std::string::npos);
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
