// Ostrel's small-variant calls through the driver on a small simulated
// pair with planted somatic SNVs and indels and germline SNVs
// (data/make_small_fixture.py): the calls, a readable VCF in every syn
// mode, the same bytes at any thread count, shard edges inside regions,
// both detectors together, and bad inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PairData.h"
#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::sh;
using testutil::Shell;

// Paths go into shell command lines and must be quoted there.
std::string q(const std::string& s) { return testutil::shq(s); }

const std::string kMaker = std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/ostrel/data/make_small_fixture.py";
// Copied into each test's folder and left out when its outputs are listed. A fixture file missing
// from this list would not reach the tests.
const char* const kInputs[] = {"ref.fa", "ref.fa.fai", "tumor.bam", "tumor.bam.bai", "normal.bam", "normal.bam.bai",
                               "truth.vcf"};

// The position stays text because it is only joined into the keys that calls() builds.
struct Truth {
    std::string kind, contig, pos, ref, alt;
};

// The simulated pair is made once for the suite, and every test works on its own copy in a new
// folder, so tests may write beside the inputs and count the files that a run leaves. Commands run
// inside that folder, and the helpers reduce a VCF to the parts that two runs can be compared on.
class OstrelCalls : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Leaves data_ null, which SetUp takes as the sign to skip.
        if (!testutil::haveTool("bcftools")) return;
        data_ = ostreltest::makePairData(kMaker, "pel_ostrel_calls_data");
    }
    static void TearDownTestSuite()
    {
        delete data_;
        data_ = nullptr;
    }
    void SetUp() override
    {
        // Also covers a fixture that could not be made. The skip returns at once, so the copy
        // below never sees a null data_.
        if (!data_) GTEST_SKIP() << "samtools/bcftools/tabix or the fixture maker";
        for (const char* f : kInputs) fs::copy_file(data_->file(f), dir.file(f));
    }

    std::string in(const std::string& name) const { return dir.file(name); }
    Shell driver(const std::string& args)
    {
        // Running inside the test folder lets arguments be plain file names, which the messages
        // then repeat as typed. stderr is joined to stdout so that tests can search both in one
        // string.
        return sh("cd " + q(dir.path()) + " && " + PEL_DRIVER_PATH + " " + args + " 2>&1");
    }
    // driver [driverArgs] -r ref.fa -i both --algo Ostrel (samples) [algoArgs] out
    Shell ostrel(const std::string& driverArgs, const std::string& algoArgs, const std::string& out)
    {
        // Driver options come before --algo and the algorithm's own options after it, with the
        // output name last.
        return driver(driverArgs + " -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR "
                                   "--normal_sample NORMAL " + algoArgs + " " + q(out));
    }
    // Records only, for comparing runs whose headers may differ.
    std::string body(const std::string& path) const { return sh("zcat " + q(path) + " | grep -v '^#'").out; }
    std::string text(const std::string& path) const
    {
        // Keeps the header too, except lines that mention a command in any letter case: they hold
        // the command line, which differs with the thread count and the output name.
        return sh("zcat " + q(path) + " | grep -v -i 'command'").out;
    }
    // The planted events, left-aligned like the calls.
    std::vector<Truth> truth() const
    {
        std::vector<Truth> t;
        // An indel in a repeat can be written at several positions. Normalising the truth against
        // the reference gives it the left-most one, so that its key can match a call.
        std::istringstream lines(sh("bcftools norm -f " + q(in("ref.fa")) + " " + q(in("truth.vcf")) +
                                    " 2>/dev/null | bcftools query -f '%INFO/KIND\\t%CHROM\\t%POS\\t%REF\\t%ALT\\n'")
                                     .out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            Truth x;
            // The fields hold no blanks, so splitting at whitespace is enough.
            f >> x.kind >> x.contig >> x.pos >> x.ref >> x.alt;
            t.push_back(x);
        }
        return t;
    }
    // "contig:pos:ref:alt" -> FILTER of every record.
    std::map<std::string, std::string> calls(const std::string& path) const
    {
        std::map<std::string, std::string> m;
        std::istringstream lines(body(path));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::istringstream cols(line);
            std::string c;
            while (std::getline(cols, c, '\t')) f.push_back(c);
            // Columns 0, 1, 3, 4 and 6 are CHROM, POS, REF, ALT and FILTER, giving for example
            // "c1:401:T:G" -> "PASS". Several ALT alleles in one record would stay joined by
            // commas in the key. A repeated key overwrites the earlier one, so duplicates cannot
            // be seen through this map.
            if (f.size() > 6) m[f[0] + ":" + f[1] + ":" + f[3] + ":" + f[4]] = f[6];
        }
        return m;
    }
    std::set<std::string> extraFiles() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
        // What remains was written by the runs or by the test itself, which exposes leftover
        // temporary files.
        for (const char* f : kInputs) names.erase(f);
        return names;
    }
    // bcftools reads it with nothing to say, and every REF matches the reference.
    void expectReadable(const std::string& path, const std::string& what)
    {
        // The order of the redirections matters: stderr goes to the captured output first, and
        // then stdout is dropped. Swapped, both would be dropped and the check could never fail.
        EXPECT_EQ(sh("bcftools view " + q(path) + " 2>&1 >/dev/null").out, "") << what;
        // "-c e" makes a REF that disagrees with the reference an error, so the exit status
        // carries the result.
        const Shell norm = sh("bcftools norm -c e -f " + q(in("ref.fa")) + " " + q(path) + " 2>&1 >/dev/null");
        EXPECT_EQ(norm.status, 0) << what << "\n" << norm.out;
    }

    static testutil::TempDir* data_;
    // googletest builds a new fixture object for each test, so each one gets its own folder.
    testutil::TempDir dir{"pel_ostrel_calls"};
};

