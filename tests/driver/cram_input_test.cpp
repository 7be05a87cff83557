// CRAM inputs through the real driver executable: ReadWriter output equal
// to samtools' view of the CRAM for every CRAM flavour samtools writes, the
// same at 1 and 8 threads, intervals, and the failures a user may meet.
//
// Data: the example lane (examples/) and htslib-test's ce#1000.sam with a
// read group added, converted by samtools at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "SamRecords.h"
#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kHt = "/usr/share/htslib-test/test/";

using testutil::shq;

using testutil::Shell;
using testutil::sh;

// The driver's standard error; standard output dropped.
Shell driver(const std::string& args) { return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null"); }

// Sorted SAM fields 1-11 with the tags other than MD and NM in name order
// (our reader adds MD and NM to every mapped record).
std::string records(const std::string& viewArgs)
{
    const std::string text = testutil::samRecords(viewArgs, nullptr, {"MD", "NM"});
    std::vector<std::string_view> lines;
    for (size_t at = 0, eol; at < text.size(); at = eol + 1) {
        eol = text.find('\n', at);
        lines.push_back(std::string_view(text).substr(at, eol + 1 - at));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    out.reserve(text.size());
    for (std::string_view line : lines) out += line;
    return out;
}

// The records of a BAM as written, after its header.
std::string recordBytes(const std::string& bam) { return sh("samtools view --no-PG " + shq(bam) + " | md5sum").out; }

class CramDriver : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_cramdrv_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        sh("samtools addreplacerg -r 'ID:ce\\tSM:s' -O sam " + shq(kHt + "ce#1000.sam") + " | samtools sort -o " +
           shq(dir_ + "/ce.bam") + " - 2>/dev/null");
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is needed";
        Shell help = driver("--help algo ReadWriter");
        if (help.out.find("Usage for ReadWriter:") == std::string::npos) GTEST_SKIP() << "no ReadWriter algo";
        ASSERT_FALSE(dir_.empty());
    }

    // samtools' CRAM of a BAM with the given -O cram options, indexed.
    static std::string makeCram(const std::string& bam, const std::string& fasta, const std::string& opts,
                                const std::string& name)
    {
        const std::string out = dir_ + "/" + name + ".cram";
        sh("samtools view -T " + shq(fasta) + " -O cram," + opts + " -o " + shq(out) + " " + shq(bam) +
           " 2>/dev/null && samtools index " + shq(out));
        return out;
    }

    static inline std::string dir_;
};

TEST_F(CramDriver, ReadWriterGivesSamtoolsRecordsForEveryFlavour)
{
    const char* const flavours[] = {
        "version=2.1",
        "version=3.0",
        "version=3.0,embed_ref=1",
        "version=3.0,no_ref=1",
        "version=3.0,use_bzip2=1,use_lzma=1,level=9",
        "version=3.0,seqs_per_slice=100,slices_per_container=4",
        "version=3.0,multi_seq_per_slice=1",
    };
    struct Source {
        std::string bam, fasta, name;
    };
    const Source sources[] = {{kEx + "sample.L1.bam", kEx + "ref.fa", "lane"}, {dir_ + "/ce.bam", kHt + "ce.fa", "ce"}};
    int n = 0;
    for (const Source& src : sources) {
        for (const char* flavour : flavours) {
            SCOPED_TRACE(src.name + " " + flavour);
            const std::string cram = makeCram(src.bam, src.fasta, flavour, src.name + std::to_string(n++));
            const std::string want = records("-T " + shq(src.fasta) + " " + shq(cram));
            ASSERT_FALSE(want.empty());
            std::string bytes;
            for (const char* threads : {"-t 8", "-t 1"}) {
                const std::string out = cram + "." + (threads + 3) + ".bam";
                Shell run = driver(std::string(threads) + " -r " + shq(src.fasta) + " -i " + shq(cram) +
                                   " --algo ReadWriter " + shq(out));
                ASSERT_EQ(run.status, 0) << run.out;
                // Eight threads against samtools; one thread against eight.
                if (bytes.empty()) {
                    EXPECT_TRUE(records(shq(out)) == want);
                    bytes = recordBytes(out);
                } else {
                    EXPECT_EQ(recordBytes(out), bytes);
                }
            }
        }
    }
}

