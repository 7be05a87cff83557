// SequenceArtifactMetricsAlgo through the driver executable: single-base
// reads, each case in a library of its own, against the counting rules
// (orientation, read filters, base filters, contexts, dbSNP); libraries and
// the sample alias; the same tables at any thread count and window size;
// set-up failures (message, exit status, no file).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kRef = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/data/metrics_ref.fa";
const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/artifact/data/";
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
// The order matters: run() returns the tables in this order and the tests pick them by index, so 0
// and 2 are the detail tables, 1 and 3 their summaries, 4 the error summary and 5 the oxog table.
const char* const kSuffixes[] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                  ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                  ".error_summary_metrics",      ".oxog_metrics"};

using testutil::Shell;
using testutil::sh;

// Paths pass through here before they enter a command line, because sh() hands the whole string to
// a shell.
std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// Empty fields between tabs are kept, which holds the column numbers steady, but an empty field
// after a final tab is dropped.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// A newline at the end of the text adds no empty element, so the size is the number of lines,
// header included.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Expected non-zero rows: "REF>ALT" (k = 0) or "REF>ALT:CONTEXT" -> the
// eight counts PRO_REF PRO_ALT CON_REF CON_ALT FWD_REF FWD_ALT REV_REF
// REV_ALT.
using Rows = std::map<std::string, std::string>;

// A base at an A position (c2:3) read as A or as C, in the forward view
// PRO (G = 1) or CON; the reverse view shows T and G on the other strand.
const Rows kMatchPro = {{"A>C", "1 0 0 0 1 0 0 0"}, {"A>G", "1 0 0 0 1 0 0 0"}, {"A>T", "1 0 0 0 1 0 0 0"},
                        {"T>A", "0 0 1 0 0 0 1 0"}, {"T>C", "0 0 1 0 0 0 1 0"}, {"T>G", "0 0 1 0 0 0 1 0"}};
// A mismatch supports one substitution only, so a single row and its complement count it, while a
// matching base is reference evidence against all three alternatives and fills six rows.
const Rows kAltPro = {{"A>C", "0 1 0 0 0 1 0 0"}, {"T>G", "0 0 0 1 0 0 0 1"}};
// Compared with kAltPro only the PRO and CON columns trade places. FWD and REV stay, as they
// follow the view of the reference strand and not the strand of the read.
const Rows kAltCon = {{"A>C", "0 0 0 1 0 1 0 0"}, {"T>G", "0 1 0 0 0 0 0 1"}};
// Rows with eight zeros are left out of the found map, so a read that is filtered away matches an
// empty map.
const Rows kNone = {};
// A G position read as G by a forward first read.
const Rows kMatchProAtG = {{"G>A", "1 0 0 0 1 0 0 0"}, {"G>C", "1 0 0 0 1 0 0 0"}, {"G>T", "1 0 0 0 1 0 0 0"},
                           {"C>A", "0 0 1 0 0 0 1 0"}, {"C>G", "0 0 1 0 0 0 1 0"}, {"C>T", "0 0 1 0 0 0 1 0"}};

// The name serves as read name, read group ID and library at once. It must therefore be unique, or
// the counts of two cases would run together.
struct Case {
    const char* name;    // also the library
    std::string options; // the run it belongs to
    std::string read;    // FLAG RNAME POS MAPQ TLEN BASE QUAL
    Rows expected;
};