testutil::TempDir* OstrelCalls::data_ = nullptr;

TEST_F(OstrelCalls, PlantedSomaticEventsPassGermlineDoesNot)
{
    const Shell r = ostrel("-t 4", "--disable_detector sv", in("out.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.out;
    // Exactly the VCF and its index may remain.
    EXPECT_EQ(extraFiles(), (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
    expectReadable(in("out.vcf.gz"), "default");
    const std::map<std::string, std::string> got = calls(in("out.vcf.gz"));
    size_t somatic = 0, passed = 0;
    for (const Truth& t : truth()) {
        const auto it = got.find(t.contig + ":" + t.pos + ":" + t.ref + ":" + t.alt);
        if (t.kind == "germline") {
            // A germline variant may be missing or present with a filter; it must not pass.
            EXPECT_TRUE(it == got.end() || it->second != "PASS") << t.contig << ":" << t.pos;
            continue;
        }
        ++somatic;
        passed += it != got.end() && it->second == "PASS";
        // A planted somatic event must be in the file even when a filter holds it back; only the
        // PASS rate below has some slack.
        EXPECT_NE(it, got.end()) << "somatic " << t.contig << ":" << t.pos << " " << t.ref << ">" << t.alt;
    }
    // At least 90 percent, kept in integers: with 20 events, 18 are enough (180 >= 180) and 17 are
    // not (170 < 180).
    EXPECT_GE(passed * 10, somatic * 9) << passed << " of " << somatic;
    size_t passing = 0;
    for (const auto& [key, filter] : got) passing += filter == "PASS";
    // passed counts only planted events, so any further PASS record makes the two numbers differ.
    EXPECT_EQ(passing, passed) << "a PASS call that was not planted";

    // A record's fields: INFO and both samples' FORMAT values.
    const std::string line = sh("zcat " + q(in("out.vcf.gz")) + " | grep -v '^#' | grep -m1 PASS").out;
    // The "=" keeps similar names apart: NLOD= does not match NLODF=, and PV= does not match PV2=.
    for (const char* key : {"ECNT=", "HCNT=", "MAX_ED=", "MIN_ED=", "NLOD=", "NLODF=", "TLOD=", "PV=", "PV2="})
        EXPECT_NE(line.find(key), std::string::npos) << key << "\n" << line;
    // The colon after each name means that it must be followed by another FORMAT key; a listed key
    // moved to the end would no longer be found.
    for (const char* key : {"GT:", "AD:", "AF:", "AFDP:", "ALTHC:", "ALT_F1R2:", "DPHC:", "FOXOG:", "QSS:"})
        EXPECT_NE(line.find(key), std::string::npos) << key << "\n" << line;

    // One thread gives the same bytes, command lines aside.
    ASSERT_EQ(ostrel("-t 1", "--disable_detector sv", in("one.vcf.gz")).status, 0);
    EXPECT_EQ(text(in("one.vcf.gz")), text(in("out.vcf.gz")));

    // Both detectors: the small-variant lines are the same (no SV planted).
    const Shell both = ostrel("-t 4", "", in("both.vcf.gz"));
    ASSERT_EQ(both.status, 0) << both.out;
    // Headers are left out here; the records must not change when the second detector runs as
    // well.
    EXPECT_EQ(body(in("both.vcf.gz")), body(in("out.vcf.gz")));
    expectReadable(in("both.vcf.gz"), "both detectors");
    // The timer report splits the run into its stages.
    for (const char* stage : {"activity", "assembly", "pairhmm", "realign", "genotype", "sv evidence", "sv stage"})
        EXPECT_NE(both.out.find(std::string("\nOstrel ") + stage + ": "), std::string::npos) << stage << "\n" << both.out;
    EXPECT_NE(both.out.find("final merge took"), std::string::npos);
}

// Shards cut the contigs so that their edges fall inside regions with
// calls: the output stays sorted, nothing is written twice, and the
// records are those of the whole run.
TEST_F(OstrelCalls, ShardEdgesInsideRegions)
{
    ASSERT_EQ(ostrel("-t 2", "--disable_detector sv", in("whole.vcf.gz")).status, 0);
    const std::string whole = body(in("whole.vcf.gz"));
    // Two empty outputs would compare equal, so the reference run must hold records.
    ASSERT_FALSE(whole.empty());
    // Edges a few bases from planted events (c1:401, c1:994, c1:1396).
    for (const char* tp : {"399/100", "995/150", "1398/333", "700/700", "2000/250", "333/111"}) {
        const Shell r = ostrel(std::string("-t 3 --traverse_param ") + tp, "--disable_detector sv", in("tp.vcf.gz"));
        ASSERT_EQ(r.status, 0) << tp << "\n" << r.out;
        // sort -c only checks the order, by contig name and then by numeric position, and fails at
        // the first line out of place.
        EXPECT_EQ(sh("zcat " + q(in("tp.vcf.gz")) + " | grep -v '^#' | sort -c -k1,1 -k2,2n 2>&1").status, 0) << tp;
        // Compares CHROM, POS, REF and ALT alone, so an allele written by two shards is caught
        // even when its other fields differ. The sort is needed because uniq sees only
        // neighbouring lines.
        EXPECT_EQ(sh("zcat " + q(in("tp.vcf.gz")) + " | grep -v '^#' | cut -f1,2,4,5 | sort | uniq -d").out, "") << tp;
        EXPECT_EQ(sh("bcftools view " + q(in("tp.vcf.gz")) + " 2>&1 >/dev/null").out, "") << tp;
        // Regions are genotyped whole by each shard they touch: on this set
        // not one record differs.
        EXPECT_EQ(body(in("tp.vcf.gz")), whole) << tp;
    }
}

// Three --shard pieces, cut inside regions with calls, merged: the whole run.
TEST_F(OstrelCalls, ShardedPiecesMergeToOneRun)
{
    ASSERT_EQ(ostrel("-t 2", "--disable_detector sv", in("whole.vcf.gz")).status, 0);
    // The pieces meet without gap or overlap, as in 1397 and 1398, right after the event at
    // c1:1396. The second one takes two --shard options and crosses from c1 into c2.
    const char* shards[] = {"--shard c1:1-1397", "--shard c1:1398-12000 --shard c2:1-773", "--shard c2:774-8000"};
    std::string pieces;
    for (int i = 0; i < 3; ++i) {
        const std::string p = 'p' + std::to_string(i) + ".vcf.gz";
        const Shell r = ostrel(std::string("-t 2 ") + shards[i], "--disable_detector sv", in(p));
        ASSERT_EQ(r.status, 0) << r.out;
        // Collected in genome order for the merge.
        pieces += " " + p;
    }
    // The merge reads only the pieces: the output name comes first and the inputs follow it.
    const Shell m = driver("--algo Ostrel --merge merged.vcf.gz" + pieces);
    ASSERT_EQ(m.status, 0) << m.out;
    EXPECT_EQ(body(in("merged.vcf.gz")), body(in("whole.vcf.gz")));
    expectReadable(in("merged.vcf.gz"), "merged");
}

// A listing run given an output name writes that VCF too: the plain run's
// calls beside the listing a run without output writes.
TEST_F(OstrelCalls, TraceRunWritesTheNamedOutput)
{
    ASSERT_EQ(ostrel("-t 2", "--disable_detector sv", in("plain.vcf.gz")).status, 0);
    // Built by hand because ostrel() always appends an output name.
    const Shell alone = driver("-t 2 -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR "
                               "--normal_sample NORMAL --disable_detector sv --trace_regions alone.txt");
    ASSERT_EQ(alone.status, 0) << alone.out;
    // No output file: the summary names no size for one.
    EXPECT_EQ(alone.out.find("output file size"), std::string::npos) << alone.out;
    // Another thread count than the run above, so the equal listings checked below also show that
    // threads do not reorder them.
    const Shell both = ostrel("-t 3", "--disable_detector sv --trace_regions both.txt", in("out.vcf.gz"));
    ASSERT_EQ(both.status, 0) << both.out;
    EXPECT_EQ(both.out.find("output file size: -1"), std::string::npos) << both.out;
    EXPECT_EQ(extraFiles(), (std::set<std::string>{"plain.vcf.gz", "plain.vcf.gz.tbi", "alone.txt", "both.txt",
                                                   "out.vcf.gz", "out.vcf.gz.tbi"}));
    ASSERT_FALSE(body(in("plain.vcf.gz")).empty());
    // Asking for the listing must not change the VCF, its header included.
    EXPECT_EQ(text(in("out.vcf.gz")), text(in("plain.vcf.gz")));
    expectReadable(in("out.vcf.gz"), "trace run");
    EXPECT_NE(testutil::readFile(in("alone.txt")).find("\nTN\t"), std::string::npos);
    EXPECT_EQ(testutil::readFile(in("both.txt")), testutil::readFile(in("alone.txt")));

    // The listing and the VCF cannot share a name.
    testutil::writeFile(in("out.vcf.gz"), "earlier");
    // The same file is given once as a plain name and once with its full path, so the check has to
    // see past the spelling.
    const Shell same = ostrel("-t 2", "--disable_detector sv --trace_regions out.vcf.gz", in("out.vcf.gz"));
    EXPECT_NE(same.status, 0);
    EXPECT_NE(same.out.find("is the output file"), std::string::npos) << same.out;
    // The refusal must come before the output is opened, or the earlier content would be gone.
    EXPECT_EQ(testutil::readFile(in("out.vcf.gz")), "earlier");
}

TEST_F(OstrelCalls, ReadableInEverySynMode)
{
    for (int mode = 0; mode <= 4; ++mode) {
        const std::string out = in("syn" + std::to_string(mode) + ".vcf.gz");
        // --syn_mode is mode 4; the environment picks another.
        const Shell r = sh("cd " + q(dir.path()) + " && syndbgmode=" + std::to_string(mode) + " " + PEL_DRIVER_PATH +
                           " -t 4 -r ref.fa -i tumor.bam -i normal.bam --algo Ostrel --tumor_sample TUMOR"
                           " --normal_sample NORMAL --disable_detector sv --syn_mode " + q(out) + " 2>&1");
        ASSERT_EQ(r.status, 0) << mode << "\n" << r.out;
        expectReadable(out, "syn mode " + std::to_string(mode));
        const std::string b = body(out);
        // An empty body would satisfy every check for a missing key.
        EXPECT_FALSE(b.empty()) << mode;
        // p-values: four decimals in modes 0 and 1, none in mode 2, PVLOWMQ in 3 and 4.
        EXPECT_EQ(b.find("PV=") != std::string::npos, mode != 2) << mode;
        // PVLOWMQ= does not contain "PV=", so modes 3 and 4 have to write both keys. Together with
        // the line below, mode 0 has PV alone, mode 1 adds TLODLOWMQ, mode 2 has TLODLOWMQ without
        // PV, and modes 3 and 4 have all three.
        EXPECT_EQ(b.find("PVLOWMQ=") != std::string::npos, mode >= 3) << mode;
        EXPECT_EQ(b.find("TLODLOWMQ=") != std::string::npos, mode >= 1) << mode;
    }
}

// A given VCF: exactly its alleles are genotyped and each is written,
// supported or not, with nothing dropped.
TEST_F(OstrelCalls, GivenAllelesAreEachWritten)
{
    // faidx prints a name line and then the base; tail keeps the base and substr drops the
    // newline.
    const std::string base = sh("samtools faidx " + q(in("ref.fa")) + " c1:3000-3000 | tail -1").out.substr(0, 1);
    // Two alleles that differ from the reference base, whichever it is: for G they are A and C.
    const std::string other = base == "A" ? "C,G" : base == "C" ? "A,G" : "A,C";
    // One planted SNV at c1:401 and one site with two alleles that have no planted support.
    testutil::writeFile(in("given.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=12000>\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                         "c1\t401\t.\tT\tG\t.\t.\t.\nc1\t3000\t.\t" + base + "\t" + other +
                                             "\t.\t.\t.\n");
    // The driver takes a given VCF only with an index, and tabix needs bgzip compression.
    ASSERT_EQ(sh("cd " + q(dir.path()) + " && bgzip given.vcf && tabix -p vcf given.vcf.gz").status, 0);
    const Shell r = ostrel("-t 2", "--disable_detector sv --given given.vcf.gz", in("g.vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::map<std::string, std::string> got = calls(in("g.vcf.gz"));
    std::map<std::string, std::string> expected{{"c1:401:T:G", "PASS"}};
    // other reads like "C,G", so offsets 0 and 2 point at the two alleles and the length of 1 cuts
    // off the rest. Each allele is expected as a record of its own.
    for (const char* alt : {other.c_str(), other.c_str() + 2})
        expected["c1:3000:" + base + ":" + std::string(alt, 1)] = "low_t_alt_frac;t_lod_fstar;triallelic_site";
    // Comparing the whole map also shows that no allele outside the given file is called, although
    // more events are planted.
    EXPECT_EQ(got, expected) << body(in("g.vcf.gz"));
}

TEST_F(OstrelCalls, BadInputsLeaveNothing)
{
    testutil::writeFile(in("noindex.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=12000>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\t.\tA\tG\t.\t.\t.\n");
    testutil::writeFile(in("elsewhere.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=12000>\n"
                                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrZ\t5\t.\tA\tG\t.\t.\t.\n");
    // noindex.vcf is compressed but deliberately gets no index. elsewhere.vcf is indexed, so it
    // gets past that check and fails on its contig name.
    ASSERT_EQ(sh("cd " + q(dir.path()) + " && bgzip noindex.vcf && bgzip elsewhere.vcf && tabix -p vcf elsewhere.vcf.gz")
                  .status,
              0);
    // Missing, unindexed and mismatched inputs come first, then an unwritable folder, then options
    // that name the output file a second time. In those last cases the message names both options
    // in conflict.
    struct Case {
        const char* what;
        std::string args;
        std::string out;
        std::string message;
    } cases[] = {
        {"missing dbsnp", "--dbsnp nope.vcf.gz", "out.vcf.gz", "Failed to open vcf file nope.vcf.gz"},
        {"unindexed dbsnp", "--dbsnp noindex.vcf.gz", "out.vcf.gz", "Failed to load index for noindex.vcf.gz"},
        {"missing pon", "--pon nope.vcf.gz", "out.vcf.gz", "Failed to open vcf file nope.vcf.gz"},
        {"unindexed pon", "--pon noindex.vcf.gz", "out.vcf.gz", "Failed to load index for noindex.vcf.gz"},
        {"missing given", "--given nope.vcf.gz", "out.vcf.gz", "Failed to open vcf file nope.vcf.gz"},
        {"unindexed given", "--given noindex.vcf.gz", "out.vcf.gz", "Failed to load index for noindex.vcf.gz"},
        {"given on other contigs", "--given elsewhere.vcf.gz", "out.vcf.gz",
         "Ostrel: contigs in vcf elsewhere.vcf.gz are not compatible with the reference"},
        {"unwritable output", "", "no/such/out.vcf.gz", "Ostrel: cannot write to folder no/such"},
        {"area file on the output", "--area_info out.vcf.gz", "out.vcf.gz",
         "Ostrel --area_info and Ostrel output: output file out.vcf.gz is the output file out.vcf.gz"},
        {"debug BAM on the output", "--bam_output out.vcf.gz", "out.vcf.gz",
         "Ostrel --bam_output and Ostrel output: output file out.vcf.gz is the output file out.vcf.gz"},
        {"output on the panel", "--pon out.vcf.gz", "out.vcf.gz",
         "Ostrel output and Ostrel --pon: output file out.vcf.gz is the input file out.vcf.gz"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so damage done by one cannot hide in the next.
        testutil::writeFile(in("out.vcf.gz"), "earlier");
        const Shell r = ostrel("-t 2", "--disable_detector sv " + c.args, c.out);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
        // An uncaught C++ exception typically prints a line with "terminate", so this demands that
        // the failure was handled and reported.
        EXPECT_EQ(r.out.find("terminate"), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(in("out.vcf.gz")), "earlier") << c.what;
        // No partial output, index or new folder may stay behind; a directory made for no/such
        // would be listed here as well.
        EXPECT_EQ(extraFiles(), (std::set<std::string>{"out.vcf.gz", "noindex.vcf.gz", "elsewhere.vcf.gz",
                                                       "elsewhere.vcf.gz.tbi"}))
            << c.what;
    }
}

} // namespace
