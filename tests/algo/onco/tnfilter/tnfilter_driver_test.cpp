// TNfilter through the driver, on a small hand-made call set: two contigs
// of 3000 bases, records of every outcome (passing, weak, low base quality,
// clustered, two-ALT FAIL, long indels, a symbolic ALT, records on window
// edges), made with bgzip and tabix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TestPaths.h"
#include "TestUtil.h"
#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/OrientationContexts.h"

namespace {

using ::testing::HasSubstr;

// The model-based filters whose annotations this set does not carry
// (RichSet and OrientationSet below run them); the golden files are of runs
// without them.
const char* kStandIns = "--disable_filter haplotype,slippage,n_ratio,panel_of_normals,normal_artifact,germline,"
                        "orientation,strand_bias";

// A linear congruential generator, so that the reference is the same on every machine and the
// golden files can rely on it. Seed 7 first becomes 7 * 1103515245 + 12345 = 3429651764 modulo
// 2^32; its upper half is 52332, whose lowest two bits are 0, so c1 starts with A. Changing a
// constant or a seed changes each set built from it.
std::string bases(size_t n, uint32_t seed)
{
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 and 17 are taken because the lowest bits of such a generator repeat after a few
        // steps.
        c = kBases[(seed >> 16) & 3];
    }
    return s;
}

// Ends with a newline so that records can be appended directly. The two contig lines are replaced
// as one piece by the test with the 2 Mb contig, so their text must stay in step with it.
const char* kHeader = "##fileformat=VCFv4.2\n"
                      "##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
                      "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
                      "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"tumour log odds\">\n"
                      "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"population AF\">\n"
                      "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"median base quality\">\n"
                      "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"median mapping quality\">\n"
                      "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"events\">\n"
                      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"genotype\">\n"
                      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"depths\">\n"
                      "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"fractions\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// Builds a complete input in its own temporary folder: reference with index, compressed calls with
// index, and a statistics file. Each test makes its own set, so tests may overwrite or remove
// files freely. dir is declared first, so it exists before anything is written and is cleaned up
// last.
struct CallSet {
    testutil::TempDir dir{"pel_tnfilter_run"};
    std::string c1 = bases(3000, 7), c2 = bases(3000, 11);

    CallSet()
    {
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + c1 + "\n>c2\n" + c2 + "\n");
        std::string body;
        // One generator runs through both contigs, so each draw depends on all those before it. An
        // extra call to rnd, or a changed order, shifts the later records and with them the golden
        // files.
        uint32_t seed = 99;
        auto rnd = [&](int n) {
            seed = seed * 1103515245u + 12345u;
            return static_cast<int>((seed >> 16) % static_cast<uint32_t>(n));
        };
        for (const auto* contig : {&c1, &c2}) {
            const std::string name = contig == &c1 ? "c1" : "c2";
            std::vector<int> positions;
            // Steps of 23 to 52 bases, starting at POS 37 and ending before 2950, which leaves
            // room for the 15-base deletions before the contig's end at 3000.
            for (int p = 37; p < 2950; p += 23 + rnd(30)) positions.push_back(p);
            // Window edges (1-based POS 1000 and 1001) and a deletion from
            // before a window into it.
            for (int p : {995, 1000, 1001, 2000}) positions.push_back(p);
            // tabix needs positions in order, and a random step may land on one of the added
            // positions, so the list is sorted and then freed of repeats.
            std::sort(positions.begin(), positions.end());
            positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
            for (size_t i = 0; i < positions.size(); ++i) {
                const int pos = positions[i];
                // POS is 1-based and the string 0-based, hence pos - 1. REF is taken from the
                // reference so that the two agree.
                const char r = (*contig)[static_cast<size_t>(pos - 1)];
                const char a = r == 'A' ? 'C' : 'A';
                std::string ref(1, r), alt(1, a);
                // Position 995 is forced to be the deletion: its 15 bases cover 995 to 1009 and so
                // reach across the edge at 1000. The others take their kind in turn; kinds 0 and 8
                // fall to the default and stay ordinary good calls.
                const int kind = pos == 995 ? 6 : static_cast<int>(i % 9);
                // Depth is 50 to 79 and the ALT share two to five tenths of it, rounded down:
                // depth 57 with 3 tenths gives 17 reads. The initialisers run from left to right,
                // so depth is drawn before the share.
                int depth = 50 + rnd(30), alt1 = depth * (2 + rnd(4)) / 10, alt2 = 0;
                double tlod = alt1 * 1.3;
                std::string mbq = "30,30", mmq = "60,60", ecnt = "1", popaf = "6.00";
                switch (kind) {
                case 1: alt1 = 1 + rnd(2); tlod = 2.5; break;          // weak
                case 2: mbq = "30,12"; break;                          // low base quality
                case 3: ecnt = "4"; break;                             // clustered
                case 4:                                                // two ALTs, each failed once
                    alt += std::string(",") + (a == 'G' ? 'T' : 'G');
                    alt2 = depth / 5;
                    // These lists start with the REF value. The first ALT fails on base quality 10
                    // and the second on mapping quality 15, so no allele is left although neither
                    // filter catches both. This is the record that must come out as FAIL.
                    mbq = "30,10,30";
                    mmq = "60,60,15";
                    popaf = "6.00,6.00";
                    break;
                case 5: alt = ref + std::string(12, 'T'); break;       // long insertion
                // The record's REF is the 15 reference bases from pos and its ALT the first of
                // them, so 14 bases are deleted.
                case 6: ref = contig->substr(static_cast<size_t>(pos - 1), 15); alt = ref.substr(0, 1); break;
                case 7: alt = "<NON_REF>"; mbq = "30,10"; break;        // symbolic
                default: break;
                }
                std::ostringstream line;
                line << name << '\t' << pos << "\t.\t" << ref << '\t' << alt << "\t.\t.\t";
                // Fixed notation with a set number of decimals keeps the input text, and so the
                // golden output, independent of how a double would otherwise print.
                line.setf(std::ios::fixed);
                line.precision(2);
                line << "ECNT=" << ecnt << ";MBQ=" << mbq << ";MMQ=" << mmq << ";POPAF=" << popaf << ";TLOD=" << tlod;
                if (alt2) line << ",1.50"; // too weak for the multiallelic filter
                // REF gets what the ALT alleles leave over, so the AD values add up to depth, the
                // same number the allele fractions below are divided by.
                line << "\tGT:AD:AF\t0/1:" << depth - alt1 - alt2 << ',' << alt1;
                if (alt2) line << ',' << alt2;
                line.precision(3);
                line << ':' << static_cast<double>(alt1) / depth;
                if (alt2) line << ',' << static_cast<double>(alt2) / depth;
                // The normal has 30 REF reads and no ALT reads. Its lists must grow along with the
                // ALT column, so a second zero is added where there are two alleles.
                line << "\t0/0:30,0" << (alt2 ? ",0" : "") << ':' << "0.000" << (alt2 ? ",0.000" : "") << '\n';
                body += line.str();
            }
        }
        make("calls.vcf", kHeader + body);
        // The runs do not name this file: it is picked up by the input's name with .stats added.
        // It has to stay beside calls.vcf.gz under exactly this name.
        testutil::writeFile(dir.file("calls.vcf.gz.stats"), "statistic\tvalue\ncallable\t5800\n");
        const auto r = testutil::sh("cd " + testutil::shq(dir.path()) + " && samtools faidx ref.fa 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
    }