const Case kCases[] = {
    {"fwd_first_match", "", "67 c2 3 60 100 A I", kMatchPro},
    {"fwd_first_alt", "", "67 c2 3 60 100 C I", kAltPro},
    {"rev_second_alt", "", "147 c2 3 60 -100 C I", kAltPro},
    {"rev_first_alt", "", "83 c2 3 60 -100 C I", kAltCon},
    {"fwd_second_alt", "", "163 c2 3 60 100 C I", kAltCon},
    {"unpaired", "", "0 c2 3 60 0 C I", kNone},
    {"tlen59", "", "67 c2 3 60 59 C I", kNone},
    {"tlen60", "", "67 c2 3 60 60 C I", kAltPro},
    {"tlen600", "", "67 c2 3 60 600 C I", kAltPro},
    {"tlen601", "", "83 c2 3 60 -601 C I", kNone},
    {"duplicate", "", "1091 c2 3 60 100 C I", kNone},
    {"qcfail", "", "579 c2 3 60 100 C I", kNone},
    {"mapq29", "", "67 c2 3 29 100 C I", kNone},
    {"mapq30", "", "67 c2 3 30 100 C I", kAltPro},
    {"baseq19", "", "67 c2 3 60 100 C 4", kNone},
    {"baseq20", "", "67 c2 3 60 100 C 5", kAltPro},
    {"base_n", "", "67 c2 3 60 100 N I", kNone},
    {"base_iupac", "", "67 c2 3 60 100 R I", kNone},
    {"secondary", "", "323 c2 3 60 100 C I", kNone},
    {"supplementary", "", "2115 c2 3 60 100 C I", kAltPro},
    {"contig_first_k0", "", "67 c2 1 60 100 G I", kMatchProAtG},
    {"n_window_k0", "", "67 c1 200 60 100 G I", kMatchProAtG},
    {"tandem_fwd_second", "--tandem_reads true", "163 c2 3 60 100 C I", kAltPro},
    {"tandem_rev_first", "--tandem_reads true", "83 c2 3 60 -100 C I", kAltCon},
    {"unpaired_included", "--include_unpaired true", "0 c2 3 60 0 C I", kAltPro},
    {"tlen5000_unpaired", "--include_unpaired true", "67 c2 3 60 5000 C I", kAltPro},
    {"duplicate_included", "--include_duplicates true", "1091 c2 3 60 100 C I", kAltPro},
    {"qcfail_included", "--include_non_pf_reads true", "579 c2 3 60 100 C I", kAltPro},
    {"no_upper_bound", "--max_insert_size 0", "67 c2 3 60 5000 C I", kAltPro},
    {"tlen59_lower_min", "--min_insert_size 50", "67 c2 3 60 59 C I", kAltPro},
    {"mapq29_lower_min", "--min_map_qual 10 --min_base_qual 10", "67 c2 3 29 100 C I", kAltPro},
    {"baseq19_lower_min", "--min_map_qual 10 --min_base_qual 10", "67 c2 3 60 100 C 4", kAltPro},
    // Window c2:2-4 reads TAC; its reverse complement GTA.
    {"context", "--context_size 1", "67 c2 3 60 100 A I",
     {{"A>C:TAC", "1 0 0 0 1 0 0 0"}, {"A>G:TAC", "1 0 0 0 1 0 0 0"}, {"A>T:TAC", "1 0 0 0 1 0 0 0"},
      {"T>A:GTA", "0 0 1 0 0 0 1 0"}, {"T>C:GTA", "0 0 1 0 0 0 1 0"}, {"T>G:GTA", "0 0 1 0 0 0 1 0"}}},
    {"context_alt", "--context_size 1", "83 c2 3 60 -100 G I", {{"A>G:TAC", "0 0 0 1 0 1 0 0"}, {"T>C:GTA", "0 1 0 0 0 0 0 1"}}},
    {"contig_first", "--context_size 1", "67 c2 1 60 100 G I", kNone},
    {"contig_last", "--context_size 1", "67 c2 100 60 100 G I", kNone},
    {"n_window", "--context_size 1", "67 c1 200 60 100 G I", kNone},
    // The deletion at c2:2 (TAC>T) covers c2:2-4; c2:5 is a T.
    {"dbsnp_inside", "--dbsnp DBSNP", "67 c2 4 60 100 C I", kNone},
    {"dbsnp_after", "--dbsnp DBSNP", "67 c2 5 60 100 T I",
     {{"T>A", "1 0 0 0 1 0 0 0"}, {"T>C", "1 0 0 0 1 0 0 0"}, {"T>G", "1 0 0 0 1 0 0 0"},
      {"A>C", "0 0 1 0 0 0 1 0"}, {"A>G", "0 0 1 0 0 0 1 0"}, {"A>T", "0 0 1 0 0 0 1 0"}}},
};

