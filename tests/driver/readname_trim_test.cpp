// The read-name filter and primer trimming as driver-wide filters in front
// of ReadWriter, checked against samtools: name selection as `view -N`,
// trimming as `ampliconclip`, LMDB name files made by mdb_load.
//
// Data: examples/sample.bam (names: every 7th of its read names) and
// examples/amplicon.{bam,tsv,primers.bed} from scripts/make_amplicon_examples.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::shq;

using testutil::Shell;
using testutil::sh;

// The driver with its standard error (standard output dropped).
Shell driver(const std::string& args)
{
    // The order of the redirections matters: standard error takes over the pipe first, then
    // standard output is dropped. Swapped, both would be lost. Shell::out therefore holds the
    // error text.
    return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

// Core fields of every record, sorted.
std::string records(const std::string& bam)
{
    // Optional tags and the header are left out, and sorting by bytes makes the comparison
    // independent of record order and locale.
    return sh("samtools view " + shq(bam) + " | cut -f1-11 | LC_ALL=C sort").out;
}

class FilterRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    testutil::TempDir dir_{"pel_names"};
};

} // namespace

TEST_F(FilterRunTest, ReadNameFilterSelectsAsSamtoolsDoes)
{
    if (!testutil::haveTool("mdb_load")) GTEST_SKIP() << "no lmdb-utils";
    const std::string in = kEx + "sample.bam";
    const std::string names = file("names.txt"), db = file("names.db");
    // Names are made unique before counting, so a pair counts once. Of 21 distinct names, the 7th,
    // 14th and 21st are chosen.
    ASSERT_EQ(sh("samtools view " + shq(in) + " | cut -f1 | LC_ALL=C sort -u | awk 'NR % 7 == 0' > " + shq(names))
                  .status,
              0);
    // With -T, mdb_load reads pairs of lines, a key and then its value; the names are the keys and
    // the value lines are blank. -n makes the database a single file instead of a directory.
    ASSERT_EQ(sh("awk '{print; print \"\"}' " + shq(names) + " | mdb_load -n -T " + shq(db)).status, 0);
    // One pass yields both references: -N keeps the named reads and -U collects the rest, which is
    // what exclude=true should give.
    ASSERT_EQ(sh("samtools view -b -N " + shq(names) + " -U " + shq(file("rest.bam")) + " -o " +
                 shq(file("kept.bam")) + " " + shq(in))
                  .status,
              0);
    const std::string kept = records(file("kept.bam")), rest = records(file("rest.bam"));
    // An empty selection would let a filter that drops all reads pass.
    ASSERT_FALSE(kept.empty());

    struct Case {
        std::string params;
        // Points at kept or rest above, which outlive the table.
        const std::string* want;
    };
    const Case cases[] = {
        {"read_name_file=" + names, &kept},
        {"read_name_file=" + db, &kept},
        {"read_name_file=" + names + ",exclude=true", &rest},
        {"read_name_file=" + db + ",exclude=true", &rest},
    };
    // Gives each case its own output, out0.bam to out3.bam, so no case can be judged by the file
    // of another.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string out = file("out" + std::to_string(n++) + ".bam");
        Shell run = driver("-t 4 -r " + shq(kEx + "ref.fa") + " -i " + shq(in) + " --read_filter " +
                           shq("ReadNameFilter," + c.params) + " --algo ReadWriter " + shq(out));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(records(out), *c.want);
    }

    // mark_dup keeps every read and flags exactly the named ones.
    const std::string marked = file("marked.bam");
    Shell run = driver("-t 4 -r " + shq(kEx + "ref.fa") + " -i " + shq(in) + " --read_filter " +
                       shq("ReadNameFilter,read_name_file=" + db + ",exclude=true,mark_dup=1") +
                       " --algo ReadWriter " + shq(marked));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(sh("samtools view -c " + shq(marked)).out, sh("samtools view -c " + shq(in)).out);
    // Compares sets of names, so a pair flagged on both mates still counts as one name.
    EXPECT_EQ(sh("samtools view -f 0x400 " + shq(marked) + " | cut -f1 | LC_ALL=C sort -u").out,
              sh("LC_ALL=C sort -u " + shq(names)).out);

    // Missing name files fail before any output is made.
    struct Bad {
        std::string params;
        // A negative value means that any non-zero exit will do. A shell reports an exit status of
        // -2 as 254, so comparing it directly would fail.
        int status;
        const char* message;
    };
    const Bad bad[] = {
        {"read_name_file=" + file("none.txt"), 1, "Failed to open file"},
        {"read_name_file=" + file("none.db"), -2, "mdb failed"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.params);
        const std::string out = file("bad.bam");
        Shell r = driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(in) + " --read_filter " +
                         shq("ReadNameFilter," + b.params) + " --algo ReadWriter " + shq(out));
        if (b.status >= 0)
            EXPECT_EQ(r.status, b.status);
        else
            EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(b.message), std::string::npos) << r.out;
        // Both cases use the same output name, so a file left by the first would also fail the
        // second.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(FilterRunTest, PrimerTrimmingAgreesWithAmpliconclip)
{
    const std::string in = kEx + "amplicon.bam", table = kEx + "amplicon.tsv";
    std::map<int, std::string> metrics;
    // The same trimming at one and at eight threads must give equal metrics and equal records.
    for (int threads : {1, 8}) {
        const std::string out = file("trim" + std::to_string(threads) + ".bam");
        const std::string m = file('m' + std::to_string(threads) + ".txt");
        Shell run = driver("-t " + std::to_string(threads) + " -r " + shq(kEx + "ref.fa") + " -i " + shq(in) +
                           " --read_filter " +
                           shq("TrimPrimerReadTransform,amplicon_table=" + table + ",clip=soft,metrics=" + m) +
                           " --algo ReadWriter " + shq(out));
        ASSERT_EQ(run.status, 0) << run.out;
        metrics[threads] = testutil::readFile(m);
    }
    EXPECT_EQ(metrics[1], metrics[8]);
    ASSERT_NE(metrics[1].find("Amplicon stat:\ntotal_matched : "), std::string::npos);
    const std::string out = file("trim1.bam");
    EXPECT_EQ(records(out), records(file("trim8.bam")));
    // samtools refuses to index a BAM that is not sorted by coordinate. Clipping a read's start
    // moves its POS, so this checks the order after trimming.
    EXPECT_EQ(sh("samtools index " + shq(out) + " " + shq(file("check.bai"))).status, 0);

    // Only the unmatched reads are gone.
    auto number = [&](const std::string& key) {
        // Finds the first "key : " and reads the number behind it. For "unmatched : 12" it skips 9
        // + 3 characters and stol stops after 12. A key that ends a longer one, as "matched" ends
        // "total_matched", would match there too.
        const size_t at = metrics[1].find(key + " : ");
        return at == std::string::npos ? -1L : std::stol(metrics[1].substr(at + key.size() + 3));
    };
    const long total = std::stol(sh("samtools view -c " + shq(in)).out);
    const long kept = std::stol(sh("samtools view -c " + shq(out)).out);
    // If the key were missing, number gives -1 and the expected count becomes total + 1, which the
    // output cannot reach, so the check fails.
    EXPECT_EQ(kept, total - number("unmatched"));
    EXPECT_EQ(kept, number("match_both_ends"));

    // POS and CIGAR as ampliconclip soft-clips the primers, except reads the
    // soft-clip rescue placed: they are clipped up to where the primer
    // aligned inside the read's own clip.
    const std::string clipped = file("ac.bam");
    ASSERT_EQ(sh("samtools ampliconclip --no-PG --soft-clip --both-ends -b " + shq(kEx + "amplicon.primers.bed") +
                 " -o " + shq(clipped) + " " + shq(in) + " 2>/dev/null")
                  .status,
              0);
    auto placed = [&](const std::string& bam) {
        // Mates share a name, so the flag is part of the key. Records with the same name and flag
        // overwrite each other and the last one stays.
        std::map<std::string, std::string> m;
        std::istringstream lines(sh("samtools view " + shq(bam) + " | cut -f1,2,4,6").out);
        std::string name, flag, pos, cigar;
        while (lines >> name >> flag >> pos >> cigar) m[name + "/" + flag] = pos + " " + cigar;
        return m;
    };
    const auto ours = placed(out), theirs = placed(clipped), original = placed(in);
    int differ = 0;
    for (const auto& [read, where] : ours) {
        // As the flag is in the key, this also fails when the two tools leave a read with
        // different flags.
        ASSERT_TRUE(theirs.count(read)) << read;
        if (theirs.at(read) == where) continue;
        ++differ;
        // The text is the position, a space and the CIGAR, so an S can only come from the CIGAR:
        // the read was soft-clipped before trimming.
        EXPECT_NE(original.at(read).find("S"), std::string::npos) << read << " " << where;
    }
    EXPECT_LE(differ, 5);

    // Trimming the output again keeps one amplicon tag per read (reads the
    // second pass cannot place keep their first tag).
    const std::string again = file("again.bam");
    // discard_unmatched=0 keeps the reads that the second pass cannot place, so the number of
    // tagged records below can still equal kept.
    Shell run = driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(out) + " --read_filter " +
                       shq("TrimPrimerReadTransform,amplicon_table=" + table + ",clip=soft,calc_stat=0,discard_unmatched=0") +
                       " --algo ReadWriter " + shq(again));
    ASSERT_EQ(run.status, 0) << run.out;
    // grep -c counts lines, and the pattern needs two tags in one record. It exits non-zero when
    // it finds none, so only the printed count is compared.
    EXPECT_EQ(sh("samtools view " + shq(again) + " | grep -c 'ZA:Z:.*ZA:Z:'").out, "0\n");
    EXPECT_EQ(sh("samtools view " + shq(again) + " | grep -c 'ZA:Z:'").out, std::to_string(kept) + "\n");
}

