// CoverageMetrics through the driver executable, checked against samtools
// depth and bedtools coverage: per-locus depths, per-read-group depths, the
// statistics histograms and the interval sums; the same bytes at any thread
// count and shard size; option errors leave no table behind.
//
// Data: examples/sample.bam, and mixed.bam made from its chrA:1-30000 in a
// temporary folder: four read groups by the last digit of the read name (g0
// and g1 sample S1 with libraries libA and libB, g2 and g3 sample S2 with
// libB), every 37th record marked duplicate, every 53rd secondary and every
// 61st QC-failed. (The driver refuses input read groups without SM, so the
// "null" key names are checked by the unit tests.)
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CoverageRunUtil.h"

using namespace covtest;

namespace {

// Runs the driver as a child process and compares the tables it writes with figures from samtools
// and bedtools, with golden files and with each other. The suite set-up builds one BAM and one BED
// file in a shared folder that the tests only read, while each test writes its outputs to a
// temporary folder of its own. A missing tool leaves the shared folder's name empty, and the
// per-test set-up turns that into a skip. Commands go through the shell, so paths are quoted
// before they are joined to a command line.
class CoverageRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning here leaves dir_ empty, which is the sign SetUp looks for. A skip raised here
        // would not say which test it belongs to.
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bedtools")) return;
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/pel_coverage_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        const std::string bam = q(kEx + "sample.bam");
        // The old @RG lines are dropped because every read group tag is rewritten below. The new
        // @RG lines are put in their place when the pieces are joined.
        sh("samtools view -H " + bam + " | grep -v '^@RG' > " + q(dir_ + "/h.sam"));
        testutil::writeFile(dir_ + "/rg.sam",
                            "@RG\tID:g0\tSM:S1\tLB:libA\tPL:ILLUMINA\n@RG\tID:g1\tSM:S1\tLB:libB\tPL:ILLUMINA\n"
                            "@RG\tID:g2\tSM:S2\tLB:libB\tPL:ILLUMINA\n@RG\tID:g3\tSM:S2\tLB:libB\tPL:ILLUMINA\n");
        // The group comes from the read name, so both mates of a pair land in the same one: a name
        // ending in 7 gives 7 % 4 = 3, hence g3. Optional SAM tags start at field 12. A flag bit
        // is added only where int(f / bit) % 2 shows it unset, since adding it twice would carry
        // into the next bit. The branches are exclusive, so record 1961 (37 * 53), if not yet a
        // duplicate, becomes a duplicate and not a secondary one.
        const std::string awk =
            "awk -F'\\t' -v OFS='\\t' '{n++; d = substr($1, length($1), 1) % 4;"
            " for (i = 12; i <= NF; i++) if ($i ~ /^RG:Z:/) $i = \"RG:Z:g\" d; f = $2;"
            " if (n % 37 == 0 && int(f / 1024) % 2 == 0) f += 1024;"
            " else if (n % 53 == 0 && int(f / 256) % 2 == 0) f += 256;"
            " else if (n % 61 == 0 && int(f / 512) % 2 == 0) f += 512; $2 = f; print}'";
        // The subshell emits header, new read groups and edited records as one SAM stream. The
        // records keep the coordinate order of the source BAM, so the result can be indexed
        // without sorting.
        sh("(cat " + q(dir_ + "/h.sam") + " " + q(dir_ + "/rg.sam") + "; samtools view " + bam + " chrA:1-30000 | " +
           awk + ") | samtools view -b -o " + q(mixed()) + " - && samtools index " + q(mixed()));
        // BED starts are 0-based and ends exclusive, so 999-5000 is chrA:1000-5000 in the tables,
        // 4001 bases. The three intervals hold 4001, 4001 and 6001 bases.
        testutil::writeFile(targets(), "chrA\t999\t5000\nchrA\t7999\t12000\nchrA\t19999\t26000\n");
    }
    static void TearDownTestSuite()
    {
        // The error code overload keeps a failed removal from throwing out of the tear-down.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        // The file check also covers a pipeline that ended without making the BAM.
        if (dir_.empty() || !fs::exists(mixed())) GTEST_SKIP() << "samtools or bedtools missing";
        ref = readFasta(kEx + "ref.fa");
    }

    // The path depends on dir_, so it means something only after the suite set-up has run.
    static std::string mixed() { return dir_ + "/mixed.bam"; }
    static std::string targets() { return dir_ + "/targets.bed"; }
    // Runs the algo; out is the output path. Expects success.
    void run(const std::string& driverArgs, const std::string& algoArgs, const std::string& out)
    {
        // The output path goes last, after the algo's own options. ASSERT_EQ returns from this
        // helper alone: the calling test records the failure and carries on with its next
        // statement.
        const Shell r = driver(driverArgs + " --algo CoverageMetrics " + algoArgs + " " + q(out));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    bool acgt(const std::string& locus) const
    {
        // The split is at the last colon, so a contig name may itself contain colons. Positions in
        // a locus are 1-based, hence the - 1 for the string index; an unknown contig makes at()
        // throw.
        const size_t colon = locus.rfind(':');
        const char c = ref.at(locus.substr(0, colon))[std::stoul(locus.substr(colon + 1)) - 1];
        return c == 'A' || c == 'C' || c == 'G' || c == 'T';
    }
    // Column col of the per-locus table equals samtools' depth at every
    // locus samtools lists whose reference base is A, C, G or T.
    void expectDepths(const std::map<std::string, std::vector<std::string>>& rows, size_t col,
                      const std::map<std::string, long>& expected, const std::string& what)
    {
        // The comparison runs from samtools to the table, so a table row that samtools does not
        // list goes unnoticed here. Loci with another reference letter are passed over because the
        // algo leaves out reference N by default.
        size_t checked = 0, wrong = 0;
        for (const auto& [locus, depth] : expected) {
            if (!acgt(locus)) continue;
            ++checked;
            auto it = rows.find(locus);
            if (it == rows.end() || std::stol(it->second.at(col)) != depth) {
                // Every mismatch is counted but only the first five are printed, so a systematic
                // difference does not flood the log.
                if (++wrong <= 5)
                    ADD_FAILURE() << what << " " << locus << ": samtools " << depth << ", ours "
                                  << (it == rows.end() ? "none" : it->second.at(col));
            }
        }
        // Guards against passing on nothing: a samtools command that failed would give an empty
        // listing and no mismatches.
        EXPECT_GT(checked, 1000u) << what;
        EXPECT_EQ(wrong, 0u) << what;
    }

    // Shared by all tests of the suite; empty means that the data could not be made.
    static std::string dir_;
    std::map<std::string, std::string> ref;
    testutil::TempDir tmp{"pel_cov_run"};
};

