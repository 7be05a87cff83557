// Whole joint-genotyping runs through the driver binary on three hand-made
// single-sample GVCFs over the example reference: shared and private
// variants, deletions across shard edges with "*" alleles behind them, the
// three input forms, bad inputs and the split by sample groups.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GvcfFixtures.h"
#include "TestUtil.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

// PEL_SOURCE_DIR and PEL_DRIVER_PATH are macros the build must define as strings. kRef reads kSrc
// while it is initialized, so the two must keep this order in one source file.
const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";

// F_OK asks for presence alone, so an empty or half-written output counts as existing. The tests
// for failed runs rely on that.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// What one driver run leaves behind: the status run() reports and the text from standard error.
// Standard output is thrown away.
struct Outcome {
    int status;
    std::string err;
};

Outcome driver(const std::string& args)
{
    int st;
    // The order of the redirections matters: standard error first joins the captured stream, then
    // standard output alone goes to /dev/null. Swapped, both would be lost. args is shell text, so
    // callers quote paths with shq and may add a "<" redirection of their own.
    std::string err = run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

std::vector<std::string> lines(const std::string& t)
{
    // The newline at the end of the text adds no empty last element, so the size is the number of
    // records when records() supplies the text. Empty text gives an empty vector.
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::vector<std::string> fields(const std::string& l)
{
    // Empty columns in the middle are kept, but an empty one at the end is lost: "a\t\tb" gives
    // three fields, "a\t" gives one.
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    return f;
}

// Everything but the command-line entry, which names the files and the time.
std::string body(const std::string& path)
{
    std::string out;
    // rfind with position 0 can match only at the start of the line, so it is a prefix test. The
    // comparison is on decompressed text, which leaves differences in compressed block layout out
    // of it.
    for (const std::string& l : lines(run("bgzip -dc " + shq(path))))
        if (l.rfind("##PelorathCommandLine.", 0) != 0) out += l + "\n";
    return out;
}

// Header lines are dropped, so outputs whose headers may differ, such as merged and whole runs,
// can be compared by their records.
std::string records(const std::string& path) { return run("bgzip -dc " + shq(path) + " | grep -v '^#'"); }

// A becomes C and anything else becomes A, so the result never equals the reference base and a SNP
// built from it is real.
char other(char b) { return b == 'A' ? 'C' : 'A'; }

// PL values for the alleles REF, ALT and <NON_REF>, in the VCF order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
// Three alleles need 3*4/2 = 6 values. The 0 marks the likeliest genotype: second place here for
// 0/1, third place in kHomAlt for 1/1. The GT passed with each string has to agree with it.
const char* const kHet = "300,0,300,330,330,660";
const char* const kHomAlt = "600,60,0,630,90,720";

// Three samples: a SNP at 1000 shared by all (S1 het, S2 hom, S3 het); S1
// has deletions across 2000 and 4000 with a "*" record inside the first,
// where S2 has a SNP; an insertion of S1 at 3000; S2 has a SNP at 4001
// inside S1's second deletion; S3 a private SNP at 5000.
struct Cohort {
    // Inputs, lists and outputs of a test share this directory, so output names within one test
    // must differ unless a run is meant to fail.
    TempDir dir{"gvcftyper_run"};
    std::string seq;
    // In the order S1, S2, S3. Tests pick files by index, and the sample columns of the output are
    // expected in this order.
    std::vector<std::string> files;

    Cohort()
    {
        seq = gvcffix::loadFasta(kRef)["chrA"];
        gvcffix::Options o;
        // These lengths go into the GVCF headers. The test with a block past the end of chrA
        // depends on 200000, as it places that block at 200001.
        o.contigs = {{"chrA", 200000}, {"chrB", 100000}};
        // Positions are 1-based as in VCF while the string is 0-based: snp(1000) looks at
        // seq[999].
        auto snp = [&](size_t pos) { return std::string(1, other(seq[pos - 1])); };

        gvcffix::Sample s1("chrA", seq);
        s1.variant(1000, 1, snp(1000), "0/1", "10,10,0", kHet);
        // A REF of 10 bases from 1996 with its first base as ALT: the record spans 1996 to 2005
        // and removes 1997 to 2005. A cut after base 2000 therefore falls inside it.
        s1.variant(1996, 10, seq.substr(1995, 1), "0/1", "10,10,0", kHet);
        // Written out by hand because it has two ALT alleles before <NON_REF>. Four alleles need
        // 4*5/2 = 10 PL values, and genotype 1/2 sits at index 2*3/2 + 1 = 4, which is where the 0
        // stands. 2005 is the last base of the deletion around it.
        s1.raw(2003, 2005,
               "chrA\t2003\t.\t" + seq.substr(2002, 1) + "\t" + snp(2003) +
                   ",*,<NON_REF>\t50.00\t.\tDP=20\tGT:AD:DP:GQ:PL\t1/2:0,10,10,0:20:50:"
                   "600,300,300,300,0,300,660,330,330,660");
        s1.variant(3000, 1, seq.substr(2999, 1) + "TT", "1/1", "0,20,0", kHomAlt);
        // Spans 3995 to 4006, across a cut after base 4000. S1 gets no record of its own at 4001,
        // unlike at 2003.
        s1.variant(3995, 12, seq.substr(3994, 1), "0/1", "10,10,0", kHet);
        gvcffix::Sample s2("chrA", seq);
        s2.variant(1000, 1, snp(1000), "1/1", "0,20,0", kHomAlt);
        s2.variant(2003, 1, snp(2003), "0/1", "10,10,0", kHet);
        s2.variant(4001, 1, snp(4001), "0/1", "10,10,0", kHet);
        gvcffix::Sample s3("chrA", seq);
        s3.variant(1000, 1, snp(1000), "0/1", "10,10,0", kHet);
        s3.variant(5000, 1, snp(5000), "0/1", "10,10,0", kHet);
        int k = 1;
        for (gvcffix::Sample* s : {&s1, &s2, &s3}) {
            const std::string name = 'S' + std::to_string(k++);
            const std::string path = dir.file(name + ".g.vcf.gz");
            // EXPECT and not ASSERT, since the fatal form returns from the function and cannot be
            // used in a constructor. Each file holds one sample, and write() also leaves the .tbi
            // beside it that later tests link to.
            EXPECT_TRUE(gvcffix::write(path, gvcffix::header({name}, o) + s->finish(6000)));
            files.push_back(path);
        }
    }

    std::string positional() const
    {
        // Each name brings its own leading space, so the result can follow the output path
        // directly.
        std::string s;
        for (const std::string& f : files) { s += ' '; s += shq(f); }
        return s;
    }
    std::string dashV() const
    {
        std::string s;
        for (const std::string& f : files) s += " -v " + shq(f);
        return s;
    }

    // The run's output path; the run must succeed.
    std::string call(const std::string& name, const std::string& driverArgs, const std::string& algoArgs = "",
                     const std::string& redirect = "")
    {
        const std::string out = dir.file(name);
        // Inputs given as options stand before the output path, and redirect comes after it, where
        // "- < list" supplies inputs on standard input. A failed run is recorded but the path is
        // still returned, so the caller's comparisons go on and fail as well.
        const Outcome o = driver(driverArgs + " -r " + shq(kRef) + " --algo GVCFtyper " + algoArgs + " " + shq(out) +
                                 " " + redirect);
        EXPECT_EQ(o.status, 0) << o.err;
        return out;
    }
};

TEST(GVCFtyperRun, SameOutputAtAnyThreadCountAndShardSize)
{
    Cohort c;
    // One thread at the default shard size is the yardstick for the other runs in this test.
    const std::string base = c.call("t1.vcf.gz", "-t 1", c.dashV());
    const std::string want = body(base);

    int st;
    // The captured stream is standard error, so even a warning from bcftools about the header or a
    // record fails the test, not just a bad exit status.
    EXPECT_EQ(run("bcftools view " + shq(base) + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(exists(base + ".tbi"));
    // Sorted, one line per site.
    const std::string sites = run("bcftools view -H " + shq(base) + " | cut -f1,2");
    // sort -c prints the first line out of order and nothing when the input is sorted. The uniq -d
    // below finds repeated sites only if they are adjacent, which this check ensures.
    EXPECT_EQ(run("bcftools view -H " + shq(base) + " | cut -f1,2 | sort -c -k1,1 -k2,2n 2>&1"), "");
    EXPECT_EQ(run("bcftools view -H " + shq(base) + " | cut -f1,2 | uniq -d"), "");
    // The union of the variant positions of the three samples. Position 1000 is in three inputs
    // and 2003 in two, yet each gives one line, and reference blocks give none.
    EXPECT_EQ(sites, "chrA\t1000\nchrA\t1996\nchrA\t2003\nchrA\t3000\nchrA\t3995\nchrA\t4001\nchrA\t5000\n");
    EXPECT_NE(want.find("\tFORMAT\tS1\tS2\tS3\n"), std::string::npos);

    // The "*" behind S1's deletion stays at 2003 and 4001, whichever shard
    // genotypes them.
    std::map<std::string, std::string> alts;
    for (const std::string& l : lines(records(base))) {
        const std::vector<std::string> f = fields(l);
        // Keyed by position alone, which is enough because the sites checked above are on chrA.
        // f[1] is POS and f[4] is ALT.
        alts[f[1]] = f[4];
    }
    EXPECT_NE(alts["2003"].find('*'), std::string::npos) << alts["2003"];
    // At 2003 an input record already lists "*", but at 4001 no input does. There the allele has
    // to come from S1's deletion that began at 3995, six bases before the site.
    EXPECT_NE(alts["4001"].find('*'), std::string::npos) << alts["4001"];

    // The sizes run from larger than either contig down to 1000 bases. With edges after bases 2000
    // and 4000, the site at 2003 or 4001 is in a different shard from the start of the deletion
    // over it.
    const char* const runs[] = {
        "-t 8",
        "-t 8 --traverse_param 1000000/1000",
        "-t 8 --traverse_param 10000/1000",
        "-t 8 --traverse_param 2000/500",
        "-t 3 --traverse_param 1000/100",
        "-t 1 --traverse_param 2000/500",
    };
    // Numbers the output files over both loops, r0 to r5 here and r6 to r25 below, so no run can
    // be compared with a file left by another.
    int k = 0;
    for (const char* args : runs) {
        SCOPED_TRACE(args);
        const std::string out = c.call('r' + std::to_string(k++) + ".vcf.gz", args, c.dashV());
        EXPECT_EQ(body(out), want);
    }
    // The shard sizes of the assembly caller's table, at one and eight threads.
    for (const char* traverse : {"1000/100", "1500/200", "2500/300", "3000/700", "4000/1000", "5000/500",
                                 "7000/1000", "20000/2000", "50000/1000", "100000/1000"})
        for (const char* threads : {"-t 1 ", "-t 8 "}) {
            const std::string args = threads + std::string("--traverse_param ") + traverse;
            SCOPED_TRACE(args);
            EXPECT_EQ(body(c.call('r' + std::to_string(k++) + ".vcf.gz", args, c.dashV())), want);
        }
}

TEST(GVCFtyperRun, InputFormsGiveTheSameOutput)
{
    Cohort c;
    const std::string want = body(c.call("v.vcf.gz", "-t 2", c.dashV()));
    // The output first, then the inputs.
    {
        const std::string out = c.dir.file("pos.vcf.gz");
        // Calls driver directly because Cohort::call puts the inputs before the output, and this
        // form needs them after it.
        const Outcome o = driver("-t 2 -r " + shq(kRef) + " --algo GVCFtyper " + shq(out) + c.positional());
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(body(out), want);
    }
    // Names on standard input, one per line.
    std::string list;
    // The names are unquoted, since the driver reads this list itself and no shell parses it.
    for (const std::string& f : c.files) list += f + "\n";
    testutil::writeFile(c.dir.file("list.txt"), list);
    EXPECT_EQ(body(c.call("stdin.vcf.gz", "-t 2", "", "- < " + shq(c.dir.file("list.txt")))), want);
    // A -v input, then the others positional.
    {
        const std::string out = c.dir.file("mixed.vcf.gz");
        // S1 comes by option and S2 and S3 by position. The sample columns must still be S1, S2,
        // S3, as the whole header and body are compared with the -v run.
        const Outcome o = driver("-t 2 -r " + shq(kRef) + " --algo GVCFtyper -v " + shq(c.files[0]) + " " +
                                 shq(out) + " " + shq(c.files[1]) + " " + shq(c.files[2]));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(body(out), want);
    }
}

// A path longer than any fixed line buffer arrives whole.
TEST(GVCFtyperRun, LongNameOnStandardInput)
{
    Cohort c;
    std::string dir = c.dir.path();
    for (int i = 0; i < 6; ++i) {
        // Six levels of 200 letters stay below the usual 255-byte limit for one name while adding
        // 6*201 = 1206 bytes to the path, above the 1100 asserted below.
        dir += '/' + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    const std::string longPath = dir + "/S1.g.vcf.gz";
    ASSERT_GT(longPath.size(), 1100u);
    // A hard link gives the long path the same content without a copy, and works because both
    // names are in one temporary directory. The index needs a link too, as it is looked up by the
    // data file's name plus ".tbi".
    ASSERT_EQ(::link(c.files[0].c_str(), longPath.c_str()), 0);
    ASSERT_EQ(::link((c.files[0] + ".tbi").c_str(), (longPath + ".tbi").c_str()), 0);
    // The short name after the long one shows that reading goes on correctly at the next line:
    // both S1 and S2 must appear in the header.
    testutil::writeFile(c.dir.file("list.txt"), longPath + "\n" + c.files[1] + "\n");
    const std::string out = c.call("long.vcf.gz", "-t 2", "", "- < " + shq(c.dir.file("list.txt")));
    EXPECT_NE(body(out).find("\tFORMAT\tS1\tS2\n"), std::string::npos);
}

TEST(GVCFtyperRun, BadInputsLeaveNoOutput)
{
    Cohort c;
    gvcffix::Options o;
    o.contigs = {{"chrA", 200000}, {"chrB", 100000}};
    gvcffix::Options plainOpts = o;
    // The plain, model and unindexed files hold a header and no records, so what makes them fail
    // is found in the header or the index and not in a site.
    plainOpts.gvcf = false;
    const std::string plain = c.dir.file("plain.vcf.gz");
    ASSERT_TRUE(gvcffix::write(plain, gvcffix::header({"P"}, plainOpts)));
    gvcffix::Options modelOpts = o;
    modelOpts.model = true;
    const std::string model = c.dir.file("model.g.vcf.gz");
    ASSERT_TRUE(gvcffix::write(model, gvcffix::header({"M"}, modelOpts)));
    const std::string noIndex = c.dir.file("noindex.g.vcf.gz");
    // The last argument leaves out the index.
    ASSERT_TRUE(gvcffix::write(noIndex, gvcffix::header({"N"}, o), false));
    // A variant whose PL holds 5 values where 3 alleles need 6.
    gvcffix::Sample bad("chrA", c.seq);
    bad.variant(1500, 1, std::string(1, other(c.seq[1499])), "0/1", "10,10,0", "300,0,300,330,330");
    const std::string badPl = c.dir.file("badpl.g.vcf.gz");
    ASSERT_TRUE(gvcffix::write(badPl, gvcffix::header({"B"}, o) + bad.finish(3000)));

    // S3's file with one record damaged: edit(fields) changes the first
    // reference block after position 100.
    const std::vector<std::string> s3 = lines(run("bgzip -dc " + shq(c.files[2])));
    // Copies S3's lines, lets edit change the columns of one record, and writes the result under
    // name with a fresh index. The damage is therefore in the record text and not in the
    // compression or the index.
    auto damaged = [&](const std::string& name, const std::function<void(std::vector<std::string>&)>& edit) {
        std::string text;
        bool done = false;
        for (const std::string& l : s3) {
            std::vector<std::string> f = fields(l);
            // The '#' test has to come before f[4] and stoi, because header lines may have fewer
            // columns and no number in the second. Comparing ALT with exactly "<NON_REF>" passes
            // over variant records, where it follows another allele.
            if (!done && l[0] != '#' && f[4] == "<NON_REF>" && std::stoi(f[1]) > 100) {
                done = true;
                edit(f);
                std::string joined;
                for (const std::string& x : f) { if (!joined.empty()) joined += '\t'; joined += x; }
                text += joined + "\n";
                continue;
            }
            text += l + "\n";
        }
        // Without a matching block the file would be an intact copy, and the case would then say
        // nothing about damage.
        EXPECT_TRUE(done) << name;
        const std::string path = c.dir.file(name);
        EXPECT_TRUE(gvcffix::write(path, text));
        return path;
    };
    std::string blockPos;
    const std::string cut = damaged("cut.g.vcf.gz", [&](std::vector<std::string>& f) {
        // Captured by reference and filled while damaged() runs, so it is ready when the expected
        // message is built in the table below.
        blockPos = f[1];
        // Keeps CHROM to ALT. A record with one sample needs eight fixed columns, FORMAT and the
        // sample, which makes the 10 in the message.
        f.resize(5);
    });
    const std::string shortPl = damaged("shortpl.g.vcf.gz", [&](std::vector<std::string>& f) {
        // PL is the last entry of the sample column, so cutting at the last comma shortens it: a
        // block ending in 0,12,120 would end in 0,12. Two alleles need 2*3/2 = 3 values.
        const size_t comma = f[9].rfind(',');
        f[9].erase(comma); // two of the three values a diploid block needs
    });
    // A block past chrA's end, after S3's last record (on chrA).
    std::string pastText;
    for (const std::string& l : s3) pastText += l + "\n";
    pastText += "chrA\t200001\t.\tA\t<NON_REF>\t.\t.\tEND=200010\tGT:DP:GQ:MIN_DP:PL\t0/0:4:12:4:0,12,120\n";
    const std::string pastEnd = c.dir.file("pastend.g.vcf.gz");
    ASSERT_TRUE(gvcffix::write(pastEnd, pastText));

    // In each case the first input is good and the second causes the failure, so the message has
    // to name the right one of the two. Messages are matched as parts of the error text.
    const struct {
        std::string inputs;
        std::string message;
    } cases[] = {
        {shq(c.files[0]) + " " + shq(cut),
         "Corrupted vcf file " + cut + ": the record at chrA:" + blockPos +
             " has 5 columns, fewer than the 10 a record with samples needs"},
        {shq(c.files[0]) + " " + shq(shortPl), "for sample S3 in " + shortPl},
        {shq(c.files[0]) + " " + shq(pastEnd),
         "Corrupted vcf file " + pastEnd + ": the record at chrA:200001 is outside its contig of length 200000"},
        {shq(c.files[0]) + " " + shq(plain), "Input file " + plain + " is not a gvcf file"},
        {shq(c.files[0]) + " " + shq(c.files[0]), "GVCFtyper: Duplicate sample names"},
        {shq(c.files[0]) + " " + shq(model), "GVCFtyper: Mixed input file types"},
        {shq(c.files[0]) + " " + shq(badPl), "Inconsistent PL length at chrA:1500 for sample B"},
        {shq(c.files[0]) + " " + shq(noIndex), "Failed to load index for " + noIndex},
    };
    for (const auto& k : cases) {
        // Both engines: shard by shard, and streaming.
        for (const char* io : {"0", "2"}) {
            SCOPED_TRACE(k.inputs + " --io_threads " + io);
            // The same path serves each case. A file left by one failed run would make the checks
            // of the next ones fail too.
            const std::string out = c.dir.file("bad.vcf.gz");
            const Outcome r = driver("-t 4 -r " + shq(kRef) + " --algo GVCFtyper --io_threads " + io + " " + shq(out) +
                                     " " + k.inputs);
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
            EXPECT_FALSE(exists(out));
            EXPECT_FALSE(exists(out + ".tbi"));
        }
    }
    // The same file twice warns, and with --uniquify_samples runs.
    const std::string out = c.dir.file("twice.vcf.gz");
    // The sample name S1 occurs twice here. The option keeps the first and turns the second into
    // S1:1, where the same pair without it was refused in the table above.
    const Outcome r = driver("-t 2 -r " + shq(kRef) + " --algo GVCFtyper --uniquify_samples " + shq(out) + " " +
                             shq(c.files[0]) + " " + shq(c.files[0]));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: GVCFtyper: input file " + c.files[0] + " specified more than once"),
              std::string::npos);
    EXPECT_NE(body(out).find("\tFORMAT\tS1\tS1:1\n"), std::string::npos);
}

// RECID -> the site columns of the main output, then each group's FORMAT
// and sample columns, put back into the unsplit column order.
TEST(GVCFtyperRun, SplitBySampleRejoinsToTheUnsplitOutput)
{
    Cohort c;
    const std::string whole = c.call("whole.vcf.gz", "-t 4 --traverse_param 2000/500", c.dashV());
    const std::string g1 = c.dir.file("g1.vcf.gz"), g2 = c.dir.file("g2.vcf.gz");
    const std::string groups = c.dir.file("groups.tsv");
    // A line with an empty first column continues the group above it: g1 gets S1 and S3 from two
    // lines, g2 gets S2. Splitting S1 and S3 from S2 makes the rejoined column order differ from
    // the group order.
    testutil::writeFile(groups, g1 + "\tS1\n\tS3\n" + g2 + "\tS2\n");
    const std::string split =
        c.call("split.vcf.gz", "-t 4 --traverse_param 2000/500", "--split_by_sample " + shq(groups) + c.dashV());
    int st;
    for (const std::string& f : {split, g1, g2}) {
        run("bcftools view " + shq(f) + " >/dev/null 2>&1", &st);
        EXPECT_EQ(st, 0) << f;
        EXPECT_TRUE(exists(f + ".tbi")) << f;
    }
    // Within a group the samples keep their order.
    EXPECT_NE(body(g1).find("\tFORMAT\tS1\tS3\n"), std::string::npos);

    const std::vector<std::string> m = lines(records(split)), a = lines(records(g1)), b = lines(records(g2)),
                                    w = lines(records(whole));
    // The loop indexes four lists with one i, so the sizes must agree before it starts; hence
    // ASSERT.
    ASSERT_EQ(m.size(), w.size());
    ASSERT_EQ(a.size(), w.size());
    ASSERT_EQ(b.size(), w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        const std::vector<std::string> fm = fields(m[i]), fa = fields(a[i]), fb = fields(b[i]);
        // RECID counts the records of the whole output from 0, so it equals the line index and
        // ties the three files together.
        const std::string id = "RECID=" + std::to_string(i);
        ASSERT_EQ(fa[7], id);
        ASSERT_EQ(fb[7], id);
        // The main output puts RECID before the original INFO. "RECID=3;DP=60" has an id of 7
        // characters, and dropping 8 with the semicolon leaves "DP=60". RECID alone means that
        // INFO was ".".
        std::string info = fm[7] == id ? "." : fm[7].substr(id.size() + 1);
        std::string joined;
        for (int k = 0; k < 7; ++k) joined += fm[static_cast<size_t>(k)] + "\t";
        // FORMAT and S1 come from g1, S2 from g2, then S3 from g1 again, which restores S1, S2,
        // S3.
        joined += info + "\t" + fa[8] + "\t" + fa[9] + "\t" + fb[9] + "\t" + fa[10];
        EXPECT_EQ(joined, w[i]);
    }
}

} // namespace

namespace {

// Pieces of --shard runs (cut inside a deletion) merged by path give the
// unsplit records; with split groups the merge splits them, and a piece
// whose header cannot be read stops it with the piece's name.
TEST(GVCFtyperRun, MergedPiecesAndTheirSplit)
{
    Cohort c;
    const std::string whole = c.call("whole.vcf.gz", "-t 4", c.dashV());
    const std::string groups = c.dir.file("groups.tsv");
    const std::string g1 = c.dir.file("g1.vcf.gz"), g2 = c.dir.file("g2.vcf.gz");
    testutil::writeFile(groups, g1 + "\tS1\tS3\n" + g2 + "\tS2\n");
    // Together the regions cover both contigs without gap or overlap. The cuts after 2000 and 4000
    // lie inside S1's deletions of 1996 to 2005 and 3995 to 4006, so a piece must neither lose nor
    // repeat a record there.
    const std::vector<std::string> regions = {"--shard chrA:1-2000", "--shard chrA:2001-4000",
                                              "--shard chrA:4001-200000 --shard chrB:1-100000"};
    std::string pieces;
    for (size_t i = 0; i < regions.size(); ++i) {
        // Groups are left to the merge of a sharded run.
        const std::string piece = c.call("piece" + std::to_string(i) + ".vcf.gz", "-t 4 " + regions[i],
                                         "--split_by_sample " + shq(groups) + c.dashV());
        // A piece cannot know its offset in the whole output, so RECID numbers may appear only
        // after the merge.
        EXPECT_EQ(body(piece).find("RECID"), std::string::npos);
        pieces += ' ';
        pieces += shq(piece);
    }
    EXPECT_FALSE(exists(g1));
    const std::string merged = c.dir.file("merged.vcf.gz");
    // Merging takes no reference and no GVCFs, just the finished pieces in genome order.
    Outcome m = driver("--algo GVCFtyper --merge " + shq(merged) + pieces);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(records(merged), records(whole));

    const std::string split = c.dir.file("split.vcf.gz");
    m = driver("--algo GVCFtyper --split_by_sample " + shq(groups) + " --merge " + shq(split) + pieces);
    ASSERT_EQ(m.status, 0) << m.err;
    const std::vector<std::string> s = lines(records(split)), a = lines(records(g1)), b = lines(records(g2)),
                                    w = lines(records(whole));
    ASSERT_EQ(s.size(), w.size());
    ASSERT_EQ(a.size(), w.size());
    ASSERT_EQ(b.size(), w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        const std::vector<std::string> fs = fields(s[i]), fa = fields(a[i]), fb = fields(b[i]), fw = fields(w[i]);
        // The numbering runs on across the pieces: i counts through the whole output and does not
        // restart at a piece's first record.
        EXPECT_EQ(fs[7], "RECID=" + std::to_string(i) + ";" + fw[7]);
        EXPECT_EQ(fa[7], "RECID=" + std::to_string(i));
        // The sample columns in the order S1, S2, S3, joined without a separator on both sides.
        EXPECT_EQ(fa[9] + fb[9] + fa[10], fw[9] + fw[10] + fw[11]);
    }

    // Pieces out of order, on one contig (the second before the first) and
    // across contigs (chrA again after chrB): refused, naming the piece, and
    // no output, index or group output appears.
    std::vector<std::string> piece;
    for (size_t i = 0; i < regions.size(); ++i) piece.push_back(c.dir.file("piece" + std::to_string(i) + ".vcf.gz"));
    // Both orders put piece 0 behind a later one, so piece[0] is the name expected in either
    // message.
    for (const std::vector<size_t>& order : {std::vector<size_t>{1, 0, 2}, std::vector<size_t>{2, 0, 1}}) {
        std::string list;
        for (size_t i : order) { list += ' '; list += shq(piece[i]); }
        for (const std::string& split : {std::string(), "--split_by_sample " + shq(groups) + " "}) {
            SCOPED_TRACE(list + " " + split);
            const std::string out = c.dir.file("disorder.vcf.gz");
            // The good split above left these group files. They must go first, or the checks below
            // would find them and blame the refused merge.
            for (const std::string& f : {g1, g1 + ".tbi", g2, g2 + ".tbi"}) std::filesystem::remove(f);
            m = driver("--algo GVCFtyper " + split + "--merge " + shq(out) + list);
            EXPECT_NE(m.status, 0);
            EXPECT_NE(m.err.find("GVCFtyper: Input file " + piece[0] + " out of order"), std::string::npos) << m.err;
            for (const std::string& f : {out, out + ".tbi", g1, g1 + ".tbi", g2, g2 + ".tbi"})
                EXPECT_FALSE(exists(f)) << f;
        }
    }

    // A first piece without a readable header names itself.
    const std::string junk = c.dir.file("junk.vcf.gz");
    // Plain text placed before the good pieces, so the merge meets it when it looks for the header
    // and sample names to split by.
    testutil::writeFile(junk, "not a vcf\n");
    const std::string out = c.dir.file("nosplit.vcf.gz");
    m = driver("--algo GVCFtyper --split_by_sample " + shq(groups) + " --merge " + shq(out) + " " + shq(junk) +
               pieces);
    EXPECT_NE(m.status, 0);
    // Just the path is required, which leaves the wording of the error free.
    EXPECT_NE(m.err.find(junk), std::string::npos) << m.err;
    EXPECT_FALSE(exists(out));
}

} // namespace
