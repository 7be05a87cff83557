// PolishSoftClip and RNASplitReadsAtJunction through the driver executable,
// checked with samtools and bedtools: every read written once, the same
// records at any thread count and window size, option errors.
//
// Data: examples/sample.bam with some alignments moved off their best
// boundary (made in a temporary folder), and examples/rna.bam
// (scripts/make_rna_examples.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

// Ends in a slash, so the tests append bare file names such as "rna.bam" directly.
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::lines;
using testutil::Shell;
using testutil::sh;

// Quotes a path as one shell word. The tests paste paths into command strings that a shell parses,
// so a path with a space or a star would otherwise be split or expanded.
std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// The driver's standard error and exit status.
Shell driver(const std::string& args, const std::string& env = "")
{
    // The order of the redirections matters: standard error is first pointed at the captured pipe
    // and only then is standard output thrown away. Written the other way round, both would go to
    // /dev/null and run.out would be empty. Since env stands before the executable, "name=value"
    // there is an assignment that holds for this one command.
    return sh(env + " " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
}

// Splits on tabs and keeps empty columns, so a line with n tabs gives n + 1 fields and the index
// equals the SAM column minus one: [1] flag, [2] contig, [3] position, [5] CIGAR.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) out.push_back(line.substr(at, tab - at));
    // The text after the last tab has no tab to end it, so the loop leaves it over; it is added
    // even when empty.
    out.push_back(line.substr(at));
    return out;
}

// The moved alignments are built once per suite in dir_ and only read by the tests. What a test
// writes goes into its own work_ folder below it, so tests can run in any order.
class RewriteRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal. On failure it returns null, dir_ stays empty and SetUp fails the
        // test.
        char tmpl[] = "/tmp/pel_rewrite_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        // Every 7th 100M alignment of chrA:1-40000 gets a 6-base leading
        // clip (and starts 6 later), every 7th + 1 a 5-base trailing clip;
        // every 50th record becomes a duplicate. The originals are kept.
        const std::string orig = dir_ + "/orig.sam";
        // The header is kept with -h because the sort below needs the contig lines to write a BAM
        // file.
        sh("samtools view -h " + q(kEx + "sample.bam") + " chrA:1-40000 > " + q(orig));
        // n counts alignment lines only, as header lines are printed and skipped first. The
        // duplicate bit is tested by division, since plain awk has no bit operators, and 1024 is
        // added only where the bit is clear, so no carry reaches a higher flag. A record clipped
        // by the first 100M rule no longer has the CIGAR 100M and cannot match the second. Record
        // 350 is divisible by both 50 and 7, so it becomes a duplicate as well as clipped.
        const std::string awk =
            "awk -F'\\t' -v OFS='\\t' '/^@/ {print; next} {n++} n % 50 == 0 && int($2 / 1024) % 2 == 0 {$2 += 1024}"
            " $6 == \"100M\" && n % 7 == 0 {$4 += 6; $6 = \"6S94M\"}"
            " $6 == \"100M\" && n % 7 == 1 {$6 = \"95M5S\"} {print}'";
        // Adding 6 to some starts can put records out of coordinate order, and an index can only
        // be built on a sorted file, so the sort comes before the index.
        sh(awk + " " + q(orig) + " | samtools sort -o " + q(dir_ + "/moved.bam") + " - 2>/dev/null && samtools index " +
           q(dir_ + "/moved.bam"));
    }
    static void TearDownTestSuite()
    {
        // With an error_code, remove_all reports a failure through ec instead of throwing out of
        // the teardown.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        // The skip comes before the check of dir_, so a machine without samtools reports skipped
        // tests and not failures.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    // samtools view leaves the header out unless asked, so comparing two of these texts compares
    // records only; header lines that record a command line cannot make runs differ.
    static std::string sam(const std::string& bam) { return sh("samtools view " + q(bam)).out; }
    // name, flag -> SAM line
    static std::map<std::string, std::string> byKey(const std::string& text)
    {
        std::map<std::string, std::string> m;
        for (const std::string& l : lines(text)) {
            // b is the second tab, so the key is the name and the flag with the tab between them,
            // which tells the two mates of a pair apart. Records with the same name and flag
            // overwrite one another in the map; that is why the tests also compare the number of
            // lines with the size of the map, to catch a record written twice.
            const size_t a = l.find('\t'), b = l.find('\t', a + 1);
            m[l.substr(0, b)] = l;
        }
        return m;
    }

    // Static because the suite set-up fills it before any fixture object exists.
    static inline std::string dir_;
    std::string work_;
    const std::string ref_ = "-r " + q(kEx + "ref.fa");
};