// Spliced reads: the MD and NM the reader adds equal those samtools calmd
// computes (an intron is no edit).
TEST_F(CramDriver, SplicedReadsGetTheToolsEditDistance)
{
    const std::string cram = makeCram(kEx + "rna.bam", kEx + "ref.fa", "version=3.0", "rna");
    const std::string out = cram + ".bam";
    Shell run = driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(cram) + " --algo ReadWriter " + shq(out));
    ASSERT_EQ(run.status, 0) << run.out;
    const auto tags = [](const std::string& sam) {
        return sh(sam + " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0..1], sort grep { /^(MD|NM):/ } "
                        "@F[11..$#F]) if $F[5] =~ /N/' | LC_ALL=C sort")
            .out;
    };
    const std::string want = tags("samtools calmd " + shq(kEx + "rna.bam") + " " + shq(kEx + "ref.fa") + " 2>/dev/null");
    ASSERT_NE(want.find("NM:i:"), std::string::npos);
    EXPECT_EQ(tags("samtools view " + shq(out)), want);
}

TEST_F(CramDriver, IntervalsReturnWhatSamtoolsReturns)
{
    struct Case {
        std::string cram, fasta, regions;
    };
    const std::string small = makeCram(kEx + "sample.L1.bam", kEx + "ref.fa",
                                       "version=3.0,seqs_per_slice=150,slices_per_container=2", "iv");
    sh("cp " + shq(kHt + "range.cram") + " " + shq(dir_ + "/range.cram") + " && samtools index " + shq(dir_ + "/range.cram"));
    const Case cases[] = {
        {small, kEx + "ref.fa", "chrA:1001-2000 chrA:5001-6000 chrB:10-20 chrB:99000-100000"},
        {small, kEx + "ref.fa", "chrA:150000-150001"},
        {dir_ + "/range.cram", kHt + "ce.fa", "CHROMOSOME_I:900-1100 CHROMOSOME_III:1000-2000 CHROMOSOME_V:1-2000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cram + " " + c.regions);
        std::string intervals;
        for (size_t at = 0; at < c.regions.size();) {
            size_t sp = c.regions.find(' ', at);
            if (sp == std::string::npos) sp = c.regions.size();
            intervals += " --interval " + c.regions.substr(at, sp - at);
            at = sp + 1;
        }
        const std::string out = dir_ + "/iv.bam";
        Shell run = driver("-t 4 -r " + shq(c.fasta) + " -i " + shq(c.cram) + intervals +
                           " --traverse_param 300/100 --algo ReadWriter " + shq(out));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string want = records("-M -T " + shq(c.fasta) + " " + shq(c.cram) + " " + c.regions);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(records(shq(out)) == want);
    }
}

TEST_F(CramDriver, FailuresExitNonZeroWithAClearMessage)
{
    const std::string ref = kEx + "ref.fa";
    const std::string cram = makeCram(kEx + "sample.L1.bam", ref, "version=3.0", "fail");
    const std::string cut = dir_ + "/cut.cram";
    sh("head -c 100000 " + shq(cram) + " > " + shq(cut) + " && cp " + shq(cram + ".crai") + " " + shq(cut + ".crai"));
    const std::string v31 = makeCram(kEx + "sample.L1.bam", ref, "version=3.1", "v31");
    const std::string mut = dir_ + "/mut.fa";
    sh("(samtools faidx " + shq(ref) + " chrA | awk 'NR==100{ $0 = substr($0,1,5) \"N\" substr($0,7) } {print}';"
       " samtools faidx " + shq(ref) + " chrB) > " + shq(mut) + " && samtools faidx " + shq(mut));
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {"-i " + shq(cram), "cram input needs reference"},
        {"-r " + shq(ref) + " -i " + shq(cut), "the file is truncated"},
        {"-r " + shq(mut) + " -i " + shq(cram), "ERROR: md5sum reference mismatch for ref 0 pos"},
        {"-r " + shq(ref) + " -i " + shq(v31), "(CRAM 3.1) is not supported"},
        {"-r " + shq(ref) + " -i " + shq(cram) + " --cram_read_options decode_md=1,nope=2",
         "cram_read_options: Unknown option keys: nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dir_ + "/failed.bam";
        Shell run = driver("-t 4 " + c.args + " --algo ReadWriter " + shq(out));
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        EXPECT_NE(sh("samtools quickcheck " + shq(out) + " 2>/dev/null").status, 0);
    }
    // The help topic prints the handle's own text.
    EXPECT_NE(driver("--help cram_read_options").out.find("  decode_md:   1/0 (default: 1)"), std::string::npos);
}

} // namespace