std::string CoverageRun::dir_;

TEST_F(CoverageRun, TotalDepthMatchesSamtoolsDepth)
{
    struct Case {
        std::string bam, algoArgs, samtoolsArgs;
    };
    // With -a samtools also lists positions of depth 0, so uncovered loci are compared too. Its -J
    // counts deletions, the counterpart of --include_del. The flags set in mixed.bam matter here,
    // as samtools depth skips duplicate, secondary and QC-failed records by default.
    const Case cases[] = {
        {kEx + "sample.bam", "", "-a"},
        {mixed(), "", "-a"},
        {mixed(), "--include_del", "-a -J"},
    };
    for (const Case& c : cases) {
        // Each case writes to the same path, so its rows have to be read before the next run
        // replaces them.
        const std::string out = tmp.file("t.cov");
        run("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(c.bam), c.algoArgs, out);
        const auto rows = locusRows(out);
        expectDepths(rows, 0, depthListing(sh("samtools depth " + c.samtoolsArgs + " " + q(c.bam)).out),
                     c.bam + " " + c.algoArgs);
    }
}

TEST_F(CoverageRun, ReadGroupDepthsMatchSamtoolsPerReadGroup)
{
    const std::string out = tmp.file("rg.cov");
    run("-t 3 -r " + q(kEx + "ref.fa") + " -i " + q(mixed()), "--partition readgroup", out);
    const std::vector<std::string> header = fields(lines(testutil::readFile(out)).at(0));
    // Fixes the column order that the loop below relies on; with another order it would compare
    // the wrong groups.
    ASSERT_EQ(header, (std::vector<std::string>{"Locus", "Total_Depth", "readgroup_Average_Depth", "S1_rg_g0_Depth",
                                                "S1_rg_g1_Depth", "S2_rg_g2_Depth", "S2_rg_g3_Depth"}));
    const auto rows = locusRows(out);
    for (int g = 0; g < 4; ++g) {
        const std::string cmd = "samtools view -u -r g" + std::to_string(g) + " " + q(mixed()) + " | samtools depth -a -";
        // locusRows removes the locus, so cell 0 is the total and cell 1 the average; the depth of
        // group g is in cell 2 + g.
        expectDepths(rows, static_cast<size_t>(2 + g), depthListing(sh(cmd).out), "read group g" + std::to_string(g));
    }
}

TEST_F(CoverageRun, StatisticsMatchBedtoolsAndIntervalSumsMatchSamtools)
{
    const std::string out = tmp.file("iv.cov");
    run("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(mixed()) + " --interval " + q(targets()), "--omit_base_output",
        out);
    // The statistics are per sample, so the read groups of one sample are pooled: S1 is g0 and g1,
    // S2 is g2 and g3.
    const std::map<std::string, std::string> keyGroups = {{"sample_S1", "g0\ng1\n"}, {"sample_S2", "g2\ng3\n"}};
    std::map<std::string, std::vector<std::string>> stats;
    for (const std::string& line : lines(testutil::readFile(out + ".sample_statistics"))) {
        std::vector<std::string> f = fields(line);
        stats[f[0]] = f;
    }
    // The header line and one row for each of the two samples.
    ASSERT_EQ(stats.size(), 3u);
    for (const auto& [key, groups] : keyGroups) {
        const std::string list = tmp.file(key + ".rg");
        testutil::writeFile(list, groups);
        const std::string filtered = tmp.file(key + ".bam");
        // 1796 is 4 + 256 + 512 + 1024: unmapped, secondary, QC-failed and duplicate. These are
        // the flags samtools depth drops by default, taken out here before bedtools sees the
        // reads.
        sh("samtools view -b -F 1796 -R " + q(list) + " -o " + q(filtered) + " " + q(mixed()));
        // One bin for each depth from 0 to 499, and a last one for 500 and above.
        std::vector<long> hist(501, 0);
        for (const std::string& line :
             lines(sh("bedtools coverage -hist -split -a " + q(targets()) + " -b " + q(filtered)).out)) {
            const std::vector<std::string> f = fields(line);
            // The "all" lines sum over the intervals, with the depth in the second field and the
            // number of bases in the third. The lines for single intervals would count the same
            // bases again.
            if (f[0] != "all") continue;
            // Deeper loci fold into the last bin, so a depth of 730 adds its bases to bin 500.
            hist[std::min<size_t>(std::stoul(f[1]), 500)] += std::stol(f[2]);
        }
        // The row name and 501 bins, which is why depth d is read from cell d + 1.
        ASSERT_EQ(stats[key].size(), 502u) << key;
        for (size_t d = 0; d <= 500; ++d) EXPECT_EQ(std::stol(stats[key][d + 1]), hist[d]) << key << " depth " << d;
    }

    // Interval sums of samtools depth over the BAM as the algo filters it.
    const std::map<std::string, long> depth =
        depthListing(sh("samtools depth -a -b " + q(targets()) + " " + q(mixed())).out);
    const std::vector<std::string> rows = lines(testutil::readFile(out + ".sample_interval_summary"));
    ASSERT_EQ(rows.size(), 4u);
    // The BED intervals as 1-based positions with both ends included.
    const uint32_t spans[3][2] = {{1000, 5000}, {8000, 12000}, {20000, 26000}};
    for (size_t i = 0; i < 3; ++i) {
        long total = 0;
        // at() throws on a position samtools did not list. The -a option gives every target
        // position a line, even at depth 0.
        for (uint32_t p = spans[i][0]; p <= spans[i][1]; ++p) total += depth.at("chrA:" + std::to_string(p));
        const std::vector<std::string> f = fields(rows[i + 1]);
        EXPECT_EQ(f[0], "chrA:" + std::to_string(spans[i][0]) + "-" + std::to_string(spans[i][1]));
        EXPECT_EQ(std::stol(f[1]), total);
        char mean[32];
        // Both ends belong to the interval, so its length is 5000 - 1000 + 1 = 4001. The tiny
        // addend lifts an exact tie: 0.125 alone would print as 0.12, with it as 0.13.
        std::snprintf(mean, sizeof mean, "%.2f", double(total) / (spans[i][1] - spans[i][0] + 1) + 1e-12);
        EXPECT_EQ(f[2], mean);
    }
}

TEST_F(CoverageRun, SameBytesAtAnyThreadCountAndShardSize)
{
    const std::string algo = "--partition readgroup --partition sample --print_base_counts --include_del "
                             "--count_type 2 --cov_thresh 5 --cov_thresh 25";
    const std::string base = "-r " + q(kEx + "ref.fa") + " -i " + q(mixed()) + " --interval " + q(targets());
    // The first variant, one thread and the default traversal, is the reference for the others.
    const std::vector<std::string> variants = {"-t 1", "-t 8", "-t 8 --traverse_param 1000000/1000",
                                               "-t 8 --traverse_param 10000/1000", "-t 8 --traverse_param 2000/500"};
    std::map<std::string, std::string> first;
    for (size_t v = 0; v < variants.size(); ++v) {
        // A folder for each variant, so that its listing holds the files of that run and no
        // others.
        const std::string dir = tmp.file('v' + std::to_string(v));
        fs::create_directories(dir);
        run(base + " " + variants[v], algo, dir + "/o.cov");
        std::map<std::string, std::string> files;
        for (const std::string& n : names(dir)) files[n] = testutil::readFile(dir + "/" + n);
        if (v == 0) {
            first = files;
            // One file plus six for each of the two partitions. The golden run has seven for each
            // partition because it is given a gene list.
            EXPECT_EQ(files.size(), 13u);
            // One row per interval however many shards cut it.
            EXPECT_EQ(lines(files["o.cov.sample_interval_summary"]).size(), 4u);
            // The header and one row for every target base, so the figure also relies on no target
            // base being left out as reference N.
            EXPECT_EQ(lines(files["o.cov"]).size(), 1u + 4001 + 4001 + 6001);
            continue;
        }
        ASSERT_EQ(files.size(), first.size()) << variants[v];
        // The texts are compared inside EXPECT_TRUE so that a difference prints the file name and
        // not two whole tables. A name absent from the first run yields an empty string through
        // operator[].
        for (const auto& [n, text] : files) EXPECT_TRUE(text == first[n]) << variants[v] << ": " << n << " differs";
    }
}

namespace {

// A table's rows split into cells (the header included).
std::vector<std::vector<std::string>> table(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines(testutil::readFile(path))) rows.push_back(fields(line));
    return rows;
}

// Every row (from the second cell) and every column (from the second row)
// of a cumulative table never increases.
void expectNonIncreasing(const std::vector<std::vector<std::string>>& t, const std::string& what)
{
    // Row 0 is the header and cell 0 the row name. Column 1 serves only as the left neighbour of
    // column 2 and is not compared down the rows; for the count tables the caller checks it
    // against the number of loci. All rows must be equally wide.
    for (size_t r = 1; r < t.size(); ++r)
        for (size_t c = 2; c < t[r].size(); ++c) {
            EXPECT_LE(std::stod(t[r][c]), std::stod(t[r][c - 1])) << what << " row " << r << " col " << c;
            if (r > 1) {
                EXPECT_LE(std::stod(t[r][c]), std::stod(t[r - 1][c])) << what << " row " << r << " col " << c;
            }
        }
}

} // namespace