// Runs the same input with four mixes of threads and window sizes, takes the first output as the
// reference for the other three, then checks that output record by record against the moved input
// and the untouched originals.
TEST_F(RewriteRun, PolishRestoresMovedBoundaries)
{
    const std::string input = dir_ + "/moved.bam";
    std::string first;
    for (const char* args : {"-t 1", "-t 8", "-t 4 --traverse_param 2000", "-t 3 --traverse_param 250"}) {
        SCOPED_TRACE(args);
        const std::string out = work_ + "/p.bam";
        Shell run = driver(std::string(args) + " " + ref_ + " -i " + q(input) + " --algo PolishSoftClip " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        // The "ok" is printed only if both commands succeed. Indexing doubles as a check of the
        // sort order, since samtools refuses to index records out of order.
        EXPECT_EQ(sh("samtools quickcheck " + q(out) + " && samtools index " + q(out) + " && echo ok").out, "ok\n");
        const std::string text = sam(out);
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first);
    }

    const auto in = byKey(sam(input)), out = byKey(first), orig = byKey(sam(dir_ + "/orig.sam"));
    // Equal sizes here, with each input key looked up in the output below, mean that no record is
    // lost and none is invented.
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(lines(first).size(), in.size()); // each once
    size_t moved = 0, restored = 0;
    for (const auto& [key, line] : in) {
        ASSERT_TRUE(out.count(key)) << key;
        const std::string& result = out.at(key);
        const auto f = fields(line);
        // Column 5 is the CIGAR and bit 1024 marks a duplicate. For these records the whole line
        // must be identical, tags included.
        if (f[5].find('S') == std::string::npos || (std::stoi(f[1]) & 1024)) {
            EXPECT_EQ(result, line) << "unclipped records and duplicates are written unchanged";
            continue;
        }
        // Compares with the line before the set-up changed it, so reads of the sample that were
        // clipped from the start are not counted as moved.
        if (orig.at(key) != line) {
            ++moved;
            // Restored means the whole SAM line equals the original again, not just its position
            // and CIGAR.
            restored += result == orig.at(key);
        }
    }
    // Guards the ratio below, which would hold trivially if the set-up had moved nothing.
    EXPECT_GT(moved, 50u);
    // The 95 percent limit in whole numbers: with 60 moved reads, 57 restored ones pass (5700 >=
    // 5700) and 56 do not.
    EXPECT_GE(restored * 100, moved * 95) << restored << " of " << moved;
}

TEST_F(RewriteRun, PolishMovesBeyondThePaddingAreNotMade)
{
    // Absorbing the 6-base clips would move starts by more than the padding
    // of 5: those reads are written as they came, and none is lost or
    // written twice across the many small windows.
    const std::string input = dir_ + "/moved.bam", out = work_ + "/p.bam";
    Shell run = driver("-t 4 --traverse_param 300 " + ref_ + " -i " + q(input) +
                       " --algo PolishSoftClip --padding 5 --min_sc_len 20 " + q(out));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(sh("samtools index " + q(out) + " && echo ok").out, "ok\n");
    const std::string text = sam(out);
    const auto in = byKey(sam(input)), got = byKey(text);
    EXPECT_EQ(lines(text).size(), in.size());
    ASSERT_EQ(got.size(), in.size());
    size_t unchanged = 0;
    for (const auto& [key, line] : in) {
        const auto f = fields(line);
        // rfind with position 0 only matches at the front of the CIGAR, so "16S84M" is not taken
        // for a 6-base clip. Duplicates are left out because they are passed through anyway and
        // would prove nothing.
        if (f[5].rfind("6S", 0) == 0 && !(std::stoi(f[1]) & 1024)) {
            // Column 3 is the start position, the value that absorbing the clip would have lowered
            // by 6.
            EXPECT_EQ(fields(got.at(key))[3], f[3]) << key;
            ++unchanged;
        }
    }
    EXPECT_GT(unchanged, 20u);
}