// The input files are built once for the suite and shared by the tests, which add files of their
// own to the same directory. Output names must differ where a test scans that directory for
// leftovers.
class ArtifactRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // If a tool is missing the set-up stops here, before any BAM index exists, and SetUp()
        // takes that absence as the sign to skip.
        dir_ = new testutil::TempDir("pel_artifact");
        if (dir_->path().empty() || !testutil::haveTool("samtools") || !testutil::haveTool("bgzip") ||
            !testutil::haveTool("tabix"))
            return;
        // The reference is copied because faidx writes its index beside the file, which would
        // otherwise land in the source tree.
        fs::copy_file(kRef, dir_->file("ref.fa"));
        sh("samtools faidx " + q(dir_->file("ref.fa")));
        // The contig names and lengths have to agree with the reference, and the dbSNP header
        // below repeats them.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:300\n@SQ\tSN:c2\tLN:100\n";
        std::string body;
        for (const Case& c : kCases) {
            // Each case brings its own read group and library, so one BAM serves all option sets
            // and the rows of a case are found by its library name.
            sam += std::string("@RG\tID:") + c.name + "\tSM:s\tLB:" + c.name + "\n";
            std::istringstream in(c.read);
            std::string flag, rname, pos, mapq, tlen, base, qual;
            in >> flag >> rname >> pos >> mapq >> tlen >> base >> qual;
            // Bit 1 marks a paired read. Its mate is placed at position 1 of the same contig; an
            // unpaired read gets the empty mate fields * and 0.
            const bool paired = std::stoi(flag) & 1;
            body += std::string(c.name) + "\t" + flag + "\t" + rname + "\t" + pos + "\t" + mapq + "\t1M\t" +
                    (paired ? "=\t1" : "*\t0") + "\t" + tlen + "\t" + base + "\t" + qual + "\tRG:Z:" + c.name + "\n";
        }
        testutil::writeFile(dir_->file("cases.sam"), sam + body);
        // The cases are listed by topic and not by position, so they need sorting before they can
        // be indexed.
        sh("samtools sort -o " + q(dir_->file("cases.bam")) + " " + q(dir_->file("cases.sam")) +
           " 2>/dev/null && samtools index " + q(dir_->file("cases.bam")));
        // REF TAC at position 2 spans 2 to 4, so the site masks more than its first base. The
        // cases at c2:4 and c2:5 lie just inside and just outside it.
        testutil::writeFile(dir_->file("dbsnp.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=300>\n"
                                                     "##contig=<ID=c2,length=100>\n"
                                                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                     "c2\t2\trs1\tTAC\tT\t.\t.\t.\n");
        // bgzip replaces dbsnp.vcf with dbsnp.vcf.gz, and tabix can index only the compressed
        // file, hence the order.
        sh("bgzip -f " + q(dir_->file("dbsnp.vcf")) + " && tabix -f -p vcf " + q(dir_->file("dbsnp.vcf.gz")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        // The index is the last product of the BAM step, so its presence shows that both sort and
        // index succeeded.
        if (!fs::exists(dir_->file("cases.bam.bai"))) GTEST_SKIP() << "samtools, bgzip or tabix missing";
    }

    static Shell driver(const std::string& args)
    {
        // The order of the redirections counts: stderr first takes over the captured stream, then
        // stdout is discarded. Shell::out thus holds the driver's messages alone.
        return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    // Runs the algo; returns the six tables without their first line.
    static std::vector<std::string> run(const std::string& bam, const std::string& driverArgs,
                                        const std::string& algoArgs, const std::string& name)
    {
        const std::string out = dir_->file(name);
        // The output prefix goes last, after the algo's options; the algo appends each suffix to
        // it.
        const Shell r = driver("-r " + q(dir_->file("ref.fa")) + " -i " + q(bam) + " " + driverArgs +
                               " --algo SequenceArtifactMetricsAlgo " + algoArgs + " " + q(out));
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> tables;
        for (const char* suffix : kSuffixes) {
            const std::string text = testutil::readFile(out + suffix);
            EXPECT_EQ(text.rfind("#PelorathCommandLine: ", 0), 0u) << suffix;
            // The first line records the command line, which differs between runs with other
            // thread counts or paths, so it is checked for its prefix and then cut off.
            tables.push_back(text.substr(text.find('\n') + 1));
        }
        return tables;
    }

    static testutil::TempDir* dir_;
};
testutil::TempDir* ArtifactRun::dir_ = nullptr;

TEST_F(ArtifactRun, EachCaseCountsAsItsRuleSays)
{
    // The set removes repeats, so cases with equal options share one driver run. Each run still
    // reads all cases, but only those listed for its options are compared.
    std::set<std::string> runs;
    for (const Case& c : kCases) runs.insert(c.options);
    for (const std::string& options : runs) {
        std::string args = options;
        // DBSNP is a placeholder of five letters, since the temporary path is not known when the
        // case table is built.
        if (const size_t at = args.find("DBSNP"); at != std::string::npos)
            args.replace(at, 5, q(dir_->file("dbsnp.vcf.gz")));
        // Row keys name the context only in the runs at k = 1.
        const bool withContext = options.find("context_size") != std::string::npos;
        // At k = 0 a library has one row per substitution, so REF>ALT is a full key. With more
        // contexts, rows would overwrite each other under it.
        if (!withContext) args = "--context_size 0 " + args;
        const std::vector<std::string> tables = run(dir_->file("cases.bam"), "", args, "cases");
        // library -> row key -> the eight counts, zero rows left out
        std::map<std::string, Rows> found;
        std::map<std::string, std::string> pre;
        for (const std::string& line : lines(tables[0])) {
            const std::vector<std::string> f = fields(line);
            // Pre-adapter detail rows have 11 columns, with the library in 1, REF and ALT in 2 and
            // 3, the context in 4 and the counts in 5 to 8. The size test drops blank or other
            // lines.
            if (f.size() != 11 || f[0] == "SAMPLE_ALIAS") continue;
            const std::string key = f[2] + ">" + f[3] + (withContext ? ":" + f[4] : "");
            pre[f[1] + "/" + key] = f[5] + " " + f[6] + " " + f[7] + " " + f[8];
        }
        for (const std::string& line : lines(tables[2])) {
            const std::vector<std::string> f = fields(line);
            if (f.size() != 13 || f[0] == "SAMPLE_ALIAS") continue;
            const std::string key = f[2] + ">" + f[3] + (withContext ? ":" + f[4] : "");
            // The first four counts come from the pre-adapter table and the last four from the
            // bait-bias table, joined on library and row key. For fwd_first_alt, 0 1 0 0 and 0 1 0
            // 0 make the A>C row of kAltPro.
            const std::string counts = pre[f[1] + "/" + key] + " " + f[5] + " " + f[6] + " " + f[7] + " " + f[8];
            if (counts != "0 0 0 0 0 0 0 0") found[f[1]][key] = counts;
        }
        for (const Case& c : kCases) {
            if (c.options != options) continue;
            // Looking up a library without any non-zero row creates an empty entry, which is what
            // kNone expects.
            EXPECT_EQ(found[c.name], c.expected) << c.name << " (" << options << ")";
        }
    }
}

TEST_F(ArtifactRun, RowCountsPerLibraryAndContextSize)
{
    // Every case is a library, and those whose only read is filtered out must still get their full
    // set of zero rows.
    const size_t libraries = std::size(kCases);
    for (int k : {0, 1, 2}) {
        const std::vector<std::string> tables =
            run(dir_->file("cases.bam"), "", "--context_size " + std::to_string(k), "rows");
        // A context has k bases on each side, so there are 4^(2k) of them, written as a shift by
        // 4k, for each of 12 substitutions: 12 rows at k = 0, 192 at k = 1 and 3072 at k = 2.
        const size_t rows = 12u << (4 * k);
        EXPECT_EQ(lines(tables[0]).size(), 1 + rows * libraries) << k;
        EXPECT_EQ(lines(tables[2]).size(), 1 + rows * libraries) << k;
        EXPECT_EQ(lines(tables[1]).size(), 1 + 12 * libraries) << k;
        EXPECT_EQ(lines(tables[3]).size(), 1 + 12 * libraries) << k;
        // Complementary substitutions such as A>C and T>G are merged here, which halves 12 to 6.
        EXPECT_EQ(lines(tables[4]).size(), 1 + 6 * libraries) << k;
        // This table looks at one substitution only, so a library has just one row per context: 1,
        // 16 or 256.
        EXPECT_EQ(lines(tables[5]).size(), 1 + (1u << (4 * k)) * libraries) << k;
    }
}

TEST_F(ArtifactRun, LibrariesSampleAliasAndAnEmptyLibrary)
{
    // g1 and g2 share LB l1, g3 and g4 have none; l3 has no reads. (The
    // driver refuses read groups without SM.)
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:300\n@SQ\tSN:c2\tLN:100\n"
                      "@RG\tID:g1\tSM:s1\tLB:l1\n@RG\tID:g2\tSM:s2\tLB:l1\n@RG\tID:g3\tSM:s1\n@RG\tID:g4\tSM:s3\n"
                      "@RG\tID:g5\tSM:s2\tLB:l3\n";
    for (const char* rg : {"g1", "g2", "g3", "g4"})
        sam += std::string("r") + rg + "\t67\tc2\t3\t60\t1M\t=\t1\t100\tC\tI\tRG:Z:" + rg + "\n";
    testutil::writeFile(dir_->file("libs.sam"), sam);
    sh("samtools sort -o " + q(dir_->file("libs.bam")) + " " + q(dir_->file("libs.sam")) +
       " 2>/dev/null && samtools index " + q(dir_->file("libs.bam")));
    const std::vector<std::string> tables = run(dir_->file("libs.bam"), "", "--context_size 0", "libs");
    const std::vector<std::string> detail = lines(tables[0]);
    // Libraries follow the order of the read groups, l1, then UnknownLibrary, then l3, with 12
    // rows each after the header. They start at index 1, 13 and 25.
    ASSERT_EQ(detail.size(), 1u + 3 * 12);
    // Rows of A>C per library: two reads each in l1 and UnknownLibrary.
    EXPECT_EQ(detail[1], "s1,s2,s3\tl1\tA\tC\tA\t0\t2\t0\t0\t1.000000\t0");
    // Sample names are gathered over the whole header without repeats, so each library shows
    // s1,s2,s3, even one whose own groups name fewer samples.
    EXPECT_EQ(detail[13], "s1,s2,s3\tUnknownLibrary\tA\tC\tA\t0\t2\t0\t0\t1.000000\t0");
    EXPECT_EQ(detail[25], "s1,s2,s3\tl3\tA\tC\tA\t0\t0\t0\t0\t0.000000\t100");
    // The empty library: floor rates print as 0, Q-scores 100, the first
    // context is the worst everywhere.
    for (size_t i = 25; i < 37; ++i) EXPECT_EQ(fields(detail[i]).back(), "100") << detail[i];
    const std::vector<std::string> summary = lines(tables[1]);
    EXPECT_EQ(summary[25], "s1,s2,s3\tl3\tA\tC\t100\tA\t100\tA\t100\tA\t100\tNA");
    // All reads of l1 at this site are C, so the error rate is 1 and its Q-score, -10 log10(1), is
    // 0.
    EXPECT_EQ(summary[1], "s1,s2,s3\tl1\tA\tC\t0\tA\t0\tA\t0\tA\t0\tNA");
    const std::vector<std::string> errors = lines(tables[4]);
    ASSERT_EQ(errors.size(), 1u + 3 * 6);
    // A>C pairs with T>G: the reverse view of each C read is a G at a T.
    EXPECT_EQ(errors[1], "A\tC\tA>C\t0\t4\t1.000000");
    // With six rows per library, index 13 is the first row of the third library, l3.
    EXPECT_EQ(errors[13], "A\tC\tA>C\t0\t0\t0.000000");
    const std::vector<std::string> oxog = lines(tables[5]);
    ASSERT_EQ(oxog.size(), 4u);
    EXPECT_EQ(oxog[3], "s1,s2,s3\tl3\tC\t0\t0\t0\t0\t0\t0\t0\t0.000000\t100\t0\t0\t0\t0\t0.000000\t100"
                       "\t0.000000\t100");
}

TEST_F(ArtifactRun, SameTablesAtAnyThreadCountAndWindow)
{
    // Reads spread over both contigs, several per position, mismatches
    // included, in two libraries.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:300\n@SQ\tSN:c2\tLN:100\n"
                      "@RG\tID:a\tSM:s\tLB:la\n@RG\tID:b\tSM:s\tLB:lb\n";
    const std::string ref = testutil::readFile(kRef);
    std::string c1, c2;
    {
        // Sequence lines are joined to the contig named last; cur is null until a known header
        // appears, so anything before it is ignored.
        std::string* cur = nullptr;
        for (const std::string& l : lines(ref)) {
            if (l == ">c1") cur = &c1;
            else if (l == ">c2") cur = &c2;
            else if (cur) *cur += l;
        }
    }
    // A fixed seed makes the reads the same on each run, so a failure can be repeated.
    uint32_t seed = 7;
    // Unsigned arithmetic wraps as the generator needs. The comma returns 15 of the higher bits, a
    // value from 0 to 32767, after the state has been updated.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < 400; ++i) {
        const bool onC1 = next() % 3 != 0;
        const std::string& contig = onC1 ? c1 : c2;
        // A zero-based start below size - len keeps all 30 bases inside the contig: with 300 bases
        // the largest start is 269.
        const uint32_t len = 30, pos = next() % static_cast<uint32_t>(contig.size() - len);
        std::string bases = contig.substr(pos, len);
        for (char& b : bases) {
            // An N is always replaced; other bases are redrawn one time in 20, and a redraw may
            // give the same base again.
            if (b == 'N' || next() % 20 == 0) b = "ACGT"[next() % 4];
        }
        // This gives 83, 99, 147 or 163: either strand, first or second in the pair, always paired
        // and proper. Both PRO and CON counts therefore occur.
        const int flag = (next() % 2 ? 16 : 32) | (next() % 2 ? 64 : 128) | 3;
        // Mapping quality 60, base quality 40 and an insert size of 200 pass the default filters,
        // so these reads reach the counting code.
        sam += 'r' + std::to_string(i) + "\t" + std::to_string(flag) + "\t" + (onC1 ? "c1" : "c2") + "\t" +
               std::to_string(pos + 1) + "\t60\t30M\t=\t1\t" + std::to_string(flag & 16 ? -200 : 200) + "\t" + bases +
               "\t" + std::string(len, 'I') + "\tRG:Z:" + (next() % 2 ? "a" : "b") + "\n";
    }
    testutil::writeFile(dir_->file("spread.sam"), sam);
    sh("samtools sort -o " + q(dir_->file("spread.bam")) + " " + q(dir_->file("spread.sam")) +
       " 2>/dev/null && samtools index " + q(dir_->file("spread.bam")));
    const std::string bam = dir_->file("spread.bam");
    for (const char* k : {"0", "2"}) {
        const std::string opt = std::string("--context_size ") + k;
        // The single-thread run is the yardstick. The pair 20/7 has both numbers below the read
        // length of 30, the hardest setting in the list for reads that cross a boundary.
        const std::vector<std::string> base = run(bam, "-t 1", opt, "t1");
        for (const char* args : {"-t 8", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 2000/500",
                                 "-t 4 --traverse_param 20/7"})
            EXPECT_EQ(run(bam, args, opt, "tn"), base) << args << " " << opt;
    }
}

TEST_F(ArtifactRun, SetUpFailuresLeaveNoFile)
{
    const std::string ref = "-r " + q(dir_->file("ref.fa"));
    const std::string in = " -i " + q(dir_->file("cases.bam"));
    // The name avoids the word bad, because the directory scan further down takes any file name
    // containing it as a leftover.
    const std::string badDb = dir_->file("other.vcf.gz");
    // c1 is 999 long here but 300 in the reference, which makes the contigs incompatible even
    // though the name matches.
    testutil::writeFile(dir_->file("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=999>\n"
                                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    sh("bgzip -f " + q(dir_->file("other.vcf")) + " && tabix -f -p vcf " + q(badDb));
    struct Bad {
        std::string args, message;
    };
    const std::string algo = " --algo SequenceArtifactMetricsAlgo";
    const Bad cases[] = {
        {ref + in + algo + " --context_size 6", "SequenceArtifactMetricsAlgo: context_size above 5 is not supported"},
        {ref + in + algo + " --context_size -1", "SequenceArtifactMetricsAlgo: context_size should be a positive number"},
        {ref + in + algo + " --include_unpaired yes",
         "SequenceArtifactMetricsAlgo: set true or false for argument include_unpaired"},
        {ref + in + algo + " --min_map_qual 2x", "SequenceArtifactMetricsAlgo: invalid min_map_qual 2x"},
        {ref + in + algo + " --bogus 1", "SequenceArtifactMetricsAlgo: invalid option ?"},
        {ref + in + algo + " --dbsnp " + q(badDb),
         "SequenceArtifactMetricsAlgo: Contigs in vcf " + badDb + " are not compatible with reference"},
        {ref + algo, "SequenceArtifactMetricsAlgo: Missing bam input"},
        {in + algo, "SequenceArtifactMetricsAlgo: Missing reference"},
        {ref + in + " --shard c1:1-300" + algo, "does not support sharded traversal mode"},
    };
    const std::string out = dir_->file("bad");
    for (const Bad& c : cases) {
        const Shell r = driver(c.args + " " + q(out));
        EXPECT_NE(r.status, 0) << c.args;
        // Only a part of the captured text has to match, since the driver may print more around
        // the message.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        for (const char* suffix : kSuffixes) EXPECT_FALSE(fs::exists(out + suffix)) << c.args << suffix;
    }
    // Nor a hidden part of one.
    for (const auto& entry : fs::directory_iterator(dir_->path()))
        EXPECT_EQ(entry.path().filename().string().find("bad"), std::string::npos) << entry.path();
    // These two runs concern the number of positional arguments, so they don't use the common
    // output name: first none, then two.
    Shell r = driver(ref + in + algo);
    EXPECT_NE(r.out.find("SequenceArtifactMetricsAlgo: missing output file"), std::string::npos) << r.out;
    r = driver(ref + in + algo + " a b");
    EXPECT_NE(r.out.find("SequenceArtifactMetricsAlgo: extra argument after output"), std::string::npos) << r.out;
    // A failed run leaves earlier tables as they were.
    for (const char* suffix : kSuffixes) testutil::writeFile(out + suffix, "old\n");
    // The context size is refused during set-up, so none of the six existing files may be opened
    // for writing or removed by then.
    r = driver(ref + in + algo + " --context_size 6 " + q(out));
    EXPECT_NE(r.status, 0);
    for (const char* suffix : kSuffixes) EXPECT_EQ(testutil::readFile(out + suffix), "old\n") << suffix;
}

TEST_F(ArtifactRun, AReferenceFailingMidRunLeavesNoTable)
{
    // The index promises 300 bases of c1, the file ends inside them: the
    // run stops when the reference opens, an index that does not fit.
    const std::string ref = dir_->file("short.fa");
    // The first 100 characters include the header line, so even fewer than 100 bases remain.
    testutil::writeFile(ref, testutil::readFile(dir_->file("ref.fa")).substr(0, 100));
    // The index of the full reference is copied on purpose: one built from the short file would
    // fit it, and the mismatch would vanish.
    fs::copy_file(dir_->file("ref.fa.fai"), ref + ".fai");
    const std::string out = dir_->file("cut");
    const Shell r = driver("-r " + q(ref) + " -i " + q(dir_->file("cases.bam")) +
                           " --algo SequenceArtifactMetricsAlgo " + q(out));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Index file " + ref + ".fai does not match " + ref + ": "), std::string::npos) << r.out;
    for (const auto& entry : fs::directory_iterator(dir_->path()))
        EXPECT_EQ(entry.path().filename().string().find("cut"), std::string::npos) << entry.path();
}

TEST_F(ArtifactRun, AFailedWriteFailsTheRunAndNamesTheFile)
{
    // Files may not pass 8 KiB; with SIGXFSZ ignored the write fails with
    // EFBIG instead of killing the driver.
    const std::string out = dir_->file("big");
    // The driver inherits both the size limit and the ignored signal from this shell. The detail
    // table has many rows for each case library and so outgrows the limit, while the message
    // travels through a pipe, which the limit does not touch.
    const Shell r = sh("trap '' XFSZ; ulimit -f 8; " + std::string(PEL_DRIVER_PATH) + " -r " +
                       q(dir_->file("ref.fa")) + " -i " + q(dir_->file("cases.bam")) +
                       " --algo SequenceArtifactMetricsAlgo " + q(out) + " 2>&1 >/dev/null");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("SequenceArtifactMetricsAlgo: Failed to write to file " + out + ".pre_adapter_detail_metrics"),
              std::string::npos)
        << r.out;
    // Neither a finished table nor a partly written one with a changed name may stay behind.
    for (const auto& entry : fs::directory_iterator(dir_->path()))
        EXPECT_EQ(entry.path().filename().string().find("big"), std::string::npos) << entry.path();
}

// Two libraries on the example reads, with a dbSNP file (data/README).
TEST_F(ArtifactRun, ExampleTablesEqualTheirGoldenFiles)
{
    const std::string bam = dir_->file("two.bam");
    // sed moves the read groups whose ID starts with L2 from lib1 to lib2, and reheader swaps the
    // header alone. The reads keep their groups and so fall into two libraries.
    sh("samtools view -H " + q(kEx + "sample.bam") + " | sed '/^@RG/s/\\(ID:L2.*\\)LB:lib1/\\1LB:lib2/' > " +
       q(dir_->file("two.hdr")) + " && samtools reheader " + q(dir_->file("two.hdr")) + " " + q(kEx + "sample.bam") +
       " > " + q(bam) + " && samtools index " + q(bam));
    // bgzip removes the file it compresses, so it works on a copy and the test data stays in
    // place.
    fs::copy_file(kData + "example_dbsnp.vcf", dir_->file("example_dbsnp.vcf"));
    sh("bgzip -f " + q(dir_->file("example_dbsnp.vcf")) + " && tabix -f -p vcf " + q(dir_->file("example_dbsnp.vcf.gz")));
    const std::string out = dir_->file("example");
    const Shell r = driver("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(bam) +
                           " --algo SequenceArtifactMetricsAlgo --dbsnp " + q(dir_->file("example_dbsnp.vcf.gz")) +
                           " " + q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* suffix : kSuffixes) {
        const std::string text = testutil::readFile(out + suffix);
        // The golden files hold no command line, so just the first line of the output is cut
        // before the comparison.
        EXPECT_EQ(text.substr(text.find('\n') + 1), testutil::readFile(kData + "example_k1" + suffix)) << suffix;
    }
}

} // namespace