// The tables of two partitions, three thresholds, a gene list with an
// interval that overlaps no transcript, in a linear and a log layout, against
// the files under golden/ (PEL_UPDATE_GOLDEN=1 rewrites them after a change
// that was checked by hand), and the sums every table must keep.
TEST_F(CoverageRun, TablesMatchGoldenFilesAndKeepTheirSums)
{
    const std::string golden = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/coverage/golden/";
    const std::string bed = tmp.file("targets4.bed");
    // The fourth interval, chrA:27000-29000, has 2001 bases and lies beyond every transcript in
    // the gene list.
    testutil::writeFile(bed, "chrA\t999\t5000\nchrA\t7999\t12000\nchrA\t19999\t26000\nchrA\t26999\t29000\n");
    const std::string genes = tmp.file("genes.txt");
    // The transcripts are placed to give each case one gene. Both GeneA transcripts lie in the
    // first interval, GeneB reaches from the second into the third, and GeneC is on chrB, where
    // there is no target.
    testutil::writeFile(genes,
                        "0\tNM_A1\tchrA\t+\t1400\t3600\t1500\t3500\t2\t1500,3000,\t1800,3500,\t0\tGeneA\tcmpl\tcmpl\t0,0,\n"
                        "0\tNM_A2\tchrA\t-\t3900\t4300\t4000\t4200\t1\t4000,\t4200,\t0\tGeneA\tcmpl\tcmpl\t0,\n"
                        "0\tNM_B1\tchrA\t+\t8900\t21600\t9000\t21500\t2\t9000,21000,\t9100,21500,\t0\tGeneB\tcmpl\tcmpl\t0,0,\n"
                        "0\tNM_C1\tchrB\t+\t100\t500\t100\t500\t1\t100,\t500,\t0\tGeneC\tcmpl\tcmpl\t0,\n");
    // The thresholds are deliberately out of order, and one partition is given as library,sample
    // although its files are named sample_library.
    const std::string common = "--omit_base_output --gene_list " + q(genes) +
                               " --partition sample --partition library,sample --cov_thresh 10 --cov_thresh 20 "
                               "--cov_thresh 1";
    const std::map<std::string, std::string> layouts = {
        {"linear", "--histogram_scale linear --histogram_low 0 --histogram_high 40 --histogram_bin_count 8"},
        {"log", "--histogram_low 1 --histogram_high 1000 --histogram_bin_count 20 "
                "--overlapping_transcript_count_multiple"},
    };
    // Only the presence of the variable counts, so setting it to 0 also rewrites the files.
    const bool update = std::getenv("PEL_UPDATE_GOLDEN") != nullptr;
    // The target bases add up to 16004, the figure that the statistics and cumulative counts must
    // reach.
    const int64_t loci = 4001 + 4001 + 6001 + 2001;
    for (const auto& [layout, args] : layouts) {
        const std::string dir = tmp.file(layout);
        fs::create_directories(dir);
        run("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(mixed()) + " --interval " + q(bed), common + " " + args,
            dir + "/cov");
        const std::set<std::string> made = names(dir);
        EXPECT_EQ(made.size(), 1u + 2 * 7) << layout;
        if (update) {
            fs::create_directories(golden + layout);
            // After an update the comparisons below match by construction, but the checks of sums
            // and order still apply. Files are only added or overwritten, so a golden file that is
            // no longer produced has to be deleted by hand or the name check fails.
            for (const std::string& n : made) fs::copy_file(dir + "/" + n, golden + layout + "/" + n,
                                                            fs::copy_options::overwrite_existing);
        }
        EXPECT_EQ(names(golden + layout), made) << layout;
        for (const std::string& n : made)
            EXPECT_TRUE(testutil::readFile(dir + "/" + n) == testutil::readFile(golden + layout + "/" + n))
                << layout << ": " << n << " differs from its golden file";

        for (const std::string part : {"sample", "sample_library"}) {
            const std::string p = dir + "/cov." + part + "_";
            for (const auto& row : table(p + "statistics")) {
                if (row[0] == "Source_of_reads") continue;
                int64_t sum = 0;
                for (size_t c = 1; c < row.size(); ++c) sum += std::stoll(row[c]);
                // Each target locus falls into exactly one depth bin per row, so no row may lose
                // or repeat one.
                EXPECT_EQ(sum, loci) << layout << " " << part << " " << row[0];
            }
            const auto counts = table(p + "cumulative_coverage_counts");
            expectNonIncreasing(counts, layout + " counts " + part);
            // The first column counts loci of depth 0 or more, which is all of them.
            for (size_t r = 1; r < counts.size(); ++r) EXPECT_EQ(std::stoll(counts[r][1]), loci);
            const auto proportions = table(p + "cumulative_coverage_proportions");
            for (size_t r = 1; r < proportions.size(); ++r) {
                EXPECT_EQ(proportions[r][1], "1.00") << layout << " " << part;
                // Only the order along a row is checked; unlike for the counts, nothing is
                // required between one row and the next.
                for (size_t c = 2; c < proportions[r].size(); ++c)
                    EXPECT_LE(std::stod(proportions[r][c]), std::stod(proportions[r][c - 1]));
            }
            const auto ivStats = table(p + "interval_statistics");
            expectNonIncreasing(ivStats, layout + " interval statistics " + part);
            // All four intervals are counted in the first cell.
            EXPECT_EQ(ivStats.at(1).at(1), "4");
            const auto summary = table(p + "summary");
            EXPECT_EQ(summary.back()[0], "Total");
            EXPECT_EQ(summary.back().size() + 3, summary[0].size()); // the short Total row
            const auto geneRows = table(p + "gene_summary");
            // The header, UNKNOWN, GeneA, GeneB and GeneC. A gene without any target still gets
            // its row.
            ASSERT_EQ(geneRows.size(), 5u);
            EXPECT_EQ(geneRows[1][0], "UNKNOWN");
            EXPECT_EQ(geneRows[4][0], "GeneC");
            EXPECT_EQ(geneRows[4][1], "0");
            EXPECT_EQ(geneRows[4][2], "0.00");
            // Cells 3 to 10 of the gene with no counted bases: its row is filled with fixed values
            // instead of being left blank.
            EXPECT_EQ(std::vector<std::string>(geneRows[4].begin() + 3, geneRows[4].begin() + 11),
                      (std::vector<std::string>{"0", "0.00", "1", "1", "1", "0.0", "0.0", "0.0"}));
        }
        // GeneA is met by two transcripts of the first interval: counted twice
        // only with overlapping_transcript_count_multiple.
        const auto iv = table(dir + "/cov.sample_interval_summary");
        const auto geneRows = table(dir + "/cov.sample_gene_summary");
        const int64_t first = std::stoll(iv[1][1]);
        // Only the log layout passes the multiple-count option, so there the first interval's
        // total enters GeneA once for each of its two transcripts.
        EXPECT_EQ(std::stoll(geneRows[2][1]), layout == "log" ? 2 * first : first);
        EXPECT_EQ(std::stoll(geneRows[1][1]), std::stoll(iv[4][1])); // UNKNOWN: the last interval
        // GeneB overlaps two intervals and takes the full total of both, not just the part under
        // its exons.
        EXPECT_EQ(std::stoll(geneRows[3][1]), std::stoll(iv[2][1]) + std::stoll(iv[3][1]));
    }
}