    // Leaves name.gz and name.gz.tbi in the folder; bgzip replaces the plain file. The -f flags
    // let a test build a set again under the same name. Records in text must already be sorted, or
    // tabix fails and the expectation below reports its message.
    void make(const std::string& name, const std::string& text)
    {
        testutil::writeFile(dir.file(name), text);
        const auto r = testutil::sh("cd " + testutil::shq(dir.path()) + " && bgzip -f " + name + " && tabix -f -p vcf " +
                                    name + ".gz 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
    }

    // Standard error and standard output are kept apart, because the tests look for warnings and
    // errors in one and for the probability lines of --debug_prob in the other.
    struct Run {
        int status;
        std::string err;
        std::string out;
    };
    // The driver in the set's folder; out gets standard output.
    Run run(const std::string& args) const
    {
        Run r{};
        // The same file serves each run of the set, so it is read back at once, before a later run
        // overwrites it.
        const std::string errFile = dir.file("stderr.txt");
        r.out = testutil::run("cd " + testutil::shq(dir.path()) + " && " + PEL_DRIVER_PATH + " " + args + " 2>" +
                                  testutil::shq(errFile),
                              &r.status);
        r.err = testutil::readFile(errFile);
        return r;
    }
    // Driver options go in front of --algo and the filter's own options after it, with the output
    // as the last word. extra can therefore add TNfilter options, while thread count, intervals
    // and shards belong in driverArgs.
    Run filter(const std::string& out, const std::string& extra = "", const std::string& driverArgs = "-t 2") const
    {
        return run(driverArgs + " -r ref.fa --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR --normal_sample NORMAL " +
                   kStandIns + " " + extra + " " + out);
    }
    // The output's text with the command-line header line left out.
    std::string text(const std::string& vcf) const
    {
        // The command line differs between runs that are otherwise expected to agree, so its
        // header line has to go before texts are compared.
        return testutil::run("zcat " + testutil::shq(dir.file(vcf)) + " | grep -v '^##PelorathCommandLine'");
    }
    std::string body(const std::string& vcf) const
    {
        return testutil::run("zcat " + testutil::shq(dir.file(vcf)) + " | grep -v '^#'");
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }
};

// Splits record lines into their tab-separated columns, counted from 0: ALT is 4, FILTER 6 and
// INFO 7. Empty text gives no rows.
std::vector<std::vector<std::string>> rows(const std::string& body)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cols;
        std::istringstream l(line);
        for (std::string c; std::getline(l, c, '\t');) cols.push_back(c);
        out.push_back(cols);
    }
    return out;
}

// Returns a set, so the order of the INFO items does not matter in a comparison. dropStatus leaves
// out the one item the filter adds, so that an output record can be held against its input.
std::set<std::string> infoItems(const std::string& info, bool dropStatus)
{
    std::set<std::string> s;
    std::istringstream in(info);
    for (std::string item; std::getline(in, item, ';');)
        if (!dropStatus || item.rfind("AS_FilterStatus=", 0) != 0) s.insert(item);
    return s;
}

// Reads input and output side by side, record by record, which works only because the output keeps
// the input's order and count.
TEST(TNfilterRun, KeepsEveryRecordWithItsValuesAndOneStatusPerAlt)
{
    CallSet set;
    const auto r = set.filter("out.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(set.exists("out.vcf.gz.tbi"));
    EXPECT_TRUE(set.exists("out.vcf.gz.stats"));
    const auto in = rows(testutil::run("zcat " + testutil::shq(set.dir.file("calls.vcf.gz")) + " | grep -v '^#'"));
    const auto out = rows(set.body("out.vcf.gz"));
    // Has to be an ASSERT: the loop uses the same index for both lists and would run past the end
    // of a shorter output.
    ASSERT_EQ(in.size(), out.size());
    std::set<std::string> filtersSeen;
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        // CHROM, POS, ID, REF, ALT, FORMAT and both samples must be untouched. FILTER is what the
        // run writes, and INFO is compared on the next line without regard to order.
        for (int c : {0, 1, 2, 3, 4, 8, 9, 10}) EXPECT_EQ(in[i][c], out[i][c]);
        EXPECT_EQ(infoItems(in[i][7], false), infoItems(out[i][7], true));
        const size_t alts = static_cast<size_t>(std::count(in[i][4].begin(), in[i][4].end(), ',')) + 1;
        const std::string info = out[i][7];
        const size_t at = info.find("AS_FilterStatus=");
        ASSERT_NE(at, std::string::npos);
        // 16 is the length of "AS_FilterStatus=". When the item is the last in INFO, find returns
        // npos and the count becomes very large; substr then simply takes the rest of the string.
        const std::string status = info.substr(at + 16, info.find(';', at) - at - 16);
        // Statuses of different alleles are separated by bars, so a record with two ALTs must show
        // exactly one bar.
        EXPECT_EQ(static_cast<size_t>(std::count(status.begin(), status.end(), '|')) + 1, alts) << status;
        std::istringstream f(out[i][6]);
        for (std::string name; std::getline(f, name, ';');) filtersSeen.insert(name);
    }
    // Every outcome of the set shows, and every FILTER is declared.
    for (const char* f : {"PASS", "FAIL", "weak_evidence", "base_qual", "clustered_events"})
        EXPECT_TRUE(filtersSeen.count(f)) << f;
    // The names seen in the FILTER column are collected first and then looked up in the header, so
    // that a name written without a declaration is noticed.
    const std::string header = testutil::run("zcat " + testutil::shq(set.dir.file("out.vcf.gz")) + " | grep '^##'");
    for (const std::string& f : filtersSeen) EXPECT_THAT(header, HasSubstr("##FILTER=<ID=" + f + ",")) << f;
    EXPECT_THAT(header, HasSubstr("##INFO=<ID=AS_FilterStatus,Number=1,Type=String,Description=\"Filter status for "
                                  "each allele, as assessed by ApplyRecalibration."));
    EXPECT_THAT(header, HasSubstr("##PelorathCommandLine.TNfilter=<ID=TNfilter,Version=\""));
    if (testutil::haveTool("bcftools")) {
        // The order of the redirections matters: standard error is first sent to the captured
        // output and only then is standard output thrown away. bcftools thus has to be silent as
        // well as successful, since its complaints about a malformed header or record come as
        // warnings.
        const auto v = testutil::sh("bcftools view " + testutil::shq(set.dir.file("out.vcf.gz")) + " 2>&1 >/dev/null");
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, "");
        // Two independent readers fetch the same region through the index. Equal counts show that
        // the index fits the file; the region spans the window edges at 1000 and 2000.
        const auto q = testutil::sh("bcftools view -H -r c1:900-2100 " + testutil::shq(set.dir.file("out.vcf.gz")) +
                                    " | wc -l; tabix " + testutil::shq(set.dir.file("out.vcf.gz")) +
                                    " c1:900-2100 | wc -l");
        std::istringstream counts(q.out);
        std::string a, b;
        counts >> a >> b;
        EXPECT_EQ(a, b);
    }
}

// Compares the records and the statistics byte for byte with stored files. Anything that changes
// the generated input, such as a seed, a draw or the decimals printed, changes these files too.
TEST(TNfilterRun, GoldenRecordsAndStatistics)
{
    CallSet set;
    const auto r = set.filter("out.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/tnfilter/data/";
    // Rewritten on request, after a reviewed change of the expected output.
    if (std::getenv("PEL_UPDATE_GOLDEN")) {
        // With PEL_UPDATE_GOLDEN set, the stored files are replaced before they are compared, so
        // the test then passes by construction. The change has to be judged from the difference in
        // the data folder.
        testutil::writeFile(data + "tnfilter_golden_records.vcf", set.body("out.vcf.gz"));
        testutil::writeFile(data + "tnfilter_golden.stats", testutil::readFile(set.dir.file("out.vcf.gz.stats")));
    }
    // Just the records are held against the stored file. The header contains the command line and
    // so cannot be compared as it stands.
    EXPECT_EQ(set.body("out.vcf.gz"), testutil::readFile(data + "tnfilter_golden_records.vcf"));
    EXPECT_EQ(testutil::readFile(set.dir.file("out.vcf.gz.stats")), testutil::readFile(data + "tnfilter_golden.stats"));
}

// Every run's output (command line masked) and statistics equal the
// first's; run(out, driverArgs) runs one.
template <class RunFn>
void expectSameOutputs(const CallSet& set, const std::vector<std::string>& runs, RunFn run)
{
    std::string text0, stats0;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i]);
        // Each run writes to a name of its own, so a comparison cannot pick up what an earlier run
        // left behind.
        const std::string out = "out" + std::to_string(i) + ".vcf.gz";
        const auto r = run(out, runs[i]);
        // A failed ASSERT leaves this helper, not the test that called it. The remaining runs are
        // skipped, as there would be nothing meaningful to compare.
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = set.text(out), stats = testutil::readFile(set.dir.file(out + ".stats"));
        // The first entry of runs serves as the reference for the rest, which is why the lists
        // start with the single-threaded run.
        if (i == 0) {
            text0 = text;
            stats0 = stats;
            continue;
        }
        EXPECT_EQ(text, text0);
        EXPECT_EQ(stats, stats0);
    }
}