// Reads at both ends of both contigs whose short clips hang over the end:
// absorbing a clip must not start a record before its contig or end it
// past it (samtools accepts either, other tools do not).
TEST_F(RewriteRun, PolishKeepsReadsInsideTheirContigs)
{
    const std::string fa = kEx + "ref.fa";
    // faidx prints a title line and then wrapped sequence lines; the title is dropped and the rest
    // joined into one string.
    auto bases = [&](const std::string& region) {
        std::string out;
        for (const std::string& l : lines(sh("samtools faidx " + q(fa) + " " + region).out))
            if (!l.empty() && l[0] != '>') out += l;
        return out;
    };
    struct Read {
        const char* name;
        const char* contig;
        int pos; // 1-based
        const char* cigar;
        std::string seq;
    };
    // faidx regions are 1-based with both ends included, so 199971-200000 is the last 30 bases of
    // chrA.
    const std::string aEnd = bases("chrA:199971-200000"), bEnd = bases("chrB:99971-100000");
    const std::string aHead = bases("chrA:1-30"), bHead = bases("chrB:1-30");
    // Each read has 30 bases that match the contig exactly and 3 clipped ones beyond it. Aligning
    // the clip of a_head would need positions -2 to 0, and that of a_tail positions 200001 to
    // 200003.
    const std::vector<Read> reads = {
        {"a_head", "chrA", 1, "3S30M", "TTT" + aHead},
        {"a_tail", "chrA", 199971, "30M3S", aEnd + "GGG"},
        {"b_head", "chrB", 1, "3S30M", "CCC" + bHead},
        {"b_tail", "chrB", 99971, "30M3S", bEnd + "AAA"},
    };
    // The lengths have to agree with the reference, because the checks below measure the contig
    // ends against the same numbers.
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                       "@RG\tID:g\tSM:s\n";
    for (const Read& r : reads)
        text += std::string(r.name) + "\t0\t" + r.contig + "\t" + std::to_string(r.pos) + "\t60\t" + r.cigar +
                "\t*\t0\t0\t" + r.seq + "\t" + std::string(r.seq.size(), 'I') + "\tRG:Z:g\n";
    testutil::writeFile(work_ + "/ends.sam", text);
    const std::string in = work_ + "/ends.bam", out = work_ + "/out.bam";
    ASSERT_EQ(sh("samtools sort -o " + q(in) + " " + q(work_ + "/ends.sam") + " 2>&1 && samtools index " + q(in)).status,
              0);
    for (const char* threads : {"-t 1", "-t 3"}) {
        SCOPED_TRACE(threads);
        Shell run = driver(std::string(threads) + " -r " + q(fa) + " -i " + q(in) +
                           " --algo PolishSoftClip --min_sc_len 5 " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        const std::map<std::string, int> length = {{"chrA", 200000}, {"chrB", 100000}};
        std::map<std::string, std::string> cigars;
        for (const std::string& l : lines(sam(out))) {
            const std::vector<std::string> f = fields(l);
            ASSERT_GE(f.size(), 6u) << l;
            const int pos = std::atoi(f[3].c_str());
            int span = 0;
            // n gathers the digits of a length and is reset after its letter. Only operations that
            // use up reference bases add to span, so "3S30M" gives 30: the clip takes no room on
            // the contig.
            for (size_t i = 0, n = 0; i < f[5].size(); ++i) {
                const char c = f[5][i];
                if (c >= '0' && c <= '9') {
                    n = n * 10 + size_t(c - '0');
                    continue;
                }
                if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') span += int(n);
                n = 0;
            }
            EXPECT_GE(pos, 1) << l;
            // pos is 1-based, so pos - 1 + span is the last reference base covered. For a_tail
            // that is 199971 - 1 + 30 = 200000, exactly the limit.
            EXPECT_LE(pos - 1 + span, length.at(f[2])) << l;
            // Gathered by name so that the comparison below fails for a missing or an extra read
            // as well as for a changed CIGAR.
            cigars[f[0]] = f[5];
        }
        // Clips at the contig starts stay (nothing before position 1), as
        // do those past the ends.
        EXPECT_EQ(cigars, (std::map<std::string, std::string>{
                              {"a_head", "3S30M"}, {"a_tail", "30M3S"}, {"b_head", "3S30M"}, {"b_tail", "30M3S"}}));
    }
}

// In this mode the output is a selection of the input: what it holds must be unaltered, and a
// placed record that is left out must be named on standard error.
TEST_F(RewriteRun, PolishCheckOnly)
{
    const std::string input = dir_ + "/moved.bam";
    const std::string out = work_ + "/c.bam";
    Shell run = driver("-t 4 " + ref_ + " -i " + q(input) + " --algo PolishSoftClip --check_only " + q(out),
                       "debug_polish_sc=1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(sh("samtools view -c -f 1024 " + q(out)).out, "0\n");
    // The region '*' selects the reads without a position. samtools finds regions through an index
    // and the test builds none, so the run itself has to leave one beside its output.
    EXPECT_EQ(sh("samtools view -c " + q(out) + " '*'").out, "0\n");
    const auto in = byKey(sam(input)), kept = byKey(sam(out)), orig = byKey(sam(dir_ + "/orig.sam"));
    // As many lines as distinct keys: no record was written twice by neighbouring windows.
    EXPECT_EQ(lines(sam(out)).size(), kept.size());
    // Names cut from the standard error lines that start with "ex", up to the first space. Flags
    // are not part of them, so the two mates of a pair share one entry.
    std::set<std::string> described;
    for (const std::string& l : lines(run.out))
        if (l.rfind("ex", 0) == 0) described.insert(l.substr(0, l.find(' ')));
    size_t moved = 0, movedKept = 0;
    for (const auto& [key, line] : in) {
        const auto f = fields(line);
        const bool duplicate = std::stoi(f[1]) & 1024;
        const bool isKept = kept.count(key) != 0;
        if (isKept) {
            EXPECT_EQ(kept.at(key), line);
        }
        if (duplicate) continue;
        // Every placed record is either written or described as suspicious.
        if (f[2] != "*") {
            // Unplaced records, with "*" as their contig, are exempt: they are neither written nor
            // described.
            EXPECT_TRUE(isKept || described.count(f[0])) << key;
        }
        if (orig.at(key) != line) {
            ++moved;
            movedKept += isKept;
        }
    }
    EXPECT_GT(moved, 50u);
    // At most 5 percent may slip through: of 60 moved reads, 3 may be kept (300 <= 300) but not 4.
    EXPECT_LE(movedKept * 100, moved * 5) << "moved boundaries are suspicious";
}

TEST_F(RewriteRun, PolishOptionErrors)
{
    // Ends in a space because the arguments of each case are appended to it.
    const std::string base = ref_ + " -i " + q(kEx + "sample.bam") + " --algo PolishSoftClip ";
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {"--padding -5 x.bam", "PolishSoftClip: invalid padding value -5, a non-negative integer expected"},
        {"--min_sc_len 3x x.bam", "PolishSoftClip: invalid min_sc_len value 3x, a non-negative integer expected"},
        {"--bogus x.bam", "PolishSoftClipAlgo: unknown option"},
        {"", "PolishSoftClipAlgo: missing output file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Shell run = driver(base + c.args);
        EXPECT_EQ(run.status, 1);
        // Looks for the message anywhere in standard error, so other output around it does not
        // matter.
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    // Built without base, which already names a reference.
    Shell noRef = driver("-i " + q(kEx + "sample.bam") + " --algo PolishSoftClip " + q(work_ + "/x.bam"));
    EXPECT_EQ(noRef.status, 1);
    EXPECT_NE(noRef.out.find("PolishSoftClip: Missing reference"), std::string::npos) << noRef.out;
}

// (contig, start, end, name, strand) of every aligned block.
std::string bedBlocks(const std::string& bam, bool split)
{
    // Column 5 of the BED output, the mapping quality, is cut out because the test that uses this
    // changes qualities on purpose. Sorting bytewise makes the result independent of the record
    // order and of the locale.
    return sh("bedtools bamtobed " + std::string(split ? "-split " : "") + "-i " + q(bam) +
              " | cut -f1-4,6 | LC_ALL=C sort")
        .out;
}

// With overhangs ignored, splitting must only cut reads at their junctions, so the aligned blocks
// before and after have to be the same set.
TEST_F(RewriteRun, RnaSplitIgnoringOverhangs)
{
    if (!testutil::haveTool("bedtools")) GTEST_SKIP() << "no bedtools";
    const std::string input = kEx + "rna.bam";
    std::string first;
    for (const char* args : {"-t 1", "-t 8", "-t 3 --traverse_param 700"}) {
        SCOPED_TRACE(args);
        const std::string out = work_ + "/r.bam", hist = work_ + "/reads.hist", splices = work_ + "/splices.hist";
        Shell run = driver(std::string(args) + " " + ref_ + " -i " + q(input) +
                           " --algo RNASplitReadsAtJunction --ignore_overhang --reassign_mapq 255:60 --reads_hist " +
                           q(hist) + " --splices_hist " + q(splices) + " " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << run.out;
        EXPECT_EQ(sh("samtools quickcheck " + q(out) + " && samtools index " + q(out) + " && echo ok").out, "ok\n");
        // Only records with a quality of at least 255 are counted, and 255 is the highest possible
        // value, so zero means that each of them was changed to 60.
        EXPECT_EQ(sh("samtools view -c -q 255 " + q(out)).out, "0\n");
        // The input is split by bedtools at its N operations, the output is not. The two agree
        // only if the driver already made one record out of each block.
        EXPECT_EQ(bedBlocks(out, false), bedBlocks(input, true));
        // Only key 0: one line for all windows.
        const auto h = lines(testutil::readFile(hist));
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].rfind("0 ", 0), 0u);
        // The text after "0 " is the count of that bin.
        EXPECT_GT(std::stoi(h[0].substr(2)), 0);
        EXPECT_EQ(testutil::readFile(splices), testutil::readFile(hist));
        const std::string text = sam(out);
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first);
    }
    // Shows that the input does have reads of quality 255; without them the check on the
    // reassigned quality would pass for nothing.
    EXPECT_GT(sh("samtools view -c -q 255 " + q(input)).out, "0\n");
}

TEST_F(RewriteRun, RnaSplitTrimsOverhangs)
{
    const std::string input = kEx + "rna.bam";
    std::string first;
    for (const char* args : {"-t 1", "-t 8", "-t 2 --traverse_param 900"}) {
        SCOPED_TRACE(args);
        const std::string out = work_ + "/t.bam", hist = work_ + "/reads.hist";
        Shell run = driver(std::string(args) + " " + ref_ + " -i " + q(input) +
                           " --algo RNASplitReadsAtJunction --reads_hist " + q(hist) + " " + q(out));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(sh("samtools index " + q(out) + " && echo ok").out, "ok\n");
        const std::string text = sam(out);
        if (first.empty()) {
            first = text;
            // The histogram's bins follow the largest count printed.
            const size_t at = run.out.find("max reads per step ");
            ASSERT_NE(at, std::string::npos);
            // 19 is the length of "max reads per step " with its last space; stoi then stops at
            // the first character that is no digit.
            const int m = std::stoi(run.out.substr(at + 19));
            const auto h = lines(testutil::readFile(hist));
            // The second line is read next, so a histogram of one line has to end the test here.
            ASSERT_GE(h.size(), 2u);
            // Bins are written from 0 upwards, so the key that starts the second line is the bin
            // width.
            const int width = std::stoi(h[1]);
            // One bin for each started multiple of the width: a maximum of 95 with a width of 10
            // would give the keys 0 to 90, 95 / 10 + 1 = 10 lines.
            EXPECT_EQ(int(h.size()), m / width + 1);
        } else {
            EXPECT_EQ(text, first);
        }
    }
    // No N left; some ends trimmed into hard clips; every record a read of the input.
    EXPECT_EQ(sh("samtools view " + q(work_ + "/t.bam") + " | awk '$6 ~ /N/' | wc -l").out, "0\n");
    // One record that ends in an aligned block followed by a hard clip is enough to show that
    // trimming took place.
    EXPECT_NE(sh("samtools view " + q(work_ + "/t.bam") + " | awk '$6 ~ /M[0-9]+H$/ && $6 !~ /N/' | head -1").out, "");
    // Counts distinct names, since one read may become several records: trimming may shorten
    // pieces, but no read may disappear altogether.
    EXPECT_EQ(sh("samtools view " + q(work_ + "/t.bam") + " | cut -f1 | LC_ALL=C sort -u | wc -l").out,
              sh("samtools view " + q(input) + " | cut -f1 | LC_ALL=C sort -u | wc -l").out);
}

TEST_F(RewriteRun, RnaSplitOptionErrors)
{
    const std::string base = ref_ + " -i " + q(kEx + "rna.bam") + " --algo RNASplitReadsAtJunction ";
    struct Case {
        std::string args, message;
    };
    // The quality cases cover both ends of the range and both sides of the colon: 256 as the new
    // value, -1 as the old one, and a value with no colon at all.
    const std::vector<Case> cases = {
        {"--reassign_mapq 255:256 x.bam", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
        {"--reassign_mapq -1:60 x.bam", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
        {"--reassign_mapq 255 x.bam", "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
        {"--readahead 3k x.bam", "RNASplitReadsAtJunction: invalid readahead value 3k"},
        {"--overhang_max_bases -2 x.bam", "RNASplitReadsAtJunction: invalid overhang_max_bases value -2"},
        {"--bogus x.bam", "RNASplitReadsAtJunction: invalid option ?"},
        {"x.bam y.bam", "RNASplitReadsAtJunction: extra argument after output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Shell run = driver(base + c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
}

} // namespace
