// VariantEvaluator through the driver on small VCFs over the example
// reference: record pairing per position and track, the report's layout,
// the same report at any thread count and window size, track order, and
// the inputs it must refuse without leaving a report.
#include <gtest/gtest.h>

#include "eval_run_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace evalrun;

// Any failure of stat reads as absent, and any file type counts as present. The device /dev/full
// therefore passes in one test, and a plain file literally named "-" would be noticed in another.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The report of a run that must succeed.
// driverOptions go before the algo's group.
std::map<std::string, Table> evaluate(const std::string& args, const std::string& report,
                                      const std::string& driverOptions = "")
{
    // The order is fixed: driver options, reference, the algo with its own options, then the
    // report path as the last argument. Callers pass everything for the algo except the report in
    // args.
    const Shell r =
        driver(driverOptions + " -r " + q(kRef) + " --algo VariantEvaluator " + args + " " + q(report));
    // The function returns a value, so an ASSERT macro, which needs a void function, cannot be
    // used here. After a failed run it goes on to read and parse whatever is at the report path;
    // the logged driver output tells why.
    EXPECT_EQ(r.status, 0) << r.out;
    return parseReport(testutil::readFile(report));
}

// Runs each small eval and comp pair through the whole driver under three window settings and
// looks up chosen cells. The expected values are the same for the three settings, so a count that
// shifts with window boundaries fails here.
TEST(VariantEvaluatorRun, PairingPerPositionAndTrack)
{
    struct Case {
        const char* what;
        std::vector<std::string> eval, comp;
        // (table, column, novelty, expected) in the stratum of comp and eval
        std::vector<std::tuple<std::string, std::string, std::string, std::string>> want;
    };
    // The third case shows how the cells tell which comp record was paired. A>T at 100 is a SNP
    // too and would do for A>G, but the equal A>G after it takes its place. A>G is a transition
    // and A>T a transversion, so nTiInComp is 1 and nTvInComp 0. nComp stays 1, so the displaced
    // record is not counted again as unpaired.
    const Case cases[] = {
        {"a SNP and a deletion at one POS do not pair",
         {"chrA 100 . A G 50 PASS . GT 0/1"},
         {"chrA 100 . AC A 50 PASS . GT 0/1"},
         {{"CompOverlap", "nEvalVariants", "all", "1"},
          {"CompOverlap", "nVariantsAtComp", "all", "0"},
          {"ValidationReport", "nComp", "all", "1"},
          {"ValidationReport", "CompPolyEvalNoCall", "all", "1"}}},
        {"no ALT pairs with the first comp record, whatever its type",
         {"chrA 100 . A . 50 PASS . GT 0/0"},
         {"chrA 100 . AC A 50 PASS . GT 0/1", "chrA 100 . A G 50 PASS . GT 0/1"},
         {{"CompOverlap", "nVariantsAtComp", "all", "1"},
          {"CompOverlap", "nConcordant", "all", "0"},
          // The second comp record counts as paired, not as unpaired.
          {"ValidationReport", "nComp", "all", "1"},
          {"ValidationReport", "CompPolyEvalNoCall", "all", "1"}}},
        {"an equal record replaces an earlier compatible one",
         {"chrA 100 . A G 50 PASS . GT 0/1"},
         {"chrA 100 . A T 50 PASS . GT 0/1", "chrA 100 . A G 50 PASS . GT 0/1"},
         {{"CompOverlap", "nConcordant", "all", "1"},
          {"TiTvVariantEvaluator", "nTiInComp", "all", "1"},
          {"TiTvVariantEvaluator", "nTvInComp", "all", "0"},
          {"ValidationReport", "nComp", "all", "1"},
          {"ValidationReport", "TP", "all", "1"}}},
        {"records at different positions never pair",
         {"chrA 100 . ACGT A 50 PASS . GT 0/1"},
         {"chrA 101 . C G 50 PASS . GT 0/1"},
         {{"CompOverlap", "nVariantsAtComp", "all", "0"},
          {"ValidationReport", "FN", "all", "1"},
          {"ValidationReport", "CompPolyEvalNoCall", "all", "1"}}},
        {"a deletion is counted in the window of its POS only",
         {"chrA 999 . ACGTACGT A 50 PASS . GT 0/1", "chrA 1001 . C T 50 PASS . GT 0/1"},
         {"chrA 1001 . C T 50 PASS . GT 0/1"},
         {{"CompOverlap", "nEvalVariants", "all", "2"},
          {"CountVariants", "nDeletions", "all", "1"},
          {"CompOverlap", "nConcordant", "all", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir("pel_eval");
        const std::string e = vcf(dir, "e.vcf", c.eval), k = vcf(dir, "c.vcf", c.comp);
        // The last case depends on these settings. The deletion at 999 has eight REF bases and
        // covers 999 to 1006, so a boundary after 1000 falls inside it and the SNP at 1001 lies
        // beyond. The expected nDeletions of 1 fails if both windows count the deletion.
        for (const char* windows : {"", "--traverse_param 10000/1000", "--traverse_param 2000/500"}) {
            const std::string report = dir.file("r.txt");
            const auto tables = evaluate("--eval " + q(e) + " --comp " + q(k), report, windows);
            for (const auto& [table, column, novelty, value] : c.want) {
                // Stops the test with the table's name before at() below could throw for a missing
                // key.
                ASSERT_TRUE(tables.count(table)) << table;
                EXPECT_EQ(tables.at(table).at(column, novelty), value) << windows << " " << table << " " << column;
            }
        }
    }
}

// The eval SNPs at 100 and 200 meet two comp tracks. The truth track holds the one at 100, the
// dbSNP track the one at 200, and a partner found in one track must not change the counts of the
// other.
TEST(VariantEvaluatorRun, EachCompTrackPairsOnItsOwn)
{
    testutil::TempDir dir("pel_eval");
    const std::string e = vcf(dir, "e.vcf", {"chrA 100 . A G 50 PASS . GT 0/1", "chrA 200 . C T 50 PASS . GT 1/1"});
    const std::string truth = vcf(dir, "t.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string db = vcf(dir, "db.vcf", {"chrA 100 . AT A 50 PASS .", "chrA 200 . C T 50 PASS .",
                                               "chrA 300 . G A 50 PASS ."});
    // The same file serves as --dbsnp and --known. The first makes it a comparison track, the
    // second makes pairs with that track count as known. The truth file is not given as known, so
    // its pairs are novel.
    const auto t = evaluate("--eval " + q(e) + " --comp " + q(truth) + " --dbsnp " + q(db) + " --known " + q(db),
                            dir.file("r.txt"));
    const Table& overlap = t.at("CompOverlap");
    // Against the truth: one of two at comp, none known (truth is no known file).
    EXPECT_EQ(overlap.at("nEvalVariants", "all", "comp"), "2");
    EXPECT_EQ(overlap.at("nVariantsAtComp", "all", "comp"), "1");
    // The expected cell is an empty string, not "0": the known stratum of the truth track counted
    // nothing and has no value to look up.
    EXPECT_EQ(overlap.at("nVariantsAtComp", "known", "comp"), "");
    // Against dbSNP: the SNP at 100 meets only a deletion there.
    EXPECT_EQ(overlap.at("nEvalVariants", "all", "dbsnp"), "2");
    EXPECT_EQ(overlap.at("nVariantsAtComp", "all", "dbsnp"), "1");
    // Known and novel split the two eval records: C>T at 200 pairs with a record of the known
    // track, while A>G at 100 finds no partner there and is novel.
    EXPECT_EQ(overlap.at("nEvalVariants", "known", "dbsnp"), "1");
    EXPECT_EQ(overlap.at("nEvalVariants", "novel", "dbsnp"), "1");
    // The unpaired dbSNP records (the deletion, the SNP at 300) are novel.
    const Table& validation = t.at("ValidationReport");
    EXPECT_EQ(validation.at("nComp", "novel", "dbsnp"), "2");
    EXPECT_EQ(validation.at("nComp", "known", "dbsnp"), "1");
    // The all stratum is the sum of the other two: two novel comp records and one known make 3.
    EXPECT_EQ(validation.at("nComp", "all", "dbsnp"), "3");
}

// The inputs mix a SNP, an insertion, a record with a failed filter and a deletion on a second
// contig, plus one comp record at chrB 500 that no eval record meets. That puts varied values into
// the tables compared.
TEST(VariantEvaluatorRun, ReportLayoutMatchesGolden)
{
    testutil::TempDir dir("pel_eval");
    const std::string e = vcf(dir, "e.vcf",
                              {"chrA 100 . A G 50 PASS DP=9 GT 0/1", "chrA 150 . C CA 50 PASS . GT 1/1",
                               "chrA 300 . G T 50 LowQual . GT 0/1", "chrB 20 . TTG T 50 PASS . GT 0/1"});
    const std::string k = vcf(dir, "c.vcf", {"chrA 100 . A G 50 PASS . GT 0/1", "chrB 20 . TTG T 50 PASS . GT 0/1",
                                             "chrB 500 . A C 50 PASS . GT 1/1"});
    const std::string report = dir.file("r.txt");
    // The parsed tables are dropped; the call is made for its status check and for the file it
    // writes.
    evaluate("--eval " + q(e) + " --comp " + q(k), report);
    const std::string golden = std::string(PEL_SOURCE_DIR) + "/tests/algo/vqsr/eval/data/one_comp_one_eval.txt";
    // The comparison is byte for byte, so a change in spacing, column order, number format or
    // table order needs a new golden file.
    EXPECT_EQ(testutil::readFile(report), testutil::readFile(golden));
}

TEST(VariantEvaluatorRun, WithoutCompTrackTablesAreEmptyAndAWarningSaysWhy)
{
    testutil::TempDir dir("pel_eval");
    const std::string e = vcf(dir, "e.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string report = dir.file("r.txt");
    // The driver is called directly because the warning is looked for in its output, which
    // evaluate() does not return.
    const Shell r = driver("-r " + q(kRef) + " --algo VariantEvaluator --eval " + q(e) + " " + q(report));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: VariantEvaluator: no comparison track"), std::string::npos) << r.out;
    const auto tables = parseReport(testutil::readFile(report));
    ASSERT_EQ(tables.size(), 8u);
    // With no comp track that axis has no state, so no stratum is enumerated. The eight tables
    // must still be printed, with no rows and a row count of 0 in the format line.
    for (const auto& [name, t] : tables) {
        EXPECT_TRUE(t.rows.empty()) << name;
        EXPECT_NE(t.format.find(":0:"), std::string::npos) << t.format;
    }
}

TEST(VariantEvaluatorRun, SameReportAtAnyThreadCountAndWindowSize)
{
    testutil::TempDir dir("pel_eval");
    // Comp: every other planted variant plus a few decoys.
    const std::string comp = dir.file("comp.vcf");
    const std::string truth = q(kEx + "truth.vcf.gz");
    // Builds the comp file: header lines first and outside the sort, then records 1, 3, 5 and so
    // on (NR % 2 is true for odd numbers) and one added A>G at chrA 5000. The sort by contig and
    // numeric position puts the added record in its place, as tabix needs sorted input.
    ASSERT_EQ(sh("(zcat " + truth + " | grep '^#'; (zcat " + truth + " | grep -v '^#' | awk 'NR % 2';" +
                 " printf 'chrA\\t5000\\t.\\tA\\tG\\t50\\tPASS\\t.\\tGT\\t0/1\\n') | sort -k1,1 -k2,2n)" +
                 " | bgzip > " + q(comp + ".gz") + " && tabix -p vcf " + q(comp + ".gz"))
                  .status,
              0);
    const std::string args = "--eval " + q(kEx + "truth.vcf.gz") + " --comp " + q(comp + ".gz") + " --dbsnp " +
                             q(comp + ".gz") + " --known " + q(comp + ".gz");
    std::string first;
    for (const char* run : {"-t 1", "-t 8", "-t 8 --traverse_param 1000000/1000", "-t 8 --traverse_param 10000/1000",
                            "-t 3 --traverse_param 2000/500"}) {
        const std::string report = dir.file("r.txt");
        const Shell r = driver(std::string(run) + " -r " + q(kRef) + " --algo VariantEvaluator " + args + " " +
                               q(report));
        // The runs share one report path. The test must stop on a failed run, or the report of the
        // run before could be read again and compare equal.
        ASSERT_EQ(r.status, 0) << run << ": " << r.out;
        const std::string text = testutil::readFile(report);
        // An empty string marks the first run, whose text becomes the reference for the four
        // others.
        if (first.empty()) {
            first = text;
            const auto tables = parseReport(text);
            // Fixed totals are checked once, on the reference text. Without them, five runs that
            // agree on the same wrong counts would pass.
            EXPECT_EQ(tables.at("CountVariants").at("nCalledLoci", "all", "comp"), "37");
            EXPECT_EQ(tables.at("CountVariants").at("nProcessedLoci", "all", "comp"), "300000");
        } else {
            EXPECT_EQ(text, first) << run;
        }
    }
}

// Both argument lists define the same five tracks, with --name set before each file. In neither
// list do the eval names come in sorted order, so a report that followed the options would fail.
TEST(VariantEvaluatorRun, TracksInNameOrderWhateverTheOptionOrder)
{
    testutil::TempDir dir("pel_eval");
    const std::string a = vcf(dir, "a.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string b = vcf(dir, "b.vcf", {"chrA 100 . A G 50 PASS . GT 0/1", "chrA 200 . C T 50 PASS . GT 0/1"});
    const std::string c = vcf(dir, "c.vcf", {"chrA 200 . C A 50 PASS . GT 1/1"});
    const std::string t1 = vcf(dir, "t1.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string t2 = vcf(dir, "t2.vcf", {"chrA 200 . C T 50 PASS . GT 0/1"});
    const std::vector<std::string> orders = {
        "--name zeta --eval " + q(a) + " --name alpha --eval " + q(b) + " --name mid --eval " + q(c) +
            " --name truth2 --comp " + q(t2) + " --name truth1 --comp " + q(t1),
        "--name truth1 --comp " + q(t1) + " --name mid --eval " + q(c) + " --name truth2 --comp " + q(t2) +
            " --name alpha --eval " + q(b) + " --name zeta --eval " + q(a),
    };
    std::string first;
    for (const std::string& args : orders) {
        const std::string report = dir.file("r.txt");
        const auto tables = evaluate(args, report);
        const std::string text = testutil::readFile(report);
        if (first.empty()) {
            first = text;
            // Comp tracks outermost, eval tracks inside, each in name order.
            const Table& overlap = tables.at("CompOverlap");
            std::vector<std::string> order;
            // Keeping the "all" novelty rows leaves one row per comp and eval pair, here 2 x 3 =
            // 6.
            for (const auto& row : overlap.rows)
                if (row[4] == "all") order.push_back(row[1] + "/" + row[2]);
            EXPECT_EQ(order, (std::vector<std::string>{"truth1/alpha", "truth1/mid", "truth1/zeta", "truth2/alpha",
                                                       "truth2/mid", "truth2/zeta"}));
            // truth2 has C>T at 200. The alpha track has the same record and is concordant; mid
            // has C>A there, which pairs as a SNP at the same position but does not agree on the
            // allele.
            EXPECT_EQ(overlap.at("nConcordant", "all", "truth2", "alpha"), "1");
            EXPECT_EQ(overlap.at("nVariantsAtComp", "all", "truth2", "mid"), "1");
            EXPECT_EQ(overlap.at("nConcordant", "all", "truth2", "mid"), "0");
        } else {
            EXPECT_EQ(text, first);
        }
    }
}

// Neither --comp has a --name, so both files take the same default name and a single row remains.
// The eval SNP is at 100; the first file would give 1 at comp, the second, with its record at 300,
// gives 0.
TEST(VariantEvaluatorRun, RepeatedNamesReplaceTheTrack)
{
    testutil::TempDir dir("pel_eval");
    const std::string e = vcf(dir, "e.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string first = vcf(dir, "first.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string second = vcf(dir, "second.vcf", {"chrA 300 . A G 50 PASS . GT 0/1"});
    const auto t = evaluate("--comp " + q(first) + " --comp " + q(second) + " --eval " + q(e), dir.file("r.txt"));
    const Table& overlap = t.at("CompOverlap");
    EXPECT_EQ(overlap.select("", "", "all").size(), 1u);
    EXPECT_EQ(overlap.at("nVariantsAtComp", "all", "comp"), "0"); // the last file wins
}

TEST(VariantEvaluatorRun, BadInputsStopWithoutReport)
{
    testutil::TempDir dir("pel_eval");
    const std::string e = vcf(dir, "e.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string k = vcf(dir, "c.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string alien = vcf(dir, "alien.vcf", {"chrZ 100 . A G 50 PASS . GT 0/1"},
                                  "##contig=<ID=chrZ,length=5000>\n");
    const std::string noIndex = dir.file("noindex.vcf.gz");
    // Copies the file alone under a new name, so no index lies beside the copy.
    std::filesystem::copy_file(e, noIndex);
    const std::string report = dir.file("r.txt");
    const std::string algo = "-r " + q(kRef) + " --algo VariantEvaluator ";
    struct Case {
        std::string args;
        std::string message;
    };
    // Each entry pairs a full argument list with a piece of the message it must give. The last one
    // leaves out -r, which is why the common prefix is not used there.
    const Case cases[] = {
        {algo + "--comp " + q(k) + " " + q(report), "VariantEvaluator: no evaluation track"},
        {algo + "--eval " + q(e), "VariantEvaluator: missing output file"},
        {algo + "--eval " + q(e) + " " + q(report) + " " + q(dir.file("r2.txt")),
         "VariantEvaluator: extra argument after output"},
        {algo + "--bogus 1 --eval " + q(e) + " " + q(report), "VariantEvaluator: unknown option"},
        {algo + "--eval " + q(e) + " --comp " + q(alien) + " " + q(report),
         "VariantEvaluator: Contigs in vcf " + alien + " are not compatible with reference"},
        {algo + "--eval " + q(noIndex) + " " + q(report), "Failed to load index for " + noIndex},
        {algo + "--eval " + q(e) + " " + q(dir.file("missing/r.txt")), "VariantEvaluator: failed to open output file"},
        {"--algo VariantEvaluator --eval " + q(e) + " " + q(report), "VariantEvaluator: Missing reference"},
    };
    for (const Case& c : cases) {
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        // The cases share one report path and nothing removes it between them, so a report left by
        // one case also fails those after it.
        EXPECT_FALSE(exists(report)) << c.args;
        // Looks for leftover temporary files; ls needs -A to list names that start with a dot.
        // With no match grep prints 0 but exits with 1, which "|| true" absorbs.
        EXPECT_EQ(sh("ls -A " + q(dir.path()) + " | grep -c '^\\.tmp' || true").out, "0\n") << c.args;
    }
    // An input named as the report is refused and left as it was.
    const std::string before = testutil::readFile(e);
    const Shell self = driver(algo + "--eval " + q(e) + " " + q(e));
    EXPECT_NE(self.status, 0);
    EXPECT_NE(self.out.find("choose another output name"), std::string::npos) << self.out;
    EXPECT_EQ(testutil::readFile(e), before);
    // dbSNP and known files may hold contigs the reference lacks.
    const Shell ok = driver(algo + "--eval " + q(e) + " --dbsnp " + q(alien) + " " + q(report));
    // This run writes the report, so it has to come after the loop that requires the report to be
    // absent. The same file was refused there as --comp.
    EXPECT_EQ(ok.status, 0) << ok.out;
}

TEST(VariantEvaluatorRun, FailedRunKeepsTheEarlierReport)
{
    testutil::TempDir dir("pel_eval");
    // The bad record follows a good one and lies on another contig, so the run has valid input
    // before it fails.
    const std::string k = vcf(dir, "c.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    // A record whose POS is no number stops the run once it is read.
    const std::string bad = vcf(dir, "bad.vcf", {"chrA 100 . A G 50 PASS . GT 0/1", "chrB 2x0 . A G 50 PASS . GT 0/1"});
    const std::string report = dir.file("r.txt");
    testutil::writeFile(report, "earlier report\n");
    const Shell r =
        driver("-r " + q(kRef) + " --algo VariantEvaluator --eval " + q(bad) + " --comp " + q(k) + " " + q(report));
    EXPECT_NE(r.status, 0) << r.out;
    // The old text must survive whole: a run that truncated or partly overwrote the report before
    // failing would be caught here.
    EXPECT_EQ(testutil::readFile(report), "earlier report\n");
    EXPECT_EQ(sh("ls -A " + q(dir.path()) + " | grep -c '^\\.tmp' || true").out, "0\n");
}

TEST(VariantEvaluatorRun, ReportOnStandardOutput)
{
    testutil::TempDir dir("pel_eval");
    const std::string e = vcf(dir, "e.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string k = vcf(dir, "c.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string args = "-r " + q(kRef) + " --algo VariantEvaluator --eval " + q(e) + " --comp " + q(k);
    evaluate("--eval " + q(e) + " --comp " + q(k), dir.file("r.txt"));
    int status = -1;
    // The cd makes a file wrongly created under the name "-" land in the temporary directory,
    // where the last check looks. Paths in the command must therefore not be relative to the
    // starting directory. Standard error is dropped so that the captured text is the report alone,
    // ready to compare with the one written to a file.
    const std::string out = testutil::run("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH + " " + args +
                                              " - 2>/dev/null",
                                          &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, testutil::readFile(dir.file("r.txt")));
    EXPECT_FALSE(exists(dir.file("-")));
}

TEST(VariantEvaluatorRun, AFailedWriteFailsTheRun)
{
    // On Linux each write to this device fails with "No space left on device". Systems without it
    // skip the test.
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testutil::TempDir dir("pel_eval");
    const std::string e = vcf(dir, "e.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const std::string k = vcf(dir, "c.vcf", {"chrA 100 . A G 50 PASS . GT 0/1"});
    const Shell r = driver("-r " + q(kRef) + " --algo VariantEvaluator --eval " + q(e) + " --comp " + q(k) +
                           " /dev/full");
    EXPECT_NE(r.status, 0);
    // The error is expected at close: a report held in a buffer reaches the device only when
    // flushed, so the result of closing must be checked too.
    EXPECT_NE(r.out.find("VariantEvaluator: Failed to close file /dev/full: No space left on device"),
              std::string::npos)
        << r.out;
}

// The general list must not name the algo, yet asking for it by name must print its usage line and
// option texts. Both commands merge standard error, so the stream used does not matter.
TEST(VariantEvaluatorRun, HiddenFromTheAlgoListButHelped)
{
    const Shell list = sh(std::string(PEL_DRIVER_PATH) + " --help algo 2>&1");
    EXPECT_EQ(list.out.find("VariantEvaluator"), std::string::npos) << list.out;
    const Shell help = sh(std::string(PEL_DRIVER_PATH) + " --help algo VariantEvaluator 2>&1");
    EXPECT_NE(help.out.find("--algo VariantEvaluator [algo_options] --eval eval.vcf report.txt"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("Track name for the next comp or eval file"), std::string::npos) << help.out;
}

} // namespace
