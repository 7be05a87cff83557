// ReadWriter through the real driver executable: merged, filtered, indexed
// BAM output checked with samtools, the same bytes at any thread count and
// shard size, and the outputs it must refuse or must not clobber.
//
// Data: the bundled example lanes (examples/), and two read-group-tagged
// halves of htslib-test's ce#1000.sam made in a temporary folder.
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/rewrite/ReadWriterAlgo.h"
#include "readdata/bam/BamIndex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kCe = "/usr/share/htslib-test/test/ce#1000.sam";

using testutil::readFile;

using testutil::Shell;
using testutil::sh;

// Quotes a path before it is joined into a shell command line. Option strings and region lists are
// joined unquoted, because the shell has to split them into separate words.
std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// The driver with its standard error (standard output dropped).
Shell driver(const std::string& args)
{
    // The order of the redirections matters: standard error is first pointed at the captured
    // output, then standard output is discarded. Swapped, both would end in /dev/null and every
    // check on a message would see an empty string.
    return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

// Sorted SAM lines of a BAM file (with samtools view arguments), their aux
// fields in name order: samtools merge moves each RG tag to the end of its
// record when it merges read groups, while ReadWriter keeps the input's order.
std::string sortedRecords(const std::string& viewArgs)
{
    // The first 11 SAM columns stay in place and only the tags after them are sorted, so two
    // records that differ just in tag order give the same line. LC_ALL=C makes the sort bytewise
    // and independent of the host's locale. viewArgs is joined as it stands, so callers quote the
    // path and may add a region after it.
    return sh("samtools view " + viewArgs +
              " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0..10], sort @F[11..$#F])' | LC_ALL=C sort")
        .out;
}

// Sorted output lines of a shell command.
std::string sortedLines(const std::string& cmd)
{
    // The parentheses make a list of commands separated by semicolons one stream, so their outputs
    // are sorted together and not one after the other.
    return sh("(" + cmd + ") | LC_ALL=C sort").out;
}

// What samtools view with these options selects from the two example lanes.
std::string laneRecords(const std::string& options, const std::string& regions = "")
{
    // Each lane is read by itself, without samtools merge, so tags keep their input order and the
    // lines can be compared verbatim with the output. Regions have to follow the file name, and an
    // empty string selects the whole file.
    const std::string l1 = q(kEx + "sample.L1.bam"), l2 = q(kEx + "sample.L2.bam");
    return sortedLines("samtools view " + options + " " + l1 + " " + regions + "; samtools view " + options + " " + l2 +
                       " " + regions);
}

// The records, and the (contig, position, strand) of each in file order.
struct Records {
    // Compares content only: lines sorted, tags in name order.
    std::string sorted;
    // Compares order only, down to what coordinate sorting fixes. Reads that tie on all three
    // values may swap without changing it.
    std::string keys;
};

Records records(const std::string& bam)
{
    // Integer division by 16 followed by modulo 2 picks out flag bit 0x10, the reverse strand,
    // without bit operators in awk: flag 83 gives 5, then 1, and flag 99 gives 6, then 0.
    return {sortedRecords(q(bam)), sh("samtools view " + q(bam) + " | awk '{print $3, $4, int($2 / 16) % 2}'").out};
}

// Decompressed bytes after the header: the records exactly as written.
std::string recordBytes(const std::string& bam)
{
    // The header is skipped because its @PG line records the command line, which differs between
    // runs that have other options or output names. What remains can be compared byte for byte.
    const std::string d = sh("bgzip -dc " + q(bam)).out;
    // Reads a 32-bit integer at a byte offset. Past the end of the data it yields 0 instead of
    // reading outside the string, so truncated or empty output ends the walk below instead of
    // crashing the test.
    auto i32 = [&](size_t at) {
        int32_t v = 0;
        if (at + 4 <= d.size()) std::memcpy(&v, d.data() + at, 4);
        return static_cast<size_t>(v);
    };
    // A BAM starts with a 4-byte magic and the 4-byte length of the header text at offset 4, so
    // the contig count lies at 8 plus that length.
    size_t p = 8 + i32(4);
    const size_t refs = i32(p);
    p += 4;
    // A contig entry is a name length, the name with its terminating NUL, and the contig length.
    // For chrA the stored length is 5, so the step is 4 + 5 + 4 = 13 bytes.
    for (size_t i = 0; i < refs && p < d.size(); ++i) p += 4 + i32(p) + 4;
    // A walk that ran past the end gives an empty string. Two failed outputs would then compare
    // equal, so the caller has to check the size as well.
    return p <= d.size() ? d.substr(p) : std::string();
}

// Runs the driver on shared inputs. The two ce#1000 halves are made once for the suite in dir_ and
// only read by the tests, while each test writes to its own work_ folder below it, so outputs of
// different tests can't collide.
class ReadWriterRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. If it fails, dir_ stays empty, which SetUp reports and
        // TearDownTestSuite checks before removing anything.
        char tmpl[] = "/tmp/pel_readwriter_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        // Odd and even records of ce#1000 as two sorted inputs, one read group each.
        for (const char* half : {"a", "b"}) {
            const std::string keep = std::strcmp(half, "a") == 0 ? "1" : "0";
            const std::string bam = dir_ + "/ce_" + half + ".bam";
            // Both halves get the full header. The records are numbered only after the header
            // lines are removed, so "a" takes records 1, 3, 5 and "b" takes 2, 4, 6. The distinct
            // read group IDs keep the halves recognisable after merging, and both are indexed for
            // use as driver inputs.
            sh("(grep '^@' " + q(kCe) + "; grep -v '^@' " + q(kCe) + " | awk 'NR % 2 == " + keep +
               "') | samtools addreplacerg -r 'ID:" + half + "\\tSM:s' -O sam - | samtools sort -o " + q(bam) +
               " - 2>/dev/null && samtools index " + q(bam));
        }
    }
    static void TearDownTestSuite()
    {
        // With an error_code argument remove_all reports failure through it instead of throwing
        // out of the teardown.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    void SetUp() override
    {
        Shell help = driver("--help algo ReadWriter");
        // A skip or a fatal failure in SetUp keeps the test body from running, so an executable
        // without this algo gives skipped tests rather than a long row of failures.
        if (help.out.find("Usage for ReadWriter:") == std::string::npos)
            GTEST_SKIP() << "this driver executable does not link the ReadWriter algo: " << help.out;
        ASSERT_FALSE(dir_.empty());
        // The test's own name makes the folder unique within the suite. A test that loops over
        // cases may still reuse one output name, each run replacing the last.
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    static inline std::string dir_;
    std::string work_;
    const std::string lanes_ = "-r " + q(kEx + "ref.fa") + " -i " + q(kEx + "sample.L1.bam") + " -i " +
                               q(kEx + "sample.L2.bam");
    // The same two halves in two notations: here each path follows its own -i for the driver,
    // while ceMerged lists bare paths for samtools.
    std::string ceInputs() const { return "-i " + q(dir_ + "/ce_a.bam") + " -i " + q(dir_ + "/ce_b.bam"); }
    std::string ceMerged() const { return q(dir_ + "/ce_a.bam") + " " + q(dir_ + "/ce_b.bam"); }
};

TEST_F(ReadWriterRun, MergesWhatSamtoolsMerges)
{
    struct Data {
        const char* name;
        std::string driverInputs;
        std::string samtoolsInputs;
        const char* region;
    };
    // The region has to hold reads in its data set, since an empty answer is treated as a failure
    // below.
    const Data data[] = {
        {"examples", lanes_, q(kEx + "sample.L1.bam") + " " + q(kEx + "sample.L2.bam"), "chrB:20000-40000"},
        {"ce#1000", ceInputs(), ceMerged(), "CHROMOSOME_I:100-150"},
    };
    for (const Data& d : data) {
        SCOPED_TRACE(d.name);
        const std::string out = work_ + "/" + d.name + ".bam", want = work_ + "/" + d.name + ".merged.bam";
        Shell run = driver("-t 8 " + d.driverInputs + " --algo ReadWriter " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        // -f lets samtools replace an existing file, and --write-index supplies the index that the
        // later idxstats and region queries on the expected file need.
        ASSERT_EQ(sh("samtools merge -f --write-index " + q(want) + " " + d.samtoolsInputs).status, 0);
        EXPECT_EQ(sh("samtools quickcheck " + q(out)).status, 0);
        ASSERT_TRUE(fs::exists(out + ".bai"));

        // Same records; at one position and strand the reads follow the
        // read cache's merge order (name, flag, ...), not input order.
        const Records got = records(out), expected = records(want);
        // Without this check, a failed samtools call on both sides would leave two empty strings
        // that compare equal. The comparisons use EXPECT_TRUE on ==, so a mismatch doesn't print
        // both complete files.
        ASSERT_FALSE(expected.sorted.empty());
        EXPECT_TRUE(got.sorted == expected.sorted);
        EXPECT_TRUE(got.keys == expected.keys);

        // The index answers region queries as samtools' own does.
        EXPECT_EQ(sh("samtools idxstats " + q(out)).out, sh("samtools idxstats " + q(want)).out);
        const std::string region = std::string(" ") + d.region;
        const std::string inRegion = sortedRecords(q(out) + region);
        EXPECT_FALSE(inRegion.empty());
        EXPECT_TRUE(inRegion == sortedRecords(q(want) + region));

        // --no-PG stops samtools view from adding a @PG line of its own to the header being
        // checked.
        const std::string header = sh("samtools view -H --no-PG " + q(out)).out;
        EXPECT_NE(header.find("@PG\tID:pelorath-ReadWriter\t"), std::string::npos) << header;
        EXPECT_NE(header.find("--algo ReadWriter " + out), std::string::npos) << header;
        // The driver reports the size on standard error. Matching the newline too means that a
        // longer number that merely starts with these digits is not accepted.
        EXPECT_NE(run.out.find("output file size: " + std::to_string(fs::file_size(out)) + "\n"), std::string::npos);
    }
}

TEST_F(ReadWriterRun, SameRecordBytesAtAnyThreadCountAndShardSize)
{
    // The third variant's --temp_dir points here, so the folder exists before the driver starts
    // and can be checked for leftovers after the last run.
    fs::create_directories(work_ + "/tmp");
    const char* const variants[] = {
        "-t 1",
        "-t 8 --traverse_param 3000/700",
        "-t 3 --traverse_param 20000/20000 --temp_dir " /* parts in the job directory */,
    };
    std::string first;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(variants[i]);
        const std::string out = work_ + "/out" + std::to_string(i) + ".bam";
        std::string opts = variants[i];
        // The third variant ends in "--temp_dir " with its value still open; the path is known
        // only at run time and completes the option here.
        if (i == 2) opts += q(work_ + "/tmp");
        Shell run = driver(opts + " " + lanes_ + " --algo ReadWriter " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string bytes = recordBytes(out);
        // Guards the comparison: recordBytes returns an empty string for unreadable output, and
        // three of those would count as equal.
        ASSERT_GT(bytes.size(), 1000000u);
        // The single-threaded run sets the reference. Its own comparison is trivially true; the
        // check has meaning for the two later runs.
        if (i == 0) first = bytes;
        EXPECT_TRUE(bytes == first);
        EXPECT_EQ(sh("samtools quickcheck " + q(out)).status, 0);
    }
    // Every part was merged and removed; the job directory is gone too.
    EXPECT_TRUE(fs::is_empty(work_ + "/tmp"));
}

TEST_F(ReadWriterRun, OutputFiltersKeepWhatSamtoolsKeeps)
{
    struct Case {
        const char* algoOptions;
        const char* samtoolsOptions;
    };
    // The flag filter takes mask:value and keeps a read when flag & mask equals the value. 0x904:0
    // therefore drops reads with 0x4 (unmapped), 0x100 (secondary) or 0x800 (supplementary), just
    // as -F 0x904 does. A maximum of 255 is the top of the range and excludes nothing, so only -q
    // 30 is needed to match the quality filter.
    const Case cases[] = {
        {"--output_mapq_filter min_map_qual=20", "-q 20"},
        // Two filters apply in order; a read must pass both.
        {"--output_flag_filter 0x904:0 --output_mapq_filter min_map_qual=30,max_map_qual=255", "-F 0x904 -q 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algoOptions);
        const std::string out = work_ + "/f.bam";
        Shell run = driver("-t 4 --interval chrB " + lanes_ + " --algo ReadWriter " + c.algoOptions + " " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string want = laneRecords(c.samtoolsOptions, "chrB");
        ASSERT_FALSE(want.empty());
        // Whole lines are compared without reordering tags, so besides the choice of reads this
        // also checks that their tags come through unchanged and in order.
        EXPECT_TRUE(sortedLines("samtools view " + q(out)) == want);
    }
}

TEST_F(ReadWriterRun, DriverReadFiltersKeepWhatSamtoolsKeeps)
{
    struct Case {
        const char* filters;
        const char* samtoolsOptions;
    };
    // The second case mixes flag names with a number: SECONDARY (0x100), SUPPLEMENTARY (0x800) and
    // 0x4 add up to 0x904. The third gives --read_filter twice, and a read has to pass both:
    // forward strand and mapping quality of at most 40, which samtools expresses with -e because
    // -q sets only a minimum.
    const Case cases[] = {
        {"--read_filter MapQualFilter,min_map_qual=20", "-q 20"},
        {"--read_filter AlgoFlagFilterModifier,drop=SECONDARY+SUPPLEMENTARY+0x4", "-F 0x904"},
        {"--read_filter ReadFlagFilter,0x10:0 --read_filter MapQualFilter,max_map_qual=40", "-F 0x10 -e 'mapq <= 40'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters);
        const std::string out = work_ + "/d.bam";
        Shell run = driver("-t 4 --interval chrB " + std::string(c.filters) + " " + lanes_ + " --algo ReadWriter " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string want = laneRecords(c.samtoolsOptions, "chrB");
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(sortedLines("samtools view " + q(out)) == want);
    }
}

TEST_F(ReadWriterRun, IntervalsWriteEachOverlappingReadOnce)
{
    const std::string regions = "chrA:1001-2000 chrA:5001-6000 chrB:10-20";
    const std::string out = work_ + "/iv.bam";
    Shell run = driver("-t 4 " + lanes_ +
                       " --interval chrA:1001-2000 --interval chrA:5001-6000 --interval chrB:10-20"
                       " --traverse_param 300/100 --algo ReadWriter " +
                       q(out));
    ASSERT_EQ(run.status, 0) << run.out;
    // -M makes samtools treat the regions as one set and print a read once even when it overlaps
    // several of them. Without it such a read would be printed for each region and the expected
    // lines would hold duplicates.
    const std::string want = laneRecords("-M", regions);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(sortedLines("samtools view " + q(out)) == want);
}

TEST_F(ReadWriterRun, RefusesAnOutputThatIsAnInput)
{
    // Works on a copy, because a driver that failed to refuse would overwrite its input, which
    // must not be a bundled example.
    const std::string in = work_ + "/in.bam";
    fs::copy_file(kEx + "sample.L1.bam", in);
    fs::copy_file(kEx + "sample.L1.bam.bai", in + ".bai");
    fs::create_symlink(in, work_ + "/alias.bam");
    const std::string before = readFile(in);
    // Three spellings of one file: the identical path, a symbolic link, and a path with an extra
    // "./". The last two differ from the input as strings, so comparing names alone would miss
    // them.
    for (const std::string& out : {in, work_ + "/alias.bam", work_ + "/./in.bam"}) {
        SCOPED_TRACE(out);
        Shell run = driver("-i " + q(in) + " --algo ReadWriter " + q(out));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("ReadWriter: output file " + out + " is the input file " + in), std::string::npos)
            << run.out;
        // An exit status of 1 isn't enough: the input could have been truncated before the
        // refusal, so its bytes are compared as well.
        EXPECT_TRUE(readFile(in) == before);
    }
}

TEST_F(ReadWriterRun, PartsBesideTheOutputLeaveUserFilesAlone)
{
    const std::string out = work_ + "/out.bam";
    std::vector<std::string> mine;
    for (int seq = 0; seq < 8; ++seq) {
        // Occupies the names out.bam_0 to out.bam_7 before the run.
        mine.push_back(out + "_" + std::to_string(seq));
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the driver starts.
        std::ofstream(mine.back()) << "not a part " << seq << "\n";
    }
    Shell run = driver("-t 4 --traverse_param 50000 " + lanes_ + " --algo ReadWriter " + q(out));
    ASSERT_EQ(run.status, 0) << run.out;
    for (int seq = 0; seq < 8; ++seq)
        EXPECT_EQ(readFile(mine[size_t(seq)]), "not a part " + std::to_string(seq) + "\n") << seq;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(work_)) {
        (void)e;
        ++files;
    }
    // With 8 user files the folder must hold exactly 10 entries. A leftover part under any name
    // raises the count, which the content checks above would not notice.
    EXPECT_EQ(files, mine.size() + 2); // out.bam and out.bam.bai; no part left over
    EXPECT_EQ(sh("samtools quickcheck " + q(out)).status, 0);
}

// The counts in the .bai beside a BAM or CRAM file (read by our own index
// reader: samtools reads no .bai for a CRAM), in the columns samtools
// idxstats prints them: mapped and unmapped reads per contig, then the
// unplaced ones.
std::string baiCounts(const std::string& data)
{
    const BamIndex idx(data, "0");
    std::string out;
    for (const auto& bins : idx.bins) {
        const auto stats = bins.find(BamIndex::kStatsBin);
        // The statistics pseudo-bin holds two chunks, and the second one stores counts in place of
        // file offsets: mapped reads in beg, unmapped reads in end. A contig without this bin
        // gives a line "0 0", so the lines stay aligned with the contigs.
        const bool have = stats != bins.end() && stats->second.size() == 2;
        out += std::to_string(have ? stats->second[1].beg : 0) + "\t" + std::to_string(have ? stats->second[1].end : 0) +
               "\n";
    }
    // The last line of idxstats has 0 in its mapped column and the unplaced reads in the next,
    // hence the fixed zero.
    return out + "0\t" + std::to_string(idx.n_no_coor) + "\n";
}

// The per-contig counts samtools reads from our .bai and .crai equal those
// of its own index of the same file: mapped reads, unmapped reads placed
// beside their mates, a contig without reads and unplaced reads, written
// in one piece and in shards. The .bai beside a CRAM counts reads too.
TEST_F(ReadWriterRun, IndexStatsAsSamtoolsIndexes)
{
    // The example's contigs plus an empty chrC; every fourth placed read
    // unmapped at its place.
    const std::string ref = work_ + "/ref.fa", in = work_ + "/in.bam";
    const std::string sample = q(kEx + "sample.bam");
    // printf repeats its format for each of the 125 arguments, and %.0s consumes one while
    // printing nothing: 125 times 8 bases gives the 1000 bases that the added @SQ line declares as
    // LN:1000.
    ASSERT_EQ(sh("(cat " + q(kEx + "ref.fa") + "; printf '>chrC\\n'; printf 'ACGTTGCA%.0s' $(seq 125); echo) > " + q(ref) +
                 " && samtools faidx " + q(ref))
                  .status,
              0);
    // The chrC line is inserted right after chrB, matching its place in the reference. For every
    // fourth read the flag becomes 4 and the alignment and mate fields are cleared, but contig and
    // position are left alone, which is what makes it unmapped yet placed. The region '*' then
    // adds up to 150 reads without a position.
    ASSERT_EQ(sh("(samtools view -H " + sample + " | awk '{print} /^@SQ\tSN:chrB/ {print \"@SQ\\tSN:chrC\\tLN:1000\"}'; "
                 "samtools view " + sample + " chrA:1-60000 chrB:50000-70000 | awk -F'\\t' -v OFS='\\t' "
                 "'NR % 4 == 0 {$2 = 4; $5 = 0; $6 = \"*\"; $7 = \"*\"; $8 = 0; $9 = 0} {print}'; "
                 "samtools view " + sample + " '*' | head -150) | samtools sort -o " + q(in) + " - 2>/dev/null")
                  .status,
              0);
    const std::string inStats = sh("samtools index " + q(in) + " && samtools idxstats " + q(in)).out;
    // These two checks prove that the input really contains the special cases, an empty contig and
    // placed unmapped reads. Otherwise the comparisons below could pass without testing them.
    ASSERT_NE(inStats.find("chrC\t1000\t0\t0\n"), std::string::npos) << inStats;
    ASSERT_NE(sh("samtools view -c -f 4 " + q(in) + " chrA").out, "0\n");

    // samtools indexes a copy in a separate folder, because indexing the output where it lies
    // could replace the index the driver wrote, and the test would compare samtools with itself.
    fs::create_directories(work_ + "/theirs");
    struct Case {
        const char* ext;
        const char* driverOptions;
        const char* algoOptions;
    };
    const Case cases[] = {
        {".bam", "-t 1", ""},
        {".bam", "-t 4 --traverse_param 9000/300", ""},
        {".cram", "-t 1", ""},
        {".cram", "-t 4 --traverse_param 9000/300", ""},
        {".cram", "-t 4", "--cram_write_options multi_ref_per_slice=1,reads_per_slice=500 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ext) + " " + c.driverOptions + " " + c.algoOptions);
        const std::string name = std::string("out") + c.ext, out = work_ + "/" + name;
        const std::string copy = work_ + "/theirs/" + name;
        Shell run = driver(std::string(c.driverOptions) + " -r " + q(ref) + " -i " + q(in) + " --algo ReadWriter " +
                           c.algoOptions + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        ASSERT_TRUE(fs::exists(out + (c.ext == std::string(".bam") ? ".bai" : ".crai")));
        // Several cases share the name out.bam or out.cram, so the copy from the previous case has
        // to be replaced.
        fs::copy_file(out, copy, fs::copy_options::overwrite_existing);
        ASSERT_EQ(sh("samtools index " + q(copy)).status, 0);
        // Standard error is included on both sides, so a complaint from samtools about the
        // driver's index shows up as a difference.
        const Shell ours = sh("samtools idxstats " + q(out) + " 2>&1");
        EXPECT_EQ(ours.status, 0);
        EXPECT_EQ(ours.out, sh("samtools idxstats " + q(copy) + " 2>&1").out);
        // The input's own counts are an independent reference: agreement with samtools on the copy
        // alone would not reveal reads lost while writing.
        EXPECT_EQ(ours.out, inStats);
        // cut drops the contig name and length, leaving the two columns that baiCounts produces.
        // For CRAM output this reads the .bai, not the .crai checked above.
        EXPECT_EQ(baiCounts(out), sh("samtools idxstats " + q(in) + " | cut -f3,4").out);
    }
}

TEST_F(ReadWriterRun, OptionErrors)
{
    struct Case {
        std::string algo;
        int status;
        const char* message;
    };
    // The algo text is joined unquoted, so "x.bam y.bam" reaches the driver as two arguments and
    // the empty string as none. Messages are searched as substrings; the two-line ones also
    // require the detailed reason to come directly before the algo's own line.
    const Case cases[] = {
        // Refused in init, with the status of any refusal.
        {"-", 1, "ReadWriter: Don't support using \"-\" as output file name\n"},
        {"--output_format sam x.bam", 1, "ReadWriter: Invalid output_format sam\n"},
        {"--bogus x.bam", 1, "ReadWriter: unknown option\n"},
        {"", 1, "ReadWriter: missing output file\n"},
        {"x.bam y.bam", 1, "ReadWriter: extra argument after output\n"},
        {"--output_mapq_filter min_map_qual=300 x.bam", 1,
         "output_mapq_filter: min_map_qual val 300 is out of range [0, 255]\n"
         "ReadWriter: invalid output_mapq_filter min_map_qual=300\n"},
        {"--bam_compression abc x.bam", 1, "ReadWriter: invalid bam_compression abc, 0-9 expected\n"},
        {"--bam_compression -1 x.bam", 1, "ReadWriter: invalid bam_compression -1, 0-9 expected\n"},
        {"--bam_compression 10 x.bam", 1, "ReadWriter: invalid bam_compression 10, 0-9 expected\n"},
        {"--cram_write_options bam_compression=5x x.bam", 1, "ReadWriter: invalid bam_compression 5x, 0-9 expected\n"},
        {"--output_flag_filter 0x2 x.bam", 1,
         "output_flag_filter: Invalid value 0x2. Should be \"mask:v1[,v2,v3]\"\n"
         "ReadWriter: invalid output_flag_filter 0x2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        Shell run = driver("-i " + q(kEx + "sample.L1.bam") + " --algo ReadWriter " + c.algo);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    Shell noInput = driver("-r " + q(kEx + "ref.fa") + " --algo ReadWriter x.bam");
    EXPECT_EQ(noInput.status, 1);
    EXPECT_NE(noInput.out.find("Error: ReadWriter: Missing bam input"), std::string::npos) << noInput.out;

    // Without output_format only a lower-case .cram suffix asks for CRAM.
    const std::string upper = work_ + "/x.CRAM";
    Shell run = driver("--traverse_param 100000 -i " + q(kEx + "sample.L1.bam") + " --algo ReadWriter " + q(upper));
    ASSERT_EQ(run.status, 0) << run.out;
    // A decompressed BAM starts with the magic "BAM" and the byte 1.
    EXPECT_EQ(sh("bgzip -dc " + q(upper) + " | head -c 4").out, std::string("BAM\1", 4));
}

TEST_F(ReadWriterRun, PipesDevicesAndDirectoriesWhereAFileIsReadByPosition)
{
    const std::string fifo = work_ + "/pipe";
    // The pipe has no reader or writer in the refusal cases, so a driver that opened it before
    // checking its type would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string ref = q(kEx + "ref.fa"), in = q(kEx + "sample.L1.bam");
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {"-r " + ref + " -i " + q(fifo), "Cannot use " + fifo + " as input: it is a named pipe"},
        {"-r " + q(fifo) + " -i " + in, "Cannot use " + fifo + " as reference: it is a named pipe"},
        {"-r /dev/null -i " + in, "Cannot use /dev/null as reference: it is a character device"},
        {"-r " + ref + " -i " + q(work_), "Cannot use " + work_ + " as input: it is a directory"},
        {"-r " + ref + " -i " + in + " --interval " + q(fifo), "Interval file " + fifo + " is a named pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Opening a pipe nobody writes to would block: the timeout turns a hang into a failure.
        Shell run = sh("timeout 60 " + std::string(PEL_DRIVER_PATH) + " " + c.args + " --algo ReadWriter " +
                       q(work_ + "/out.bam") + " 2>&1 >/dev/null");
        // timeout exits with 124 when it has to stop the driver, so requiring 1 separates a proper
        // refusal from a hang.
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        // The refusal has to come before the output is created, so no empty or partial file stays
        // behind.
        EXPECT_FALSE(fs::exists(work_ + "/out.bam"));
    }
    // A named pipe as output is a stream and stays allowed.
    const std::string copy = work_ + "/from_pipe.bam";
    // Opening a pipe for writing waits for a reader, so cat is started in the background first.
    // The final sleep gives cat time to write out the last data after the driver exits; counting
    // at once could find an incomplete copy.
    Shell run = sh("(cat " + q(fifo) + " > " + q(copy) + " &) ; timeout 60 " + std::string(PEL_DRIVER_PATH) + " -r " +
                   ref + " -i " + in + " --algo ReadWriter " + q(fifo) + " 2>&1 >/dev/null; sleep 1");
    EXPECT_EQ(sh("samtools view -c " + q(copy)).out, sh("samtools view -c " + in).out) << run.out;
}

TEST_F(ReadWriterRun, IntervalsSelectingNothingGiveAnEmptyOutput)
{
    testutil::writeFile(work_ + "/empty.bed", "");
    // BED intervals are half-open, so start 5 and end 5 cover no base. Unlike the empty file, this
    // one has a line to parse.
    testutil::writeFile(work_ + "/zero.bed", "chrA\t5\t5\n");
    for (const std::string& interval : {q(work_ + "/empty.bed"), q(work_ + "/zero.bed"), std::string("chrA:300000-300010")}) {
        SCOPED_TRACE(interval);
        const std::string out = work_ + "/out.bam";
        Shell run = driver(lanes_ + " --interval " + interval + " --algo ReadWriter " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        // No reads must still give a complete BAM with header and end marker, not an empty or
        // absent file.
        EXPECT_EQ(sh("samtools quickcheck " + q(out)).status, 0);
        EXPECT_EQ(sh("samtools view -c " + q(out)).out, "0\n");
    }
}

// SAM lets BI and BD hold any type. htslib-test's auxf#values.sam has a read
// (Jim) whose BI is an array of integers: a pass-through keeps it and every
// one of its fields, without a word. Jim is given the file's read group, as
// every input read needs one.
TEST_F(ReadWriterRun, KeepsRecordsWhoseBaseQualityTagsAreArrays)
{
    const std::string ht = "/usr/share/htslib-test/test/";
    const std::string in = work_ + "/auxf.bam", out = work_ + "/out.bam";
    // orphan_only adds a read group just to reads that have none and leaves existing RG tags
    // alone; -R names a group already in the header.
    ASSERT_EQ(sh("samtools sort " + q(ht + "auxf#values.sam") + " | samtools addreplacerg -m orphan_only -R ID -o " +
                 q(in) + " - && samtools index " + q(in))
                  .status,
              0);
    const std::string records = sh("samtools view " + q(in)).out;
    // Confirms that the prepared input still has the array-valued tags after sorting and
    // retagging. The BI values reach 4294967295, beyond the signed 32-bit range, so reading them
    // as signed would alter them.
    ASSERT_NE(records.find("Jim\t16\tSheila\t11\t11\t10M\t*\t0\t0\tAAAAAAAAAA\t*\tBC:B:C,0,127,128,255\t"),
              std::string::npos)
        << records;
    ASSERT_NE(records.find("\tBI:B:I,0,2147483647,2147483648,4294967295\t"), std::string::npos) << records;
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        Shell run = driver(std::string("-t ") + threads + " -r " + q(ht + "auxf.fa") + " -i " + q(in) +
                           " --algo ReadWriter " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("Warning"), std::string::npos) << run.out;
        // The lines are compared unsorted, so record order has to be preserved too, at both thread
        // counts.
        EXPECT_EQ(sh("samtools view " + q(out)).out, records);
    }
}

TEST_F(ReadWriterRun, ThreadCountBeyondTheHostIsCapped)
{
    const std::string out = work_ + "/out.bam";
    Shell run = sh("timeout 120 " + std::string(PEL_DRIVER_PATH) + " -t 100000 " + lanes_ + " --algo ReadWriter " +
                   q(out) + " 2>&1 >/dev/null");
    ASSERT_EQ(run.status, 0) << run.out;
    // The expected text stops before the number chosen, because that depends on the host.
    EXPECT_NE(run.out.find("Warning: thread count 100000 is more than this machine can serve, using "), std::string::npos)
        << run.out;
    // The shell adds the read counts of both lanes, and echo ends the sum with a newline as
    // samtools view -c does. A capped run must not lose reads.
    EXPECT_EQ(sh("samtools view -c " + q(out)).out, sh("echo $(( $(samtools view -c " + q(kEx + "sample.L1.bam") +
                                                                ") + $(samtools view -c " + q(kEx + "sample.L2.bam") + ") ))").out);
}

TEST_F(ReadWriterRun, HelpText)
{
    Shell help = driver("--help algo ReadWriter");
    EXPECT_EQ(help.status, 0);
    // rfind with start position 0 can match only at the beginning, so this demands that the help
    // text opens with exactly these lines. The driver helper discards standard output, so the help
    // has to arrive on standard error.
    EXPECT_EQ(help.out.rfind("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n"
                             "         --algo ReadWriter [algo_options] output.bam\n\nOptions for ReadWriter:\n",
                             0),
              0u)
        << help.out;
    EXPECT_EQ(help.out.find("output_format"), std::string::npos); // hidden
    EXPECT_NE(help.out.find("Ref to \"driver --help read_flag_bits\" for read flag descr"), std::string::npos);
}

} // namespace

namespace {

// Takes the words by value, since argv needs writable char pointers and the caller's list is
// const. The copy lives until the call returns, which keeps the pointers valid.
std::string commandLineOf(const std::string& driverPart, std::vector<std::string> group)
{
    std::vector<char*> argv;
    // The reference is essential: a loop variable holding a copy would be destroyed after each
    // step and leave argv with dangling pointers.
    for (std::string& w : group) argv.push_back(w.data());
    return buildCommandLine(driverPart, static_cast<int>(argv.size()), argv.data());
}

} // namespace

// Calls buildCommandLine directly and needs neither the fixture nor the driver executable.
TEST(ReadWriterCommandLine, ShardedRunsRecordTheSameLine)
{
    const std::vector<std::string> group = {"ReadWriter", "--bam_compression", "1", "part3.bam"};
    struct Case {
        const char* driverPart;
        const char* want;
    };
    // Without --shard the line keeps the real output name, part3.bam. With it, each --shard and
    // its value are dropped and the output becomes a fixed word, so runs that differ only in shard
    // and part name record identical text. In the last case, removing "--shard chr2" leaves the
    // space before it, and the one in front of --algo makes two.
    const Case cases[] = {
        {"driver -t 8 -i a.bam", "driver -t 8 -i a.bam --algo ReadWriter --bam_compression 1 part3.bam"},
        {"driver -t 8 --shard chr1:1-1000 -i a.bam",
         "driver -t 8 -i a.bam --algo ReadWriter --bam_compression 1 PELORATH_SHARDED_BAM_OUTPUT"},
        {"driver --shard  chr1:1-1000  --shard chr2 -r ref.fa",
         "driver -r ref.fa --algo ReadWriter --bam_compression 1 PELORATH_SHARDED_BAM_OUTPUT"},
        // The space before a trailing --shard stays.
        {"driver -i a.bam --shard chr2",
         "driver -i a.bam  --algo ReadWriter --bam_compression 1 PELORATH_SHARDED_BAM_OUTPUT"},
    };
    for (const Case& c : cases) EXPECT_EQ(commandLineOf(c.driverPart, group), c.want) << c.driverPart;
}