// The failures that stop a run before anything is counted: a message, a
// non-zero exit, no table, and an earlier output left as it was.
TEST_F(CoverageRun, SetUpFailuresLeaveNoTable)
{
    const std::string dir = tmp.file("err");
    fs::create_directories(dir);
    const std::string out = dir + "/o.cov";
    // The earlier output shows whether a failed run truncates or replaces the file it was going to
    // write.
    testutil::writeFile(out, "earlier\n");
    // This string hides the fixture's ref, the map of sequences, for the rest of the test.
    const std::string ref = " -r " + q(kEx + "ref.fa");
    const std::string in = " -i " + q(mixed());
    struct Case {
        std::string driverArgs, algoArgs, message;
    };
    // The message is looked for anywhere in standard error, so a case may give just the part that
    // identifies the failure. The cases cover bad options, files that cannot be loaded, missing
    // inputs and a traversal mode the algo does not accept.
    const Case cases[] = {
        {ref + in, "--bogus", "CoverageMetrics: unknown option"},
        {ref + in, "--partition readgroup,sample",
         "CoverageMetrics: unsupported partition readgroup,sample, readgroup cannot combine with the others"},
        {ref + in, "--partition sample,,library", "CoverageMetrics: unknown partition sample,,library"},
        {ref + in, "--histogram_scale cubic", "CoverageMetrics: unknown histogram_scale cubic"},
        {ref + in, "--histogram_bin_count 0", "CoverageMetrics: invalid histogram_bin_count 0"},
        {ref + in, "--histogram_low 10 --histogram_high 5", "CoverageMetrics: invalid histogram_high 5"},
        {ref + in, "--min_map_qual 2x", "CoverageMetrics: invalid min_map_qual 2x"},
        {ref + in, "--gene_list " + q(dir + "/absent.txt"), "CoverageMetrics: failed to load " + dir + "/absent.txt"},
        {ref + in, "--read_flag_mask drop=nosuch", "read_flag_mask"},
        {"", "", "CoverageMetrics: Missing reference and bam input"},
        {ref, "", "CoverageMetrics: Missing bam input"},
        {in, "", "CoverageMetrics: Missing reference"},
        {ref + " -i " + q(dir + "/absent.bam"), "", "absent.bam"},
        {ref + in + " --shard chrA:1-1000", "", "Algo CoverageMetrics does not support sharded traversal mode"},
    };
    for (const Case& c : cases) {
        const Shell r = driver(c.driverArgs + " --algo CoverageMetrics " + c.algoArgs + " " + q(out));
        EXPECT_NE(r.status, 0) << c.algoArgs;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.algoArgs << ": " << r.out;
        // The listing would also reveal a summary table or a temporary file left beside the
        // output.
        EXPECT_EQ(names(dir), std::set<std::string>{"o.cov"}) << c.algoArgs;
        EXPECT_EQ(testutil::readFile(out), "earlier\n");
    }
    // Output path errors: no output, two outputs, a folder that is not there.
    Shell r = driver(ref + in + " --algo CoverageMetrics");
    EXPECT_NE(r.out.find("CoverageMetrics: missing output file"), std::string::npos) << r.out;
    r = driver(ref + in + " --algo CoverageMetrics a.cov b.cov");
    EXPECT_NE(r.out.find("CoverageMetrics: extra argument after output"), std::string::npos) << r.out;
    r = driver(ref + in + " --algo CoverageMetrics " + q(dir + "/none/o.cov"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("CoverageMetrics: cannot open file " + dir + "/none/o.cov"), std::string::npos) << r.out;
    EXPECT_EQ(names(dir), std::set<std::string>{"o.cov"});
}

// A disk that fills up while the per-locus table or the summary tables are
// written: the run fails, names the file, and leaves the earlier output and
// nothing else. Needs to mount a tmpfs (root).
TEST_F(CoverageRun, FullDiskFailsTheRunAndLeavesNoTable)
{
    struct Case {
        std::string algoArgs;
        uint64_t free;
    };
    // With 1 MiB free the per-locus table can start and then runs out of space. The summary tables
    // are far smaller, so their case leaves no room at all.
    const Case cases[] = {{"", 1 << 20}, {"--omit_base_output", 0}};
    for (const Case& c : cases) {
        // Both cases use the same mount point, which the unmount at the end of each pass makes
        // free again.
        const std::string mnt = tmp.file("disk");
        fs::create_directories(mnt);
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        // Written before the disk is filled, so that the earlier output already has its space.
        const std::string out = mnt + "/o.cov";
        testutil::writeFile(out, "earlier\n");
        struct statvfs vfs;
        ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
        const uint64_t page = vfs.f_frsize, freeBytes = uint64_t(vfs.f_bavail) * page;
        // Rounds up to whole pages, the unit in which the tmpfs hands out space. With 4096-byte
        // pages 1 MiB stays 1048576 and 0 stays 0, so the filler then takes everything.
        const uint64_t keep = (c.free + page - 1) / page * page;
        testutil::writeFile(mnt + "/filler", std::string(freeBytes - keep, 'x'));
        const Shell r = driver("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(kEx + "sample.bam") +
                               " --algo CoverageMetrics " + c.algoArgs + " " + q(out));
        EXPECT_NE(r.status, 0) << c.algoArgs;
        // Output may be buffered, so the lack of space can show up at a write or only when the
        // file is closed. Either message is accepted.
        EXPECT_TRUE(r.out.find("Failed to write to file") != std::string::npos ||
                    r.out.find("Failed to close file") != std::string::npos)
            << r.out;
        // The filler is the test's own file; any other name would be a partial table left behind.
        EXPECT_EQ(names(mnt), (std::set<std::string>{"filler", "o.cov"})) << c.algoArgs;
        EXPECT_EQ(testutil::readFile(out), "earlier\n");
        ::umount2(mnt.c_str(), MNT_DETACH);
    }
}

} // namespace