TEST(TNfilterRun, SameAtAnyThreadCountAndShardSize)
{
    CallSet set;
    // The runs vary the number of workers and, through --traverse_param, how the genome is cut.
    // With the records placed around 1000 and 2000, one that was lost or written twice at a cut
    // would show as a difference.
    const std::vector<std::string> runs = {"-t 1", "-t 3", "-t 8", "-t 4 --traverse_param 1000000/1000",
                                           "-t 4 --traverse_param 100000/1000", "-t 4 --traverse_param 7777/333",
                                           "-t 4 --traverse_param 3000/700"};
    expectSameOutputs(set, runs, [&](const std::string& out, const std::string& args) { return set.filter(out, "", args); });
}

TEST(TNfilterRun, SameWhateverTheLearningChunks)
{
    // One contig of 2 Mb: a single worker learns it in chunks of 500,000
    // bases, eight in chunks of 100,000 (too few otherwise to busy them);
    // records sit on both kinds of chunk edge. Output, statistics and the
    // third pass's probabilities stay the same.
    CallSet set;
    // Replaces the constructor's reference and calls under the same names, so that filter() can be
    // used as it is. The statistics file made earlier stays in use.
    const std::string big = bases(2000000, 5);
    testutil::writeFile(set.dir.file("ref.fa"), ">big\n" + big + "\n");
    // The old index describes c1 and c2, so it is removed before a new one is made for the single
    // contig.
    auto sh = testutil::sh("cd " + testutil::shq(set.dir.path()) + " && rm -f ref.fa.fai && samtools faidx ref.fa 2>&1");
    ASSERT_EQ(sh.status, 0) << sh.out;
    std::vector<int> positions;
    // Steps of 1500 to 2496 bases that depend on p alone, which spreads records over the contig
    // without a generator. For p = 50 the step is 1500 + 350 = 1850.
    for (int p = 50; p < 1999000; p += 1500 + (p * 7) % 997) positions.push_back(p);
    // Chunk ends are counted in bases, so POS 500000 is the last base of a chunk and 500001 the
    // first of the next; the offsets -1 to 2 put two records on each side. 100000 and 1100000 are
    // edges just for the small chunks, the other three for both sizes.
    for (int edge : {100000, 500000, 1000000, 1100000, 1500000})
        for (int d : {-1, 0, 1, 2}) positions.push_back(edge + d);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::string body;
    for (size_t i = 0; i < positions.size(); ++i) {
        const int pos = positions[i];
        const char r = big[static_cast<size_t>(pos - 1)];
        // Depth runs from 40 to 89 and the ALT count from 1 to half of it, so the set holds weak
        // and strong calls and the learning passes have something to tell apart.
        const int depth = 40 + static_cast<int>(i * 13 % 50), alt = 1 + static_cast<int>(i * 7 % (depth / 2));
        std::ostringstream line;
        line.setf(std::ios::fixed);
        line.precision(2);
        line << "big\t" << pos << "\t.\t" << r << '\t' << (r == 'A' ? 'C' : 'A') << "\t.\t.\tECNT=1;MBQ=30,"
             << (i % 11 == 0 ? 12 : 30) << ";MMQ=60,60;POPAF=6.00;TLOD=" << alt * 1.3 << "\tGT:AD:AF\t0/1:"
             << depth - alt << ',' << alt << ':' << static_cast<double>(alt) / depth << "\t0/0:30,0:0.00\n";
        body += line.str();
    }
    std::string header = kHeader;
    // 58 is the length of the two contig lines together, 29 characters each with its newline. If
    // kHeader's contig lines change, this text and the count have to change with them.
    header.replace(header.find("##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"), 58,
                   "##contig=<ID=big,length=2000000>\n");
    set.make("calls.vcf", header + body);
    std::string text0, stats0, debug0;
    for (const std::string args : {"-t 1", "-t 8"}) {
        SCOPED_TRACE(args);
        const std::string out = args == "-t 1" ? "one.vcf.gz" : "eight.vcf.gz";
        // --debug_prob makes the run print its probabilities to standard output. They are compared
        // as well, because a small difference in what was learned could leave the filtered records
        // unchanged.
        const auto r = set.filter(out, "--debug_prob 1", args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> debug;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("Contig,", 0) != 0) debug.push_back(l);
        // Workers print as they get to their records, so the order of the lines varies from run to
        // run. The header lines are left out above because their number depends on the number of
        // workers; sorting deals with the rest.
        std::sort(debug.begin(), debug.end());
        std::string joined;
        for (const std::string& l : debug) joined += l + "\n";
        const std::string text = set.text(out), stats = testutil::readFile(set.dir.file(out + ".stats"));
        // An empty text0 marks the first run, whose results become the reference for the second.
        if (text0.empty()) {
            text0 = text;
            stats0 = stats;
            debug0 = joined;
            EXPECT_GT(debug.size(), positions.size()); // three passes
            continue;
        }
        EXPECT_EQ(text, text0);
        EXPECT_EQ(stats, stats0);
        EXPECT_EQ(joined, debug0);
    }
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(TNfilterRun, DebugLinesPerEngineAndPerAllele)
{
    CallSet set;
    std::vector<std::string> records[2];
    for (int k = 0; k < 2; ++k) {
        // One worker first, then four: the lines about records must be the same in both runs,
        // while the number of header lines may differ.
        const int threads = k == 0 ? 1 : 4;
        const auto r = set.filter("d.vcf.gz", "--debug_prob 1", "-t " + std::to_string(threads));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> all = lines(r.out);
        // One header line per engine: each learning pass starts with one per
        // worker; the output engines add theirs.
        ASSERT_GE(all.size(), static_cast<size_t>(threads));
        // With several workers the first lines are all headers, one for each. The columns name the
        // filters in use, so the ones on the disable list do not appear, and two summary columns
        // close the line.
        for (int i = 0; i < threads; ++i)
            EXPECT_EQ(all[static_cast<size_t>(i)],
                      "Contig,Position,base_qual,clustered_events,contamination,duplicate,fragment,low_allele_frac,"
                      "map_qual,multiallelic,position,strict_strand,weak_evidence,NonSomatic,Artifact");
        size_t headers = 0;
        for (const std::string& l : all) {
            if (l.rfind("Contig,", 0) == 0)
                ++headers;
            else
                records[k].push_back(l);
        }
        // Three passes with one header per worker give at least 3 * threads; the engines that
        // write the output may add more, so no exact number is asked for.
        EXPECT_GE(headers, static_cast<size_t>(3 * threads));
        std::sort(records[k].begin(), records[k].end());
    }
    EXPECT_EQ(records[0], records[1]);
    // Three passes, one line per ALT allele, 0-based positions.
    const auto in = rows(testutil::run("zcat " + testutil::shq(set.dir.file("calls.vcf.gz")) + " | grep -v '^#'"));
    size_t alts = 0;
    for (const auto& row : in) alts += static_cast<size_t>(std::count(row[4].begin(), row[4].end(), ',')) + 1;
    // The normal build of the set has both single and double ALT records, so the expected number
    // comes from counting alleles in the input and not records.
    EXPECT_EQ(records[0].size(), 3 * alts);
    // The first line after sorting must turn up three times, once for each pass, with identical
    // probabilities.
    EXPECT_EQ(std::count(records[0].begin(), records[0].end(), records[0][0]), 3);
    // The record at POS 1000, which the set contains on purpose, is printed as 999.
    EXPECT_TRUE(std::any_of(records[0].begin(), records[0].end(), [](const std::string& l) { return l.rfind("c1,999,", 0) == 0; }));
}

TEST(TNfilterRun, IntervalsLimitWhatIsLearnedAndWrittenAndCountTheRest)
{
    CallSet set;
    const auto input = rows(set.body("calls.vcf.gz"));
    // Each row pairs the options with the ranges that should survive, given as 1-based positions
    // with both ends included, so that the test can pick the expected records from the input by
    // itself.
    struct Case {
        std::string intervals;
        std::vector<std::tuple<std::string, int, int>> kept; // contig, first and last POS
    };
    const Case cases[] = {
        {"--interval c1:901-1500", {{"c1", 901, 1500}}},
        {"--interval c1:901-1500 --interval c2:1-1000 --interval c2:990-1200", {{"c1", 901, 1500}, {"c2", 1, 1200}}},
        {"", {{"c1", 1, 3000}, {"c2", 1, 3000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intervals);
        auto inside = [&c](const std::vector<std::string>& row) {
            const int pos = std::stoi(row[1]);
            return std::any_of(c.kept.begin(), c.kept.end(), [&](const auto& k) {
                return row[0] == std::get<0>(k) && pos >= std::get<1>(k) && pos <= std::get<2>(k);
            });
        };
        const auto r = set.filter("i.vcf.gz", "", "-t 2 " + c.intervals);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<std::string>> expected;
        // copy_if keeps the input's order, which is also the order expected in the output, so the
        // two lists can be compared index by index.
        std::copy_if(input.begin(), input.end(), std::back_inserter(expected), inside);
        const auto out = rows(set.body("i.vcf.gz"));
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(out.size(), expected.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i][1], expected[i][1]);
        // What is left out is counted, never dropped without a word.
        const size_t outside = input.size() - expected.size();
        if (outside > 0)
            EXPECT_THAT(r.err, HasSubstr("Warning: TNfilter: " + std::to_string(outside) +
                                         " input records were not written: they lie outside the processed "
                                         "intervals or the reference's contigs"));
        else
            EXPECT_THAT(r.err, ::testing::Not(HasSubstr("were not written")));
    }
}

TEST(TNfilterRun, InputWithoutRecords)
{
    CallSet set;
    set.make("empty.vcf", kHeader);
    testutil::writeFile(set.dir.file("empty.vcf.gz.stats"), "statistic\tvalue\ncallable\t10\n");
    // This run names no normal sample, which is allowed. The set's own calls are not used.
    const auto r = set.run("-t 2 -r ref.fa --algo TNfilter -v empty.vcf.gz --tumor_sample TUMOR " + std::string(kStandIns) +
                           " --threshold_strategy precision --threshold 0.25 e.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(set.body("e.vcf.gz"), "");
    // There are no records from which a threshold could be worked out, so the starting value given
    // on the command line is what the statistics report, printed with three decimals.
    EXPECT_THAT(testutil::readFile(set.dir.file("e.vcf.gz.stats")), HasSubstr("#<METADATA>threshold=0.250\n"));
}

// A command line and its outcome: either the run succeeds, or it fails with a text that contains
// message. For accepted rows message is left empty and is not looked at.
struct ArgCase {
    const char* name;
    std::string args; // after --algo TNfilter
    bool ok;
    std::string message;
};

class TNfilterArgs : public ::testing::TestWithParam<ArgCase> {};

// Prepares every helper file for every row, so that rows can be written as plain arguments. Beyond
// the exit status it checks what a run leaves on disk: success replaces the earlier result,
// failure leaves it as it was.
TEST_P(TNfilterArgs, AcceptedOrRefusedWithItsMessage)
{
    const ArgCase& c = GetParam();
    CallSet set;
    testutil::writeFile(set.dir.file("only_header.stats"), "statistic\tvalue\n");
    // The second callable row holds "x", which is not a number, so the run can only be accepted if
    // the first row is the one that counts.
    testutil::writeFile(set.dir.file("twice.stats"), "statistic\tvalue\ncallable\t5800\ncallable\tx\n");
    testutil::writeFile(set.dir.file("bad.tsv"), "sample\tcontamination\terror\nTUMOR\tlots\t0\n");
    set.make("noindex.vcf", kHeader);
    // make always builds an index, so the one for this file is removed again to get an input that
    // is compressed but not indexed.
    std::filesystem::remove(set.dir.file("noindex.vcf.gz.tbi"));
    testutil::writeFile(set.dir.file("noindex.vcf.gz.stats"), "statistic\tvalue\ncallable\t1\n");
    // Positions are in order, so bgzip and tabix accept the file. The first record at 2990 is fine
    // and the second at 3100 lies beyond the contig's 3000 bases, so the fault shows up only while
    // records are being read.
    set.make("pastend.vcf", std::string(kHeader) + "c1\t2990\t.\tA\tC\t.\t.\tTLOD=5\tGT:AD:AF\t0/1:30,5:0.1\t0/0:30,0:0\n" +
                                "c1\t3100\t.\tA\tC\t.\t.\tTLOD=5\tGT:AD:AF\t0/1:30,5:0.1\t0/0:30,0:0\n");
    testutil::writeFile(set.dir.file("pastend.vcf.gz.stats"), "statistic\tvalue\ncallable\t1\n");
    const std::string priorHeader = "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\t"
                                    "hom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n";
    // Context, reverse complement, twelve priors that add up to 1, and two counts. This one row
    // also serves as the pattern from which the full table is built.
    const std::string priorRow = "ACA\tTGT\t0.01\t0\t0.02\t0.03\t0.04\t0\t0.05\t0.06\t0.7\t0.04\t0.02\t0.03\t9\t1\n";
    testutil::writeFile(set.dir.file("other.tsv"), "#<METADATA>SAMPLE=OTHER\n" + priorHeader + priorRow);
    testutil::writeFile(set.dir.file("short.tsv"), "#<METADATA>SAMPLE=TUMOR\n" + priorHeader + "ACA\tTGT\t0.01\t0\n");
    testutil::writeFile(set.dir.file("nometa.tsv"), priorHeader + priorRow);
    // The first 32 of the 64 rows; and all of them with one row doubled.
    std::string rows, half;
    for (size_t i = 0; i < allContexts().size(); ++i) {
        const std::string& c = allContexts()[i];
        // The search starts at index 4, past the first tab, and so finds the one after "TGT" at
        // index 7. The rest of the row, from that tab on, is joined to the new context and its
        // reverse complement.
        rows += c + "\t" + reverseComplement(c) + priorRow.substr(priorRow.find('\t', 4));
        if (i == 31) half = rows;
    }
    // Cut after 32 rows, the table lacks the contexts from GAA on, which is the first one the
    // message names.
    testutil::writeFile(set.dir.file("cut.tsv"), "#<METADATA>SAMPLE=TUMOR\n" + priorHeader + half);
    testutil::writeFile(set.dir.file("twice.tsv"), "#<METADATA>SAMPLE=TUMOR\n" + priorHeader + rows + priorRow);
    // An earlier result that a failed run must leave alone.
    testutil::writeFile(set.dir.file("out.vcf.gz"), "earlier");
    testutil::writeFile(set.dir.file("out.vcf.gz.stats"), "earlier stats");
    const auto r = set.run("-t 2 -r ref.fa --algo TNfilter " + c.args);
    if (c.ok) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(testutil::readFile(set.dir.file("out.vcf.gz")), "earlier");
        EXPECT_TRUE(set.exists("out.vcf.gz.tbi"));
        return;
    }
    // Failure must be visible in the status and the message and must leave no trace in the folder:
    // both earlier files keep their contents and no index appears beside the output.
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(testutil::readFile(set.dir.file("out.vcf.gz")), "earlier");
    EXPECT_EQ(testutil::readFile(set.dir.file("out.vcf.gz.stats")), "earlier stats");
    EXPECT_FALSE(set.exists("out.vcf.gz.tbi"));
    // Looks for leftovers of an unfinished output. The earlier file itself does not match, since
    // nothing precedes its name "out.vcf.gz", not even a dot.
    for (const auto& e : std::filesystem::directory_iterator(set.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".out.vcf"), std::string::npos) << e.path();
}

// Ends with a space so that a row can add its own options directly.
const std::string kSamples = "--tumor_sample TUMOR --normal_sample NORMAL " + std::string(kStandIns) + " ";
// The same samples with no filter disabled. The rows about prior tables need it, because the other
// prefix turns the orientation filter off.
const std::string kAllFilters = "--tumor_sample TUMOR --normal_sample NORMAL ";

// Each refused row breaks one thing in an otherwise working command, so that the message can be
// traced to it. The first two accepted rows show both ways to name the input: with -v, or as a
// second word after the output. Giving both is refused as an extra argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, TNfilterArgs,
    ::testing::Values(
        ArgCase{"InputByV", kSamples + "-v calls.vcf.gz out.vcf.gz", true, ""},
        ArgCase{"InputSecondPositional", kSamples + "out.vcf.gz calls.vcf.gz", true, ""},
        ArgCase{"VAndTwoPositionals", kSamples + "-v calls.vcf.gz out.vcf.gz calls.vcf.gz", false,
                "TNfilter: extra argument after output"},
        ArgCase{"NoOutput", kSamples + "-v calls.vcf.gz", false, "TNfilter: missing output file"},
        ArgCase{"StrategyInCapitals", kSamples + "--threshold_strategy PRECISION -v calls.vcf.gz out.vcf.gz", true, ""},
        ArgCase{"UnknownStrategy", kSamples + "--threshold_strategy best -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: unknown threshold strategy (f_score, precision, or constant)."},
        ArgCase{"BetaZero", kSamples + "--f_score_beta 0 -v calls.vcf.gz out.vcf.gz", true, ""},
        ArgCase{"BetaNegative", kSamples + "--f_score_beta -0.5 -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: fscore_beta has to be non-negative."},
        ArgCase{"BetaNotANumber", kSamples + "--f_score_beta 1x -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: Invalid f_score_beta value 1x."},
        ArgCase{"ThresholdOutOfRange", kSamples + "--threshold 1.5 -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: threshold value 1.5 is out of range [0.000000, 1.000000]."},
        ArgCase{"MaxFpNotANumber", kSamples + "--max_fp_rate abc -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: Invalid max_fp_rate value abc."},
        ArgCase{"DebugNotANumber", kSamples + "--debug_prob yes -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: Invalid debug_prob value yes."},
        ArgCase{"UnknownShortOption", kSamples + "-x 1 -v calls.vcf.gz out.vcf.gz", false, "TNfilter: unknown option"},
        ArgCase{"UnknownFilter", kSamples + "--disable_filter nonesuch -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: unknown filter nonesuch"},
        ArgCase{"EveryFilterEnabled", "--tumor_sample TUMOR -v calls.vcf.gz out.vcf.gz", true, ""},
        ArgCase{"PriorTableMissing", kAllFilters + "--orientation_priors none.tsv -v calls.vcf.gz out.vcf.gz", false,
                "Cannot open orientation bias prior table file none.tsv, No such file or directory"},
        ArgCase{"PriorTableOfAnotherSample", kAllFilters + "--orientation_priors other.tsv -v calls.vcf.gz out.vcf.gz",
                false, "Sample name in orientation bias prior table file other.tsv does not match tumor sample name. Line 1 names "
                "\"OTHER\", the tumor sample is \"TUMOR\""},
        ArgCase{"PriorTableRowCut", kAllFilters + "--orientation_priors short.tsv -v calls.vcf.gz out.vcf.gz", false,
                "Incomplete line in orientation bias prior table file short.tsv: line 3 holds 2 of the 12 priors after its "
                "context and reverse complement"},
        ArgCase{"PriorTableCut", kAllFilters + "--orientation_priors cut.tsv -v calls.vcf.gz out.vcf.gz", false,
                "Missing context GAA in orientation bias prior table file cut.tsv: 32 of the 64 rows are absent"},
        ArgCase{"PriorTableRowTwice", kAllFilters + "--orientation_priors twice.tsv -v calls.vcf.gz out.vcf.gz", false,
                "Repeated context ACA at line 67 of orientation bias prior table file twice.tsv"},
        ArgCase{"PriorTableWithoutMetadata",
                kAllFilters + "--orientation_priors nometa.tsv -v calls.vcf.gz out.vcf.gz", false,
                "Empty orientation bias prior table file nometa.tsv"},
        ArgCase{"NoTumorSample", std::string(kStandIns) + " -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: Missing tumor sample name"},
        ArgCase{"TumorAbsent", "--tumor_sample T2 " + std::string(kStandIns) + " -v calls.vcf.gz out.vcf.gz", false,
                "Tumor sample T2 does not exist in the input vcf calls.vcf.gz"},
        ArgCase{"NormalAbsent", "--tumor_sample TUMOR --normal_sample N2 " + std::string(kStandIns) +
                                    " -v calls.vcf.gz out.vcf.gz",
                false, "Normal sample N2 does not exist in the input vcf calls.vcf.gz"},
        ArgCase{"MissingStats", kSamples + "--input_stats none.stats -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: cannot open file none.stats, No such file or directory"},
        ArgCase{"StatsHeaderOnly", kSamples + "--input_stats only_header.stats -v calls.vcf.gz out.vcf.gz", false,
                "TNfilter: Callable statistic is not found in Mutect2 stats file only_header.stats"},
        ArgCase{"CallableTwiceFirstWins", kSamples + "--input_stats twice.stats -v calls.vcf.gz out.vcf.gz", true, ""},
        ArgCase{"BadContaminationTable", kSamples + "--contamination bad.tsv -v calls.vcf.gz out.vcf.gz", false,
                "ContaminationTNFilter: invalid contamination \"lots\" at line 2 of contamination file bad.tsv"},
        ArgCase{"MissingContaminationTable", kSamples + "--contamination none.tsv -v calls.vcf.gz out.vcf.gz", false,
                "ContaminationTNFilter: cannot open contamination file none.tsv, No such file or directory"},
        ArgCase{"InputWithoutIndex", kSamples + "-v noindex.vcf.gz out.vcf.gz", false, "noindex.vcf.gz"},
        ArgCase{"RecordPastContigEnd", kSamples + "-v pastend.vcf.gz out.vcf.gz", false,
                "the record at c1:3100 is outside its contig of length 3000"},
        ArgCase{"OutputIsInput", kSamples + "-v calls.vcf.gz calls.vcf.gz", false, "calls.vcf.gz"},
        ArgCase{"StatsOutputIsInputStats",
                kSamples + "--output_stats calls.vcf.gz.stats -v calls.vcf.gz out.vcf.gz", false,
                "calls.vcf.gz.stats"}),
    [](const auto& info) { return info.param.name; });

// The results depend on what is learned from the calls as a whole. The shard option is refused by
// the driver's general check, before an output file is made.
TEST(TNfilterRun, ShardRefusedWithTheBaseMessage)
{
    CallSet set;
    const auto r = set.filter("s.vcf.gz", "", "-t 2 --shard c1:1-1000");
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("Algo TNfilter does not support sharded traversal mode"));
    EXPECT_FALSE(set.exists("s.vcf.gz"));
}