TEST_F(FilterRunTest, PrimerTrimmingFailures)
{
    const std::string in = kEx + "amplicon.bam";
    testutil::writeFile(file("bad.tsv"), "chrA\t10\t100\ta\t0\t+\t20\t90\nchrA\t10\t100\ta\n");
    // Whatever step fails, the run leaves no output: not even when the
    // report fails after every read was written.
    struct Case {
        std::string params;
        std::string message;
        int status;
    };
    // Linux's /dev/full opens normally but fails writes for lack of space. The expected message
    // shows that error coming up when the report is closed.
    const Case cases[] = {
        {"amplicon_table=" + file("bad.tsv"), "Failed to parse line 2\n", 1},
        {"amplicon_table=" + kEx + "amplicon.tsv,metrics=/dev/full",
         "Failed to close file /dev/full: No space left on device\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string out = file("out.bam");
        // Clears what an earlier case may have left, so the checks below speak only of this run.
        std::filesystem::remove(out);
        Shell r = driver("-r " + shq(kEx + "ref.fa") + " -i " + shq(in) + " --read_filter " +
                         shq("TrimPrimerReadTransform," + c.params) + " --algo ReadWriter " + shq(out));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
        // rfind with position 0 matches only at the start of the name, so this fails for any
        // leftover whose name begins with .tmp_.
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            EXPECT_EQ(e.path().filename().string().rfind(".tmp_", 0), std::string::npos) << e.path();
    }
}