// Tells that the table was accepted from the filter's header line; which records it catches is not
// examined here.
TEST(TNfilterRun, ContaminationTableJoinsTheFilters)
{
    CallSet set;
    testutil::writeFile(set.dir.file("c.tsv"), "sample\tcontamination\terror\nTUMOR\t0.2\t0.01\n");
    const auto r = set.filter("c.vcf.gz", "--contamination c.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(testutil::run("zcat " + testutil::shq(set.dir.file("c.vcf.gz")) + " | grep '^##FILTER=<ID=contamination'"),
                HasSubstr("Description=\"contamination\""));
}

// A table that does not list the tumour is not an error: the run goes through and the warning
// names both the file and the sample, so that a mistyped name can be noticed.
TEST(TNfilterRun, ContaminationTableWithoutTheTumourIsWarned)
{
    CallSet set;
    testutil::writeFile(set.dir.file("c.tsv"), "sample\tcontamination\terror\nOTHER\t0.2\t0.01\n");
    const auto r = set.filter("c.vcf.gz", "--contamination c.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("contamination file c.tsv has no line for the tumor sample TUMOR"));
}

// ---- the model-based filters end to end ----

const char* kRichHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=c1,length=3000>\n##contig=<ID=contig_7,length=3000>\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"tumour log odds\">\n"
    "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"normal log odds\">\n"
    "##INFO=<ID=NALOD,Number=A,Type=Float,Description=\"normal artifact log odds\">\n"
    "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"population AF\">\n"
    "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"median base quality\">\n"
    "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"median mapping quality\">\n"
    "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"events\">\n"
    "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"panel of normals\">\n"
    "##INFO=<ID=RPA,Number=R,Type=Integer,Description=\"repeats\">\n"
    "##INFO=<ID=RU,Number=1,Type=String,Description=\"repeat unit\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"depths\">\n"
    "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"fractions\">\n"
    "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"phase\">\n"
    "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"phase set\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// Ends with a space so that further options and the output can follow. The two filters are
// disabled because these records carry neither strand tables nor read orientation counts.
const char* kRichRun = "-r rich.fa --algo TNfilter -v rich.vcf.gz --tumor_sample TUMOR --normal_sample NORMAL "
                       "--disable_filter orientation,strand_bias ";

// Calls of every outcome of the model-based filters on two contigs, one
// named contig_7, each record labelled with the filter it must fail ("" for
// a somatic call); phased pairs share a haplotype with a low-quality call.
struct RichSet : CallSet {
    // One entry per record in the order of the file, which is the order of the output too, so
    // labels[i] belongs to output row i.
    std::vector<std::string> labels;

    // The base constructor has run by now, so the folder and both sequences exist. contig_7 is
    // c2's sequence under another name, and everything here is written to files of its own beside
    // the base set's.
    RichSet()
    {
        testutil::writeFile(dir.file("rich.fa"), ">c1\n" + c1 + "\n>contig_7\n" + c2 + "\n");
        std::string body;
        for (const std::string* contig : {&c1, &c2}) {
            const std::string name = contig == &c1 ? "c1" : "contig_7";
            int k = 0;
            // The step of 37 is used again below to name the phase set of the record before, so
            // the two have to be changed together. It gives 78 records per contig, and k starts
            // from 0 on each.
            for (int pos = 41; pos < 2900; pos += 37, ++k) {
                const char r = (*contig)[static_cast<size_t>(pos - 1)];
                const char a = r == 'A' ? 'C' : 'A';
                std::string ref(1, r), alt(1, a), label, extra, phase;
                int tr = 40, ta = 16 + k % 7, nr = 30, na = 0;
                std::string mbq = "30,30", popaf = "6.00", nalod = "2.50", nlod = "3.00";
                // Each labelled case changes just what its filter looks at and leaves the other
                // values good. Remainders 0, 7, 8 and 9 keep an empty label: two plain
                // substitutions, a long insertion and a long deletion, all to be treated as
                // somatic.
                switch (k % 10) {
                // Half the reads carry the allele, the normal gives little evidence against it,
                // and POPAF 0.40 is a negative power of ten: 10^-0.4, so about 40 % of the
                // population's alleles.
                case 1: label = "germline"; tr = 30; ta = 30; popaf = "0.40"; nlod = "0.10"; na = 0; break;
                // The normal shows 7 ALT reads among 37, about 19 %, and its artifact log odds
                // turn negative.
                case 2: label = "normal_artifact"; na = 7; nalod = "-1.50"; break;
                case 3: label = "panel_of_normals"; extra = ";PON"; break;
                case 4:
                    label = "slippage";
                    ta = 5;
                    ref = std::string(1, r) + "A";
                    alt = std::string(1, r);
                    extra = ";RPA=12,11;RU=A";
                    break;
                // The low quality call and the record after it share a haplotype. At k = 5 the
                // position is 226 and the phase set "226_X"; at k = 6 it is 263, and 263 - 37
                // gives the same name. The second record has good values of its own and can only
                // be caught through its neighbour.
                case 5: label = "base_qual"; mbq = "30,8"; phase = "0|1:" + std::to_string(pos) + "_X"; break;
                case 6: label = "haplotype"; phase = "0|1:" + std::to_string(pos - 37) + "_X"; break;
                case 7: alt = ref + std::string(12, 'G'); break;
                case 8: ref = contig->substr(static_cast<size_t>(pos - 1), 16); alt = ref.substr(0, 1); break;
                default: break;
                }
                const int td = tr + ta, nd = nr + na;
                std::ostringstream line;
                line.setf(std::ios::fixed);
                line.precision(3);
                // PGT and PID are added to FORMAT only where phase is set, and then for both
                // samples. phase already holds the two fields joined by a colon, as in
                // "0|1:226_X".
                line << name << '\t' << pos << "\t.\t" << ref << '\t' << alt << "\t.\t.\tECNT=1;MBQ=" << mbq
                     << ";MMQ=60,60;NALOD=" << nalod << ";NLOD=" << nlod << ";POPAF=" << popaf << extra
                     << ";TLOD=" << ta * 1.4 << "\tGT:AD:AF" << (phase.empty() ? "" : ":PGT:PID") << "\t0/1:" << tr
                     << ',' << ta << ':' << static_cast<double>(ta) / td << (phase.empty() ? "" : ":" + phase)
                     << "\t0/0:" << nr << ',' << na << ':' << static_cast<double>(na) / nd
                     << (phase.empty() ? "" : ":" + phase) << '\n';
                body += line.str();
                labels.push_back(label);
            }
        }
        make("rich.vcf", kRichHeader + body);
        testutil::writeFile(dir.file("rich.vcf.gz.stats"), "statistic\tvalue\ncallable\t5800\n");
        const auto r = testutil::sh("cd " + testutil::shq(dir.path()) + " && samtools faidx rich.fa 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
    }

    Run rich(const std::string& out, const std::string& extra = "", const std::string& driverArgs = "-t 2") const
    {
        return run(driverArgs + " " + kRichRun + extra + " " + out);
    }
};

// Returns the text after "key=", or an empty string if no item starts so. Matching from the start
// of an item with the equals sign keeps similar keys apart; a flag such as PON has no equals sign
// and reads as absent.
std::string infoValue(const std::string& info, const std::string& key)
{
    std::istringstream in(info);
    for (std::string item; std::getline(in, item, ';');)
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    return "";
}

TEST(TNfilterModelFilters, EachCatchesItsCallsAndAnnotates)
{
    RichSet set;
    testutil::writeFile(set.dir.file("seg.tsv"), "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tMAF\n"
                                                 "contig_7\t1\t3000\t0.5\n");
    const auto r = set.rich("m.vcf.gz", "--tumor_segments seg.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = rows(set.body("m.vcf.gz"));
    // The labels are matched to the output by index, so a lost or added record would shift all the
    // comparisons after it.
    ASSERT_EQ(out.size(), set.labels.size());
    int somatic = 0, somaticPass = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(out[i][0] + ":" + out[i][1] + " " + out[i][6]);
        const std::string& label = set.labels[i];
        if (label.empty()) {
            ++somatic;
            somaticPass += out[i][6] == "PASS";
        } else {
            // Semicolons are put around both the column and the label, so that just a whole filter
            // name can match. Other filters may be listed beside the expected one.
            EXPECT_NE((";" + out[i][6] + ";").find(";" + label + ";"), std::string::npos);
        }
        // GERMQ with TLOD and POPAF (every record here), STRQ with RPA.
        EXPECT_NE(infoValue(out[i][7], "GERMQ"), "");
        // Slippage records are the ones that carry RPA, so the annotation must appear on them and
        // on no others.
        EXPECT_EQ(infoValue(out[i][7], "STRQ") != "", label == "slippage");
    }
    // Allows for a few somatic calls lost to the models: the set has 60 of them, so at least 54
    // must pass.
    EXPECT_GE(somaticPass, somatic * 9 / 10);
    const std::string header = testutil::run("zcat " + testutil::shq(set.dir.file("m.vcf.gz")) + " | grep '^##'");
    EXPECT_THAT(header, HasSubstr("##INFO=<ID=STRQ,Number=1,Type=Integer,Description=\"Phred-scaled quality that alt "
                                  "alleles in STRs are not polymerase slippage errors\">"));
    EXPECT_THAT(header, HasSubstr("##INFO=<ID=GERMQ,Number=1,Type=Integer,Description=\"Phred-scaled quality that "
                                  "alt alleles are not germline variants\">"));
    EXPECT_THAT(header, HasSubstr("##FILTER=<ID=slippage,Description=\"Variant near filtered variant on same "
                                  "haplotype.\">"));
    if (testutil::haveTool("bcftools")) {
        const auto v = testutil::sh("bcftools view " + testutil::shq(set.dir.file("m.vcf.gz")) + " 2>&1 >/dev/null");
        EXPECT_EQ(v.out, "");
    }
}

// Shows that a segment table reaches the right contig and has an effect. contig_7 has an
// underscore and a digit in its name, and the table must be matched to it by the whole name.
TEST(TNfilterModelFilters, SegmentsOfContig7Apply)
{
    RichSet set;
    // A fraction of 0.5 is the default; 0.05 changes the germline terms.
    const std::pair<const char*, const char*> tables[] = {
        {"half.tsv", "contig_7\t1\t3000\t0.5\n"},
        {"low.tsv", "contig_7\t1\t3000\t0.05\n"},
        {"elsewhere.tsv", "contig_8\t1\t3000\t0.05\n"},
    };
    for (const auto& [name, line] : tables) {
        testutil::writeFile(set.dir.file(name), std::string("#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tMAF\n") + line);
        const auto r = set.rich(std::string(name) + ".vcf.gz", std::string("--tumor_segments ") + name);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(set.rich("none.vcf.gz").status, 0);
    // A table that states the default fraction, or that covers a contig the input does not have,
    // must give the same records as no table. Only then does a difference in the low table speak
    // for the fraction itself.
    EXPECT_EQ(set.body("half.tsv.vcf.gz"), set.body("none.vcf.gz"));
    EXPECT_EQ(set.body("elsewhere.tsv.vcf.gz"), set.body("none.vcf.gz"));
    const auto half = rows(set.body("half.tsv.vcf.gz")), low = rows(set.body("low.tsv.vcf.gz"));
    ASSERT_EQ(half.size(), low.size());
    int changed = 0;
    // GERMQ is compared rather than FILTER, because the germline terms can move without any call
    // changing sides.
    for (size_t i = 0; i < half.size(); ++i)
        changed += half[i][0] == "contig_7" && infoValue(half[i][7], "GERMQ") != infoValue(low[i][7], "GERMQ");
    EXPECT_GT(changed, 0);
}

TEST(TNfilterModelFilters, SameAtAnyThreadCountAndShardSize)
{
    RichSet set;
    // The segments begin and end inside the contigs, so a worker meets records both within and
    // outside them, wherever the genome is cut.
    testutil::writeFile(set.dir.file("seg.tsv"), "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tMAF\n"
                                                 "c1\t1\t1500\t0.3\ncontig_7\t200\t2500\t0.4\n");
    const std::vector<std::string> runs = {"-t 1", "-t 8", "-t 4 --traverse_param 100000/1000",
                                           "-t 4 --traverse_param 7777/333"};
    expectSameOutputs(set, runs, [&](const std::string& out, const std::string& args) {
        return set.rich(out, "--tumor_segments seg.tsv", args);
    });
}

TEST(TNfilterModelFilters, BadSegmentationTablesStopTheRun)
{
    RichSet set;
    // One table names another sample, one has a row without its MAF, and the third name in the
    // list is never written, so that opening it fails.
    testutil::writeFile(set.dir.file("other.tsv"), "#<METADATA>SAMPLE=OTHER\ncontig\tstart\tend\tMAF\n");
    testutil::writeFile(set.dir.file("three.tsv"), "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tMAF\nc1\t1\t100\n");
    const std::pair<std::string, std::string> cases[] = {
        {"other.tsv", "GermlineTNFilter: sample name in segmentation table file other.tsv does not match tumor "
                      "sample name. "},
        {"three.tsv", "GermlineTNFilter: Incomplete line in segmentation table file three.tsv: "},
        {"none.tsv", "GermlineTNFilter: cannot open segmentation table file none.tsv, No such file or directory"},
    };
    for (const auto& [table, message] : cases) {
        SCOPED_TRACE(table);
        // Written anew for each table, so the check below shows that this very run left the
        // earlier result alone.
        testutil::writeFile(set.dir.file("out.vcf.gz"), "earlier");
        const auto r = set.rich("out.vcf.gz", "--tumor_segments " + table);
        EXPECT_NE(r.status, 0);
        EXPECT_THAT(r.err, HasSubstr(message));
        EXPECT_EQ(testutil::readFile(set.dir.file("out.vcf.gz")), "earlier");
        EXPECT_FALSE(set.exists("out.vcf.gz.tbi"));
        EXPECT_FALSE(set.exists("out.vcf.gz.stats"));
    }
}


// ---- every filter, with the orientation and strand-bias models ----

const char* kOrientationHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description=\"strand counts\">\n"
    "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"tumour log odds\">\n"
    "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"normal log odds\">\n"
    "##INFO=<ID=NALOD,Number=A,Type=Float,Description=\"normal artifact log odds\">\n"
    "##INFO=<ID=POPAF,Number=A,Type=Float,Description=\"population AF\">\n"
    "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"median base quality\">\n"
    "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"median mapping quality\">\n"
    "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"events\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"depths\">\n"
    "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"fractions\">\n"
    "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"F1R2 reads\">\n"
    "##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description=\"F2R1 reads\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// Somatic calls, damage-like substitutions (G>T with F1R2-only alt reads,
// C>A with F2R1-only ones), alleles seen on one strand only, an insertion,
// two-base substitutions, and calls on the first and last base of c1; a
// prior table written with the model's writer that raises the damage
// states of every G and C context.
struct OrientationSet : CallSet {
    // Filled by line(), one entry per record in file order, so that output row i can be checked
    // against labels[i].
    std::vector<std::string> labels; // "", "orientation", "strand", "edge", "indel", "mnp"

    OrientationSet()
    {
        std::string body;
        for (const std::string* contig : {&c1, &c2}) {
            const std::string name = contig == &c1 ? "c1" : "c2";
            // A base at either end of c1 has a neighbour on one side only, so no three-base
            // context can be formed around it. These two records look like damage in their counts
            // but must not be judged by the orientation model.
            if (contig == &c1) body += line(name, 1, contig->substr(0, 1), "edge");
            int k = 0;
            for (int pos = 31; pos < 2960; pos += 29, ++k) {
                std::string label;
                switch (k % 6) {
                case 1: label = "orientation"; break;
                case 2: label = "strand"; break;
                // Of the records with remainder 3, every second one is an insertion and the others
                // are two-base substitutions: k = 3 gives "indel" and k = 9 gives "mnp".
                case 3: label = k % 12 == 3 ? "indel" : "mnp"; break;
                default: break;
                }
                int p = pos;
                // Moves on to the next G or C, since the damage modelled here is G>T and C>A. The
                // shift must stay below the spacing of 29, or the records would no longer be in
                // order for tabix.
                if (label == "orientation")
                    while ((*contig)[static_cast<size_t>(p - 1)] != 'G' && (*contig)[static_cast<size_t>(p - 1)] != 'C') ++p;
                const size_t len = label == "mnp" ? 2 : 1;
                body += line(name, p, contig->substr(static_cast<size_t>(p - 1), len), label);
            }
            if (contig == &c1) body += line(name, 3000, contig->substr(2999, 1), "edge");
        }
        make("orient.vcf", kOrientationHeader + body);
        testutil::writeFile(dir.file("orient.vcf.gz.stats"), "statistic\tvalue\ncallable\t5800\n");
        writePriors();
    }

    // Writes one record and adds its label, so it has to be called once per record and in file
    // order. The label decides the counts, and the number of labels so far varies the ALT depth.
    std::string line(const std::string& contig, int pos, const std::string& ref, const std::string& label)
    {
        std::string alt;
        // G becomes T and C becomes A, the two damage changes; A becomes C and T becomes G. A
        // two-base REF is changed letter by letter, so both bases differ.
        for (char r : ref) alt += r == 'G' ? 'T' : r == 'C' ? 'A' : r == 'A' ? 'C' : 'G';
        if (label == "indel") alt = ref + "TT";
        // One-strand artifacts show many alt reads: fewer fit a shared
        // allele fraction split by chance as well.
        const int tr = 60, ta = (label == "strand" ? 22 : 12) + static_cast<int>(labels.size() % 9);
        // Alt reads: orientation ones all F1R2 (G>T) or all F2R1 (C>A);
        // the edge calls look like damage too but have no context.
        int a1 = ta / 2, a2 = ta - ta / 2, sf = ta / 2, sr = ta - ta / 2;
        if (label == "orientation" || label == "edge") {
            // For a REF other than G all ALT reads go to F2R1. That is the C>A pattern, and for
            // the edge records it holds whatever their base is.
            const bool g = ref[0] == 'G';
            a1 = g ? ta : 0;
            a2 = ta - a1;
        }
        // Only the strand counts are one-sided here; F1R2 and F2R1 keep their even split, so that
        // the strand filter alone should react. In the orientation records it is the other way
        // round.
        if (label == "strand") {
            sf = ta;
            sr = 0;
        }
        std::ostringstream l;
        l.setf(std::ios::fixed);
        l.precision(3);
        // The counts agree with each other: REF has 60 reads, 30 on each strand and 30 in each
        // orientation, and the two ALT counts add up to ta in both splits.
        l << contig << '\t' << pos << "\t.\t" << ref << '\t' << alt << "\t.\t.\tAS_SB_TABLE=30,30|" << sf << ',' << sr
          << ";ECNT=1;MBQ=30,30;MMQ=60,60;NALOD=2.50;NLOD=3.00;POPAF=6.00;TLOD=" << ta * 1.4
          << "\tGT:AD:AF:F1R2:F2R1\t0/1:" << tr << ',' << ta << ':' << static_cast<double>(ta) / (tr + ta) << ":30,"
          << a1 << ":30," << a2 << "\t0/0:30,0:0.000:15,0:15,0\n";
        labels.push_back(label);
        return l.str();
    }

    // Uses the model's own writer, so the table has the form the filter reads back. The twelve
    // states are in the order of the table's columns: four F1R2 bases, four F2R1 bases, then
    // hom_ref, germline_het, somatic_het and hom_var.
    void writePriors() const
    {
        OrientationBiasModel m;
        for (const std::string& c : canonicalContexts()) {
            OrientationBiasModel::StateVector p;
            p.fill(0.001);
            p[8] = 0.96;
            p[9] = p[10] = 0.008;
            p[11] = 0.002;
            // A change to the reference base itself is no change, so both states of the context's
            // middle base get 0. For a G context these are index 2 and index 6.
            p[static_cast<size_t>(baseIndexOf(c[1]))] = p[static_cast<size_t>(baseIndexOf(c[1])) + 4] = 0;
            if (c[1] == 'G') p[3] = 0.02; // f1r2_t
            if (c[1] == 'C') p[4] = 0.02; // f2r1_a
            m.setPriors(c, p);
        }
        // The sample name must be the one given as --tumor_sample, or the run refuses the table.
        m.writePriorTable(dir.file("priors.tsv"), "TUMOR", "test");
    }

    // No filter is disabled in these runs. Passing an empty extra drops the prior table as well,
    // which the test without a table relies on.
    Run orient(const std::string& out, const std::string& extra = "--orientation_priors priors.tsv",
               const std::string& driverArgs = "-t 2") const
    {
        return run(driverArgs + " -r ref.fa --algo TNfilter -v orient.vcf.gz --tumor_sample TUMOR --normal_sample NORMAL " +
                   extra + " " + out);
    }
};

// True if the name is one of the entries in the FILTER column. The added semicolons keep a name
// from matching part of a longer one.
bool failed(const std::vector<std::string>& row, const std::string& filter)
{
    return (";" + row[6] + ";").find(";" + filter + ";") != std::string::npos;
}

TEST(TNfilterOrientation, EveryFilterRealWithAPriorTable)
{
    OrientationSet set;
    const auto r = set.orient("o.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = rows(set.body("o.vcf.gz"));
    ASSERT_EQ(out.size(), set.labels.size());
    int somatic = 0, somaticPass = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(out[i][0] + ":" + out[i][1] + " " + out[i][6] + " " + set.labels[i]);
        const std::string& label = set.labels[i];
        const std::string roq = infoValue(out[i][7], "ROQ");
        ASSERT_NE(roq, "");
        // Equality in both directions: the filter has to catch its own records and leave the rest
        // alone, including the one-strand calls and the edge calls whose reads all have one
        // orientation.
        EXPECT_EQ(failed(out[i], "orientation"), label == "orientation");
        EXPECT_EQ(failed(out[i], "strand_bias"), label == "strand");
        if (label == "orientation") {
            // The scale runs downwards: a likely artifact has a low quality, while probability 0
            // gets the highest value, 93.
            EXPECT_LT(std::stoi(roq), 10);
        }
        // Nothing to evaluate (an indel, no context): probability 0.
        if (label == "indel" || label == "edge") {
            EXPECT_EQ(roq, "93");
        }
        if (label.empty() || label == "mnp") {
            ++somatic;
            somaticPass += out[i][6] == "PASS";
        }
    }
    // Two-base substitutions count as somatic too, and here each of these calls has to pass,
    // unlike in the RichSet test, which allows some losses.
    EXPECT_EQ(somaticPass, somatic);
    const std::string header = testutil::run("zcat " + testutil::shq(set.dir.file("o.vcf.gz")) + " | grep '^##'");
    EXPECT_THAT(header, HasSubstr("##INFO=<ID=ROQ,Number=1,Type=Float,Description=\"Phred-scaled qualities that alt "
                                  "allele are not due to read orientation artifact\">"));
    EXPECT_THAT(header, HasSubstr("##FILTER=<ID=orientation,Description=\"Orientation bias detected by the "
                                  "orientation bias mixture model\">"));
    EXPECT_THAT(header, HasSubstr("##FILTER=<ID=strand_bias,Description=\"Evidence for alt allele comes from one read "
                                  "direction only\">"));
    // Each learn reports what it fitted.
    EXPECT_THAT(r.err, HasSubstr("strand_bias learn 1: "));
    EXPECT_THAT(r.err, HasSubstr("strand_bias learn 2: "));
    if (testutil::haveTool("bcftools")) {
        const auto v = testutil::sh("bcftools view " + testutil::shq(set.dir.file("o.vcf.gz")) + " 2>&1 >/dev/null");
        EXPECT_EQ(v.out, "");
    }
}

TEST(TNfilterOrientation, WithoutATableNoRoqButTheHeaderLines)
{
    OrientationSet set;
    const auto r = set.orient("n.vcf.gz", "");
    ASSERT_EQ(r.status, 0) << r.err;
    // The filter stays enabled but has no priors to work with, so it must neither annotate nor
    // filter. Its header lines are there all the same, so the header does not depend on the table.
    for (const auto& row : rows(set.body("n.vcf.gz"))) {
        EXPECT_EQ(infoValue(row[7], "ROQ"), "");
        EXPECT_FALSE(failed(row, "orientation"));
    }
    const std::string header = testutil::run("zcat " + testutil::shq(set.dir.file("n.vcf.gz")) + " | grep '^##'");
    EXPECT_THAT(header, HasSubstr("##INFO=<ID=ROQ,"));
    EXPECT_THAT(header, HasSubstr("##FILTER=<ID=orientation,"));
}

// Picks the lines in which strand_bias reports its fit and cuts off whatever stands before them,
// so that they can be compared between runs.
std::vector<std::string> learnLines(const std::string& err)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(err)) {
        // "strand_bias learn N: ...", not the timer line of the learns.
        const size_t at = l.find("strand_bias learn ");
        // 18 is the length of "strand_bias learn ", so the character tested is the one after it.
        // If the line ends there, a std::string yields its terminating null, which is not a digit.
        // The cast is needed because isdigit is undefined for negative char values.
        if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(l[at + 18])))
            out.push_back(l.substr(at));
    }
    return out;
}

TEST(TNfilterOrientation, SameAtAnyThreadCountAndShardSize)
{
    OrientationSet set;
    const std::vector<std::string> runs = {"-t 1", "-t 3", "-t 8", "-t 4 --traverse_param 100000/1000",
                                           "-t 4 --traverse_param 3000/700"};
    std::vector<std::string> learned0;
    // Besides the output compared by the helper, the lambda compares the reported fits, since
    // numbers that are added up in another order could differ there before any call changes.
    expectSameOutputs(set, runs, [&](const std::string& out, const std::string& args) {
        auto r = set.orient(out, "--orientation_priors priors.tsv", args);
        const std::vector<std::string> learned = learnLines(r.err);
        // Two learning passes report, so two lines are due whatever the number of workers; a line
        // per worker would show here.
        EXPECT_EQ(learned.size(), 2u);
        if (learned0.empty())
            learned0 = learned;
        else
            EXPECT_EQ(learned, learned0);
        return r;
    });
}

} // namespace
